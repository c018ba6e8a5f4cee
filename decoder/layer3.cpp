// SPDX-License-Identifier: BSD-2-Clause
// Layer III decoding: side information, scalefactors, table-driven Huffman
// decoding with dequantization, mid/side and intensity stereo, aliasing
// butterflies and the inverse MDCT with overlap-add.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cpu.h"
#include "decoder.h"
#include "mpeg/huffman_tables.h"
#include "mpeg/layer3_tables.h"

#if defined(VIRN_WIDE_KERNEL) && defined(__SSE2__)
#include <immintrin.h>
#define IMDCT_WIDE 1
#endif

namespace virn {

namespace {

// One level of a Huffman lookup: entries indexed by the next first_bits
// bits. An entry is a leaf (code length << 16 | value) or, with the top bit
// set, a link (second-level bits << 16 | offset of the second level).
struct huffman_lookup {
    int first_bits;
    int linbits;
    const uint32_t* entries;
};

constexpr uint32_t LINK = 0x80000000u;

// Entries of all code tables' lookups (the sum for the ISO tables with
// first levels of at most 8 bits is below this; build_lookup checks it).
constexpr size_t HUFFMAN_STORAGE = 18432;
uint32_t huffman_storage[HUFFMAN_STORAGE];
size_t huffman_used;
huffman_lookup big_value_lookups[32];
huffman_lookup count1_lookups[2];
double pow43[8207];
double pow2_quarter[512];  // 2^((i - POW2_ZERO) / 4)
constexpr int POW2_ZERO = 400;
double alias_cs[8], alias_ca[8];
double imdct_window[4][36];  // the windows of the four block types
double short_window[12];
// Factors of the fast inverse MDCT: the 9-point DCT-III cosines
// cos(pi (2n + 1) m / 18), and the halving factors 1 / (2 cos(pi (2n + 1) / 72))
// of the 18-point DCT-IV and 1 / (2 cos(pi (2n + 1) / 36)) of its odd half.
double dct9_cos[4][9];
double dct4_18_factor[18];
double dct4_9_factor[9];
double dct4_6[6][6];               // cos(pi (2n + 1)(2k + 1) / 24)
double intensity_mpeg1[2][16][2];  // [mid/side][is_pos][left, right]
// MPEG-2 positions reach 30: the right channel's scalefactors are up to 5
// bits wide, and only the largest value of a width is illegal.
constexpr int MPEG2_INTENSITY_POSITIONS = 32;
double intensity_mpeg2[2][2][MPEG2_INTENSITY_POSITIONS][2];  // [mid/side][scale][is_pos][l, r]

// sfb_table order (MPEG-2 22050 24000 16000, MPEG-1 44100 48000 32000,
// MPEG-2.5) by the decoder's sampling_frequency index.
const int sfb_index[9] = {3, 4, 5, 0, 1, 2, 6, 7, 8};

// Takes n zeroed entries of huffman_storage; returns their offset. The
// tables are constant, so running out is a fault of the build.
size_t take_entries(size_t n) {
    if (huffman_used + n > HUFFMAN_STORAGE) abort();
    size_t at = huffman_used;
    huffman_used += n;
    return at;
}

// Builds the lookup of one code table into huffman_storage; returns its offset.
// Leaves hold x << 4 | y for the big-value tables (xlen > 0) and the code's
// index for the count1 tables.
size_t build_lookup(const huffman_code_table& t, int count, int first_bits, int xlen) {
    auto leaf = [xlen](int len, int i) {
        uint32_t value = xlen ? (uint32_t)((i / xlen) << 4 | (i % xlen)) : (uint32_t)i;
        return (uint32_t)len << 16 | value;
    };
    size_t base = take_entries((size_t)1 << first_bits);
    // Codes no longer than first_bits fill their range of entries; longer
    // ones are grouped by prefix into second levels wide enough for the
    // longest code of the group.
    for (int i = 0; i < count; ++i) {
        int len = t.lengths[i];
        if (len == 0 || len > first_bits) continue;
        uint32_t start = t.codes[i] << (first_bits - len);
        for (uint32_t k = 0; k < (1u << (first_bits - len)); ++k)
            huffman_storage[base + start + k] = leaf(len, i);
    }
    for (uint32_t prefix = 0; prefix < (1u << first_bits); ++prefix) {
        int sub = 0;
        for (int i = 0; i < count; ++i) {
            int len = t.lengths[i];
            if (len > first_bits && (t.codes[i] >> (len - first_bits)) == prefix &&
                len - first_bits > sub)
                sub = len - first_bits;
        }
        if (sub == 0) continue;
        size_t level = take_entries((size_t)1 << sub);
        huffman_storage[base + prefix] = LINK | (uint32_t)sub << 16 | (uint32_t)(level - base);
        for (int i = 0; i < count; ++i) {
            int len = t.lengths[i];
            if (len <= first_bits || (t.codes[i] >> (len - first_bits)) != prefix) continue;
            int rest = len - first_bits;
            uint32_t low = t.codes[i] & ((1u << rest) - 1);
            uint32_t start = low << (sub - rest);
            for (uint32_t k = 0; k < (1u << (sub - rest)); ++k)
                huffman_storage[level + start + k] = leaf(len, i);
        }
    }
    // Bit patterns that no code starts with consume the first level's bits
    // and give value 0, so that corrupt data always advances.
    for (size_t k = base; k < base + ((size_t)1 << first_bits); ++k)
        if (huffman_storage[k] == 0 && !(huffman_storage[k] & LINK))
            huffman_storage[k] = (uint32_t)first_bits << 16;
    for (size_t k = base + ((size_t)1 << first_bits); k < huffman_used; ++k)
        if (huffman_storage[k] == 0) huffman_storage[k] = (uint32_t)(first_bits + 1) << 16;
    return base;
}

// The 64 bits at bit position pos of base, most significant first; at least
// 57 of them are valid. The frame buffers have room behind the data for the
// 8-byte load.
inline uint64_t bits_at(const unsigned char* base, long pos) {
    uint64_t v;
    memcpy(&v, base + (pos >> 3), 8);
    return __builtin_bswap64(v) << (pos & 7);
}

// The lookup entry of the code at the top of v.
inline uint32_t lookup_code(const huffman_lookup& h, uint64_t v) {
    uint32_t e = h.entries[v >> (64 - h.first_bits)];
    if (e & LINK) {
        int sub = (e >> 16) & 0x1F;
        e = h.entries[(e & 0xFFFF) + ((v << h.first_bits) >> (64 - sub))];
    }
    return e;
}

inline long bit_offset(const bit_reader* br, const unsigned char* base) {
    return (long)(br->wordpointer - base) * 8 + br->bit_position;
}

inline void set_bit_offset(bit_reader* br, const unsigned char* base, long pos) {
    br->wordpointer = const_cast<unsigned char*>(base) + (pos >> 3);
    br->bit_position = (int)(pos & 7);
}

void build_tables() {
    huffman_used = 0;
    memset(huffman_storage, 0, sizeof(huffman_storage));
    size_t offsets[34] = {};
    for (int t = 0; t < 34; ++t) {
        const huffman_code_table& c = huffman_code_tables[t];
        int count = t >= 32 ? 16 : c.xlen * c.xlen;
        if (count == 0) continue;
        int longest = 0;
        for (int i = 0; i < count; ++i)
            if (c.lengths[i] > longest) longest = c.lengths[i];
        offsets[t] = build_lookup(c, count, longest < 8 ? longest : 8, t < 32 ? c.xlen : 0);
        int first = longest < 8 ? longest : 8;
        if (t < 32)
            big_value_lookups[t] = {first, c.linbits, nullptr};
        else
            count1_lookups[t - 32] = {first, 0, nullptr};
    }
    for (int t = 0; t < 34; ++t) {
        huffman_lookup& h = t < 32 ? big_value_lookups[t] : count1_lookups[t - 32];
        if (t < 32 && huffman_code_tables[t].xlen == 0) {
            h = {0, 0, nullptr};
            continue;
        }
        h.entries = huffman_storage + offsets[t];
    }
    for (int i = 0; i < 8207; ++i) pow43[i] = std::pow((double)i, 4.0 / 3.0);
    for (int i = 0; i < 512; ++i) pow2_quarter[i] = std::pow(2.0, (i - POW2_ZERO) / 4.0);
    static const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    for (int i = 0; i < 8; ++i) {
        alias_cs[i] = 1.0 / std::sqrt(1.0 + c[i] * c[i]);
        alias_ca[i] = c[i] / std::sqrt(1.0 + c[i] * c[i]);
    }
    const double pi = 3.14159265358979323846;
    double win[4][36];
    for (int i = 0; i < 36; ++i) win[0][i] = std::sin(pi / 36 * (i + 0.5));
    for (int i = 0; i < 36; ++i) {
        win[1][i] = i < 18   ? win[0][i]
                    : i < 24 ? 1.0
                    : i < 30 ? std::sin(pi / 12 * (i - 18 + 0.5))
                             : 0.0;
        win[3][i] = i < 6    ? 0.0
                    : i < 12 ? std::sin(pi / 12 * (i - 6 + 0.5))
                    : i < 18 ? 1.0
                             : win[0][i];
        win[2][i] = 0.0;
    }
    memcpy(imdct_window, win, sizeof(win));
    for (int i = 0; i < 12; ++i) short_window[i] = std::sin(pi / 12 * (i + 0.5));
    for (int n = 0; n < 4; ++n)
        for (int m = 0; m < 9; ++m) dct9_cos[n][m] = std::cos(pi * (2 * n + 1) * m / 18);
    for (int n = 0; n < 18; ++n) dct4_18_factor[n] = 0.5 / std::cos(pi * (2 * n + 1) / 72);
    for (int n = 0; n < 9; ++n) dct4_9_factor[n] = 0.5 / std::cos(pi * (2 * n + 1) / 36);
    for (int n = 0; n < 6; ++n)
        for (int k = 0; k < 6; ++k) dct4_6[n][k] = std::cos(pi * (2 * n + 1) * (2 * k + 1) / 24);
    for (int ms = 0; ms < 2; ++ms) {
        double g = ms ? std::sqrt(2.0) : 1.0;
        for (int i = 0; i < 16; ++i) {
            double t = std::tan(i * pi / 12);
            intensity_mpeg1[ms][i][0] = g * t / (1 + t);
            intensity_mpeg1[ms][i][1] = g / (1 + t);
            if (i == 6) {  // tan(pi / 2): all on the left
                intensity_mpeg1[ms][i][0] = g;
                intensity_mpeg1[ms][i][1] = 0.0;
            }
        }
        for (int j = 0; j < 2; ++j) {
            double base = std::pow(2.0, -0.25 * (j + 1));
            for (int i = 0; i < MPEG2_INTENSITY_POSITIONS; ++i) {
                double l = 1.0, r = 1.0;
                if (i & 1)
                    l = std::pow(base, (i + 1) / 2);
                else if (i)
                    r = std::pow(base, i / 2);
                intensity_mpeg2[ms][j][i][0] = g * l;
                intensity_mpeg2[ms][j][i][1] = g * r;
            }
        }
    }
}

const sfb_bounds& bands_of(const frame_header* h) {
    return sfb_table[sfb_index[h->sampling_frequency]];
}

void read_scalefactors_mpeg1(layer3_state& L, bit_reader* br, int gr, int ch,
                             const decoder_granule& g) {
    int slen1 = slen1_table[g.scalefac_compress];
    int slen2 = slen2_table[g.scalefac_compress];
    if (g.window_switching && g.block_type == 2) {
        int first_short = 0;
        if (g.mixed_block_flag) {
            for (int b = 0; b < 8; ++b) L.scalefac_l[ch][b] = (int)read_bits(br, slen1);
            first_short = 3;
        }
        for (int b = first_short; b < 12; ++b)
            for (int w = 0; w < 3; ++w)
                L.scalefac_s[ch][b][w] = (int)read_bits(br, b < 6 ? slen1 : slen2);
        for (int w = 0; w < 3; ++w) L.scalefac_s[ch][12][w] = 0;
        return;
    }
    static const int group_start[5] = {0, 6, 11, 16, 21};
    for (int grp = 0; grp < 4; ++grp) {
        if (gr == 1 && g.scfsi >= 0 && (g.scfsi >> (3 - grp)) & 1) continue;
        int len = grp < 2 ? slen1 : slen2;
        for (int b = group_start[grp]; b < group_start[grp + 1]; ++b)
            L.scalefac_l[ch][b] = (int)read_bits(br, len);
    }
    L.scalefac_l[ch][21] = 0;
}

// Returns the preflag that the scalefac_compress value implies.
int read_scalefactors_mpeg2(layer3_state& L, bit_reader* br, int ch, const decoder_granule& g,
                            bool intensity_right) {
    int s = g.scalefac_compress;
    int slen[4] = {0, 0, 0, 0};
    int selector, preflag = 0;
    if (!intensity_right) {
        if (s < 400) {
            slen[0] = (s >> 4) / 5;
            slen[1] = (s >> 4) % 5;
            slen[2] = (s & 15) >> 2;
            slen[3] = s & 3;
            selector = 0;
        } else if (s < 500) {
            int t = s - 400;
            slen[0] = (t >> 2) / 5;
            slen[1] = (t >> 2) % 5;
            slen[2] = t & 3;
            selector = 1;
        } else {
            int t = s - 500;
            slen[0] = t / 3;
            slen[1] = t % 3;
            selector = 2;
            preflag = 1;
        }
    } else {
        int u = s >> 1;
        if (u < 180) {
            slen[0] = u / 36;
            slen[1] = (u % 36) / 6;
            slen[2] = u % 6;
            selector = 3;
        } else if (u < 244) {
            int t = u - 180;
            slen[0] = t >> 4;
            slen[1] = (t & 15) >> 2;
            slen[2] = t & 3;
            selector = 4;
        } else {
            int t = u - 244;
            slen[0] = t / 3;
            slen[1] = t % 3;
            selector = 5;
        }
    }
    int kind = g.window_switching && g.block_type == 2 ? (g.mixed_block_flag ? 2 : 1) : 0;
    // The largest value of each scalefactor's width marks an illegal
    // intensity position (ISO/IEC 13818-3): the band keeps its coding.
    int values[39] = {}, limits[39] = {};
    int n = 0;
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < scalefactor_partition_table[selector][kind][p]; ++k, ++n) {
            values[n] = slen[p] ? (int)read_bits(br, slen[p]) : 0;
            limits[n] = (1 << slen[p]) - 1;
        }
    if (kind == 0) {
        for (int b = 0; b < 21; ++b) {
            L.scalefac_l[ch][b] = values[b];
            L.is_limit_l[b] = limits[b];
        }
        // The band above the last transmitted one has position 0, always legal.
        L.scalefac_l[ch][21] = 0;
        L.is_limit_l[21] = INT_MAX;
    } else {
        int i = 0, first_short = 0;
        if (kind == 2) {
            for (int b = 0; b < 6; ++b, ++i) {
                L.scalefac_l[ch][b] = values[i];
                L.is_limit_l[b] = limits[i];
            }
            first_short = 3;
        }
        for (int b = first_short; b < 12; ++b)
            for (int w = 0; w < 3; ++w, ++i) {
                L.scalefac_s[ch][b][w] = i < 39 ? values[i] : 0;
                L.is_limit_s[b][w] = i < 39 ? limits[i] : 0;
            }
        for (int w = 0; w < 3; ++w) {
            L.scalefac_s[ch][12][w] = 0;
            L.is_limit_s[12][w] = INT_MAX;
        }
    }
    return preflag;
}

// Line ranges of the granule's bands in stream order with their factors.
struct band_segments {
    int count;
    int end[40];
    double factor[40];
};

// A mixed block at 8000 Hz: its long part ends at line 36 (the second
// subband, where the transform switches), but no short band of that rate
// starts at frequency 12. Three long bands are kept, two partial short
// bands (frequencies 12-16 and 16-24) fill the gap, and every short band
// above takes the scalefactor one place later in the stream.
inline bool mixed_at_8000(const frame_header* h, const decoder_granule& g) {
    return g.mixed_block_flag && h->sampling_frequency == 8;
}

// The short bands of a granule in stream order: first frequency of each
// window and width, for a mixed block those above its long bands.
struct short_layout {
    int count;
    int start[14];
    int width[14];
};

void short_bands(const frame_header* h, const decoder_granule& g, short_layout* out) {
    const sfb_bounds& sfb = bands_of(h);
    int n = 0;
    if (mixed_at_8000(h, g)) {
        out->start[n] = 12;
        out->width[n++] = 4;
        out->start[n] = 16;
        out->width[n++] = 8;
    }
    for (int b = g.mixed_block_flag ? 3 : 0; b < 13; ++b) {
        out->start[n] = sfb.s[b];
        out->width[n++] = sfb.s[b + 1] - sfb.s[b];
    }
    out->count = n;
}

// Long bands of a mixed block.
inline int mixed_long_bands(const frame_header* h, const decoder_granule& g) {
    return mixed_at_8000(h, g) ? 3 : h->reduced_rate ? 6 : 8;
}

// Where the scalefactor (and the illegal intensity position) of window w of
// entry j of the short layout is kept: the values come in stream order,
// which at 8000 Hz puts the gap's two bands on the stream's long values
// 3..5 and the first short band.
const int NO_SCALEFACTOR = 0;  // bands past the stream's values
const int NO_LIMIT = INT_MAX;
struct short_slot {
    const int* scalefactor;
    const int* limit;
};
short_slot short_scalefactor(const layer3_state& L, int ch, const frame_header* h,
                             const decoder_granule& g, int j, int w) {
    if (!mixed_at_8000(h, g)) {
        int b = (g.mixed_block_flag ? 3 : 0) + j;
        return {&L.scalefac_s[ch][b][w], &L.is_limit_s[b][w]};
    }
    if (j == 0) return {&L.scalefac_l[ch][3 + w], &L.is_limit_l[3 + w]};
    if (j + 2 <= 12) return {&L.scalefac_s[ch][j + 2][w], &L.is_limit_s[j + 2][w]};
    return {&NO_SCALEFACTOR, &NO_LIMIT};
}

void build_segments(const layer3_state& L, const frame_header* h, const decoder_granule& g, int ch,
                    int preflag, bool mid_side, band_segments* seg) {
    const sfb_bounds& sfb = bands_of(h);
    int shift = g.scalefac_scale ? 2 : 1;  // quarter steps per scalefactor step / 2
    int gain = g.global_gain - 210 - (mid_side ? 2 : 0);
    int n = 0;
    auto add = [&](int end, int exponent) {
        int idx = exponent + POW2_ZERO;
        idx = idx < 0 ? 0 : idx > 511 ? 511 : idx;
        seg->end[n] = end;
        seg->factor[n] = pow2_quarter[idx];
        ++n;
    };
    bool is_short = g.window_switching && g.block_type == 2;
    if (!is_short) {
        for (int b = 0; b < 22; ++b)
            add(sfb.l[b + 1], gain - 2 * shift * (L.scalefac_l[ch][b] + preflag * pretab[b]));
    } else {
        if (g.mixed_block_flag) {
            const int long_bands = mixed_long_bands(h, g);
            for (int b = 0; b < long_bands; ++b)
                add(sfb.l[b + 1], gain - 2 * shift * (L.scalefac_l[ch][b] + preflag * pretab[b]));
        }
        short_layout bands;
        short_bands(h, g, &bands);
        for (int j = 0; j < bands.count; ++j) {
            for (int w = 0; w < 3; ++w) {
                const int sf = *short_scalefactor(L, ch, h, g, j, w).scalefactor;
                add(3 * bands.start[j] + (w + 1) * bands.width[j],
                    gain - 8 * g.subblock_gain[w] - 2 * shift * sf);
            }
        }
    }
    // Ends rise and finish at 576 even where a mixed layout leaves a gap.
    for (int i = 1; i < n; ++i)
        if (seg->end[i] < seg->end[i - 1]) seg->end[i] = seg->end[i - 1];
    seg->end[n - 1] = 576;
    seg->count = n;
}

// One value of a big-value pair at the top of v: its linbits and sign
// follow the code. Returns the bits taken. The sign is applied without a
// branch: it is as good as random.
inline int big_value(uint64_t& v, int x, int linbits, double factor, double* out) {
    int used = 0;
    if (x == 15 && linbits) {
        x += (int)(v >> (64 - linbits));
        v <<= linbits;
        used = linbits;
    }
    const uint64_t nonzero = x != 0;
    const uint64_t sign = (v >> 63) & nonzero;
    double q = pow43[x] * factor;
    uint64_t b;
    memcpy(&b, &q, 8);
    b ^= sign << 63;
    memcpy(out, &b, 8);
    v <<= nonzero;
    return used + (int)nonzero;
}

// Huffman decoding and dequantization of one granule and channel; false when
// the data overran part2_3_length: the pair that crossed the end and the
// lines above it are zero then. Data that end exactly inside the big values
// end the granule there: the lines above stay zero.
bool decode_spectrum(decoder_state* d, bit_reader* br, const decoder_granule& g,
                     const band_segments& seg, const unsigned char* base, long part3_end,
                     double* xr) {
    memset(xr, 0, 576 * sizeof(double));
    int big_end = 2 * g.big_values;
    int region_end[3] = {2 * g.region1_start, 2 * g.region2_start, big_end};
    for (int r = 0; r < 2; ++r)
        if (region_end[r] > big_end) region_end[r] = big_end;
    if (region_end[1] < region_end[0]) region_end[1] = region_end[0];
    long pos = bit_offset(br, base);
    int line = 0, si = 0;
    bool exhausted = false;
    for (int r = 0; r < 3 && !exhausted; ++r) {
        const huffman_lookup& tab = big_value_lookups[g.table_select[r]];
        int end = region_end[r];
        if (!tab.entries) {
            line = end > line ? end : line;
            continue;
        }
        const int linbits = tab.linbits;
        while (line < end) {
            if (pos >= part3_end) {
                if (pos == part3_end) {
                    exhausted = true;
                    break;
                }
                decoder_message(d, "sonodec: Can't rewind stream by %d bits!\n",
                                (int)(pos - part3_end));
                if (line >= 2) memset(xr + line - 2, 0, 2 * sizeof(double));
                return false;
            }
            while (line >= seg.end[si]) ++si;
            uint64_t v = bits_at(base, pos);
            uint32_t e = lookup_code(tab, v);
            int len = (int)(e >> 16);
            v <<= len;
            const double f = seg.factor[si];
            len += big_value(v, (int)((e >> 4) & 15), linbits, f, xr + line);
            len += big_value(v, (int)(e & 15), linbits, f, xr + line + 1);
            pos += len;
            line += 2;
        }
    }
    if (pos > part3_end) {
        decoder_message(d, "sonodec: Can't rewind stream by %d bits!\n", (int)(pos - part3_end));
        if (line >= 2) memset(xr + line - 2, 0, 2 * sizeof(double));
        return false;
    }
    const huffman_lookup& quad = count1_lookups[g.count1table_select];
    while (!exhausted && line <= 572 && pos < part3_end) {
        uint64_t v = bits_at(base, pos);
        uint32_t e = lookup_code(quad, v);
        int len = (int)(e >> 16);
        v <<= len;
        const int pattern = (int)(e & 15);
        int vals[4];
        for (int k = 0; k < 4; ++k) {
            const int present = (pattern >> (3 - k)) & 1;
            const int sign = (int)(v >> 63) & present;
            vals[k] = present - 2 * sign;
            v <<= present;
            len += present;
        }
        // A quadruple that runs past the granule's data is not part of it
        // (the encoder's last code ended exactly at the boundary).
        if (pos + len > part3_end) break;
        pos += len;
        for (int k = 0; k < 4; ++k) {
            int l = line + k;
            while (l >= seg.end[si]) ++si;
            xr[l] = vals[k] * seg.factor[si];
        }
        line += 4;
    }
    set_bit_offset(br, base, pos);
    return true;
}

// Highest band (or -1) of the right channel holding a non-zero line, for
// long bands below limit_band, and per window for short bands from first.
int last_long_band(const sfb_bounds& sfb, const double* xr, int bands) {
    for (int b = bands - 1; b >= 0; --b)
        for (int k = sfb.l[b]; k < sfb.l[b + 1]; ++k)
            if (xr[k] != 0.0) return b;
    return -1;
}
// Highest entry (or -1) of the short layout holding a non-zero line in
// window w.
int last_short_band(const short_layout& bands, const double* xr, int w) {
    for (int j = bands.count - 1; j >= 0; --j) {
        int start = 3 * bands.start[j] + w * bands.width[j];
        for (int k = start; k < start + bands.width[j]; ++k)
            if (xr[k] != 0.0) return j;
    }
    return -1;
}

void apply_intensity(layer3_state& L, const frame_header* h, const decoder_granule& right,
                     bool mid_side, const int last_long, const int last_short[3]) {
    const sfb_bounds& sfb = bands_of(h);
    double* l = L.spectrum[0];
    double* r = L.spectrum[1];
    int ms = mid_side ? 1 : 0;
    int scale = right.scalefac_compress & 1;
    // MPEG-1 positions 7 and above are illegal; MPEG-2 ones at the largest
    // value of their scalefactor's width. The bands above the last
    // transmitted one (long 21, short 12) have position 0.
    auto apply = [&](int start, int end, int pos, int limit) {
        if (pos < 0 || (h->reduced_rate ? pos >= limit : pos >= 7)) return;
        const double* f =
            h->reduced_rate ? intensity_mpeg2[ms][scale][pos] : intensity_mpeg1[ms][pos];
        for (int k = start; k < end && k < 576; ++k) {
            double v = l[k];
            l[k] = v * f[0];
            r[k] = v * f[1];
        }
    };
    bool is_short = right.window_switching && right.block_type == 2;
    if (!is_short) {
        for (int b = last_long + 1; b < 22; ++b)
            apply(sfb.l[b], sfb.l[b + 1], L.scalefac_l[1][b], L.is_limit_l[b]);
        return;
    }
    short_layout bands;
    short_bands(h, right, &bands);
    bool short_part_empty = true;
    for (int w = 0; w < 3; ++w) {
        if (last_short[w] >= 0) short_part_empty = false;
        for (int j = last_short[w] + 1; j < bands.count; ++j) {
            int start = 3 * bands.start[j] + w * bands.width[j];
            const short_slot slot = short_scalefactor(L, 1, h, right, j, w);
            apply(start, start + bands.width[j], *slot.scalefactor, *slot.limit);
        }
    }
    if (right.mixed_block_flag && short_part_empty) {
        for (int b = last_long + 1; b < mixed_long_bands(h, right); ++b)
            apply(sfb.l[b], sfb.l[b + 1], L.scalefac_l[1][b], L.is_limit_l[b]);
    }
}

// Short windows of the stream order into [subband][window][6].
void reorder_short(const frame_header* h, const decoder_granule& g, double* xr) {
    double tmp[576];
    short_layout bands;
    short_bands(h, g, &bands);
    int from = 3 * bands.start[0];
    for (int j = 0; j < bands.count; ++j) {
        const int start = bands.start[j], width = bands.width[j];
        for (int w = 0; w < 3; ++w)
            for (int i = 0; i < width; ++i) {
                int f = start + i;
                tmp[(f / 6) * 18 + w * 6 + f % 6] = xr[3 * start + w * width + i];
            }
    }
    memcpy(xr + from, tmp + from, (576 - from) * sizeof(double));
}

int highest_subband(const double* xr) {
    int k = 575;
    while (k >= 0 && xr[k] == 0.0) --k;
    return k / 18 + 1;  // 0 when all lines are zero
}

void alias_reduce(double* xr, int boundaries) {
    for (int sb = 0; sb < boundaries; ++sb) {
        double* lo = xr + 18 * sb + 17;
        double* hi = xr + 18 * (sb + 1);
        for (int i = 0; i < 8; ++i) {
            double a = lo[-i], b = hi[i];
            lo[-i] = a * alias_cs[i] - b * alias_ca[i];
            hi[i] = b * alias_cs[i] + a * alias_ca[i];
        }
    }
}

// 9-point DCT-III, F[n] = sum_m a[m] cos(pi (2n + 1) m / 18): F[8 - n]
// differs from F[n] only in the sign of the odd terms.
// T is double or a pair of doubles (two subbands), or float or four floats
// (four subbands) on the output path; every lane does the arithmetic of its
// scalar type in the same order.
typedef double double2 __attribute__((vector_size(16)));
typedef float float4 __attribute__((vector_size(16)));
// Eight subbands, in the AVX2 kernels only.
typedef float float8 __attribute__((vector_size(32)));

// The factors of the transforms and the windows in single precision (V is
// float), and the same in every lane of V (four or eight subbands at once).
template <typename V>
struct imdct_lane_tables {
    V cos9[4][9];
    V factor18[18];
    V factor9[9];
    V cos6[6][6];
    V window[4][36];
    // window[i] x the sign of imdct36's output i, whose source is
    // z[imdct36_source[i]] of the 18-point DCT-IV.
    V signed_window[4][36];
    V short_window[12];
};
// Subbands per register of the inverse MDCT: 8 with AVX2, else 4.
int imdct_lanes = 4;
constexpr int imdct36_source[36] = {9,  10, 11, 12, 13, 14, 15, 16, 17, 17, 16, 15,
                                    14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,
                                    2,  1,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8};
imdct_lane_tables<float> imdct_1;
imdct_lane_tables<float4> imdct_4;
imdct_lane_tables<float8> imdct_8;

inline float4 all_lanes(float v) {
    return float4{v, v, v, v};
}

// Fills every lane (by reference: no eight-lane value crosses a call
// outside the AVX2 kernels).
template <typename V>
void set_lanes(V& to, float v) {
    for (int i = 0; i < (int)(sizeof(V) / sizeof(float)); ++i) to[i] = v;
}
inline void set_lanes(float& to, float v) {
    to = v;
}

// The tables of V from the single-precision values of each.
template <typename V, typename F>
void build_lane_tables(const F& t, imdct_lane_tables<V>* to) {
    for (int n = 0; n < 4; ++n)
        for (int m = 0; m < 9; ++m) set_lanes(to->cos9[n][m], (float)t.cos9[n][m]);
    for (int n = 0; n < 18; ++n) set_lanes(to->factor18[n], (float)t.factor18[n]);
    for (int n = 0; n < 9; ++n) set_lanes(to->factor9[n], (float)t.factor9[n]);
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 36; ++i) {
            const float w = (float)t.window[b][i];
            set_lanes(to->window[b][i], w);
            set_lanes(to->signed_window[b][i], i < 9 ? w : -w);
        }
    for (int n = 0; n < 6; ++n)
        for (int k = 0; k < 6; ++k) set_lanes(to->cos6[n][k], (float)t.cos6[n][k]);
    for (int i = 0; i < 12; ++i) set_lanes(to->short_window[i], (float)t.short_window[i]);
}

// The double-precision tables as a record that build_lane_tables reads.
struct imdct_double_tables {
    const double (&cos9)[4][9];
    const double (&factor18)[18];
    const double (&factor9)[9];
    const double (&cos6)[6][6];
    const double (&window)[4][36];
    const double (&short_window)[12];
};

void build_imdct_float_tables() {
    const imdct_double_tables exact = {dct9_cos, dct4_18_factor, dct4_9_factor,
                                       dct4_6,   imdct_window,   short_window};
    build_lane_tables(exact, &imdct_1);
    build_lane_tables(imdct_1, &imdct_4);
    build_lane_tables(imdct_1, &imdct_8);
#ifdef IMDCT_WIDE
    imdct_lanes = cpu_feature_bits() & CPU_AVX2 ? 8 : 4;
#endif
}

// The factors in the precision of T.
template <typename T>
struct imdct_factors {
    static const double* cos9(int n) { return dct9_cos[n]; }
    static const double* cos6(int n) { return dct4_6[n]; }
    static const double* factor18() { return dct4_18_factor; }
    static const double* factor9() { return dct4_9_factor; }
};
template <typename V, const imdct_lane_tables<V>& T>
struct lane_factors {
    static const V* cos9(int n) { return T.cos9[n]; }
    static const V* cos6(int n) { return T.cos6[n]; }
    static const V* factor18() { return T.factor18; }
    static const V* factor9() { return T.factor9; }
    static const V* signed_window(int type) { return T.signed_window[type]; }
    static const V* short_window() { return T.short_window; }
};
template <>
struct imdct_factors<float> : lane_factors<float, imdct_1> {};
template <>
struct imdct_factors<float4> : lane_factors<float4, imdct_4> {};
template <>
struct imdct_factors<float8> : lane_factors<float8, imdct_8> {};

template <typename T>
__attribute__((always_inline)) inline void dct3_9(const T* a, T* f) {
    for (int n = 0; n < 4; ++n) {
        const auto* c = imdct_factors<T>::cos9(n);
        T even = a[0] + a[2] * c[2] + a[4] * c[4] + a[6] * c[6] + a[8] * c[8];
        T odd = a[1] * c[1] + a[3] * c[3] + a[5] * c[5] + a[7] * c[7];
        f[n] = even + odd;
        f[8 - n] = even - odd;
    }
    f[4] = a[0] - a[2] + a[4] - a[6] + a[8];  // cos(pi m / 2): the odd terms vanish
}

// 18-point DCT-IV, z[n] = sum_k x[k] cos(pi (2n + 1)(2k + 1) / 72), from two
// 9-point DCT-III: 2 cos(pi (2n + 1) / 72) z[n] is the DCT-III of
// y[j] = x[j] + x[j - 1], whose even half is a 9-point DCT-III and whose odd
// half a 9-point DCT-IV, reduced the same way.
template <typename T>
__attribute__((always_inline)) inline void dct4_18(const T* x, T* z) {
    T even[9], odd[9];
    even[0] = x[0];
    for (int m = 1; m < 9; ++m) even[m] = x[2 * m] + x[2 * m - 1];
    // y[2m + 1] = x[2m + 1] + x[2m]; the odd half's own pair sums.
    T yo[9];
    for (int m = 0; m < 9; ++m) yo[m] = x[2 * m + 1] + x[2 * m];
    odd[0] = yo[0];
    for (int m = 1; m < 9; ++m) odd[m] = yo[m] + yo[m - 1];
    T e[9], o[9];
    dct3_9(even, e);
    dct3_9(odd, o);
    const auto* f9 = imdct_factors<T>::factor9();
    const auto* f18 = imdct_factors<T>::factor18();
    for (int n = 0; n < 9; ++n) {
        T on = o[n] * f9[n];
        z[n] = (e[n] + on) * f18[n];
        z[17 - n] = (e[n] - on) * f18[17 - n];
    }
}

// 36-point inverse MDCT, y[i] = sum_k x[k] cos(pi / 72 (2i + 19)(2k + 1)),
// from the 18-point DCT-IV by the symmetries of the cosine.
template <typename T>
__attribute__((always_inline)) inline void imdct36(const T* x, T* y) {
    T z[18];
    dct4_18(x, z);
    for (int i = 0; i < 9; ++i) y[i] = z[i + 9];
    for (int i = 9; i < 27; ++i) y[i] = -z[26 - i];
    for (int i = 27; i < 36; ++i) y[i] = -z[i - 27];
}

// 12-point inverse MDCT from the 6-point DCT-IV in the same way.
template <typename T>
inline void imdct12(const T* x, T* y) {
    T z[6];
    for (int n = 0; n < 6; ++n) {
        const auto* c = imdct_factors<T>::cos6(n);
        z[n] = x[0] * c[0] + x[1] * c[1] + x[2] * c[2] + x[3] * c[3] + x[4] * c[4] + x[5] * c[5];
    }
    for (int i = 0; i < 3; ++i) y[i] = z[i + 3];
    for (int i = 3; i < 9; ++i) y[i] = -z[8 - i];
    for (int i = 9; i < 12; ++i) y[i] = -z[i - 9];
}

// Four subbands' 18 lines each, x[18 j + k], as one vector per line.
inline void gather_quad(const double* x, float4* q) {
#ifdef __SSE2__
    // Two lines of each subband per step: converted, then interleaved.
    for (int k = 0; k < 18; k += 2) {
        __m128 a = _mm_cvtpd_ps(_mm_loadu_pd(x + k));
        __m128 b = _mm_cvtpd_ps(_mm_loadu_pd(x + 18 + k));
        __m128 c = _mm_cvtpd_ps(_mm_loadu_pd(x + 36 + k));
        __m128 d = _mm_cvtpd_ps(_mm_loadu_pd(x + 54 + k));
        __m128 ab = _mm_unpacklo_ps(a, b), cd = _mm_unpacklo_ps(c, d);
        q[k] = (float4)_mm_movelh_ps(ab, cd);
        q[k + 1] = (float4)_mm_movehl_ps(cd, ab);
    }
#else
    for (int k = 0; k < 18; ++k)
        q[k] = float4{(float)x[k], (float)x[18 + k], (float)x[36 + k], (float)x[54 + k]};
#endif
}

// Six lines from x[6 w] of each of four subbands.
inline void gather_short(const double* x, float4* q) {
    for (int k = 0; k < 6; ++k)
        q[k] = float4{(float)x[k], (float)x[18 + k], (float)x[36 + k], (float)x[54 + k]};
}

#ifdef IMDCT_WIDE
__attribute__((target("avx2"))) inline float8 joined(float4 low, float4 high) {
    return (float8)_mm256_set_m128((__m128)high, (__m128)low);
}

// Eight subbands: two groups of four side by side.
__attribute__((target("avx2"))) inline void gather_quad(const double* x, float8* q) {
    float4 low[18], high[18];
    gather_quad(x, low);
    gather_quad(x + 72, high);
    for (int k = 0; k < 18; ++k) q[k] = joined(low[k], high[k]);
}

__attribute__((target("avx2"))) inline void gather_short(const double* x, float8* q) {
    float4 low[6], high[6];
    gather_short(x, low);
    gather_short(x + 72, high);
    for (int k = 0; k < 6; ++k) q[k] = joined(low[k], high[k]);
}
#endif

// 1, -1, 1, ... in every lane: the odd subbands' sign on odd slots.
template <typename V>
__attribute__((always_inline)) inline void alternating(V& v) {
    for (int i = 0; i < (int)(sizeof(V) / sizeof(float)); ++i) v[i] = i & 1 ? -1.0f : 1.0f;
}

// Long subbands from 0, one per lane of V, up to the group that holds the
// last one: the lines above it are zero, and a zero subband's output is its
// overlap, as in the one-subband path. The odd subbands' odd slots are
// negated. The window in all lanes carries the signs of imdct36's outputs,
// which changes no bit of a product. Each lane gives the PCM of the
// one-subband path. Returns the first subband not done.
template <typename V>
__attribute__((always_inline)) inline int long_groups(float (*ov)[32], float (*out)[32],
                                                      const double* xr, int type, int subbands) {
    constexpr int N = sizeof(V) / sizeof(float);
    const V* win = imdct_factors<V>::signed_window(type);
    V odd_sign;
    alternating(odd_sign);
    int sb = 0;
    for (; sb < subbands; sb += N) {
        V x[18], z[18];
        gather_quad(xr + 18 * sb, x);
        dct4_18(x, z);
        for (int t = 0; t < 18; ++t) {
            V prev, next, o;
            memcpy(&prev, &ov[t][sb], sizeof prev);
            o = z[imdct36_source[t]] * win[t] + prev;
            next = z[imdct36_source[18 + t]] * win[18 + t];
            if (t & 1) o *= odd_sign;
            memcpy(&ov[t][sb], &next, sizeof next);
            memcpy(&out[t][sb], &o, sizeof o);
        }
    }
    return sb;
}

// Short subbands from sb, one per lane, while a whole group fits; each lane
// in the one-subband path's order. Returns the first subband not done.
template <typename V>
__attribute__((always_inline)) inline int short_groups(float (*ov)[32], float (*out)[32],
                                                       const double* xr, int sb, int subbands) {
    constexpr int N = sizeof(V) / sizeof(float);
    const V* sw = imdct_factors<V>::short_window();
    V odd_sign;
    alternating(odd_sign);
    for (; sb < subbands && sb + N <= 32; sb += N) {
        V y[36];
        for (int i = 0; i < 36; ++i) y[i] = V{};
        for (int w = 0; w < 3; ++w) {
            V x6[6], s12[12];
            gather_short(xr + 18 * sb + 6 * w, x6);
            imdct12(x6, s12);
            V* at = y + 6 + 6 * w;
            for (int i = 0; i < 12; ++i) at[i] += s12[i] * sw[i];
        }
        for (int t = 0; t < 18; ++t) {
            V prev, o;
            memcpy(&prev, &ov[t][sb], sizeof prev);
            o = y[t] + prev;
            if (t & 1) o *= odd_sign;
            memcpy(&ov[t][sb], &y[18 + t], sizeof prev);
            memcpy(&out[t][sb], &o, sizeof o);
        }
    }
    return sb;
}

int long_groups_4(float (*ov)[32], float (*out)[32], const double* xr, int type, int subbands) {
    return long_groups<float4>(ov, out, xr, type, subbands);
}

int short_groups_4(float (*ov)[32], float (*out)[32], const double* xr, int sb, int subbands) {
    return short_groups<float4>(ov, out, xr, sb, subbands);
}

#ifdef IMDCT_WIDE
__attribute__((target("avx2"))) int long_groups_8(float (*ov)[32], float (*out)[32],
                                                  const double* xr, int type, int subbands) {
    return long_groups<float8>(ov, out, xr, type, subbands);
}

__attribute__((target("avx2"))) int short_groups_8(float (*ov)[32], float (*out)[32],
                                                   const double* xr, int sb, int subbands) {
    return short_groups<float8>(ov, out, xr, sb, subbands);
}
#endif

}  // namespace

void imdct36_fast(const double* x, double* y) {
    imdct36(x, y);
}

void imdct36_direct(const double* x, double* y) {
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 36; ++i) {
        double s = 0.0;
        for (int k = 0; k < 18; ++k) s += x[k] * std::cos(pi / 72 * (2 * i + 19) * (2 * k + 1));
        y[i] = s;
    }
}

void imdct36_float_plain(const float* x, float* y) {
    imdct36(x, y);
}

void imdct36_quad_fast(const double* x, float* y) {
    float4 q[18], out[36];
    gather_quad(x, q);
    imdct36(q, out);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 36; ++i) y[36 * j + i] = out[i][j];
}

void imdct12_fast(const double* x, double* y) {
    imdct12(x, y);
}

void imdct12_float(const float* x, float* y) {
    imdct12(x, y);
}

void imdct12_direct(const double* x, double* y) {
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 12; ++i) {
        double s = 0.0;
        for (int k = 0; k < 6; ++k) s += x[k] * std::cos(pi / 24 * (2 * i + 7) * (2 * k + 1));
        y[i] = s;
    }
}

namespace {

// Region 1 of a mixed block starts after the first eight bands of its
// layout: its long bands, then the windows of its short bands in stream
// order (36 lines for MPEG-1, 48 at 22.05 kHz, 64 at 8 kHz).
int mixed_region1(const frame_header* h, const decoder_granule& g) {
    const sfb_bounds& sfb = bands_of(h);
    const int long_bands = mixed_at_8000(h, g) ? 3 : h->reduced_rate ? 6 : 8;
    int lines = sfb.l[long_bands];
    int left = 8 - long_bands;
    short_layout bands;
    short_bands(h, g, &bands);
    for (int j = 0; j < bands.count && left > 0; ++j) {
        int windows = left < 3 ? left : 3;
        lines += windows * bands.width[j];
        left -= windows;
    }
    return lines / 2;
}

void inverse_mdct_overlap(layer3_state& L, int ch, const decoder_granule& g, const double* xr,
                          int subbands, int lanes = imdct_lanes) {
    bool is_short = g.window_switching && g.block_type == 2;
    int type = g.window_switching ? g.block_type : 0;
    // With mixed_block_flag set, the two lowest subbands take the normal
    // window, of a start or stop block as of a short one: such granules
    // take the one-subband path, whose window is chosen per subband.
    const bool mixed = g.window_switching && g.mixed_block_flag;
    if (mixed && !is_short) lanes = 1;
    float(*ov)[32] = L.overlap[ch];
    float(*out)[32] = L.subband_out[ch];
    int sb = 0;
#ifdef IMDCT_WIDE
    if (!is_short && lanes == 8) sb = long_groups_8(ov, out, xr, type, subbands);
#endif
    if (!is_short && lanes == 4) sb = long_groups_4(ov, out, xr, type, subbands);
    // One subband; the plain path.
    auto one_subband = [&](int sb) {
        float o[18];
        if (is_short && !(mixed && sb < 2)) {
            float y[36] = {};
            for (int w = 0; w < 3; ++w) {
                float x[6], s[12];
                for (int k = 0; k < 6; ++k) x[k] = (float)xr[18 * sb + 6 * w + k];
                imdct12(x, s);
                float* at = y + 6 + 6 * w;
                for (int i = 0; i < 12; ++i) at[i] += s[i] * imdct_1.short_window[i];
            }
            for (int t = 0; t < 18; ++t) o[t] = y[t] + ov[t][sb], ov[t][sb] = y[18 + t];
        } else {
            const float* win = imdct_1.window[is_short || (mixed && sb < 2) ? 0 : type];
            float x[18], y[36];
            for (int k = 0; k < 18; ++k) x[k] = (float)xr[18 * sb + k];
            imdct36(x, y);
            for (int t = 0; t < 18; ++t) {
                o[t] = y[t] * win[t] + ov[t][sb];
                ov[t][sb] = y[18 + t] * win[18 + t];
            }
        }
        if (sb & 1)
            for (int t = 1; t < 18; t += 2) o[t] = -o[t];
        for (int t = 0; t < 18; ++t) out[t][sb] = o[t];
    };
    if (is_short && lanes > 1) {
        // After a mixed block's two long subbands.
        if (mixed) {
            one_subband(0);
            one_subband(1);
            sb = 2;
        }
#ifdef IMDCT_WIDE
        if (lanes == 8) sb = short_groups_8(ov, out, xr, sb, subbands);
#endif
        sb = short_groups_4(ov, out, xr, sb, subbands);
    }
    for (; sb < subbands; ++sb) one_subband(sb);
    // Zero subbands: the overlap comes out, and nothing waits.
    for (int t = 0; t < 18; ++t) {
        int k = sb;
        for (; k < 32 && (k & 3); ++k) {
            float v = ov[t][k];
            out[t][k] = t & k & 1 ? -v : v;
            ov[t][k] = 0.0f;
        }
        const float4 sign = t & 1 ? float4{1.0f, -1.0f, 1.0f, -1.0f} : all_lanes(1.0f);
        for (; k < 32; k += 4) {
            float4 v;
            memcpy(&v, &ov[t][k], sizeof v);
            v *= sign;
            memcpy(&out[t][k], &v, sizeof v);
            memset(&ov[t][k], 0, sizeof v);
        }
    }
}

}  // namespace

void inverse_mdct_overlap_kernel(layer3_state* L, int ch, const decoder_granule* g,
                                 const double* xr, int subbands, int lanes) {
    inverse_mdct_overlap(*L, ch, *g, xr, subbands, lanes);
}

int inverse_mdct_lanes() {
    return imdct_lanes;
}

void init_layer3_tables() {
    build_tables();
    build_imdct_float_tables();
}

void reset_layer3_state(layer3_state* s) {
    memset(s, 0, sizeof(*s));
}

int parse_side_info(decoder_state* d, const frame_header* h) {
    layer3_state& L = d->l3;
    bit_reader* br = &d->bits;
    const int channels = h->channels;
    const bool mpeg1 = !h->reduced_rate;
    const sfb_bounds& sfb = bands_of(h);
    int scfsi[2] = {-1, -1};
    if (mpeg1) {
        L.side.main_data_begin = (int)read_bits(br, 9);
        L.side.private_bits = (int)read_bits(br, channels == 1 ? 5 : 3);
        for (int ch = 0; ch < channels; ++ch) scfsi[ch] = (int)read_bits(br, 4);
    } else {
        L.side.main_data_begin = (int)read_bits(br, 8);
        L.side.private_bits = (int)read_bits(br, channels == 1 ? 1 : 2);
    }
    int total = 0;
    const int granules = mpeg1 ? 2 : 1;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            decoder_granule& g = L.side.gr[gr][ch];
            g.scfsi = gr == 1 ? scfsi[ch] : -1;
            g.part2_3_length = (int)read_bits(br, 12);
            total += g.part2_3_length;
            g.big_values = (int)read_bits(br, 9);
            g.impossible = 0;
            if (g.big_values > 288) {
                decoder_message(d, "big_values too large! %i\n", g.big_values);
                g.big_values = 288;
                g.impossible = 1;
            }
            g.global_gain = (int)read_bits(br, 8);
            g.scalefac_compress = (int)read_bits(br, mpeg1 ? 4 : 9);
            g.window_switching = (int)read_bit(br);
            if (g.window_switching) {
                g.block_type = (int)read_bits(br, 2);
                g.mixed_block_flag = (int)read_bit(br);
                g.table_select[0] = (int)read_bits(br, 5);
                g.table_select[1] = (int)read_bits(br, 5);
                g.table_select[2] = 0;
                for (int w = 0; w < 3; ++w) g.subblock_gain[w] = (int)read_bits(br, 3);
                if (g.block_type == 0) {
                    decoder_message(d, "Blocktype == 0 and window-switching == 1 not allowed.\n");
                    g.impossible = 1;
                }
                // Region 1 starts after 8 long bands (start and stop blocks)
                // or after 3 short bands of 3 windows (a mixed block: its own
                // layout); region 2 is empty.
                g.region1_start = (g.block_type == 2 ? 3 * sfb.s[3] : sfb.l[8]) / 2;
                if (g.block_type == 2 && g.mixed_block_flag) g.region1_start = mixed_region1(h, g);
                g.region2_start = 288;
            } else {
                for (int r = 0; r < 3; ++r) g.table_select[r] = (int)read_bits(br, 5);
                int r0 = (int)read_bits(br, 4);
                int r1 = (int)read_bits(br, 3);
                int a = r0 + 1, b = r0 + r1 + 2;
                g.region1_start = sfb.l[a > 22 ? 22 : a] / 2;
                g.region2_start = sfb.l[b > 22 ? 22 : b] / 2;
                g.block_type = g.mixed_block_flag = 0;
                g.subblock_gain[0] = g.subblock_gain[1] = g.subblock_gain[2] = 0;
            }
            g.preflag = mpeg1 ? (int)read_bit(br) : 0;
            g.scalefac_scale = (int)read_bit(br);
            g.count1table_select = (int)read_bit(br);
        }
    }
    return total - 8 * L.side.main_data_begin;
}

namespace {

// One frame: decoded from the current frame buffer, or for a lost frame
// (a frame of the stream whose header was damaged) silence of its length
// with the overlap of the frames before it fading out.
int layer3_frame(decoder_state* d, unsigned char* out, int* out_bytes, bool lost) {
    layer3_state& L = d->l3;
    bit_reader* br = &d->bits;
    const frame_header* h = &d->header;
    const int channels = h->channels;
    const bool mpeg1 = !h->reduced_rate;
    const bool mid_side = h->mode == 1 && (h->mode_extension & 2);
    const bool intensity = h->mode == 1 && (h->mode_extension & 1);
    const unsigned char* base = d->frame_buffers[d->buffer_select];
    // Main data reaching back before the stream's data, or into a frame that
    // was concealed, cannot be decoded: the frame is silence of its full
    // length, so that the timeline stays. Until one frame had all of its
    // reservoir the stream is one cut out of a longer one: that is no
    // damage and goes unreported.
    const int reach = L.side.main_data_begin;
    const bool reach_lost = lost || reach > L.reservoir_bytes;
    long data_end = 0;
    if (!lost) {
        bool impossible = false;
        for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr)
            for (int ch = 0; ch < channels; ++ch)
                impossible = impossible || L.side.gr[gr][ch].impossible;
        // The reservoir is copied in front of the frame's data as far as it
        // is valid, so that the next frame can reach back over this one; none
        // behind a frame whose side information is impossible (its bytes are
        // not to be trusted).
        const int carried = reach_lost ? L.reservoir_bytes : reach;
        L.carried_bytes = impossible ? -1 : carried;
        if (reach_lost && L.reservoir_complete)
            decoder_message(d, "Can't step back %ld!\n", (long)reach);
        back_up_main_data(d, carried);
        if (!reach_lost) L.reservoir_complete = 1;
        // The main data this frame has: what the queue held of it.
        data_end = (long)(FRONT_AREA + d->side_info_size + d->main_data_size) * 8;
    }
    const sfb_bounds& sfb = bands_of(h);
    int clips = 0;
    for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr) {
        int last_long = -1, last_short[3] = {-1, -1, -1};
        bool silent = reach_lost;
        for (int ch = 0; ch < channels; ++ch) silent = silent || L.side.gr[gr][ch].impossible;
        for (int ch = 0; ch < channels; ++ch) {
            const decoder_granule& g = L.side.gr[gr][ch];
            long part2_start = bit_offset(br, base);
            long part3_end = part2_start + g.part2_3_length;
            if (part3_end > data_end) part3_end = data_end;
            if (silent) {
                memset(L.spectrum[ch], 0, sizeof L.spectrum[ch]);
                // The next granule's scfsi must not reuse unread values.
                memset(L.scalefac_l[ch], 0, sizeof L.scalefac_l[ch]);
                if (!lost) set_bit_offset(br, base, std::max(part3_end, part2_start));
                continue;
            }
            int preflag = g.preflag;
            if (mpeg1)
                read_scalefactors_mpeg1(L, br, gr, ch, g);
            else
                preflag = read_scalefactors_mpeg2(L, br, ch, g, ch == 1 && intensity);
            band_segments seg;
            build_segments(L, h, g, ch, preflag, mid_side, &seg);
            // An overrun keeps the lines decoded before it; either way the
            // next granule starts where part2_3_length says.
            decode_spectrum(d, br, g, seg, base, part3_end, L.spectrum[ch]);
            set_bit_offset(br, base, part3_end);
            if (ch == 1 && intensity) {
                bool is_short = g.window_switching && g.block_type == 2;
                if (!is_short) {
                    last_long = last_long_band(sfb, L.spectrum[1], 22);
                } else {
                    if (g.mixed_block_flag)
                        last_long = last_long_band(sfb, L.spectrum[1], mixed_long_bands(h, g));
                    short_layout bands;
                    short_bands(h, g, &bands);
                    for (int w = 0; w < 3; ++w)
                        last_short[w] = last_short_band(bands, L.spectrum[1], w);
                }
            }
        }
        if (channels == 2 && h->mode == 1 && !silent) {
            if (mid_side)
                for (int k = 0; k < 576; ++k) {
                    double m = L.spectrum[0][k], s = L.spectrum[1][k];
                    L.spectrum[0][k] = m + s;
                    L.spectrum[1][k] = m - s;
                }
            if (intensity) apply_intensity(L, h, L.side.gr[gr][1], mid_side, last_long, last_short);
        }
        int top[2] = {0, 0};
        for (int ch = 0; ch < channels; ++ch) {
            const decoder_granule& g = L.side.gr[gr][ch];
            double* xr = L.spectrum[ch];
            bool is_short = g.window_switching && g.block_type == 2;
            if (is_short) reorder_short(h, g, xr);
            top[ch] = highest_subband(xr);
        }
        if (channels == 2 && h->mode == 1 && (mid_side || intensity))
            top[0] = top[1] = top[0] > top[1] ? top[0] : top[1];
        for (int ch = 0; ch < channels; ++ch) {
            const decoder_granule& g = L.side.gr[gr][ch];
            double* xr = L.spectrum[ch];
            bool is_short = g.window_switching && g.block_type == 2;
            // Butterflies reach one subband above the highest non-zero one.
            int subbands = top[ch] + 1 > 32 ? 32 : top[ch] + 1;
            if (!is_short)
                alias_reduce(xr, subbands - 1);
            else if (g.mixed_block_flag)
                alias_reduce(xr, 1);
            inverse_mdct_overlap(L, ch, g, xr,
                                 is_short && g.mixed_block_flag && subbands < 2 ? 2 : subbands);
        }
        for (int t = 0; t < 18; ++t) {
            if (channels == 1) {
                clips += synthesize_mono(&d->synth, L.subband_out[0][t], out, out_bytes);
            } else {
                clips += synthesize_stereo(&d->synth, L.subband_out[0][t], L.subband_out[1][t], out,
                                           out_bytes);
            }
        }
    }
    return clips;
}

}  // namespace

int decode_layer3(decoder_state* d, unsigned char* out, int* out_bytes) {
    return layer3_frame(d, out, out_bytes, false);
}

int conceal_layer3_frame(decoder_state* d, unsigned char* out, int* out_bytes) {
    return layer3_frame(d, out, out_bytes, true);
}

}  // namespace virn
