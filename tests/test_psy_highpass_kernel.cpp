// The AVX2 high-pass of the alternative model's attack detection gives the
// floats of the baseline one, bit for bit, over a table of buffers: noise at
// magnitudes from denormal to the top of the float range, steps and single
// clicks, and buffers holding infinities and NaNs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "analysis/psy_model.h"
#include "cpu.h"

using namespace virn;

namespace {

constexpr int buffer_samples = 1024;  // more than the filter reads

// The first output at which the two kernels differ, or -1.
int first_difference(const std::vector<float>& x) {
#ifdef VIRN_WIDE_KERNEL
    const auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    float plain[768], wide[768];
    psy_highpass(x.data(), plain);
    psy_highpass_wide(x.data(), wide);
    for (int k = 0; k < 768; ++k)
        if (bits(plain[k]) != bits(wide[k])) return k;
#else
    (void)x;
#endif
    return -1;
}

}  // namespace

TEST(PsyHighpassKernel, WideGivesTheBaselineFloats) {
#ifdef VIRN_WIDE_KERNEL
    if (!(cpu_feature_bits() & CPU_AVX2)) GTEST_SKIP() << "no AVX2 on this processor";
#else
    GTEST_SKIP() << "no wide kernel on this architecture";
#endif
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float magnitudes[] = {1e-42f, 1e-30f, 1.0f, 32767.0f, 1e30f,
                                std::numeric_limits<float>::max()};
    for (float m : magnitudes) {
        std::vector<float> x(buffer_samples);
        for (float& v : x) v = m * unit(rng);
        EXPECT_EQ(first_difference(x), -1) << "noise at " << m;
    }
    // A step and a click at each of a few places, on silence and on noise.
    for (int at : {0, 205, 206, 500, 951, 971}) {
        std::vector<float> step(buffer_samples, 0.0f), click(buffer_samples, 0.0f);
        for (int i = at; i < buffer_samples; ++i) step[i] = 30000.0f;
        click[at] = -32768.0f;
        EXPECT_EQ(first_difference(step), -1) << "step at " << at;
        EXPECT_EQ(first_difference(click), -1) << "click at " << at;
        std::vector<float> noisy(buffer_samples);
        for (float& v : noisy) v = 100.0f * unit(rng);
        noisy[at] = 1e38f;
        EXPECT_EQ(first_difference(noisy), -1) << "noise with a peak at " << at;
    }
    const float specials[] = {std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    for (float v : specials) {
        std::vector<float> x(buffer_samples);
        for (float& s : x) s = unit(rng);
        x[400] = v;
        EXPECT_EQ(first_difference(x), -1) << "a special value " << v;
    }
}
