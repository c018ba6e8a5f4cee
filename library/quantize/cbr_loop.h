// SPDX-License-Identifier: BSD-2-Clause
// CBR rate control: bit reservoir, bit allocation, step-size search and the
// noise-shaping loop.
#pragma once
#include <cstdint>

#include "granule.h"
#include "reservoir.h"

struct virn_config;
struct virn_state;

namespace virn {

// Splits a granule's budget between the channels by perceptual entropy;
// returns the most bits the granule may use.
int allocate_granule_bits(virn_config* cfg, const double pe[2][2], const side_info* l3_side,
                          int target_bits[2], int mean_bits, int gr);
// Moves bits from the side (1) to the mid (0) channel of a mid/side granule.
void move_bits_to_mid(int target_bits[2], double side_energy_share, int mean_bits, int max_bits);
// Binary search of global_gain (0..255) for desired_bits Huffman bits, from
// start_gain; leaves global_gain at the last value tried and returns its count.
// xr34_max: largest_xr34(xr34) when the caller has it, else negative.
int step_size_search(virn_state* state, granule_info* gi, int desired_bits, int start_gain,
                     const double xr34[576], int32_t quantized[576], double xr34_max = -1.0);
// Step-size search, then noise shaping under target_bits; returns the number
// of distorted bands of the chosen quantization (100 when unmeasured).
int noise_shaping_loop(virn_config* cfg, granule_info* gi, const double xr[576],
                       const band_values* allowed_noise, scalefactors* sf, double xr34[576],
                       int32_t quantized[576], int channel, int target_bits);

// After a granule's rate control: final scalefactors, the region search
// (huffman_search 1), the reservoir's share, and the signs of the lines.
void finish_granule(virn_state* state, int gr, int ch, double xr[2][2][576],
                    int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2], int mean_bits);

// Codes one frame at the constant bitrate.
void encode_frame_cbr(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                      double xr[2][2][576], const masking_ratio ratio[2][2],
                      int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]);

}  // namespace virn
