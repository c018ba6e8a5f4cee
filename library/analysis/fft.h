// SPDX-License-Identifier: BSD-2-Clause
// Windowed Hartley transforms of the psychoacoustic model.
#pragma once

namespace virn {

typedef void (*fht_fn)(float* data, int n);

struct fft_state {
    float long_window[1024];
    float short_window[128];  // first half of a 256-point Hann window
    fht_fn fht_routine;
};

void fft_init(fft_state* fft);
// The routine's radix-4 passes one element at a time, as the routine must
// compute them bit for bit (it takes four at a time where they fit).
void fht_one_at_a_time(float* data, int n);
// Hartley transform of buffers[ch][0..1023], Blackman-windowed.
void long_block_fft(const fft_state* fft, float out[1024], int ch, const float* const buffers[2]);
// Three 256-point transforms of buffers[ch][192 (b + 1) ..], Hann-windowed.
void short_block_fft(const fft_state* fft, float out[3][256], int ch,
                     const float* const buffers[2]);

}  // namespace virn
