// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "state.h"

using namespace virn;

namespace {

// The settings come from a configuration, as the encoder gathers them.
struct ath_fixture : ::testing::Test {
    virn_config config{};
    virn_config* cfg = &config;
    sfb_bounds sfb = sfb_table[3];
    ath_record a{};
    void SetUp() override {
        cfg->output_rate = 44100;
        cfg->vbr_quality = 4;
    }
    ath_settings settings() const { return ath_settings_of(cfg); }
};

// The tolerance belongs to the row because the parametric curves are held to 1e-9, while most rows
// of types 1 and 5, and type 4 in CBR and ABR, allow 1e-5.
struct curve_case {
    int ath_type;
    vbr_mode rate_mode;
    double f;
    double expected;
    double tolerance;
};

}  // namespace

TEST(Bark, Values) {
    const double cases[][2] = {{0, 0.0},
                               {-50, 0.0},  // negative frequencies count as 0
                               {100, 0.9867265581717046},
                               {1000, 8.510531510721993},
                               {4000, 17.258916587789276},
                               {10000, 22.424020132065472},
                               {22050, 24.740177670804755}};
    for (const auto& c : cases) EXPECT_NEAR(freq_to_bark(c[0]), c[1], 1e-12) << c[0] << " Hz";
}

TEST_F(ath_fixture, CurveValues) {
    const curve_case cases[] = {
        {2, vbr_off, 0, 144.90419681048306, 1e-9},  // raised to 10 Hz
        {0, vbr_off, 0, 144.90419681048306, 1e-9},
        {2, vbr_off, 5, 144.90419681048306, 1e-9},
        {2, vbr_off, 3410, -5.264013775073152, 1e-9},
        {2, vbr_off, -1, -5.264013775073152, 1e-9},  // lowest point
        {2, vbr_off, 10000, 11.233379591576341, 1e-9},
        {0, vbr_off, 10000, 14.83337959157634, 1e-9},
        {3, vbr_off, 3410, 0.7413947333112478, 1e-9},
        {3, vbr_off, -1, 0.7413947333112478, 1e-9},
        {1, vbr_off, 0, 96.69, 1e-5},  // raised to 10 Hz
        {5, vbr_off, 0, 113.5, 1e-5},  // quadratic continuation below 20 Hz
        {5, vbr_off, 1000, 3.2, 1e-5},
        {5, vbr_off, 100, 23.5, 1e-5},
        {5, vbr_off, 25000, 80.5, 1e-5},
        {5, vbr_off, 22000, 80.5, 1e-5},
        {5, vbr_off, -1, -5.2, 1e-12},
        {4, vbr_off, 1000, 3.2, 1e-5},  // T5 in CBR and ABR
        {4, vbr_abr, 1000, 3.2, 1e-5},
        {4, vbr_rh, 10000, 12.833379591576342, 1e-9},  // parametric, v = vbr_quality
        {4, vbr_mtrh, 10000, 12.833379591576342, 1e-9},
        {7, vbr_off, 10000, 11.233379591576341, 1e-9},  // unknown types: v = 0
    };
    for (const auto& c : cases) {
        cfg->ath_type = c.ath_type;
        cfg->rate_mode = c.rate_mode;
        EXPECT_NEAR(ath_curve(c.f, settings()), c.expected, c.tolerance)
            << "type " << c.ath_type << " rate mode " << c.rate_mode << " at " << c.f << " Hz";
    }
    // T1 answers f = -1 with its value at 3758 Hz.
    cfg->ath_type = 1;
    EXPECT_DOUBLE_EQ(ath_curve(-1, settings()), ath_curve(3758, settings()));
    EXPECT_LT(ath_curve(3758, settings()), -4.0);
}

// Every curve stays finite and without jumps over the whole frequency range,
// including the table edges (T5 just below 22 kHz, T1 at its top); the
// steepest slope, 12 dB/Hz, is the parametric curve at 10 Hz.
TEST_F(ath_fixture, CurvesContinuousToTheirEdges) {
    for (int type = 0; type <= 5; ++type) {
        cfg->ath_type = type;
        double prev = ath_curve(0, settings());
        for (double f = 0.25; f <= 40000; f += 0.25) {
            const double v = ath_curve(f, settings());
            ASSERT_TRUE(std::isfinite(v)) << "type " << type << " at " << f;
            ASSERT_LT(std::fabs(v - prev), 4.0) << "type " << type << " at " << f;
            prev = v;
        }
        for (double f = 21999.0; f < 22000.0; f += 0.01)
            ASSERT_TRUE(std::isfinite(ath_curve(f, settings())));
    }
    cfg->ath_type = 1;
    EXPECT_NEAR(ath_curve(29853, settings()), 72.6, 0.05);
    EXPECT_DOUBLE_EQ(ath_curve(1e6, settings()), ath_curve(29853, settings()));
}

TEST_F(ath_fixture, EnergyOffsets) {
    cfg->ath_type = 2;
    cfg->ath_lower = 3;
    EXPECT_NEAR(10 * std::log10(ath_energy(settings(), 10000)), 11.233379591576341 - 117, 1e-9);
    ath_settings alt = settings();
    alt.alt_tuning = 1;  // the alternative model's offset
    EXPECT_NEAR(10 * std::log10(ath_energy(alt, 10000)), 11.233379591576341 - 103, 1e-9);
}

TEST_F(ath_fixture, BandTablesAndFloor) {
    cfg->ath_type = 2;
    cfg->ath_lower = 3;
    fill_band_ath(settings(), sfb, &a);
    EXPECT_NEAR(a.ath_floor, -122.26401377507315, 1e-9);
    for (int sb = 0; sb < 22; ++sb) {
        double m = 1e99;
        for (int i = sfb.l[sb]; i < sfb.l[sb + 1]; ++i)
            m = std::fmin(m, ath_energy(settings(), i * 44100.0 / 1152));
        EXPECT_EQ(a.ath_long[sb], m) << "band " << sb;
    }
    for (int sb = 0; sb < 13; ++sb) {
        double m = 1e99;
        for (int i = sfb.s[sb]; i < sfb.s[sb + 1]; ++i)
            m = std::fmin(m, ath_energy(settings(), i * 44100.0 / 384));
        EXPECT_EQ(a.ath_short[sb], m) << "band " << sb;
    }
    // Line 0 (0 Hz) has the largest ATH: the first band's minimum is elsewhere.
    EXPECT_GT(ath_energy(settings(), 0), a.ath_long[0]);
    EXPECT_EQ(a.ath_long[0], ath_energy(settings(), 3 * 44100.0 / 1152));

    cfg->no_ath = 1;
    fill_band_ath(settings(), sfb, &a);
    for (double v : a.ath_long) EXPECT_EQ(v, 1e-37);
    for (double v : a.ath_short) EXPECT_EQ(v, 1e-37);
    EXPECT_NEAR(a.ath_floor, -122.26401377507315, 1e-9);
}

TEST_F(ath_fixture, EmptyBandGetsHugeValue) {
    cfg->ath_type = 2;
    sfb.l[1] = 0;  // band 0 without lines
    fill_band_ath(settings(), sfb, &a);
    EXPECT_EQ(a.ath_long[0], 1e99);
}
