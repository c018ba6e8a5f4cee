// SPDX-License-Identifier: BSD-2-Clause
// The decoder's plain single-precision transforms against the cosine sums
// they compute, within the rounding of single precision. (The fast kernels
// against these plain ones are compared in test_kernels.)
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../decoder/decoder.h"

using namespace virn;

namespace {

// The plain transform of a slot against the cosine sums.
TEST(SynthKernel, DctPlainMatchesDirect) {
    build_decoder_tables();
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + ", seed 29");
        // Quiet, full-scale and huge inputs.
        const float level = trial % 3 == 0 ? 1e-4f : trial % 3 == 1 ? 1.0f : 1e6f;
        float l[32], pl[32];
        for (int k = 0; k < 32; ++k) l[k] = level * u(rng);
        synth_dct32_float_plain(l, pl);
        double x[32], direct[32];
        for (int k = 0; k < 32; ++k) x[k] = l[k];
        synth_dct32_direct(x, direct);
        for (int n = 0; n < 32; ++n) ASSERT_NEAR(pl[n], direct[n], 2e-6 * 32 * level) << n;
    }
}

// The single-precision inverse MDCTs against the cosine sums.
TEST(SynthKernel, InverseMdctPlainMatchesDirect) {
    build_decoder_tables();
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + ", seed 31");
        const double level = trial % 3 == 0 ? 1e-4 : trial % 3 == 1 ? 1.0 : 1e6;
        double x[4 * 18];
        for (int k = 0; k < 4 * 18; ++k) x[k] = level * u(rng);
        if (trial % 4 == 3)  // a silent subband among loud ones
            for (int k = 18; k < 36; ++k) x[k] = 0.0;
        for (int j = 0; j < 4; ++j) {
            float xf[18], plain[36];
            double xd[18], direct[36];
            for (int k = 0; k < 18; ++k) xf[k] = (float)x[18 * j + k], xd[k] = xf[k];
            imdct36_float_plain(xf, plain);
            imdct36_direct(xd, direct);
            for (int i = 0; i < 36; ++i) ASSERT_NEAR(plain[i], direct[i], 4e-6 * 18 * level) << i;
        }
        float xs[6], s[12];
        double xd[6], direct[12];
        for (int k = 0; k < 6; ++k) xs[k] = (float)x[k], xd[k] = xs[k];
        imdct12_float(xs, s);
        imdct12_direct(xd, direct);
        for (int i = 0; i < 12; ++i) ASSERT_NEAR(s[i], direct[i], 2e-6 * 6 * level) << i;
    }
}

}  // namespace
