// SPDX-License-Identifier: BSD-2-Clause
// The bit counting kernels at the edges of their steps: count1 regions whose
// first value above 1 sits at every line of the last steps, and runs of
// every short length in the two-pair tables and the packed ones, each
// checked against a count taken line by line from the code tables; and a
// recount of changed lines next to the quadruple that ended the count1
// region, against a count from scratch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bitstream/tables.h"
#include "huffman_fixture.h"
#include "quantize/huffman.h"
#include "mpeg/huffman_tables.h"
#include "quantize/quantize.h"

using namespace virn;

namespace {

constexpr int NO_CODE = 1 << 20;

// Bits of one pair with big-value table t (14: table 16 at one linbit),
// sign and linbits included; NO_CODE when the table cannot hold it.
int plain_pair_bits(int t, int x, int y) {
    if (t == 0) return (x | y) ? NO_CODE : 0;
    const huffman_code_table& table = huffman_code_tables[t == 14 ? 16 : t];
    const int linbits = t == 14 ? 1 : table.linbits;
    int bits = (x != 0) + (y != 0);
    int index[2] = {x, y};
    for (int& v : index) {
        if (linbits && v >= 15) {
            if (v - 15 >= (1 << linbits)) return NO_CODE;
            bits += linbits;
            v = 15;
        } else if (v >= table.xlen) {
            return NO_CODE;
        }
    }
    return bits + table.lengths[index[0] * table.xlen + index[1]];
}

int plain_run_bits(int t, const int32_t* q, int a, int b) {
    int bits = 0;
    for (int i = a; i < b; i += 2)
        bits = std::min(NO_CODE, bits + plain_pair_bits(t, q[i], q[i + 1]));
    return bits;
}

// The cheapest table of a run by trying every table, the lowest on a tie
// among those of the run's candidate family (as the chooser's contract).
int plain_choice(const int32_t* q, int a, int b, int* bits) {
    const int max = *std::max_element(q + a, q + b);
    if (max == 0) return 0;
    std::vector<int> tables;
    if (max == 1)
        tables = {1};
    else if (max == 2)
        tables = {2, 3};
    else if (max == 3)
        tables = {5, 6};
    else if (max <= 5)
        tables = {7, 8, 9};
    else if (max <= 7)
        tables = {10, 11, 12};
    else if (max <= 15)
        tables = {13, 14, 15};
    else {
        int t1 = 16, t2 = 24;
        while ((1 << huffman_code_tables[t1].linbits) - 1 < max - 15) ++t1;
        while ((1 << huffman_code_tables[t2].linbits) - 1 < max - 15) ++t2;
        tables = {t1, t2};
    }
    int best = -1, best_bits = NO_CODE;
    for (int t : tables) {
        const int c = plain_run_bits(t, q, a, b);
        if (c < best_bits) {
            best = t;
            best_bits = c;
        }
    }
    *bits += best_bits;
    return best;
}

int plain_quad_bits(int select, const int32_t* q) {
    const int index = q[0] * 8 + q[1] * 4 + q[2] * 2 + q[3];
    return huffman_code_tables[HUFFMAN_COUNT1_A + select].lengths[index] + q[0] + q[1] + q[2] +
           q[3];
}

struct counts_fixture : huffman_fixture {
    static granule_info long_granule() {
        granule_info g{};
        g.long_sfb_count = 21;
        g.short_sfb_start = 12;
        return g;
    }
};

// A count1 region of 0/1 lines up to end with one larger value at line
// `at`: every offset of the last 40 lines below end, so that the larger
// value falls in each lane of the sixteen- and eight-line steps and in the
// quadruples after them.
TEST_F(counts_fixture, Count1RegionEndsAtTheQuadrupleAboveOne) {
    const int ends[] = {576, 574, 500, 498, 262, 64, 42};
    const int larger[] = {2, 3, 127, 128, 255, 256, 8206};
    int cases = 0;
    for (int end : ends) {
        for (int back = 1; back <= 40 && back <= end; ++back) {
            for (int value : larger) {
                int32_t q[576] = {};
                for (int i = 0; i < end; ++i) q[i] = (i * 7 + end + back) % 3 == 0 ? 0 : 1;
                q[end - 1] = 1;
                const int at = end - back;
                q[at] = value;
                granule_info g = long_granule();
                const int bits = count_quantized_bits(s->context(), q, &g);
                SCOPED_TRACE(::testing::Message()
                             << "end " << end << " at " << at << " value " << value);
                // Quadruples from the top while all four are 0 or 1.
                int big_values = end;
                while (big_values >= 4 &&
                       *std::max_element(q + big_values - 4, q + big_values) <= 1)
                    big_values -= 4;
                int quad[2] = {0, 0};
                for (int i = big_values; i < end; i += 4)
                    for (int select = 0; select < 2; ++select)
                        quad[select] += plain_quad_bits(select, q + i);
                ASSERT_EQ(g.count1_end, end);
                ASSERT_EQ(g.big_values, big_values);
                ASSERT_EQ(g.count1table_select, quad[1] < quad[0] ? 1 : 0);
                ASSERT_EQ(g.count1_bits, std::min(quad[0], quad[1]));
                // The big values as the regions the count chose say.
                const int a1 = std::min(s->sfb.l[g.region0_count + 1], big_values);
                const int a2 =
                    std::min(s->sfb.l[g.region0_count + g.region1_count + 2], big_values);
                const int bounds[4] = {0, a1, a2, big_values};
                int expected = g.count1_bits;
                for (int r = 0; r < 3; ++r) {
                    if (bounds[r] >= bounds[r + 1]) continue;
                    int region_bits = 0;
                    ASSERT_EQ(g.table_select[r],
                              plain_choice(q, bounds[r], bounds[r + 1], &region_bits))
                        << r;
                    expected += region_bits;
                }
                ASSERT_EQ(bits, expected);
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 7 * 40 * 7);
}

// Every run of 1 to 40 pairs with largest value 1 to 9 (the two-pair tables
// and the packed ones after them), the largest value first, last or in the
// middle, over a background of smaller values.
TEST(HuffmanCounts, ShortRunsMatchPlainChoice) {
    for (int max = 1; max <= 9; ++max) {
        for (int pairs = 1; pairs <= 40; ++pairs) {
            for (int place = 0; place < 3; ++place) {
                std::vector<int32_t> q(2 * pairs);
                for (int i = 0; i < 2 * pairs; ++i) q[i] = (i * 5 + pairs + max) % (max + 1);
                q[place == 0 ? 0 : place == 1 ? 2 * pairs - 1 : pairs] = max;
                int bits = 3, expected_bits = 3;
                const int expected = plain_choice(q.data(), 0, 2 * pairs, &expected_bits);
                const int t = choose_huffman_table(q.data(), q.data() + 2 * pairs, &bits);
                ASSERT_EQ(t, expected) << "max " << max << " pairs " << pairs << " place " << place;
                ASSERT_EQ(bits, expected_bits)
                    << "max " << max << " pairs " << pairs << " place " << place;
            }
        }
    }
}

// A recount after changing lines at, in and just below the quadruple that
// ended the count1 region (lowering its value above 1 to 1, or raising
// lines to 6) equals a count from scratch: the count1 region is taken from
// the cache only when the changes leave that quadruple and all above it.
TEST_F(counts_fixture, RecountNextToTheCount1Boundary) {
    s->quantize_xr34 = 1;
    s->noise_shaping_amp = 0;
    build_quantizer_tables(&s->quant);
    struct change {
        int from_boundary;  // first changed line, from the boundary quadruple's first line
        int count;
        double value;
    };
    const change changes[] = {{0, 2, 1.0},  {2, 2, 1.0},  {0, 4, 1.0},  {-2, 2, 1.0},
                              {-4, 4, 1.0}, {-2, 2, 6.0}, {-6, 2, 6.0}, {2, 2, 6.0}};
    int cases = 0;
    for (int above = 148; above < 152; ++above) {
        for (const change& c : changes) {
            double xr34[576] = {};
            for (int i = 0; i < 96; ++i) xr34[i] = 3 + i % 2;
            for (int i = 96; i < 200; ++i) xr34[i] = (i * 5) % 3 == 0 ? 0.0 : 1.0;
            xr34[199] = 1.0;
            xr34[above] = 2.0;
            granule_info gi = long_granule();
            gi.global_gain = 210;  // step 1: xr34 quantizes to its own value
            int32_t work[576];
            region_cache regions;
            count_granule_bits_max(s->context(), work, xr34, largest_xr34(xr34), &gi, &regions);
            const line_range range{gi.big_values - 4 + c.from_boundary, c.count};
            for (int i = range.start; i < range.start + range.count; ++i) xr34[i] = c.value;
            granule_info cached = gi, fresh = gi;
            const int bits = count_changed_bits(s->context(), work, xr34, largest_xr34(xr34),
                                                &range, 1, &cached, &regions);
            int32_t scratch[576];
            SCOPED_TRACE(::testing::Message() << "above " << above << " change at " << range.start
                                              << " count " << c.count << " value " << c.value);
            ASSERT_EQ(bits, count_granule_bits(s->context(), scratch, xr34, &fresh));
            ASSERT_EQ(cached.count1_end, fresh.count1_end);
            ASSERT_EQ(cached.big_values, fresh.big_values);
            ASSERT_EQ(cached.count1table_select, fresh.count1table_select);
            ASSERT_EQ(cached.count1_bits, fresh.count1_bits);
            ++cases;
        }
    }
    EXPECT_EQ(cases, 4 * 8);
}

}  // namespace
