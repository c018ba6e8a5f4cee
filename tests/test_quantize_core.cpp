// SPDX-License-Identifier: BSD-2-Clause
// Quantizer tables and the two quantization methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "quantize/huffman.h"
#include "quantize/quantize.h"
#include "quantize_fixture.h"
#include "state.h"

using namespace virn;

namespace {

struct tables_fixture : ::testing::Test {
    std::unique_ptr<quantizer_tables> t{new quantizer_tables()};
    void SetUp() override { build_quantizer_tables(t.get()); }

    // Quantizes one value x (at istep 1) by both methods.
    int adjusted(double x) const {
        double xr34[576] = {x};
        int32_t q[576];
        quantize_adjusted(t.get(), xr34, q, 1.0);
        return q[0];
    }
    static int iso(double x) {
        double xr34[576] = {x};
        int32_t q[576];
        quantize_iso(xr34, q, 1.0);
        return q[0];
    }
};

TEST_F(tables_fixture, TableValues) {
    EXPECT_EQ(t->tables_built, 1);
    EXPECT_EQ(t->dequant_table[0], 0.0);
    EXPECT_DOUBLE_EQ(t->dequant_table[1], 1.0);
    EXPECT_DOUBLE_EQ(t->dequant_table[8], 16.0);
    EXPECT_DOUBLE_EQ(t->dequant_table[27], 81.0);
    EXPECT_DOUBLE_EQ(t->dequant_table[8207], std::pow(8207.0, 4.0 / 3.0));
    EXPECT_EQ(t->quant_rounding_adjust[0], 0.0);
    EXPECT_DOUBLE_EQ(t->quant_rounding_adjust[1], 0.5 - std::pow(0.5, 0.75));
    double mean = (std::pow(2.0, 4.0 / 3.0) + std::pow(3.0, 4.0 / 3.0)) / 2;
    EXPECT_DOUBLE_EQ(t->quant_rounding_adjust[3], 2.5 - std::pow(mean, 0.75));
    for (int n = 1; n < 8208; ++n) {
        ASSERT_LT(t->quant_rounding_adjust[n], 0.0) << n;
        ASSERT_GT(t->quant_rounding_adjust[n], -0.5) << n;
    }
    EXPECT_DOUBLE_EQ(t->quant_multiplier[210], 1.0);
    EXPECT_DOUBLE_EQ(t->quant_multiplier[226], 0.125);
    EXPECT_DOUBLE_EQ(t->quant_multiplier[194], 8.0);
    EXPECT_DOUBLE_EQ(t->dequant_step[214], 2.0);
    EXPECT_DOUBLE_EQ(t->dequant_step[0], std::pow(2.0, -52.5));
    EXPECT_DOUBLE_EQ(t->dequant_step[329], std::pow(2.0, 29.75));
    for (int k = 0; k < 330; ++k)
        ASSERT_DOUBLE_EQ(t->quant_multiplier[k] * t->quant_multiplier_inverse[k], 1.0) << k;
}

// The decision points of both methods between neighbouring values.
TEST_F(tables_fixture, SwitchPoints) {
    struct row {
        double x;
        int adjusted, iso;
    };
    const row rows[] = {
        {0.0, 0, 0},    {0.09, 0, 0},   {0.59, 0, 0},      {0.6, 1, 1},          {1.0, 1, 1},
        {1.52, 1, 1},   {1.535, 2, 1},  {1.55, 2, 1},      {1.59, 2, 1},         {1.6, 2, 2},
        {2.0, 2, 2},    {2.51, 2, 2},   {2.525, 3, 2},     {2.59, 3, 2},         {2.6, 3, 3},
        {15.0, 15, 15}, {16.0, 16, 16}, {100.4, 100, 100}, {8206.0, 8206, 8206},
    };
    for (const row& r : rows) {
        EXPECT_EQ(adjusted(r.x), r.adjusted) << "x = " << r.x;
        EXPECT_EQ(iso(r.x), r.iso) << "x = " << r.x;
    }
    // The switch of the adjusted method: the 3/4 power of the mean of the
    // reconstructions of n - 1 and n, to the resolution of its single
    // precision sums (x and x + adjust each rounded once: under 2^-23 x).
    for (int n = 1; n < 8207; n += 97) {
        double edge = std::pow((t->dequant_table[n - 1] + t->dequant_table[n]) / 2, 0.75);
        double margin = 1e-6 + edge * std::ldexp(1.0, -22);
        EXPECT_EQ(adjusted(edge + margin), n) << n;
        EXPECT_EQ(adjusted(edge - margin), n - 1) << n;
        EXPECT_EQ(iso(n - 0.5 + 0.0946 + 1e-6), n) << n;
        EXPECT_EQ(iso(n - 0.5 + 0.0946 - 1e-6), n - 1) << n;
    }
}

// The mantissa rounding rounds halves to even.
TEST(Quantize, RoundsHalvesToEven) {
    std::unique_ptr<quantizer_tables> zero(new quantizer_tables());
    double xr34[576] = {0.5, 1.5, 2.5, 3.5, 4.5, 0.49, 0.51, 7.5};
    int32_t q[576];
    quantize_adjusted(zero.get(), xr34, q, 1.0);
    const int expected[8] = {0, 2, 2, 4, 4, 0, 1, 8};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(q[i], expected[i]) << "x = " << xr34[i];
}

// All 576 lines are quantized, with istep applied, by the selected method.
TEST(Quantize, GranuleUsesSelectedMethod) {
    std::unique_ptr<quantizer_tables> t(new quantizer_tables());
    build_quantizer_tables(t.get());
    double xr34[576];
    for (int i = 0; i < 576; ++i) xr34[i] = 1.55 * 4.0;  // x = 1.55 at istep 1/4
    int32_t q[576];
    quantize_granule(quantizer_choice{t.get(), 1, 0}, xr34, q, 0.25);
    for (int i = 0; i < 576; ++i) ASSERT_EQ(q[i], 2) << i;
    quantize_granule(quantizer_choice{t.get(), 0, 0}, xr34, q, 0.25);
    for (int i = 0; i < 576; ++i) ASSERT_EQ(q[i], 1) << i;
}

// Values beyond the quantizer's range do not read outside the tables.
// Values outside the quantizer's range read the last table entry and come
// out where no magnitude can be: a negative value below 0, NaN far above the
// largest codable value 8206, which the bit count refuses. The line-by-line
// quantizer agrees with the granule one on each.
TEST_F(tables_fixture, OutOfRangeStaysInsideTables) {
    EXPECT_NEAR(adjusted(1e6), 1e6, 1.0);
    EXPECT_LT(adjusted(-3.0), 0);
    EXPECT_GT(adjusted(std::nan("")), 8206);
    quantize_fixture f;
    f.state->quantize_xr34 = 1;
    for (double x :
         {-3.0, std::nan(""), -std::nan(""), 1e6, 8206.4, 0.49, -5e4, 4e4, -1e7, 8207.6}) {
        double xr34[576] = {x};
        int32_t whole[576], lines[576];
        quantize_adjusted(t.get(), xr34, whole, 1.0);
        quantize_lines(quantizer_of(f.state), xr34, lines, 576, 1.0);
        EXPECT_EQ(whole[0], lines[0]) << x;
    }
}

// The granule quantizer stops at the last line that can round above 0; on
// spectra with zero, small, negative and NaN tails it gives what both
// whole-granule methods give, at steps that put the tail on either side of
// the rounding threshold.
TEST(Quantize, GranuleTailMatchesWholeGranule) {
    quantize_fixture f;
    const quantizer_tables* t = f.state->quant;
    const unsigned seed = 20261223;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> level(0.0, 30.0);
    for (int trial = 0; trial < 200; ++trial) {
        double xr34[576];
        const int top = static_cast<int>(rng() % 577);
        for (int i = 0; i < 576; ++i) xr34[i] = i < top ? level(rng) : 0.0;
        const int tail = static_cast<int>(rng() % 577);
        const int kind = trial % 5;  // 0 zeros, 1 small, 2 negative, 3 NaN, 4 near 0.5
        for (int i = tail; i < 576 && kind != 0; ++i)
            xr34[i] = kind == 1   ? 0.3 * level(rng) / 30.0
                      : kind == 2 ? -0.1
                      : kind == 3 ? std::nan("")
                                  : 0.4999 + 0.0002 * (i & 1);
        if (kind >= 2 && tail < 576) {
            // A single odd line among the small ones.
            for (int i = tail; i < 576; ++i) xr34[i] = 0.1;
            xr34[tail + (575 - tail) / 2] = kind == 2 ? -0.1 : kind == 3 ? std::nan("") : 0.5;
        }
        for (double istep : {0.25, 1.0, 1.0000001, 4.0}) {
            int32_t whole[576], granule[576];
            f.state->quantize_xr34 = 1;
            quantize_adjusted(t, xr34, whole, istep);
            const int extent = quantize_granule(quantizer_of(f.state), xr34, granule, istep);
            for (int i = 0; i < 576; ++i)
                ASSERT_EQ(granule[i], whole[i])
                    << "adjusted, seed " << seed << " trial " << trial << " line " << i;
            // Started from the extent at a larger step multiplier, as the
            // gain searches do: the same lines and extent.
            for (double larger : {istep * 1.1387886347566916, istep * 2.0, istep}) {
                const int from = quantize_granule(quantizer_of(f.state), xr34, granule, larger);
                std::fill(granule, granule + 576, 7);
                ASSERT_EQ(quantize_granule(quantizer_of(f.state), xr34, granule, istep, from),
                          extent);
                for (int i = 0; i < 576; ++i)
                    ASSERT_EQ(granule[i], whole[i])
                        << "from " << from << ", seed " << seed << " trial " << trial;
            }
            f.state->quantize_xr34 = 0;
            quantize_iso(xr34, whole, istep);
            quantize_granule(quantizer_of(f.state), xr34, granule, istep);
            for (int i = 0; i < 576; ++i)
                ASSERT_EQ(granule[i], whole[i])
                    << "ISO, seed " << seed << " trial " << trial << " line " << i;
        }
    }
}

// Tails at the edge of rounding to 0: every line the largest value whose
// product with the step stays below 0.5, and one line (anywhere in the tail)
// the next double above, 1.25 times the edge (which rounds to 1) or -0; over
// the whole gain range.
TEST(Quantize, GranuleTailAtTheRoundingEdge) {
    quantize_fixture f;
    const quantizer_tables* t = f.state->quant;
    for (int gain = 0; gain < 330; gain += 7) {
        const double istep = t->quant_multiplier[gain];
        double edge = 0.5 / istep;
        while (!(edge * istep < 0.5)) edge = std::nextafter(edge, 0.0);
        while (std::nextafter(edge, INFINITY) * istep < 0.5) edge = std::nextafter(edge, INFINITY);
        for (int odd : {575, 574, 573, 572, 571, 400, 3, 0, -1}) {
            for (double odd_value : {std::nextafter(edge, INFINITY), 1.25 * edge, -0.0}) {
                double xr34[576];
                for (int i = 0; i < 576; ++i) xr34[i] = i < 100 ? 2.0 * edge : edge;
                if (odd >= 0) xr34[odd] = odd_value;
                for (int method : {1, 0}) {
                    int32_t whole[576], granule[576];
                    f.state->quantize_xr34 = method;
                    if (method)
                        quantize_adjusted(t, xr34, whole, istep);
                    else
                        quantize_iso(xr34, whole, istep);
                    quantize_granule(quantizer_of(f.state), xr34, granule, istep);
                    for (int i = 0; i < 576; ++i)
                        ASSERT_EQ(granule[i], whole[i])
                            << "gain index " << gain << " odd line " << odd << " method " << method;
                }
            }
        }
    }
}

// A recount after amplifying some bands, with the regions of the previous
// count kept, chooses the same tables and bits as a count from scratch, over
// long and short blocks and amplifications inside and across regions.
TEST(Quantize, ChangedCountWithRegionsMatchesFreshCount) {
    quantize_fixture f;
    virn_state* s = f.state;
    s->quantize_xr34 = 1;
    s->noise_shaping_amp = 0;
    const unsigned seed = 77;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 300; ++trial) {
        granule_info gi{};
        gi.block_type = trial % 3 == 2 ? 2 : 0;
        gi.global_gain = 150 + static_cast<int>(rng() % 40);
        double xr34[576];
        for (int i = 0; i < 576; ++i) xr34[i] = 400.0 * std::pow(unit(rng), 3) / (1 + i / 24.0);
        int32_t work[576];
        region_cache regions;
        const double largest = largest_xr34(xr34);
        // The lowest gain from 150 at which every line is codable.
        while (count_granule_bits_max(huffman_context_of(s), work, xr34, largest, &gi, &regions) ==
               UNCODABLE_BITS)
            ++gi.global_gain;
        for (int round = 0; round < 4; ++round) {
            line_range changed[3];
            const int count = 1 + static_cast<int>(rng() % 3);
            for (int r = 0; r < count; ++r) {
                const int start = 2 * static_cast<int>(rng() % 280);
                const int width = 2 + 2 * static_cast<int>(rng() % 12);
                changed[r] = {start, std::min(width, 576 - start)};
                for (int i = start; i < start + changed[r].count; ++i)
                    xr34[i] *= 1.2968395546510096;
            }
            granule_info cached = gi, fresh = gi;
            const double m = largest_xr34(xr34);
            const int cached_bits = count_changed_bits(huffman_context_of(s), work, xr34, m,
                                                       changed, count, &cached, &regions);
            int32_t scratch[576];
            const int fresh_bits = count_granule_bits(huffman_context_of(s), scratch, xr34, &fresh);
            const std::string where = "seed " + std::to_string(seed) + " trial " +
                                      std::to_string(trial) + " round " + std::to_string(round);
            ASSERT_EQ(cached_bits, fresh_bits) << where;
            if (fresh_bits == UNCODABLE_BITS) break;  // neither quantized
            for (int i = 0; i < 576; ++i) ASSERT_EQ(work[i], scratch[i]) << where;
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(cached.table_select[k], fresh.table_select[k]) << where;
            ASSERT_EQ(cached.big_values, fresh.big_values) << where;
            ASSERT_EQ(cached.count1_bits, fresh.count1_bits) << where;
            gi = cached;
        }
    }
}

// Lines above the last count's zero tail that an amplification lifts to
// non-zero values are counted: a recount of the changed ranges equals a
// count from scratch, in long and short blocks and for ranges up to line 576.
TEST(Quantize, ChangedCountAboveTheZeroTail) {
    quantize_fixture f;
    virn_state* s = f.state;
    s->quantize_xr34 = 1;
    s->noise_shaping_amp = 0;
    const line_range cases[] = {{300, 20}, {570, 6}, {96, 40}, {200, 2}};
    for (int block_type : {0, 2}) {
        for (const line_range& range : cases) {
            granule_info gi{};
            gi.block_type = block_type;
            gi.global_gain = 210;  // step 1
            double xr34[576] = {};
            for (int i = 0; i < 100; ++i) xr34[i] = 1.0 + (i % 7);
            // Below 0.5, so 0 at first; 0.9 after the amplification.
            for (int i = range.start; i < range.start + range.count; ++i)
                xr34[i] = std::max(xr34[i], 0.45);
            int32_t work[576];
            region_cache regions;
            count_granule_bits_max(huffman_context_of(s), work, xr34, largest_xr34(xr34), &gi,
                                   &regions);
            for (int i = range.start; i < range.start + range.count; ++i) xr34[i] *= 2.0;
            granule_info cached = gi, fresh = gi;
            const int cached_bits =
                count_changed_bits(huffman_context_of(s), work, xr34, largest_xr34(xr34), &range, 1,
                                   &cached, &regions);
            int32_t scratch[576];
            EXPECT_EQ(cached_bits, count_granule_bits(huffman_context_of(s), scratch, xr34, &fresh))
                << "block " << block_type << " range " << range.start;
            EXPECT_EQ(cached.count1_end, fresh.count1_end)
                << "block " << block_type << " range " << range.start;
            EXPECT_EQ(cached.big_values, fresh.big_values)
                << "block " << block_type << " range " << range.start;
        }
    }
}

}  // namespace
