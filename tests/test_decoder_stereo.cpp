// SPDX-License-Identifier: BSD-2-Clause
// Layer III coding that this project's encoder never writes, compared with
// the independent decoder within 1 LSB: intensity stereo (MPEG-1, and
// MPEG-2 with its own scalefactor coding and illegal positions), made by
// setting the header bits of valid joint-stereo streams and by frames built
// here with random spectra; and mixed blocks at every version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../decoder/decoder.h"
#include "bitstream/tables.h"
#include "mad_decode.h"
#include "quantize/huffman.h"
#include "mpeg/huffman_tables.h"
#include "signals.h"
#include "virn.h"
#include "virn_decode.h"

using namespace virn;

namespace {

using bytes_t = std::vector<uint8_t>;

using decoded = virn_decoded;

decoded decode(const bytes_t& s) {
    return virn_decode_stream(s);
}

// Largest difference in LSB from the independent decoder, or -1 when the
// lengths or channel counts differ or it reported errors.
double max_difference(const bytes_t& s, std::string* why) {
    mad_result ref = mad_decode(s);
    decoded ours = decode(s);
    if (ref.errors || ours.errors) {
        *why = "errors: " + std::to_string(ref.errors) + " / " + std::to_string(ours.errors);
        return -1;
    }
    if (ours.channels != ref.channels || ours.pcm[0].size() != ref.pcm[0].size()) {
        *why = "length " + std::to_string(ours.pcm[0].size()) + " vs " +
               std::to_string(ref.pcm[0].size());
        return -1;
    }
    double worst = 0, peak = 0;
    for (int ch = 0; ch < ours.channels; ++ch)
        for (float v : ref.pcm[ch]) peak = std::max(peak, std::fabs(v * 32768.0));
    if (peak < 100) {
        *why = "no signal";
        return -1;
    }
    for (int ch = 0; ch < ours.channels; ++ch)
        for (size_t i = 0; i < ours.pcm[ch].size(); ++i) {
            double r = std::max(-32768.0, std::min(32767.0, std::round(ref.pcm[ch][i] * 32768.0)));
            worst = std::max(worst, std::fabs(ours.pcm[ch][i] - r));
        }
    return worst;
}

struct bit_writer {
    bytes_t bytes;
    int used = 0;
    size_t bits() const { return bytes.size() * 8 - (used ? 8 - used : 0); }
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (used == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> used);
            used = (used + 1) & 7;
        }
    }
};

// One granule and channel of a frame built here.
struct granule_plan {
    int pairs = 0;  // big_values; table 5 (values 0..3) in every region
    int block_type = 0;
    int mixed = 0;
    int scalefac_compress = 0;
    bool intensity_right = false;  // MPEG-2: decoded with the intensity slen
};

struct frame_plan {
    int version = 1;  // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
    int rate_code = 0;
    int bitrate_index = 14;
    int mode = 1;
    int mode_extension = 1;
};

int frame_bytes(const frame_plan& f) {
    static const int rates[3][3] = {
        {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    int row = f.version == 1 ? 0 : f.version == 2 ? 1 : 2;
    int rate = rates[row][f.rate_code];
    int kbps = bitrate_table[f.version == 1 ? 1 : 0][f.bitrate_index];
    return kbps * 144000 / (rate << (f.version == 1 ? 0 : 1));
}

// Scalefactor bit widths per value, in stream order, of one granule.
std::vector<int> scalefactor_widths(const frame_plan& f, const granule_plan& g) {
    std::vector<int> w;
    const bool is_short = g.block_type == 2;
    if (f.version == 1) {
        int s1 = slen1_table[g.scalefac_compress], s2 = slen2_table[g.scalefac_compress];
        if (!is_short) {
            for (int b = 0; b < 21; ++b) w.push_back(b < 11 ? s1 : s2);
        } else {
            if (g.mixed) w.insert(w.end(), 8, s1);
            for (int b = g.mixed ? 3 : 0; b < 12; ++b) w.insert(w.end(), 3, b < 6 ? s1 : s2);
        }
        return w;
    }
    int s = g.scalefac_compress, slen[4] = {0, 0, 0, 0}, selector;
    if (!g.intensity_right) {
        if (s < 400) {
            slen[0] = (s >> 4) / 5, slen[1] = (s >> 4) % 5, slen[2] = (s & 15) >> 2,
            slen[3] = s & 3, selector = 0;
        } else if (s < 500) {
            int t = s - 400;
            slen[0] = (t >> 2) / 5, slen[1] = (t >> 2) % 5, slen[2] = t & 3, selector = 1;
        } else {
            int t = s - 500;
            slen[0] = t / 3, slen[1] = t % 3, selector = 2;
        }
    } else {
        int u = s >> 1;
        if (u < 180) {
            slen[0] = u / 36, slen[1] = (u % 36) / 6, slen[2] = u % 6, selector = 3;
        } else if (u < 244) {
            int t = u - 180;
            slen[0] = t >> 4, slen[1] = (t & 15) >> 2, slen[2] = t & 3, selector = 4;
        } else {
            int t = u - 244;
            slen[0] = t / 3, slen[1] = t % 3, selector = 5;
        }
    }
    int kind = is_short ? (g.mixed ? 2 : 1) : 0;
    for (int p = 0; p < 4; ++p)
        w.insert(w.end(), scalefactor_partition_table[selector][kind][p], slen[p]);
    return w;
}

// First pair of region 1 in a window-switched granule: after three short
// bands of three windows, or for a mixed block after the first eight bands
// of its layout (long bands, then short band windows; at 8000 Hz three long
// bands and short bands of 4 and 8 lines per window from line 36).
int region1_pairs(const frame_plan& f, const granule_plan& g) {
    const int index = f.version == 1   ? 3 + f.rate_code
                      : f.version == 2 ? f.rate_code
                                       : 6 + f.rate_code;
    const sfb_bounds& b = sfb_table[index];
    if (!g.mixed) return 3 * b.s[3] / 2;
    if (f.version == 1) return b.l[8] / 2;
    if (f.version == 25 && f.rate_code == 2) return (36 + 3 * 4 + 2 * 8) / 2;
    return (b.l[6] + 2 * (b.s[4] - b.s[3])) / 2;
}

// Frames with main_data_begin 0, all data in the frame, the rest zeros; the
// spectra and scalefactors are random (seeded).
bytes_t build_frames(const frame_plan& f, const std::vector<granule_plan>& plan, int frames,
                     uint32_t seed) {
    std::mt19937 rng(seed);
    const huffman_code_table& t = huffman_code_tables[5];
    const huffman_code_table& t6 = huffman_code_tables[6];  // region 1 of switched blocks
    const int channels = f.mode == 3 ? 1 : 2;
    const int granules = f.version == 1 ? 2 : 1;
    bytes_t s;
    for (int n = 0; n < frames; ++n) {
        // Main data first, to know each part2_3_length.
        std::vector<bit_writer> parts;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                const granule_plan& g = plan[ch];
                bit_writer w;
                for (int width : scalefactor_widths(f, g))
                    if (width) w.put(rng() % (1u << width), width);
                const int boundary = g.block_type ? region1_pairs(f, g) : g.pairs;
                for (int i = 0; i < g.pairs; ++i) {
                    const huffman_code_table& table = i < boundary ? t : t6;
                    int x = (int)(rng() % 4), y = (int)(rng() % 4);
                    if (rng() % 3 == 0) x = 0;
                    int k = x * table.xlen + y;
                    w.put(table.codes[k], table.lengths[k]);
                    if (x) w.put(rng() & 1, 1);
                    if (y) w.put(rng() & 1, 1);
                }
                parts.push_back(w);
            }
        bit_writer h;
        h.put(0x7FF, 11);
        h.put(f.version == 1 ? 3 : f.version == 2 ? 2 : 0, 2);
        h.put(1, 2);  // Layer III
        h.put(1, 1);  // no CRC
        h.put(f.bitrate_index, 4);
        h.put(f.rate_code, 2);
        h.put(0, 2);
        h.put(f.mode, 2);
        h.put(f.mode_extension, 2);
        h.put(0, 4);
        h.put(0, f.version == 1 ? 9 : 8);  // main_data_begin
        h.put(0, f.version == 1 ? (channels == 1 ? 5 : 3) : (channels == 1 ? 1 : 2));
        if (f.version == 1) h.put(0, 4 * channels);  // scfsi
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                const granule_plan& g = plan[ch];
                h.put((uint32_t)parts[gr * channels + ch].bits(), 12);
                h.put(g.pairs, 9);
                h.put(160 + (rng() % 10), 8);
                h.put(g.scalefac_compress, f.version == 1 ? 4 : 9);
                if (g.block_type) {
                    h.put(1, 1);
                    h.put(g.block_type, 2);
                    h.put(g.mixed, 1);
                    h.put(5, 5), h.put(6, 5);
                    for (int w = 0; w < 3; ++w) h.put(rng() % 3, 3);
                } else {
                    h.put(0, 1);
                    h.put(5, 5), h.put(5, 5), h.put(5, 5);
                    h.put(7, 4), h.put(3, 3);
                }
                if (f.version == 1) h.put(0, 1);  // preflag
                h.put(rng() & 1, 1);              // scalefac_scale
                h.put(0, 1);                      // count1 table A (no quadruples)
            }
        for (bit_writer& p : parts)
            for (size_t i = 0; i < p.bits(); ++i) h.put((p.bytes[i / 8] >> (7 - i % 8)) & 1, 1);
        EXPECT_LE(h.bytes.size(), (size_t)frame_bytes(f));
        h.bytes.resize(frame_bytes(f), 0);
        s.insert(s.end(), h.bytes.begin(), h.bytes.end());
    }
    return s;
}

}  // namespace

// Valid joint-stereo streams of this library with the intensity bit set in
// every header: above the right channel's last non-zero band its
// scalefactors become intensity positions. MPEG-1 reads its scalefactors
// the same either way.
TEST(DecoderStereo, IntensityBitSetInValidStreams) {
    for (int kbps : {112, 128, 192}) {
        SCOPED_TRACE(std::to_string(kbps) + " kbit/s");
        pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 9);
        virn_config* cfg = virn_create();
        virn_set_input_rate(cfg, 44100);
        virn_set_channel_count(cfg, 2);
        virn_set_cbr_kbps(cfg, kbps);
        virn_set_stereo_mode(cfg, JOINT_STEREO);
        virn_set_write_info_tag(cfg, 0);
        ASSERT_EQ(virn_resolve_params(cfg), 0);
        bytes_t s;
        ASSERT_TRUE(encode_pcm(cfg, in, 1152, &s));
        virn_destroy(cfg);
        // Walk the frames and set mode_extension bit 0 of each.
        int set = 0;
        for (size_t pos = 0; pos + 4 <= s.size();) {
            ASSERT_EQ(s[pos], 0xFF);
            ASSERT_EQ(s[pos + 3] >> 6, 1) << "joint stereo";
            s[pos + 3] |= 0x10;
            ++set;
            ASSERT_EQ(s[pos + 1], 0xFB) << "MPEG-1 without CRC";
            static const int rates[3] = {44100, 48000, 32000};
            int index = s[pos + 2] >> 4, padding = (s[pos + 2] >> 1) & 1;
            pos += 144000 * bitrate_table[1][index] / rates[(s[pos + 2] >> 2) & 3] + padding;
        }
        EXPECT_GT(set, 30);
        std::string why;
        double diff = max_difference(s, &why);
        EXPECT_GE(diff, 0) << why;
        EXPECT_LE(diff, 1);
    }
}

// Frames built here: the right channel carries scalefactors only, so the
// whole granule is intensity-coded, with every position its widths allow
// (the illegal ones included), with and without mid/side.
TEST(DecoderStereo, IntensityStereoFramesMpeg1AndMpeg2) {
    struct is_case {
        const char* name;
        frame_plan f;
        granule_plan left, right;
    };
    auto plan = [](int version, int rate_code, int index, int mode_ext) {
        frame_plan f;
        f.version = version, f.rate_code = rate_code, f.bitrate_index = index;
        f.mode = 1, f.mode_extension = mode_ext;
        return f;
    };
    auto gran = [](int pairs, int sc, int block = 0, bool is_right = false, int mixed = 0) {
        granule_plan g;
        g.pairs = pairs, g.scalefac_compress = sc, g.block_type = block;
        g.intensity_right = is_right, g.mixed = mixed;
        return g;
    };
    const is_case cases[] = {
        {"MPEG-1 IS", plan(1, 0, 14, 1), gran(288, 7), gran(0, 15)},
        {"MPEG-1 IS+MS", plan(1, 0, 14, 3), gran(288, 7), gran(20, 14)},
        {"MPEG-1 IS short", plan(1, 1, 14, 1), gran(288, 7, 2), gran(0, 15, 2)},
        {"MPEG-2 IS scale 0", plan(2, 0, 14, 1), gran(288, 181), gran(0, 102, 0, true)},
        {"MPEG-2 IS scale 1", plan(2, 1, 14, 1), gran(288, 181), gran(0, 103, 0, true)},
        {"MPEG-2 IS+MS", plan(2, 2, 14, 3), gran(288, 181), gran(10, 2 * 190 + 1, 0, true)},
        {"MPEG-2 IS wide", plan(2, 0, 14, 1), gran(288, 181), gran(0, 2 * 250, 0, true)},
        {"MPEG-2 IS short", plan(2, 0, 14, 1), gran(288, 181, 2), gran(0, 2 * 100 + 1, 2, true)},
        {"MPEG-2.5 IS", plan(25, 2, 14, 1), gran(288, 181), gran(0, 102, 0, true)},
        {"MPEG-1 IS mixed", plan(1, 0, 14, 1), gran(288, 7, 2, false, 1), gran(0, 15, 2, false, 1)},
        {"MPEG-2 IS mixed", plan(2, 0, 14, 1), gran(288, 181, 2, false, 1),
         gran(0, 2 * 100 + 1, 2, true, 1)},
        {"MPEG-2.5 8000 IS mixed", plan(25, 2, 14, 1), gran(288, 181, 2, false, 1),
         gran(0, 102, 2, true, 1)},
    };
    for (const is_case& c : cases) {
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            bytes_t s = build_frames(c.f, {c.left, c.right}, 20, seed);
            std::string why;
            double diff = max_difference(s, &why);
            EXPECT_GE(diff, 0) << why;
            EXPECT_LE(diff, 1);
        }
    }
}

// Mixed blocks (long bands below the second subband, short ones above) at
// MPEG-1, MPEG-2 and MPEG-2.5 rates, in both channels; at 8000 Hz the band
// tables meet no boundary at line 36, where the transform switches.
TEST(DecoderStereo, MixedBlocks) {
    struct mixed_case {
        const char* name;
        int version, rate_code, index;
    };
    const mixed_case cases[] = {
        {"44100", 1, 0, 14},  {"48000", 1, 1, 14},  {"32000", 1, 2, 14},
        {"22050", 2, 0, 14},  {"24000", 2, 1, 14},  {"16000", 2, 2, 14},
        {"11025", 25, 0, 14}, {"12000", 25, 1, 14}, {"8000", 25, 2, 14},
    };
    for (const mixed_case& c : cases) {
        for (uint32_t seed : {3u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + " Hz, seed " + std::to_string(seed));
            frame_plan f;
            f.version = c.version, f.rate_code = c.rate_code, f.bitrate_index = c.index;
            f.mode = 0, f.mode_extension = 0;
            granule_plan g;
            g.pairs = 120, g.block_type = 2, g.mixed = 1;
            g.scalefac_compress = c.version == 1 ? 9 : 181;
            bytes_t s = build_frames(f, {g, g}, 20, seed);
            std::string why;
            double diff = max_difference(s, &why);
            EXPECT_GE(diff, 0) << why;
            EXPECT_LE(diff, 1);
        }
    }
}

// MPEG-2 intensity positions of 5-bit scalefactors (0..30 legal, 31 not):
// scalefac_compress 134 and 135 give the right channel the widths 1, 5, 1,
// 359 the widths 4, 5, 5, so that its middle bands take every position.
TEST(DecoderStereo, IntensityPositionsOfFiveBitWidths) {
    struct wide_case {
        const char* name;
        int version, rate_code, mode_extension, scalefac_compress;
    };
    const wide_case cases[] = {
        {"22050 scale 0", 2, 0, 1, 134},
        {"22050 scale 1", 2, 0, 1, 135},
        {"16000 scale 1 with mid/side", 2, 2, 3, 359},
        {"11025 scale 0", 25, 0, 1, 134},
    };
    for (const wide_case& c : cases) {
        for (uint32_t seed : {5u, 6u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            frame_plan f;
            f.version = c.version;
            f.rate_code = c.rate_code;
            f.mode = 1;
            f.mode_extension = c.mode_extension;
            granule_plan left, right;
            left.pairs = 288;
            left.scalefac_compress = 181;
            right.scalefac_compress = c.scalefac_compress;
            right.intensity_right = true;
            bytes_t s = build_frames(f, {left, right}, 40, seed);
            std::string why;
            double diff = max_difference(s, &why);
            EXPECT_GE(diff, 0) << why;
            EXPECT_LE(diff, 1);
        }
    }
}

// A fuzzed stream whose positions read past the factor table: it decodes
// within bounds (the sanitizer build checks the reads).
TEST(DecoderStereo, FuzzedIntensityPositionsStayInTheTable) {
    std::ifstream in(VIRN_SOURCE_DIR "/tests/data/decoder/mpeg2-intensity-position-past-table.mp3",
                     std::ios::binary);
    bytes_t s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(s.size(), 512u);
    decoded ours = decode(s);
    EXPECT_EQ(ours.errors, 0);
}
