// SPDX-License-Identifier: BSD-2-Clause
// Input buffer fill: the caller's samples, resampled when needed and scaled,
// into the frame buffer of the encoder state.
#pragma once

struct virn_config;

namespace virn {

// Appends up to frame_samples samples per channel to the frame buffer at
// samples_buffered (resampled when needed, then scaled). n_in: inputs
// consumed per channel; n_out: outputs produced. 0, or -2 when the
// resampler's tables cannot be allocated (nothing consumed).
int fill_frame_buffer(virn_config* cfg, const float* const input[2], int available, int* n_in,
                      int* n_out);
// The same with at most max_out outputs (at most frame_samples).
int fill_frame_buffer_limited(virn_config* cfg, const float* const input[2], int available,
                              int max_out, int* n_in, int* n_out);

}  // namespace virn
