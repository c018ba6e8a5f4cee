// SPDX-License-Identifier: BSD-2-Clause
// Input buffer fill: copies or resamples the caller's samples into the frame
// buffer and applies the input scale factors.
#include "frame_buffer.h"

#include <algorithm>
#include <cstring>

#include "resample.h"
#include "state.h"

namespace virn {

namespace {

// Samples beyond this magnitude (30 dB over full scale) are clipped and NaN
// becomes silence, so that every later stage works on finite values whose
// energies fit a 32-bit float, whatever a caller of the float entry passes.
constexpr float SAMPLE_LIMIT = 32768.0f * 32.0f;

void limit_channel(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        float v = x[i];
        x[i] = v != v ? 0.0f : std::clamp(v, -SAMPLE_LIMIT, SAMPLE_LIMIT);
    }
}

void scale_channel(float* samples, int count, float factor) {
    if (factor == 0.0f || factor == 1.0f) return;
    for (int i = 0; i < count; ++i) samples[i] = samples[i] * factor;
}

}  // namespace

int fill_frame_buffer(virn_config* cfg, const float* const input[2], int available, int* n_in,
                      int* n_out) {
    return fill_frame_buffer_limited(cfg, input, available, cfg->frame_samples, n_in, n_out);
}

int fill_frame_buffer_limited(virn_config* cfg, const float* const input[2], int available,
                              int max_out, int* n_in, int* n_out) {
    if (max_out > cfg->frame_samples) max_out = cfg->frame_samples;
    virn_state* s = cfg->state;
    const int channels = s->channels_out;
    const int at = s->samples_buffered;
    int produced = 0;
    int consumed = 0;

    if (s->resample_ratio != 1.0f) {
        if (init_resampler(&s->resample, cfg->input_rate, cfg->output_rate, s->resample_ratio,
                           cfg->frame_samples) != 0) {
            virn_report_error(s, "Error: can't allocate resampler buffers\n");
            *n_in = *n_out = 0;
            return -2;
        }
        for (int ch = 0; ch < channels; ++ch)
            produced = resample_channel(&s->resample, s->resample_ratio, s->frame_buffer[ch] + at,
                                        max_out, input[ch], available, &consumed, ch);
    } else {
        produced = consumed = available < max_out ? available : max_out;
        for (int ch = 0; ch < channels; ++ch)
            std::memcpy(s->frame_buffer[ch] + at, input[ch], sizeof(float) * produced);
    }

    scale_channel(s->frame_buffer[0] + at, produced, cfg->input_scale);
    if (channels == 2) scale_channel(s->frame_buffer[1] + at, produced, cfg->input_scale);
    scale_channel(s->frame_buffer[0] + at, produced, cfg->input_scale_left);
    if (channels == 2) scale_channel(s->frame_buffer[1] + at, produced, cfg->input_scale_right);
    for (int ch = 0; ch < channels; ++ch) limit_channel(s->frame_buffer[ch] + at, produced);

    *n_in = consumed;
    *n_out = produced;
    return 0;
}

}  // namespace virn
