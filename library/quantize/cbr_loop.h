// CBR rate control: bit reservoir, bit allocation, step-size search and the
// noise-shaping loop.
#pragma once
#include <cstdint>
#include "granule.h"

struct virn_config;
struct virn_state;

struct reservoir_state {
    int ResvSize;            // bits in the reservoir
    int reservoir_limit;     // largest reservoir allowed for the current frame
    int last_global_gain[2]; // where the next step-size search starts
    int gain_search_step;    // 4 or 2
};

int reservoir_open_frame(virn_config* cfg, side_info* l3_side, int mean_bits, int bits_per_frame);
void reservoir_granule_limit(virn_config* cfg, int mean_bits, int* target_bits, int* extra_bits);
void reservoir_take(virn_state* state, const granule_info* gi, int mean_bits);
void reservoir_close_frame(virn_state* state, side_info* l3_side, int mean_bits);

// Codes one frame at the constant bitrate.
void encode_frame_cbr(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                      double xr[2][2][576], const masking_ratio ratio[2][2],
                      int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]);
