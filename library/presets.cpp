// SPDX-License-Identifier: BSD-2-Clause
// Presets by code: the named presets (kestrel, standard, extreme, insane,
// their fast forms, medium), the average-bitrate presets of 8 to 320 kbit/s,
// and the preset tunings that the named presets switch on.
#include "state.h"

namespace virn {

namespace {

// Bit 0 turns the alternative psychoacoustic tuning on, bit 1 its safe
// joint stereo; bits 2, 8, 14 and 20 start the 6-bit gain fields (quarter
// dB, negative values stored plus 64) of bass, alto, treble and sfb21.
constexpr int PSY_TUNING_ON = 1 << 0;
constexpr int PSY_SAFE_JOINT = 1 << 1;
constexpr int PSY_BASS_SHIFT = 2;

// One row of the average-bitrate table.
struct abr_row {
    int kbps;
    int z_add;  // added to experimental_z
    int experimental_x;
    int lowpass_hz;
    int safe_joint;
    double ms_fix;   // applied when above 0
    double bass_db;  // applied when not 0
    double scale;    // applied when not 1.0
};

const abr_row abr_table[] = {
    {8, 1, 6, 2000, 0, 0, -3, 0.85},      {16, 1, 6, 3700, 0, 0, -3, 0.85},
    {24, 1, 1, 3900, 0, 0, -3, 0.85},     {32, 1, 1, 5500, 0, 0, -3, 0.85},
    {40, 1, 1, 7000, 0, 0, -3, 0.85},     {48, 1, 1, 7500, 0, 0, -3, 0.85},
    {56, 1, 1, 10000, 0, 0, -3, 0.85},    {64, 1, 1, 11000, 0, 0, -3, 0.85},
    {80, 1, 1, 13500, 0, 0, -3, 0.85},    {96, 1, 1, 15300, 0, 0, -4, 0.85},
    {112, 1, 1, 16000, 0, 0, -5, 0.87},   {128, 1, 1, 17500, 0, 0, -6, 0.93},
    {160, 1, 1, 18000, 0, 0, -4, 0.95},   {192, 1, 1, 19500, 1, 1.7, -2, 0.97},
    {224, 1, 1, 20000, 1, 1.25, 0, 0.98}, {256, 0, 3, 20500, 1, 0, 0, 1.0},
    {320, 0, 3, 21000, 1, 0, 0, 1.0},
};
constexpr int abr_rows = sizeof abr_table / sizeof abr_table[0];

// Tunings of the named presets: kind 1 insane, 2 extreme, 3 standard and
// medium. The branch on vbr_mtrh follows the rate mode the preset has
// already set.
int apply_preset_tunings(virn_config* cfg, int kind) {
    preset_tuning& t = cfg->state->tuning;
    t.tunings_active = 1;
    bool mtrh = cfg->rate_mode == vbr_mtrh;
    switch (kind) {
        case 1:
            cfg->psy_tuning_bits |= PSY_TUNING_ON | PSY_SAFE_JOINT;
            cfg->experimental_x = 3;
            cfg->ath_type = 2;
            t.tune_block_limit = 35;
            t.tune_block_limit_side = 150;
            t.tune_mask_factor = 0.5;
            t.tune_noise_kind = 3;
            t.tune_noise_kind_alt = 3;
            t.tune_ath_level = 2.0;
            break;
        case 2:
            if (mtrh) {
                cfg->experimental_x = 2;
                t.tune_vbr_offset = 9.0;
                t.tune_switch_level = 0.0;
                t.tune_noise_kind = 4;
                t.tune_noise_kind_alt = 0;
                t.tune_switch_scale = 8.0;
            } else {
                cfg->experimental_x = 3;
                t.tune_loop_offset_a = 600.0;
                t.tune_loop_offset_b = 60.0;
                t.tune_noise_kind = 3;
                t.tune_noise_kind_alt = 1;
            }
            cfg->experimental_z += 1;
            cfg->psy_tuning_bits |= 0xC00003;  // on, safe joint, sfb21 +3 dB
            cfg->vbr_quality = 2;
            cfg->ath_type = 2;
            t.tune_block_limit = 35;
            t.tune_mask_factor = 0.5;
            t.tune_block_limit_side = 150;
            t.tune_ath_level = 1.0;
            t.tune_ath_weight = 2.13;
            break;
        case 3:
            if (mtrh) {
                t.tune_noise_kind = 4;
                t.tune_vbr_offset = 9.0;
                t.tune_noise_kind_alt = 0;
                cfg->ath_lower = -2.0f;
                t.tune_switch_level = 0.0;
                t.tune_switch_scale = 8.0;
            } else {
                t.tune_noise_kind = 3;
                t.tune_loop_offset_a = 600.0;
                t.tune_loop_offset_b = 60.0;
                cfg->ath_lower = -1.0f;
            }
            cfg->experimental_z += 1;
            cfg->psy_tuning_bits |= 0xF00003;  // on, safe joint, sfb21 +3.75 dB
            cfg->experimental_x = 1;
            cfg->vbr_quality = 2;
            cfg->ms_fix = 2.13f;
            cfg->ath_type = 4;
            t.tune_mask_factor = 0.5;
            t.tune_block_limit = 35;
            t.tune_ath_level = 1.0;
            t.tune_block_limit_side = 150;
            break;
        default:
            break;
    }
    return 0;
}

// The row of the average-bitrate table nearest to kbps (8..320); at equal
// distance the higher row.
const abr_row& nearest_abr_row(int kbps) {
    int upper = 1;
    while (upper < abr_rows - 1 && abr_table[upper].kbps <= kbps) ++upper;
    if (kbps >= abr_table[abr_rows - 1].kbps) return abr_table[abr_rows - 1];
    const abr_row& low = abr_table[upper - 1];
    const abr_row& high = abr_table[upper];
    return kbps - low.kbps < high.kbps - kbps ? low : high;
}

void apply_abr_preset(virn_config* cfg, int kbps) {
    const abr_row& row = nearest_abr_row(kbps);
    cfg->rate_mode = vbr_abr;
    cfg->abr_kbps = kbps < 8 ? 8 : kbps > 320 ? 320 : kbps;
    cfg->cbr_kbps = cfg->abr_kbps;

    cfg->psy_tuning_bits |= PSY_TUNING_ON;
    cfg->experimental_z += row.z_add;
    cfg->experimental_x = row.experimental_x;
    cfg->quality_level = 2;
    cfg->lowpass_hz = row.lowpass_hz;
    cfg->stereo_mode = JOINT_STEREO;

    if (row.safe_joint == 1) cfg->psy_tuning_bits |= PSY_SAFE_JOINT;
    if (row.ms_fix > 0) cfg->ms_fix = static_cast<float>(row.ms_fix);
    if (row.bass_db != 0) {
        // Whole dB in the table, so quarter dB are exact.
        int v = static_cast<int>(row.bass_db * 4);
        if (v < 0) v += 64;
        cfg->psy_tuning_bits |= v << PSY_BASS_SHIFT;
    }
    if (row.scale != 1.0) cfg->input_scale = static_cast<float>(row.scale);
    cfg->ath_type = 2;
}

// Settings shared by the VBR named presets.
void vbr_preset(virn_config* cfg, vbr_mode mode, int kind, int lowpass_hz, int min_kbps) {
    cfg->rate_mode = mode;
    apply_preset_tunings(cfg, kind);
    cfg->quality_level = 2;
    cfg->lowpass_hz = lowpass_hz;
    cfg->stereo_mode = JOINT_STEREO;
    cfg->vbr_min_kbps = min_kbps;
}

void apply_preset_code(virn_config* cfg, int code) {
    switch (code) {
        case 1000:  // kestrel
            cfg->psy_tuning_bits |= PSY_TUNING_ON;
            cfg->input_scale = 0.98f;
            cfg->psy_tuning_bits |= 1 << 23;  // sfb21 field 8: +2 dB
            cfg->rate_mode = vbr_mtrh;
            cfg->vbr_quality = 1;
            cfg->quality_level = 2;
            cfg->lowpass_hz = 19500;
            cfg->stereo_mode = JOINT_STEREO;
            cfg->ath_type = 3;
            cfg->vbr_min_kbps = 96;
            break;
        case 1001:  // standard
            cfg->experimental_z += 1;
            vbr_preset(cfg, vbr_rh, 3, 19000, 128);
            break;
        case 1002:  // extreme
            cfg->experimental_z += 1;
            vbr_preset(cfg, vbr_rh, 2, 19500, 128);
            break;
        case 1003:  // insane: the rate mode stays as it is
            apply_preset_tunings(cfg, 1);
            cfg->cbr_kbps = 320;
            cfg->quality_level = 2;
            cfg->stereo_mode = JOINT_STEREO;
            cfg->lowpass_hz = 20500;
            break;
        case 1004:  // fast standard
            vbr_preset(cfg, vbr_mtrh, 3, 19000, 128);
            break;
        case 1005:  // fast extreme
            vbr_preset(cfg, vbr_mtrh, 2, 19500, 128);
            break;
        case 1006:  // medium
        case 1007:  // fast medium
            vbr_preset(cfg, code == 1006 ? vbr_rh : vbr_mtrh, 3, 18000, 64);
            cfg->athaa_sensitivity = -11.0f;
            cfg->ms_fix = 3.0f;
            cfg->vbr_quality = 3;
            cfg->experimental_y = 1;
            break;
        default:
            if (code >= 8 && code <= 320) apply_abr_preset(cfg, code);
            break;
    }
}

}  // namespace

extern "C" VIRN_EXPORT int virn_set_preset(virn_config* cfg, int preset) {
    if (!cfg) return -3;
    cfg->preset_code = preset;
    apply_preset_code(cfg, preset);
    return preset;
}

}  // namespace virn
