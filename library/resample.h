// SPDX-License-Identifier: BSD-2-Clause
// Resampler of the input to the output rate, one channel at a time.
#pragma once
#include <cstdint>

namespace virn {

struct resampler_state {
    int resampler_ready;
    int phase_steps;             // filter phases per half input sample
    int filter_taps;             // 31, or 32 for an exact integer ratio
    int integer_ratio;           // 1 when the ratio is a whole number
    double cutoff;               // fraction of the input's Nyquist frequency
    float* resample_history[2];  // filter_taps + 1 samples per channel
    float* resample_filters;     // (2 phase_steps + 1) rows of filter_taps + 1
    double resample_time[2];     // next input position relative to the next output
    // Scratch of one call: the history and the call's inputs, rounded once
    // each, so that the taps read whole numbers without rounding per tap.
    float* rounded_window;
    int rounded_capacity;  // inputs it holds beyond the history
    // Totals of the stream so far, per channel: input samples given by the
    // caller and output samples made from them (the flush's silence aside).
    int64_t inputs_given;
    int64_t outputs_made;
};

// Output samples owed for inputs samples at input_rate, at output_rate: one
// per output instant that falls inside the input, so the count is rounded up.
int64_t resampled_count(int64_t inputs, int input_rate, int output_rate);
// Inputs of the widest and narrowest ratio the resampler serves: it refuses
// an input rate more than MAX_RESAMPLE_RATIO times above or below the output.
constexpr int MAX_RESAMPLE_RATIO = 16;
// Resamples one channel into output (at most wanted), the input advancing by
// ratio (input_rate / output_rate) per output; returns the outputs produced.
int resample_channel(resampler_state* r, double ratio, float* output, int wanted,
                     const float* input, int length, int* consumed, int ch);
int greatest_common_divisor(int a, int b);
// x rounded to the nearest whole number, halves to even (as nearbyint in the
// default rounding mode); infinities and NaN pass unchanged.
float round_to_whole(float x);
// Builds the filter table and histories on first use, for calls of at most
// frame_samples outputs: 0, or -2 without memory.
int init_resampler(resampler_state* r, int input_rate, int output_rate, double ratio,
                   int frame_samples);
void free_resampler(resampler_state* r);

}  // namespace virn
