// SPDX-License-Identifier: BSD-2-Clause
// Resampler of the input to the output rate.
//
// The resampler is a Blackman-windowed sinc interpolator. Instead of
// evaluating the sinc per output, each output picks the nearest of
// 2 phase_steps + 1 precomputed filter phases, so one output costs
// filter_taps + 1 multiply-adds.
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <xmmintrin.h>
#include <emmintrin.h>
#endif

namespace virn {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int MAX_PHASE_STEPS = 320;

// Windowed sinc of a filter of l taps, centred at l / 2, at tap position t.
double windowed_sinc(double t, int l, double cutoff) {
    double x = t / l;
    if (x < 0.0) x = 0.0;
    if (x > 1.0) x = 1.0;
    double d = x - 0.5;
    double window = 0.42 - 0.5 * std::cos(2.0 * PI * x) + 0.08 * std::cos(4.0 * PI * x);
    if (std::fabs(d) < 1e-9) return cutoff;
    return window * std::sin(l * PI * cutoff * d) / (PI * l * d);
}

}  // namespace

int greatest_common_divisor(int a, int b) {
    while (b != 0) {
        int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

int init_resampler(resampler_state* r, int input_rate, int output_rate, double ratio,
                   int frame_samples) {
    if (r->resampler_ready) return 0;

    int gcd = greatest_common_divisor(output_rate, input_rate);
    int steps = gcd != 0 ? output_rate / gcd : 1;
    if (steps < 1) steps = 1;
    if (steps > MAX_PHASE_STEPS) steps = MAX_PHASE_STEPS;
    // The even-tap filter centres its middle phase on an input sample; that is
    // only right when every output falls exactly on an input, that is for an
    // exact whole-number ratio. A ratio near a whole number needs the odd-tap
    // filter, whose phases cover every fractional position.
    int integer_ratio = ratio > 0.0 && ratio == std::floor(ratio) ? 1 : 0;
    int taps = 31 + integer_ratio;
    double cutoff = ratio > 0.0 ? 1.0 / ratio : 1.0;
    if (cutoff > 1.0) cutoff = 1.0;

    int rows = 2 * steps + 1;
    float* filters = static_cast<float*>(std::malloc(sizeof(float) * rows * (taps + 1)));
    float* history0 = static_cast<float*>(std::calloc(taps + 1, sizeof(float)));
    float* history1 = static_cast<float*>(std::calloc(taps + 1, sizeof(float)));
    // The outputs of one call reach at most frame_samples * ratio inputs past
    // the filter's reach of history (the next input position stays within a
    // ratio plus a filter length of the next output).
    int capacity = static_cast<int>(std::ceil(ratio * frame_samples)) + 2 * (taps + 1) + 64;
    float* window = static_cast<float*>(std::malloc(sizeof(float) * (taps + 1 + capacity)));
    if (!filters || !history0 || !history1 || !window) {
        std::free(filters);
        std::free(history0);
        std::free(history1);
        std::free(window);
        return -2;
    }

    for (int j = 0; j < rows; ++j) {
        double offset = (j - steps) / (2.0 * steps);
        double coefficients[33];
        double sum = 0.0;
        for (int i = 0; i <= taps; ++i) {
            coefficients[i] = windowed_sinc(i - offset, taps, cutoff);
            sum += coefficients[i];
        }
        float* row = filters + j * (taps + 1);
        for (int i = 0; i <= taps; ++i) row[i] = static_cast<float>(coefficients[i] / sum);
    }

    r->phase_steps = steps;
    r->filter_taps = taps;
    r->integer_ratio = integer_ratio;
    r->cutoff = cutoff;
    r->resample_filters = filters;
    r->resample_history[0] = history0;
    r->resample_history[1] = history1;
    r->rounded_window = window;
    r->rounded_capacity = capacity;
    r->resampler_ready = 1;
    return 0;
}

void free_resampler(resampler_state* r) {
    if (!r) return;
    std::free(r->resample_filters);
    std::free(r->resample_history[0]);
    std::free(r->resample_history[1]);
    std::free(r->rounded_window);
    r->rounded_window = nullptr;
    r->resample_filters = nullptr;
    r->resample_history[0] = r->resample_history[1] = nullptr;
    r->resampler_ready = 0;
}

namespace {

// The filter taps of one output: its inputs in the rounded window and its
// filter row.
struct tap_rows {
    const float* inputs;
    const float* filter;
};

// Each output's sum runs over its taps in order, in double, of the products
// rounded to float: the arithmetic of one tap at a time. Outputs side by
// side keep independent chains of additions in flight.
constexpr int GROUP = 8;

#ifdef __SSE2__
// Four taps from i of four outputs' products: p[k] holds output k's.
inline void four_taps(const tap_rows* rows, int i, __m128 p[4]) {
    for (int k = 0; k < 4; ++k)
        p[k] = _mm_mul_ps(_mm_loadu_ps(rows[k].inputs + i), _mm_loadu_ps(rows[k].filter + i));
    _MM_TRANSPOSE4_PS(p[0], p[1], p[2], p[3]);  // now p[j] holds tap i + j of each output
}

// Adds one tap of four outputs (as floats) to their sums, two per register.
inline void add_tap(__m128 p, __m128d* lo, __m128d* hi) {
    *lo = _mm_add_pd(*lo, _mm_cvtps_pd(p));
    *hi = _mm_add_pd(*hi, _mm_cvtps_pd(_mm_movehl_ps(p, p)));
}
#endif

// GROUP outputs: the products of four taps of four outputs at once, turned
// so that each register holds one tap of four outputs, then added in tap
// order to each output's sum.
void filter_group(const tap_rows rows[GROUP], int count, float* output) {
    int i = 0;
    double sums[GROUP];
#ifdef __SSE2__
    __m128d s01 = _mm_setzero_pd(), s23 = _mm_setzero_pd();
    __m128d s45 = _mm_setzero_pd(), s67 = _mm_setzero_pd();
    for (; i + 4 <= count; i += 4) {
        __m128 p[4];
        four_taps(rows, i, p);
        for (int j = 0; j < 4; ++j) add_tap(p[j], &s01, &s23);
        four_taps(rows + 4, i, p);
        for (int j = 0; j < 4; ++j) add_tap(p[j], &s45, &s67);
    }
    _mm_storeu_pd(sums, s01);
    _mm_storeu_pd(sums + 2, s23);
    _mm_storeu_pd(sums + 4, s45);
    _mm_storeu_pd(sums + 6, s67);
#else
    for (double& sum : sums) sum = 0.0;
#endif
    for (; i < count; ++i)
        for (int k = 0; k < GROUP; ++k)
            sums[k] += static_cast<double>(rows[k].inputs[i] * rows[k].filter[i]);
    for (int k = 0; k < GROUP; ++k) output[k] = static_cast<float>(sums[k]);
}

float filter_one(const tap_rows& row, int count) {
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += static_cast<double>(row.inputs[i] * row.filter[i]);
    return static_cast<float>(sum);
}

}  // namespace

float round_to_whole(float x) {
    // Adding and taking away 2^23 leaves x rounded to a whole number, halves
    // to even, for |x| below 2^23; from 2^23 on every float is whole.
    constexpr float two_23 = 8388608.0f;
    float a = std::fabs(x);
    float r = a < two_23 ? (a + two_23) - two_23 : a;
    return std::copysign(r, x);
}

int resample_channel(resampler_state* r, double ratio, float* output, int wanted,
                     const float* input, int length, int* consumed, int ch) {
    const int taps = r->filter_taps;
    const int half = taps / 2;
    const int steps = r->phase_steps;
    const int row_length = taps + 1;
    const double centre_shift = 0.5 * (taps % 2);
    float* history = r->resample_history[ch];
    const double start = r->resample_time[ch];
    *consumed = 0;
    if (wanted <= 0 || length < 0) return 0;
    // The window holds every input the wanted outputs can reach (see
    // init_resampler); a longer call is served in part, as a shorter one.
    if (length > r->rounded_capacity) length = r->rounded_capacity;

    // window[row_length + n] is input n rounded, window[0, row_length) the
    // history before it.
    float* window = r->rounded_window;
    for (int i = 0; i < row_length; ++i) window[i] = round_to_whole(history[i]);
    int rounded = 0;  // inputs rounded so far

    // Outputs in blocks: first every output's place and filter row (a chain
    // of its own per output, which the processor overlaps across outputs),
    // then the inputs they reach rounded, then the sums.
    constexpr int BLOCK = 256;
    int first_tap[BLOCK];
    const float* filter_row[BLOCK];
    int k = 0;
    int j = 0;
    bool more_input = false;
    while (k < wanted && !more_input) {
        const int block_start = k;
        const int block_end = std::min(wanted, k + BLOCK);
        // Output k's place j and filter row; false when it needs more input.
        auto place = [&](int k_at, int j_at, int row) {
            j = j_at;
            if (taps + j - half >= length) return false;
            row = std::clamp(row, 0, 2 * steps);
            first_tap[k_at - block_start] = row_length + j - half;
            filter_row[k_at - block_start] = r->resample_filters + row * row_length;
            return true;
        };
#ifdef __SSE2__
        // Two outputs per register, the scalar steps below lane by lane; the
        // floor of a value within the int range by truncation, less one
        // where the truncation lies above the value.
        const __m128d one = _mm_set1_pd(1.0);
        auto floor_pd = [one](__m128d x) {
            const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(x));
            return _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, x), one));
        };
        const __m128d ratio_v = _mm_set1_pd(ratio), start_v = _mm_set1_pd(start);
        const __m128d shift_v = _mm_set1_pd(centre_shift), two_steps = _mm_set1_pd(2.0 * steps);
        const __m128d steps_v = _mm_set1_pd(steps), half_v = _mm_set1_pd(0.5);
        for (; k + 2 <= block_end; k += 2) {
            const __m128d time0 = _mm_mul_pd(_mm_cvtepi32_pd(_mm_setr_epi32(k, k + 1, 0, 0)), ratio_v);
            const __m128d x = _mm_sub_pd(time0, start_v);
            const __m128d jd = floor_pd(x);
            const __m128d offset = _mm_sub_pd(x, _mm_add_pd(jd, shift_v));
            const __m128d rows =
                floor_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(two_steps, offset), steps_v), half_v));
            const __m128i js = _mm_cvttpd_epi32(jd), rs = _mm_cvttpd_epi32(rows);
            if (!place(k, _mm_cvtsi128_si32(js), _mm_cvtsi128_si32(rs))) {
                more_input = true;
                break;
            }
            if (!place(k + 1, _mm_cvtsi128_si32(_mm_srli_si128(js, 4)),
                       _mm_cvtsi128_si32(_mm_srli_si128(rs, 4)))) {
                more_input = true;
                ++k;
                break;
            }
        }
#endif
        for (; k < block_end && !more_input; ++k) {
            double time0 = k * ratio;
            int j_at = static_cast<int>(std::floor(time0 - start));
            double offset = time0 - start - (j_at + centre_shift);
            int row = static_cast<int>(std::floor(2.0 * steps * offset + steps + 0.5));
            if (!place(k, j_at, row)) {
                more_input = true;
                break;
            }
        }
        const int outputs = k - block_start;
        if (outputs == 0) break;
        // The last output reaches the furthest input.
        const int reach = first_tap[outputs - 1] + taps - row_length;
        for (; rounded <= reach; ++rounded)
            window[row_length + rounded] = round_to_whole(input[rounded]);

        float* out = output + block_start;
        int n = 0;
        tap_rows group[GROUP];
        while (n < outputs) {
            if (first_tap[n] < 0) {
                // Taps before the oldest history sample read that sample.
                float clamped[33];
                for (int i = 0; i <= taps; ++i) clamped[i] = window[std::max(0, first_tap[n] + i)];
                out[n] = filter_one({clamped, filter_row[n]}, row_length);
                ++n;
                continue;
            }
            int g = 0;
            while (g < GROUP && n + g < outputs && first_tap[n + g] >= 0) {
                group[g] = {window + first_tap[n + g], filter_row[n + g]};
                ++g;
            }
            if (g == GROUP) {
                filter_group(group, row_length, out + n);
            } else {
                for (int m = 0; m < g; ++m) out[n + m] = filter_one(group[m], row_length);
            }
            n += g;
        }
    }

    int used = taps + j - half;
    if (used > length) used = length;
    if (used < 0) used = 0;
    r->resample_time[ch] = start + used - k * ratio;

    // Keep the last taps + 1 inputs for the outputs of the next call.
    if (used >= row_length) {
        std::memcpy(history, input + used - row_length, sizeof(float) * row_length);
    } else if (used > 0) {
        std::memmove(history, history + used, sizeof(float) * (row_length - used));
        std::memcpy(history + row_length - used, input, sizeof(float) * used);
    }
    *consumed = used;
    return k;
}

int64_t resampled_count(int64_t inputs, int input_rate, int output_rate) {
    if (inputs <= 0 || input_rate <= 0 || output_rate <= 0) return 0;
    return (inputs * output_rate + input_rate - 1) / input_rate;
}

}  // namespace virn
