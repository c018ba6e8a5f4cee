// SPDX-License-Identifier: BSD-2-Clause
// The four-line adjusted quantizer (and the eight-line one where the
// processor has AVX2) against its plain line-by-line definition, on the
// values around each threshold and past the table. (test_kernels compares
// the kernels on random lines of every count and alignment, the zero-tail
// scan, and the encoder's stream with and without AVX2.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "cpu.h"
#include "quantize/quantize.h"
#include "state.h"

using namespace virn;

namespace {

float float_from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t bits_of(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

using lines_kernel = void (*)(const quantizer_tables*, const double*, int32_t*, int, double);

// The four-line kernel, and the eight-line one where this processor has AVX2.
struct named_kernel {
    const char* name;
    lines_kernel run;
    int fast_values;  // thresholds counted; the next one is the gate (-1: none read)
};
std::vector<named_kernel> kernels() {
    std::vector<named_kernel> list;
    // A build of the plain path has no four-line steps and counts no thresholds.
    if (adjusted_lines_count_thresholds())
        list.push_back({"four-line", quantize_adjusted_lines, FAST_VALUES});
    else
        list.push_back({"plain", quantize_adjusted_lines, -1});
#ifdef VIRN_WIDE_KERNEL
    if (cpu_feature_bits() & CPU_AVX2)
        list.push_back({"AVX2", quantize_adjusted_lines_wide, WIDE_FAST_VALUES});
#endif
    return list;
}

struct kernel_fixture : ::testing::Test {
    std::unique_ptr<quantizer_tables> t{new quantizer_tables()};
    void SetUp() override { build_quantizer_tables(t.get()); }
};

// The first value (at istep) that the kernel `run` with tables `kernel` gives
// otherwise than quantize_adjusted_line with the proper adjustments. Each
// value is taken among zeros (where a block of small values is counted by
// thresholds), among 8000s (where it takes the table), at each place among
// its neighbours in the list, from two starts four lines apart (so that both
// kernels meet a last block of four), and alone at the end of a granule
// whose other lines are 1. Writes the value and both results; false when all
// agree.
bool first_mismatch(lines_kernel run, const quantizer_tables* kernel,
                    const quantizer_tables* proper, const std::vector<double>& values, double istep,
                    double* value, int* got, int* expected) {
    const float* adjust = proper->quant_rounding_adjust_single;
    std::vector<double> xr34;
    for (double v : values) {
        xr34.insert(xr34.end(), {0.0, v, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
        xr34.insert(xr34.end(), {8000.0, 8000.0, 8000.0, 8000.0, 8000.0, 8000.0, 8000.0, v});
    }
    xr34.insert(xr34.end(), values.begin(), values.end());
    while (xr34.size() % 8) xr34.push_back(0.0);
    for (int start : {0, 4}) {
        const int count = static_cast<int>(xr34.size()) - start;
        std::vector<int32_t> q(count + 4, -7);
        run(kernel, xr34.data() + start, q.data(), count, istep);
        for (int i = 0; i < count; ++i) {
            const int32_t want = quantize_adjusted_line(adjust, xr34[start + i], istep);
            if (q[i] != want) {
                *value = xr34[start + i], *got = q[i], *expected = want;
                return true;
            }
        }
        for (int i = count; i < count + 4; ++i) {
            if (q[i] != -7) {  // written past count
                *value = 0.0, *got = q[i], *expected = -7;
                return true;
            }
        }
    }
    for (double v : values) {
        double granule[576];
        for (double& g : granule) g = 1.0 / istep;
        granule[575] = v;
        int32_t out[576];
        run(kernel, granule, out, 576, istep);
        const int32_t want = quantize_adjusted_line(adjust, v, istep);
        if (out[575] != want) {
            *value = v, *got = out[575], *expected = want;
            return true;
        }
    }
    return false;
}

// Around each threshold: the 64 floats on either side, and the doubles next
// to the midpoints between those floats (which round to one or the other).
std::vector<double> values_around_thresholds(const quantizer_tables* t) {
    std::vector<double> values;
    for (int k = 0; k < QUANT_THRESHOLDS; ++k) {
        const uint32_t edge = bits_of(t->quant_threshold_single[k]);
        for (uint32_t b = edge - 64; b <= edge + 64; ++b) {
            const double low = float_from_bits(b), high = float_from_bits(b + 1);
            const double mid = (low + high) / 2;
            values.insert(values.end(),
                          {low, std::nextafter(mid, 0.0), mid, std::nextafter(mid, 100.0)});
        }
    }
    return values;
}

// Each threshold is the least float whose quantization reaches its value:
// the float below it quantizes one lower.
TEST_F(kernel_fixture, ThresholdsAreTheLeastFloatsReachingEachValue) {
    for (int k = 1; k <= QUANT_THRESHOLDS; ++k) {
        const float edge = t->quant_threshold_single[k - 1];
        const float below = float_from_bits(bits_of(edge) - 1);
        EXPECT_EQ(quantize_adjusted_line(t->quant_rounding_adjust_single, edge, 1.0), k) << k;
        EXPECT_EQ(quantize_adjusted_line(t->quant_rounding_adjust_single, below, 1.0), k - 1) << k;
        // Between the rounding points k - 0.5 and k - 0.5 + 0.0946.
        EXPECT_GT(edge, k - 0.5f) << k;
        EXPECT_LT(edge, k - 0.5f + 0.0947f) << k;
    }
}

// The kernel agrees with the line-by-line quantizer on a table of cases, at
// unit step and at steps of the gain table (where the double product rounds
// to single precision on the way).
TEST_F(kernel_fixture, MatchesTheLineByLineQuantizer) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct row {
        const char* name;
        std::vector<double> values;
    };
    std::vector<row> rows = {
        {"thresholds", values_around_thresholds(t.get())},
        {"zeros and signs", {0.0, -0.0, 1e-300, -1e-300, -0.3, -1.0, -3.0, -5e4, -1e7, -inf}},
        {"small", {0.5, 0.59, 0.5946, 0.6, 1.0, 1.5, 1.535, 2.0, 2.5, 2.525, 3.0, 3.5, 4.5, 7.5}},
        {"above 8206",
         {8206.0, 8206.4, 8206.5, 8206.6, 8207.0, 8207.4, 8207.5, 8207.6, 8208.0, 9000.0, 1e6,
          8388607.0, 8388608.0, 1e9, 1e30, inf, nan, -nan}},
    };
    // Every float from 0 to 16 at a stride of 4093 bit patterns.
    row sweep{"sweep", {}};
    for (uint32_t b = 0; b < bits_of(16.0f); b += 4093) sweep.values.push_back(float_from_bits(b));
    rows.push_back(sweep);
    for (const named_kernel& kernel : kernels()) {
        for (const row& r : rows) {
            double value = 0.0;
            int got = 0, expected = 0;
            EXPECT_FALSE(first_mismatch(kernel.run, t.get(), t.get(), r.values, 1.0, &value, &got,
                                        &expected))
                << kernel.name << ", " << r.name << ": " << value << " gives " << got << ", not "
                << expected;
        }
    }
    std::mt19937 rng(20261224);
    std::uniform_real_distribution<double> level(0.0, 12.0);
    for (int gain = 0; gain < 330; gain += 11) {
        const double istep = t->quant_multiplier[gain];
        std::vector<double> values;
        for (int i = 0; i < 400; ++i) values.push_back(level(rng) / istep);
        for (int k = 0; k < QUANT_THRESHOLDS; ++k) {
            // The doubles whose product lands next to the threshold.
            const double edge = t->quant_threshold_single[k] / istep;
            double v = edge;
            for (int step = 0; step < 8; ++step) v = std::nextafter(v, 0.0);
            for (int step = 0; step < 16; ++step, v = std::nextafter(v, inf)) values.push_back(v);
        }
        for (const named_kernel& kernel : kernels()) {
            double value = 0.0;
            int got = 0, expected = 0;
            EXPECT_FALSE(first_mismatch(kernel.run, t.get(), t.get(), values, istep, &value, &got,
                                        &expected))
                << kernel.name << ", gain index " << gain << ": " << value << " gives " << got
                << ", not " << expected;
        }
    }
}

// A counted threshold one float off, in either direction, or the gate (the
// next threshold) one float high, is caught by the cases above. A gate one
// float low only sends one more float to the table path.
TEST_F(kernel_fixture, WrongThresholdIsCaught) {
    const std::vector<double> values = values_around_thresholds(t.get());
    for (const named_kernel& kernel : kernels()) {
        for (int k = 0; k <= kernel.fast_values; ++k) {
            for (int direction : {-1, 1}) {
                std::unique_ptr<quantizer_tables> wrong(new quantizer_tables(*t));
                wrong->quant_threshold_single[k] =
                    float_from_bits(bits_of(wrong->quant_threshold_single[k]) + direction);
                double value = 0.0;
                int got = 0, expected = 0;
                const bool caught = first_mismatch(kernel.run, wrong.get(), t.get(), values, 1.0,
                                                   &value, &got, &expected);
                EXPECT_EQ(caught, k < kernel.fast_values || direction > 0)
                    << kernel.name << ", threshold " << k + 1 << " moved by " << direction;
            }
        }
    }
}

// A zero table (thresholds 0) leaves every block to the table path: halves
// round to even with no adjustment.
TEST(QuantizeKernel, ZeroTableTakesTheTablePath) {
    std::unique_ptr<quantizer_tables> zero(new quantizer_tables());
    const double xr34[8] = {0.5, 1.5, 0.0, 0.2, 0.49, 0.51, 0.0, 0.0};
    int32_t q[8];
    quantize_adjusted_lines(zero.get(), xr34, q, 8, 1.0);
    const int32_t expected[8] = {0, 2, 0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(q[i], expected[i]) << i;
}

}  // namespace
