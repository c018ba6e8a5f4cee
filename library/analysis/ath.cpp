// SPDX-License-Identifier: BSD-2-Clause
// Absolute threshold of hearing: the Bark scale, the selectable ATH curves
// (dB), their conversion to energies on the MDCT scale and the per-band
// tables of the ATH record.
#include "ath.h"

#include <cmath>

#include "../bitstream/tables.h"

namespace virn {

namespace {

// Tabulated curve T1: entry i belongs to 10 * 10^(i / 40) Hz, dB.
const float t1_table[140] = {
    96.69f, 96.69f, 96.26f, 95.12f, 93.53f, 91.13f, 88.82f, 86.76f, 84.69f, 82.43f, 79.97f, 77.48f,
    74.92f, 72.39f, 70.0f,  67.62f, 65.29f, 63.02f, 60.84f, 59.0f,  57.17f, 55.34f, 53.51f, 51.67f,
    50.04f, 48.12f, 46.38f, 44.66f, 43.1f,  41.73f, 40.5f,  39.22f, 37.23f, 35.77f, 34.51f, 32.81f,
    31.32f, 30.36f, 29.02f, 27.6f,  26.58f, 25.91f, 24.41f, 23.01f, 22.12f, 21.25f, 20.18f, 19.0f,
    17.7f,  16.82f, 15.94f, 15.12f, 14.3f,  13.41f, 12.6f,  11.98f, 11.36f, 10.57f, 9.98f,  9.43f,
    8.87f,  8.46f,  7.44f,  7.12f,  6.93f,  6.68f,  6.37f,  6.06f,  5.8f,   5.55f,  5.29f,  5.02f,
    4.75f,  4.48f,  4.22f,  3.98f,  3.75f,  3.51f,  3.27f,  3.22f,  3.12f,  3.01f,  2.91f,  2.68f,
    2.46f,  2.15f,  1.82f,  1.46f,  1.07f,  0.61f,  0.13f,  -0.35f, -0.96f, -1.56f, -1.79f, -2.35f,
    -2.95f, -3.5f,  -4.01f, -4.21f, -4.46f, -4.99f, -5.32f, -5.35f, -5.13f, -4.76f, -4.31f, -3.13f,
    -1.79f, 0.08f,  2.03f,  4.03f,  5.8f,   7.36f,  8.81f,  10.22f, 11.54f, 12.51f, 13.48f, 14.21f,
    14.79f, 13.99f, 12.85f, 11.93f, 12.87f, 15.19f, 19.14f, 23.69f, 33.52f, 48.65f, 59.42f, 61.77f,
    63.85f, 66.04f, 68.33f, 70.09f, 70.66f, 71.27f, 71.91f, 72.6f,
};

// Tabulated curve T5: entry n of a table with step s belongs to (n + 1) s Hz.
const float t5_low[6] = {74.0f, 47.9f, 35.2f, 28.1f, 23.5f, 20.4f};  // step 20
const float t5_mid[6] = {23.5f, 13.4f, 9.4f, 6.9f, 5.9f, 5.0f};      // step 100
const float t5_high[45] = {
    // step 500
    5.9f,  3.2f,  1.6f,  -0.7f, -2.7f, -4.5f, -5.2f, -4.8f, -3.7f, -1.6f, 1.5f,  3.8f,
    5.3f,  6.8f,  8.2f,  9.5f,  10.5f, 11.3f, 11.8f, 12.1f, 12.2f, 12.4f, 12.4f, 12.4f,
    12.8f, 13.5f, 14.9f, 16.8f, 19.0f, 23.0f, 27.0f, 33.0f, 36.5f, 39.5f, 43.5f, 51.5f,
    58.5f, 65.0f, 71.5f, 78.0f, 79.5f, 80.0f, 80.5f, 80.5f, 80.5f,
};

double parametric_curve(double f, double v) {
    if (f < -0.3) f = 3410;  // stands in for the curve's lowest point
    double khz = f * 0.001;
    if (khz < 0.01) khz = 0.01;
    if (khz > 18.0) khz = 18.0;
    return 3.64 * std::pow(khz, -0.8) - 6.8 * std::exp(-0.6 * (khz - 3.4) * (khz - 3.4)) +
           6.0 * std::exp(-0.15 * (khz - 8.7) * (khz - 8.7)) +
           (0.6 + 0.04 * v) * 0.001 * khz * khz * khz * khz;
}

double t1_curve(double f) {
    if (f < -0.3) f = 3758;  // lowest point of T1
    if (f < 10) f = 10;
    if (f > 29853) f = 29853;
    const double x = 40 * std::log10(f / 10);
    int i = static_cast<int>(std::floor(x));
    // Keep both interpolation points inside the table at its top.
    if (i > 138) i = 138;
    if (i < 0) i = 0;
    return t1_table[i] * (i + 1 - x) + t1_table[i + 1] * (x - i);
}

double t5_curve(double f) {
    if (f < -0.5) return -5.2;
    if (f >= 22000) return t5_high[43];
    const long n = std::lrint(f);
    const float* t;
    int step, size;
    if (n <= 99) {
        t = t5_low;
        step = 20;
        size = 6;
    } else if (n <= 499) {
        t = t5_mid;
        step = 100;
        size = 6;
    } else {
        t = t5_high;
        step = 500;
        size = 45;
    }
    const int k = static_cast<int>(n / step);
    // Entries past the end repeat the last one: the last step below 22 kHz
    // rounds to k = 44, whose upper neighbour is beyond the table.
    auto at = [&](int i) -> double { return t[i < size ? i : size - 1]; };
    double base, q, c, x;
    if (k >= 2) {
        base = at(k - 1);
        q = (at(k - 2) - at(k - 1) - at(k) + at(k + 1)) * 0.25;
        c = at(k) - at(k - 1) - q;
        x = (f - static_cast<double>(k) * step) / step;
    } else {
        base = at(0);
        q = (at(0) + at(2)) * 0.5 - at(1);
        c = at(1) - at(0) - q;
        x = (f - step) / step;
    }
    return base + x * (c + q * x);
}

}  // namespace

double freq_to_bark(double f) {
    if (f < 0) f = 0;
    const double khz = f * 0.001;
    return 13.0 * std::atan(0.76 * khz) + 3.5 * std::atan(khz * khz / 56.25);
}

double ath_curve(double f, const ath_settings& s) {
    switch (s.ath_type) {
        case 0:
            return parametric_curve(f, 9);
        case 1:
            return t1_curve(f);
        case 2:
            return parametric_curve(f, 0);
        case 3:
            return parametric_curve(f, 1) + 6;
        case 4:
            if (!s.follows_vbr) return t5_curve(f);
            return parametric_curve(f, s.vbr_quality);
        case 5:
            return t5_curve(f);
        default:
            return parametric_curve(f, 0);
    }
}

double ath_energy(const ath_settings& s, double f) {
    const double offset = s.alt_tuning ? -100.0 : -114.0;
    return std::pow(10.0, (ath_curve(f, s) + offset - s.ath_lower) / 10);
}

void fill_band_ath(const ath_settings& s, const sfb_bounds& sfb, ath_record* ath) {
    double* ath_long = ath->ath_long;
    double* ath_short = ath->ath_short;
    const double rate = s.output_rate;
    for (int sb = 0; sb < 22; ++sb) {
        double m = 1e99;
        for (int i = sfb.l[sb]; i < sfb.l[sb + 1]; ++i)
            m = std::fmin(m, ath_energy(s, i * rate / 1152));
        ath_long[sb] = m;
    }
    for (int sb = 0; sb < 13; ++sb) {
        double m = 1e99;
        for (int i = sfb.s[sb]; i < sfb.s[sb + 1]; ++i)
            m = std::fmin(m, ath_energy(s, i * rate / 384));
        ath_short[sb] = m;
    }
    if (s.no_ath) {
        for (int sb = 0; sb < 22; ++sb) ath_long[sb] = 1e-37;
        for (int sb = 0; sb < 13; ++sb) ath_short[sb] = 1e-37;
    }
    // f = -1 asks each curve for its lowest value.
    ath->ath_floor = 10 * std::log10(ath_energy(s, -1));
}

}  // namespace virn
