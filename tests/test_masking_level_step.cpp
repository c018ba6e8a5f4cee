// SPDX-License-Identifier: BSD-2-Clause
// The level step of the alternative model's long masking sums gives the
// double its general masking addition gives, over a table of level
// differences (at and around every rounding step, beyond the tables, 0 and
// underflowing contributions), distances (near and far) and sums against
// the threshold of hearing (at or below, between, 15 dB or more above),
// at magnitudes up to the ends of the step's range, and at random.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "analysis/psy_model.h"

using namespace virn;

namespace {

uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Compares the two paths for ecb and x = w * e, with the threshold of
// hearing of partition k set to ath; returns whether they agree.
bool agree(double ecb, double w, double e, int k, int b, double ath) {
    double ath_partition[64] = {};
    ath_partition[k] = ath;
    const double general = psy_masking_add(ecb, w * e, k, b, ath_partition);
    const double step = psy_masking_level_step(ecb, w, e, k, b, ath_partition);
    return bits(general) == bits(step);
}

}  // namespace

TEST(MaskingLevelStep, TableOfLevelDifferencesDistancesAndThresholds) {
    const double magnitudes[] = {std::ldexp(1.0, -960), 3.7e-250, 1e-30, 1.0, 123456.789, 1e40,
                                 std::ldexp(0.999, 960)};
    const double offsets[] = {-0.4, -1e-2, -1e-4, -2e-5, 0.0, 2e-5, 1e-4, 1e-2, 0.4};
    const int distances[] = {0, 1, -3, 3, 4, -4, 9};
    // The sum against the threshold: at twice it, at it, 10 dB above, just
    // under and over 15 dB, 20 dB above.
    const double above_db[] = {-3, 0, 10, 14.999, 15.001, 20};
    // Spreading entries of both ends of their range and between.
    const double entries[] = {1e-6, 0.37, 1.5};
    int checked = 0;
    for (double ecb : magnitudes)
        for (int n = -32; n <= 32; ++n)
            for (double f : offsets)
                for (int sign : {1, -1}) {
                    // Level difference n + 0.5 + f (the step between n and
                    // n + 1 shifted by f), mirrored by sign.
                    const double d = sign * (n + 0.5 + f);
                    const double x = ecb * std::pow(10.0, d / 16);
                    for (double w : entries) {
                        const double e = x / w;
                        if (!std::isnormal(e)) continue;
                        for (int dk : distances)
                            for (double db : above_db) {
                                const double ath = (ecb + w * e) / std::pow(10.0, db / 10);
                                const int b = 20, k = b + dk;
                                ASSERT_TRUE(agree(ecb, w, e, k, b, ath))
                                    << "ecb " << ecb << " d " << d << " w " << w << " k - b " << dk
                                    << " dB " << db;
                                ++checked;
                            }
                    }
                }
    EXPECT_GT(checked, 100000);
}

TEST(MaskingLevelStep, ContributionsBeyondTheTables) {
    // 0, underflowing and far smaller or larger contributions: the plain sum.
    struct contribution {
        double w, e;
    };
    const contribution cases[] = {
        {0.5, 0.0},   {1e-6, 1e-300}, {1e-6, 2.3e-308}, {1.0, 1e-200},
        {1.0, 1e-10}, {1.5, 1e10},    {1.5, 1e100},     {0.9, 1e300},
    };
    for (double ecb : {std::ldexp(1.0, -960), 1e-100, 1.0, 1e100, std::ldexp(0.999, 960)})
        for (const contribution& c : cases)
            for (int dk : {0, 5})
                for (double ath : {0.0, 1e-300, 1.0, 1e300})
                    EXPECT_TRUE(agree(ecb, c.w, c.e, 20 + dk, 20, ath))
                        << "ecb " << ecb << " w " << c.w << " e " << c.e << " k - b " << dk
                        << " ath " << ath;
}

TEST(MaskingLevelStep, AtRandom) {
    const unsigned seed = 20261224;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> level(-45, 45), magnitude(-280, 280), entry(-6, 0.2),
        hearing(-25, 5);
    std::uniform_int_distribution<int> distance(-6, 6);
    for (int i = 0; i < 300000; ++i) {
        const double ecb = std::pow(10.0, magnitude(rng));
        const double w = std::pow(10.0, entry(rng));
        const double e = ecb * std::pow(10.0, level(rng) / 16) / w;
        const double ath = (ecb + w * e) * std::pow(10.0, hearing(rng) / 10);
        ASSERT_TRUE(agree(ecb, w, e, 30 + distance(rng), 30, ath))
            << "ecb " << ecb << " w " << w << " e " << e << " seed " << seed;
    }
}
