// SPDX-License-Identifier: BSD-2-Clause
// Polyphase synthesis filterbank: 32 subband samples of one time slot to 32
// signed 16-bit PCM samples per channel.
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cpu.h"
#include "decoder.h"
#include "tables.h"

#if defined(VIRN_WIDE_KERNEL) && defined(__SSE2__)
#include <immintrin.h>
#define SYNTH_WIDE_WINDOW 1
#endif

namespace virn {

namespace {

// Window coefficients times the output scale, by term and output, so that
// the windowing runs over the 32 outputs in the inner loop: term 2i reads
// the history at 128i + j, term 2i + 1 at 128i + 96 + j.
alignas(16) float window_by_term[16][32];
// Factors 1 / (2 cos(pi (2k + 1) / (2N))) of the fast DCT-II of size N, for
// N = 32, 16, 8, 4, 2 at offsets 0, 16, 24, 28, 30.
double lee_factor[31];
// The same factors in single precision, for the transforms of the output
// path, and each in all four lanes of a register.
float lee_factor_float[31];
typedef float float4 __attribute__((vector_size(16)));
float4 lee_factor_float4[31];
// The plain transform's cosines, cos(n (2k + 1) pi / 64).
double cos_direct[32][32];

// Rounds 32 sums to 16 bits, halves away from zero, clipping at the 16-bit
// range; returns the clipped count. Branch-free so that it vectorises; the
// comparisons raise no exception that anything could observe, which GCC
// must be told before it turns them into selections.
#if defined(__GNUC__) && !defined(__clang__)
#define NO_TRAPPING_MATH __attribute__((optimize("no-trapping-math")))
#else
#define NO_TRAPPING_MATH
#endif
NO_TRAPPING_MATH inline int round_clip_32(const float* v, int16_t* pcm) {
    int clips = 0;
    for (int j = 0; j < 32; ++j) {
        const float x = v[j];
        float c = x < 32767.0f ? x : 32767.0f;
        c = c > -32768.0f ? c : -32768.0f;
        clips += c != x;
        pcm[j] = (int16_t)(int)(c + __builtin_copysignf(0.5f, c));
    }
    return clips;
}

constexpr int lee_offset(int n) {
    return n == 32 ? 0 : n == 16 ? 16 : n == 8 ? 24 : n == 4 ? 28 : 30;
}

// DCT-II, X[n] = sum_k x[k] cos(pi n (2k + 1) / (2N)), by halving: the even
// outputs are the DCT of the mirrored sums, the odd ones follow from the DCT
// of the scaled differences as G[m] + G[m + 1].
// T is double (the reference transform), float, or four floats: four
// transforms side by side, each lane with the roundings of float.

// The factors in the precision of T, chosen by the pointer's type.
inline const double* factors(const double*) {
    return lee_factor;
}
inline const float* factors(const float*) {
    return lee_factor_float;
}
inline const float4* factors(const float4*) {
    return lee_factor_float4;
}

template <int N, typename T>
__attribute__((always_inline)) inline void dct2(const T* x, T* out) {
    constexpr int H = N / 2;
    T sum[H], diff[H], even[H], odd[H];
    const auto* f = factors(x) + lee_offset(N);
    for (int k = 0; k < H; ++k) {
        sum[k] = x[k] + x[N - 1 - k];
        diff[k] = (x[k] - x[N - 1 - k]) * f[k];
    }
    dct2<H, T>(sum, even);
    dct2<H, T>(diff, odd);
    for (int m = 0; m < H - 1; ++m) {
        out[2 * m] = even[m];
        out[2 * m + 1] = odd[m] + odd[m + 1];
    }
    out[N - 2] = even[H - 1];
    out[N - 1] = odd[H - 1];
}

template <>
__attribute__((always_inline)) inline void dct2<1, double>(const double* x, double* out) {
    out[0] = x[0];
}

template <>
__attribute__((always_inline)) inline void dct2<1, float>(const float* x, float* out) {
    out[0] = x[0];
}

template <>
__attribute__((always_inline)) inline void dct2<1, float4>(const float4* x, float4* out) {
    out[0] = x[0];
}

// The standard's matrixing V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) S[k],
// i = 0..63, from y = DCT-II(S) by the symmetries of the cosine, stored at
// v and again 1024 values later.
inline void spread(const float* y, float* v) {
    for (int i = 0; i < 16; ++i) v[i] = v[i + 1024] = y[16 + i];
    v[16] = v[16 + 1024] = 0.0f;
    for (int i = 17; i < 48; ++i) v[i] = v[i + 1024] = -y[48 - i];
    v[48] = v[48 + 1024] = -y[0];
    for (int i = 49; i < 64; ++i) v[i] = v[i + 1024] = -y[i - 48];
}

// The windowed sums of one channel's newest values at `at`:
// U[64i + j] = V[128i + j], U[64i + 32 + j] = V[128i + 96 + j]; output j
// sums U x D over i.
inline void window_sums(const float* at, float* acc) {
    for (int j = 0; j < 32; ++j) acc[j] = 0.0f;
    for (int i = 0; i < 8; ++i) {
        const float* a = at + 128 * i;
        const float* b = at + 128 * i + 96;
        const float* wa = window_by_term[2 * i];
        const float* wb = window_by_term[2 * i + 1];
        for (int j = 0; j < 32; ++j) acc[j] += wa[j] * a[j] + wb[j] * b[j];
    }
}

// The 32-point transform's last step for one channel: even outputs from
// the even half's transform, odd ones as sums of neighbours of the odd's.
inline void dct32_join(const float* even, const float* odd, float* y) {
    for (int m = 0; m < 15; ++m) {
        y[2 * m] = even[m];
        y[2 * m + 1] = odd[m] + odd[m + 1];
    }
    y[30] = even[15];
    y[31] = odd[15];
}

#ifdef __SSE2__
// The same sums, four (__m128) or eight (__m256) outputs per register, each
// in the same order.
template <typename V>
__attribute__((always_inline)) inline void window_sums_wide(const float* at, V* acc) {
    constexpr int N = sizeof(V) / sizeof(float);
    for (int q = 0; q < 32 / N; ++q) acc[q] = V{};
    for (int i = 0; i < 8; ++i) {
        const float* a = at + 128 * i;
        const float* b = at + 128 * i + 96;
        const float* wa = window_by_term[2 * i];
        const float* wb = window_by_term[2 * i + 1];
        for (int q = 0; q < 32 / N; ++q) {
            V va, vb, da, db;
            memcpy(&va, a + N * q, sizeof va);
            memcpy(&vb, b + N * q, sizeof vb);
            memcpy(&da, wa + N * q, sizeof da);
            memcpy(&db, wb + N * q, sizeof db);
            acc[q] = acc[q] + (da * va + db * vb);
        }
    }
}

// round_clip_32 on four sums: clipped in float (a NaN becomes 32767 as
// there), rounded half away from zero, truncated to 32 bits. Each lane of
// clips counts down by one per clipped sum.
inline __m128i round_clip_sse2(__m128 x, __m128i* clips) {
    __m128 c = _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f));
    *clips = _mm_add_epi32(*clips, _mm_castps_si128(_mm_cmpneq_ps(c, x)));
    __m128 half = _mm_or_ps(_mm_and_ps(c, _mm_set1_ps(-0.0f)), _mm_set1_ps(0.5f));
    return _mm_cvttps_epi32(_mm_add_ps(c, half));
}

// The clipped count of the lanes' negated counts.
inline int lane_total(__m128i clips) {
    int32_t lanes[4];
    _mm_storeu_si128((__m128i*)lanes, clips);
    return -(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

inline __m128 reversed(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}
#endif

#ifdef SYNTH_WIDE_WINDOW
// round_clip_sse2 on eight sums.
__attribute__((target("avx2"))) inline __m256i round_clip_avx2(__m256 x, __m256i* clips) {
    __m256 c = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(32767.0f)), _mm256_set1_ps(-32768.0f));
    *clips = _mm256_add_epi32(*clips, _mm256_castps_si256(_mm256_cmp_ps(c, x, _CMP_NEQ_UQ)));
    __m256 half = _mm256_or_ps(_mm256_and_ps(c, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(0.5f));
    return _mm256_cvttps_epi32(_mm256_add_ps(c, half));
}

// The windowing eight outputs per register (AVX2 without fused
// multiply-adds, so every sum keeps the plain path's roundings).
__attribute__((target("avx2"))) int window_avx2(const float* const at[2], int channels,
                                                int16_t* pcm) {
    __m256i clips = _mm256_setzero_si256();
    __m256 l[4], r[4];
    window_sums_wide(at[0], l);
    if (channels == 1) {
        for (int q = 0; q < 4; q += 2) {
            __m256i a = round_clip_avx2(l[q], &clips), b = round_clip_avx2(l[q + 1], &clips);
            // The packs work within 128-bit halves; the permutation puts
            // the four quarters back in order.
            __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
            _mm256_storeu_si256((__m256i*)(pcm + 8 * q), packed);
        }
    } else {
        window_sums_wide(at[1], r);
        // Left in the low and right in the high half of each 32-bit lane
        // is one interleaved pair (the values lie in the 16-bit range).
        const __m256i low = _mm256_set1_epi32(0xFFFF);
        for (int q = 0; q < 4; ++q) {
            __m256i a = round_clip_avx2(l[q], &clips), b = round_clip_avx2(r[q], &clips);
            __m256i pairs = _mm256_or_si256(_mm256_and_si256(a, low), _mm256_slli_epi32(b, 16));
            _mm256_storeu_si256((__m256i*)(pcm + 16 * q), pairs);
        }
    }
    int32_t lanes[8];
    _mm256_storeu_si256((__m256i*)lanes, clips);
    int total = 0;
    for (int32_t v : lanes) total -= v;
    return total;
}
#endif

// The windowing kernel the processor runs, chosen once with the tables.
bool wide_window;

}  // namespace

void synth_dct32_float_plain(const float* s, float* y) {
    dct2<32, float>(s, y);
}

// The first halving of both channels' transforms four values per register,
// then the four half-size transforms (left sums, left differences, right
// sums, right differences) one per lane: each lane does what
// dct2<32, float> does on its channel, in the same order.
void synth_dct32_pair_fast(const float* l, const float* r, float* yl, float* yr) {
#ifdef __SSE2__
    float4 sums[16], halves[16];
    for (int b = 0; b < 4; ++b) {
        __m128 f = _mm_loadu_ps(lee_factor_float + 4 * b);
        __m128 la = _mm_loadu_ps(l + 4 * b), lb = reversed(_mm_loadu_ps(l + 28 - 4 * b));
        __m128 ra = _mm_loadu_ps(r + 4 * b), rb = reversed(_mm_loadu_ps(r + 28 - 4 * b));
        __m128 ls = _mm_add_ps(la, lb), ld = _mm_mul_ps(_mm_sub_ps(la, lb), f);
        __m128 rs = _mm_add_ps(ra, rb), rd = _mm_mul_ps(_mm_sub_ps(ra, rb), f);
        _MM_TRANSPOSE4_PS(ls, ld, rs, rd);
        sums[4 * b] = (float4)ls;
        sums[4 * b + 1] = (float4)ld;
        sums[4 * b + 2] = (float4)rs;
        sums[4 * b + 3] = (float4)rd;
    }
    dct2<16, float4>(sums, halves);
    // Back to one array per transform.
    alignas(16) float le[16], lo[16], re[16], ro[16];
    for (int b = 0; b < 4; ++b) {
        __m128 e = (__m128)halves[4 * b], o = (__m128)halves[4 * b + 1];
        __m128 f = (__m128)halves[4 * b + 2], g = (__m128)halves[4 * b + 3];
        _MM_TRANSPOSE4_PS(e, o, f, g);
        _mm_store_ps(le + 4 * b, e);
        _mm_store_ps(lo + 4 * b, o);
        _mm_store_ps(re + 4 * b, f);
        _mm_store_ps(ro + 4 * b, g);
    }
    dct32_join(le, lo, yl);
    dct32_join(re, ro, yr);
#else
    dct2<32, float>(l, yl);
    dct2<32, float>(r, yr);
#endif
}

int synth_window_plain(const float* const at[2], int channels, int16_t* pcm) {
    int clips = 0;
    for (int ch = 0; ch < channels; ++ch) {
        float acc[32];
        int16_t one[32];
        window_sums(at[ch], acc);
        clips += round_clip_32(acc, one);
        for (int j = 0; j < 32; ++j) pcm[channels * j + ch] = one[j];
    }
    return clips;
}

int synth_window_fast(const float* const at[2], int channels, int16_t* pcm) {
#ifdef __SSE2__
    __m128i clips = _mm_setzero_si128();
    __m128 l[8], r[8];
    window_sums_wide(at[0], l);
    if (channels == 1) {
        for (int q = 0; q < 8; q += 2) {
            __m128i a = round_clip_sse2(l[q], &clips), b = round_clip_sse2(l[q + 1], &clips);
            _mm_storeu_si128((__m128i*)(pcm + 4 * q), _mm_packs_epi32(a, b));
        }
        return lane_total(clips);
    }
    window_sums_wide(at[1], r);
    // The rounded values lie in the 16-bit range: the saturating packs are
    // exact, and the unpacks interleave left and right.
    for (int q = 0; q < 8; q += 2) {
        __m128i a = round_clip_sse2(l[q], &clips), b = round_clip_sse2(l[q + 1], &clips);
        __m128i c = round_clip_sse2(r[q], &clips), d = round_clip_sse2(r[q + 1], &clips);
        __m128i left = _mm_packs_epi32(a, b), right = _mm_packs_epi32(c, d);
        _mm_storeu_si128((__m128i*)(pcm + 8 * q), _mm_unpacklo_epi16(left, right));
        _mm_storeu_si128((__m128i*)(pcm + 8 * q + 8), _mm_unpackhi_epi16(left, right));
    }
    return lane_total(clips);
#else
    return synth_window_plain(at, channels, pcm);
#endif
}

bool synth_window_wide_usable() {
#ifdef SYNTH_WIDE_WINDOW
    return (cpu_feature_bits() & CPU_AVX2) != 0;
#else
    return false;
#endif
}

int synth_window_wide(const float* const at[2], int channels, int16_t* pcm) {
#ifdef SYNTH_WIDE_WINDOW
    return window_avx2(at, channels, pcm);
#else
    return synth_window_fast(at, channels, pcm);
#endif
}

void synth_dct32_fast(const double* s, double* y) {
    dct2<32, double>(s, y);
}

void synth_dct32_direct(const double* s, double* y) {
    for (int n = 0; n < 32; ++n) {
        double acc = 0.0;
        for (int k = 0; k < 32; ++k) acc += cos_direct[n][k] * s[k];
        y[n] = acc;
    }
}

void init_synthesis_tables(double scale) {
    const double pi = 3.14159265358979323846;
    wide_window = synth_window_wide_usable();
    for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 8; ++i) {
            window_by_term[2 * i][j] = (float)(synth_window_coefficients[64 * i + j] * scale);
            window_by_term[2 * i + 1][j] =
                (float)(synth_window_coefficients[64 * i + 32 + j] * scale);
        }
    for (int n = 32; n >= 2; n /= 2)
        for (int k = 0; k < n / 2; ++k) {
            lee_factor[lee_offset(n) + k] = 0.5 / std::cos(pi * (2 * k + 1) / (2 * n));
            lee_factor_float[lee_offset(n) + k] = (float)lee_factor[lee_offset(n) + k];
            const float f = lee_factor_float[lee_offset(n) + k];
            lee_factor_float4[lee_offset(n) + k] = float4{f, f, f, f};
        }
    for (int n = 0; n < 32; ++n)
        for (int k = 0; k < 32; ++k) cos_direct[n][k] = std::cos(n * (2 * k + 1) * pi / 64);
}

void reset_synthesis_state(synth_state* s) {
    memset(s, 0, sizeof(*s));
}

int synthesize(synth_state* st, const double* samples, int channel, unsigned char* out,
               int* out_bytes) {
    if (channel == 0) st->synth_offset = (st->synth_offset - 64) & 1023;
    float* at = st->history[channel] + st->synth_offset;
    float x[32], y[32];
    for (int k = 0; k < 32; ++k) x[k] = (float)samples[k];
    synth_dct32_float_plain(x, y);
    spread(y, at);
    const float* one[2] = {at, nullptr};
    int16_t pcm[32];
    int clips = synth_window_plain(one, 1, pcm);
    for (int j = 0; j < 32; ++j) memcpy(out + *out_bytes + 2 * channel + 4 * j, &pcm[j], 2);
    *out_bytes += 128;
    return clips;
}

namespace {

// Subband samples in single precision: as they are, or converted into room.
inline const float* as_float(const float* s, float*) {
    return s;
}
inline const float* as_float(const double* s, float* room) {
    for (int k = 0; k < 32; ++k) room[k] = (float)s[k];
    return room;
}

// Both channels of a slot from subband samples of type S.
template <typename S>
inline int stereo_slot(synth_state* st, const S* left, const S* right, unsigned char* out,
                       int* out_bytes) {
    st->synth_offset = (st->synth_offset - 64) & 1023;
    float l[32], r[32], yl[32], yr[32];
    synth_dct32_pair_fast(as_float(left, l), as_float(right, r), yl, yr);
    float* at[2] = {st->history[0] + st->synth_offset, st->history[1] + st->synth_offset};
    spread(yl, at[0]);
    spread(yr, at[1]);
    const float* from[2] = {at[0], at[1]};
    int16_t pcm[64];
    int clips = wide_window ? synth_window_wide(from, 2, pcm) : synth_window_fast(from, 2, pcm);
    memcpy(out + *out_bytes, pcm, sizeof pcm);
    *out_bytes += 128;
    return clips;
}

template <typename S>
inline int mono_slot(synth_state* st, const S* samples, unsigned char* out, int* out_bytes) {
    st->synth_offset = (st->synth_offset - 64) & 1023;
    static const float silence[32] = {};
    float x[32], y[32], unused[32];
    synth_dct32_pair_fast(as_float(samples, x), silence, y, unused);
    float* at = st->history[0] + st->synth_offset;
    spread(y, at);
    const float* from[2] = {at, nullptr};
    int16_t pcm[32];
    int clips = wide_window ? synth_window_wide(from, 1, pcm) : synth_window_fast(from, 1, pcm);
    memcpy(out + *out_bytes, pcm, sizeof pcm);
    *out_bytes += 64;
    return clips;
}

}  // namespace

int synthesize_stereo(synth_state* st, const double* left, const double* right, unsigned char* out,
                      int* out_bytes) {
    return stereo_slot(st, left, right, out, out_bytes);
}

int synthesize_stereo(synth_state* st, const float* left, const float* right, unsigned char* out,
                      int* out_bytes) {
    return stereo_slot(st, left, right, out, out_bytes);
}

int synthesize_mono(synth_state* st, const double* samples, unsigned char* out, int* out_bytes) {
    return mono_slot(st, samples, out, out_bytes);
}

int synthesize_mono(synth_state* st, const float* samples, unsigned char* out, int* out_bytes) {
    return mono_slot(st, samples, out, out_bytes);
}

}  // namespace virn
