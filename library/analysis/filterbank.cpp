// SPDX-License-Identifier: BSD-2-Clause
// Polyphase analysis filterbank and MDCT: per granule and channel, 32
// subbands of 18 samples each, turned into 576 spectral lines with the window
// of the granule's block type and the aliasing-reduction butterflies.
//
// Scale: the subband history holds the subband samples divided by 32768, so
// that the 16-bit full scale is 1; the MDCT tables fold in the 1/9 (36-point)
// and 1/3 (12-point) that undo the gain of an MDCT and IMDCT pair.
#include "filterbank.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cpu.h"
#ifdef VIRN_WIDE_KERNEL
#include <immintrin.h>
#endif

namespace virn {

namespace {

constexpr double pi = 3.14159265358979323846;

// Aliasing-reduction coefficients c_i of the Layer III butterflies.
constexpr double alias_c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

// Cosines of the 9- and 3-point transforms (degrees in the names).
constexpr double cos10 = 0.984807753012208;
constexpr double cos20 = 0.9396926207859084;
constexpr double cos30 = 0.8660254037844387;
constexpr double cos40 = 0.766044443118978;
constexpr double cos50 = 0.6427876096865394;
constexpr double cos70 = 0.3420201433256688;
constexpr double cos80 = 0.17364817766693041;

struct filterbank_tables {
    // Polyphase window in the order the folding consumes it: U[p] is the sum
    // over i of poly_coef[p][i] * x[poly_offset[p][i]], x the slot's 512
    // samples with the oldest first. The coefficients carry the window, the
    // sign of the fold and the 1/32768 scale. U[0] has only 8 terms.
    double poly_coef[32][16];
    int poly_offset[32][16];
    // The same for U[1..30] two at a time, interleaved: pair q holds
    // U[2q + 1] and U[2q + 2] side by side at each i.
    alignas(16) double poly_pair_coef[15][16][2];
    // The fold makes the two samples of a pair neighbours, the first above
    // the second at even i and below it at odd i: the lower offset of each
    // at i = 0 (even) and i = 1 (odd). Each step of two in i lowers both by
    // 64, the window index rising by 64.
    int poly_pair_low[15][2];
    // With AVX2, U[4r + 1 .. 4r + 4] side by side (U[32] has no terms, its
    // lane is dropped): coefficients, and the offsets of the first lane at
    // i = 0 and i = 1. The fold puts the four samples of a term in a row,
    // descending at even i (read from the mirror) and ascending at odd i.
    alignas(32) double poly_quad_coef[8][16][4];
    int poly_quad_first[8][2];
    // Joining factors 1 / (2 cos(pi (2k+1) / (2N))) of the N-point stages.
    double dct32_c[16], dct16_c[8], dct8_c[4], dct4_c[2], dct2_c;
    // 36-point MDCT: input n of the 18-point transform is long_coef[bt][n][0] *
    // z[fold_index(18, n, 0)] + long_coef[bt][n][1] * z[fold_index(18, n, 1)];
    // the coefficients carry the window, the fold's sign, the pre-scaling
    // 1 / (2 cos(pi (2n+1) / 72)) of the type-IV transform and the 1/9.
    double long_coef[4][18][2];
    double long_twiddle[9];  // 1 / (2 cos(pi (2n+1) / 36))
    // 12-point MDCT, the same over the 12 samples of one short window.
    double short_coef[6][2];
    double short_twiddle[3];  // 1 / (2 cos(pi (2n+1) / 12))
    double alias_cs[8], alias_ca[8];
};

// The Layer III window of a block type at sample j of the 36.
double block_window(int block_type, int j) {
    const double long_w = std::sin(pi / 36 * (j + 0.5));
    switch (block_type) {
        case 1:
            if (j < 18) return long_w;
            if (j < 24) return 1.0;
            if (j < 30) return std::sin(pi / 12 * (j - 18 + 0.5));
            return 0.0;
        case 3:
            if (j < 6) return 0.0;
            if (j < 12) return std::sin(pi / 12 * (j - 6 + 0.5));
            if (j < 18) return 1.0;
            return long_w;
        default:
            return long_w;
    }
}

// Fold of a 2M-point MDCT onto an M-point type-IV transform: fold output n
// takes sign[0] * x[fold_index(M, n, 0)] + sign[1] * x[fold_index(M, n, 1)].
// A constant expression, so that the unrolled transforms read fixed places.
constexpr int fold_index(int m_points, int n, int s) {
    const int h = m_points / 2;
    if (n < h) return s == 0 ? 3 * h - 1 - n : 3 * h + n;
    return s == 0 ? n - h : 3 * h - 1 - n;
}

void mdct_fold(int m_points, int n, int index[2], double sign[2]) {
    const int h = m_points / 2;
    index[0] = fold_index(m_points, n, 0);
    index[1] = fold_index(m_points, n, 1);
    sign[0] = n < h ? -1.0 : 1.0;
    sign[1] = -1.0;
}

filterbank_tables build_tables() {
    filterbank_tables t{};
    const double scale = 1.0 / 32768;
    // Polyphase fold: with Y[n] the windowed sums and the matrix
    // cos((2k+1)(n-16) pi/64), Y[16+p] pairs with Y[16-p] (p < 16), Y[32]
    // with Y[0], and Y[16+p] with -Y[80-p] (p > 16); Y[48] has no weight.
    for (int p = 0; p < 32; ++p) {
        int n_first = 16 + p, n_second = 0;
        double second_sign = 1.0;
        if (p > 0 && p < 16) {
            n_second = 16 - p;
        } else if (p == 16) {
            n_second = 0;
        } else if (p > 16) {
            n_second = 80 - p;
            second_sign = -1.0;
        }
        for (int j = 0; j < 8; ++j) {
            const int i1 = n_first + 64 * j;
            t.poly_coef[p][2 * j] = analysis_window[i1] * scale;
            t.poly_offset[p][2 * j] = 511 - i1;
            if (p == 0) continue;  // U[0] = Y[16] alone; its second terms stay 0
            const int i2 = n_second + 64 * j;
            t.poly_coef[p][2 * j + 1] = second_sign * analysis_window[i2] * scale;
            t.poly_offset[p][2 * j + 1] = 511 - i2;
        }
    }
    for (int q = 0; q < 15; ++q)
        for (int i = 0; i < 16; ++i) {
            for (int h = 0; h < 2; ++h) t.poly_pair_coef[q][i][h] = t.poly_coef[2 * q + 1 + h][i];
            if (i < 2)
                t.poly_pair_low[q][i] =
                    std::min(t.poly_offset[2 * q + 1][i], t.poly_offset[2 * q + 2][i]);
        }
    for (int r = 0; r < 8; ++r) {
        for (int i = 0; i < 16; ++i)
            for (int h = 0; h < 4; ++h) {
                const int p = 4 * r + 1 + h;
                t.poly_quad_coef[r][i][h] = p < 32 ? t.poly_coef[p][i] : 0.0;
            }
        t.poly_quad_first[r][0] = t.poly_offset[4 * r + 1][0];
        t.poly_quad_first[r][1] = t.poly_offset[4 * r + 1][1];
    }
    for (int k = 0; k < 16; ++k) t.dct32_c[k] = 0.5 / std::cos(pi * (2 * k + 1) / 64);
    for (int k = 0; k < 8; ++k) t.dct16_c[k] = 0.5 / std::cos(pi * (2 * k + 1) / 32);
    for (int k = 0; k < 4; ++k) t.dct8_c[k] = 0.5 / std::cos(pi * (2 * k + 1) / 16);
    for (int k = 0; k < 2; ++k) t.dct4_c[k] = 0.5 / std::cos(pi * (2 * k + 1) / 8);
    t.dct2_c = 0.5 / std::cos(pi / 4);

    for (int n = 0; n < 18; ++n) {
        double sign[2];
        int index[2];
        mdct_fold(18, n, index, sign);
        const double pre = 0.5 / std::cos(pi * (2 * n + 1) / 72) / 9;
        for (int bt = 0; bt < 4; ++bt) {
            for (int s = 0; s < 2; ++s) {
                t.long_coef[bt][n][s] = sign[s] * block_window(bt, index[s]) * pre;
            }
        }
    }
    for (int n = 0; n < 9; ++n) t.long_twiddle[n] = 0.5 / std::cos(pi * (2 * n + 1) / 36);
    for (int n = 0; n < 6; ++n) {
        double sign[2];
        int index[2];
        mdct_fold(6, n, index, sign);
        const double pre = 0.5 / std::cos(pi * (2 * n + 1) / 24) / 3;
        for (int s = 0; s < 2; ++s) {
            t.short_coef[n][s] = sign[s] * std::sin(pi / 12 * (index[s] + 0.5)) * pre;
        }
    }
    for (int n = 0; n < 3; ++n) t.short_twiddle[n] = 0.5 / std::cos(pi * (2 * n + 1) / 12);
    for (int i = 0; i < 8; ++i) {
        const double root = std::sqrt(1.0 + alias_c[i] * alias_c[i]);
        t.alias_cs[i] = 1.0 / root;
        t.alias_ca[i] = alias_c[i] / root;
    }
    return t;
}

// Two slots side by side: each lane the same operations as one slot alone.
typedef double slot_pair __attribute__((vector_size(16)));

// Type-III cosine transform of 2 points.
template <typename T>
inline void dct3_2(const T* x, T* X, const filterbank_tables& t) {
    X[0] = x[0] + t.dct2_c * x[1];
    X[1] = x[0] - t.dct2_c * x[1];
}

// Type-III cosine transform of 4 points, X[k] = sum x[n] cos(pi (2k+1) n / 8):
// the even inputs and the sums of neighbouring odd inputs give two 2-point
// transforms, joined by the factors c[k] = 1 / (2 cos(pi (2k+1) / 8)).
template <typename T>
inline void dct3_4(const T* x, T* X, const filterbank_tables& t) {
    const T e[2] = {x[0], x[2]};
    const T o[2] = {x[1], x[3] + x[1]};
    T g[2], q[2];
    dct3_2(e, g, t);
    dct3_2(o, q, t);
    X[0] = g[0] + t.dct4_c[0] * q[0];
    X[3] = g[0] - t.dct4_c[0] * q[0];
    X[1] = g[1] + t.dct4_c[1] * q[1];
    X[2] = g[1] - t.dct4_c[1] * q[1];
}

// Type-III cosine transform of 8 points, X[k] = sum x[n] cos(pi (2k+1) n / 16):
// the even inputs and the sums of neighbouring odd inputs give two 4-point
// transforms, joined by the factors c[k] = 1 / (2 cos(pi (2k+1) / 16)).
template <typename T>
inline void dct3_8(const T* x, T* X, const filterbank_tables& t) {
    const T e[4] = {x[0], x[2], x[4], x[6]};
    const T o[4] = {x[1], x[3] + x[1], x[5] + x[3], x[7] + x[5]};
    T g[4], q[4];
    dct3_4(e, g, t);
    dct3_4(o, q, t);
    X[0] = g[0] + t.dct8_c[0] * q[0];
    X[7] = g[0] - t.dct8_c[0] * q[0];
    X[1] = g[1] + t.dct8_c[1] * q[1];
    X[6] = g[1] - t.dct8_c[1] * q[1];
    X[2] = g[2] + t.dct8_c[2] * q[2];
    X[5] = g[2] - t.dct8_c[2] * q[2];
    X[3] = g[3] + t.dct8_c[3] * q[3];
    X[4] = g[3] - t.dct8_c[3] * q[3];
}

// Type-III cosine transform of 16 points, X[k] = sum x[n] cos(pi (2k+1) n / 32):
// the even inputs and the sums of neighbouring odd inputs give two 8-point
// transforms, joined by the factors c[k] = 1 / (2 cos(pi (2k+1) / 32)).
template <typename T>
inline void dct3_16(const T* x, T* X, const filterbank_tables& t) {
    const T e[8] = {x[0], x[2], x[4], x[6], x[8], x[10], x[12], x[14]};
    const T o[8] = {x[1],        x[3] + x[1],  x[5] + x[3],   x[7] + x[5],
                    x[9] + x[7], x[11] + x[9], x[13] + x[11], x[15] + x[13]};
    T g[8], q[8];
    dct3_8(e, g, t);
    dct3_8(o, q, t);
    X[0] = g[0] + t.dct16_c[0] * q[0];
    X[15] = g[0] - t.dct16_c[0] * q[0];
    X[1] = g[1] + t.dct16_c[1] * q[1];
    X[14] = g[1] - t.dct16_c[1] * q[1];
    X[2] = g[2] + t.dct16_c[2] * q[2];
    X[13] = g[2] - t.dct16_c[2] * q[2];
    X[3] = g[3] + t.dct16_c[3] * q[3];
    X[12] = g[3] - t.dct16_c[3] * q[3];
    X[4] = g[4] + t.dct16_c[4] * q[4];
    X[11] = g[4] - t.dct16_c[4] * q[4];
    X[5] = g[5] + t.dct16_c[5] * q[5];
    X[10] = g[5] - t.dct16_c[5] * q[5];
    X[6] = g[6] + t.dct16_c[6] * q[6];
    X[9] = g[6] - t.dct16_c[6] * q[6];
    X[7] = g[7] + t.dct16_c[7] * q[7];
    X[8] = g[7] - t.dct16_c[7] * q[7];
}

// Type-III cosine transform of 32 points, X[k] = sum x[n] cos(pi (2k+1) n / 64):
// the even inputs and the sums of neighbouring odd inputs give two 16-point
// transforms, joined by the factors c[k] = 1 / (2 cos(pi (2k+1) / 64)).
template <typename T>
inline void dct3_32(const T* x, T* X, const filterbank_tables& t) {
    const T e[16] = {x[0],  x[2],  x[4],  x[6],  x[8],  x[10], x[12], x[14],
                     x[16], x[18], x[20], x[22], x[24], x[26], x[28], x[30]};
    const T o[16] = {x[1],          x[3] + x[1],   x[5] + x[3],   x[7] + x[5],
                     x[9] + x[7],   x[11] + x[9],  x[13] + x[11], x[15] + x[13],
                     x[17] + x[15], x[19] + x[17], x[21] + x[19], x[23] + x[21],
                     x[25] + x[23], x[27] + x[25], x[29] + x[27], x[31] + x[29]};
    T g[16], q[16];
    dct3_16(e, g, t);
    dct3_16(o, q, t);
    X[0] = g[0] + t.dct32_c[0] * q[0];
    X[31] = g[0] - t.dct32_c[0] * q[0];
    X[1] = g[1] + t.dct32_c[1] * q[1];
    X[30] = g[1] - t.dct32_c[1] * q[1];
    X[2] = g[2] + t.dct32_c[2] * q[2];
    X[29] = g[2] - t.dct32_c[2] * q[2];
    X[3] = g[3] + t.dct32_c[3] * q[3];
    X[28] = g[3] - t.dct32_c[3] * q[3];
    X[4] = g[4] + t.dct32_c[4] * q[4];
    X[27] = g[4] - t.dct32_c[4] * q[4];
    X[5] = g[5] + t.dct32_c[5] * q[5];
    X[26] = g[5] - t.dct32_c[5] * q[5];
    X[6] = g[6] + t.dct32_c[6] * q[6];
    X[25] = g[6] - t.dct32_c[6] * q[6];
    X[7] = g[7] + t.dct32_c[7] * q[7];
    X[24] = g[7] - t.dct32_c[7] * q[7];
    X[8] = g[8] + t.dct32_c[8] * q[8];
    X[23] = g[8] - t.dct32_c[8] * q[8];
    X[9] = g[9] + t.dct32_c[9] * q[9];
    X[22] = g[9] - t.dct32_c[9] * q[9];
    X[10] = g[10] + t.dct32_c[10] * q[10];
    X[21] = g[10] - t.dct32_c[10] * q[10];
    X[11] = g[11] + t.dct32_c[11] * q[11];
    X[20] = g[11] - t.dct32_c[11] * q[11];
    X[12] = g[12] + t.dct32_c[12] * q[12];
    X[19] = g[12] - t.dct32_c[12] * q[12];
    X[13] = g[13] + t.dct32_c[13] * q[13];
    X[18] = g[13] - t.dct32_c[13] * q[13];
    X[14] = g[14] + t.dct32_c[14] * q[14];
    X[17] = g[14] - t.dct32_c[14] * q[14];
    X[15] = g[15] + t.dct32_c[15] * q[15];
    X[16] = g[15] - t.dct32_c[15] * q[15];
}

// Type-II cosine transform of 9 points, X[k] = sum x[n] cos(pi (2n+1) k / 18),
// on the sums and differences of the mirrored inputs.
template <typename T>
inline void dct2_9(const T* x, T* X) {
    const T t0 = x[0] + x[8], t1 = x[1] + x[7], t2 = x[2] + x[6], t3 = x[3] + x[5];
    const T r0 = x[0] - x[8], r1 = x[1] - x[7], r2 = x[2] - x[6], r3 = x[3] - x[5];
    const T m = x[4];
    X[0] = t0 + t1 + t2 + t3 + m;
    X[2] = t0 * cos20 + 0.5 * t1 - t2 * cos80 - t3 * cos40 - m;
    X[4] = t0 * cos40 - 0.5 * t1 - t2 * cos20 + t3 * cos80 + m;
    X[6] = 0.5 * (t0 + t2 + t3) - t1 - m;
    X[8] = t0 * cos80 - 0.5 * t1 + t2 * cos40 - t3 * cos20 + m;
    X[1] = r0 * cos10 + r1 * cos30 + r2 * cos50 + r3 * cos70;
    X[3] = (r0 - r2 - r3) * cos30;
    X[5] = r0 * cos50 - r1 * cos30 - r2 * cos70 + r3 * cos10;
    X[7] = r0 * cos70 - r1 * cos30 + r2 * cos10 - r3 * cos50;
}

// Type-II cosine transform of 3 points.
inline void dct2_3(const double* x, double* X) {
    X[0] = x[0] + x[1] + x[2];
    X[1] = (x[0] - x[2]) * cos30;
    X[2] = 0.5 * (x[0] + x[2]) - x[1];
}

// 36-point MDCT of z (18 previous then 18 new samples) into 18 lines. The
// folded, pre-scaled inputs v feed an 18-point type-II transform (two 9-point
// ones on mirrored sums and scaled differences); adding neighbouring outputs
// completes the type-IV transform the MDCT reduces to.
// (Also two subbands side by side, T a slot_pair: each lane the same
// operations.)
template <typename T>
void mdct_long(const T* z, int block_type, T* out, const filterbank_tables& t) {
    const double(*coef)[2] = t.long_coef[block_type];
    T v[18];
#pragma GCC unroll 18
    for (int n = 0; n < 18; ++n) {
        v[n] = coef[n][0] * z[fold_index(18, n, 0)] + coef[n][1] * z[fold_index(18, n, 1)];
    }
    T s[9], d[9];
    for (int n = 0; n < 9; ++n) {
        s[n] = v[n] + v[17 - n];
        d[n] = (v[n] - v[17 - n]) * t.long_twiddle[n];
    }
    T even[9], odd[10];
    dct2_9(s, even);
    dct2_9(d, odd);
    odd[9] = T{};
    T y[19];
    for (int k = 0; k < 9; ++k) {
        y[2 * k] = even[k];
        y[2 * k + 1] = odd[k] + odd[k + 1];
    }
    y[18] = T{};
    for (int m = 0; m < 18; ++m) out[m] = y[m] + y[m + 1];
}

// 12-point MDCT of the 12 samples z of one short window into 6 lines, written
// to out[0], out[3], ..., out[15] (interleaved by window).
void mdct_short(const double* z, double* out, const filterbank_tables& t) {
    double v[6];
    for (int n = 0; n < 6; ++n) {
        v[n] = t.short_coef[n][0] * z[fold_index(6, n, 0)] +
               t.short_coef[n][1] * z[fold_index(6, n, 1)];
    }
    const double s[3] = {v[0] + v[5], v[1] + v[4], v[2] + v[3]};
    const double d[3] = {(v[0] - v[5]) * t.short_twiddle[0], (v[1] - v[4]) * t.short_twiddle[1],
                         (v[2] - v[3]) * t.short_twiddle[2]};
    double even[3], odd[3];
    dct2_3(s, even);
    dct2_3(d, odd);
    const double y[6] = {even[0], odd[0] + odd[1], even[1], odd[1] + odd[2], even[2], odd[2]};
    out[0] = y[0] + y[1];
    out[3] = y[1] + y[2];
    out[6] = y[2] + y[3];
    out[9] = y[3] + y[4];
    out[12] = y[4] + y[5];
    out[15] = y[5];
}

// A frame's samples of one channel as doubles: slot s of granule gr reads
// x + 32 (18 gr + s), x[0..count - 1] with the oldest first; mirror[-m] is
// x[m], so that a pair of neighbours read from the mirror comes swapped.
struct frame_samples {
    double* x;
    double* reversed;
    int count;
};

frame_samples load_frame_samples(const float* pcm, int granules, double (*buffer)[2 * 576 + 480]) {
    frame_samples f{buffer[0], buffer[1], 576 * granules + 480};
#ifdef __SSE2__
    // Four at a time; count is a multiple of 4 and both buffers 16-byte aligned.
    for (int m = 0; m < f.count; m += 4) {
        const __m128 v = _mm_loadu_ps(pcm + m);
        const __m128d a = _mm_cvtps_pd(v), b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        _mm_store_pd(f.x + m, a);
        _mm_store_pd(f.x + m + 2, b);
        _mm_store_pd(f.reversed + f.count - 2 - m, _mm_shuffle_pd(a, a, 1));
        _mm_store_pd(f.reversed + f.count - 4 - m, _mm_shuffle_pd(b, b, 1));
    }
#else
    for (int m = 0; m < f.count; ++m) f.x[m] = f.reversed[f.count - 1 - m] = pcm[m];
#endif
    return f;
}

// U[0] of the slots at x and x + 32, in lanes 0 and 1.
inline slot_pair first_pair_sum(const double* x, const filterbank_tables& t) {
    const double* c = t.poly_coef[0];
    const int* o = t.poly_offset[0];
    slot_pair sum{};
    for (int i = 0; i < 16; i += 2) sum += c[i] * slot_pair{x[o[i]], x[o[i] + 32]};
    return sum;
}

// The 32 folded sums of the two slots at x and x + 32 (mirror[-m] = x[m]),
// slot n in lane n of u[p]; the slots' subband samples are their type-III
// cosine transforms. Each lane adds the double products in the order of the
// coefficient table.
void polyphase_pair_sums(const double* x, const double* mirror, slot_pair u[32],
                         const filterbank_tables& t) {
    auto sum_of = [&](int p, int terms, int step) {
        const double* c = t.poly_coef[p];
        const int* o = t.poly_offset[p];
        slot_pair sum{};
        for (int i = 0; i < terms; i += step) sum += c[i] * slot_pair{x[o[i]], x[o[i] + 32]};
        return sum;
    };
    u[0] = first_pair_sum(x, t);
    u[31] = sum_of(31, 16, 1);
#ifdef __SSE2__
    // U[2q + 1] and U[2q + 2] of one slot per register, the first in the
    // low lane; six chains (three pairs, both slots) side by side so that
    // the additions of one need not wait on each other. The pair of an even
    // term is read from the mirror, which swaps it.
    constexpr int group = 3;
    for (int q = 0; q < 15; q += group) {
        __m128d sum[group][2];
        for (int g = 0; g < group; ++g) sum[g][0] = sum[g][1] = _mm_setzero_pd();
        for (int j = 0; j < 8; ++j) {
            for (int g = 0; g < group; ++g) {
                const double(*c)[2] = t.poly_pair_coef[q + g];
                const int even = t.poly_pair_low[q + g][0] - 64 * j;
                const int odd = t.poly_pair_low[q + g][1] - 64 * j;
                const __m128d ce = _mm_load_pd(c[2 * j]), co = _mm_load_pd(c[2 * j + 1]);
                for (int s = 0; s < 2; ++s) {
                    const __m128d a = _mm_loadu_pd(mirror - 32 * s - even - 1);
                    sum[g][s] = _mm_add_pd(sum[g][s], _mm_mul_pd(ce, a));
                    const __m128d b = _mm_loadu_pd(x + 32 * s + odd);
                    sum[g][s] = _mm_add_pd(sum[g][s], _mm_mul_pd(co, b));
                }
            }
        }
        for (int g = 0; g < group; ++g) {
            u[2 * (q + g) + 1] = _mm_unpacklo_pd(sum[g][0], sum[g][1]);
            u[2 * (q + g) + 2] = _mm_unpackhi_pd(sum[g][0], sum[g][1]);
        }
    }
#else
    (void)mirror;
    for (int p = 1; p < 31; ++p) u[p] = sum_of(p, 16, 1);
#endif
}

#ifdef VIRN_WIDE_KERNEL
// The polyphase sums U[4q + 1 .. 4q + 4] (a quad q a register) of the quads
// r .. r + GROUP - 1 for SLOTS consecutive slots, into sum[quad][slot]: the
// chains of all of them side by side, each lane the products of
// polyphase_pair_sums added in the same order.
template <int GROUP, int SLOTS>
__attribute__((target("avx2"))) inline void quad_sums(const double* x, const double* mirror,
                                                      const filterbank_tables& t, int r,
                                                      __m256d (*sum)[SLOTS]) {
    for (int g = 0; g < GROUP; ++g)
        for (int s = 0; s < SLOTS; ++s) sum[g][s] = _mm256_setzero_pd();
    for (int j = 0; j < 8; ++j) {
        for (int g = 0; g < GROUP; ++g) {
            const double(*c)[4] = t.poly_quad_coef[r + g];
            const int even = t.poly_quad_first[r + g][0] - 64 * j;
            const int odd = t.poly_quad_first[r + g][1] - 64 * j;
            const __m256d ce = _mm256_load_pd(c[2 * j]), co = _mm256_load_pd(c[2 * j + 1]);
            for (int s = 0; s < SLOTS; ++s) {
                const __m256d a = _mm256_loadu_pd(mirror - 32 * s - even);
                sum[g][s] = _mm256_add_pd(sum[g][s], _mm256_mul_pd(ce, a));
                const __m256d b = _mm256_loadu_pd(x + 32 * s + odd);
                sum[g][s] = _mm256_add_pd(sum[g][s], _mm256_mul_pd(co, b));
            }
        }
    }
}

// polyphase_pair_sums with AVX2: four sums of one slot per register, eight
// chains (four registers, both slots) side by side; each lane the same
// products added in the same order.
__attribute__((target("avx2"))) void polyphase_pair_sums_wide(const double* x, const double* mirror,
                                                              slot_pair u[32],
                                                              const filterbank_tables& t) {
    u[0] = first_pair_sum(x, t);
    constexpr int group = 4;
    for (int r = 0; r < 8; r += group) {
        __m256d sum[group][2];
        quad_sums<group, 2>(x, mirror, t, r, sum);
        for (int g = 0; g < group; ++g) {
            // Lanes {p, p + 1, p + 2, p + 3} of both slots into slot pairs.
            const __m256d low = _mm256_unpacklo_pd(sum[g][0], sum[g][1]);
            const __m256d high = _mm256_unpackhi_pd(sum[g][0], sum[g][1]);
            const int p = 4 * (r + g) + 1;
            u[p] = _mm256_castpd256_pd128(low);
            u[p + 1] = _mm256_castpd256_pd128(high);
            u[p + 2] = _mm256_extractf128_pd(low, 1);
            if (p + 3 < 32) u[p + 3] = _mm256_extractf128_pd(high, 1);
        }
    }
    _mm256_zeroupper();
}
#endif

// Two consecutive slots of 32 subband samples each, their transforms side
// by side.
void polyphase_slot_pair(const frame_samples& f, int slot, bool wide, double* subband0,
                         double* subband1, const filterbank_tables& t) {
    slot_pair u[32], v[32];
    const double* x = f.x + 32 * slot;
    const double* mirror = f.reversed + f.count - 1 - 32 * slot;
#ifdef VIRN_WIDE_KERNEL
    if (wide)
        polyphase_pair_sums_wide(x, mirror, u, t);
    else
#else
    (void)wide;
#endif
        polyphase_pair_sums(x, mirror, u, t);
    dct3_32(u, v, t);
    for (int n = 0; n < 32; ++n) {
        subband0[n] = v[n][0];
        subband1[n] = v[n][1];
    }
}

#ifdef VIRN_WIDE_KERNEL
// Four slots or four bands side by side (AVX2 only).
typedef double lane_quad __attribute__((vector_size(32)));

// Rows a[0..3] of a 4 x 4 block into its columns.
__attribute__((target("avx2"))) inline void transpose_four(const __m256d a[4], __m256d out[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(a[0], a[1]), t1 = _mm256_unpackhi_pd(a[0], a[1]);
    const __m256d t2 = _mm256_unpacklo_pd(a[2], a[3]), t3 = _mm256_unpackhi_pd(a[2], a[3]);
    out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Four consecutive slots from `slot` with AVX2 into fresh[0..3], the odd
// subbands of the second and fourth negated: the sums of polyphase_pair_sums_wide
// for all four slots (eight chains: two registers of sums, four slots), turned
// into one slot a lane for the transform.
__attribute__((target("avx2"), flatten)) void polyphase_slot_quad(const frame_samples& f, int slot,
                                                                  double (*fresh)[32],
                                                                  const filterbank_tables& t) {
    const double* x = f.x + 32 * slot;
    const double* mirror = f.reversed + f.count - 1 - 32 * slot;
    lane_quad u[33], v[32];
    {
        const double* c = t.poly_coef[0];
        const int* o = t.poly_offset[0];
        lane_quad sum{};
        for (int i = 0; i < 16; i += 2)
            sum += c[i] * lane_quad{x[o[i]], x[o[i] + 32], x[o[i] + 64], x[o[i] + 96]};
        u[0] = sum;
    }
    constexpr int group = 2;
    for (int r = 0; r < 8; r += group) {
        __m256d sum[group][4];
        quad_sums<group, 4>(x, mirror, t, r, sum);
        // U[p..p+3] of each slot into U[p], ..., U[p+3] of the four slots
        // (U[32] lands in u[32], unused).
        for (int g = 0; g < group; ++g) {
            __m256d columns[4];
            transpose_four(sum[g], columns);
            for (int l = 0; l < 4; ++l) u[4 * (r + g) + 1 + l] = columns[l];
        }
    }
    dct3_32(u, v, t);
    const __m256d odd_signs = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
    for (int n = 0; n < 32; n += 4) {
        __m256d rows[4];
        transpose_four(reinterpret_cast<const __m256d*>(v + n), rows);
        for (int s = 0; s < 4; ++s) {
            const __m256d out = s & 1 ? _mm256_xor_pd(rows[s], odd_signs) : rows[s];
            _mm256_storeu_pd(fresh[s] + n, out);
        }
    }
    _mm256_zeroupper();
}

// mdct_long of bands k..k+3 with AVX2, one band per lane, into their 72 lines
// from band.
__attribute__((target("avx2"), flatten)) void mdct_long_four(const double (*previous)[32],
                                                             const double (*fresh)[32], int k,
                                                             int block_type, double* band,
                                                             const filterbank_tables& t) {
    lane_quad z[36], out[18];
    for (int j = 0; j < 18; ++j) {
        z[j] = _mm256_loadu_pd(previous[j] + k);
        z[18 + j] = _mm256_loadu_pd(fresh[j] + k);
    }
    mdct_long(z, block_type, out, t);
    // Lines m..m+3 of the four bands by a transpose, the last two one by one.
    for (int m = 0; m < 16; m += 4) {
        __m256d rows[4];
        transpose_four(reinterpret_cast<const __m256d*>(out + m), rows);
        for (int l = 0; l < 4; ++l) _mm256_storeu_pd(band + 18 * l + m, rows[l]);
    }
    for (int m = 16; m < 18; ++m)
        for (int l = 0; l < 4; ++l) band[18 * l + m] = out[m][l];
    _mm256_zeroupper();
}
#endif

// Zeros the 18 lines of a band (stores, where a loop would become a string
// instruction slow to start).
inline void zero_lines(double* band) {
#ifdef __SSE2__
    for (int m = 0; m < 18; m += 2) _mm_storeu_pd(band + m, _mm_setzero_pd());
#else
    for (int m = 0; m < 18; ++m) band[m] = 0.0;
#endif
}

// The eight aliasing-reduction butterflies across the boundary below band:
// lines band[-1 - i] and band[i].
inline void alias_butterflies(double* band, const filterbank_tables& t) {
#ifdef __SSE2__
    // Two butterflies at a time, the lower lines read and written swapped.
    for (int i = 0; i < 8; i += 2) {
        const __m128d cs = _mm_loadu_pd(t.alias_cs + i), ca = _mm_loadu_pd(t.alias_ca + i);
        const __m128d below = _mm_loadu_pd(band - 2 - i);
        const __m128d lo = _mm_shuffle_pd(below, below, 1), hi = _mm_loadu_pd(band + i);
        const __m128d new_lo = _mm_add_pd(_mm_mul_pd(lo, cs), _mm_mul_pd(hi, ca));
        _mm_storeu_pd(band - 2 - i, _mm_shuffle_pd(new_lo, new_lo, 1));
        _mm_storeu_pd(band + i, _mm_sub_pd(_mm_mul_pd(hi, cs), _mm_mul_pd(lo, ca)));
    }
#else
    for (int i = 0; i < 8; ++i) {
        const double lo = band[-1 - i], hi = band[i];
        band[-1 - i] = lo * t.alias_cs[i] + hi * t.alias_ca[i];
        band[i] = hi * t.alias_cs[i] - lo * t.alias_ca[i];
    }
#endif
}

int clamp_band(int b) {
    return b < 0 ? 0 : (b > 31 ? 31 : b);
}

// Multiplies the 18 new samples of subbands first..last (clamped to 0..31) by gain[b].
void scale_bands(double (*slots)[32], int first, int last, const double* gain) {
    if (first > last || last < 0 || first > 31) return;
    first = clamp_band(first);
    last = clamp_band(last);
    for (int s = 0; s < 18; ++s) {
        for (int b = first; b <= last; ++b) slots[s][b] *= gain[b];
    }
}

void filterbank_channel(filterbank_state* fb, const filterbank_inputs& in, int ch, const float* pcm,
                        int granules, double xr[2][2][576], const filterbank_tables& t) {
    double(*history)[18][32] = fb->subband_history[ch];
    const bool wide = in.wide;
    const frame_samples samples = load_frame_samples(pcm, granules, fb->samples);
    for (int gr = 0; gr < granules; ++gr) {
        double(*fresh)[32] = history[1 - gr];
        const double(*previous)[32] = history[gr];
        int s = 0;
#ifdef VIRN_WIDE_KERNEL
        if (wide)
            for (; s + 4 <= 18; s += 4) polyphase_slot_quad(samples, 18 * gr + s, fresh + s, t);
#endif
        for (; s < 18; s += 2) {
            polyphase_slot_pair(samples, 18 * gr + s, wide, fresh[s], fresh[s + 1], t);
            for (int b = 1; b < 32; b += 2) fresh[s + 1][b] = -fresh[s + 1][b];
        }
        if (in.filter_type == 0) {
            scale_bands(fresh, in.highpass_first, in.highpass_last, in.highpass_gain);
            scale_bands(fresh, in.lowpass_first, in.lowpass_last, in.lowpass_gain);
        }

        const granule_info& info = in.side->granules[gr][ch];
        // Block types outside 0..3 are treated as normal long blocks.
        const int block_type = (info.block_type >= 0 && info.block_type <= 3) ? info.block_type : 0;
        double* lines = xr[gr][ch];
        auto band_type = [&](int k) { return (info.mixed_block_flag && k < 2) ? 0 : block_type; };
        auto zeroed = [&](int k) { return k >= in.lowpass_band || k <= in.highpass_band; };
        // The bands from k on (at most `most`) that share k's long window.
        auto long_run = [&](int k, int bt, int most) {
            int n = 0;
            while (n < most && k + n < 32 && !zeroed(k + n) && band_type(k + n) == bt) ++n;
            return n;
        };
        int done_until = 0;  // bands below were transformed with an earlier one
        for (int k = 0; k < 32; ++k) {
            const int bt = band_type(k);
            double* band = lines + 18 * k;
            if (k < done_until) {
#ifdef VIRN_WIDE_KERNEL
            } else if (wide && bt != 2 && long_run(k, bt, 4) == 4) {
                mdct_long_four(previous, fresh, k, bt, band, t);
                done_until = k + 4;
#endif
            } else if (zeroed(k)) {
                zero_lines(band);
            } else if (bt != 2 && long_run(k, bt, 2) == 2) {
                // Two long bands of one window side by side.
                slot_pair z[36], out[18];
                for (int j = 0; j < 18; ++j) {
                    z[j] = slot_pair{previous[j][k], previous[j][k + 1]};
                    z[18 + j] = slot_pair{fresh[j][k], fresh[j][k + 1]};
                }
                mdct_long(z, bt, out, t);
                for (int m = 0; m < 18; ++m) {
                    band[m] = out[m][0];
                    band[18 + m] = out[m][1];
                }
                done_until = k + 2;
            } else {
                double z[36];
                for (int j = 0; j < 18; ++j) {
                    z[j] = previous[j][k];
                    z[18 + j] = fresh[j][k];
                }
                if (bt == 2) {
                    for (int w = 0; w < 3; ++w) mdct_short(z + 6 + 6 * w, band + w, t);
                } else {
                    mdct_long(z, bt, band, t);
                }
            }
            if (bt != 2 && k > 0) alias_butterflies(band, t);
        }
    }
    if (granules == 1) {
        for (int s = 0; s < 18; ++s) {
            for (int b = 0; b < 32; ++b) history[0][s][b] = history[1][s][b];
        }
    }
}

// Built once per process, before the first transform.
filterbank_tables shared_tables;
pthread_once_t shared_tables_once = PTHREAD_ONCE_INIT;

void build_shared_tables() {
    shared_tables = build_tables();
}

}  // namespace

void filterbank_mdct(filterbank_state* fb, const filterbank_inputs& in, const float* ch0,
                     const float* ch1, double xr[2][2][576]) {
    pthread_once(&shared_tables_once, build_shared_tables);
    const filterbank_tables& tables = shared_tables;
    const int granules = in.granules_per_frame >= 2 ? 2 : 1;
    const int channels = in.channels_out >= 2 ? 2 : 1;
    for (int ch = 0; ch < channels; ++ch) {
        filterbank_channel(fb, in, ch, ch == 0 ? ch0 : ch1, granules, xr, tables);
    }
}

}  // namespace virn
