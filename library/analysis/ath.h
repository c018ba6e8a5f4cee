// Absolute threshold of hearing: Bark scale, the ATH curves and the ATH
// record the quantizer and the model read.
#pragma once

struct virn_config;

namespace virn {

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
// ATH in dB at f Hz, by the configuration's ath_type.
double ath_curve(double f, const virn_config* cfg);
// The ATH as an energy on the scale of the MDCT lines.
double ath_energy(const virn_config* cfg, double f);
// Fills the band tables and ath_floor of the state's ATH record.
void fill_band_ath(const virn_config* cfg, double ath_long[22], double ath_short[13]);

}  // namespace virn
