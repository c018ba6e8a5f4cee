// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "quantize/vbr_new.h"
#include "quantize_fixture.h"

using namespace virn;

namespace {

struct vbr_setup : quantize_fixture {
    vbr_tuning& vbr = *state->vbr;  // the resolved record's
    vbr_setup() {
        vbr = vbr_tuning{};
        vbr.vbr_noise_measure = 2;
        vbr.vbr_adjust_flag = 1;
        cfg.rate_mode = vbr_mtrh;
        state->side_info_bytes = 32;
        state->huffman_search = 1;
    }
};

// Slow reference: the noise of each line quantized by the adjusted-rounding
// method at offset g (multiplier and step from the formulas, not the tables).
std::vector<double> reference_line_noise(const quantizer_tables& t, const double* xr,
                                         const double* xr34, int width, double g) {
    std::vector<double> n(width);
    const double istep = std::pow(2.0, -0.1875 * g);
    const double step = std::pow(2.0, 0.25 * g);
    for (int i = 0; i < width; ++i) {
        double x = xr34[i] * istep;
        int k = (int)std::nearbyint(x);
        int q = (int)std::nearbyint(x + t.quant_rounding_adjust[k]);
        double d = std::fabs(xr[i]) - std::pow((double)q, 4.0 / 3.0) * step;
        n[i] = d * d;
    }
    return n;
}

double sum_of(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

}  // namespace

// Every measure mode against the direct formula over its line noises.
TEST(VbrNew, BandNoiseModesMatchReference) {
    vbr_setup f;
    const unsigned seed = 4711;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-3000.0, 3000.0);
    for (int trial = 0; trial < 20; ++trial) {
        const int width = 4 + 4 * (trial % 8);
        double xr[32], xr34[32], scratch[32];
        for (int i = 0; i < width; ++i) {
            xr[i] = u(rng);
            xr34[i] = std::pow(std::fabs(xr[i]), 0.75);
        }
        const int g = -20 + trial;
        SCOPED_TRACE("seed " + std::to_string(seed) + " trial " + std::to_string(trial));

        std::vector<double> n = reference_line_noise(*f.state->quant, xr, xr34, width, g);
        const double tol = 1e-9;
        double sum = sum_of(n);
        for (int mode : {3, 4, 5})
            EXPECT_NEAR(band_noise(f.state->quant, xr, xr34, width, g, mode, scratch), sum,
                        tol * sum);

        double mean = sum / width, top = 0, above = 0;
        int count = 0;
        for (double x : n) {
            top = std::max(top, x);
            if (x > mean) {
                above += x;
                ++count;
            }
        }
        double expect0 = width * (top + above) / (1 + count);
        EXPECT_NEAR(band_noise(f.state->quant, xr, xr34, width, g, 0, scratch), expect0,
                    tol * expect0);

        std::vector<double> sorted = n;
        std::sort(sorted.begin(), sorted.end());
        double expect1 = width * sorted[13 * width / 16];
        EXPECT_NEAR(band_noise(f.state->quant, xr, xr34, width, g, 1, scratch), expect1,
                    tol * expect1 + 1e-12);

        double expect2 =
            std::max({sum_of(reference_line_noise(*f.state->quant, xr, xr34, width, g - 1)), sum,
                      sum_of(reference_line_noise(*f.state->quant, xr, xr34, width, g + 1))});
        EXPECT_NEAR(band_noise(f.state->quant, xr, xr34, width, g, 2, scratch), expect2,
                    1e-6 * expect2);
    }
}

// Mode 2 refuses an offset at which the next finer step would overflow the
// quantizer, though the offset itself does not.
TEST(VbrNew, ModeTwoRefusesOverflowOfFinerStep) {
    vbr_setup f;
    const int g = 0;
    // x = xr34 at offset 0; 8206 < x * 2^0.1875 with x = 8000.
    double xr34[4] = {8000.0, 1.0, 1.0, 1.0};
    double xr[4];
    for (int i = 0; i < 4; ++i) xr[i] = std::pow(xr34[i], 4.0 / 3.0);
    double scratch[4];
    EXPECT_GE(band_noise(f.state->quant, xr, xr34, 4, g, 3, scratch), 0.0);
    EXPECT_EQ(band_noise(f.state->quant, xr, xr34, 4, g, 2, scratch), -1.0);
    EXPECT_EQ(band_noise(f.state->quant, xr, xr34, 4, g + 1, 3, scratch) >= 0.0, true);
}

// A band that overflows at every step tried ends at 45; one that is too
// noisy at every step ends at -209. Without smoothing the gains stay as found.
TEST(VbrNew, SearchEndsAtRangeLimits) {
    vbr_setup f;
    f.vbr.vbr_adjust_flag = 0;
    double xr[576], xr34[576];
    make_spectrum(3, 1e-12, xr);
    // Band 0 far beyond the quantizer's range even at offset 44.
    for (int i = f.state->sfb.l[0]; i < f.state->sfb.l[1]; ++i) xr[i] = 1e12;
    make_xr34(xr, xr34);
    band_values allowed{};
    for (int b = 0; b < 22; ++b) allowed.l[b] = 0.0;  // no noise allowed at all
    band_gains gains;
    int lo, hi;
    find_band_gains_long(f.state, &allowed, xr, xr34, &gains, &lo, &hi);
    EXPECT_EQ(gains.l[0], 45);
    for (int b = 1; b < 22; ++b) EXPECT_EQ(gains.l[b], -209) << "band " << b;
    EXPECT_EQ(lo, -209);
    EXPECT_EQ(hi, 45);
}

// The search finds the coarsest offset whose noise is allowed: the next
// coarser one is not, for an allowance between the two.
TEST(VbrNew, SearchFindsCoarsestAllowedStep) {
    vbr_setup f;
    f.vbr.vbr_noise_measure = 3;
    f.vbr.vbr_adjust_flag = 0;
    double xr[576], xr34[576], scratch[576];
    make_spectrum(11, 2000.0, xr);
    make_xr34(xr, xr34);
    band_values allowed{};
    const sfb_bounds& b = f.state->sfb;
    for (int sfb = 0; sfb < 22; ++sfb) {
        int width = b.l[sfb + 1] - b.l[sfb];
        // The noise at offset -10 (the noise grows with the offset for these bands).
        allowed.l[sfb] =
            band_noise(f.state->quant, xr + b.l[sfb], xr34 + b.l[sfb], width, -10, 3, scratch);
    }
    band_gains gains;
    int lo, hi;
    find_band_gains_long(f.state, &allowed, xr, xr34, &gains, &lo, &hi);
    for (int sfb = 0; sfb < 22; ++sfb) {
        int width = b.l[sfb + 1] - b.l[sfb];
        const double* x = xr + b.l[sfb];
        const double* x34 = xr34 + b.l[sfb];
        EXPECT_LE(band_noise(f.state->quant, x, x34, width, gains.l[sfb], 3, scratch),
                  allowed.l[sfb])
            << sfb;
        EXPECT_GE(gains.l[sfb], -10) << sfb;
    }
}

// Long smoothing: values above 2 * (rank-11 value) - minimum come down to it.
TEST(VbrNew, SmoothingLimitsCoarseOutliers) {
    vbr_setup f;
    double xr[576], xr34[576];
    make_spectrum(5, 1000.0, xr);
    make_xr34(xr, xr34);
    band_values allowed{};
    for (int sfb = 0; sfb < 22; ++sfb) allowed.l[sfb] = 1e3;
    allowed.l[21] = 1e30;         // band 21 would take the coarsest step
    f.vbr.vbr_noise_measure = 6;  // formula mode: the gains follow the allowance directly
    f.vbr.vbr_adjust_flag = 0;
    band_gains raw, smooth;
    int lo, hi;
    find_band_gains_long(f.state, &allowed, xr, xr34, &raw, &lo, &hi);
    f.vbr.vbr_adjust_flag = 1;
    find_band_gains_long(f.state, &allowed, xr, xr34, &smooth, &lo, &hi);
    std::vector<int> v(raw.l, raw.l + 22);
    std::sort(v.begin(), v.end());
    int limit = 2 * v[11] - v[0];
    for (int sfb = 0; sfb < 22; ++sfb) EXPECT_EQ(smooth.l[sfb], std::min(raw.l[sfb], limit));
    EXPECT_LT(smooth.l[21], raw.l[21]);
    EXPECT_EQ(hi, limit);
    // Formula: round(5.799142446 * log10(allowed / width) - 0.5).
    int width0 = f.state->sfb.l[1] - f.state->sfb.l[0];
    EXPECT_EQ(raw.l[0], (int)std::nearbyint(5.799142446 * std::log10(1e3 / width0) - 0.5));
}

// With all band gains equal the derivation needs no scalefactor at all.
TEST(VbrNew, EqualGainsGiveNoScalefactors) {
    for (int gain : {-40, 0, 17}) {
        vbr_setup f;
        granule_info gi{};
        scalefactors sf{};
        band_gains g;
        for (int& x : g.l) x = gain;
        int ref = gain;
        long_scalefactors(f.state, &gi, &g, &sf, &ref);
        EXPECT_EQ(gi.global_gain, 210 + gain);
        EXPECT_EQ(ref, gain);
        EXPECT_EQ(gi.scalefac_scale, 0);
        EXPECT_EQ(gi.preflag, 0);
        for (int b = 0; b < 22; ++b) EXPECT_EQ(sf.l[b], 0);

        granule_info gs{};
        gs.block_type = 2;
        for (auto& band : g.s)
            for (int& x : band) x = gain;
        ref = gain;
        short_scalefactors(f.state, &gs, &g, &sf, &ref);
        EXPECT_EQ(gs.global_gain, 210 + gain);
        EXPECT_EQ(ref, gain);
        for (int w = 0; w < 3; ++w) EXPECT_EQ(gs.subblock_gain[w], 0);
        for (auto& band : sf.s)
            for (int x : band) EXPECT_EQ(x, 0);
    }
}

// For random band gains in the search's range, every derived band is
// quantized at least as finely as its gain asks, within the scalefactor
// ranges, with global_gain and the gain-table index in range; the
// amplification is exactly what the scalefactors give.
TEST(VbrNew, DerivedScalefactorsReachEveryBand) {
    const unsigned seed = 99;
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 200; ++trial) {
        vbr_setup f;
        f.state->is_mpeg1 = trial % 2;
        f.state->code_sfb21 = trial % 3 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + " trial " + std::to_string(trial));
        // Spreads from narrow to wider than the scalefactors reach.
        const int spread = 5 + trial % 60;
        const int base = -150 + (int)(rng() % 180);
        std::uniform_int_distribution<int> d(0, spread);
        band_gains g;
        for (int& x : g.l) x = std::min(45, base + d(rng));
        for (auto& band : g.s)
            for (int& x : band) x = std::min(45, base + d(rng));
        const band_gains asked = g;
        const int hi = *std::max_element(g.l, g.l + 22);

        granule_info gi{};
        scalefactors sf{};
        int ref = hi;
        long_scalefactors(f.state, &gi, &g, &sf, &ref);
        ASSERT_GE(gi.global_gain, 0);
        ASSERT_LE(gi.global_gain, 255);
        const int step = gi.scalefac_scale ? 4 : 2;
        const int bands = f.state->code_sfb21 ? 22 : 21;
        for (int b = 0; b < 22; ++b) {
            const int limit = b < 11 ? 15 : (b < 21 ? 7 : 0);
            ASSERT_GE(sf.l[b], 0);
            ASSERT_LE(sf.l[b], limit);
            const int amp = step * (sf.l[b] + (gi.preflag ? pretab[b] : 0));
            ASSERT_LE(gi.global_gain - amp, 329);
            ASSERT_GE(gi.global_gain - amp, 0);
            if (b < bands) {
                // Effective step offset of the band against the one asked.
                ASSERT_LE(gi.global_gain - 210 - amp, asked.l[b]) << "band " << b;
            }
        }

        double xr34[576], scaled[576];
        for (int i = 0; i < 576; ++i) xr34[i] = 1.0 + i;
        amplify_long(f.state, &gi, &sf, xr34, scaled);
        for (int b = 0; b < 22; ++b) {
            const int amp = step * (sf.l[b] + (gi.preflag ? pretab[b] : 0));
            int i = f.state->sfb.l[b];
            ASSERT_NEAR(scaled[i] / xr34[i], std::pow(2.0, 0.1875 * amp), 1e-9);
        }

        granule_info gs{};
        gs.block_type = 2;
        int hs = asked.s[0][0];
        for (auto& band : asked.s)
            for (int x : band) hs = std::max(hs, x);
        ref = hs;
        short_scalefactors(f.state, &gs, &g, &sf, &ref);
        ASSERT_GE(gs.global_gain, 0);
        ASSERT_LE(gs.global_gain, 255);
        const int sstep = gs.scalefac_scale ? 4 : 2;
        // Band 12 has no scalefactor: only the subblock gains of bands 0..11
        // reach it, so it is left out here.
        const int sbands = 12;
        for (int w = 0; w < 3; ++w) {
            ASSERT_GE(gs.subblock_gain[w], 0);
            ASSERT_LE(gs.subblock_gain[w], 7);
            for (int b = 0; b < 13; ++b) {
                const int limit = b < 6 ? 15 : (b < 12 ? 7 : 0);
                ASSERT_GE(sf.s[b][w], 0);
                ASSERT_LE(sf.s[b][w], limit);
                const int amp = sstep * sf.s[b][w] + 8 * gs.subblock_gain[w];
                ASSERT_GE(gs.global_gain - amp, 0);
                if (b < sbands) {
                    ASSERT_LE(gs.global_gain - 210 - amp, asked.s[b][w])
                        << "band " << b << " window " << w;
                }
            }
        }
        amplify_short(f.state, &gs, &sf, xr34, scaled);
        int j = 0;
        for (int b = 0; b < 13; ++b) {
            int width = f.state->sfb.s[b + 1] - f.state->sfb.s[b];
            for (int w = 0; w < 3; ++w, j += width) {
                const int amp = sstep * sf.s[b][w] + 8 * gs.subblock_gain[w];
                ASSERT_NEAR(scaled[j] / xr34[j], std::pow(2.0, 0.1875 * amp), 1e-9);
            }
        }
    }
}

// The granule lands within its bit range, its record matches its quantized
// values, and the Huffman search setting comes back unchanged.
TEST(VbrNew, GranuleWithinBitRange) {
    struct row {
        int block_type, min_bits, max_bits;
        double scale, allowed;
    } rows[] = {
        {0, 0, 4095, 3000.0, 50.0},  {0, 300, 600, 3000.0, 50.0}, {0, 1500, 2500, 3000.0, 1e4},
        {2, 0, 4095, 3000.0, 50.0},  {2, 300, 700, 3000.0, 20.0}, {0, 100, 300, 300.0, 0.01},
        {3, 800, 1200, 500.0, 10.0}, {2, 1000, 1400, 800.0, 1e3},
    };
    for (int mpeg1 : {1, 0}) {
        for (const row& r : rows) {
            vbr_setup f;
            f.state->is_mpeg1 = mpeg1;
            if (!mpeg1) {
                f.cfg.version_flag = 0;
                f.state->sfb = sfb_table[1];  // 22.05 kHz
            }
            init_huffman_coding(&f.state->huffman, f.state->sfb);
            SCOPED_TRACE("mpeg1 " + std::to_string(mpeg1) + " block " +
                         std::to_string(r.block_type) + " range " + std::to_string(r.min_bits) +
                         ".." + std::to_string(r.max_bits));
            granule_info* gi = &f.state->l3_side.granules[0][0];
            gi->block_type = r.block_type;
            double xr[576], xr34[576];
            make_spectrum(7 + r.block_type, r.scale, xr);
            scalefactors sf{};
            ASSERT_TRUE(start_granule(f.state, gi, &sf, xr, xr34));
            band_values allowed{};
            for (double& a : allowed.l) a = r.allowed;
            for (auto& band : allowed.s)
                for (double& a : band) a = r.allowed;
            int32_t q[576];
            int rc =
                vbr_mtrh_granule(&f.cfg, xr, xr34, q, r.min_bits, r.max_bits, &sf, &allowed, 0, 0);
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(f.state->huffman_search, 1);
            EXPECT_LE(gi->part2_3_length, r.max_bits);
            EXPECT_GE(gi->global_gain, 0);
            EXPECT_LE(gi->global_gain, 255);
            // Recounting the amplified values at the chosen gain reproduces
            // the quantized values and the Huffman bits.
            double scaled[576];
            if (r.block_type == 2)
                amplify_short(f.state, gi, &sf, xr34, scaled);
            else
                amplify_long(f.state, gi, &sf, xr34, scaled);
            granule_info copy = *gi;
            int32_t again[576];
            int bits = count_granule_bits(huffman_context_of(f.state), again, scaled, &copy);
            EXPECT_EQ(bits + gi->scalefac_bits, gi->part2_3_length);
            EXPECT_TRUE(std::equal(q, q + 576, again));
        }
    }
}

// A ceiling below what even the coarsest gain needs cannot be met: -2, with
// global_gain still within its field.
TEST(VbrNew, GranuleBeyondReachFails) {
    vbr_setup f;
    granule_info* gi = &f.state->l3_side.granules[0][1];
    gi->block_type = 0;
    double xr[576], xr34[576];
    for (int i = 0; i < 576; ++i) xr[i] = (i % 2 ? 1 : -1) * 1e7;  // very loud everywhere
    scalefactors sf{};
    ASSERT_TRUE(start_granule(f.state, gi, &sf, xr, xr34));
    band_values allowed{};
    for (double& a : allowed.l) a = 1.0;
    int32_t q[576];
    EXPECT_EQ(vbr_mtrh_granule(&f.cfg, xr, xr34, q, 0, 10, &sf, &allowed, 0, 1), -2);
    EXPECT_LE(gi->global_gain, 255);
    EXPECT_EQ(f.state->huffman_search, 1);
}

// When the amplified bands cannot fit even at the coarsest gain but the plain
// values can, the granule gives up its scalefactors and still fits.
TEST(VbrNew, TightCeilingDropsScalefactors) {
    vbr_setup f;
    granule_info* gi = &f.state->l3_side.granules[0][0];
    gi->block_type = 0;
    double xr[576], xr34[576];
    for (int i = 0; i < 576; ++i) xr[i] = (i % 2 ? 1 : -1) * 400.0;
    scalefactors sf{};
    ASSERT_TRUE(start_granule(f.state, gi, &sf, xr, xr34));
    band_values allowed{};
    // Low bands may be coarse, high bands must be very fine: a wide spread.
    for (int b = 0; b < 22; ++b) allowed.l[b] = b < 11 ? 1e12 : 1e-6;
    int32_t q[576];
    ASSERT_EQ(vbr_mtrh_granule(&f.cfg, xr, xr34, q, 0, 60, &sf, &allowed, 0, 0), 0);
    EXPECT_LE(gi->part2_3_length, 60);
    for (int b = 0; b < 22; ++b) EXPECT_EQ(sf.l[b], 0) << b;
    EXPECT_EQ(gi->preflag, 0);
}
