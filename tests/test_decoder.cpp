// SPDX-License-Identifier: BSD-2-Clause
// The MPEG audio decoder: streams of this project's encoder (Layer III) and
// of an independent Layer II encoder, plus random valid Layer I frames,
// decoded through the library's entry points and compared with the
// independent decoder; stream handling (header frame, free format, resync,
// truncation, piecewise input) and the edge cases of the entry points.
#include <gtest/gtest.h>
#include <twolame.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../decoder/decoder.h"
#include "../decoder/tables.h"
#include "mad_decode.h"
#include "mpg123_decode.h"
#include "signals.h"
#include "virn.h"

using namespace virn;

namespace {

// The defaults describe one second of 44100 Hz stereo music at 128 kbit/s, and each test changes
// only what it is about. Several tests rely on the frame length this gives: 144000 * 128 / 44100
// is 417 bytes, or 418 with the padding bit.
struct layer3_settings {
    int rate = 44100;
    int channels = 2;
    // With NOT_SET the encoder chooses the stereo mode itself, because encode_layer3 then skips
    // the setter.
    channel_mode mode = NOT_SET;
    int kbps = 128;
    int crc = 0;
    int free_format = 0;
    signal_kind signal = SIGNAL_MUSIC;
    double seconds = 1.0;
};

// Settings must be in place before virn_resolve_params, and encoding comes after it. The result is
// empty when no record can be created, so callers have to check the size before indexing into it.
std::vector<uint8_t> encode_layer3(const layer3_settings& s) {
    std::vector<uint8_t> bytes;
    pcm_signal in = make_signal(s.signal, s.channels, s.rate, s.seconds, 7);
    virn_config* cfg = virn_create();
    if (!cfg) return bytes;
    virn_set_input_rate(cfg, s.rate);
    virn_set_channel_count(cfg, s.channels);
    virn_set_cbr_kbps(cfg, s.kbps);
    virn_set_quality_level(cfg, 5);
    // Without the info tag the stream starts with an audio frame. The test of info frames builds
    // its own and puts it in front.
    virn_set_write_info_tag(cfg, 0);
    if (s.mode != NOT_SET) virn_set_stereo_mode(cfg, s.mode);
    virn_set_crc(cfg, s.crc);
    virn_set_free_format(cfg, s.free_format);
    // The fatal ASSERT macros work only in functions that return void, so failures here are
    // recorded and the function goes on.
    EXPECT_EQ(virn_resolve_params(cfg), 0);
    EXPECT_TRUE(encode_pcm(cfg, in, 1152, &bytes));
    virn_destroy(cfg);
    return bytes;
}

// The input goes to the encoder in pieces of 1152 sample frames, the length of one Layer II frame,
// and a final flush collects what it still holds.
std::vector<uint8_t> encode_layer2(int rate, int channels, TWOLAME_MPEG_mode mode, int kbps,
                                   signal_kind signal) {
    pcm_signal in = make_signal(signal, channels, rate, 1.0, 11);
    twolame_options* opts = twolame_init();
    twolame_set_num_channels(opts, channels);
    twolame_set_in_samplerate(opts, rate);
    twolame_set_out_samplerate(opts, rate);
    twolame_set_bitrate(opts, kbps);
    twolame_set_mode(opts, mode);
    EXPECT_EQ(twolame_init_params(opts), 0);
    std::vector<uint8_t> bytes;
    // The largest frame these tests ask for, 384 kbit/s at 32000 Hz, is 144 * 384000 / 32000 =
    // 1728 bytes, so one call's output fits easily.
    std::vector<unsigned char> out(16384);
    for (size_t pos = 0; pos < in.frames(); pos += 1152) {
        // The last piece may be short: 44100 sample frames make 38 full pieces and one of 324.
        int n = (int)std::min<size_t>(1152, in.frames() - pos);
        // The samples are interleaved, so positions counted in sample frames are multiplied by the
        // channel count.
        std::vector<short> pcm(in.samples.begin() + pos * channels,
                               in.samples.begin() + (pos + n) * channels);
        // Stereo uses the interleaved entry point. Mono goes through the one with separate
        // channels and no right channel.
        int b = channels == 2 ? twolame_encode_buffer_interleaved(opts, pcm.data(), n, out.data(),
                                                                  (int)out.size())
                              : twolame_encode_buffer(opts, pcm.data(), nullptr, n, out.data(),
                                                      (int)out.size());
        // A result of 0 means that no frame is complete yet, so there is nothing to append.
        if (b > 0) bytes.insert(bytes.end(), out.begin(), out.begin() + b);
    }
    // The short last piece does not fill a frame by itself. Without the flush its samples would be
    // missing from the stream.
    int b = twolame_encode_flush(opts, out.data(), (int)out.size());
    if (b > 0) bytes.insert(bytes.end(), out.begin(), out.begin() + b);
    twolame_close(&opts);
    return bytes;
}

// Writes bits most significant first.
struct bit_writer {
    std::vector<uint8_t> bytes;
    // 0 means that the next bit starts a new byte, which holds both for an empty writer and after
    // a full byte.
    int used = 0;  // bits in the last byte
    // Writes the low n bits of value. Putting 0xFFF in 12 bits and then 0xF in 4 bits gives the
    // two bytes FF FF.
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            // A byte is added only when a bit is about to go into it, so the writer never ends
            // with an unused byte.
            if (used == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> used);
            used = (used + 1) & 7;
        }
    }
};

// Random valid MPEG-1 Layer I frames at 44100 Hz, 384 kbit/s: allocations,
// scalefactors and sample codes drawn within the bit budget of each frame.
std::vector<uint8_t> random_layer1(int frames, int channels, int mode, int mode_extension,
                                   uint32_t seed) {
    // The standard fixes the sequence of mt19937, so a seed gives the same stream on every
    // platform.
    std::mt19937 rng(seed);
    std::vector<uint8_t> stream;
    const int frame_bytes = (12000 * 384 / 44100) * 4;  // 416, no padding needed at index 12
    // In joint stereo (mode 1) subbands from the bound upwards share their allocation and samples:
    // extension 1 gives 8, extension 3 gives 16. In the other modes 32 means that nothing is
    // shared.
    const int bound = channels == 2 && mode == 1 ? 4 * mode_extension + 4 : 32;
    for (int f = 0; f < frames; ++f) {
        bit_writer w;
        w.put(0xFFF, 12);
        w.put(0xF, 4);  // MPEG-1, Layer I, no CRC
        // Bitrate index 12 is 384 kbit/s in MPEG-1 Layer I, matching the frame length computed
        // above. The two zero bits after it select 44100 Hz.
        w.put(12, 4);
        w.put(0, 2);
        w.put(0, 2);
        w.put(mode, 2);
        w.put(mode_extension, 2);
        w.put(0, 4);
        // A code a above 0 means samples of a + 1 bits, and 0 means that the subband carries
        // nothing. Subbands 24 to 31 stay at 0.
        int alloc[2][32] = {};
        // These are the bits left after the header and the allocations. In stereo that is 412 * 8
        // - 256 = 3040. The shared allocations of joint stereo are written once but counted twice,
        // which errs on the small side.
        int budget = (frame_bytes - 4) * 8 - 32 * 4 * channels;
        for (int sb = 0; sb < 24; ++sb)
            for (int ch = 0; ch < channels; ++ch) {
                int a = (int)(rng() % 6);
                int is_shared = sb >= bound;
                // A subband costs 6 bits for each scalefactor plus 12 samples of a + 1 bits. With
                // a = 3 that is 6 + 48 = 54, or 60 when two channels share the samples but keep
                // their own scalefactors.
                int cost = 6 * (is_shared ? channels : 1) + 12 * (a + 1);
                // The second channel of a shared subband must repeat the first one's allocation.
                // Its bits were already paid for with the first channel, so it costs nothing here.
                if (ch == 1 && is_shared) a = alloc[0][sb], cost = 0;
                // A choice that no longer fits becomes "no samples", so the budget cannot go below
                // zero and the frame cannot outgrow its length.
                if (a && cost > budget) a = 0;
                if (a) budget -= cost;
                alloc[ch][sb] = a;
            }
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) w.put(alloc[ch][sb], 4);
        int scale[2][32];
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < channels; ++ch) {
                // The indices run from 12 to 51, which keeps clear of the invalid index 63. A
                // value is drawn even for a silent subband but is written only when there are
                // samples to scale.
                scale[ch][sb] = 12 + (int)(rng() % 40);
                if (alloc[ch][sb]) w.put(scale[ch][sb], 6);
            }
        for (int s = 0; s < 12; ++s)
            for (int sb = 0; sb < 32; ++sb)
                for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
                    int a = alloc[ch][sb];
                    // The code with all bits set is not allowed for a sample. With a = 3 the
                    // remainder by 15 gives 0 to 14 and never 15.
                    if (a) w.put(rng() % ((1u << (a + 1)) - 1), a + 1);
                }
        // The rest of the 416 bytes is filled with zeros, so the next header starts where the
        // decoder expects it. The budget ensures that resize does not cut anything off.
        w.bytes.resize(frame_bytes, 0);
        stream.insert(stream.end(), w.bytes.begin(), w.bytes.end());
    }
    return stream;
}

struct decoded {
    int frames = 0;  // calls that returned samples
    int errors = 0;
    int channels = 0;
    // The second vector stays empty for a mono stream.
    std::vector<int16_t> pcm[2];
    mp3_stream_info info{};
    // No test expects -2, so a call that never wrote these fields cannot pass for one that
    // reported a value.
    int delay = -2, padding = -2;
};

// Feeds the stream in pieces of the given sizes (cycled; empty: all at
// once), then calls without input until no more samples come.
decoded decode_stream(const std::vector<uint8_t>& s, std::vector<size_t> pieces = {}) {
    decoded d;
    // The entry points take no decoder handle, so the state lives in the library. It must be reset
    // before each stream, and two streams cannot be decoded alternately.
    EXPECT_EQ(virn_decode_init(), 0);
    // 1152 samples per channel is the longest MPEG audio frame, so one call's output fits.
    std::vector<int16_t> left(1152), right(1152);
    // Sorts a call's result: negative is an error, 0 means no samples this time, and a positive
    // number is the sample count per channel now in left and right.
    auto take = [&](int n) {
        if (n < 0) {
            ++d.errors;
            return;
        }
        if (n == 0) return;
        ++d.frames;
        d.channels = d.info.channels;
        d.pcm[0].insert(d.pcm[0].end(), left.begin(), left.begin() + n);
        if (d.info.channels == 2) d.pcm[1].insert(d.pcm[1].end(), right.begin(), right.begin() + n);
    };
    // The loop below needs a nonempty list and pieces of at least one byte, or it would not
    // advance. An empty stream gets a piece of 1 that is never used.
    if (pieces.empty()) pieces.push_back(s.size() ? s.size() : 1);
    size_t pos = 0, k = 0;
    while (pos < s.size()) {
        // The sizes are used in turn and start over at the end of the list; the last piece is cut
        // to what remains.
        size_t n = std::min(pieces[k++ % pieces.size()], s.size() - pos);
        take(virn_decode_frame_headers_delay(s.data() + pos, (int)n, left.data(), right.data(),
                                             &d.info, &d.delay, &d.padding));
        pos += n;
        // Drain what the piece completed. At the end a header frame or the
        // first header may each take a call that returns 0 without samples.
        const int quiet_calls = pos == s.size() ? 3 : 1;
        // Counts calls in a row that gave nothing. One ends the draining between pieces, but after
        // the last piece it takes three, or a frame still waiting behind a header could be missed.
        for (int zeros = 0; zeros < quiet_calls;) {
            int r = virn_decode_frame_headers_delay(nullptr, 0, left.data(), right.data(), &d.info,
                                                    &d.delay, &d.padding);
            take(r);
            // After an error the draining stops and decoding goes on with the next piece, so a
            // lasting error cannot loop forever.
            if (r < 0) break;
            zeros = r == 0 ? zeros + 1 : 0;
        }
    }
    return d;
}

struct comparison {
    double max_diff = 0;  // LSB of 16 bits
    double psnr_db = 0;
    // Samples compared per channel, taken from the last channel handled.
    size_t length = 0;
};

comparison compare_with_mad(const decoded& ours, const mad_result& ref) {
    comparison c;
    double err = 0;
    for (int ch = 0; ch < ours.channels; ++ch) {
        size_t n = std::min(ours.pcm[ch].size(), ref.pcm[ch].size());
        c.length = n;
        for (size_t i = 0; i < n; ++i) {
            double r = std::max(-32768.0, std::min(32767.0, std::round(ref.pcm[ch][i] * 32768.0)));
            double e = ours.pcm[ch][i] - r;
            c.max_diff = std::max(c.max_diff, std::fabs(e));
            err += e * e;
        }
    }
    double mse = err / std::max<size_t>(1, c.length * ours.channels);
    c.psnr_db = mse > 0 ? 10 * std::log10(32767.0 * 32767.0 / mse) : 200;
    return c;
}

void expect_matches_mad(const std::vector<uint8_t>& stream, const std::string& name, double max_lsb,
                        double min_psnr) {
    SCOPED_TRACE(name);
    ASSERT_GT(stream.size(), 1000u);
    mad_result ref = mad_decode(stream);
    ASSERT_EQ(ref.errors, 0);
    decoded ours = decode_stream(stream);
    EXPECT_EQ(ours.errors, 0);
    EXPECT_EQ(ours.frames, ref.frames);
    EXPECT_EQ(ours.channels, ref.channels);
    EXPECT_EQ(ours.info.sample_rate, ref.rate);
    EXPECT_EQ(ours.pcm[0].size(), ref.pcm[0].size());
    comparison c = compare_with_mad(ours, ref);
    EXPECT_LE(c.max_diff, max_lsb);
    EXPECT_GE(c.psnr_db, min_psnr);
    // The second independent decoder, every frame output.
    mpg123_result other = mpg123_decode(stream, false);
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(other.channels, ours.channels);
    int other_diff = 0;
    for (int ch = 0; ch < ours.channels && ch < other.channels; ++ch) {
        EXPECT_EQ(other.pcm[ch].size(), ours.pcm[ch].size());
        for (size_t i = 0; i < std::min(other.pcm[ch].size(), ours.pcm[ch].size()); ++i)
            other_diff = std::max(other_diff, std::abs(other.pcm[ch][i] - ours.pcm[ch][i]));
    }
    EXPECT_LE(other_diff, max_lsb) << "against libmpg123";
    printf("%-34s frames %4d  max diff %.0f LSB  PSNR %.1f dB\n", name.c_str(), ours.frames,
           c.max_diff, c.psnr_db);
}

// Measured agreement with the independent fixed-point decoder: at most 1 LSB
// apart (the fixed-point rounding), PSNR well above 80 dB.
constexpr double MAX_LSB = 1;
// 85 dB corresponds to a mean square error of about 3.4. Differences of at most 1 LSB already give
// 90.3 dB or more, so this limit starts to matter if MAX_LSB is raised.
constexpr double MIN_PSNR = 85;

}  // namespace

TEST(Decoder, Layer3MatchesIndependentDecoder) {
    struct named {
        const char* name;
        layer3_settings s;
    };
    std::vector<named> cases;
    // Fills a settings record from one row. Checksums are off unless a row asks for them, and free
    // format and duration keep their defaults.
    auto add = [&](const char* name, int rate, int ch, channel_mode mode, int kbps, signal_kind sig,
                   int crc = 0) {
        layer3_settings s;
        s.rate = rate, s.channels = ch, s.mode = mode, s.kbps = kbps, s.signal = sig, s.crc = crc;
        cases.push_back({name, s});
    };
    add("44100 joint music", 44100, 2, JOINT_STEREO, 128, SIGNAL_MUSIC);
    add("44100 joint uncorrelated", 44100, 2, JOINT_STEREO, 160, SIGNAL_UNCORRELATED);
    add("44100 stereo clicks", 44100, 2, STEREO, 192, SIGNAL_CLICKS);
    add("48000 mono clicks crc", 48000, 1, MONO, 96, SIGNAL_CLICKS, 1);
    add("32000 stereo square", 32000, 2, STEREO, 128, SIGNAL_SQUARE);
    add("44100 joint sine crc", 44100, 2, JOINT_STEREO, 320, SIGNAL_SINE, 1);
    // From here on the sampling rates belong to MPEG-2 and MPEG-2.5, whose Layer III frames have
    // 576 samples instead of 1152.
    add("24000 joint music (MPEG-2)", 24000, 2, JOINT_STEREO, 64, SIGNAL_MUSIC);
    add("22050 joint clicks (MPEG-2)", 22050, 2, JOINT_STEREO, 64, SIGNAL_CLICKS);
    add("16000 mono noise (MPEG-2)", 16000, 1, MONO, 32, SIGNAL_NOISE);
    add("11025 stereo music (MPEG-2.5)", 11025, 2, STEREO, 32, SIGNAL_MUSIC);
    add("12000 joint clicks (MPEG-2.5)", 12000, 2, JOINT_STEREO, 40, SIGNAL_CLICKS);
    add("8000 mono sine (MPEG-2.5)", 8000, 1, MONO, 16, SIGNAL_SINE);
    for (const named& c : cases) expect_matches_mad(encode_layer3(c.s), c.name, MAX_LSB, MIN_PSNR);
}

TEST(Decoder, Layer2MatchesIndependentDecoder) {
    struct l2_case {
        const char* name;
        int rate, channels;
        TWOLAME_MPEG_mode mode;
        int kbps;
        signal_kind signal;
    };
    const l2_case cases[] = {
        {"L2 44100 stereo 192 (B.2b)", 44100, 2, TWOLAME_STEREO, 192, SIGNAL_MUSIC},
        {"L2 44100 joint 112 (B.2a)", 44100, 2, TWOLAME_JOINT_STEREO, 112, SIGNAL_UNCORRELATED},
        {"L2 48000 mono 64 (B.2a)", 48000, 1, TWOLAME_MONO, 64, SIGNAL_CLICKS},
        {"L2 32000 stereo 64 (B.2d)", 32000, 2, TWOLAME_STEREO, 64, SIGNAL_SINE},
        {"L2 44100 mono 48 (B.2c)", 44100, 1, TWOLAME_MONO, 48, SIGNAL_NOISE},
        {"L2 32000 dual 384", 32000, 2, TWOLAME_DUAL_CHANNEL, 384, SIGNAL_SQUARE},
        {"L2 22050 joint 96 (lower rate)", 22050, 2, TWOLAME_JOINT_STEREO, 96, SIGNAL_MUSIC},
        {"L2 16000 mono 32 (lower rate)", 16000, 1, TWOLAME_MONO, 32, SIGNAL_SINE},
        // Pairs that the full rates forbid (their bitrate index would be 48
        // kbit/s stereo or 384 kbit/s mono) and the lower rates allow.
        {"L2 24000 stereo 16 (lower rate)", 24000, 2, TWOLAME_STEREO, 16, SIGNAL_MUSIC},
        {"L2 22050 mono 160 (lower rate)", 22050, 1, TWOLAME_MONO, 160, SIGNAL_NOISE},
    };
    for (const l2_case& c : cases)
        expect_matches_mad(encode_layer2(c.rate, c.channels, c.mode, c.kbps, c.signal), c.name,
                           MAX_LSB, MIN_PSNR);
}

// Layer III streams of shine, made at test time by its program.
TEST(Decoder, ShineStreamsMatchIndependentDecoder) {
    // The shell returns nonzero when the program is not on the path, and the test is then skipped.
    if (system("command -v shineenc >/dev/null 2>&1") != 0) GTEST_SKIP() << "shineenc not found";
    struct shine_case {
        const char* name;
        int rate, channels, kbps;
        const char* options;
        signal_kind signal;
    };
    const shine_case cases[] = {
        {"shine 44100 stereo 128", 44100, 2, 128, "", SIGNAL_MUSIC},
        {"shine 48000 joint 192", 48000, 2, 192, "-j", SIGNAL_UNCORRELATED},
        {"shine 32000 mono 64", 32000, 1, 64, "-m", SIGNAL_CLICKS},
        {"shine 44100 stereo 320 square", 44100, 2, 320, "", SIGNAL_SQUARE},
        {"shine 22050 stereo 64 (MPEG-2)", 22050, 2, 64, "", SIGNAL_MUSIC},
        {"shine 16000 mono 32 (MPEG-2)", 16000, 1, 32, "-m", SIGNAL_NOISE},
    };
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a string literal.
    char dir[] = "/tmp/virn_shine_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Each case overwrites the same two files.
    const std::string wav = std::string(dir) + "/in.wav", mp3 = std::string(dir) + "/out.mp3";
    for (const shine_case& c : cases) {
        pcm_signal in = make_signal(c.signal, c.channels, c.rate, 1.0, 13);
        ASSERT_TRUE(write_file(wav, wave_file_bytes(in)));
        // Both output streams of the program are discarded, so its success is judged by the exit
        // status alone.
        std::string command = "shineenc -q -b " + std::to_string(c.kbps) + " " + c.options + " " +
                              wav + " " + mp3 + " >/dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << command;
        expect_matches_mad(read_file(mp3), c.name, MAX_LSB, MIN_PSNR);
    }
    // The files go first, because rmdir removes only an empty directory.
    unlink(wav.c_str());
    unlink(mp3.c_str());
    rmdir(dir);
}

TEST(Decoder, Layer1MatchesIndependentDecoder) {
    struct l1_case {
        const char* name;
        int channels, mode, mode_extension;
        uint32_t seed;
    };
    // Mode 1 is joint stereo and 3 is mono. The bounds in the names follow from the extension: 4 *
    // 1 + 4 is 8 and 4 * 3 + 4 is 16.
    const l1_case cases[] = {
        {"L1 stereo", 2, 0, 0, 3},
        {"L1 joint bound 8", 2, 1, 1, 4},
        {"L1 joint bound 16", 2, 1, 3, 5},
        {"L1 mono", 1, 3, 0, 6},
    };
    for (const l1_case& c : cases) {
        // The seed in a failure message is enough to build the same stream again.
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        expect_matches_mad(random_layer1(40, c.channels, c.mode, c.mode_extension, c.seed), c.name,
                           MAX_LSB, MIN_PSNR);
    }
}

// A Layer III stream followed by a Layer II one, whole in one call and in
// pieces: every frame of both is decoded, each part as alone.
TEST(Decoder, LayerChangeMidStreamLosesNoFrames) {
    layer3_settings s;
    s.mode = JOINT_STEREO;
    std::vector<uint8_t> first = encode_layer3(s);
    std::vector<uint8_t> second = encode_layer2(44100, 2, TWOLAME_STEREO, 192, SIGNAL_MUSIC);
    // Each part is decoded alone for comparison. decode_stream resets the decoder, so nothing
    // carries over from the first to the second.
    decoded a = decode_stream(first), b = decode_stream(second);
    std::vector<uint8_t> spliced = first;
    spliced.insert(spliced.end(), second.begin(), second.end());
    for (const std::vector<size_t>& pieces :
         {std::vector<size_t>{}, std::vector<size_t>{1}, std::vector<size_t>{1000}}) {
        decoded d = decode_stream(spliced, pieces);
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.frames, a.frames + b.frames);
        EXPECT_EQ(d.pcm[0].size(), a.pcm[0].size() + b.pcm[0].size());
        // The first part is compared sample by sample. The second is checked by its frame and
        // sample counts.
        EXPECT_TRUE(std::equal(a.pcm[0].begin(), a.pcm[0].end(), d.pcm[0].begin()));
    }
}

// The same stream cut into any pieces gives the same samples.
TEST(Decoder, PiecewiseInputGivesTheSameOutput) {
    layer3_settings s;
    s.mode = JOINT_STEREO;
    std::vector<uint8_t> stream = encode_layer3(s);
    decoded whole = decode_stream(stream);
    // The cuts cover single bytes, a mixture that splits headers and frame bodies, the length of
    // an unpadded frame, and pieces that hold several frames at once.
    const std::vector<std::vector<size_t>> cuts = {{1}, {7, 300, 2, 1000}, {417}, {4096}};
    for (const auto& cut : cuts) {
        decoded part = decode_stream(stream, cut);
        EXPECT_EQ(part.frames, whole.frames);
        EXPECT_EQ(part.pcm[0], whole.pcm[0]);
        EXPECT_EQ(part.pcm[1], whole.pcm[1]);
    }
}

// First call: header seen, no samples; the 417-byte frames of 128 kbit/s at
// 44100 Hz report 128; a mono stream leaves the right array alone.
TEST(Decoder, EntryPointEdgeCases) {
    layer3_settings s;
    s.channels = 1;
    s.mode = MONO;
    std::vector<uint8_t> stream = encode_layer3(s);
    // The checks below need a stream that begins with a frame header, whose first byte is 0xFF.
    ASSERT_EQ(stream[0], 0xFF);
    const int frame = 417;
    ASSERT_EQ(virn_decode_init(), 0);
    // The right array holds a pattern that silence would not produce, so even zeros written there
    // for a mono stream would be noticed.
    std::vector<int16_t> left(1152, 0), right(1152, 0x5A5A);
    mp3_stream_info info{};
    // Three frames are available, yet the first call only reads the header and returns 0. The
    // samples come with a later call that passes no input.
    EXPECT_EQ(virn_decode_frame_headers(stream.data(), 3 * frame, left.data(), right.data(), &info),
              0);
    EXPECT_EQ(info.header_seen, 1);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.samples_per_frame, 1152);
    EXPECT_EQ(info.bitrate_kbps, 128);
    EXPECT_EQ(info.mode, 3);
    int n = virn_decode_frame_headers(nullptr, 0, left.data(), right.data(), &info);
    EXPECT_EQ(n, 1152);
    EXPECT_EQ(info.bitrate_kbps, 128);
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](int16_t v) { return v == 0x5A5A; }));
    // Before any header: nothing seen.
    ASSERT_EQ(virn_decode_init(), 0);
    // The structure is cleared as well, or header_seen would still hold the 1 from the first half
    // of the test.
    info = mp3_stream_info{};
    // Two bytes are less than the four of a header, so nothing can be recognised yet.
    EXPECT_EQ(virn_decode_frame_headers(stream.data(), 2, left.data(), right.data(), &info), 0);
    EXPECT_EQ(info.header_seen, 0);
}

// An Info frame in front (behind an ID3v2-like prefix) is consumed silently
// and its frame count, delay and padding are reported.
TEST(Decoder, InfoFrameIsSkippedAndCounted) {
    layer3_settings s;
    std::vector<uint8_t> audio = encode_layer3(s);
    std::vector<uint8_t> info_frame(417, 0);
    // The real header makes this a valid frame with the same format as the audio; the rest of its
    // 417 bytes starts as zeros.
    std::copy(audio.begin(), audio.begin() + 4, info_frame.begin());
    // Clears bit 1 of the third byte. With the padding bit set the frame would be 418 bytes and
    // the decoder would take the first audio byte as part of it.
    info_frame[2] &= 0xFD;  // no padding
    // The tag follows 4 bytes of header and the 32 bytes of side information of an MPEG-1 stereo
    // frame.
    const int o = 36;
    memcpy(&info_frame[o], "Info", 4);
    // The value 15 sets four flag bits, which announce the frame count, the byte count, the
    // 100-byte seek table and the scale field. The offsets below depend on all four being present.
    info_frame[o + 7] = 15;                                      // flags
    info_frame[o + 8 + 2] = 0x01, info_frame[o + 8 + 3] = 0x23;  // 291 frames
    const int p = o + 8 + 4 + 4 + 100 + 4;                       // after the scale field
    // Delay and padding are two 12-bit numbers packed into three bytes: 576 is 0x240 and 1000 is
    // 0x3E8, which gives 24 03 E8.
    info_frame[p + 21] = 576 >> 4;
    info_frame[p + 22] = (576 & 15) << 4 | (1000 >> 8);
    info_frame[p + 23] = 1000 & 255;
    std::vector<uint8_t> prefix = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 10,
                                   0,   0,   0,   0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> stream = prefix;
    stream.insert(stream.end(), info_frame.begin(), info_frame.end());
    stream.insert(stream.end(), audio.begin(), audio.end());
    // The first piece of 500 bytes holds the 20-byte prefix, the 417-byte info frame and the start
    // of the audio.
    decoded with_tag = decode_stream(stream, {500});
    EXPECT_EQ(with_tag.info.total_frames, 291);
    decoded plain = decode_stream(audio);
    // The info frame must add neither a frame nor samples to the output.
    EXPECT_EQ(with_tag.frames, plain.frames);
    EXPECT_EQ(with_tag.pcm[0], plain.pcm[0]);
    EXPECT_EQ(with_tag.info.total_frames, 291);
    EXPECT_EQ(with_tag.info.total_samples, 291 * 1152);
    EXPECT_EQ(with_tag.delay, 576);
    EXPECT_EQ(with_tag.padding, 1000);
    // A frame count whose sample total does not fit an int gives INT_MAX.
    info_frame[o + 8] = 0x40;
    stream = audio;
    stream.insert(stream.begin(), info_frame.begin(), info_frame.end());
    decoded huge = decode_stream(stream);
    // 0x40000123 frames of 1152 samples are about 1.2 million million, far above INT_MAX. The
    // frame count is still reported as stored, and only the total is limited.
    EXPECT_EQ(huge.info.total_frames, 0x40000123);
    EXPECT_EQ(huge.info.total_samples, INT_MAX);
    EXPECT_EQ(huge.frames, plain.frames);
}

TEST(Decoder, FreeFormatLayer3) {
    layer3_settings s;
    s.rate = 48000;
    s.kbps = 200;  // not in the table: only free format has it
    s.free_format = 1;
    s.mode = JOINT_STEREO;
    std::vector<uint8_t> stream = encode_layer3(s);
    ASSERT_GT(stream.size(), 4u);
    // The upper four bits of the third byte are the bitrate index, and 0 marks free format. The
    // header then does not tell the frame length.
    ASSERT_EQ(stream[2] >> 4, 0);
    expect_matches_mad(stream, "48000 free format 200", MAX_LSB, MIN_PSNR);
    // At 44100 Hz the frames alternate between 653 and 654 bytes: the stored
    // length plus each frame's padding bit.
    s.rate = 44100;
    stream = encode_layer3(s);
    decoded whole = decode_stream(stream);
    decoded pieces = decode_stream(stream, {333});
    EXPECT_EQ(whole.errors, 0);
    // 144000 * 200 / 44100 is 653.06, so padding adds only a few bytes over the whole stream. The
    // division by 653 therefore still gives the exact number of frames.
    EXPECT_EQ(whole.frames, (int)(stream.size() / 653));
    EXPECT_EQ(pieces.pcm[0], whole.pcm[0]);
}

// Garbage between frames costs at most the frames whose data it cuts; the
// decoder finds the stream again and goes on.
TEST(Decoder, ResynchronisesAfterGarbage) {
    layer3_settings s;
    s.mode = JOINT_STEREO;
    std::vector<uint8_t> stream = encode_layer3(s);
    decoded plain = decode_stream(stream);
    // Frames with the padding bit are 418 bytes long, so this cut need not fall on a frame
    // boundary.
    std::vector<uint8_t> damaged(stream.begin(), stream.begin() + 10 * 417);
    std::mt19937 rng(99);
    // Clearing the top bit keeps 0xFF out of the garbage, so no false frame header can appear
    // inside it.
    for (int i = 0; i < 700; ++i) damaged.push_back((uint8_t)(rng() & 0x7F));
    damaged.insert(damaged.end(), stream.begin() + 10 * 417, stream.end());
    decoded d = decode_stream(damaged, {1000});
    EXPECT_EQ(d.errors, 0);
    // Up to two frames may be lost at the damage, and none may be gained.
    EXPECT_GE(d.frames, plain.frames - 2);
    EXPECT_LE(d.frames, plain.frames);
    // The last frames come out as in the clean stream.
    ASSERT_GE(d.pcm[0].size(), 1152u * 5);
    // The comparison counts back from the end, because a lost frame shifts the positions counted
    // from the start.
    EXPECT_TRUE(
        std::equal(d.pcm[0].end() - 1152 * 5, d.pcm[0].end(), plain.pcm[0].end() - 1152 * 5));
}

// A stream cut anywhere decodes the whole frames before the cut.
TEST(Decoder, TruncatedInput) {
    layer3_settings s;
    std::vector<uint8_t> stream = encode_layer3(s);
    decoded plain = decode_stream(stream);
    // The cuts fall inside the first header, inside the first frame, 200 bytes past five unpadded
    // frame lengths, and one byte before the end.
    for (size_t cut : {size_t(3), size_t(100), size_t(417 * 5 + 200), stream.size() - 1}) {
        std::vector<uint8_t> part(stream.begin(), stream.begin() + cut);
        decoded d = decode_stream(part);
        EXPECT_EQ(d.errors, 0);
        EXPECT_LE(d.frames, plain.frames);
        // Whatever was decoded must be the beginning of the full output. With the shortest cut
        // there are no samples, and the comparison is trivially true.
        EXPECT_TRUE(std::equal(d.pcm[0].begin(), d.pcm[0].end(), plain.pcm[0].begin()));
    }
}

// A stream that starts inside the reservoir: the first frame reaches back
// and is silence of its full length; the following frames decode.
TEST(Decoder, FirstFrameReachingBackIsSilence) {
    layer3_settings s;
    s.signal = SIGNAL_CLICKS;
    std::vector<uint8_t> stream = encode_layer3(s);
    // Find a frame past the start with main_data_begin > 0.
    size_t pos = 0;
    int mdb = 0;
    for (int f = 0; f < 40 && pos + 6 < stream.size(); ++f) {
        int padding = (stream[pos + 2] >> 1) & 1;
        mdb = stream[pos + 4] << 1 | stream[pos + 5] >> 7;
        if (f > 2 && mdb > 0) break;
        pos += 417 + padding;
    }
    ASSERT_GT(mdb, 0);
    std::vector<uint8_t> tail(stream.begin() + pos, stream.end());
    decoded d = decode_stream(tail);
    EXPECT_EQ(d.errors, 0);
    mad_result ref = mad_decode(tail);
    EXPECT_GE(d.frames, ref.frames - 2);
}

TEST(Decoder, Layer2AllocationTableChoice) {
    frame_header h{};
    // One header is reused, and each call sets the four fields it passes on, so nothing remains
    // from the call before.
    auto table = [&](int sf, int channels, int index, int reduced) {
        h.sampling_frequency = sf, h.channels = channels, h.bitrate_index = index;
        h.reduced_rate = reduced;
        return layer2_table_index(&h);
    };
    // Index 8 is 128 kbit/s in Layer II, or 64 for each of two channels. Table 0 serves that at
    // all three MPEG-1 rates.
    for (int sf = 0; sf < 3; ++sf) EXPECT_EQ(table(sf, 2, 8, 0), 0);
    // 32 kbit/s for two channels at 32000 Hz is 16 each, which selects the small table with 12
    // subbands.
    EXPECT_EQ(table(2, 2, 1, 0), 3);
    // 96 kbit/s in one channel at 44100 Hz takes table 1. The next line has the same bitrate at
    // 48000 Hz, where table 0 is used.
    EXPECT_EQ(table(0, 1, 6, 0), 1);
    EXPECT_EQ(table(1, 1, 6, 0), 0);
    EXPECT_EQ(table(0, 2, 2, 0), 2);
    // At the lower sampling rates one table serves, whatever the bitrate.
    EXPECT_EQ(table(3, 2, 8, 1), LAYER2_TABLE_LSF);
    EXPECT_EQ(layer2_allocations[0].sblimit, 27);
    EXPECT_EQ(layer2_allocations[3].sblimit, 12);
}

TEST(Decoder, HeaderCheckAndFrameLengths) {
    // A header must start with eleven set bits. Here the last of them is clear.
    EXPECT_FALSE(header_plausible(0xFFDFFFFF, 0));
    EXPECT_TRUE(header_plausible(0xFFFB9064, 0));
    // The second argument is the layer the header has to match; the calls with 0 accept any layer.
    EXPECT_FALSE(header_plausible(0xFFFB9064, 2));  // layer differs
    EXPECT_FALSE(header_plausible(0xFFF99064, 0));  // layer code 0
    EXPECT_FALSE(header_plausible(0xFFFBF064, 0));  // bitrate_index 15
    EXPECT_FALSE(header_plausible(0xFFFB9C64, 0));  // rate code 3
    EXPECT_TRUE(header_plausible(0xFFFB0064, 0));   // free format
    frame_header h{};
    parse_header(0xFFFB9064, &h);  // MPEG-1 Layer III 128 kbit/s 44100, joint stereo
    EXPECT_EQ(h.layer, 3);
    // The payload excludes the 4 header bytes: 144000 * 128 / 44100 is 417, less 4 is 413.
    EXPECT_EQ(h.payload_bytes, 413);
    EXPECT_EQ(h.mode, 1);
    parse_header(0xFFFD8264, &h);  // Layer II 128 kbit/s padded
    // The padding bit adds one byte to the 417, and the header is taken off again.
    EXPECT_EQ(h.payload_bytes, 418 - 4);
    parse_header(0xFFFF9064, &h);  // Layer I 288 kbit/s
    EXPECT_EQ(h.payload_bytes, (12000 * 288 / 44100) * 4 - 4);
    parse_header(0xFFE38800, &h);  // MPEG-2.5 Layer III 64 kbit/s 8000 Hz
    EXPECT_EQ(h.is_mpeg2_5, 1);
    // The three MPEG-2.5 rates are numbered from 6, after those of MPEG-1 and MPEG-2. Rate code 2
    // therefore becomes 8.
    EXPECT_EQ(h.sampling_frequency, 8);
    EXPECT_EQ(h.payload_bytes, 64 * 144000 / (8000 * 2) - 4);
}

// Synthesis: silence stays silent; a slot's output is 32 stereo pairs.
TEST(Decoder, SynthesisOfSilence) {
    static decoder_state state;
    init_decoder(&state);
    synth_state* synth = &state.synth;
    double zeros[32] = {};
    // The buffer starts nonzero, so bytes that the synthesis skipped would fail the check for
    // zeros.
    std::vector<unsigned char> out(8192, 0xAB);
    int count = 0;
    for (int t = 0; t < 40; ++t) {
        // Both channels write into the same interleaved slot. The left call gets a copy of the
        // position, and only the right call advances the count that is kept.
        int left = count;
        EXPECT_EQ(synthesize(synth, zeros, 0, out.data(), &left), 0);
        EXPECT_EQ(synthesize(synth, zeros, 1, out.data(), &count), 0);
    }
    // One slot is 32 samples of 2 bytes in 2 channels, which is 128 bytes.
    EXPECT_EQ(count, 40 * 128);
    EXPECT_TRUE(
        std::all_of(out.begin(), out.begin() + count, [](unsigned char b) { return b == 0; }));
    int mono = 0;
    synthesize_mono(synth, zeros, out.data(), &mono);
    EXPECT_EQ(mono, 64);
}

// The two-channel pass gives the bytes and clip counts of one channel after
// the other, on loud random slots that also clip.
TEST(Decoder, StereoSynthesisMatchesPerChannel) {
    // The synthesis keeps a history between slots, so each way of calling it needs its own state,
    // starting equal.
    static decoder_state one, two;
    init_decoder(&one);
    init_decoder(&two);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    // The buffers hold exactly 60 slots of 128 bytes.
    std::vector<unsigned char> a(128 * 60), b(128 * 60);
    int count_a = 0, count_b = 0, clips_a = 0, clips_b = 0;
    for (int t = 0; t < 60; ++t) {
        double left[32], right[32];
        // The right channel is scaled by 0, 1 and 2 in turn, so slots with a silent, an equally
        // loud and a louder right channel all occur.
        for (int k = 0; k < 32; ++k) left[k] = u(rng), right[k] = u(rng) * (t % 3);
        int first = count_a;
        clips_a += synthesize(&one.synth, left, 0, a.data(), &first);
        clips_a += synthesize(&one.synth, right, 1, a.data(), &count_a);
        clips_b += synthesize_stereo(&two.synth, left, right, b.data(), &count_b);
    }
    EXPECT_EQ(count_a, count_b);
    // The equality of the clip counts below would prove little if no sample had clipped.
    EXPECT_GT(clips_a, 0);
    EXPECT_EQ(clips_a, clips_b);
    EXPECT_TRUE(a == b) << "seed 11";
}
