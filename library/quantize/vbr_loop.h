// SPDX-License-Identifier: BSD-2-Clause
// Variable-bitrate frame loops: average bitrate (ABR) and quality VBR, each
// choosing the frame's bitrate index after its granules are quantized.
#pragma once
#include <cstdint>

#include "granule.h"

struct virn_config;
struct virn_state;

namespace virn {

// Bitrate indices 0..15.
constexpr int BITRATE_INDICES = 16;

// Per-granule and channel bit targets of an ABR frame from the average
// bitrate and the perceptual entropies; leaves the reservoir open at the
// highest allowed bitrate and the state's bitrate index at 1.
void abr_target_bits(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                     int target_bits[2][2], int* silence_bits, int* max_frame_bits);
// Codes one ABR frame and sets the state's bitrate index.
void encode_frame_abr(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                      double xr[2][2][576], const masking_ratio ratio[2][2],
                      int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]);
// The VBR frame's allowed noise, usable bits per bitrate index and bit
// ranges per granule and channel; converts mid/side granules of xr. Returns
// true when no band of any granule lies above the threshold of hearing.
bool prepare_vbr_frame(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                       double xr[2][2][576], const masking_ratio ratio[2][2],
                       band_values allowed_noise[2][2], int frame_capacity[BITRATE_INDICES],
                       int* silence_bits, int* min_mean_bits, int min_bits[2][2],
                       int max_bits[2][2]);
// Bisection over the noise-shaping loop for the smallest budget within
// [min_bits, max_bits] that leaves no band distorted.
void vbr_rh_granule(virn_config* cfg, granule_info* gi, const double xr[576],
                    const band_values* allowed_noise, scalefactors* sf, double xr34[576],
                    int32_t quantized[576], int channel, int min_bits, int max_bits);
// Codes one quality-VBR frame (vbr_rh, vbr_mtrh) and sets the state's bitrate index.
void encode_frame_vbr(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                      double xr[2][2][576], const masking_ratio ratio[2][2],
                      int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]);

}  // namespace virn
