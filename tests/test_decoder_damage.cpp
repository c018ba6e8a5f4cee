// SPDX-License-Identifier: BSD-2-Clause
// Damaged Layer III streams, made at test time from streams of an
// independent encoder (shine) and compared with libmpg123 on the same
// damage: impossible side information, flipped bits, and tags after a short
// last frame. Damage may cost no more samples than libmpg123 loses, give no
// more full-scale samples than it gives, and the frames after it decode as
// in the clean stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "audio_files.h"
#include "mpeg_frames.h"
#include "mpg123_decode.h"
#include "signals.h"
#include "virn.h"
#include "virn_decode.h"

namespace {

using bytes_t = std::vector<uint8_t>;

using pcm_out = virn_decoded;

// The stream in pieces of the given size (0: all in one call).
pcm_out decode(const bytes_t& s, size_t piece = 0) {
    return virn_decode_stream(s, piece);
}

pcm_out decode_mpg123(const bytes_t& s) {
    mpg123_result r = mpg123_decode(s, false);
    EXPECT_TRUE(r.ok);
    pcm_out d;
    d.channels = r.channels;
    d.pcm[0] = r.pcm[0];
    d.pcm[1] = r.pcm[1];
    return d;
}

// A shine stream of 10 s of music, stereo 44.1 kHz at 128 kbit/s.
bytes_t shine_stream() {
    std::string dir = make_temp_dir("virn_damage");
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 10.0, 21);
    bytes_t out;
    if (write_file(dir + "/in.wav", wave_file_bytes(in)) &&
        run_shell("shineenc -q -b 128 '" + dir + "/in.wav' '" + dir +
                  "/out.mp3' >/dev/null 2>&1") == 0)
        out = read_file(dir + "/out.mp3");
    remove_tree(dir);
    return out;
}

size_t full_scale_samples(const pcm_out& d) {
    size_t n = 0;
    for (int ch = 0; ch < d.channels; ++ch)
        for (int16_t v : d.pcm[ch]) n += v == 32767 || v == -32768;
    return n;
}

// Frames of 1152 samples at the same place in both decodes that are equal
// within 1 LSB in every channel.
size_t matching_frames(const pcm_out& a, const pcm_out& clean) {
    size_t frames = std::min(a.samples(), clean.samples()) / 1152, n = 0;
    for (size_t f = 0; f < frames; ++f) {
        bool same = true;
        for (int ch = 0; ch < clean.channels && same; ++ch)
            for (size_t i = f * 1152; i < (f + 1) * 1152 && same; ++i)
                same = std::abs(a.pcm[ch][i] - clean.pcm[ch][i]) <= 1;
        n += same;
    }
    return n;
}

struct damage_report {
    size_t lost, full_scale, matching;
};

damage_report measure(const pcm_out& damaged, const pcm_out& clean) {
    size_t lost = clean.samples() > damaged.samples() ? clean.samples() - damaged.samples() : 0;
    return {lost, full_scale_samples(damaged), matching_frames(damaged, clean)};
}

// Ours against libmpg123's on the same damage.
void expect_no_worse(const bytes_t& clean, const bytes_t& damaged) {
    pcm_out ours_clean = decode(clean), ours = decode(damaged);
    pcm_out other_clean = decode_mpg123(clean), other = decode_mpg123(damaged);
    ASSERT_GT(ours_clean.samples(), 100000u);
    ASSERT_EQ(full_scale_samples(ours_clean), 0u);
    damage_report a = measure(ours, ours_clean), b = measure(other, other_clean);
    printf("lost samples %zu / %zu, full-scale samples %zu / %zu, matching frames %zu / %zu\n",
           a.lost, b.lost, a.full_scale, b.full_scale, a.matching, b.matching);
    EXPECT_LE(a.lost, b.lost);
    EXPECT_LE(a.full_scale, b.full_scale);
    EXPECT_GE(a.matching, b.matching);
    // The timeline stays: every frame yields its full length.
    EXPECT_EQ(ours.samples(), ours_clean.samples());
}

// The shine stream, made once, and its frames.
class DecoderDamage : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!tool_available("shineenc")) GTEST_SKIP() << "shineenc not found";
        static const bytes_t stream = shine_stream();
        clean = stream;
        at = mpeg1_layer3_frame_offsets(clean);
        ASSERT_GT(at.size(), 300u);
    }
    bytes_t clean;
    std::vector<size_t> at;
};

}  // namespace

// Every tenth frame body 0xFF behind its valid header: side information no
// encoder writes, and main data that the next frames must not take.
TEST_F(DecoderDamage, ImpossibleSideInformationIsSilence) {
    bytes_t damaged = clean;
    for (size_t f = 5; f + 1 < at.size(); f += 10)
        std::fill(damaged.begin() + at[f] + 4, damaged.begin() + at[f + 1], 0xFF);
    expect_no_worse(clean, damaged);
}

// The last granule's part2_3_length of every tenth frame halved: its
// Huffman data overrun their end.
TEST_F(DecoderDamage, HuffmanOverrunFinishesTheFrame) {
    bytes_t damaged = clean;
    // MPEG-1 stereo side information: 20 bits, then 59 per granule and
    // channel, each starting with its 12-bit part2_3_length.
    const size_t field = 20 + 3 * 59;
    auto bit = [&](size_t frame, size_t i) -> uint8_t& { return damaged[at[frame] + 4 + i / 8]; };
    int halved = 0;
    for (size_t f = 3; f < at.size(); f += 10) {
        uint32_t length = 0;
        for (size_t i = field; i < field + 12; ++i)
            length = length << 1 | ((bit(f, i) >> (7 - i % 8)) & 1);
        if (length < 200) continue;
        length /= 2;
        for (size_t i = field; i < field + 12; ++i) {
            const uint8_t mask = (uint8_t)(0x80 >> (i % 8));
            bit(f, i) =
                (uint8_t)((length >> (field + 11 - i)) & 1 ? bit(f, i) | mask : bit(f, i) & ~mask);
        }
        ++halved;
    }
    ASSERT_GT(halved, 20);
    expect_no_worse(clean, damaged);
}

// 100 flipped bits anywhere: damaged headers (lost frames), Huffman data
// that overruns its granule, and impossible fields.
TEST_F(DecoderDamage, FlippedBitsKeepTheTimeline) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        bytes_t damaged = clean;
        for (int k = 0; k < 100; ++k) {
            size_t pos = rng() % damaged.size();
            damaged[pos] ^= (uint8_t)(1u << (rng() % 8));
        }
        expect_no_worse(clean, damaged);
        // The same frames concealed, however the input comes.
        const pcm_out whole = decode(damaged);
        for (size_t piece : {1, 100, 1024}) {
            const pcm_out d = decode(damaged, piece);
            EXPECT_TRUE(d.pcm[0] == whole.pcm[0] && d.pcm[1] == whole.pcm[1])
                << piece << "-byte pieces";
        }
    }
}

namespace {

// An APE tag version 2: header (when asked), one binary item holding the
// given bytes, footer.
bytes_t ape_tag(const bytes_t& value, bool header) {
    bytes_t items = {0, 0, 0, 0, 2, 0, 0, 0, 'C', 'o', 'v', 'e', 'r', 0};
    for (int i = 0; i < 4; ++i) items[i] = (uint8_t)(value.size() >> (8 * i));
    items.insert(items.end(), value.begin(), value.end());
    const uint32_t size = (uint32_t)items.size() + 32;
    auto block = [&](bool is_header) {
        bytes_t b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0};
        for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(size >> (8 * i)));
        b.insert(b.end(), {1, 0, 0, 0});  // one item
        uint32_t flags = (header ? 1u << 31 : 0) | (is_header ? 1u << 29 : 0);
        for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(flags >> (8 * i)));
        b.resize(32, 0);
        return b;
    };
    bytes_t tag = header ? block(true) : bytes_t();
    tag.insert(tag.end(), items.begin(), items.end());
    bytes_t footer = block(false);
    tag.insert(tag.end(), footer.begin(), footer.end());
    return tag;
}

}  // namespace

// An APE tag behind a last frame 3 bytes short (as shine's is; cut so
// where it is not), with a header or by its footer only, before an ID3v1
// tag or at the very end: the tag is no audio. With a header it is known
// at its start, though its item holds frames of the stream; by its footer
// only at the end of the input, so its item here holds a picture-like run
// of bytes with one frame of the stream inside, which no search confirms.
// The short frame, which no decoder outputs alone, may take the tag's
// first bytes as its own and be decoded. The input comes whole and in the
// program's pieces.
TEST_F(DecoderDamage, ApeTagBehindAShortLastFrame) {
    bytes_t stream = clean;
    const size_t last = at.back();
    stream.resize(
        std::min(stream.size(), last + 144000 * 128 / 44100 + ((stream[last + 2] >> 1) & 1) - 3));
    pcm_out plain = decode(stream);
    ASSERT_EQ(plain.samples(), (at.size() - 1) * 1152);
    const bytes_t frames(stream.begin() + at[100], stream.begin() + at[104]);
    std::mt19937 rng(8);
    bytes_t picture(2000);
    for (uint8_t& b : picture) b = (uint8_t)rng();
    picture.insert(picture.begin() + 700, stream.begin() + at[50], stream.begin() + at[51]);
    bytes_t id3v1 = {'T', 'A', 'G'};
    id3v1.resize(128, 'x');
    for (bool header : {true, false})
        for (bool with_id3v1 : {false, true})
            for (size_t piece : {0, 1024}) {
                SCOPED_TRACE(std::string(header ? "header and footer" : "footer only") +
                             (with_id3v1 ? ", ID3v1 after it" : "") + ", pieces of " +
                             std::to_string(piece));
                bytes_t s = stream;
                bytes_t tag = ape_tag(header ? frames : picture, header);
                s.insert(s.end(), tag.begin(), tag.end());
                if (with_id3v1) s.insert(s.end(), id3v1.begin(), id3v1.end());
                pcm_out d = decode(s, piece);
                EXPECT_GE(d.samples(), plain.samples());
                EXPECT_LE(d.samples(), plain.samples() + 1152);
                EXPECT_EQ(matching_frames(d, plain), at.size() - 1);
                EXPECT_EQ(full_scale_samples(d), 0u);
            }
}
