// SPDX-License-Identifier: BSD-2-Clause
// Preset tuning record (set by the preset tunings; read by the frame driver,
// the alternative model and the loops).
#pragma once

namespace virn {

// All zero until a named preset's
// tunings run; tunings_active is never cleared once set.
struct preset_tuning {
    int tunings_active;
    int tune_block_limit;       // short-block switching threshold (instead of 150)
    int tune_block_limit_side;  // the same for the side channel (instead of 300)
    double tune_mask_factor;
    double tune_loop_offset_a;
    double tune_loop_offset_b;
    double tune_vbr_offset;
    int tune_noise_kind;
    int tune_noise_kind_alt;
    double tune_ath_level;
    double tune_ath_weight;
    double tune_switch_level;
    double tune_switch_scale;  // dB
    int tune_switch_flag;      // written by the frame driver's ATH adjustment
};

}  // namespace virn
