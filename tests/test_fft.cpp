// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/fft.h"

using namespace virn;

namespace {

constexpr double pi = 3.14159265358979323846;

struct fft_fixture : ::testing::Test {
    fft_state fft{};
    void SetUp() override { fft_init(&fft); }
};

// Direct Hartley transform in double precision: O(N^2) reference.
std::vector<double> direct_hartley(const std::vector<double>& x) {
    const size_t n = x.size();
    std::vector<double> h(n);
    for (size_t k = 0; k < n; ++k) {
        double s = 0;
        for (size_t i = 0; i < n; ++i) {
            const double a = 2 * pi * static_cast<double>((i * k) % n) / n;
            s += x[i] * (std::cos(a) + std::sin(a));
        }
        h[k] = s;
    }
    return h;
}

double long_w(int i) {
    const double x = (i + 0.5) / 1024;
    return 0.42 - 0.5 * std::cos(2 * pi * x) + 0.08 * std::cos(4 * pi * x);
}

double short_w(int i) {
    return 0.5 * (1 - std::cos(2 * pi * (i + 0.5) / 256));
}

std::vector<float> random_signal(unsigned seed, int n, double amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-amplitude, amplitude);
    std::vector<float> v(n);
    for (auto& s : v) s = static_cast<float>(u(rng));
    return v;
}

}  // namespace

TEST_F(fft_fixture, WindowTables) {
    for (int i = 0; i < 1024; ++i) EXPECT_NEAR(fft.long_window[i], long_w(i), 1e-7);
    for (int i = 0; i < 128; ++i) EXPECT_NEAR(fft.short_window[i], short_w(i), 1e-7);
    EXPECT_NE(fft.fht_routine, nullptr);
}

// Float transform against the double reference. Tolerance: a few float ulps
// of the largest coefficient times the log depth of the transform
// (relative 2e-6 of the peak magnitude).
TEST_F(fft_fixture, LongBlockMatchesDirectHartley) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<float> buf = random_signal(seed, 1024, 32768.0);
        // A tone on top, so that some lines stand far above the rest.
        for (int i = 0; i < 1024; ++i) buf[i] += static_cast<float>(8000 * std::sin(0.3 * i));
        const float* bufs[2] = {buf.data(), buf.data()};
        float out[1024];
        long_block_fft(&fft, out, 0, bufs);
        std::vector<double> x(1024);
        for (int i = 0; i < 1024; ++i) x[i] = long_w(i) * buf[i];
        std::vector<double> h = direct_hartley(x);
        double peak = 0;
        for (double v : h) peak = std::max(peak, std::fabs(v));
        for (int k = 0; k < 1024; ++k) ASSERT_NEAR(out[k], h[k], 2e-6 * peak) << "line " << k;
    }
}

TEST_F(fft_fixture, ShortBlocksMatchDirectHartley) {
    const unsigned seed = 7;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<float> buf = random_signal(seed, 1024, 20000.0);
    // Samples outside 192..831 must not matter.
    std::vector<float> other = buf;
    for (int i = 0; i < 192; ++i) other[i] = 1e6f;
    for (int i = 832; i < 1024; ++i) other[i] = -1e6f;
    const float* bufs[2] = {buf.data(), other.data()};
    float out[3][256], out_other[3][256];
    short_block_fft(&fft, out, 0, bufs);
    short_block_fft(&fft, out_other, 1, bufs);
    for (int b = 0; b < 3; ++b) {
        std::vector<double> x(256);
        for (int i = 0; i < 256; ++i) {
            const double w = i < 128 ? short_w(i) : short_w(255 - i);
            x[i] = w * buf[192 * (b + 1) + i];
        }
        std::vector<double> h = direct_hartley(x);
        double peak = 0;
        for (double v : h) peak = std::max(peak, std::fabs(v));
        for (int k = 0; k < 256; ++k) {
            ASSERT_NEAR(out[b][k], h[k], 2e-6 * peak) << "block " << b << " line " << k;
            ASSERT_EQ(out[b][k], out_other[b][k]) << "block " << b << " line " << k;
        }
    }
}

// A constant input puts c * sum(w) into line 0 and leaves only the window's
// own sidelobes next to it; full scale stays finite.
TEST_F(fft_fixture, ConstantInput) {
    const float c = 32767.0f;
    std::vector<float> buf(1024, c);
    const float* bufs[2] = {buf.data(), buf.data()};
    float out[1024];
    long_block_fft(&fft, out, 0, bufs);
    double sum_w = 0;
    for (int i = 0; i < 1024; ++i) sum_w += fft.long_window[i];
    EXPECT_NEAR(out[0], c * sum_w, 1e-6 * c * sum_w);
    EXPECT_TRUE(std::isfinite(out[0]));
    for (int k = 3; k < 1022; ++k) EXPECT_NEAR(out[k], 0.0, 1e-6 * c * sum_w) << "line " << k;

    float sh[3][256];
    short_block_fft(&fft, sh, 0, bufs);
    double sum_s = 0;
    for (int i = 0; i < 128; ++i) sum_s += 2.0 * fft.short_window[i];
    for (int b = 0; b < 3; ++b) {
        EXPECT_NEAR(sh[b][0], c * sum_s, 1e-6 * c * sum_s);
        for (int k = 2; k < 255; ++k) EXPECT_NEAR(sh[b][k], 0.0, 1e-6 * c * sum_s);
    }
}

// The routine, four elements at a time where they fit, gives the same
// floats as the passes taken one element at a time: both sizes, signals
// from quiet to loud.
TEST_F(fft_fixture, RoutineMatchesOneElementAtATime) {
    for (int n : {512, 128})
        for (double amplitude : {1e-3, 1.0, 32768.0, 1e9}) {
            std::vector<float> a =
                random_signal(n + static_cast<unsigned>(amplitude), 2 * n, amplitude);
            std::vector<float> b = a;
            fft.fht_routine(a.data(), n);
            fht_one_at_a_time(b.data(), n);
            for (int i = 0; i < 2 * n; ++i)
                ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0)
                    << "n " << n << " amplitude " << amplitude << " element " << i;
        }
}
