// Polyphase synthesis filterbank: 32 subband samples of one time slot to 32
// signed 16-bit PCM samples per channel.
#include <cmath>
#include <cstring>

#include "decoder.h"
#include "tables.h"

namespace virn {

namespace {

// Window coefficients times the output scale, by term and output, so that
// the windowing runs over the 32 outputs in the inner loop: term 2i reads
// the history at 128i + j, term 2i + 1 at 128i + 96 + j.
float window_by_term[16][32];
// Factors 1 / (2 cos(pi (2k + 1) / (2N))) of the fast DCT-II of size N, for
// N = 32, 16, 8, 4, 2 at offsets 0, 16, 24, 28, 30.
double lee_factor[31];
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
// T is double, or a pair of doubles (one per channel) so that a stereo
// slot takes one pass of two-lane arithmetic with the same roundings.
typedef double double2 __attribute__((vector_size(16)));

template <int N, typename T>
__attribute__((always_inline)) inline void dct2(const T* x, T* out) {
    constexpr int H = N / 2;
    T sum[H], diff[H], even[H], odd[H];
    const double* f = lee_factor + lee_offset(N);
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
__attribute__((always_inline)) inline void dct2<1, double2>(const double2* x, double2* out) {
    out[0] = x[0];
}

// The standard's matrixing V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) S[k],
// i = 0..63, from y = DCT-II(S) by the symmetries of the cosine, stored at
// v and again 1024 values later.
inline double lane(const double* y, int i, int) {
    return y[i];
}
inline double lane(const double2* y, int i, int ch) {
    return y[i][ch];
}

// y is a channel's transform, or lane ch of a pair of them.
template <typename T>
inline void spread(const T* y, int ch, float* v) {
    for (int i = 0; i < 16; ++i) v[i] = v[i + 1024] = (float)lane(y, 16 + i, ch);
    v[16] = v[16 + 1024] = 0.0f;
    for (int i = 17; i < 48; ++i) v[i] = v[i + 1024] = (float)-lane(y, 48 - i, ch);
    v[48] = v[48 + 1024] = (float)-lane(y, 0, ch);
    for (int i = 49; i < 64; ++i) v[i] = v[i + 1024] = (float)-lane(y, i - 48, ch);
}

// Windowing of the newest values at `at` into 32 PCM samples at dest, 4
// bytes apart; returns the clipped count.
NO_TRAPPING_MATH inline int window_out(const float* at, unsigned char* dest) {
    // U[64i + j] = V[128i + j], U[64i + 32 + j] = V[128i + 96 + j]; the
    // output sums U x D over i.
    float acc[32];
    for (int j = 0; j < 32; ++j) acc[j] = 0.0f;
    for (int i = 0; i < 8; ++i) {
        const float* a = at + 128 * i;
        const float* b = at + 128 * i + 96;
        const float* wa = window_by_term[2 * i];
        const float* wb = window_by_term[2 * i + 1];
        for (int j = 0; j < 32; ++j) acc[j] += wa[j] * a[j] + wb[j] * b[j];
    }
    int16_t pcm[32];
    int clips = round_clip_32(acc, pcm);
    for (int j = 0; j < 32; ++j) memcpy(dest + 4 * j, &pcm[j], 2);
    return clips;
}

}  // namespace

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
    for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 8; ++i) {
            window_by_term[2 * i][j] = (float)(synth_window_coefficients[64 * i + j] * scale);
            window_by_term[2 * i + 1][j] =
                (float)(synth_window_coefficients[64 * i + 32 + j] * scale);
        }
    for (int n = 32; n >= 2; n /= 2)
        for (int k = 0; k < n / 2; ++k)
            lee_factor[lee_offset(n) + k] = 0.5 / std::cos(pi * (2 * k + 1) / (2 * n));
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
    double y[32];
    dct2<32, double>(samples, y);
    spread(y, 0, at);
    int clips = window_out(at, out + *out_bytes + 2 * channel);
    *out_bytes += 128;
    return clips;
}

int synthesize_stereo(synth_state* st, const double* left, const double* right, unsigned char* out,
                      int* out_bytes) {
    st->synth_offset = (st->synth_offset - 64) & 1023;
    double2 s[32], y[32];
    for (int k = 0; k < 32; ++k) s[k] = double2{left[k], right[k]};
    dct2<32, double2>(s, y);
    int clips = 0;
    for (int ch = 0; ch < 2; ++ch) {
        float* at = st->history[ch] + st->synth_offset;
        spread(y, ch, at);
        clips += window_out(at, out + *out_bytes + 2 * ch);
    }
    *out_bytes += 128;
    return clips;
}

int synthesize_mono(synth_state* st, const double* samples, unsigned char* out, int* out_bytes) {
    unsigned char pair[128];
    int count = 0;
    int clips = synthesize(st, samples, 0, pair, &count);
    for (int j = 0; j < 32; ++j) memcpy(out + *out_bytes + 2 * j, pair + 4 * j, 2);
    *out_bytes += 64;
    return clips;
}

}  // namespace virn
