// SPDX-License-Identifier: BSD-2-Clause
// The MPEG frame arithmetic that the encoder, the decoder and the front end
// share: frame lengths at every version, layer, rate, bitrate and padding,
// the Layer III side-information sizes, ID3v2 tag sizes, the header check,
// and what the decoder does with frames whose header is impossible.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../decoder/decoder.h"
#include "mpeg/frame.h"
#include "mpeg_input.h"
#include "virn.h"

using namespace virn;

namespace {

using bytes_t = std::vector<uint8_t>;

// A header word from its fields, without CRC.
uint32_t header(int version, int layer, int bitrate_index, int rate_code, int padding, int mode) {
    return 0xFFE00000u | uint32_t(version) << 19 | uint32_t(4 - layer) << 17 | 1u << 16 |
           uint32_t(bitrate_index) << 12 | uint32_t(rate_code) << 10 | uint32_t(padding) << 9 |
           uint32_t(mode) << 6;
}

// Unpadded frame lengths in bytes, bitrate_index 1..14, as the layer's
// samples per frame / 8 * bitrate / rate (Layer I in whole 4-byte slots).
struct length_row {
    int version;
    int layer;
    int rate_code;
    int rate;
    int bytes[14];
};

const length_row LENGTHS[] = {
    {3, 1, 0, 44100, {32, 68, 104, 136, 172, 208, 240, 276, 312, 348, 380, 416, 452, 484}},
    {3, 1, 1, 48000, {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}},
    {3, 1, 2, 32000, {48, 96, 144, 192, 240, 288, 336, 384, 432, 480, 528, 576, 624, 672}},
    {3, 2, 0, 44100, {104, 156, 182, 208, 261, 313, 365, 417, 522, 626, 731, 835, 1044, 1253}},
    {3, 2, 1, 48000, {96, 144, 168, 192, 240, 288, 336, 384, 480, 576, 672, 768, 960, 1152}},
    {3, 2, 2, 32000, {144, 216, 252, 288, 360, 432, 504, 576, 720, 864, 1008, 1152, 1440, 1728}},
    {3, 3, 0, 44100, {104, 130, 156, 182, 208, 261, 313, 365, 417, 522, 626, 731, 835, 1044}},
    {3, 3, 1, 48000, {96, 120, 144, 168, 192, 240, 288, 336, 384, 480, 576, 672, 768, 960}},
    {3, 3, 2, 32000, {144, 180, 216, 252, 288, 360, 432, 504, 576, 720, 864, 1008, 1152, 1440}},
    {2, 1, 0, 22050, {68, 104, 120, 136, 172, 208, 240, 276, 312, 348, 380, 416, 484, 556}},
    {2, 1, 1, 24000, {64, 96, 112, 128, 160, 192, 224, 256, 288, 320, 352, 384, 448, 512}},
    {2, 1, 2, 16000, {96, 144, 168, 192, 240, 288, 336, 384, 432, 480, 528, 576, 672, 768}},
    {2, 2, 0, 22050, {52, 104, 156, 208, 261, 313, 365, 417, 522, 626, 731, 835, 940, 1044}},
    {2, 2, 1, 24000, {48, 96, 144, 192, 240, 288, 336, 384, 480, 576, 672, 768, 864, 960}},
    {2, 2, 2, 16000, {72, 144, 216, 288, 360, 432, 504, 576, 720, 864, 1008, 1152, 1296, 1440}},
    {2, 3, 0, 22050, {26, 52, 78, 104, 130, 156, 182, 208, 261, 313, 365, 417, 470, 522}},
    {2, 3, 1, 24000, {24, 48, 72, 96, 120, 144, 168, 192, 240, 288, 336, 384, 432, 480}},
    {2, 3, 2, 16000, {36, 72, 108, 144, 180, 216, 252, 288, 360, 432, 504, 576, 648, 720}},
    {0, 1, 0, 11025, {136, 208, 240, 276, 348, 416, 484, 556, 624, 696, 764, 832, 972, 1112}},
    {0, 1, 1, 12000, {128, 192, 224, 256, 320, 384, 448, 512, 576, 640, 704, 768, 896, 1024}},
    {0, 1, 2, 8000, {192, 288, 336, 384, 480, 576, 672, 768, 864, 960, 1056, 1152, 1344, 1536}},
    {0, 2, 0, 11025, {104, 208, 313, 417, 522, 626, 731, 835, 1044, 1253, 1462, 1671, 1880, 2089}},
    {0, 2, 1, 12000, {96, 192, 288, 384, 480, 576, 672, 768, 960, 1152, 1344, 1536, 1728, 1920}},
    {0, 2, 2, 8000, {144, 288, 432, 576, 720, 864, 1008, 1152, 1440, 1728, 2016, 2304, 2592, 2880}},
    {0, 3, 0, 11025, {52, 104, 156, 208, 261, 313, 365, 417, 522, 626, 731, 835, 940, 1044}},
    {0, 3, 1, 12000, {48, 96, 144, 192, 240, 288, 336, 384, 480, 576, 672, 768, 864, 960}},
    {0, 3, 2, 8000, {72, 144, 216, 288, 360, 432, 504, 576, 720, 864, 1008, 1152, 1296, 1440}},
};

TEST(MpegFrame, LengthOfEveryHeader) {
    for (const length_row& row : LENGTHS) {
        const bool lsf = row.version != MPEG_VERSION_1;
        EXPECT_EQ(MPEG_SAMPLE_RATES[row.version][row.rate_code], row.rate);
        for (int index = 1; index <= 14; ++index) {
            for (int padding = 0; padding <= 1; ++padding) {
                const int want = row.bytes[index - 1] + padding * (row.layer == 1 ? 4 : 1);
                const uint32_t w = header(row.version, row.layer, index, row.rate_code, padding, 3);
                const int kbps = MPEG_BITRATES[lsf][row.layer - 1][index];
                EXPECT_EQ(mpeg_header_frame_bytes(w), want)
                    << "version " << row.version << " layer " << row.layer << " " << row.rate
                    << " Hz index " << index << " padding " << padding;
                EXPECT_EQ(mpeg_frame_bytes(row.layer, lsf, kbps, row.rate, padding), want)
                    << kbps << " kbit/s";
            }
        }
        // Free format: the length comes from the next header.
        EXPECT_EQ(mpeg_header_frame_bytes(header(row.version, row.layer, 0, row.rate_code, 1, 3)),
                  0);
    }
    // No length for what is no header: reserved layer, version or codes.
    for (uint32_t w : {0xFFF99064u, 0xFFEB18C0u, 0xFFFBF064u, 0xFFFB9C64u})
        EXPECT_EQ(mpeg_header_frame_bytes(w), 0) << std::hex << w;
}

// The encoder's padding follows the rest of the division: 128 kbit/s at
// 44.1 kHz leaves 42300 of 44100 per frame, a padded frame in about 96 %.
TEST(MpegFrame, DividendGivesThePaddingRest) {
    EXPECT_EQ(mpeg_frame_dividend(3, false, 128) % 44100, 42300);
    EXPECT_EQ(mpeg_frame_dividend(3, false, 128) / 44100, 417);
    EXPECT_EQ(mpeg_frame_dividend(3, true, 8) % 8000, 0);     // 72 bytes exactly
    EXPECT_EQ(mpeg_frame_dividend(1, false, 32) / 44100, 8);  // slots of 4 bytes
    // A free-format rate above the table, and nothing for a bad rate.
    EXPECT_EQ(mpeg_frame_bytes(3, false, 640, 48000, 0), 1920);
    EXPECT_EQ(mpeg_frame_bytes(3, false, 128, 0, 0), 0);
    EXPECT_EQ(mpeg_frame_bytes(3, false, 0, 44100, 1), 0);
}

TEST(MpegFrame, Layer3SideInformation) {
    EXPECT_EQ(layer3_side_info_bytes(false, 2), 32);
    EXPECT_EQ(layer3_side_info_bytes(false, 1), 17);
    EXPECT_EQ(layer3_side_info_bytes(true, 2), 17);
    EXPECT_EQ(layer3_side_info_bytes(true, 1), 9);
}

TEST(MpegFrame, Id3v2TagSize) {
    struct tag_case {
        unsigned char head[10];
        long bytes;
        const char* what;
    };
    const tag_case cases[] = {
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0}, 10, "empty body"},
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 2, 1}, 10 + 257, "syncsafe: 7 bits a byte"},
        {{'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F}, 10 + 0x0FFFFFFF, "largest size"},
        {{'I', 'D', '3', 4, 0, 0x10, 0, 0, 1, 0}, 10 + 128 + 10, "footer flag"},
        {{'I', 'D', '3', 4, 0, 0xEF, 0, 0, 1, 0}, 10 + 128, "other flags"},
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0}, 0, "size byte with its top bit"},
        {{'I', 'D', '3', 0xFF, 0, 0, 0, 0, 1, 0}, 0, "version 0xFF"},
        {{'I', 'D', '3', 3, 0xFF, 0, 0, 0, 1, 0}, 0, "revision 0xFF"},
        {{'I', 'D', '2', 3, 0, 0, 0, 0, 1, 0}, 0, "no ID3"},
        {{'T', 'A', 'G', 3, 0, 0, 0, 0, 1, 0}, 0, "version 1 tag"},
    };
    for (const tag_case& c : cases) EXPECT_EQ(id3v2_tag_bytes(c.head), c.bytes) << c.what;
}

// The one header check, with the front end's and the decoder's entry to it.
TEST(MpegFrame, PlausibleHeaders) {
    struct header_case {
        uint32_t word;
        bool plausible;
        const char* what;
    };
    const header_case cases[] = {
        {0xFFFB9064, true, "MPEG-1 Layer III 128 kbit/s 44.1 kHz"},
        {0xFFF384C4, true, "MPEG-2 Layer III 64 kbit/s 24 kHz mono"},
        {0xFFE318C0, true, "MPEG-2.5 Layer III 8 kbit/s 8 kHz mono"},
        {0xFFFB0064, true, "free format"},
        {0xFFFA9064, true, "with CRC"},
        {0xFFDB9064, false, "sync of ten bits"},
        {0x7FFB9064, false, "first byte not 0xFF"},
        {0xFFEB18C0, false, "reserved version"},
        {0xFFF99064, false, "reserved layer"},
        {0xFFFBF064, false, "bitrate index 15"},
        {0xFFFB9C64, false, "reserved sampling frequency"},
        {0xFFFD4400, true, "Layer II 64 kbit/s stereo"},
        {0xFFFD1400, false, "Layer II 32 kbit/s stereo"},
        {0xFFFD1440, false, "Layer II 32 kbit/s joint stereo"},
        {0xFFFD1480, false, "Layer II 32 kbit/s dual channel"},
        {0xFFFD14C0, true, "Layer II 32 kbit/s mono"},
        {0xFFFD54C0, true, "Layer II 80 kbit/s mono"},
        {0xFFFD5400, false, "Layer II 80 kbit/s stereo"},
        {0xFFFDB4C0, false, "Layer II 224 kbit/s mono"},
        {0xFFFDB400, true, "Layer II 224 kbit/s stereo"},
        {0xFFFDE4C0, false, "Layer II 384 kbit/s mono"},
        {0xFFFFB4C0, true, "Layer I 224 kbit/s mono"},
        {0xFFFB14C0, true, "Layer III 32 kbit/s mono"},
    };
    for (const header_case& c : cases) {
        EXPECT_EQ(mpeg_header_plausible(c.word), c.plausible) << c.what;
        EXPECT_EQ(header_plausible(c.word, 0), c.plausible) << c.what;
        const unsigned char b[4] = {uint8_t(c.word >> 24), uint8_t(c.word >> 16),
                                    uint8_t(c.word >> 8), uint8_t(c.word)};
        EXPECT_EQ(plausible_mpeg_header(b), c.plausible) << c.what;
    }
    // The decoder's form also holds a stream to its layer.
    EXPECT_TRUE(header_plausible(0xFFFB9064, 3));
    EXPECT_FALSE(header_plausible(0xFFFB9064, 2));
}

// count frames of length bytes with header w, their payload all zeros:
// silence in every layer (no subband allocated, no Layer III granule data).
bytes_t silent_frames(uint32_t w, int count, int length) {
    bytes_t s;
    for (int i = 0; i < count; ++i) {
        const size_t at = s.size();
        s.resize(at + static_cast<size_t>(length), 0);
        s[at] = uint8_t(w >> 24);
        s[at + 1] = uint8_t(w >> 16);
        s[at + 2] = uint8_t(w >> 8);
        s[at + 3] = uint8_t(w);
    }
    return s;
}

struct decode_result {
    long samples = 0;
    long messages = 0;
    int errors = 0;
};

// The whole stream into a fresh instance, the end told, every frame drained.
decode_result decode_all(const bytes_t& s) {
    decode_result r;
    virn_decoder* dec = virn_decoder_create();
    int16_t left[1152], right[1152];
    mp3_stream_info info{};
    int n = virn_decoder_decode(dec, s.data(), static_cast<int>(s.size()), left, right, &info);
    for (int round = 0; round < 2; ++round) {
        while (n > 0) {
            r.samples += n;
            n = virn_decoder_decode(dec, nullptr, 0, left, right, &info);
        }
        if (n < 0) ++r.errors;
        if (round == 0) {
            virn_decoder_end_input(dec);
            n = virn_decoder_decode(dec, nullptr, 0, left, right, &info);
        }
    }
    r.messages = virn_decoder_message_count(dec);
    virn_decoder_destroy(dec);
    return r;
}

bytes_t joined(bytes_t a, const bytes_t& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frames whose header is impossible are not synced on, neither at the start
// nor within a stream: Layer II at a bitrate its mode does not allow, and
// the reserved version code in an MPEG-2.5 stream.
TEST(MpegFrame, DecoderDoesNotSyncOnImpossibleHeaders) {
    struct stream_case {
        uint32_t good;
        uint32_t impossible;
        int samples_per_frame;
        const char* what;
    };
    const stream_case cases[] = {
        {0xFFFD4400, 0xFFFD1400, 1152, "Layer II 64 kbit/s stereo, then 32 kbit/s stereo"},
        {0xFFFD14C0, 0xFFFDB4C0, 1152, "Layer II 32 kbit/s mono, then 224 kbit/s mono"},
        {0xFFE318C0, 0xFFEB18C0, 576, "MPEG-2.5 Layer III, then the reserved version"},
    };
    for (const stream_case& c : cases) {
        ASSERT_TRUE(mpeg_header_plausible(c.good)) << c.what;
        ASSERT_FALSE(mpeg_header_plausible(c.impossible)) << c.what;
        // The impossible frames as long as the stream's own, so that only
        // their header tells them apart.
        const int length = mpeg_header_frame_bytes(c.good);
        const bytes_t good = silent_frames(c.good, 6, length);
        const bytes_t impossible = silent_frames(c.impossible, 5, length);

        decode_result clean = decode_all(good);
        EXPECT_EQ(clean.samples, 6L * c.samples_per_frame) << c.what;
        EXPECT_EQ(clean.errors, 0) << c.what;

        // Nothing but impossible frames: no frame at all.
        EXPECT_EQ(decode_all(impossible).samples, 0) << c.what;

        // Behind the stream's own frames they end it, as junk does.
        decode_result tail = decode_all(joined(good, impossible));
        EXPECT_EQ(tail.samples, 6L * c.samples_per_frame) << c.what;
        EXPECT_EQ(tail.errors, 0) << c.what;

        // In front of the stream they are junk before its first frame.
        EXPECT_EQ(decode_all(joined(impossible, good)).samples, 6L * c.samples_per_frame) << c.what;
    }
}

// Between frames of a Layer III stream, a few frames whose header differs
// from the stream's in the version bit only are lost frames: silence of
// their length keeps the timeline, and a message reports the resync.
TEST(MpegFrame, ReservedVersionWithinLayer3StreamIsConcealed) {
    const bytes_t good = silent_frames(0xFFE318C0, 4, 72);
    const bytes_t stream = joined(joined(good, silent_frames(0xFFEB18C0, 3, 72)), good);
    decode_result r = decode_all(stream);
    EXPECT_EQ(r.samples, 11L * 576);
    EXPECT_EQ(r.errors, 0);
    EXPECT_GT(r.messages, 0);
    EXPECT_EQ(decode_all(joined(good, good)).messages, 0);
}

}  // namespace
