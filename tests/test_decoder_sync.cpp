// SPDX-License-Identifier: BSD-2-Clause
// Finding sync in MPEG audio streams and keeping it: junk in front, ID3v2
// tags that hold pictures or header-like text, trailing tags, changes of
// format, a granule whose data end early, a free-format header frame, and
// input of random bytes; decoder instances in two threads, their messages,
// and the fast transforms against their direct formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../decoder/decoder.h"
#include "mad_decode.h"
#include "signals.h"
#include "virn.h"

using namespace virn;

namespace {

using bytes_t = std::vector<uint8_t>;

struct stream_settings {
    int rate = 44100;
    int channels = 2;
    int kbps = 128;
    double seconds = 1.0;
    signal_kind signal = SIGNAL_MUSIC;
    int free_format = 0;
    bool info_frame = false;
    uint32_t seed = 7;
};

// A Layer III stream of this library; with info_frame, its header frame is
// written as a program writes it, through a file.
bytes_t encode(const stream_settings& s) {
    bytes_t bytes;
    pcm_signal in = make_signal(s.signal, s.channels, s.rate, s.seconds, s.seed);
    virn_config* cfg = virn_create();
    virn_set_input_rate(cfg, s.rate);
    virn_set_channel_count(cfg, s.channels);
    virn_set_cbr_kbps(cfg, s.kbps);
    virn_set_free_format(cfg, s.free_format);
    virn_set_write_info_tag(cfg, s.info_frame ? 1 : 0);
    EXPECT_EQ(virn_resolve_params(cfg), 0);
    EXPECT_TRUE(encode_pcm(cfg, in, 1152, &bytes));
    if (s.info_frame) {
        FILE* f = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), f);
        EXPECT_EQ(virn_write_info_tag(cfg, f), 0);
        rewind(f);
        fread(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    virn_destroy(cfg);
    return bytes;
}

struct decoded {
    int channels = 0;
    int rate = 0;
    int errors = 0;
    std::vector<int16_t> pcm[2];
    mp3_stream_info info{};
    int delay = -2, padding = -2;
    long messages = 0;
    size_t samples() const { return pcm[0].size(); }
};

// Decodes with a fresh instance, in pieces of the given sizes (cycled; empty:
// the whole stream in one call), tells it the end and drains it.
decoded decode(const bytes_t& s, std::vector<size_t> pieces = {}, uint32_t seed = 0) {
    decoded d;
    virn_decoder* dec = virn_decoder_create();
    std::vector<int16_t> left(1152), right(1152);
    std::mt19937 rng(seed);
    auto take = [&](int n) {
        if (n < 0) ++d.errors;
        if (n <= 0) return;
        d.channels = d.info.channels;
        d.rate = d.info.sample_rate;
        d.pcm[0].insert(d.pcm[0].end(), left.begin(), left.begin() + n);
        if (d.info.channels == 2) d.pcm[1].insert(d.pcm[1].end(), right.begin(), right.begin() + n);
    };
    auto drain = [&]() {
        int r;
        while ((r = virn_decoder_decode_delay(dec, nullptr, 0, left.data(), right.data(), &d.info,
                                              &d.delay, &d.padding)) > 0)
            take(r);
        take(r);
    };
    size_t pos = 0, k = 0;
    while (pos < s.size()) {
        size_t n = s.size() - pos;
        if (seed) n = std::min<size_t>(n, 1 + rng() % 3000);
        if (!pieces.empty()) n = std::min(n, pieces[k++ % pieces.size()]);
        take(virn_decoder_decode_delay(dec, s.data() + pos, (int)n, left.data(), right.data(),
                                       &d.info, &d.delay, &d.padding));
        pos += n;
        drain();
    }
    virn_decoder_end_input(dec);
    drain();
    d.messages = virn_decoder_message_count(dec);
    virn_decoder_destroy(dec);
    return d;
}

void append(bytes_t& to, const bytes_t& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// An ID3v2.3 tag of the given body (padded to size bytes) with its syncsafe
// size; footer adds the ID3v2.4 footer.
bytes_t id3v2_tag(const bytes_t& body, size_t size, bool footer = false) {
    bytes_t t = {'I', 'D', '3', (uint8_t)(footer ? 4 : 3), 0, (uint8_t)(footer ? 0x10 : 0)};
    for (int shift = 21; shift >= 0; shift -= 7) t.push_back((size >> shift) & 0x7F);
    bytes_t b = body;
    b.resize(size, 0);
    append(t, b);
    if (footer) {
        bytes_t f(t.begin(), t.begin() + 10);
        f[0] = '3', f[1] = 'D', f[2] = 'I';
        append(t, f);
    }
    return t;
}

// A tag body that looks like audio: a title frame whose text is a header of
// the stream's own format, and a picture frame that holds whole frames of
// another stream.
bytes_t header_like_body(const bytes_t& stream, const bytes_t& other) {
    bytes_t body = {'T', 'I', 'T', '2', 0, 0, 0, 9, 0, 0, 0};
    append(body, bytes_t(stream.begin(), stream.begin() + 4));
    body.insert(body.end(), {'a', 'b', 'c', 'd'});
    bytes_t pic = {'A', 'P', 'I', 'C', 0,   0,   0x75, 0x30, 0,   0, 0, 'i',
                   'm', 'a', 'g', 'e', '/', 'j', 'p',  'e',  'g', 0, 3, 0};
    append(body, pic);
    append(body, bytes_t(other.begin(), other.begin() + std::min<size_t>(other.size(), 29000)));
    return body;
}

void expect_same_audio(const decoded& got, const decoded& want) {
    EXPECT_EQ(got.errors, 0);
    EXPECT_EQ(got.channels, want.channels);
    EXPECT_EQ(got.rate, want.rate);
    EXPECT_EQ(got.samples(), want.samples());
    EXPECT_TRUE(got.pcm[0] == want.pcm[0]);
    EXPECT_TRUE(got.pcm[1] == want.pcm[1]);
}

stream_settings mono_8k() {
    stream_settings s;
    s.rate = 8000, s.channels = 1, s.kbps = 16, s.seconds = 4.0, s.signal = SIGNAL_NOISE;
    return s;
}

}  // namespace

// Four stray bytes that read as an 8 kHz mono header do not set the format:
// only a header that the next one confirms does.
TEST(DecoderSync, JunkHeaderInFront) {
    bytes_t audio = encode({});
    decoded plain = decode(audio);
    ASSERT_EQ(plain.channels, 2);
    bytes_t s = {0xFF, 0xE3, 0x18, 0xC4};
    append(s, audio);
    for (std::vector<size_t> pieces : {std::vector<size_t>{}, {1}, {100}}) {
        decoded d = decode(s, pieces);
        expect_same_audio(d, plain);
    }
}

// ID3v2 tags are skipped whole by their size, however audio-like their
// content, one after the other, with a footer or without.
TEST(DecoderSync, PictureTagsAreSkippedBySize) {
    bytes_t audio = encode({});
    bytes_t other = encode(mono_8k());
    decoded plain = decode(audio);
    bytes_t body = header_like_body(audio, other);
    const struct {
        const char* name;
        bytes_t prefix;
    } cases[] = {
        {"one tag", id3v2_tag(body, 30000)},
        {"footer", id3v2_tag(body, 30000, true)},
        {"two tags",
         [&] {
             bytes_t t = id3v2_tag(body, 30000);
             append(t, id3v2_tag(bytes_t(audio.begin(), audio.begin() + 2000), 2500));
             return t;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t s = c.prefix;
        append(s, audio);
        expect_same_audio(decode(s), plain);
        expect_same_audio(decode(s, {1000}), plain);
    }
}

// A 128-byte "TAG" block and an APE tag at the end are not audio, even when
// their text holds a header of the stream.
TEST(DecoderSync, TrailingTagsAreNotAudio) {
    bytes_t audio = encode({});
    decoded plain = decode(audio);
    bytes_t fake(audio.begin(), audio.begin() + 417);  // a whole frame of the stream
    bytes_t ape = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0};
    const uint32_t items = (uint32_t)fake.size() + 32;
    for (int i = 0; i < 4; ++i) ape.push_back((items >> (8 * i)) & 0xFF);
    ape.insert(ape.end(), {1, 0, 0, 0, 0, 0, 0, 0xA0});  // item count; header and footer
    ape.resize(32, 0);
    bytes_t ape_footer = ape;
    ape_footer[23] = 0x80;
    bytes_t tag1 = {'T', 'A', 'G'};
    append(tag1, bytes_t(audio.begin(), audio.begin() + 125));
    bytes_t s = audio;
    append(s, ape);
    append(s, fake);
    append(s, ape_footer);
    append(s, tag1);
    expect_same_audio(decode(s), plain);
    expect_same_audio(decode(s, {333}), plain);
}

// A change of rate and channel count mid-stream loses no frame of either
// part, whole or in pieces.
TEST(DecoderSync, FormatChangeLosesNoFrames) {
    bytes_t first = encode({});
    stream_settings m = mono_8k();
    m.seconds = 1.0;
    bytes_t second = encode(m);
    decoded a = decode(first), b = decode(second);
    bytes_t s = first;
    append(s, second);
    for (std::vector<size_t> pieces : {std::vector<size_t>{}, {1}, {500}}) {
        decoded d = decode(s, pieces);
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.samples(), a.samples() + b.samples());
        EXPECT_EQ(d.channels, 1);
        EXPECT_EQ(d.rate, 8000);
        EXPECT_TRUE(std::equal(a.pcm[0].begin(), a.pcm[0].end(), d.pcm[0].begin()));
    }
}

// The same file with tags in front and behind, whole in one call, in 1-byte
// pieces and in random pieces: the same samples every way, and those of
// the independent decoder's count.
TEST(DecoderSync, WholeFileOneBytePiecesAndRandomPieces) {
    stream_settings st;
    st.info_frame = true;
    st.seconds = 2.0;
    bytes_t audio = encode(st);
    bytes_t s = id3v2_tag(header_like_body(audio, audio), 4000);
    append(s, audio);
    append(s, bytes_t(128, 'x'));
    s[s.size() - 128] = 'T', s[s.size() - 127] = 'A', s[s.size() - 126] = 'G';
    decoded whole = decode(s);
    EXPECT_GT(whole.samples(), 0u);
    EXPECT_GT(whole.info.total_frames, 0);
    EXPECT_EQ(whole.delay, 576);
    mad_result ref = mad_decode(audio);
    // The independent decoder plays the header frame as one frame of silence.
    EXPECT_EQ(whole.samples() + 1152, ref.pcm[0].size());
    decoded ones = decode(s, {1});
    expect_same_audio(ones, whole);
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_same_audio(decode(s, {}, seed), whole);
    }
}

namespace {

// Writes bits most significant first.
struct bit_writer {
    bytes_t bytes;
    int used = 0;
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> used);
            used = (used + 1) & 7;
        }
    }
};

// MPEG-1 mono Layer III frames at 32 kbit/s, 48 kHz (96 bytes, no
// padding): each granule claims big_values pairs of table 1 but its
// part2_3_length covers only coded pairs of zeros (one bit each).
bytes_t early_ending_frames(int frames, int big_values, int coded_pairs) {
    bytes_t s;
    for (int f = 0; f < frames; ++f) {
        bit_writer w;
        w.put(0xFFFB, 16);
        w.put(0x1 << 4 | 0x1 << 2, 8);  // bitrate_index 1, 48 kHz, no padding
        w.put(0xC0, 8);                 // mono
        w.put(0, 9);                    // main_data_begin
        w.put(0, 5);                    // private bits
        w.put(0, 4);                    // scfsi
        for (int gr = 0; gr < 2; ++gr) {
            w.put(coded_pairs, 12);  // part2_3_length: no scalefactor bits
            w.put(big_values, 9);
            w.put(150, 8);  // global_gain
            w.put(0, 4);    // scalefac_compress
            w.put(0, 1);    // no window switching
            w.put(1, 5), w.put(1, 5), w.put(1, 5);
            w.put(15, 4), w.put(7, 3);  // regions
            w.put(0, 3);                // preflag, scalefac_scale, count1table
        }
        for (int gr = 0; gr < 2; ++gr) w.put(0xFFFFFFFF, coded_pairs);  // code '1' = (0, 0)
        w.bytes.resize(96, 0);
        append(s, w.bytes);
    }
    return s;
}

}  // namespace

// A granule whose part2_3_length is used up inside its big values ends there
// and the frame is kept; every frame gives its samples.
TEST(DecoderSync, GranuleDataEndingInsideTheBigValues) {
    bytes_t s = early_ending_frames(12, 100, 20);
    decoded d = decode(s);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.samples(), 12u * 1152);
    EXPECT_EQ(d.messages, 0);
}

// A free-format stream with its header frame: the frame is recognised by
// its tag, not decoded, and its counts are reported.
TEST(DecoderSync, FreeFormatHeaderFrame) {
    stream_settings st;
    st.rate = 48000, st.kbps = 200, st.free_format = 1, st.info_frame = true;
    bytes_t s = encode(st);
    ASSERT_EQ(s[2] >> 4, 0);
    st.info_frame = false;
    bytes_t plain_stream = encode(st);
    decoded with = decode(s), plain = decode(plain_stream);
    EXPECT_EQ(with.errors, 0);
    EXPECT_EQ(with.samples(), plain.samples());
    EXPECT_GT(with.info.total_frames, 0);
    EXPECT_EQ((size_t)with.info.total_frames * 1152, with.samples());
    EXPECT_EQ(with.delay, 576);
}

// Random bytes hold no confirmed header: nothing is decoded.
TEST(DecoderSync, RandomBytesAreNotAudio) {
    for (uint32_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        bytes_t s(200000);
        for (auto& b : s) b = (uint8_t)rng();
        decoded d = decode(s);
        EXPECT_EQ(d.samples(), 0u);
        EXPECT_EQ(d.info.header_seen, 0);
        decoded pieces = decode(s, {4096});
        EXPECT_EQ(pieces.samples(), 0u);
    }
}

// Two instances decode two different streams in two threads at once and
// give the samples of each alone.
TEST(DecoderInstances, TwoThreadsAtOnce) {
    bytes_t a = encode({});
    stream_settings m = mono_8k();
    bytes_t b = encode(m);
    decoded alone_a = decode(a, {700}), alone_b = decode(b, {50});
    decoded in_a, in_b;
    std::thread ta([&] {
        for (int i = 0; i < 4; ++i) in_a = decode(a, {700});
    });
    std::thread tb([&] {
        for (int i = 0; i < 4; ++i) in_b = decode(b, {50});
    });
    ta.join();
    tb.join();
    expect_same_audio(in_a, alone_a);
    expect_same_audio(in_b, alone_b);
}

namespace {
void collect(void* user, const char* message) {
    static_cast<std::string*>(user)->append(message);
}
}  // namespace

// Messages go to the callback, or are only counted; NULL arguments are
// refused.
TEST(DecoderInstances, MessagesAndNullArguments) {
    bytes_t audio = encode({});
    bytes_t s(audio.begin(), audio.begin() + 417 * 5 + 100);
    s.insert(s.end(), 300, 0x55);
    s.insert(s.end(), audio.begin() + 417 * 5 + 100, audio.end());
    decoded counted = decode(s);
    EXPECT_GT(counted.messages, 0);
    virn_decoder* dec = virn_decoder_create();
    std::string text;
    virn_decoder_set_message_callback(dec, collect, &text);
    std::vector<int16_t> left(1152), right(1152);
    mp3_stream_info info{};
    virn_decoder_decode(dec, s.data(), (int)s.size(), left.data(), right.data(), &info);
    while (virn_decoder_decode(dec, nullptr, 0, left.data(), right.data(), &info) > 0) {
    }
    EXPECT_NE(text.find("bitstream problem: resyncing...\n"), std::string::npos) << text;
    EXPECT_EQ(virn_decoder_decode(dec, s.data(), 4, left.data(), right.data(), nullptr), -1);
    EXPECT_EQ(virn_decoder_decode(dec, s.data(), 4, nullptr, right.data(), &info), -1);
    EXPECT_EQ(virn_decoder_decode(dec, s.data(), 4, left.data(), nullptr, &info), -1);
    EXPECT_EQ(virn_decoder_decode(nullptr, s.data(), 4, left.data(), right.data(), &info), -1);
    EXPECT_EQ(virn_decode_frame_headers(s.data(), 4, left.data(), right.data(), nullptr), -1);
    EXPECT_EQ(
        virn_decode_frame_headers_delay(s.data(), 4, nullptr, nullptr, &info, nullptr, nullptr),
        -1);
    virn_decoder_destroy(dec);
    virn_decoder_destroy(nullptr);
    EXPECT_NE(virn_decoder_default(), nullptr);
}

// The fast transforms against their direct formulas on random data.
TEST(DecoderTransforms, FastMatchesDirect) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    build_decoder_tables();
    for (int trial = 0; trial < 50; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + " seed 5");
        double x[32], a[36], b[36];
        for (double& v : x) v = u(rng);
        synth_dct32_fast(x, a);
        synth_dct32_direct(x, b);
        for (int i = 0; i < 32; ++i) ASSERT_NEAR(a[i], b[i], 1e-12);
        imdct36_fast(x, a);
        imdct36_direct(x, b);
        for (int i = 0; i < 36; ++i) ASSERT_NEAR(a[i], b[i], 1e-12);
        imdct12_fast(x, a);
        imdct12_direct(x, b);
        for (int i = 0; i < 12; ++i) ASSERT_NEAR(a[i], b[i], 1e-12);
    }
}
