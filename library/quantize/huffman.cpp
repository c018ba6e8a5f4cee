// SPDX-License-Identifier: BSD-2-Clause
// Huffman table selection, bit counting of a granule, region division and
// scalefactor packing.
#include "huffman.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cpu.h"
#include "huffman_bits.h"
#include "quantize.h"
#ifdef VIRN_WIDE_KERNEL
#include <immintrin.h>
#endif

namespace virn {

namespace {

using chooser_fn = int (*)(const int32_t* first, const int32_t* end, int* bits);

// Largest value an escaped line may have: 15 plus a 13-bit extension.
constexpr int MAX_CODABLE_VALUE = 15 + 8191;

constexpr int linbits_of[32] = {0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0, 0, 0, 0,  0,
                                1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
// Pair index width of the tables without linbits (14: table 16 at one linbit).
constexpr int xlen_of[16] = {0, 2, 3, 3, 0, 4, 4, 6, 6, 6, 8, 8, 8, 16, 16, 16};
// Cheapest-table search starts here, by the largest value 0 to 15 of a region.
constexpr int first_candidate_table[16] = {0,  1,  2,  5,  7,  7,  10, 10,
                                           13, 13, 13, 13, 13, 13, 13, 13};

struct region_division_row {
    int region0_count;
    int region1_count;
};
// Region split by the number of long bands the big values cover.
constexpr region_division_row region_division_rows[23] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {2, 3},
    {3, 4}, {3, 4}, {3, 4}, {4, 5}, {4, 5}, {4, 6}, {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7}};

// Bits a scalefactor value needs (MPEG-2 partition widths).
constexpr int bits_for_value[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};
// Largest scalefactor per partition of MPEG-2 selector 0 and 2.
constexpr int partition_limit_0[4] = {15, 15, 7, 7};
constexpr int partition_limit_2[4] = {7, 3, 0, 0};

// MPEG-1 scfsi groups of long bands.
constexpr int scfsi_group_start[5] = {0, 6, 11, 16, 21};

int largest_value(const int32_t* p, const int32_t* end) {
    int32_t m = 0;
#ifdef __SSE2__
    // Sixteen values per step, packed to 16 bits with signed saturation: a
    // value above 32767 still reads above MAX_CODABLE_VALUE, the only
    // decision made on values that large, and negative values stay below 0.
    // A run of sixteen or more ends with its last sixteen values, which may
    // overlap the steps before: the largest value does not change.
    const std::ptrdiff_t n = end - p;
    if (n >= 16) {
        const auto packed = [](const int32_t* q) {
            const __m128i* v = reinterpret_cast<const __m128i*>(q);
            return _mm_max_epi16(_mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                 _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
        };
        __m128i m0 = packed(end - 16), m1 = _mm_setzero_si128();
        const int32_t* const stop32 = p + (n & ~31);
        for (; p < stop32; p += 32) {
            m0 = _mm_max_epi16(packed(p), m0);
            m1 = _mm_max_epi16(packed(p + 16), m1);
        }
        if (end - p >= 16) m1 = _mm_max_epi16(packed(p), m1);
        __m128i v = _mm_max_epi16(m0, m1);
        v = _mm_max_epi16(v, _mm_srli_si128(v, 8));
        v = _mm_max_epi16(v, _mm_srli_si128(v, 4));
        v = _mm_max_epi16(v, _mm_srli_si128(v, 2));
        return std::max(0, static_cast<int>(static_cast<int16_t>(_mm_cvtsi128_si32(v) & 0xffff)));
    }
#endif
    for (; p < end; ++p) m = *p > m ? *p : m;
    return m;
}

#ifdef __SSE2__
// Table indices x * xlen + y of the four pairs of lines p[0..7], values
// below 2^15: packed to 16 bits, then one multiply-add per pair.
inline __m128i pair_indices(const int32_t* p, __m128i weights) {
    const __m128i* v = reinterpret_cast<const __m128i*>(p);
    return _mm_madd_epi16(_mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)), weights);
}

// The multiply-add weights of pair_indices: xlen for x, 1 for y.
inline __m128i index_weights(int xlen) {
    return _mm_set1_epi32(xlen | 1 << 16);
}
#endif

// Sum of h[x * xlen + y] over the pairs of [p, end), values below xlen.
template <typename Sum, typename Entry>
Sum sum_pairs(const Entry* h, int xlen, const int32_t* p, const int32_t* end) {
    Sum sum = 0;
#ifdef __SSE2__
    const __m128i weights = index_weights(xlen);
    // Indices below 2^16: the low halves of the four 32-bit lanes.
    const int32_t* const stop16 = p + ((end - p) & ~15);
    for (; p < stop16; p += 16) {
        const __m128i a = pair_indices(p, weights), b = pair_indices(p + 8, weights);
        sum += static_cast<Sum>(h[_mm_extract_epi16(a, 0)]) +
               static_cast<Sum>(h[_mm_extract_epi16(a, 2)]) +
               static_cast<Sum>(h[_mm_extract_epi16(a, 4)]) +
               static_cast<Sum>(h[_mm_extract_epi16(a, 6)]) +
               static_cast<Sum>(h[_mm_extract_epi16(b, 0)]) +
               static_cast<Sum>(h[_mm_extract_epi16(b, 2)]) +
               static_cast<Sum>(h[_mm_extract_epi16(b, 4)]) +
               static_cast<Sum>(h[_mm_extract_epi16(b, 6)]);
    }
    if (end - p >= 8) {
        const __m128i index = pair_indices(p, weights);
        sum += static_cast<Sum>(h[_mm_extract_epi16(index, 0)]) +
               static_cast<Sum>(h[_mm_extract_epi16(index, 2)]) +
               static_cast<Sum>(h[_mm_extract_epi16(index, 4)]) +
               static_cast<Sum>(h[_mm_extract_epi16(index, 6)]);
        p += 8;
    }
#endif
    for (; p < end; p += 2) sum += static_cast<Sum>(h[p[0] * xlen + p[1]]);
    return sum;
}

// Sum of h2[two pair index] over [p, end), values below Xlen (at most 4),
// the last pair of a run of an odd pair count from h1[x * Xlen + y].
template <int Xlen, typename Sum, typename Entry>
uint64_t sum_two_pairs(const Sum* h2, const Entry* h1, const int32_t* p, const int32_t* end) {
    Sum sum = 0;
#ifdef __SSE2__
    // Pair indices by one multiply-add, packed to 16 bits, and two pair
    // indices into one by a second.
    const __m128i pair_weights = _mm_set1_epi32(Xlen | 1 << 16);
    const __m128i two_weights = _mm_set1_epi32(Xlen * Xlen | 1 << 16);
    const int32_t* const stop16 = p + ((end - p) & ~15);
    for (; p < stop16; p += 16) {
        const __m128i* v = reinterpret_cast<const __m128i*>(p);
        const __m128i a = _mm_madd_epi16(
            _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)), pair_weights);
        const __m128i b = _mm_madd_epi16(
            _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)), pair_weights);
        const __m128i index = _mm_madd_epi16(_mm_packs_epi32(a, b), two_weights);
        sum += h2[static_cast<uint32_t>(_mm_cvtsi128_si32(index))] +
               h2[_mm_extract_epi16(index, 2)] + h2[_mm_extract_epi16(index, 4)] +
               h2[_mm_extract_epi16(index, 6)];
    }
    if (end - p >= 8) {
        const __m128i* v = reinterpret_cast<const __m128i*>(p);
        const __m128i a = _mm_madd_epi16(
            _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)), pair_weights);
        const __m128i index = _mm_madd_epi16(_mm_packs_epi32(a, a), two_weights);
        sum +=
            h2[static_cast<uint32_t>(_mm_cvtsi128_si32(index))] + h2[_mm_extract_epi16(index, 2)];
        p += 8;
    }
#endif
    for (; end - p >= 4; p += 4) sum += h2[((p[0] * Xlen + p[1]) * Xlen + p[2]) * Xlen + p[3]];
    if (p < end) sum += static_cast<Sum>(h1[p[0] * Xlen + p[1]]);
    return sum;
}

// The table families of the chooser by a region's largest value: table 1,
// tables 2/3, 5/6, 7..9, 10..12, 13..15 and the escaped tables 16../24...
enum table_family { FAMILY_1, FAMILY_2, FAMILY_5, FAMILY_7, FAMILY_10, FAMILY_13, FAMILY_ESC };

// For a largest value 1..MAX_CODABLE_VALUE.
inline int family_of(int max) {
    return max == 1    ? FAMILY_1
           : max == 2  ? FAMILY_2
           : max == 3  ? FAMILY_5
           : max <= 5  ? FAMILY_7
           : max <= 7  ? FAMILY_10
           : max <= 15 ? FAMILY_13
                       : FAMILY_ESC;
}

// Escaped family: packed 16/24 lengths with values limited to 15, and the
// count of escaped values. Values at most MAX_CODABLE_VALUE.
uint32_t escaped_sums(const int32_t* p, const int32_t* end, int* escapes) {
    uint32_t sum = 0;
    int count = 0;
#ifdef __SSE2__
    // Sixteen, then eight values per step: escapes counted per 16-bit lane
    // (at most 72 each), values limited to 15 before the index.
    const __m128i weights = index_weights(16);
    const __m128i fourteen = _mm_set1_epi16(14), fifteen = _mm_set1_epi16(15);
    __m128i lane_escapes = _mm_setzero_si128();
    const int32_t* const stop16 = p + ((end - p) & ~15);
    for (; p < stop16; p += 16) {
        const __m128i* w = reinterpret_cast<const __m128i*>(p);
        __m128i x = _mm_packs_epi32(_mm_loadu_si128(w), _mm_loadu_si128(w + 1));
        __m128i y = _mm_packs_epi32(_mm_loadu_si128(w + 2), _mm_loadu_si128(w + 3));
        lane_escapes = _mm_sub_epi16(lane_escapes, _mm_cmpgt_epi16(x, fourteen));
        lane_escapes = _mm_sub_epi16(lane_escapes, _mm_cmpgt_epi16(y, fourteen));
        const __m128i a = _mm_madd_epi16(_mm_min_epi16(x, fifteen), weights);
        const __m128i b = _mm_madd_epi16(_mm_min_epi16(y, fifteen), weights);
        sum += pair_bits_16_24[_mm_extract_epi16(a, 0)] + pair_bits_16_24[_mm_extract_epi16(a, 2)] +
               pair_bits_16_24[_mm_extract_epi16(a, 4)] + pair_bits_16_24[_mm_extract_epi16(a, 6)] +
               pair_bits_16_24[_mm_extract_epi16(b, 0)] + pair_bits_16_24[_mm_extract_epi16(b, 2)] +
               pair_bits_16_24[_mm_extract_epi16(b, 4)] + pair_bits_16_24[_mm_extract_epi16(b, 6)];
    }
    if (end - p >= 8) {
        const __m128i* w = reinterpret_cast<const __m128i*>(p);
        __m128i x = _mm_packs_epi32(_mm_loadu_si128(w), _mm_loadu_si128(w + 1));
        lane_escapes = _mm_sub_epi16(lane_escapes, _mm_cmpgt_epi16(x, fourteen));
        const __m128i index = _mm_madd_epi16(_mm_min_epi16(x, fifteen), weights);
        sum += pair_bits_16_24[_mm_extract_epi16(index, 0)] +
               pair_bits_16_24[_mm_extract_epi16(index, 2)] +
               pair_bits_16_24[_mm_extract_epi16(index, 4)] +
               pair_bits_16_24[_mm_extract_epi16(index, 6)];
        p += 8;
    }
    __m128i e = _mm_madd_epi16(lane_escapes, _mm_set1_epi16(1));
    e = _mm_add_epi32(e, _mm_srli_si128(e, 8));
    e = _mm_add_epi32(e, _mm_srli_si128(e, 4));
    count = _mm_cvtsi128_si32(e);
#endif
    for (; p < end; p += 2) {
        int x = p[0], y = p[1];
        if (x >= 15) {
            x = 15;
            ++count;
        }
        if (y >= 15) {
            y = 15;
            ++count;
        }
        sum += pair_bits_16_24[x * 16 + y];
    }
    *escapes = count;
    return sum;
}

// The lengths of [p, end) in every table of one family, packed 16 bits per
// table (the escaped family also sets *escapes). All values fit the family.
// A region has at most 288 pairs of at most 19 bits, so no field carries.
inline uint64_t family_sums(int family, const int32_t* p, const int32_t* end, int* escapes) {
    switch (family) {
        case FAMILY_1:
            return sum_two_pairs<2>(two_pair_bits_1, pair_bits[1], p, end);
        case FAMILY_2:
            return sum_two_pairs<3>(two_pair_bits_2_3, pair_bits_2_3, p, end);
        case FAMILY_5:
            return sum_two_pairs<4>(two_pair_bits_5_6, pair_bits_5_6, p, end);
        case FAMILY_7:
            return sum_two_pairs<6>(two_pair_bits_7_9, pair_bits_7_9, p, end);
        case FAMILY_10:
            return sum_pairs<uint64_t>(pair_bits_10_12, 8, p, end);
        case FAMILY_13:
            return sum_pairs<uint64_t>(pair_bits_13_15, 16, p, end);
        default:
            return escaped_sums(p, end, escapes);
    }
}

#ifdef VIRN_WIDE_KERNEL
// Pair start lines, relative to the first of 32, of the sixteen 16-bit pair
// indices that wide_pair_indices makes of them.
constexpr int16_t wide_pair_starts[16] = {0, 2, 8, 10, 16, 18, 24, 26,
                                          4, 6, 12, 14, 20, 22, 28, 30};

// The pair indices x * xlen + y of lines p[0..31] (values below 16) as
// sixteen 16-bit lanes, in the order of wide_pair_starts, with the high byte
// of each lane 0x80: packed to bytes with signed saturation, then one
// unsigned-by-signed multiply-add per pair.
__attribute__((target("avx2"))) inline __m256i wide_pair_indices(const int32_t* p,
                                                                 __m256i weights) {
    const __m256i* v = reinterpret_cast<const __m256i*>(p);
    const __m256i bytes = _mm256_packs_epi16(
        _mm256_packs_epi32(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
        _mm256_packs_epi32(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
    return _mm256_or_si256(_mm256_maddubs_epi16(bytes, weights),
                           _mm256_set1_epi16(static_cast<int16_t>(0x8000)));
}

// largest_value of a run of 32 lines or more, 32 per step: packed to 16
// bits as there, the last step the 32 lines that end the run.
__attribute__((target("avx2"))) inline __m256i packed_wide(const int32_t* q) {
    const __m256i* v = reinterpret_cast<const __m256i*>(q);
    return _mm256_max_epi16(_mm256_packs_epi32(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                            _mm256_packs_epi32(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3)));
}

__attribute__((target("avx2"))) int largest_value_wide(const int32_t* p, const int32_t* end) {
    __m256i m = packed_wide(end - 32);
    for (; end - p > 32; p += 32) m = _mm256_max_epi16(m, packed_wide(p));
    __m128i v = _mm_max_epi16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    v = _mm_max_epi16(v, _mm_srli_si128(v, 8));
    v = _mm_max_epi16(v, _mm_srli_si128(v, 4));
    v = _mm_max_epi16(v, _mm_srli_si128(v, 2));
    return std::max(0, static_cast<int>(static_cast<int16_t>(_mm_cvtsi128_si32(v) & 0xffff)));
}

// Adds the byte lengths that index picks from table_a and table_b to the
// four 64-bit lanes of *sum_a and *sum_b.
__attribute__((target("avx2"))) inline void add_byte_lengths(__m256i index, __m256i table_a,
                                                             __m256i table_b, __m256i* sum_a,
                                                             __m256i* sum_b) {
    const __m256i zero = _mm256_setzero_si256();
    *sum_a = _mm256_add_epi64(*sum_a, _mm256_sad_epu8(_mm256_shuffle_epi8(table_a, index), zero));
    *sum_b = _mm256_add_epi64(*sum_b, _mm256_sad_epu8(_mm256_shuffle_epi8(table_b, index), zero));
}

// The sum of the four 64-bit lanes.
__attribute__((target("avx2"))) inline uint64_t lane_total(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s))));
}

// The lengths of [p, end) in tables 1, 2/3 or 5/6 (family FAMILY_1, FAMILY_2
// or FAMILY_5), packed as family_sums does, thirty-two lines per step: the
// pair indices pick their byte lengths by a byte shuffle (an index byte with
// its high bit set picks 0) and a sum of absolute differences with 0 adds
// them. A last step of fewer than 32 lines reads the 32 lines ending at end
// and sets the high bit of the pairs before it. All values fit the family;
// the 32 lines before end must be readable (end - p may be less).
__attribute__((target("avx2"))) uint64_t small_family_sums_wide(const huffman_state* h,
                                                                int family, const int32_t* p,
                                                                const int32_t* end) {
    const int xlen = family == FAMILY_1 ? 2 : family == FAMILY_2 ? 3 : 4;
    const int first = family == FAMILY_1 ? 0 : family == FAMILY_2 ? 1 : 3;
    const __m256i weights = _mm256_set1_epi16(static_cast<int16_t>(xlen | 1 << 8));
    const __m256i table_a = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(h->pair_length_bytes[first])));
    const __m256i table_b = _mm256_broadcastsi128_si256(
        _mm_load_si128(reinterpret_cast<const __m128i*>(h->pair_length_bytes[first + 1])));
    __m256i sum_a = _mm256_setzero_si256(), sum_b = sum_a;
    for (; end - p >= 32; p += 32)
        add_byte_lengths(wide_pair_indices(p, weights), table_a, table_b, &sum_a, &sum_b);
    const int rest = static_cast<int>(end - p);
    if (rest > 0) {
        const __m256i starts =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wide_pair_starts));
        const __m256i before =
            _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(32 - rest)), starts);
        add_byte_lengths(_mm256_or_si256(wide_pair_indices(end - 32, weights),
                                         _mm256_and_si256(before, _mm256_set1_epi16(0x80))),
                         table_a, table_b, &sum_a, &sum_b);
    }
    const uint64_t a = lane_total(sum_a);
    if (family == FAMILY_1) return a;
    return a << 16 | lane_total(sum_b);
}
#endif

// The cheapest table of a region with largest value max (1..MAX_CODABLE_VALUE,
// of family family_of(max)) from its family's sums; adds its bits. Ties keep the lower table; the
// escaped family takes the smallest linbits of tables 16.. and 24.. that hold
// max - 15, a tie keeping the first.
inline int pick_table(int family, int max, uint64_t sum, int escapes, int* bits) {
    if (family == FAMILY_1) {
        *bits += static_cast<int>(sum);
        return 1;
    }
    if (family == FAMILY_2 || family == FAMILY_5) {
        // Upper 16 bits table t, lower t + 1.
        const int t = family == FAMILY_2 ? 2 : 5;
        const int first = static_cast<int>(sum >> 16 & 0xffff);
        const int second = static_cast<int>(sum & 0xffff);
        *bits += second < first ? second : first;
        return second < first ? t + 1 : t;
    }
    if (family != FAMILY_ESC) {
        // Tables t, t + 1, t + 2 from the low end.
        const int t = first_candidate_table[max];
        const int s1 = static_cast<int>(sum & 0xffff);
        const int s2 = static_cast<int>(sum >> 16 & 0xffff);
        const int s3 = static_cast<int>(sum >> 32 & 0xffff);
        int table = t, best = s1;
        if (s2 < best) {
            table = t + 1;
            best = s2;
        }
        if (s3 < best) {
            table = t + 2;
            best = s3;
        }
        *bits += best;
        return table;
    }
    const int v = max - 15;
    int t1 = 16;
    while ((1 << linbits_of[t1]) - 1 < v) ++t1;
    int t2 = 24;
    while ((1 << linbits_of[t2]) - 1 < v) ++t2;
    const int first = static_cast<int>(sum >> 16 & 0xffff) + escapes * linbits_of[t1];
    const int second = static_cast<int>(sum & 0xffff) + escapes * linbits_of[t2];
    if (second < first) {
        *bits += second;
        return t2;
    }
    *bits += first;
    return t1;
}

// The bands of a big-value region split search, clipped at big_values: each
// band's largest value, the largest value of the bands from it to the last,
// and its family sums computed when first asked for.
struct band_counts {
    const int32_t* q;
    int count;
    int start[23];  // band b: lines [start[b], start[b + 1])
    int max[22];
    int max_from[23];   // largest value of bands [b, count)
    uint8_t known[22];  // bit per family
    uint64_t sum[22][7];
    int escapes[22];
};

void init_band_counts(band_counts* c, const int32_t* q, const int32_t* l, int big_values) {
    c->q = q;
    int b = 0;
    c->start[0] = 0;
    while (b < 22 && l[b] < big_values) {
        const int end = l[b + 1] < big_values ? l[b + 1] : big_values;
        c->start[b + 1] = end;
        c->max[b] = largest_value(q + l[b], q + end);
        c->known[b] = 0;
        ++b;
    }
    c->count = b;
    c->max_from[b] = 0;
    for (; b > 0; --b) c->max_from[b - 1] = std::max(c->max[b - 1], c->max_from[b]);
}

// The family sums of band b (the escaped family's escapes in c->escapes[b]).
inline uint64_t band_sum(band_counts* c, int b, int family) {
    if (!(c->known[b] >> family & 1)) {
        c->sum[b][family] =
            family_sums(family, c->q + c->start[b], c->q + c->start[b + 1], &c->escapes[b]);
        c->known[b] |= static_cast<uint8_t>(1 << family);
    }
    return c->sum[b][family];
}

// A run of bands [first, end) of a band_counts: its largest value, the family
// of that value (-1 for 0 or a value above MAX_CODABLE_VALUE) and the sum of
// its bands' sums in that family. The split search grows and shrinks runs a
// band at a time; the packed sums add and subtract exactly.
struct band_run {
    int first;
    int end;
    int max;
    int family;
    uint64_t sum;
    int escapes;
};

inline band_run empty_run(int first) {
    return band_run{first, first, 0, -1, 0, 0};
}

inline int run_family(int max) {
    return max == 0 || max > MAX_CODABLE_VALUE ? -1 : family_of(max);
}

// The run's sums over all its bands, for its family.
void sum_run(band_counts* c, band_run* r) {
    r->sum = 0;
    r->escapes = 0;
    if (r->family < 0) return;
    for (int b = r->first; b < r->end; ++b) {
        r->sum += band_sum(c, b, r->family);
        if (r->family == FAMILY_ESC) r->escapes += c->escapes[b];
    }
}

// Sets the run's largest value; true when that changed its family and the
// sums were taken anew.
bool set_run_max(band_counts* c, band_run* r, int max) {
    r->max = max;
    const int family = run_family(max);
    if (family == r->family) return false;
    r->family = family;
    sum_run(c, r);
    return true;
}

// Adds band r->end to the run.
void grow_run(band_counts* c, band_run* r) {
    const int b = r->end++;
    if ((c->max[b] > r->max && set_run_max(c, r, c->max[b])) || r->family < 0) return;
    r->sum += band_sum(c, b, r->family);
    if (r->family == FAMILY_ESC) r->escapes += c->escapes[b];
}

// Drops band r->first from a run that ends at the last band.
void shrink_run(band_counts* c, band_run* r) {
    const int b = r->first++;
    if (set_run_max(c, r, c->max_from[r->first]) || r->family < 0) return;
    r->sum -= c->sum[b][r->family];
    if (r->family == FAMILY_ESC) r->escapes -= c->escapes[b];
}

// choose_huffman_table over the lines of the run.
inline int choose_run(const band_run& r, int* bits) {
    if (r.max == 0) return 0;
    if (r.max > MAX_CODABLE_VALUE) {
        *bits = UNCODABLE_BITS;
        return -1;
    }
    return pick_table(r.family, r.max, r.sum, r.escapes, bits);
}

// Count1 bits of the quadruple ending at line i, tables A and B packed as
// in quad_bits_a_b.
inline void add_quad(const int32_t* q, int i, uint32_t* sum) {
    *sum += quad_bits_a_b[q[i - 4] * 8 + q[i - 3] * 4 + q[i - 2] * 2 + q[i - 1]];
}

// Takes the cheaper count1 table (a tie keeps A) from the packed sum.
inline void set_count1(granule_info* gi, uint32_t sum) {
    const int sum_a = static_cast<int>(sum >> 16), sum_b = static_cast<int>(sum & 0xffff);
    gi->count1table_select = sum_b < sum_a ? 1 : 0;
    gi->count1_bits = sum_b < sum_a ? sum_b : sum_a;
}

inline int gain_index(int k) {
    return k < 0 ? 0 : (k > 329 ? 329 : k);
}

// Zeroes the lines below the substep rounding level in the bands whose
// substep flag is set.
void zero_substep_lines(const huffman_context& ctx, const granule_info* gi, const double xr34[576],
                        int32_t quantized[576]) {
    const huffman_state& h = *ctx.coder;
    const double roundfac =
        0.634521682242439 /
        ctx.quantizer.tables->quant_multiplier[gain_index(gi->global_gain + gi->scalefac_scale)];
    int j = 0;
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) {
        int width = ctx.sfb->l[sfb + 1] - ctx.sfb->l[sfb];
        if (h.substep_flags_l[sfb]) {
            for (int k = j; k < j + width; ++k)
                if (xr34[k] < roundfac) quantized[k] = 0;
        }
        j += width;
    }
    for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb) {
        int width = ctx.sfb->s[sfb + 1] - ctx.sfb->s[sfb];
        for (int w = 0; w < 3; ++w) {
            if (h.substep_flags_s[sfb][w]) {
                for (int k = j; k < j + width; ++k)
                    if (xr34[k] < roundfac) quantized[k] = 0;
            }
            j += width;
        }
    }
}

// Tables of the split search of best_region_division, by r0 + r1.
struct split_candidates {
    int bits[23];
    int region0[23];
    int table0[23];
    int table1[23];
};

// For every region 0 / region 1 split with both regions ending below
// big_values: the cheapest bits (scalefactors + regions 0 and 1) per r0 + r1.
// Regions are runs of bands: region 0 bands [0, r0], region 1 bands
// [r0 + 1, r0 + r1 + 1].
void search_splits(const huffman_context& ctx, const granule_info* w, band_counts* bands,
                   split_candidates* c) {
    const int32_t* l = ctx.sfb->l;
    for (int i = 0; i < 23; ++i) c->bits[i] = UNCODABLE_BITS;
    band_run region0 = empty_run(0);
    for (int r0 = 0; r0 < 16; ++r0) {
        int a1 = l[r0 + 1];
        if (a1 >= w->big_values) break;
        grow_run(bands, &region0);
        int r0bits = w->scalefac_bits;
        int t0 = choose_run(region0, &r0bits);
        band_run region1 = empty_run(r0 + 1);
        for (int r1 = 0; r1 < 8; ++r1) {
            int a2 = l[r0 + r1 + 2];
            if (a2 >= w->big_values) break;
            grow_run(bands, &region1);
            int b = r0bits;
            int t1 = choose_run(region1, &b);
            if (b < c->bits[r0 + r1]) {
                c->bits[r0 + r1] = b;
                c->region0[r0 + r1] = r0;
                c->table0[r0 + r1] = t0;
                c->table1[r0 + r1] = t1;
            }
        }
    }
}

// Tries every region 2 start with the best split before it; g becomes w with
// that division when it is cheaper than g. bands are clipped at w's
// big_values; region 2 is bands [r2, last].
void try_region2(const huffman_context& ctx, granule_info* g, const granule_info* w,
                 band_counts* bands, const split_candidates* c) {
    const int32_t* l = ctx.sfb->l;
    band_run region2 = empty_run(2);
    bool summed = false;
    for (int r2 = 2; r2 < 23; ++r2) {
        int a2 = l[r2];
        if (a2 >= w->big_values) break;
        int b = c->bits[r2 - 2] + w->count1_bits;
        if (b >= g->part2_3_length) break;
        if (!summed) {
            region2.end = bands->count;
            region2.max = bands->max_from[2];
            region2.family = run_family(region2.max);
            sum_run(bands, &region2);
            summed = true;
        } else {
            shrink_run(bands, &region2);
        }
        int t2 = choose_run(region2, &b);
        if (b < g->part2_3_length) {
            *g = *w;
            g->part2_3_length = b;
            g->region0_count = c->region0[r2 - 2];
            g->region1_count = r2 - 2 - c->region0[r2 - 2];
            g->table_select[0] = c->table0[r2 - 2];
            g->table_select[1] = c->table1[r2 - 2];
            g->table_select[2] = t2;
        }
    }
}

// Per bit width of a largest scalefactor, the scalefac_compress values
// whose slen1 (width 0..4) or slen2 (width 0..3) holds it, bit k for k.
struct compress_masks {
    uint16_t slen1[5];
    uint16_t slen2[4];
};
compress_masks compress_fits;
pthread_once_t compress_fits_once = PTHREAD_ONCE_INIT;

void build_compress_fits() {
    for (int k = 0; k < 16; ++k) {
        for (int w = 0; w <= slen1_table[k]; ++w) compress_fits.slen1[w] |= 1 << k;
        for (int w = 0; w <= slen2_table[k]; ++w) compress_fits.slen2[w] |= 1 << k;
    }
}

inline int bit_width(int v) {
    return v > 0 ? 32 - __builtin_clz(static_cast<unsigned>(v)) : 0;
}

// MPEG-1 scalefac_compress choice for the largest values of the two band
// groups with n1 and n2 scalefactors each; a tie keeps the lower k. Only
// the k whose widths hold both values are tried.
bool choose_compress_mpeg1(int max1, int max2, int n1, int n2, int* bits, int* compress) {
    const int w1 = bit_width(max1), w2 = bit_width(max2);
    if (w1 > 4 || w2 > 3) return false;
    pthread_once(&compress_fits_once, build_compress_fits);
    unsigned fits = compress_fits.slen1[w1] & compress_fits.slen2[w2];
    bool found = false;
    for (; fits; fits &= fits - 1) {
        const int k = __builtin_ctz(fits);
        const int total = n1 * slen1_table[k] + n2 * slen2_table[k];
        if (total < *bits) {
            *bits = total;
            *compress = k;
            found = true;
        }
    }
    return found;
}

}  // namespace

namespace {

// choose_huffman_table, the small families by the AVX2 sums with the byte
// tables of wide when it is not null.
inline int choose_table(const huffman_state* wide, const int32_t* first, const int32_t* end,
                        int* bits) {
#ifdef VIRN_WIDE_KERNEL
    int max = wide && end - first >= 32 ? largest_value_wide(first, end) : largest_value(first, end);
#else
    int max = largest_value(first, end);
#endif
    if (max == 0) return 0;
    if (max > MAX_CODABLE_VALUE) {
        *bits = UNCODABLE_BITS;
        return -1;
    }
    int escapes = 0;
    const int family = family_of(max);
#ifdef VIRN_WIDE_KERNEL
    if (wide && family <= FAMILY_5)
        return pick_table(family, max, small_family_sums_wide(wide, family, first, end), 0, bits);
#else
    (void)wide;
#endif
    const uint64_t sum = family_sums(family, first, end, &escapes);
    return pick_table(family, max, sum, escapes, bits);
}

}  // namespace

int choose_huffman_table(const int32_t* first, const int32_t* end, int* bits) {
    return choose_table(nullptr, first, end, bits);
}

// The small families by the AVX2 sums where the processor has AVX2 and the
// 32 lines before b lie in the granule.
int choose_region(const huffman_context& ctx, const int32_t* quantized, int a, int b, int* bits) {
    const huffman_state* wide = nullptr;
#ifdef VIRN_WIDE_KERNEL
    if (ctx.quantizer.wide && b >= 32) wide = ctx.coder;
#else
    (void)ctx;
#endif
    return choose_table(wide, quantized + a, quantized + b, bits);
}

void init_huffman_coding(huffman_state* coder, const sfb_bounds& sfb) {
    huffman_state& h = *coder;
    h.choose_huffman_table = choose_huffman_table;
    const int byte_tables[5] = {1, 2, 3, 5, 6};
    for (int k = 0; k < 5; ++k) {
        const int t = byte_tables[k], xlen = xlen_of[t];
        for (int i = 0; i < 16; ++i)
            h.pair_length_bytes[k][i] =
                static_cast<uint8_t>(i < xlen * xlen ? pair_bits[t][i] : 0);
    }
    const int32_t* l = sfb.l;
    for (int i = 2; i <= 576; i += 2) {
        int k = 1;
        while (k < 22 && l[k] < i) ++k;
        int r0 = region_division_rows[k].region0_count;
        while (r0 >= 0 && l[r0 + 1] > i) --r0;
        if (r0 < 0) r0 = region_division_rows[k].region0_count;
        int r1 = region_division_rows[k].region1_count;
        while (r1 >= 0 && l[r0 + r1 + 2] > i) --r1;
        if (r1 < 0) r1 = region_division_rows[k].region1_count;
        h.region_split_table[i - 2] = static_cast<int8_t>(r0);
        h.region_split_table[i - 1] = static_cast<int8_t>(r1);
    }
}

double largest_xr34(const double xr34[576]) {
#ifdef __SSE2__
    // max_pd(x, m) is x > m ? x : m lane by lane, as the scalar loop below:
    // a NaN never enters m, and the maximum of the rest does not depend on
    // the order.
    __m128d m0 = _mm_setzero_pd(), m1 = m0, m2 = m0, m3 = m0;
    for (int i = 0; i < 576; i += 8) {
        m0 = _mm_max_pd(_mm_loadu_pd(xr34 + i), m0);
        m1 = _mm_max_pd(_mm_loadu_pd(xr34 + i + 2), m1);
        m2 = _mm_max_pd(_mm_loadu_pd(xr34 + i + 4), m2);
        m3 = _mm_max_pd(_mm_loadu_pd(xr34 + i + 6), m3);
    }
    __m128d m = _mm_max_pd(_mm_max_pd(m0, m1), _mm_max_pd(m2, m3));
    double lanes[2];
    _mm_storeu_pd(lanes, m);
    return lanes[1] > lanes[0] ? lanes[1] : lanes[0];
#else
    double m = 0;
    for (int i = 0; i < 576; ++i) m = xr34[i] > m ? xr34[i] : m;
    return m;
#endif
}

namespace {

// One big-value region's table, its bits added to *bits (a table of -1 sets
// *bits to UNCODABLE_BITS, as the chooser does), from the cache when it holds
// the same bounds.
inline int region_table(const huffman_context& ctx, const int32_t* quantized, int k, int a, int b,
                        region_cache* cache, int* bits) {
    if (cache && cache->start[k] == a && cache->end[k] == b) {
        *bits += cache->bits[k];
        return cache->table[k];
    }
    int region_bits = 0;
    int table = choose_region(ctx, quantized, a, b, &region_bits);
    if (table < 0) {
        *bits = UNCODABLE_BITS;
        if (cache) cache->start[k] = -1;
        return table;
    }
    *bits += region_bits;
    if (cache) {
        cache->start[k] = a;
        cache->end[k] = b;
        cache->table[k] = table;
        cache->bits[k] = region_bits;
    }
    return table;
}

// The zero tail from zero_from down (lines [zero_from, 576) are known to be
// 0, zero_from even) and the count1 region below it: sets count1_end,
// big_values and the count1 table and bits.
void scan_count1(const int32_t* quantized, int zero_from, granule_info* gi) {
    int i = zero_from;
    while (i > 1 && (quantized[i - 1] | quantized[i - 2]) == 0) i -= 2;
    gi->count1_end = i;

    uint32_t sum = 0;
#ifdef __SSE2__
    // Four quadruples per step while all sixteen values are 0 or 1: packed
    // to bytes with signed saturation (any other value keeps a bit above bit
    // 0), the mask of the ones picks two quadruples' lengths at a time.
    const __m128i above_one_8 = _mm_set1_epi8(~1);
    for (; i > 15; i -= 16) {
        const __m128i* v = reinterpret_cast<const __m128i*>(quantized + i - 16);
        const __m128i bytes =
            _mm_packs_epi16(_mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                            _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
        const __m128i high = _mm_cmpeq_epi8(_mm_and_si128(bytes, above_one_8), _mm_setzero_si128());
        if (_mm_movemask_epi8(high) != 0xffff) break;
        const unsigned ones = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(bytes, 7)));
        sum += quad_mask_bits_a_b[ones & 0xff] + quad_mask_bits_a_b[ones >> 8];
    }
    // Then two quadruples per step while all eight values are 0 or 1 (packed
    // to 16 bits as above); their indices by one multiply-add and the sum of
    // its neighbouring lanes.
    const __m128i above_one = _mm_set1_epi16(~1);
    const __m128i weights = _mm_setr_epi16(8, 4, 2, 1, 8, 4, 2, 1);
    for (; i > 7; i -= 8) {
        const __m128i v =
            _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(quantized + i - 8)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(quantized + i - 4)));
        const __m128i high = _mm_cmpeq_epi16(_mm_and_si128(v, above_one), _mm_setzero_si128());
        if (_mm_movemask_epi8(high) != 0xffff) break;
        const __m128i m = _mm_madd_epi16(v, weights);
        const __m128i index = _mm_add_epi32(m, _mm_srli_epi64(m, 32));
        sum += quad_bits_a_b[_mm_cvtsi128_si32(index)] +
               quad_bits_a_b[_mm_cvtsi128_si32(_mm_srli_si128(index, 8))];
    }
#endif
    for (; i > 3; i -= 4) {
        uint32_t any = static_cast<uint32_t>(quantized[i - 1] | quantized[i - 2] |
                                             quantized[i - 3] | quantized[i - 4]);
        if (any > 1) break;
        add_quad(quantized, i, &sum);
    }
    set_count1(gi, sum);
    gi->big_values = i;
}

// count1_known: the count1 region and the lines from it up are those of the
// cached count.
int count_regions(const huffman_context& ctx, int32_t quantized[576], granule_info* gi,
                  region_cache* cache, int zero_from, bool count1_known = false) {
    if (count1_known) {
        gi->count1_end = cache->count1_end;
        gi->big_values = cache->big_values;
        gi->count1table_select = cache->count1table_select;
        gi->count1_bits = cache->count1_bits;
    } else {
        scan_count1(quantized, zero_from, gi);
        if (cache) {
            cache->count1_end = gi->count1_end;
            cache->big_values = gi->big_values;
            cache->count1table_select = gi->count1table_select;
            cache->count1_bits = gi->count1_bits;
        }
    }
    int bits = gi->count1_bits;
    const int i = gi->big_values;
    if (i == 0) return bits;

    const sfb_bounds& sfb = *ctx.sfb;
    int a1, a2;
    if (gi->block_type == 2) {
        a1 = 3 * sfb.s[3];
        a2 = i;
    } else if (gi->block_type == 0) {
        gi->region0_count = ctx.coder->region_split_table[i - 2];
        gi->region1_count = ctx.coder->region_split_table[i - 1];
        a1 = sfb.l[gi->region0_count + 1];
        a2 = sfb.l[gi->region0_count + gi->region1_count + 2];
        if (a2 < i) gi->table_select[2] = region_table(ctx, quantized, 2, a2, i, cache, &bits);
    } else {
        gi->region0_count = 7;
        gi->region1_count = 13;
        a1 = sfb.l[8];
        a2 = i;
    }
    if (a1 > i) a1 = i;
    if (a2 > i) a2 = i;
    if (a1 > 0) gi->table_select[0] = region_table(ctx, quantized, 0, 0, a1, cache, &bits);
    if (a1 < a2) gi->table_select[1] = region_table(ctx, quantized, 1, a1, a2, cache, &bits);
    return bits;
}

}  // namespace

int count_granule_bits(const huffman_context& ctx, int32_t quantized[576], const double xr34[576],
                       granule_info* gi) {
    return count_granule_bits_max(ctx, quantized, xr34, largest_xr34(xr34), gi, nullptr);
}

int count_granule_bits_max(const huffman_context& ctx, int32_t quantized[576],
                           const double xr34[576], double xr34_max, granule_info* gi,
                           region_cache* cache, int zero_from, int* extent) {
    const double istep = ctx.quantizer.tables->quant_multiplier[gain_index(gi->global_gain)];
    if (xr34_max > MAX_CODABLE_VALUE / istep) return UNCODABLE_BITS;

    zero_from = quantize_granule(ctx.quantizer, xr34, quantized, istep, zero_from);
    if (extent) *extent = zero_from;
    if (ctx.noise_shaping_amp == 3) zero_substep_lines(ctx, gi, xr34, quantized);
    if (cache) *cache = region_cache();
    return count_regions(ctx, quantized, gi, cache, zero_from);
}

int count_changed_bits(const huffman_context& ctx, int32_t quantized[576], const double xr34[576],
                       double xr34_max, const line_range* changed, int changed_count,
                       granule_info* gi, region_cache* cache) {
    const double istep = ctx.quantizer.tables->quant_multiplier[gain_index(gi->global_gain)];
    if (xr34_max > MAX_CODABLE_VALUE / istep) return UNCODABLE_BITS;
    // Beyond the last count's zero tail only requantized lines can be non-zero.
    int zero_from = cache->count1_end, changed_end = 0;
    for (int r = 0; r < changed_count; ++r) {
        const int start = changed[r].start, end = start + changed[r].count;
        quantize_lines(ctx.quantizer, xr34 + start, quantized + start, changed[r].count, istep);
        for (int k = 0; k < 3; ++k)
            if (start < cache->end[k] && cache->start[k] < end) cache->start[k] = -1;
        zero_from = std::max(zero_from, (end + 1) & ~1);
        changed_end = std::max(changed_end, end);
    }
    // Changes below the quadruple that ended the count1 region leave it and
    // every line above as they were.
    const bool count1_known = cache->big_values >= 4 && changed_end <= cache->big_values - 4;
    return count_regions(ctx, quantized, gi, cache, zero_from, count1_known);
}

int count_quantized_bits(const huffman_context& ctx, int32_t quantized[576], granule_info* gi) {
    return count_regions(ctx, quantized, gi, nullptr, 576);
}

void best_region_division(const huffman_context& ctx, granule_info* gi,
                          const int32_t quantized[576]) {
    if (gi->block_type == 2 && !ctx.is_mpeg1) return;
    const int32_t* l = ctx.sfb->l;
    const int entry_big_values = gi->big_values;
    granule_info w = *gi;
    split_candidates c;
    band_counts bands;
    if (gi->block_type == 0) {
        init_band_counts(&bands, quantized, l, w.big_values);
        search_splits(ctx, &w, &bands, &c);
        try_region2(ctx, gi, &w, &bands, &c);
    }

    // One pair fewer in the big-value region: it joins the count1 region.
    const int bv = entry_big_values;
    if (bv == 0 || quantized[bv - 2] > 1 || quantized[bv - 1] > 1) return;
    int i = gi->count1_end + 2;
    if (i > 576) return;
    w = *gi;
    w.count1_end = i;
    uint32_t sum = 0;
    for (; i > w.big_values; i -= 4) add_quad(quantized, i, &sum);
    w.big_values = i;
    set_count1(&w, sum);
    w.part2_3_length = w.scalefac_bits + w.count1_bits;

    if (gi->block_type == 0) {
        init_band_counts(&bands, quantized, l, w.big_values);
        try_region2(ctx, gi, &w, &bands, &c);
        return;
    }
    chooser_fn choose = ctx.coder->choose_huffman_table;
    int a1 = l[8] < w.big_values ? l[8] : w.big_values;
    if (a1 > 0) w.table_select[0] = choose(quantized, quantized + a1, &w.part2_3_length);
    if (a1 < w.big_values)
        w.table_select[1] = choose(quantized + a1, quantized + w.big_values, &w.part2_3_length);
    if (w.part2_3_length < gi->part2_3_length) *gi = w;
}

int scalefactor_bits_mpeg1(scalefactors* sf, granule_info* gi) {
    int max1 = 0, max2 = 0, n1, n2;
    if (gi->block_type == 2) {
        for (int sfb = gi->short_sfb_start; sfb < 6; ++sfb)
            for (int w = 0; w < 3; ++w) max1 = sf->s[sfb][w] > max1 ? sf->s[sfb][w] : max1;
        for (int sfb = 6; sfb < 12; ++sfb)
            for (int w = 0; w < 3; ++w) max2 = sf->s[sfb][w] > max2 ? sf->s[sfb][w] : max2;
        n1 = 18;
        n2 = 18;
    } else {
        for (int sfb = 0; sfb < 11; ++sfb) max1 = sf->l[sfb] > max1 ? sf->l[sfb] : max1;
        if (!gi->preflag) {
            bool all_above = true;
            for (int sfb = 11; sfb < 21; ++sfb) all_above = all_above && sf->l[sfb] >= pretab[sfb];
            if (all_above) {
                gi->preflag = 1;
                for (int sfb = 11; sfb < 21; ++sfb) sf->l[sfb] -= pretab[sfb];
            }
        }
        for (int sfb = 11; sfb < 21; ++sfb) max2 = sf->l[sfb] > max2 ? sf->l[sfb] : max2;
        n1 = 11;
        n2 = 10;
    }
    gi->scalefac_bits = UNCODABLE_BITS;
    return choose_compress_mpeg1(max1, max2, n1, n2, &gi->scalefac_bits, &gi->scalefac_compress)
               ? 0
               : 2;
}

int scalefactor_bits_mpeg2(scalefactors* sf, granule_info* gi) {
    const int selector = gi->preflag ? 2 : 0;
    const bool is_short = gi->block_type == 2;
    const int* counts = scalefactor_partition_table[selector][is_short ? 1 : 0];
    const int* limits = selector == 2 ? partition_limit_2 : partition_limit_0;
    int max[4] = {0, 0, 0, 0};
    int sfb = 0;
    for (int p = 0; p < 4; ++p) {
        int bands = is_short ? counts[p] / 3 : counts[p];
        for (int n = 0; n < bands; ++n, ++sfb) {
            if (is_short) {
                for (int w = 0; w < 3; ++w)
                    max[p] = sf->s[sfb][w] > max[p] ? sf->s[sfb][w] : max[p];
            } else {
                max[p] = sf->l[sfb] > max[p] ? sf->l[sfb] : max[p];
            }
        }
    }
    int over = 0;
    for (int p = 0; p < 4; ++p) over += max[p] > limits[p];
    if (over) return over;

    gi->partition_band_counts = counts;
    int bits = 0;
    for (int p = 0; p < 4; ++p) {
        gi->slen[p] = bits_for_value[max[p]];
        bits += gi->slen[p] * counts[p];
    }
    const int* s = gi->slen;
    gi->scalefac_compress =
        selector == 0 ? ((s[0] * 5 + s[1]) * 4 + s[2]) * 4 + s[3] : 500 + 3 * s[0] + s[1];
    gi->scalefac_bits = bits;
    return 0;
}

void store_scalefactors(const huffman_context& ctx, int gr, int ch,
                        int32_t quantized_spectrum[2][2][576], side_info* l3_side,
                        scalefactors sf[2][2]) {
    granule_info* gi = &l3_side->granules[gr][ch];
    scalefactors* s = &sf[gr][ch];
    const int32_t* q = quantized_spectrum[gr][ch];
    const sfb_bounds& bounds = *ctx.sfb;

    // A scalefactor of a band without coded lines changes nothing audible.
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) {
        if (s->l[sfb] <= 0) continue;
        int j = bounds.l[sfb];
        while (j < bounds.l[sfb + 1] && q[j] == 0) ++j;
        if (j == bounds.l[sfb + 1]) s->l[sfb] = 0;
    }
    int j = 3 * bounds.s[gi->short_sfb_start < 13 ? gi->short_sfb_start : 13];
    for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb) {
        const int width = bounds.s[sfb + 1] - bounds.s[sfb];
        for (int w = 0; w < 3; ++w, j += width) {
            if (s->s[sfb][w] <= 0) continue;
            int k = j;
            while (k < j + width && q[k] == 0) ++k;
            if (k == j + width) s->s[sfb][w] = 0;
        }
    }

    gi->part2_3_length -= gi->scalefac_bits;

    // All coded scalefactors even: halve them and double their unit.
    if (!gi->scalefac_scale && !gi->preflag) {
        int all = 0;
        for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) all |= s->l[sfb];
        for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb)
            for (int w = 0; w < 3; ++w) all |= s->s[sfb][w];
        if (all != 0 && (all & 1) == 0) {
            for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) s->l[sfb] /= 2;
            for (int sfb = gi->short_sfb_start; sfb < 12; ++sfb)
                for (int w = 0; w < 3; ++w) s->s[sfb][w] /= 2;
            gi->scalefac_scale = 1;
            if (ctx.is_mpeg1)
                scalefactor_bits_mpeg1(s, gi);
            else
                scalefactor_bits_mpeg2(s, gi);
        }
    }

    for (int group = 0; group < 4; ++group) l3_side->scfsi[ch][group] = 0;

    if (ctx.is_mpeg1 && gr == 1 && l3_side->granules[0][ch].block_type != 2 &&
        gi->block_type != 2) {
        const scalefactors* s0 = &sf[0][ch];
        for (int group = 0; group < 4; ++group) {
            bool same = true;
            for (int sfb = scfsi_group_start[group]; sfb < scfsi_group_start[group + 1]; ++sfb)
                same = same && s0->l[sfb] == s->l[sfb];
            if (!same) continue;
            for (int sfb = scfsi_group_start[group]; sfb < scfsi_group_start[group + 1]; ++sfb)
                s->l[sfb] = -1;
            l3_side->scfsi[ch][group] = 1;
        }
        int low_count = 0, high_count = 0, low_max = 0, high_max = 0;
        for (int sfb = 0; sfb < 11; ++sfb) {
            if (s->l[sfb] == -1) continue;
            ++low_count;
            low_max = s->l[sfb] > low_max ? s->l[sfb] : low_max;
        }
        for (int sfb = 11; sfb < 21; ++sfb) {
            if (s->l[sfb] == -1) continue;
            ++high_count;
            high_max = s->l[sfb] > high_max ? s->l[sfb] : high_max;
        }
        choose_compress_mpeg1(low_max, high_max, low_count, high_count, &gi->scalefac_bits,
                              &gi->scalefac_compress);
    }

    gi->part2_3_length += gi->scalefac_bits;
}

void clear_substep_flags(huffman_state* h) {
    std::memset(h->substep_flags_l, 0, sizeof h->substep_flags_l);
    std::memset(h->substep_flags_s, 0, sizeof h->substep_flags_s);
}

}  // namespace virn
