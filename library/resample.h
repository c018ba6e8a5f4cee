// Buffer fill with resampling and input scaling.
#pragma once

struct virn_config;

struct resampler_state {
    int resampler_ready;
    int phase_steps;             // filter phases per half input sample
    int filter_taps;             // 31, or 32 for an exact integer ratio
    int integer_ratio;           // 1 when the ratio is a whole number
    double cutoff;               // fraction of the input's Nyquist frequency
    float* resample_history[2];  // filter_taps + 1 samples per channel
    float* resample_filters;     // (2 phase_steps + 1) rows of filter_taps + 1
    double resample_time[2];     // next input position relative to the next output
};

// Appends up to frame_samples samples per channel to the frame buffer at
// samples_buffered (resampled when needed, then scaled). n_in: inputs
// consumed per channel; n_out: outputs produced. 0, or -2 when the
// resampler's tables cannot be allocated (nothing consumed).
int fill_frame_buffer(virn_config* cfg, const float* const input[2], int available, int* n_in,
                      int* n_out);
// Resamples one channel into output; returns the outputs produced.
int resample_channel(virn_config* cfg, float* output, int wanted, const float* input, int length,
                     int* consumed, int ch);
int greatest_common_divisor(int a, int b);
// Builds the filter table and histories on first use: 0, or -2.
int init_resampler(virn_config* cfg);
void free_resampler(virn_config* cfg);
