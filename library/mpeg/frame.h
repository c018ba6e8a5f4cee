// SPDX-License-Identifier: BSD-2-Clause
// MPEG audio frame arithmetic that the encoder, the decoder and the front end
// share: the header's bitrates and rates, the frame length, the size of the
// Layer III side information, the one check of a plausible frame header, and
// the size of an ID3v2 tag. All of it is inline: the program's front end
// links only the library's exported names, and compiles the same code.
#pragma once
#include <cstdint>

namespace virn {

// The header's version code (bits 20 and 19).
constexpr int MPEG_VERSION_2_5 = 0;
constexpr int MPEG_VERSION_RESERVED = 1;
constexpr int MPEG_VERSION_2 = 2;
constexpr int MPEG_VERSION_1 = 3;

// kbit/s by [MPEG-1 (0) or MPEG-2/2.5 (1)][layer - 1][bitrate_index]. Index
// 0 is free format and index 15 forbidden: both hold 0.
inline constexpr int16_t MPEG_BITRATES[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};

// Hz by [version code][sampling-frequency code]; 0 for the reserved version
// and the reserved code 3.
inline constexpr int32_t MPEG_SAMPLE_RATES[4][4] = {
    {11025, 12000, 8000, 0},
    {0, 0, 0, 0},
    {22050, 24000, 16000, 0},
    {44100, 48000, 32000, 0},
};

// MPEG-1 Layer II restrictions by bitrate_index: bit (1 << mode) set means
// the pair is not allowed (the low rates only in mono, the high ones not in
// mono). The lower sampling rates have a bitrate table of their own and
// allow every pair.
inline constexpr uint8_t LAYER2_FORBIDDEN_MODES[16] = {0, 7, 7, 7, 0, 7, 0, 0,
                                                       0, 0, 0, 8, 8, 8, 8, 8};

// The four header bytes at p as one big-endian word.
constexpr uint32_t mpeg_header_word(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr int mpeg_version_code(uint32_t w) {
    return static_cast<int>(w >> 19) & 3;
}
// 1..3; 4 for the reserved layer code 0.
constexpr int mpeg_layer(uint32_t w) {
    return 4 - (static_cast<int>(w >> 17) & 3);
}
constexpr int mpeg_bitrate_index(uint32_t w) {
    return static_cast<int>(w >> 12) & 15;
}
constexpr int mpeg_rate_code(uint32_t w) {
    return static_cast<int>(w >> 10) & 3;
}
constexpr int mpeg_padding_bit(uint32_t w) {
    return static_cast<int>(w >> 9) & 1;
}
constexpr int mpeg_mode(uint32_t w) {
    return static_cast<int>(w >> 6) & 3;
}

// A header that can begin a frame: the 11 sync bits, no reserved version,
// layer, bitrate or sampling-frequency code, and for MPEG-1 Layer II a
// bitrate allowed in its mode. Free format (bitrate_index 0) passes.
constexpr bool mpeg_header_plausible(uint32_t w) {
    if ((w & 0xFFE00000u) != 0xFFE00000u) return false;
    if (mpeg_version_code(w) == MPEG_VERSION_RESERVED) return false;
    const int layer = mpeg_layer(w);
    if (layer == 4) return false;
    const int index = mpeg_bitrate_index(w);
    if (index == 15 || mpeg_rate_code(w) == 3) return false;
    if (layer == 2 && mpeg_version_code(w) == MPEG_VERSION_1 &&
        (LAYER2_FORBIDDEN_MODES[index] & (1u << mpeg_mode(w))))
        return false;
    return true;
}

// The frame length times the sample rate, in slots (4 bytes in Layer I, one
// byte otherwise): a frame holds dividend / rate slots and the padding slot;
// dividend % rate is what the padding makes up over the frames. lsf: MPEG-2
// or 2.5, whose Layer III frames have one granule.
constexpr int64_t mpeg_frame_dividend(int layer, bool lsf, int64_t kbps) {
    if (layer == 1) return 12000 * kbps;
    return (layer == 3 && lsf ? 72000 : 144000) * kbps;
}

// Bytes of a frame of kbps at sample_rate Hz, with its header and the padding
// slot when padding is 1; 0 for a rate or bitrate of 0 or below.
constexpr int64_t mpeg_frame_bytes(int layer, bool lsf, int64_t kbps, int sample_rate,
                                   int padding) {
    if (kbps <= 0 || sample_rate <= 0) return 0;
    const int64_t slots = mpeg_frame_dividend(layer, lsf, kbps) / sample_rate + padding;
    return layer == 1 ? 4 * slots : slots;
}

// Bytes of the frame that the header w begins; 0 for free format and for a
// reserved version, layer, bitrate or sampling-frequency code.
constexpr int mpeg_header_frame_bytes(uint32_t w) {
    const int version = mpeg_version_code(w);
    const int layer = mpeg_layer(w);
    if (layer == 4) return 0;
    const bool lsf = version != MPEG_VERSION_1;
    const int kbps = MPEG_BITRATES[lsf][layer - 1][mpeg_bitrate_index(w)];
    const int rate = MPEG_SAMPLE_RATES[version][mpeg_rate_code(w)];
    return static_cast<int>(mpeg_frame_bytes(layer, lsf, kbps, rate, mpeg_padding_bit(w)));
}

// Bytes of the Layer III side information after the header (and its CRC).
constexpr int layer3_side_info_bytes(bool lsf, int channels) {
    if (lsf) return channels == 1 ? 9 : 17;
    return channels == 1 ? 17 : 32;
}

constexpr int ID3V2_HEADER_SIZE = 10;

// Bytes of the ID3v2 tag whose header is at p (ID3V2_HEADER_SIZE readable):
// the header, the body by its syncsafe size and the footer when the flags
// announce one. 0 when p holds no tag header: no "ID3", a version byte of
// 0xFF, or a size byte with its top bit set.
constexpr long id3v2_tag_bytes(const unsigned char* p) {
    if (p[0] != 'I' || p[1] != 'D' || p[2] != '3' || p[3] == 0xFF || p[4] == 0xFF) return 0;
    long body = 0;
    for (int i = 6; i < 10; ++i) {
        if (p[i] & 0x80) return 0;
        body = body << 7 | p[i];
    }
    return ID3V2_HEADER_SIZE + body + ((p[5] & 0x10) ? ID3V2_HEADER_SIZE : 0);
}

}  // namespace virn
