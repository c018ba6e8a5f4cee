// SPDX-License-Identifier: BSD-2-Clause
// The band noise measurement against a plain line-by-line reference: every
// band's noise must be the very double that summing its lines in order
// gives, whichever bands are measured together, on every band layout. (The
// granule set-up's roots and silence test are in test_kernels.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "quantize/quantize.h"
#include "quantize_fixture.h"

namespace {

// Quantized values of one case: each line draws from these.
enum class values { zeros_and_ones, small, large, outside_the_table };

int32_t draw(values v, std::mt19937& rng) {
    static constexpr int32_t outside[] = {-1, -5000, INT32_MIN, 8207, 8208, 70000, INT32_MAX};
    std::uniform_int_distribution<int> pick(0, 99);
    int p = pick(rng);
    switch (v) {
        case values::zeros_and_ones:
            return p < 60 ? 0 : 1;
        case values::small:
            return p < 40 ? 0 : p % 16;
        case values::large:
            return p < 20 ? 0 : 100 + 81 * p;
        case values::outside_the_table:
            return p < 30 ? outside[p % 7] : p % 5;
    }
    return 0;
}

struct kernel_case {
    int layout;      // index into sfb_table
    int block_type;  // 0 or 2
    int code_sfb21;
    values v;
    unsigned fresh_mask;  // bands (long) or windows (short, bit 3 sfb + w mod 32) kept from the cache
};

// Noise of one band at gain-table step s: the lines in order from 0.
double reference_noise(const virn_state* state, const double* xr, const int32_t* q, int width,
                       int s) {
    const quantizer_tables& t = *state->quant;
    double step = t.dequant_step[std::clamp(s, 0, 329)];
    double noise = 0.0;
    for (int i = 0; i < width; ++i) {
        double d = t.dequant_table[std::clamp(q[i], 0, 8207)] * step - std::fabs(xr[i]);
        noise += d * d;
    }
    return noise;
}

}  // namespace

// Layouts with bands of width 2 and bands that narrow at the top (8 kHz,
// 22.05 kHz), the usual ones, every mix of measured and cached bands (odd
// and even counts, gaps), values from all zeros and ones to outside the
// table, steps differing per band.
TEST(NoiseKernel, EveryBandSumsItsLinesInOrder) {
    const kernel_case cases[] = {
        {3, 0, 0, values::zeros_and_ones, 0},       {3, 0, 1, values::small, 0},
        {3, 0, 0, values::large, 0x15555},          {3, 0, 1, values::outside_the_table, 0x1},
        {3, 0, 0, values::small, 0x100003},         {3, 0, 1, values::small, 0x2aaaaa},
        {8, 0, 1, values::small, 0},                {8, 0, 0, values::zeros_and_ones, 0x3c0},
        {0, 0, 1, values::large, 0x80},             {5, 0, 0, values::outside_the_table, 0},
        {3, 2, 0, values::small, 0},                {3, 2, 1, values::zeros_and_ones, 0x1},
        {3, 2, 1, values::large, 0x24924924},       {3, 2, 0, values::outside_the_table, 0x7},
        {8, 2, 1, values::small, 0x155},            {8, 2, 0, values::large, 0},
        {1, 2, 1, values::small, 0xfff000},
    };
    int n = 0;
    for (const kernel_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n++);
        quantize_fixture f;
        virn_state* state = f.state;
        state->sfb = sfb_table[c.layout];
        state->code_sfb21 = c.code_sfb21;
        std::mt19937 rng(17 + n);
        std::uniform_real_distribution<double> u(-40.0, 40.0);
        double xr[576];
        int32_t q[576];
        for (int i = 0; i < 576; ++i) {
            xr[i] = u(rng) * (i % 13 == 0 ? 1e-3 : 1.0);
            q[i] = draw(c.v, rng);
        }
        granule_info gi{};
        gi.block_type = c.block_type;
        gi.global_gain = 200;
        gi.scalefac_scale = n % 2;
        gi.preflag = n % 3 == 0;
        gi.long_sfb_count = c.block_type == 2 ? 0 : 21;
        for (int w = 0; w < 3; ++w) gi.subblock_gain[w] = (n + w) % 3;
        scalefactors sf{};
        for (int sfb = 0; sfb < 22; ++sfb) sf.l[sfb] = (sfb * 7 + n) % 5;
        for (int sfb = 0; sfb < 13; ++sfb)
            for (int w = 0; w < 3; ++w) sf.s[sfb][w] = (sfb + 2 * w + n) % 4;
        band_values allowed{};
        for (int sfb = 0; sfb < 22; ++sfb) allowed.l[sfb] = 50.0 + 900.0 * ((sfb * 5) % 7);
        for (int sfb = 0; sfb < 13; ++sfb)
            for (int w = 0; w < 3; ++w) allowed.s[sfb][w] = 30.0 + 500.0 * ((sfb + w) % 5);

        // Cached bands hold a noise of their own, which the measurement keeps.
        noise_cache cache{};
        for (int sfb = 0; sfb < 22; ++sfb) {
            cache.fresh_l[sfb] = (c.fresh_mask >> sfb) & 1;
            cache.noise.l[sfb] = 1000.0 + sfb;
            cache.db.l[sfb] = 3.0 + sfb;
        }
        for (int sfb = 0; sfb < 13; ++sfb)
            for (int w = 0; w < 3; ++w) {
                cache.fresh_s[sfb][w] = (c.fresh_mask >> ((3 * sfb + w) % 32)) & 1;
                cache.noise.s[sfb][w] = 700.0 + sfb;
                cache.db.s[sfb][w] = 2.0 + w;
            }
        band_values distortion{};
        noise_summary summary{};
        measure_noise(state, xr, q, &gi, &allowed, &sf, &distortion, &summary, false, &cache);

        const sfb_bounds& b = state->sfb;
        const int sf_mult = 2 << gi.scalefac_scale;
        double total = 0.0, largest = 1e-20, largest_db = 0.0;
        auto check = [&](double got, double noise, double allow, double db) {
            EXPECT_EQ(got, noise / allow);
            total += db;
            if (largest < got) largest = got, largest_db = db;
        };
        if (c.block_type == 0) {
            for (int sfb = 0; sfb < 21 + c.code_sfb21; ++sfb) {
                int width = b.l[sfb + 1] - b.l[sfb];
                int s = gi.global_gain - (sf.l[sfb] + (gi.preflag ? pretab[sfb] : 0)) * sf_mult;
                double noise = (c.fresh_mask >> sfb) & 1
                                   ? 1000.0 + sfb
                                   : reference_noise(state, xr + b.l[sfb], q + b.l[sfb], width, s);
                SCOPED_TRACE(testing::Message() << "long band " << sfb);
                EXPECT_EQ(cache.noise.l[sfb], noise);
                check(distortion.l[sfb], noise, allowed.l[sfb], cache.db.l[sfb]);
            }
        } else {
            for (int sfb = 0, j = 0; sfb < 12 + c.code_sfb21; ++sfb) {
                int width = b.s[sfb + 1] - b.s[sfb];
                for (int w = 0; w < 3; ++w, j += width) {
                    int s = gi.global_gain - (sf.s[sfb][w] * sf_mult + 8 * gi.subblock_gain[w]);
                    double noise = (c.fresh_mask >> ((3 * sfb + w) % 32)) & 1
                                       ? 700.0 + sfb
                                       : reference_noise(state, xr + j, q + j, width, s);
                    SCOPED_TRACE(testing::Message() << "short band " << sfb << " window " << w);
                    EXPECT_EQ(cache.noise.s[sfb][w], noise);
                    check(distortion.s[sfb][w], noise, allowed.s[sfb][w], cache.db.s[sfb][w]);
                }
            }
        }
        // The summary adds the bands' dB values in order; the largest is the
        // dB value of the band with the largest distortion.
        EXPECT_EQ(summary.total_noise, total);
        ASSERT_GT(largest, 1e-20);
        EXPECT_EQ(summary.max_noise, largest_db);
    }
}
