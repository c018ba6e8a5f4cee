// SPDX-License-Identifier: BSD-2-Clause
// Absolute threshold of hearing: Bark scale, the ATH curves and the ATH
// record the quantizer and the model read.
#pragma once

namespace virn {

struct sfb_bounds;

// What the curves read: the configuration's choices and the resolved rate.
struct ath_settings {
    int ath_type;     // curve 0..5 (others: the curve of type 2)
    int follows_vbr;  // type 4: 1 when VBR, the curve then follows vbr_quality
    int vbr_quality;
    float ath_lower;     // dB the curve is lowered by
    int alt_tuning;      // 1: the alternative model's level offset
    int no_ath;          // 1: the band ATH is negligible
    double output_rate;  // Hz
};

struct ath_record {
    int ath_adjust_type;       // 0..3: how the ATH follows loudness
    double ath_adjust;         // factor applied to the band ATH
    double ath_adjust_limit;   // lower limit of that factor (type 3)
    double ath_decay;          // per-frame decay of the factor
    double ath_floor;          // curve minimum, dB on the MDCT energy scale
    double ath_long[22];       // ATH energy per long band
    double ath_short[13];      // ATH energy per short band (one window)
    double ath_partition[64];  // ATH per long partition, on the model's FFT scale
};

double freq_to_bark(double f);
// ATH in dB at f Hz, by the settings' ath_type.
double ath_curve(double f, const ath_settings& s);
// The ATH as an energy on the scale of the MDCT lines.
double ath_energy(const ath_settings& s, double f);
// Fills the band tables (at the bands of sfb) and ath_floor of the ATH record.
void fill_band_ath(const ath_settings& s, const sfb_bounds& sfb, ath_record* ath);

}  // namespace virn
