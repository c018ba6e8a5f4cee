// SPDX-License-Identifier: BSD-2-Clause
// Psychoacoustic model, alternative tuning.
//
// Shares the partitions, band mapping, spectra, one-granule look-ahead and
// block-type state machine of the default model, and differs in five ways:
// tonality is the peak-to-average ratio of the line energies around each
// partition, turned into a weight on the energy before spreading; spread
// contributions are combined by a level-dependent masking addition; the
// pre-echo limit is blended in by a strength that follows the rate mode;
// attacks are found in 64-sample sub-blocks of a high-passed copy of the
// signal and also shape the short-window thresholds around them; and the
// perceptual entropy is a linear regression over the band log
// signal-to-mask ratios.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "../cpu.h"
#ifdef VIRN_WIDE_KERNEL
#include <immintrin.h>
#endif

#include "../numeric.h"
#include "psy_model.h"

namespace virn {

namespace {

constexpr double sq(double x) {
    return x * x;
}

// Symmetric half-band high-pass: gain 0 at DC, 0.5 at fs/4, 1 at fs/2.
constexpr float highpass_fir[21] = {
    -8.65163e-18f, -0.00851586f, -6.74764e-18f, 0.0209036f,  -3.36639e-17f, -0.0438162f,
    -1.54175e-17f, 0.0931738f,   -5.52212e-17f, -0.313819f,  0.5f,          -0.313819f,
    -5.52212e-17f, 0.0931738f,   -1.54175e-17f, -0.0438162f, -3.36639e-17f, 0.0209036f,
    -6.74764e-18f, -0.00851586f, -8.65163e-18f};
// The high-pass reads samples 205..971 of the buffer; 747 filtered samples.
constexpr int highpass_first_sample = 205;
constexpr int highpass_outputs = 747;
constexpr int subblocks = 12;  // of 64 samples: this granule's 9 and 3 of the next

constexpr double pre_echo_by_quality[10] = {1.0, 1.0, 1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1};

constexpr double tonality_weight[20] = {
    1.0,     0.79433, 0.63096, 0.63096, 0.63096, 0.63096, 0.63096, 0.25119, 0.11749, 0.11749,
    0.11749, 0.11749, 0.11749, 0.11749, 0.11749, 0.11749, 0.11749, 0.11749, 0.11749, 0.11749};

// Masking addition gains by level-difference index (16 steps per decade):
// for partitions at most 3 apart, at or below the threshold of hearing, and
// 15 dB or more above it.
constexpr double masking_add_near[9] = {sq(1.33352), sq(1.35879), sq(1.38454),
                                        sq(1.39497), sq(1.40548), sq(1.3537),
                                        sq(1.30382), sq(1.22321), sq(1.14758)};
constexpr double masking_add_low[14] = {
    sq(2.35364), sq(2.29259), sq(2.23313), sq(2.12675), sq(2.02545), sq(1.87894), sq(1.74303),
    sq(1.61695), sq(1.49999), sq(1.39148), sq(1.29083), sq(1.19746), sq(1.11084), sq(1.03826)};
constexpr double masking_add_high[25] = {
    sq(3.3246),  sq(3.23837), sq(3.15437), sq(3.00412), sq(2.86103), sq(2.65407), sq(2.46209),
    sq(2.284),   sq(2.11879), sq(1.96552), sq(1.82335), sq(1.69146), sq(1.56911), sq(1.46658),
    sq(1.37074), sq(1.31036), sq(1.25264), sq(1.20648), sq(1.16203), sq(1.12765), sq(1.09428),
    sq(1.0659),  sq(1.03826), sq(1.01895), sq(1.0)};

// Perceptual entropy regression over the band log signal-to-mask ratios;
// the intercepts are shared by the four channels of a granule.
constexpr double pe_intercept_long = 1124.23 / 4;
constexpr double pe_intercept_short = 1236.28 / 4;
constexpr double pe_coef_long[22] = {10.0583,  10.7484,  7.29006, 16.2714, 6.2345,  4.09743,
                                     3.05468,  3.33196,  2.54688, 3.68168, 5.83109, 2.93817,
                                     -8.03277, -10.8458, 8.48777, 9.13182, 2.05212, 8.6674,
                                     50.3937,  73.267,   97.5664, 0.0};
constexpr double pe_coef_short[13] = {0, 0,       0,       0.434542, 25.0738, 0, 0,
                                      0, 19.5442, 19.7486, 60.0,     100.0,   0};

constexpr double long_mask_offset = 0.158489319246111;  // 10^-0.8: -8 dB
constexpr double short_mask_offset = 0.8;
constexpr float min_subblock_energy = 100.0f;

// a^w * b^(1 - w), exact at the ends (0^0 counts as 1) and where a and b
// are equal.
double blend(double a, double b, double w) {
    if (w <= 0 || a == b) return b;
    if (w >= 1) return a;
    return std::pow(a, w) * std::pow(b, 1 - w);
}

// Strength of the pre-echo limit, 0 (none) to 1 (full): for CBR half the
// reservoir fill, for VBR by quality, else full.
double pre_echo_strength(const psy_context& ctx) {
    const reservoir_state& r = *ctx.reservoir;
    switch (ctx.rate_mode) {
        case vbr_off:
            if (r.reservoir_limit <= 0) return 0;
            return std::clamp(0.5 * r.ResvSize / r.reservoir_limit, 0.0, 1.0);
        case vbr_mt:
        case vbr_rh:
        case vbr_mtrh:
            return pre_echo_by_quality[std::clamp(ctx.vbr_quality, 0, 9)];
        default:
            return 1.0;
    }
}

// Non-linear sum of the running spread energy ecb and the contribution x of
// partition k to partition b: equal levels add to more than their sum, the
// more so far above the threshold of hearing; very different levels add
// plainly.
// Ratios where round(|16 log10 r|) steps from k to k + 1: 10^((k + 0.5) / 16)
// above 1 and 10^(-(k + 0.5) / 16) below.
struct level_steps {
    double up[25];
    double down[25];
};

level_steps level_steps_storage;
pthread_once_t level_steps_once = PTHREAD_ONCE_INIT;

void build_level_steps() {
    for (int k = 0; k < 25; ++k) {
        level_steps_storage.up[k] = std::pow(10.0, (k + 0.5) / 16);
        level_steps_storage.down[k] = std::pow(10.0, -(k + 0.5) / 16);
    }
}

// Built once per process, before the first masking addition.
const level_steps& level_step_table() {
    pthread_once(&level_steps_once, build_level_steps);
    return level_steps_storage;
}

constexpr double level_per_ln = 6.948711710452029;      // 16 / ln 10
constexpr double level_per_octave = 4.816479930623699;  // 16 log10 2

// Relative distance from a step inside which the ratio is settled by the
// logarithm itself: far above the error of log10 and of the step table.
constexpr double step_margin = 1e-9;

// log2 of a positive finite value, roughly (within about 0.01): the
// exponent and a quadratic in the mantissa.
double rough_log2(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & 0xfffffffffffffull) | 0x3ff0000000000000ull;
    double mantissa;
    std::memcpy(&mantissa, &bits, sizeof mantissa);
    const double m = mantissa - 1;
    return exponent + m * (1.3465 - 0.3465 * m);
}

// The index by comparing x with ecb times the steps; within step_margin of
// a step, and for values that are not positive, normal and finite, the
// quotient and its logarithm decide. Rare: kept out of line.
[[gnu::noinline]] int level_index_by_steps(double x, double ecb) {
    const bool plain = x > 0 && ecb > 0 && std::isnormal(x) && std::isnormal(ecb) &&
                       std::isfinite(x) && std::isfinite(ecb);
    if (plain) {
        const level_steps& t = level_step_table();
        const double guess = level_per_octave * std::fabs(rough_log2(x) - rough_log2(ecb));
        int i = guess >= 25 ? 25 : static_cast<int>(guess + 0.5);
        bool near_step = false;
        if (x >= ecb) {
            while (i > 0 && x < ecb * t.up[i - 1]) --i;
            while (i < 25 && x >= ecb * t.up[i]) ++i;
            if (i > 0) near_step = std::fabs(x - ecb * t.up[i - 1]) <= step_margin * x;
            if (i < 25) near_step = near_step || std::fabs(x - ecb * t.up[i]) <= step_margin * x;
        } else {
            while (i > 0 && x > ecb * t.down[i - 1]) --i;
            while (i < 25 && x <= ecb * t.down[i]) ++i;
            if (i > 0) near_step = std::fabs(x - ecb * t.down[i - 1]) <= step_margin * x;
            if (i < 25) near_step = near_step || std::fabs(x - ecb * t.down[i]) <= step_margin * x;
        }
        if (!near_step) return i;
    }
    return std::min(round_to_int(std::fabs(16 * std::log10(x / ecb))), 25);
}

// Level 16 log10 v (the index's unit) by 128 segments of the mantissa m:
// the level of each segment's centre c plus a quadratic in r = m / c - 1
// (|r| < 1/256), which leaves out at most 16 |r|^3 / (3 ln 10) < 1.5e-7.
struct level_segment {
    double centre;  // 1 + (j + 0.5) / 128
    double inv_centre;
    double level_centre;
};

struct level_segments {
    level_segment s[128];
};

// ln c for c in [1, 2] by the series of 2 atanh((c - 1) / (c + 1)), to
// about an ulp.
constexpr double series_ln(double c) {
    const double z = (c - 1) / (c + 1), z2 = z * z;
    double term = z, sum = 0;
    for (int n = 1; n < 80; n += 2) {
        sum += term / n;
        term *= z2;
    }
    return 2 * sum;
}

constexpr level_segments make_level_segments() {
    level_segments t{};
    for (int j = 0; j < 128; ++j) {
        const double c = 1 + (j + 0.5) / 128;
        t.s[j] = {c, 1 / c, series_ln(c) * level_per_ln};
    }
    return t;
}

constexpr level_segments level_table = make_level_segments();

// Whether the bits are those of a positive, normal, finite double.
inline bool positive_normal(uint64_t bits) {
    return (bits >> 52) - 1 < 0x7fe;
}

inline uint64_t bits_of(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// 16 log10 of the double with these bits (positive, normal, finite),
// within 1.5e-7.
inline double segment_level(uint64_t bits) {
    const level_segment& s = level_table.s[(bits >> 45) & 127];
    const double exponent = static_cast<int>(bits >> 52) - 1023;
    const uint64_t m_bits = (bits & 0xfffffffffffffull) | 0x3ff0000000000000ull;
    double m;
    std::memcpy(&m, &m_bits, sizeof m);
    const double r = (m - s.centre) * s.inv_centre;
    return exponent * level_per_octave + s.level_centre +
           r * (level_per_ln - 0.5 * level_per_ln * r);
}

// Distance from a rounding step, in index units, inside which the index is
// left to the steps: the segment levels of x and ecb put 16 |log10(x / ecb)|
// within 3e-7 of its value.
constexpr double index_margin = 1e-5;

// The index from the levels of x and ecb, or -1 when they lie too near a
// step to decide.
inline int level_index_by_levels(double lx, double le) {
    const double g = std::min(std::fabs(lx - le), 30.0);
    const int i = static_cast<int>(g + 0.5);
    if (std::fabs(g - i) > 0.5 - index_margin) return -1;
    return std::min(i, 25);
}

// round(|16 log10(x / ecb)|) capped at 25, for x and ecb not 0: by the
// segment logarithms, and by the steps where they leave it in doubt.
inline int level_index(double x, double ecb) {
    const uint64_t bx = bits_of(x), be = bits_of(ecb);
    if (positive_normal(bx) && positive_normal(be)) {
        const int i = level_index_by_levels(segment_level(bx), segment_level(be));
        if (i >= 0) return i;
    }
    return level_index_by_steps(x, ecb);
}

// 10^1.5 with the margin above: a sum at or above this is 15 dB or more
// above the threshold of hearing whichever way log10 rounds.
const double fifteen_db_ratio = std::pow(10.0, 1.5) * (1 + step_margin);

[[gnu::noinline]] double masking_add(double ecb, double x, int k, int b,
                                     const double ath_partition[]) {
    if (ecb == 0) return x;
    // Nothing added leaves the sum as it is (the limit of a vanishing x).
    if (x == 0) return ecb;
    const int i = level_index(x, ecb);
    const double s = ecb + x;
    if (std::abs(k - b) <= 3) return i <= 8 ? s * masking_add_near[i] : s;
    if (i > 24) return s;  // beyond every table
    // The level above hearing, in dB; the ends of its range need no log.
    // s <= a is s / a <= 1 for positive a; s >= a times the ratio puts
    // s / a above 10^1.5 by nearly the margin.
    const double ath = ath_partition[k];
    if (s <= ath) return i <= 13 ? s * masking_add_low[i] : s;
    if (s >= ath * fifteen_db_ratio) return s * masking_add_high[i];
    const double m = 10 * std::log10(s / ath);
    if (m >= 15) return i <= 24 ? s * masking_add_high[i] : s;
    if (m <= 0) return i <= 13 ? s * masking_add_low[i] : s;
    const double r = m * 0.06666666666666667;
    const double g = i <= 13 ? masking_add_low[i] : 1.0;
    return s * (masking_add_high[i] * r + g * (1 - r));
}

// Gains of the masking addition by index 0..31, rows as the tables above
// (near, low, high), 1 beyond each table: the same products as
// masking_add's.
struct gain_rows {
    double g[3][32];
};

constexpr gain_rows make_gain_rows() {
    gain_rows t{};
    for (int i = 0; i < 32; ++i) {
        t.g[0][i] = i <= 8 ? masking_add_near[i] : 1.0;
        t.g[1][i] = i <= 13 ? masking_add_low[i] : 1.0;
        t.g[2][i] = i <= 24 ? masking_add_high[i] : 1.0;
    }
    return t;
}

constexpr gain_rows masking_gain = make_gain_rows();

// The gains by signed level difference n = 16 log10(x / ecb) rounded, at
// [n + 32] for |n| <= 32, by the row of the two comparisons of a step (see
// level_step): high (15 dB or more above the threshold of hearing),
// between (above the threshold, below 15 dB: -1 within 24 steps, where
// masking_add interpolates, and 1 beyond), near, low (at or below the
// threshold). The rows of masking_gain mirrored, 1 at both ends.
struct signed_gain_rows {
    double g[65][4];
};

constexpr signed_gain_rows make_signed_gain_rows() {
    signed_gain_rows t{};
    constexpr int source[4] = {2, 2, 0, 1};
    for (int j = 0; j < 65; ++j) {
        const int n = j < 32 ? 32 - j : j - 32;
        for (int r = 0; r < 4; ++r) t.g[j][r] = masking_gain.g[source[r]][n < 31 ? n : 31];
        if (n <= 24) t.g[j][1] = -1;
    }
    return t;
}

constexpr signed_gain_rows signed_gain = make_signed_gain_rows();

// Level 16 log10 m of a mantissa m in [1, 2) by 512 segments: the tangent
// at each segment's centre c, level(c) + (m - c) 16 / (c ln 10), kept as
// offset + slope m, the offset less the level of 2^1023. It leaves out at
// most 16 u^2 / (2 (1 - u) ln 10) for |u| = |m / c - 1| < 1/1024: 3.4e-6.
struct level_line {
    double offset;
    double slope;
};

struct level_lines {
    level_line s[512];
};

constexpr level_lines make_level_lines() {
    level_lines t{};
    for (int j = 0; j < 512; ++j) {
        const double c = 1 + (j + 0.5) / 512;
        const double slope = level_per_ln / c;
        t.s[j] = {series_ln(c) * level_per_ln - slope * c - 1023 * level_per_octave, slope};
    }
    return t;
}

constexpr level_lines level_line_table = make_level_lines();

// 16 log10 of the double with these bits (positive, normal, finite),
// within 3.5e-6: the sums' own levels, which each step needs first.
inline double line_level(uint64_t bits) {
    const level_line& s = level_line_table.s[(bits >> 43) & 511];
    const double exponent = static_cast<int>(bits >> 52);  // the bias is in the offsets
    const uint64_t m_bits = (bits & 0xfffffffffffffull) | 0x3ff0000000000000ull;
    double m;
    std::memcpy(&m, &m_bits, sizeof m);
    return exponent * level_per_octave + (s.offset + s.slope * m);
}

// The level of a contribution carries this bias, so that the biased
// difference t of the levels is positive over the tables and the rounded
// difference is its integer part less the bias' (t is an integer where the
// difference is halfway between two).
constexpr double level_bias = 1024.5;
constexpr int level_bias_steps = 1024;
// Biased level of a contribution of 0: far above every sum, whose gain is 1
// (and the sum ecb + 0 is ecb).
constexpr double zero_level = 1e6;

// masking_add(ecb, x, k, b) for x not negative and not NaN and ecb positive
// and normal, from 2^-961 to 2^961; lxb is the biased level of x:
// level_bias plus 16 log10 of the exact product of the spreading entry and
// the energy whose rounding x is, each within 1.5e-7 (zero_level when x is
// the product with an energy of 0). ath and ath_high are the threshold of
// hearing of partition k and that times fifteen_db_ratio.
//
// The biased difference t of the levels of x and ecb (within 4e-6 of its
// value) gives the index unless it lies within index_margin of an integer;
// a t below 1 (a difference below -1023.5) truncates to 0 or below, an
// index beyond every table, as it is. (An x below 2^-1022 is at least 293
// steps below ecb, as its level says: beyond the tables as well.) The gain
// comes from the row of the step: differences beyond the tables (x far
// below or above ecb, or 0) reach gains of 1 in every row. masking_add
// itself takes the rest, and far contributions whose sum lies between the
// threshold of hearing and 15 dB above it within 24 steps.
inline double level_step(double ecb, double x, double lxb, bool near, double ath, double ath_high,
                         int k, int b, const double ath_partition[]) {
    const double s = ecb + x;
    const double t = lxb - line_level(bits_of(ecb));
    const int lo = static_cast<int>(t - index_margin);  // |t| stays within 1.1e6
    const int hi = static_cast<int>(t + index_margin);
    const unsigned idx =
        std::min(static_cast<unsigned>(lo - (level_bias_steps - 32)), 64u);  // n + 32
    const unsigned row = near ? 2 : 2 * (s <= ath) + !(s >= ath_high);
    const double g = signed_gain.g[idx][row];
    if ((lo != hi) | (g < 0)) return masking_add(ecb, x, k, b, ath_partition);
    return s * g;
}

// Whether a masking sum stayed where level_step holds: its first step from
// 2^-960 (each later one is at least as large, less the rounding of an
// interpolated gain, which the margins of 2 cover) and its result below
// 2^960 (so was each sum before).
inline bool sum_in_range(double first, double last) {
    return (bits_of(first) >> 52) >= 63 && (bits_of(last) >> 52) < 1983;
}

// The masking sum of long partition b by masking_add alone.
double exact_masking_sum(const psy_state& p, int b, const double eb2[],
                         const double ath_partition[]) {
    const int lo = p.spreading_long_range[b][0];
    const int n = p.spreading_long_range[b][1] - lo + 1;
    const double* row = p.long_spreading + p.spreading_long_start[b];
    double e = 0;
    for (int i = 0; i < n; ++i) e = masking_add(e, row[i] * eb2[lo + i], lo + i, b, ath_partition);
    return e;
}

// A contribution at most this fraction of the running sum lies more than 29
// level steps below it: its index rounds beyond every table (a gain of 1 in
// every row, and in masking_add), so the step is the plain sum.
constexpr double plain_tail_ratio = 0.5 * 0.029427271762092817;  // 10^(-24.5 / 16) / 2
// The entry where a row's plain tail is tried lies this far below its own
// entry, in units of plain_tail_ratio: the tail then holds wherever the
// partitions above carry at most 30 times (15 dB) the partition's energy.
constexpr double plain_entry_ratio = plain_tail_ratio / 30;

// Masking sums ecb[b] of the long partitions from the tonality-weighted
// energies eb2. The level of each contribution is that of its spreading
// entry plus that of eb2 (when every entry and eb2 are 0 or positive, normal
// and finite; else masking_add takes every step). The sums of four
// partitions are built side by side: each is a chain of dependent steps,
// and the chains overlap their latencies. Each keeps its own order; a sum
// that leaves the range of level_step is built again by masking_add.
//
// From a row's plain entry on, when no later contribution can exceed
// plain_tail_ratio times the partition's own (entry times the largest
// energy of its column and above), every step adds plainly: a sum is at
// least each contribution in it (every gain is at least 1 and the
// contributions are not negative; the ratio's factor of 2 covers the
// rounding). The four sums add plainly from the last of their plain entries.
void long_masking_sums(const psy_state& p, const double eb2[], const double ath_partition[],
                       double ecb[]) {
    const int used = p.long_partitions_used;
    const int count = p.long_partition_count;
    const double* w = p.long_spreading;
    double leb2[PSY_MAX_PARTITIONS], ath_high[PSY_MAX_PARTITIONS];
    double energy_above[PSY_MAX_PARTITIONS];
    bool by_level = p.spreading_long_levels_plain != 0;
    for (int k = 0; k < count; ++k) {
        const uint64_t bits = bits_of(eb2[k]);
        leb2[k] = positive_normal(bits) ? segment_level(bits) + level_bias : zero_level;
        if (!positive_normal(bits) && eb2[k] != 0) by_level = false;
        ath_high[k] = ath_partition[k] * fifteen_db_ratio;
    }
    if (!by_level) {
        for (int b = 0; b < used; ++b) ecb[b] = exact_masking_sum(p, b, eb2, ath_partition);
        return;
    }
    double above = 0;
    for (int k = count - 1; k >= 0; --k) energy_above[k] = above = std::max(above, eb2[k]);
    const double* lw = p.long_spreading_level;
    constexpr int rows = 4;
    for (int b0 = 0; b0 < used; b0 += rows) {
        // Row entry i of partition b is w[i + start], its column lo + i.
        int lo[rows], n[rows];
        const double *wr[rows], *lwr[rows];
        double e[rows], first[rows];
        int common = 1 << 30, plain = 0;
#pragma GCC unroll 4
        for (int r = 0; r < rows; ++r) {
            const int b = b0 + r;
            lo[r] = b < used ? p.spreading_long_range[b][0] : 0;
            n[r] = b < used ? p.spreading_long_range[b][1] - lo[r] + 1 : 0;
            const int start = b < used ? p.spreading_long_start[b] : 0;
            wr[r] = w + start;
            lwr[r] = lw + start;
            // The first step of a sum from 0 is its contribution.
            e[r] = first[r] = n[r] > 0 ? wr[r][0] * eb2[lo[r]] : 0;
            common = std::min(common, n[r]);
            int from = n[r];
            if (b < used) {
                const int c = p.spreading_long_plain_from[b];
                if (c < n[r] && wr[r][c] * energy_above[lo[r] + c] <=
                                    plain_tail_ratio * (wr[r][b - lo[r]] * eb2[b]))
                    from = c;
            }
            plain = std::max(plain, from);
        }
        int i = 1;
        for (const int z = std::min(common, plain); i < z; ++i)
#pragma GCC unroll 4
            for (int r = 0; r < rows; ++r) {
                const int k = lo[r] + i, b = b0 + r;
                e[r] = level_step(e[r], wr[r][i] * eb2[k], lwr[r][i] + leb2[k],
                                  static_cast<unsigned>(k - b + 3) <= 6, ath_partition[k],
                                  ath_high[k], k, b, ath_partition);
            }
        for (; i < common; ++i)
#pragma GCC unroll 4
            for (int r = 0; r < rows; ++r) e[r] += wr[r][i] * eb2[lo[r] + i];
        for (int r = 0; r < rows; ++r) {
            const int b = b0 + r;
            if (b >= used) break;
            int j = i;
            for (const int z = std::min(n[r], plain); j < z; ++j) {
                const int k = lo[r] + j;
                e[r] = level_step(e[r], wr[r][j] * eb2[k], lwr[r][j] + leb2[k],
                                  static_cast<unsigned>(k - b + 3) <= 6, ath_partition[k],
                                  ath_high[k], k, b, ath_partition);
            }
            for (; j < n[r]; ++j) e[r] += wr[r][j] * eb2[lo[r] + j];
            ecb[b] = n[r] <= 1 || sum_in_range(first[r], e[r])
                         ? e[r]
                         : exact_masking_sum(p, b, eb2, ath_partition);
        }
    }
}

// The taps of highpass_fir that are summed: those at even distances from
// the centre are below 1e-16 (the zeros of a half-band filter, left by the
// rounding of its design) and are left out.
constexpr int highpass_taps[11] = {1, 3, 5, 7, 9, 10, 11, 13, 15, 17, 19};

// Outputs k.. of the high-pass (x already at highpass_first_sample), and
// the zeros after them.
void highpass_from(const float* x, float hp[768], int k) {
#ifdef __SSE2__
    // Eight, then four outputs at once, each summed in the order of the loop
    // below: the single-precision product, widened, added to a double sum.
    // Eight sums keep four independent chains of additions in flight.
    for (; k + 8 <= highpass_outputs; k += 8) {
        __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
        __m128d s45 = _mm_setzero_pd(), s67 = _mm_setzero_pd();
        for (int t : highpass_taps) {
            const __m128 f = _mm_set1_ps(highpass_fir[t]);
            const __m128 p = _mm_mul_ps(f, _mm_loadu_ps(x + k + t));
            const __m128 q = _mm_mul_ps(f, _mm_loadu_ps(x + k + 4 + t));
            s01 = _mm_add_pd(s01, _mm_cvtps_pd(p));
            s23 = _mm_add_pd(s23, _mm_cvtps_pd(_mm_movehl_ps(p, p)));
            s45 = _mm_add_pd(s45, _mm_cvtps_pd(q));
            s67 = _mm_add_pd(s67, _mm_cvtps_pd(_mm_movehl_ps(q, q)));
        }
        _mm_storeu_ps(hp + k, _mm_movelh_ps(_mm_cvtpd_ps(s01), _mm_cvtpd_ps(s23)));
        _mm_storeu_ps(hp + k + 4, _mm_movelh_ps(_mm_cvtpd_ps(s45), _mm_cvtpd_ps(s67)));
    }
    for (; k + 4 <= highpass_outputs; k += 4) {
        __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
        for (int t : highpass_taps) {
            __m128 p = _mm_mul_ps(_mm_set1_ps(highpass_fir[t]), _mm_loadu_ps(x + k + t));
            s01 = _mm_add_pd(s01, _mm_cvtps_pd(p));
            s23 = _mm_add_pd(s23, _mm_cvtps_pd(_mm_movehl_ps(p, p)));
        }
        _mm_storeu_ps(hp + k, _mm_movelh_ps(_mm_cvtpd_ps(s01), _mm_cvtpd_ps(s23)));
    }
#endif
    for (; k < highpass_outputs; ++k) {
        double s = 0;
        for (int t : highpass_taps) s += highpass_fir[t] * x[k + t];
        hp[k] = static_cast<float>(s);
    }
    for (int m = highpass_outputs; m < 768; ++m) hp[m] = 0;
}

}  // namespace

void psy_highpass(const float* x, float hp[768]) {
    highpass_from(x + highpass_first_sample, hp, 0);
}

#ifdef VIRN_WIDE_KERNEL
// Sixteen outputs at once, eight per single-precision product and four per
// double sum, each lane summed in the order of psy_highpass; the rest by it.
__attribute__((target("avx2"))) void psy_highpass_wide(const float* x, float hp[768]) {
    x += highpass_first_sample;
    int k = 0;
    for (; k + 16 <= highpass_outputs; k += 16) {
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        __m256d s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
        for (int t : highpass_taps) {
            const __m256 f = _mm256_set1_ps(highpass_fir[t]);
            const __m256 p = _mm256_mul_ps(f, _mm256_loadu_ps(x + k + t));
            const __m256 q = _mm256_mul_ps(f, _mm256_loadu_ps(x + k + 8 + t));
            s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(p)));
            s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)));
            s2 = _mm256_add_pd(s2, _mm256_cvtps_pd(_mm256_castps256_ps128(q)));
            s3 = _mm256_add_pd(s3, _mm256_cvtps_pd(_mm256_extractf128_ps(q, 1)));
        }
        _mm_storeu_ps(hp + k, _mm256_cvtpd_ps(s0));
        _mm_storeu_ps(hp + k + 4, _mm256_cvtpd_ps(s1));
        _mm_storeu_ps(hp + k + 8, _mm256_cvtpd_ps(s2));
        _mm_storeu_ps(hp + k + 12, _mm256_cvtpd_ps(s3));
    }
    // Clear the upper halves before the baseline kernel's instructions.
    _mm256_zeroupper();
    highpass_from(x, hp, k);
}
#endif

namespace {

// Partition sums (eb) and peaks of the line energies, and the channel's
// float total energy and loudness sum (with weights lw), in one pass over
// the lines: each sum is a chain of dependent additions in line order, and
// the three chains overlap. The total starts from line 0 and takes lines 11
// up; the loudness sum takes lines 0..511.
template <bool Loudness>
void partition_sums(const psy_state& p, const float* lw, double eb[], double peak[], float* total,
                    float* loudness) {
    const float* e = p.energy;
    float t = e[0], l = 0;
    for (int b = 0; b < p.long_partition_count; ++b) {
        const int j1 = p.partition_first_line[b] + p.partition_lines[b];
        int j = p.partition_first_line[b];
        double sum = 0, mx = 0;
        for (const int z = std::min(j1, 11); j < z; ++j) {
            sum += e[j];
            mx = std::max(mx, static_cast<double>(e[j]));
            if (Loudness) l += e[j] * lw[j];
        }
        for (const int z = std::min(j1, 512); j < z; ++j) {
            sum += e[j];
            mx = std::max(mx, static_cast<double>(e[j]));
            t += e[j];
            if (Loudness) l += e[j] * lw[j];
        }
        for (; j < j1; ++j) {
            sum += e[j];
            mx = std::max(mx, static_cast<double>(e[j]));
            t += e[j];
        }
        eb[b] = sum;
        peak[b] = mx;
    }
    *total = t;
    *loudness = l;
}

// The tonality step of a partition, 0..19: 20 (m / a - 1) / (lines - 1)
// rounded (ties to even), capped at 19 and not below 0, for the largest line
// energy m around the partition, the mean a of the partitions' mean line
// energies there and the lines there (at least 2), each quotient rounded as
// written; 0 where a is 0.
int exact_tonality_step(const psy_state& p, const double eb[], const double peak[], int band) {
    const int n = p.long_partition_count;
    const int lo = std::max(band - 1, 0), hi = std::min(band + 1, n - 1);
    double m = 0, a = 0;
    int lines = 0;
    for (int k = lo; k <= hi; ++k) {
        m = std::max(m, peak[k]);
        a += eb[k] / p.partition_lines[k];
        lines += p.partition_lines[k];
    }
    a /= hi - lo + 1;
    // 0 for a flat spectrum, about 1 for a single line.
    const double t = a == 0 || lines < 2 ? 0 : (m / a - 1) / (lines - 1);
    const int q = std::min(round_to_int(20 * t), 19);
    return std::max(q, 0);
}

// Distance from a rounding step, in tonality steps, inside which the
// products below leave the step to exact_tonality_step: they put the value
// within about 1e-12 of the quotients' (m / a is at most 3 times the lines
// of a partition, and every factor is within a few units of the last place).
constexpr double tonality_margin = 1e-7;

// The step of exact_tonality_step from the mean a taken by products with
// the reciprocals (positive, normal a) and scale 20 / (lines - 1); -1 where
// that leaves it in doubt.
inline int tonality_step_by_products(double m, double a, double scale) {
    if (!(a >= 1e-290 && a <= 1e290)) return -1;
    const double f = (m / a - 1) * scale + 0.5;
    if (!(f >= 1 - tonality_margin)) return f < 1 - tonality_margin ? 0 : -1;
    if (f >= 19 + tonality_margin) return 19;
    const int k = static_cast<int>(f);
    const double frac = f - k;
    return frac > tonality_margin && frac < 1 - tonality_margin ? k : -1;
}

// exact_tonality_step, by the products where they decide it.
inline int tonality_step(const psy_state& p, const double eb[], const double peak[], int band) {
    if (p.tonality_scale[band] == 0) return 0;
    const int lo = std::max(band - 1, 0), hi = std::min(band + 1, p.long_partition_count - 1);
    double m = 0, a = 0;
    for (int k = lo; k <= hi; ++k) {
        m = std::max(m, peak[k]);
        a += eb[k] * p.tonality_inv_lines[k];
    }
    const int q =
        tonality_step_by_products(m, a * p.tonality_inv_around[band], p.tonality_scale[band]);
    return q >= 0 ? q : exact_tonality_step(p, eb, peak, band);
}

// Line energies of channel c with its total energy and loudness (what
// psy_channel_energies keeps), and the energy of each partition plus a
// weight by its tonality: the peak-to-average ratio of the line energies
// over it and its neighbours.
void tonality_weighted_energies(const psy_context& ctx, int c, int gr, double eb[], double eb2[]) {
    psy_state& p = *ctx.psy;
    const int n = p.long_partition_count;
    double peak[PSY_MAX_PARTITIONS];
    float total, loudness;
    if (n < 1 || p.partition_first_line[n - 1] + p.partition_lines[n - 1] != 513) {
        // Partitions that stop short of the top line leave the totals to
        // their own pass.
        psy_channel_energies(ctx, c, gr);
        partition_sums<false>(p, nullptr, eb, peak, &total, &loudness);
    } else {
        psy_line_energies(ctx, c);
        const float* lw = psy_loudness_weights(ctx, c, gr);
        if (lw)
            partition_sums<true>(p, lw, eb, peak, &total, &loudness);
        else
            partition_sums<false>(p, lw, eb, peak, &total, &loudness);
        p.pending_energy[c] = total;
        if (lw) psy_keep_loudness(p, c, loudness);
    }
    for (int band = 0; band < n; ++band)
        eb2[band] = eb[band] * tonality_weight[tonality_step(p, eb, peak, band)];
    for (int band = n; band < PSY_MAX_PARTITIONS; ++band) eb[band] = eb2[band] = 0;
}

// Attack positions of the four sub-block groups (1..3 within the group, 0
// none) from the high-passed signal; returns whether the channel wants
// short blocks. Keeps this call's sub-block energies for the next.
bool detect_attacks(const psy_context& ctx, psy_alt_state& a, int c, int attack[4]) {
    const float* hp = a.highpass[c];
    double sums[subblocks];
#ifdef __SSE2__
    static_assert(subblocks % 4 == 0, "sub-blocks in fours");
    // Four sub-blocks at once, two per register, each lane the loop below:
    // the widened sample squared in double and added in order.
    for (int i = 0; i < subblocks; i += 4) {
        const float* block = hp + 64 * i;
        __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
        for (int m = 0; m < 64; m += 4) {
            const __m128 v0 = _mm_loadu_ps(block + m), v1 = _mm_loadu_ps(block + 64 + m);
            const __m128 v2 = _mm_loadu_ps(block + 128 + m), v3 = _mm_loadu_ps(block + 192 + m);
            const __m128 lo01 = _mm_unpacklo_ps(v0, v1), hi01 = _mm_unpackhi_ps(v0, v1);
            const __m128 lo23 = _mm_unpacklo_ps(v2, v3), hi23 = _mm_unpackhi_ps(v2, v3);
            const __m128d w[4][2] = {
                {_mm_cvtps_pd(lo01), _mm_cvtps_pd(lo23)},
                {_mm_cvtps_pd(_mm_movehl_ps(lo01, lo01)), _mm_cvtps_pd(_mm_movehl_ps(lo23, lo23))},
                {_mm_cvtps_pd(hi01), _mm_cvtps_pd(hi23)},
                {_mm_cvtps_pd(_mm_movehl_ps(hi01, hi01)), _mm_cvtps_pd(_mm_movehl_ps(hi23, hi23))}};
            for (int n = 0; n < 4; ++n) {
                s01 = _mm_add_pd(s01, _mm_mul_pd(w[n][0], w[n][0]));
                s23 = _mm_add_pd(s23, _mm_mul_pd(w[n][1], w[n][1]));
            }
        }
        _mm_storeu_pd(sums + i, s01);
        _mm_storeu_pd(sums + i + 2, s23);
    }
#else
    for (int i = 0; i < subblocks; ++i) {
        double sum = 0;
        for (int m = 0; m < 64; ++m) sum += static_cast<double>(hp[64 * i + m]) * hp[64 * i + m];
        sums[i] = sum;
    }
#endif
    float e[subblocks];
    for (int j = 0; j < subblocks; ++j)
        e[j] = std::max(static_cast<float>(sums[j]), min_subblock_energy);
    const preset_tuning& tune = *ctx.tuning;
    float limit = c == 3 ? 300.0f : 150.0f;
    if (tune.tunings_active)
        limit = static_cast<float>(c == 3 ? tune.tune_block_limit_side : tune.tune_block_limit);
    const float* last = a.last_subblock_energy[c];
    for (int g = 0; g < 4; ++g) {
        attack[g] = 0;
        for (int i = 3 * g; i < 3 * g + 3; ++i) {
            // Against the sub-block two before; each call moves on by nine.
            const float before = i >= 2 ? e[i - 2] : last[7 + i];
            if (e[i] / before > limit) {
                attack[g] = i % 3 + 1;
                break;
            }
        }
    }
    // An attack right after another counts once.
    if (a.last_attack_position[c][2] != 0) attack[0] = 0;
    for (int g = 1; g < 4; ++g)
        if (attack[g - 1] != 0) attack[g] = 0;
    bool wants_short = a.last_attack_position[c][2] == 3;
    for (int g = 0; g < 4; ++g) wants_short = wants_short || attack[g] != 0;
    std::copy(e, e + 9, a.last_subblock_energy[c]);
    return wants_short;
}

// Short-window thresholds of channel c, with the pre-echo limits around
// attacks, into the pending record.
void short_thresholds(const psy_context& ctx, psy_state& p, int c, const int attack[4],
                      double strength) {
    psy_alt_state& a = p.alt;
    masking_ratio& out = p.pending_ratio[c];
    const float(*last)[3] = a.last_short_threshold[c];
    const bool late_last = a.last_attack_position[c][2] == 3;
    const bool mtrh = ctx.rate_mode == vbr_mtrh;
    const int prev_type = p.block_type_prev[c & 1];
    double* prev1 = p.prev_short_threshold_1[c];
    double* prev2 = p.prev_short_threshold_2[c];
    double ebs[3][PSY_MAX_PARTITIONS], spread[3][PSY_MAX_PARTITIONS];
    psy_short_partition_energies(p, ebs);
    psy_spread_short_windows(p, ebs, spread);
    double thr[3][PSY_MAX_PARTITIONS] = {};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < p.short_partitions_used; ++b) {
            // The rows carry the short blocks' noise ratio.
            const double ecb = spread[w][b];
            if (mtrh) {
                double v = std::min(ecb, 2 * prev1[b]);
                if (prev_type == 2) v = std::min(v, 16 * prev2[b]);
                thr[w][b] = std::max(v, 1e-37);
                prev2[b] = prev1[b];
                prev1[b] = ecb;
            } else {
                thr[w][b] = std::max(ecb, 1e-6);
            }
        }
    double thr_bands[13][3];
    psy_short_band_sums(p, ebs, out.energy.s);
    psy_short_band_sums(p, thr, thr_bands);
    for (int w = 0; w < 3; ++w) {
        const bool late_before = w > 0 ? attack[w - 1] == 3 : late_last;
        for (int sb = 0; sb < 13; ++sb) {
            double t = short_mask_offset * thr_bands[sb][w];
            const double p1 = w == 0 ? last[sb][2] : out.threshold.s[sb][w - 1];
            if (attack[w] >= 2 || attack[w + 1] == 1) t = std::min(t, blend(p1, t, 0.6 * strength));
            if (attack[w] == 1) {
                t = std::min(t, blend(p1, t, 0.3 * strength));
            } else if (late_before) {
                const double p2 = w == 2   ? out.threshold.s[sb][0]
                                  : w == 1 ? last[sb][2]
                                           : last[sb][1];
                t = std::min(t, blend(p2, t, 0.3 * strength));
            }
            out.threshold.s[sb][w] = t;
        }
    }
}

// Mid/side limit: 3.5 by default, 1 with safe joint stereo, the
// configuration's ms_fix when positive, or the preset's weight at a high ATH
// level; the long bands are scaled by the preset's mask factor when presets
// are active.
void limit_mid_side(const psy_context& ctx, psy_state& p) {
    const preset_tuning& tune = *ctx.tuning;
    double limit = 3.5;
    if (ctx.kz_safe_joint) limit = 1.0;
    // A negative limit would turn thresholds negative: only a positive one acts.
    if (ctx.ms_fix > 0) limit = ctx.ms_fix;
    if (tune.tunings_active && ctx.ath->ath_adjust >= tune.tune_ath_level &&
        tune.tune_ath_weight > 0)
        limit = tune.tune_ath_weight;
    const double long_factor = tune.tunings_active ? tune.tune_mask_factor : limit;
    psy_limit_ms_thresholds(ctx, p, limit, long_factor);
}

// Regression term of one band: ln(energy / (threshold * adjust)) when above 1.
double log_smr(double energy, double threshold, double adjust) {
    const double t = threshold * adjust;
    if (t == 0) return 0;
    const double q = energy / t;
    return q > 1 ? std::log(q) : 0;
}

// Bands with a coefficient of 0 add nothing (their logarithms are finite:
// energies and thresholds of float samples keep the quotient far from
// overflowing) and are skipped.
void perceptual_entropy(psy_state& p, int c, double masking_adjust) {
    const masking_ratio& r = p.pending_ratio[c];
    double pe = pe_intercept_long;
    for (int sb = 0; sb < 22; ++sb)
        if (pe_coef_long[sb] != 0)
            pe += pe_coef_long[sb] * log_smr(r.energy.l[sb], r.threshold.l[sb], masking_adjust);
    p.alt.pending_pe_long[c] = static_cast<float>(pe);
    pe = pe_intercept_short;
    for (int w = 0; w < 3; ++w)
        for (int sb = 0; sb < 13; ++sb)
            if (pe_coef_short[sb] != 0)
                pe += pe_coef_short[sb] *
                      log_smr(r.energy.s[sb][w], r.threshold.s[sb][w], masking_adjust);
    p.alt.pending_pe_short[c] = static_cast<float>(pe);
}

}  // namespace

// round(|16 log10(x / ecb)|), capped at 25 (every use tests only up to 24),
// for x and ecb not 0. Both logarithms come from the segment table; where
// that leaves the index in doubt (within index_margin of a step, or values
// that are not positive, normal and finite) the steps decide, with the
// quotient's logarithm kept for ratios within step_margin of a step, so
// that the index is the rounded logarithm either way.
int psy_level_difference_index(double x, double ecb) {
    return level_index(x, ecb);
}

double psy_masking_add(double ecb, double x, int k, int b, const double ath_partition[]) {
    return masking_add(ecb, x, k, b, ath_partition);
}

double psy_masking_level_step(double ecb, double w, double e, int k, int b,
                              const double ath_partition[]) {
    const uint64_t bw = bits_of(w), be = bits_of(e);
    const double lxb =
        positive_normal(be) ? segment_level(bw) + (segment_level(be) + level_bias) : zero_level;
    return level_step(ecb, w * e, lxb, static_cast<unsigned>(k - b + 3) <= 6, ath_partition[k],
                      ath_partition[k] * fifteen_db_ratio, k, b, ath_partition);
}

int psy_tonality_step(const psy_state& p, const double eb[], const double peak[], int band) {
    return tonality_step(p, eb, peak, band);
}

int psy_tonality_step_by_quotients(const psy_state& p, const double eb[], const double peak[],
                                   int band) {
    return exact_tonality_step(p, eb, peak, band);
}

void psy_long_masking_sums(const psy_state& p, const double eb2[], const double ath_partition[],
                           double ecb[]) {
    long_masking_sums(p, eb2, ath_partition, ecb);
}

void psy_alt_levels(psy_state& p) {
    const int count = p.long_partition_count;
    for (int b = 0; b < PSY_MAX_PARTITIONS; ++b) {
        p.tonality_inv_lines[b] = p.tonality_inv_around[b] = p.tonality_scale[b] = 0;
        if (b >= count) continue;
        const int lo = std::max(b - 1, 0), hi = std::min(b + 1, count - 1);
        int lines = 0;
        for (int k = lo; k <= hi; ++k) lines += p.partition_lines[k];
        p.tonality_inv_lines[b] = 1.0 / p.partition_lines[b];
        p.tonality_inv_around[b] = 1.0 / (hi - lo + 1);
        p.tonality_scale[b] = lines < 2 ? 0 : 20.0 / (lines - 1);
    }
    p.spreading_long_levels_plain = 1;
    for (int b = 0; b < p.long_partition_count; ++b) {
        const int start = p.spreading_long_start[b];
        const int lo = p.spreading_long_range[b][0];
        const int n = p.spreading_long_range[b][1] - lo + 1;
        const double* row = p.spreading_long + start;
        // The plain entry: past the own entry, where the entries have stopped
        // rising and lie at most plain_entry_ratio of the own entry.
        int from = n;
        if (lo <= b && b - lo + 1 < n) {
            int decay = n - 1;
            while (decay > b - lo + 1 && row[decay - 1] >= row[decay]) --decay;
            for (int i = decay; i < n; ++i)
                if (row[i] <= plain_entry_ratio * row[b - lo]) {
                    from = i;
                    break;
                }
        }
        p.spreading_long_plain_from[b] = from;
        for (int i = start; i < start + n; ++i) {
            const uint64_t bits = bits_of(p.spreading_long[i]);
            p.spreading_long_level[i] = positive_normal(bits) ? segment_level(bits) : 0;
            if (!positive_normal(bits)) p.spreading_long_levels_plain = 0;
        }
    }
}

void psy_alt_reset(psy_alt_state& a) {
    for (int c = 0; c < PSY_CHANNELS; ++c) {
        std::fill(a.last_subblock_energy[c], a.last_subblock_energy[c] + 9, min_subblock_energy);
        std::fill(a.last_attack_position[c], a.last_attack_position[c] + 3, 0);
        for (auto& band : a.last_short_threshold[c]) std::fill(band, band + 3, 1e20f);
        a.pending_pe_long[c] = a.pending_pe_short[c] = 0;
    }
}

int psy_model_alt(const psy_context& ctx, const float* const buffers[2], int gr, double* side_share,
                  double* next_side_share, masking_ratio ratio_lr[2][2],
                  masking_ratio ratio_ms[2][2], double pe_lr[2], double pe_ms[2], double energy[4],
                  int block_type[2]) {
    (void)side_share;  // the side share is the default model's measure only
    (void)next_side_share;
    if (!ctx.ath || gr < 0 || gr > 1 || ctx.output_rate <= 0) return -1;
    psy_state& p = *ctx.psy;
    psy_alt_state& a = p.alt;
    if (!p.psy_initialised) psy_model_init(ctx);  // with the transforms' windows
    const int out_channels = ctx.channels_out >= 2 ? 2 : 1;
    const bool joint = ctx.stereo_mode == JOINT_STEREO && out_channels == 2;
    const int channels = joint ? 4 : out_channels;
    const double* ath_partition = ctx.ath->ath_partition;
    const double strength = pre_echo_strength(ctx);

    for (int c = 0; c < out_channels; ++c) {
#ifdef VIRN_WIDE_KERNEL
        if (ctx.wide) {
            psy_highpass_wide(buffers[c], a.highpass[c]);
            continue;
        }
#endif
        psy_highpass(buffers[c], a.highpass[c]);
    }
    if (joint)
        for (int k = 0; k < 768; ++k) {
            const float l = a.highpass[0][k], r = a.highpass[1][k];
            a.highpass[2][k] = l + r;
            a.highpass[3][k] = l - r;
        }

    for (int c = 0; c < channels; ++c) energy[c] = p.pending_energy[c];
    float pe_long[PSY_CHANNELS], pe_short[PSY_CHANNELS];
    std::copy(a.pending_pe_long, a.pending_pe_long + PSY_CHANNELS, pe_long);
    std::copy(a.pending_pe_short, a.pending_pe_short + PSY_CHANNELS, pe_short);

    int wants_long[2] = {1, 1};
    for (int c = 0; c < channels; ++c) {
        psy_output_ratio(p, c, gr, ratio_lr, ratio_ms);
        psy_channel_spectra(ctx, buffers, c);
        const int prev_type = p.block_type_prev[c & 1];

        double eb[PSY_MAX_PARTITIONS], eb2[PSY_MAX_PARTITIONS];
        tonality_weighted_energies(ctx, c, gr, eb, eb2);

        // Long-block thresholds, with the pre-echo limit of the last two
        // granules blended in by the strength.
        double thr[PSY_MAX_PARTITIONS] = {};
        double* prev1 = p.prev_threshold_1[c];
        double* prev2 = p.prev_threshold_2[c];
        double ecb_long[PSY_MAX_PARTITIONS];
        long_masking_sums(p, eb2, ath_partition, ecb_long);
        // At full strength the blend is y itself (y equal to nb is nb: the
        // minimum keeps its first argument among equals), without the
        // comparison of the two, which follows the signal.
        const bool full = strength >= 1;
        for (int b = 0; b < p.long_partitions_used; ++b) {
            const double nb = ecb_long[b] * long_mask_offset;
            if (prev_type == 2) {
                thr[b] = nb;
            } else {
                const double y = std::min({nb, 2 * prev1[b], 16 * prev2[b]});
                thr[b] = full ? y : blend(y, nb, strength);
            }
            prev2[b] = prev1[b];
            prev1[b] = nb;
        }

        int attack[4];
        const bool wants_short = detect_attacks(ctx, a, c, attack);
        if (ctx.short_block_mode == 2 || ctx.short_block_mode == 3) {
            if (c < 2) wants_long[c] = ctx.short_block_mode == 2;
        } else if (c < 2) {
            wants_long[c] = !wants_short;
        } else if (wants_short) {
            // A transient in mid or side alone makes both channels short.
            wants_long[0] = wants_long[1] = 0;
        }

        psy_long_bands(p, c, eb, thr);
        short_thresholds(ctx, p, c, attack, strength);

        const masking_ratio& out = p.pending_ratio[c];
        for (int sb = 0; sb < 13; ++sb)
            for (int w = 0; w < 3; ++w)
                a.last_short_threshold[c][sb][w] = static_cast<float>(out.threshold.s[sb][w]);
        std::copy(attack, attack + 3, a.last_attack_position[c]);
    }

    if (joint) psy_raise_ms_thresholds(p);
    if (channels == 4) limit_mid_side(ctx, p);
    for (int c = 0; c < channels; ++c) perceptual_entropy(p, c, ctx.masking_adjust);

    psy_block_types(ctx, p, wants_long, out_channels, block_type);

    for (int c = 0; c < channels; ++c) {
        const int type = block_type[c < 2 ? c : 0];
        const double pe = type == 2 ? pe_short[c] : pe_long[c];
        (c < 2 ? pe_lr[c] : pe_ms[c - 2]) = pe;
    }

    // Noise measure of the quantizer for presets; the last channel decides.
    const preset_tuning& tune = *ctx.tuning;
    if (tune.tunings_active)
        for (int c = 0; c < out_channels; ++c) {
            int kind = block_type[c] != 0 ? tune.tune_noise_kind : ctx.experimental_x;
            if (ctx.ath->ath_adjust >= tune.tune_ath_level && block_type[c] == 0 &&
                tune.tune_noise_kind_alt >= 0)
                kind = tune.tune_noise_kind_alt;
            *ctx.current_noise_kind = kind;
        }
    return 0;
}

}  // namespace virn
