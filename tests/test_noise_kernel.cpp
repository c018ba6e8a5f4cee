// The band noise measurement against a plain line-by-line reference: every
// band's noise must be the very double that summing its lines in order
// gives, whichever bands are measured together, on every band layout. The
// granule set-up's roots and silence test against their scalar steps, with
// and without the AVX2 kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cpu.h"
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
    const quantizer_tables& t = state->quant;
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

namespace {

uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

// start_granule's |xr|^(3/4) is, bit for bit, the square root of |xr| times
// its square root, line by line, and its answer is whether the magnitudes
// summed in order exceed 1e-20: on every path the processor offers, for
// granules of music, of silence, of lines all below 1e-20 whose sum is or is
// not above it, with a NaN or an infinity, and with one odd line at each
// lane's place (a lane that missed a NaN, or took 1e-20 for more, would
// answer wrongly; one that missed a line above 1e-20 only sends the granule
// to the sum in order).
TEST(NoiseKernel, GranuleRootsAndSilenceMatchTheScalarSteps) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double above = std::nextafter(1e-20, 1.0);
    struct granule_case {
        const char* name;
        double fill;  // every line, before the music and the odd line
        bool music;
        int odd_line;  // -1: none
        double odd_value;
    };
    std::vector<granule_case> cases = {
        {"music", 0.0, true, -1, 0.0},
        {"music with a NaN", 0.0, true, 301, nan},
        {"music with an infinity", 0.0, true, 7, -inf},
        {"zeros", 0.0, false, -1, 0.0},
        {"negative zeros", -0.0, false, -1, 0.0},
        {"lines of 1e-21, summing above 1e-20", -1e-21, false, -1, 0.0},
        {"lines of 1e-23, summing below 1e-20", 1e-23, false, -1, 0.0},
        {"subnormal lines", 4.9e-324, false, 100, -1e-300},
        {"a NaN among small lines", 1e-21, false, 3, nan},
        {"an infinity among zeros", 0.0, false, 574, inf},
    };
    for (int place : {0, 1, 2, 3, 4, 5, 6, 7, 572, 573, 574, 575}) {
        cases.push_back({"one line above 1e-20", 0.0, false, place, -above});
        cases.push_back({"one loud line", 1e-22, false, place, 1234.5678 + place});
        cases.push_back({"one line at 1e-20", 0.0, false, place, 1e-20});
        cases.push_back({"a NaN among loud lines", -1.0, false, place, -nan});
    }
    quantize_fixture f;
    const int features = f.state->cpu_features;
    std::vector<int> paths = {features & ~CPU_AVX2};
    if (cpu_feature_bits() & CPU_AVX2) paths.push_back(features | CPU_AVX2);
    for (const granule_case& c : cases) {
        double xr[576];
        std::mt19937 rng(41);
        std::uniform_real_distribution<double> u(-3e4, 3e4);
        for (int i = 0; i < 576; ++i) xr[i] = c.music ? u(rng) * (i % 7 == 0 ? 1e-9 : 1.0) : c.fill;
        if (c.odd_line >= 0) xr[c.odd_line] = c.odd_value;
        double sum = 0.0;
        for (double x : xr) sum += std::fabs(x);
        const bool expected = sum > 1e-20;
        for (int path : paths) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << c.odd_line << ", "
                                            << (path & CPU_AVX2 ? "AVX2" : "baseline"));
            f.state->cpu_features = path;
            granule_info gi{};
            gi.block_type = c.odd_line % 2 == 0 ? 2 : 0;
            scalefactors sf{};
            double xr34[576];
            std::fill(xr34, xr34 + 576, -7.0);
            EXPECT_EQ(start_granule(f.state, &gi, &sf, xr, xr34), expected);
            for (int i = 0; i < 576; ++i) {
                const double a = std::fabs(xr[i]);
                ASSERT_EQ(bits_of(xr34[i]), bits_of(std::sqrt(a * std::sqrt(a)))) << "line " << i;
            }
        }
    }
    f.state->cpu_features = features;
}
