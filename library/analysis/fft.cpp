// SPDX-License-Identifier: BSD-2-Clause
// Windowed fast Hartley transforms (1024 and 256 points) of the
// psychoacoustic model, in 32-bit floats.
//
// Output: H[k] = sum_n w[n] x[n] (cos(2 pi n k / N) + sin(2 pi n k / N)),
// k = 0..N-1 in natural order. Windowing, the bit-reversed reordering and the
// first radix-4 pass are one loop; the remaining radix-4 passes run in place.
#include "fft.h"

#include <pthread.h>

#include <cmath>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace virn {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr float sqrt2 = 1.41421356237309504880f;

// Entry j is j with its 8 bits reversed.
constexpr unsigned char make_reverse(int j) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
        if (j & (1 << b)) r |= 0x80 >> b;
    return static_cast<unsigned char>(r);
}

struct reverse_table {
    unsigned char v[256];
};

constexpr reverse_table make_reverse_table() {
    reverse_table t{};
    for (int j = 0; j < 256; ++j) t.v[j] = make_reverse(j);
    return t;
}

constexpr reverse_table bit_reverse = make_reverse_table();

// (cos, sin) of the base angle of each pass: pi/8, pi/32, pi/128, pi/512.
const float fht_twiddle[4][2] = {
    {0.9238795042037964f, 0.3826834261417389f},
    {0.9951847195625305f, 0.0980171412229538f},
    {0.99969881772995f, 0.024541229009628296f},
    {0.999981164932251f, 0.006135884672403336f},
};

// Twiddles of each pass by i (1..128): (c1, s1) = (cos i theta, sin i
// theta) as the rotation by the pass's base angle reaches them, one float
// rotation per i, and (c2, s2) the double angle made from them.
struct fht_twiddles {
    float c1[4][129], s1[4][129], c2[4][129], s2[4][129];
};

fht_twiddles twiddles;
pthread_once_t twiddles_once = PTHREAD_ONCE_INIT;

void build_twiddles() {
    for (int pass = 0; pass < 4; ++pass) {
        const float* tw = fht_twiddle[pass];
        float c1 = tw[0], s1 = tw[1];
        for (int i = 1; i <= 128; ++i) {
            twiddles.c1[pass][i] = c1;
            twiddles.s1[pass][i] = s1;
            twiddles.c2[pass][i] = 1 - (2 * s1) * s1;
            twiddles.s2[pass][i] = (2 * s1) * c1;
            const float c = c1;
            c1 = c * tw[0] - s1 * tw[1];
            s1 = c * tw[1] + s1 * tw[0];
        }
    }
}

// The butterflies of element i (and k - i) of one group of a pass.
inline void fht_butterfly(float* fi, float* gi, int k, float c1, float s1, float c2, float s2) {
    const int k2 = 2 * k, k3 = 3 * k;
    float b = s2 * fi[k] - c2 * gi[k];
    float a = c2 * fi[k] + s2 * gi[k];
    const float f1 = fi[0] - a, f0 = fi[0] + a;
    const float g1 = gi[0] - b, g0 = gi[0] + b;
    b = s2 * fi[k3] - c2 * gi[k3];
    a = c2 * fi[k3] + s2 * gi[k3];
    const float f3 = fi[k2] - a, f2 = fi[k2] + a;
    const float g3 = gi[k2] - b, g2 = gi[k2] + b;
    b = s1 * f2 - c1 * g3;
    a = c1 * f2 + s1 * g3;
    fi[k2] = f0 - a;
    fi[0] = f0 + a;
    gi[k3] = g1 - b;
    gi[k] = g1 + b;
    b = c1 * g2 - s1 * f3;
    a = s1 * g2 + c1 * f3;
    gi[k2] = g0 - a;
    gi[0] = g0 + a;
    fi[k3] = f1 - b;
    fi[k] = f1 + b;
}

#ifdef __SSE2__
// Four consecutive elements from i (with k - i down to k - i - 3; g points
// at k - i - 3) at once, each lane the scalar butterfly's operations in its
// order. The two sets of four never overlap for i + 3 < k / 2.
inline __m128 reversed(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// With tail, lane 3 (element k / 2, the same element on both sides) is
// written back as it was: three elements at once.
template <bool tail>
inline void fht_butterfly4(float* fi, float* g, int k, __m128 c1, __m128 s1, __m128 c2, __m128 s2) {
    const __m128 keep = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    auto kept = [keep](__m128 v, __m128 was) {
        return tail ? _mm_or_ps(_mm_and_ps(keep, v), _mm_andnot_ps(keep, was)) : v;
    };
    const int k2 = 2 * k, k3 = 3 * k;
    const __m128 fk = _mm_loadu_ps(fi + k), gk = reversed(_mm_loadu_ps(g + k));
    __m128 b = _mm_sub_ps(_mm_mul_ps(s2, fk), _mm_mul_ps(c2, gk));
    __m128 a = _mm_add_ps(_mm_mul_ps(c2, fk), _mm_mul_ps(s2, gk));
    const __m128 fz = _mm_loadu_ps(fi), gz = reversed(_mm_loadu_ps(g));
    const __m128 f1 = _mm_sub_ps(fz, a), f0 = _mm_add_ps(fz, a);
    const __m128 g1 = _mm_sub_ps(gz, b), g0 = _mm_add_ps(gz, b);
    const __m128 fk3 = _mm_loadu_ps(fi + k3), gk3 = reversed(_mm_loadu_ps(g + k3));
    b = _mm_sub_ps(_mm_mul_ps(s2, fk3), _mm_mul_ps(c2, gk3));
    a = _mm_add_ps(_mm_mul_ps(c2, fk3), _mm_mul_ps(s2, gk3));
    const __m128 fk2 = _mm_loadu_ps(fi + k2), gk2 = reversed(_mm_loadu_ps(g + k2));
    const __m128 f3 = _mm_sub_ps(fk2, a), f2 = _mm_add_ps(fk2, a);
    const __m128 g3 = _mm_sub_ps(gk2, b), g2 = _mm_add_ps(gk2, b);
    b = _mm_sub_ps(_mm_mul_ps(s1, f2), _mm_mul_ps(c1, g3));
    a = _mm_add_ps(_mm_mul_ps(c1, f2), _mm_mul_ps(s1, g3));
    _mm_storeu_ps(fi + k2, kept(_mm_sub_ps(f0, a), fk2));
    _mm_storeu_ps(fi, kept(_mm_add_ps(f0, a), fz));
    _mm_storeu_ps(g + k3, reversed(kept(_mm_sub_ps(g1, b), gk3)));
    _mm_storeu_ps(g + k, reversed(kept(_mm_add_ps(g1, b), gk)));
    b = _mm_sub_ps(_mm_mul_ps(c1, g2), _mm_mul_ps(s1, f3));
    a = _mm_add_ps(_mm_mul_ps(s1, g2), _mm_mul_ps(c1, f3));
    _mm_storeu_ps(g + k2, reversed(kept(_mm_sub_ps(g0, a), gk2)));
    _mm_storeu_ps(g, reversed(kept(_mm_add_ps(g0, a), gz)));
    _mm_storeu_ps(fi + k3, kept(_mm_sub_ps(f1, b), fk3));
    _mm_storeu_ps(fi + k, kept(_mm_add_ps(f1, b), fk));
}
#endif

#ifdef __SSE2__
// The pass with k = 4 over four groups of 16 at a time, lane g the group:
// the groups are transposed into 16 registers of element j, the pass's
// operations run on whole registers in the scalar order (elements 0 and 2
// without twiddle, then element 1 with 3), and the result goes back.
void fht_pass4_four_groups(float* data, int len) {
    const fht_twiddles& t = twiddles;
    const __m128 c1 = _mm_set1_ps(t.c1[0][1]), s1 = _mm_set1_ps(t.s1[0][1]);
    const __m128 c2 = _mm_set1_ps(t.c2[0][1]), s2 = _mm_set1_ps(t.s2[0][1]);
    const __m128 root2 = _mm_set1_ps(sqrt2);
    for (float* r = data; r < data + len; r += 64) {
        __m128 e[16];
        for (int q = 0; q < 4; ++q) {
            __m128 a = _mm_loadu_ps(r + 4 * q), b = _mm_loadu_ps(r + 16 + 4 * q);
            __m128 c = _mm_loadu_ps(r + 32 + 4 * q), d = _mm_loadu_ps(r + 48 + 4 * q);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            e[4 * q] = a;
            e[4 * q + 1] = b;
            e[4 * q + 2] = c;
            e[4 * q + 3] = d;
        }
        __m128 f1 = _mm_sub_ps(e[0], e[4]), f0 = _mm_add_ps(e[0], e[4]);
        __m128 f3 = _mm_sub_ps(e[8], e[12]), f2 = _mm_add_ps(e[8], e[12]);
        e[8] = _mm_sub_ps(f0, f2);
        e[0] = _mm_add_ps(f0, f2);
        e[12] = _mm_sub_ps(f1, f3);
        e[4] = _mm_add_ps(f1, f3);
        f1 = _mm_sub_ps(e[2], e[6]);
        f0 = _mm_add_ps(e[2], e[6]);
        f3 = _mm_mul_ps(root2, e[14]);
        f2 = _mm_mul_ps(root2, e[10]);
        e[10] = _mm_sub_ps(f0, f2);
        e[2] = _mm_add_ps(f0, f2);
        e[14] = _mm_sub_ps(f1, f3);
        e[6] = _mm_add_ps(f1, f3);
        __m128 b = _mm_sub_ps(_mm_mul_ps(s2, e[5]), _mm_mul_ps(c2, e[7]));
        __m128 a = _mm_add_ps(_mm_mul_ps(c2, e[5]), _mm_mul_ps(s2, e[7]));
        f1 = _mm_sub_ps(e[1], a);
        f0 = _mm_add_ps(e[1], a);
        const __m128 g1 = _mm_sub_ps(e[3], b), g0 = _mm_add_ps(e[3], b);
        b = _mm_sub_ps(_mm_mul_ps(s2, e[13]), _mm_mul_ps(c2, e[15]));
        a = _mm_add_ps(_mm_mul_ps(c2, e[13]), _mm_mul_ps(s2, e[15]));
        f3 = _mm_sub_ps(e[9], a);
        f2 = _mm_add_ps(e[9], a);
        const __m128 g3 = _mm_sub_ps(e[11], b), g2 = _mm_add_ps(e[11], b);
        b = _mm_sub_ps(_mm_mul_ps(s1, f2), _mm_mul_ps(c1, g3));
        a = _mm_add_ps(_mm_mul_ps(c1, f2), _mm_mul_ps(s1, g3));
        e[9] = _mm_sub_ps(f0, a);
        e[1] = _mm_add_ps(f0, a);
        e[15] = _mm_sub_ps(g1, b);
        e[7] = _mm_add_ps(g1, b);
        b = _mm_sub_ps(_mm_mul_ps(c1, g2), _mm_mul_ps(s1, f3));
        a = _mm_add_ps(_mm_mul_ps(s1, g2), _mm_mul_ps(c1, f3));
        e[11] = _mm_sub_ps(g0, a);
        e[3] = _mm_add_ps(g0, a);
        e[13] = _mm_sub_ps(f1, b);
        e[5] = _mm_add_ps(f1, b);
        for (int q = 0; q < 4; ++q) {
            __m128 a0 = e[4 * q], b0 = e[4 * q + 1], c0 = e[4 * q + 2], d0 = e[4 * q + 3];
            _MM_TRANSPOSE4_PS(a0, b0, c0, d0);
            _mm_storeu_ps(r + 4 * q, a0);
            _mm_storeu_ps(r + 16 + 4 * q, b0);
            _mm_storeu_ps(r + 32 + 4 * q, c0);
            _mm_storeu_ps(r + 48 + 4 * q, d0);
        }
    }
}
#endif

// Radix-4 passes over 2n floats whose first pass (groups of four) is done;
// four_at_once takes elements four at a time where they fit.
void fht_passes(float* data, int n, bool four_at_once) {
    (void)four_at_once;  // the plain passes take one element at a time either way
    const int len = 2 * n;
    int k = 4, pass = 0;
#ifdef __SSE2__
    if (four_at_once && len % 64 == 0) {
        fht_pass4_four_groups(data, len);
        k = 16;
        pass = 1;
    }
#endif
    for (; 4 * k <= len; ++pass, k *= 4) {
        const int k2 = 2 * k, k3 = 3 * k, k4 = 4 * k, half = k / 2;
        // Elements 0 and k/2 of every group need no twiddle.
        for (float* r = data; r < data + len; r += k4) {
            float f1 = r[0] - r[k], f0 = r[0] + r[k];
            float f3 = r[k2] - r[k3], f2 = r[k2] + r[k3];
            r[k2] = f0 - f2;
            r[0] = f0 + f2;
            r[k3] = f1 - f3;
            r[k] = f1 + f3;
            float* s = r + half;
            f1 = s[0] - s[k];
            f0 = s[0] + s[k];
            f3 = sqrt2 * s[k3];
            f2 = sqrt2 * s[k2];
            s[k2] = f0 - f2;
            s[0] = f0 + f2;
            s[k3] = f1 - f3;
            s[k] = f1 + f3;
        }
        const fht_twiddles& t = twiddles;
        int i = 1;
#ifdef __SSE2__
        for (; four_at_once && i + 4 <= half; i += 4) {
            const __m128 c1 = _mm_loadu_ps(t.c1[pass] + i), s1 = _mm_loadu_ps(t.s1[pass] + i);
            const __m128 c2 = _mm_loadu_ps(t.c2[pass] + i), s2 = _mm_loadu_ps(t.s2[pass] + i);
            for (int g = 0; g < len; g += k4)
                fht_butterfly4<false>(data + g + i, data + g + k - i - 3, k, c1, s1, c2, s2);
        }
        // The last three (half - 1 is 3 more than a multiple of 4).
        if (four_at_once && half - i == 3) {
            const __m128 c1 = _mm_loadu_ps(t.c1[pass] + i), s1 = _mm_loadu_ps(t.s1[pass] + i);
            const __m128 c2 = _mm_loadu_ps(t.c2[pass] + i), s2 = _mm_loadu_ps(t.s2[pass] + i);
            for (int g = 0; g < len; g += k4)
                fht_butterfly4<true>(data + g + i, data + g + k - i - 3, k, c1, s1, c2, s2);
            i = half;
        }
#endif
        for (; i < half; ++i)
            for (int g = 0; g < len; g += k4)
                fht_butterfly(data + g + i, data + g + k - i, k, t.c1[pass][i], t.s1[pass][i],
                              t.c2[pass][i], t.s2[pass][i]);
    }
}

void fht_generic(float* data, int n) {
    fht_passes(data, n, true);
}

#ifndef __SSE2__
// One radix-4 butterfly of the first pass.
inline void first_butterfly(float* out, float a, float b, float c, float d) {
    const float ab = a + b, amb = a - b, cd = c + d, cmd = c - d;
    out[0] = ab + cd;
    out[1] = amb + cmd;
    out[2] = ab - cd;
    out[3] = amb - cmd;
}
#endif

}  // namespace

void fht_one_at_a_time(float* data, int n) {
    pthread_once(&twiddles_once, build_twiddles);
    fht_passes(data, n, false);
}

void fft_init(fft_state* fft) {
    fft_state& f = *fft;
    for (int i = 0; i < 1024; ++i) {
        const double x = (i + 0.5) / 1024;
        f.long_window[i] =
            static_cast<float>(0.42 - 0.5 * std::cos(2 * pi * x) + 0.08 * std::cos(4 * pi * x));
    }
    for (int i = 0; i < 128; ++i)
        f.short_window[i] = static_cast<float>(0.5 * (1 - std::cos(2 * pi * (i + 0.5) / 256)));
    pthread_once(&twiddles_once, build_twiddles);
    // The generic routine serves every processor.
    f.fht_routine = fht_generic;
}

#ifdef __SSE2__
namespace {

// The first pass of an n-point transform from its windowed samples wx, two
// butterfly pairs at a time: pair i takes wx[p + m] for m = 0, n / 2, n / 4
// and 3n / 4 at p = reverse[stride i] into out + 4 i, and at p + 1 into
// out + n / 2 + 4 i. The four butterflies run in the lanes, in the scalar
// operations' order, and a transpose puts each one's outputs together.
void first_pass(const float* wx, float* out, int n, int stride) {
    auto lanes = [wx](int p, int q, int m) {
        const __m128 lo =
            _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(wx + p + m));
        return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(wx + q + m));
    };
    for (int i = 0; i < n / 8; i += 2) {
        const int p = bit_reverse.v[stride * i], q = bit_reverse.v[stride * (i + 1)];
        const __m128 a = lanes(p, q, 0), b = lanes(p, q, n / 2);
        const __m128 c = lanes(p, q, n / 4), d = lanes(p, q, 3 * n / 4);
        const __m128 ab = _mm_add_ps(a, b), amb = _mm_sub_ps(a, b);
        const __m128 cd = _mm_add_ps(c, d), cmd = _mm_sub_ps(c, d);
        __m128 o0 = _mm_add_ps(ab, cd), o1 = _mm_add_ps(amb, cmd);
        __m128 o2 = _mm_sub_ps(ab, cd), o3 = _mm_sub_ps(amb, cmd);
        _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
        _mm_storeu_ps(out + 4 * i, o0);
        _mm_storeu_ps(out + n / 2 + 4 * i, o1);
        _mm_storeu_ps(out + 4 * (i + 1), o2);
        _mm_storeu_ps(out + n / 2 + 4 * (i + 1), o3);
    }
}

}  // namespace

void long_block_fft(const fft_state* fft, float out[1024], int ch, const float* const buffers[2]) {
    const float* w = fft->long_window;
    const float* x = buffers[ch];
    alignas(16) float wx[1024];
    for (int n = 0; n < 1024; n += 4)
        _mm_store_ps(wx + n, _mm_mul_ps(_mm_loadu_ps(w + n), _mm_loadu_ps(x + n)));
    first_pass(wx, out, 1024, 1);
    fft->fht_routine(out, 512);
}

void short_block_fft(const fft_state* fft, float out[3][256], int ch,
                     const float* const buffers[2]) {
    const float* w = fft->short_window;  // w[i] for i < 128, w[255 - i] above
    for (int b = 0; b < 3; ++b) {
        const float* x = buffers[ch] + 192 * (b + 1);
        alignas(16) float wx[256];
        for (int n = 0; n < 128; n += 4)
            _mm_store_ps(wx + n, _mm_mul_ps(_mm_loadu_ps(w + n), _mm_loadu_ps(x + n)));
        for (int n = 128; n < 256; n += 4) {
            const __m128 v = _mm_loadu_ps(w + 252 - n);  // w[255 - n - 3 .. 255 - n]
            const __m128 mirrored = _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
            _mm_store_ps(wx + n, _mm_mul_ps(mirrored, _mm_loadu_ps(x + n)));
        }
        first_pass(wx, out[b], 256, 4);
        fft->fht_routine(out[b], 128);
    }
}
#else
void long_block_fft(const fft_state* fft, float out[1024], int ch, const float* const buffers[2]) {
    const float* w = fft->long_window;
    const float* x = buffers[ch];
    for (int i = 0; i < 128; ++i) {
        int p = bit_reverse.v[i];
        first_butterfly(out + 4 * i, w[p] * x[p], w[p + 512] * x[p + 512], w[p + 256] * x[p + 256],
                        w[p + 768] * x[p + 768]);
        ++p;
        first_butterfly(out + 512 + 4 * i, w[p] * x[p], w[p + 512] * x[p + 512],
                        w[p + 256] * x[p + 256], w[p + 768] * x[p + 768]);
    }
    fft->fht_routine(out, 512);
}

void short_block_fft(const fft_state* fft, float out[3][256], int ch,
                     const float* const buffers[2]) {
    const float* w = fft->short_window;  // w[i] for i < 128, w[255 - i] above
    for (int b = 0; b < 3; ++b) {
        const float* x = buffers[ch] + 192 * (b + 1);
        float* o = out[b];
        for (int i = 0; i < 32; ++i) {
            // p < 64: p and p + 64 fall in the rising half, p + 128 and
            // p + 192 in the mirrored one.
            int p = bit_reverse.v[4 * i];
            first_butterfly(o + 4 * i, w[p] * x[p], w[127 - p] * x[p + 128], w[p + 64] * x[p + 64],
                            w[63 - p] * x[p + 192]);
            ++p;
            first_butterfly(o + 128 + 4 * i, w[p] * x[p], w[127 - p] * x[p + 128],
                            w[p + 64] * x[p + 64], w[63 - p] * x[p + 192]);
        }
        fft->fht_routine(o, 128);
    }
}

#endif

}  // namespace virn
