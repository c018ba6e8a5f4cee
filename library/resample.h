// Buffer fill with resampling and input scaling.
#pragma once
#include <cstdint>

struct virn_config;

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

// Appends up to frame_samples samples per channel to the frame buffer at
// samples_buffered (resampled when needed, then scaled). n_in: inputs
// consumed per channel; n_out: outputs produced. 0, or -2 when the
// resampler's tables cannot be allocated (nothing consumed).
int fill_frame_buffer(virn_config* cfg, const float* const input[2], int available, int* n_in,
                      int* n_out);
// The same with at most max_out outputs (at most frame_samples).
int fill_frame_buffer_limited(virn_config* cfg, const float* const input[2], int available,
                              int max_out, int* n_in, int* n_out);
// Output samples owed for inputs samples at input_rate, at output_rate: one
// per output instant that falls inside the input, so the count is rounded up.
int64_t resampled_count(int64_t inputs, int input_rate, int output_rate);
// Inputs of the widest and narrowest ratio the resampler serves: it refuses
// an input rate more than MAX_RESAMPLE_RATIO times above or below the output.
constexpr int MAX_RESAMPLE_RATIO = 16;
// Resamples one channel into output; returns the outputs produced.
int resample_channel(virn_config* cfg, float* output, int wanted, const float* input, int length,
                     int* consumed, int ch);
int greatest_common_divisor(int a, int b);
// x rounded to the nearest whole number, halves to even (as nearbyint in the
// default rounding mode); infinities and NaN pass unchanged.
float round_to_whole(float x);
// Builds the filter table and histories on first use: 0, or -2.
int init_resampler(virn_config* cfg);
void free_resampler(virn_config* cfg);

}  // namespace virn
