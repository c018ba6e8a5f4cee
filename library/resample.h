// Buffer fill with resampling and input scaling.
#pragma once

struct virn_config;

struct resampler_state {
    int resampler_ready;
    int phase_steps;
    int filter_taps;
    double cutoff;
    float* resample_history[2];   // filter_taps + 1 samples per channel
    float* resample_filters;      // (2 phase_steps + 1) rows of filter_taps + 1
    double resample_time[2];
};

void fill_frame_buffer(virn_config* cfg, const float* const input[2], int available, int* n_in,
                       int* n_out);
int resample_channel(virn_config* cfg, float* output, int wanted, const float* input, int length,
                     int* consumed, int ch);
int greatest_common_divisor(int a, int b);
void free_resampler(virn_config* cfg);
