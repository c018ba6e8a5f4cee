// SPDX-License-Identifier: BSD-2-Clause
// Huffman table choice and bit counting against a direct count of the code
// tables, region division and scalefactor packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bitstream/tables.h"
#include "huffman_stage.h"
#include "quantize/huffman.h"
#include "quantize/huffman_bits.h"
#include "mpeg/huffman_tables.h"
#include "quantize/quantize.h"

using namespace virn;

namespace {

// Far above what 288 pairs can cost, so a comparison with >= tells a region that cannot be coded
// from any real count.
constexpr int NOT_CODABLE = 1 << 20;

// ---- Slow reference: code lengths straight from the ISO code tables. ----

// Bits of one pair with big-value table t (14: table 16 at one linbit).
int ref_pair_bits(int t, int x, int y) {
    // Table 0 has no codes: it stands for pairs of zeros, at no cost.
    if (t == 0) return (x | y) ? NOT_CODABLE : 0;
    // The standard leaves number 14 unused; here it means the code lengths of table 16 with one
    // linbit, so the lengths come from entry 16 and the linbits are set by hand.
    const huffman_code_table& table = huffman_code_tables[t == 14 ? 16 : t];
    const int linbits = t == 14 ? 1 : table.linbits;
    if (!table.lengths) return NOT_CODABLE;
    int bits = 0;
    int index[2];
    const int v[2] = {x, y};
    for (int k = 0; k < 2; ++k) {
        int value = v[k];
        if (value != 0) ++bits;  // sign
        // From 15 on, a table with linbits codes 15 and puts the rest in the linbits, which are
        // paid for even when the rest is 0. With one linbit, 16 leaves 1 and fits, while 17 leaves
        // 2 and does not.
        if (linbits && value >= 15) {
            if (value - 15 > (1 << linbits) - 1) return NOT_CODABLE;
            bits += linbits;
            value = 15;
        } else if (value >= table.xlen) {
            // A value without escape must be below xlen, the number of values along one side of
            // the table.
            return NOT_CODABLE;
        }
        index[k] = value;
    }
    // The lengths are stored row by row with x as the row: with xlen 16 the pair (3, 2) is entry
    // 50. They leave out the signs, which were counted in the loop.
    return bits + table.lengths[index[0] * table.xlen + index[1]];
}

// Covers lines a up to but not including b, and b - a must be even. One pair that cannot be coded
// ends the count, so NOT_CODABLE is returned as it is and never summed.
int ref_region_bits(int t, const int32_t* q, int a, int b) {
    int bits = 0;
    for (int i = a; i < b; i += 2) {
        int p = ref_pair_bits(t, q[i], q[i + 1]);
        if (p >= NOT_CODABLE) return NOT_CODABLE;
        bits += p;
    }
    return bits;
}

// The first value is the top bit of the index: (1, 0, 1, 1) is entry 11 and costs three sign bits
// on top of its code. The values must be 0 or 1, which the caller checks first. The two quadruple
// tables follow the 32 big-value tables.
int ref_quad_bits(int select, const int32_t* q) {
    int index = q[0] * 8 + q[1] * 4 + q[2] * 2 + q[3];
    return huffman_code_tables[32 + select].lengths[index] + (q[0] != 0) + (q[1] != 0) +
           (q[2] != 0) + (q[3] != 0);
}

// Expected choice: the cheapest of the candidate tables for the region's
// largest value, the lower table on a tie.
int ref_choose(const int32_t* q, int a, int b, int* bits) {
    // The largest value fixes the candidates, since tables that cannot hold it drop out and those
    // for larger values are not considered.
    int max = 0;
    for (int i = a; i < b; ++i) max = std::max(max, q[i]);
    std::vector<int> candidates;
    if (max == 0)
        candidates = {0};
    else if (max == 1)
        candidates = {1};
    else if (max == 2)
        candidates = {2, 3};
    else if (max == 3)
        candidates = {5, 6};
    else if (max <= 5)
        candidates = {7, 8, 9};
    else if (max <= 7)
        candidates = {10, 11, 12};
    else if (max <= 15)
        candidates = {13, 14, 15};
    else if (max > 8206) {
        *bits = 100000;
        // 8206 is 15 + 8191, the most that 13 linbits reach. Beyond it the counter is set to
        // 100000 instead of being added to, as the chooser under test does.
        return -1;
    } else {
        // The tables from 16 share one set of codes and those from 24 another, with linbits
        // growing within both. Each search stops at the first table that is wide enough: a largest
        // value of 30 leaves 15 for the linbits, which takes 4 bits, so tables 19 and 24 compete.
        // The check against 8206 above keeps both loops within their group.
        int t1 = 16, t2 = 24;
        while ((1 << huffman_code_tables[t1].linbits) - 1 < max - 15) ++t1;
        while ((1 << huffman_code_tables[t2].linbits) - 1 < max - 15) ++t2;
        candidates = {t1, t2};
    }
    int best = -1, best_bits = NOT_CODABLE;
    for (int t : candidates) {
        int c = ref_region_bits(t, q, a, b);
        // The strict comparison keeps the earlier candidate on a tie, and candidates are listed in
        // ascending order.
        if (c < best_bits) {
            best = t;
            best_bits = c;
        }
    }
    *bits += best_bits;
    return best;
}

// Bits of a granule as its record describes it, counted from the code
// tables; NOT_CODABLE if the record does not describe the values.
int ref_granule_bits(const sfb_bounds& sfb, const int32_t* q, const granule_info& g) {
    // Pairs need an even big-value end, and the 0/1 region after it must consist of whole
    // quadruples. A record that breaks this is rejected before its fields are used as indexes.
    const int bv = g.big_values;
    if (bv % 2 || bv > g.count1_end || g.count1_end > 576 || (g.count1_end - bv) % 4)
        return NOT_CODABLE;
    // Nothing codes the lines from count1_end on, so a value left there would be lost in the
    // stream.
    for (int i = g.count1_end; i < 576; ++i)
        if (q[i] != 0) return NOT_CODABLE;
    int bits = 0;
    for (int i = bv; i < g.count1_end; i += 4) {
        for (int k = 0; k < 4; ++k)
            if (q[i + k] > 1) return NOT_CODABLE;
        bits += ref_quad_bits(g.count1table_select, q + i);
    }
    // Region r runs from bounds[r] to bounds[r + 1]. Both inner bounds are cut to the big-value
    // end, so regions that are not reached become empty.
    int bounds[4] = {0, 0, bv, bv};
    if (g.block_type == 0) {
        // The stored counts are one less than the number of bands: counts 3 and 4 mean that region
        // 0 covers bands 0 to 3 and region 1 bands 4 to 8, with the bounds at l[4] and l[9].
        bounds[1] = std::min(sfb.l[g.region0_count + 1], bv);
        bounds[2] = std::min(sfb.l[g.region0_count + g.region1_count + 2], bv);
    } else {
        // The other block types have a fixed first bound, three short bands in all three windows
        // or eight long bands, and no region 2.
        bounds[1] = std::min(g.block_type == 2 ? 3 * sfb.s[3] : sfb.l[8], bv);
        bounds[2] = bv;
    }
    for (int r = 0; r < 3; ++r) {
        // An empty region costs nothing, and its table_select is not looked at.
        if (bounds[r] >= bounds[r + 1]) continue;
        int b = ref_region_bits(g.table_select[r], q, bounds[r], bounds[r + 1]);
        if (b >= NOT_CODABLE) return NOT_CODABLE;
        bits += b;
    }
    return bits;
}

// ---- Fixture: an MPEG-1 44.1 kHz encoder state. ----

struct huffman_fixture : ::testing::Test {
    std::unique_ptr<huffman_stage> state{new huffman_stage()};
    // Initialized from state, so it has to stay declared after it.
    huffman_stage* s = state.get();

    void SetUp() override { use_bands(3, 1); }

    // Switches the fixture to another band table. The quantizer and Huffman setup come last
    // because init_huffman_coding builds the region split table from the bands just stored; tests
    // that change the bands must go through here, or the splits would belong to the old ones.
    void use_bands(int record, int mpeg1) {
        s->sfb = sfb_table[record];
        s->is_mpeg1 = mpeg1;
        s->quantize_xr34 = 1;
        build_quantizer_tables(&s->quant);
        init_huffman_coding(&s->huffman, s->sfb);
    }

    // A record as the granule reset leaves it.
    static granule_info fresh(int block_type) {
        granule_info g{};
        g.global_gain = 210;
        g.block_type = block_type;
        g.window_switching_flag = block_type != 0;
        // A short block has no long bands and starts its short bands at 0; the other types use 21
        // long bands and put the short start at 12, past the last short band.
        g.long_sfb_count = block_type == 2 ? 0 : 21;
        g.short_sfb_start = block_type == 2 ? 0 : 12;
        g.partition_band_counts = scalefactor_partition_table[0][0];
        return g;
    }

    // Counts the granule with xr34 equal to the wanted values at global_gain
    // 210 (istep 1), which quantize to exactly those values.
    int count(const int32_t* values, granule_info* g, int32_t* q) {
        // q receives the quantized values, so callers can compare them with the wanted ones. g has
        // to come from fresh with its global_gain unchanged, or the multiplier is no longer 1.
        double xr34[576];
        for (int i = 0; i < 576; ++i) xr34[i] = values[i];
        return count_granule_bits(s->context(), q, xr34, g);
    }
};

// A random spectrum: values up to max_value, falling towards high lines,
// with zeros and 0/1 lines at the top.
void random_spectrum(std::mt19937& rng, int max_value, int32_t* q) {
    // Lines below end get values that may be large, and up to 144 lines after them only 0 or 1.
    // Either part can be empty, which covers granules without big values and granules without a
    // 0/1 region.
    std::uniform_int_distribution<int> top(0, 576);
    int end = top(rng), count1 = std::min(576, end + top(rng) / 4);
    for (int i = 0; i < 576; ++i) {
        int limit = i < end ? std::max(1, max_value * (576 - i) / 576) : (i < count1 ? 1 : 0);
        std::uniform_int_distribution<int> value(0, limit);
        int v = value(rng);
        q[i] = (rng() % 3 == 0) ? 0 : v;
    }
    // The falling limit and the added zeros make max_value itself rare, so half of the spectra get
    // it placed on purpose. The test of end comes first because it is the divisor.
    if (end > 0 && rng() % 2) q[rng() % end] = max_value;
}

// ---- choose_huffman_table ----

TEST(Chooser, MatchesDirectCountOverAllRanges) {
    // From 16 on most of these are the largest value for some number of linbits: 16 = 15 + 1, 18 =
    // 15 + 3, 22 = 15 + 7, 30 = 15 + 15 and so on up to 8206 = 15 + 8191. 17 and 31 are one past
    // such a limit and need the next table.
    const int maxima[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   11,   15,
                          16, 17, 18, 22, 30, 31, 46, 78, 270, 1038, 8206};
    for (int max_value : maxima) {
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            std::mt19937 rng(seed * 7919 + max_value);
            int pairs = 1 + rng() % 288;
            std::vector<int32_t> q(2 * pairs);
            std::uniform_int_distribution<int> small(0, std::min(max_value, 20));
            std::uniform_int_distribution<int> any(0, max_value);
            // Three quarters of the values stay at 20 or below even when the maximum is large, so
            // the linbits paid on few lines weigh against shorter codes on many.
            for (int32_t& v : q) v = rng() % 4 ? small(rng) : any(rng);
            // Puts the maximum in for certain; without it the run could fall into a lower group of
            // tables than intended.
            q[rng() % q.size()] = max_value;
            // The counters start at 17 rather than 0 to show that the chooser adds its cost to
            // what is already there.
            int expected_bits = 17, bits = 17;
            int expected = ref_choose(q.data(), 0, 2 * pairs, &expected_bits);
            int t = choose_huffman_table(q.data(), q.data() + 2 * pairs, &bits);
            ASSERT_EQ(t, expected) << "max " << max_value << " seed " << seed;
            ASSERT_EQ(bits, expected_bits) << "max " << max_value << " seed " << seed;
            ASSERT_EQ(bits - 17, ref_region_bits(t, q.data(), 0, 2 * pairs))
                << "max " << max_value << " seed " << seed;
        }
    }
}

TEST(Chooser, EscapeLimits) {
    // t1 (16..23) against t2 (24..31) by linbits; the pair (v, 0).
    for (int v : {15, 16, 17, 18, 30, 31, 8206}) {
        int32_t q[2] = {v, 0};
        int bits = 0, expected_bits = 0;
        int expected = ref_choose(q, 0, 2, &expected_bits);
        EXPECT_EQ(choose_huffman_table(q, q + 2, &bits), expected) << v;
        EXPECT_EQ(bits, expected_bits) << v;
    }
    // 8206 needs 13 linbits: tables 23 or 31.
    int32_t top[4] = {8206, 8206, 0, 1};
    // Each 8206 leaves 8191 for the linbits, all 13 of them set.
    int bits = 0;
    int t = choose_huffman_table(top, top + 4, &bits);
    EXPECT_TRUE(t == 23 || t == 31) << t;
    // One past the largest codable value: the counter is set, not added to.
    int32_t over[4] = {3, 8207, 0, 0};
    bits = 55;
    EXPECT_EQ(choose_huffman_table(over, over + 4, &bits), -1);
    EXPECT_EQ(bits, 100000);
    // An empty run and an all-zero run cost nothing with table 0.
    bits = 9;
    // An empty run, with both pointers equal, must be accepted without reading a value. The
    // counter is checked once, after both runs.
    EXPECT_EQ(choose_huffman_table(over, over, &bits), 0);
    int32_t zeros[6] = {};
    EXPECT_EQ(choose_huffman_table(zeros, zeros + 6, &bits), 0);
    EXPECT_EQ(bits, 9);
}

// Table 16 at one linbit is taken for values up to 15 when it is cheapest.
TEST(Chooser, OneLinbitTable16WhenCheapest) {
    int found = 0;
    for (int x = 0; x < 16; ++x) {
        for (int y = 0; y < 16; ++y) {
            // With both values below 8 the chooser would compare tables 10 to 12 or lower ones
            // instead.
            if (std::max(x, y) < 8) continue;
            int b13 = ref_pair_bits(13, x, y), b14 = ref_pair_bits(14, x, y),
                b15 = ref_pair_bits(15, x, y);
            // Only pairs where the one-linbit table is strictly cheaper than both others are used,
            // so the expected choice does not rest on a tie rule.
            if (!(b14 < b13 && b14 < b15)) continue;
            ++found;
            // Four equal pairs multiply all three costs by 4 and leave their order as it is.
            int32_t q[8] = {x, y, x, y, x, y, x, y};
            int bits = 0;
            EXPECT_EQ(choose_huffman_table(q, q + 8, &bits), 14) << x << "," << y;
            EXPECT_EQ(bits, 4 * b14);
        }
    }
    // Guards against a pass in which no pair met the condition and nothing was checked.
    EXPECT_GT(found, 0);
}

// ---- count_granule_bits ----

TEST_F(huffman_fixture, AllZeroGranule) {
    int32_t values[576] = {}, q[576];
    granule_info g = fresh(0);
    EXPECT_EQ(count(values, &g, q), 0);
    EXPECT_EQ(g.big_values, 0);
    EXPECT_EQ(g.count1_end, 0);
    EXPECT_EQ(g.count1_bits, 0);
}

TEST_F(huffman_fixture, OnlyZeroAndOneValues) {
    for (int end : {4, 8, 10, 14, 100, 102, 576}) {
        int32_t values[576] = {}, q[576];
        std::mt19937 rng(end);
        for (int i = 0; i < end; ++i) values[i] = rng() % 2;
        // Makes the last line nonzero, so that count1_end must equal end whatever the random
        // values are.
        values[end - 1] = 1;
        granule_info g = fresh(0);
        int bits = count(values, &g, q);
        EXPECT_EQ(g.count1_end, end);
        EXPECT_EQ(g.big_values, end % 4 ? 2 : 0) << end;
        if (end % 4) {
            // The leftover pair is coded with table 1 if it holds a 1, and with table 0 if both
            // lines are 0.
            EXPECT_EQ(g.table_select[0], values[0] | values[1] ? 1 : 0) << end;
        }
        EXPECT_EQ(bits, ref_granule_bits(s->sfb, q, g)) << end;
        int sum[2] = {0, 0};
        for (int i = g.big_values; i < end; i += 4)
            for (int sel = 0; sel < 2; ++sel) sum[sel] += ref_quad_bits(sel, q + i);
        // On a tie the first of the two quadruple tables is taken.
        EXPECT_EQ(g.count1table_select, sum[1] < sum[0] ? 1 : 0);
        EXPECT_EQ(g.count1_bits, std::min(sum[0], sum[1]));
    }
}

TEST_F(huffman_fixture, RandomGranulesMatchDirectCount) {
    const int maxima[] = {1, 2, 3, 5, 7, 15, 40, 1000, 8206};
    for (int record : {3, 0, 8}) {
        use_bands(record, record >= 3 && record <= 5);
        for (int block_type = 0; block_type < 4; ++block_type) {
            for (int max_value : maxima) {
                for (uint32_t seed = 1; seed <= 6; ++seed) {
                    std::mt19937 rng(seed * 131 + max_value * 7 + block_type + record * 1000);
                    int32_t values[576], q[576];
                    random_spectrum(rng, max_value, values);
                    granule_info g = fresh(block_type);
                    int bits = count(values, &g, q);
                    SCOPED_TRACE(::testing::Message()
                                 << "record " << record << " block " << block_type << " max "
                                 << max_value << " seed " << seed);
                    // Confirms first that quantizing gave back the wanted values; the bit counts
                    // are about those.
                    ASSERT_EQ(std::memcmp(values, q, sizeof q), 0);
                    ASSERT_EQ(bits, ref_granule_bits(s->sfb, q, g));
                    // The count1 region takes every quadruple of 0/1 values it can.
                    const int bv = g.big_values;
                    // If the last four big-value lines held nothing above 1, they would have
                    // fitted the 0/1 region as one more quadruple.
                    if (bv >= 4) {
                        ASSERT_GT(std::max({q[bv - 4], q[bv - 3], q[bv - 2], q[bv - 1]}), 1);
                    }
                    // The end is tight to a pair: at least one of the last two coded lines is
                    // nonzero.
                    if (g.count1_end >= 2) {
                        ASSERT_NE(q[g.count1_end - 1] | q[g.count1_end - 2], 0);
                    }
                }
            }
        }
    }
}

TEST_F(huffman_fixture, RegionBoundsByBlockType) {
    int32_t values[576] = {}, q[576];
    // Values 2 to 4, with no 0 or 1, so none of the 100 lines can go to the 0/1 region and
    // big_values is known exactly.
    for (int i = 0; i < 100; ++i) values[i] = 2 + i % 3;
    // Long block: region split from the table; 100 lines at 44.1 kHz cover
    // bands up to 13, row (3, 4) fits as it is.
    granule_info g = fresh(0);
    count(values, &g, q);
    EXPECT_EQ(g.big_values, 100);
    EXPECT_EQ(g.region0_count, 3);
    EXPECT_EQ(g.region1_count, 4);
    for (int i = 0; i < 576; ++i) values[i] = 2;
    g = fresh(0);
    count(values, &g, q);
    EXPECT_EQ(g.big_values, 576);
    EXPECT_EQ(g.region0_count, 6);
    EXPECT_EQ(g.region1_count, 7);
    // Start and stop blocks: fixed counts 7 and 13.
    for (int block_type : {1, 3}) {
        g = fresh(block_type);
        count(values, &g, q);
        // Counts 7 and 13 mean 8 and 14 bands, together all 22, so region 2 is empty and the first
        // bound is l[8], as ref_granule_bits expects.
        EXPECT_EQ(g.region0_count, 7);
        EXPECT_EQ(g.region1_count, 13);
    }
    // Short block: the counts are left alone.
    g = fresh(2);
    // Arbitrary counts that the call must leave as they are; fresh would have left zeros, which
    // would not show a reset.
    g.region0_count = 11;
    g.region1_count = 5;
    count(values, &g, q);
    EXPECT_EQ(g.region0_count, 11);
    EXPECT_EQ(g.region1_count, 5);
    EXPECT_EQ(g.big_values, 576);
}

// The split table keeps each region start at or below the big-value end
// whenever some count can, and its counts stay within 15 and 7.
TEST_F(huffman_fixture, SplitTableStaysInRange) {
    // The version flag is 0 throughout, since the split table is built from the bands alone.
    for (int record = 0; record < 9; ++record) {
        use_bands(record, 0);
        for (int i = 2; i <= 576; i += 2) {
            // The table holds a pair of counts for an even big-value end i, at i - 2 and i - 1.
            // The limits of 15 and 7 are those of the 4-bit and 3-bit side information fields.
            int r0 = s->huffman.region_split_table[i - 2];
            int r1 = s->huffman.region_split_table[i - 1];
            ASSERT_GE(r0, 0);
            ASSERT_LE(r0, 15);
            ASSERT_GE(r1, 0);
            ASSERT_LE(r1, 7);
            // Region 0 covers at least one band, so below l[1] no count could satisfy the bound.
            // Region 1 is treated likewise below, from the band after region 0.
            if (s->sfb.l[1] <= i) {
                ASSERT_LE(s->sfb.l[r0 + 1], i) << record << " " << i;
            }
            if (s->sfb.l[r0 + 2] <= i) {
                ASSERT_LE(s->sfb.l[r0 + r1 + 2], i) << record << " " << i;
            }
        }
    }
}

TEST_F(huffman_fixture, TooLargeForGainIsUncodable) {
    double xr34[576] = {};
    xr34[40] = 8206.5;
    int32_t q[576];
    // Marks the output, so the check after the refused call can tell that the limit is tested
    // before any line is quantized.
    for (int32_t& v : q) v = 7;
    granule_info g = fresh(0);
    EXPECT_EQ(count_granule_bits(s->context(), q, xr34, &g), 100000);
    EXPECT_EQ(q[0], 7);  // not quantized
    xr34[40] = 8206.0;
    EXPECT_LT(count_granule_bits(s->context(), q, xr34, &g), 100000);
    EXPECT_EQ(q[40], 8206);
    // A larger global_gain (smaller multiplier) brings it into range.
    xr34[40] = 20000.0;
    // The standard's step is 2^(1/4) per unit of gain, so 30 units divide the 3/4 power by
    // 2^5.625, about 49, and 20000 comes to about 405.
    g.global_gain = 240;
    EXPECT_LT(count_granule_bits(s->context(), q, xr34, &g), 100000);
}

TEST_F(huffman_fixture, SubstepZeroing) {
    double xr34[576] = {};
    // Band 3 (lines 12..15) and short band 1 window 2 flagged; 0.62 is
    // quantized to 1 but lies below the substep level 0.6345.
    for (int i = 0; i < 40; ++i) xr34[i] = 0.62;
    s->huffman.substep_flags_l[3] = 1;
    int32_t q[576];
    granule_info g = fresh(0);
    // Below 3 the flags are left without effect, so the flagged band keeps its ones; the same call
    // at 3 clears it.
    s->noise_shaping_amp = 2;
    count_granule_bits(s->context(), q, xr34, &g);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(q[i], 1);
    s->noise_shaping_amp = 3;
    count_granule_bits(s->context(), q, xr34, &g);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(q[i], i >= 12 && i < 16 ? 0 : 1) << i;
    // Short block: lines band by band, each band window 0, 1, 2.
    clear_substep_flags(&s->huffman);
    s->huffman.substep_flags_s[1][2] = 1;
    g = fresh(2);
    count_granule_bits(s->context(), q, xr34, &g);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(q[i], i >= 20 && i < 24 ? 0 : 1) << i;
    // The flags live in the fixture's Huffman state and carry over from call to call, so they are
    // cleared by hand. The last count shows that a noise_shaping_amp of 3 changes nothing without
    // them.
    clear_substep_flags(&s->huffman);
    count_granule_bits(s->context(), q, xr34, &g);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(q[i], 1);
}

// ---- best_region_division ----

// The long-block division search region by region with choose_huffman_table
// on the lines (no per-band sums), the same candidates in the same order.
struct ref_splits {
    // Indexed by region0_count + region1_count, from 0 to 15 + 7 = 22. Entry k is the cheapest way
    // to split the lines below l[k + 2] into two regions.
    int bits[23], region0[23], table0[23], table1[23];
};

// Tries all pairs of counts whose regions end before the big values do and keeps the cheapest pair
// for each sum.
void ref_search_splits(const int32_t* l, const granule_info& w, const int32_t* q, ref_splits* c) {
    // A sum without a candidate keeps this value, and its other fields stay unset; ref_try_region2
    // has to stop before it would read them.
    for (int& b : c->bits) b = UNCODABLE_BITS;
    for (int r0 = 0; r0 < 16 && l[r0 + 1] < w.big_values; ++r0) {
        // Starts from the scalefactor bits, so the totals can be compared directly with
        // part2_3_length.
        int r0bits = w.scalefac_bits;
        const int t0 = choose_huffman_table(q, q + l[r0 + 1], &r0bits);
        for (int r1 = 0; r1 < 8 && l[r0 + r1 + 2] < w.big_values; ++r1) {
            int b = r0bits;
            const int t1 = choose_huffman_table(q + l[r0 + 1], q + l[r0 + r1 + 2], &b);
            // Strict, so for equal cost the smallest region 0 stays. The search under test must go
            // through the candidates in the same order, or the records would differ at equal
            // length.
            if (b < c->bits[r0 + r1]) {
                c->bits[r0 + r1] = b;
                c->region0[r0 + r1] = r0;
                c->table0[r0 + r1] = t0;
                c->table1[r0 + r1] = t1;
            }
        }
    }
}

// Adds region 2, starting at band r2, to the stored splits and overwrites *g when the total
// becomes shorter. w is the record the division is tried for, which need not be the one *g holds.
void ref_try_region2(const int32_t* l, granule_info* g, const granule_info& w, const int32_t* q,
                     const ref_splits& c) {
    for (int r2 = 2; r2 < 23 && l[r2] < w.big_values; ++r2) {
        int b = c.bits[r2 - 2] + w.count1_bits;
        // Regions 0 and 1 with the 0/1 region already cost as much as the best division, and
        // region 2 can only add to that. This ends the search rather than one candidate, and it
        // also stops at entries that no split has filled.
        if (b >= g->part2_3_length) break;
        const int t2 = choose_huffman_table(q + l[r2], q + w.big_values, &b);
        if (b < g->part2_3_length) {
            *g = w;
            // The division is written after the whole of w has been copied, which would otherwise
            // overwrite it.
            g->part2_3_length = b;
            g->region0_count = c.region0[r2 - 2];
            // r2 - 2 is the sum of both counts: with r2 = 9 and a region 0 count of 3, region 1
            // gets 4.
            g->region1_count = r2 - 2 - c.region0[r2 - 2];
            g->table_select[0] = c.table0[r2 - 2];
            g->table_select[1] = c.table1[r2 - 2];
            g->table_select[2] = t2;
        }
    }
}

void ref_best_long_division(const int32_t* l, granule_info* g, const int32_t* q) {
    const int bv = g->big_values;
    granule_info w = *g;
    ref_splits c;
    ref_search_splits(l, w, q, &c);
    ref_try_region2(l, g, w, q, c);
    // The second attempt moves the last big-value pair into the 0/1 region. That needs both of its
    // values to be at most 1 and room for two more lines at the top, since the region has to grow
    // by a whole quadruple.
    if (bv == 0 || q[bv - 2] > 1 || q[bv - 1] > 1 || g->count1_end + 2 > 576) return;
    w = *g;
    w.count1_end = g->count1_end + 2;
    // Two lines fewer here and two more at count1_end shift the grouping by a pair, so all
    // quadruples are summed again. The splits in c stay usable: they describe lines below the
    // third region, and ref_try_region2 checks the starts against the new end.
    w.big_values = bv - 2;
    int sum_a = 0, sum_b = 0;
    for (int i = w.count1_end; i > w.big_values; i -= 4) {
        const int index = q[i - 4] * 8 + q[i - 3] * 4 + q[i - 2] * 2 + q[i - 1];
        sum_a += quad_bits[0][index];
        sum_b += quad_bits[1][index];
    }
    w.count1table_select = sum_b < sum_a;
    w.count1_bits = std::min(sum_a, sum_b);
    // Holds no big-value bits yet; ref_try_region2 replaces it with the full length if it copies
    // w.
    w.part2_3_length = w.scalefac_bits + w.count1_bits;
    ref_try_region2(l, g, w, q, c);
}

// Long blocks: the division search from per-band sums takes the division a
// search over the lines of every candidate region takes, field by field.
TEST_F(huffman_fixture, BestLongDivisionMatchesRegionByRegionSearch) {
    for (int record : {3, 5, 1}) {
        use_bands(record, record >= 3);
        for (int max_value : {1, 2, 3, 5, 7, 15, 16, 60, 3000, 8206}) {
            for (uint32_t seed = 1; seed <= 12; ++seed) {
                std::mt19937 rng(seed * 131 + max_value + 7 * record);
                int32_t values[576], q[576];
                random_spectrum(rng, max_value, values);
                granule_info g = fresh(0);
                g.scalefac_bits = static_cast<int>(rng() % 60);
                // The search compares whole lengths, scalefactors included, so these bits must be
                // part of the starting length.
                g.part2_3_length = count(values, &g, q) + g.scalefac_bits;
                // Copied before the call under test, so that both searches start from the same
                // record.
                granule_info expected = g;
                ref_best_long_division(s->sfb.l, &expected, q);
                best_region_division(s->context(), &g, q);
                // Compares the whole record, so a change to a field that has nothing to do with
                // the division fails as well.
                ASSERT_EQ(std::memcmp(&g, &expected, sizeof g), 0)
                    << "record " << record << " max " << max_value << " seed " << seed;
            }
        }
    }
}

TEST_F(huffman_fixture, BestDivisionNeverCostsMoreAndStaysConsistent) {
    int improved = 0, shortened = 0;
    for (int record : {3, 5, 1}) {
        const int mpeg1 = record >= 3;
        use_bands(record, mpeg1);
        for (int block_type = 0; block_type < 4; ++block_type) {
            for (int max_value : {1, 2, 3, 6, 15, 60, 3000}) {
                for (uint32_t seed = 1; seed <= 8; ++seed) {
                    std::mt19937 rng(seed * 977 + max_value + 31 * block_type + 7 * record);
                    int32_t values[576], q[576];
                    random_spectrum(rng, max_value, values);
                    granule_info g = fresh(block_type);
                    g.scalefac_bits = static_cast<int>(rng() % 60);
                    g.part2_3_length = count(values, &g, q) + g.scalefac_bits;
                    const granule_info before = g;
                    best_region_division(s->context(), &g, q);
                    SCOPED_TRACE(::testing::Message()
                                 << "record " << record << " block " << block_type << " max "
                                 << max_value << " seed " << seed);
                    ASSERT_LE(g.part2_3_length, before.part2_3_length);
                    // Counts the result again from the code tables, which catches a length that
                    // does not match the regions and tables stored with it.
                    ASSERT_EQ(g.part2_3_length, ref_granule_bits(s->sfb, q, g) + g.scalefac_bits);
                    // Short blocks outside MPEG-1 must come back unchanged in all fields.
                    if (block_type == 2 && !mpeg1) {
                        ASSERT_EQ(std::memcmp(&g, &before, sizeof g), 0);
                    }
                    improved += g.part2_3_length < before.part2_3_length;
                    shortened += g.big_values < before.big_values;
                }
            }
        }
    }
    // Without these the test could pass with a search that changes nothing: some records must get
    // shorter, and some must give a pair to the 0/1 region.
    EXPECT_GT(improved, 0);
    EXPECT_GT(shortened, 0);
}

// ---- scalefactors ----

// Expected MPEG-1 choice: the cheapest scalefac_compress that fits, the
// lower one on a tie.
int ref_compress_mpeg1(int max1, int max2, int n1, int n2, int* bits) {
    // n1 and n2 are the numbers of scalefactors in the lower and upper part, max1 and max2 their
    // largest values. When no entry fits, the result is -1 and the bits stay at 100000.
    int best = -1;
    *bits = 100000;
    for (int k = 0; k < 16; ++k) {
        // A width of s bits holds values below 2^s, so a width of 0 allows zeros alone.
        if (max1 >= (1 << slen1_table[k]) || max2 >= (1 << slen2_table[k])) continue;
        int total = n1 * slen1_table[k] + n2 * slen2_table[k];
        if (total < *bits) {
            *bits = total;
            best = k;
        }
    }
    return best;
}

TEST_F(huffman_fixture, Mpeg1CompressChoice) {
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        std::mt19937 rng(seed);
        const int block_type = seed % 2 ? 2 : 0;
        // Values run up to 16 at most, one more than 4 bits hold, so some seeds have no fitting
        // entry.
        const int range = 1 + seed % 17;
        granule_info g = fresh(block_type);
        scalefactors sf{};
        for (int32_t& v : sf.l) v = static_cast<int>(rng() % range);
        for (auto& band : sf.s)
            for (int32_t& v : band) v = static_cast<int>(rng() % range);
        if (seed % 5 == 0)
            for (int sfb = 11; sfb < 21; ++sfb) sf.l[sfb] = pretab[sfb] + rng() % 3;
        scalefactors expect_sf = sf;
        int expect_preflag = 0;
        // The counts for a short block: 6 bands of 3 windows in either half. Long blocks replace
        // them by 11 and 10.
        int max1 = 0, max2 = 0, n1 = 18, n2 = 18;
        if (block_type == 2) {
            for (int sfb = 0; sfb < 12; ++sfb)
                for (int w = 0; w < 3; ++w)
                    (sfb < 6 ? max1 : max2) = std::max(sfb < 6 ? max1 : max2, sf.s[sfb][w]);
        } else {
            n1 = 11;
            n2 = 10;
            // preflag needs all of bands 11 to 20 to be at least pretab; a single smaller one
            // would become negative when the table is subtracted.
            bool all = true;
            for (int sfb = 11; sfb < 21; ++sfb) all = all && sf.l[sfb] >= pretab[sfb];
            if (all) {
                expect_preflag = 1;
                for (int sfb = 11; sfb < 21; ++sfb) expect_sf.l[sfb] -= pretab[sfb];
            }
            for (int sfb = 0; sfb < 21; ++sfb)
                (sfb < 11 ? max1 : max2) = std::max(sfb < 11 ? max1 : max2, expect_sf.l[sfb]);
        }
        int expect_bits;
        int k = ref_compress_mpeg1(max1, max2, n1, n2, &expect_bits);
        int result = scalefactor_bits_mpeg1(&sf, &g);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        ASSERT_EQ(result, k >= 0 ? 0 : 2);
        // Checked for failures too, where both sides are 100000.
        ASSERT_EQ(g.scalefac_bits, expect_bits);
        if (k >= 0) {
            ASSERT_EQ(g.scalefac_compress, k);
        }
        ASSERT_EQ(g.preflag, expect_preflag);
        // Subtracting pretab is the one change allowed to the scalefactors, and it stays in place
        // even when no entry fits afterwards.
        ASSERT_EQ(std::memcmp(&sf, &expect_sf, sizeof sf), 0);
    }
}

TEST_F(huffman_fixture, Mpeg1PreflagTurnsOnEvenWithoutSaving) {
    granule_info g = fresh(0);
    scalefactors sf{};
    sf.l[0] = 15;                                                     // slen1 4 needed anyway
    for (int sfb = 11; sfb < 21; ++sfb) sf.l[sfb] = pretab[sfb] + 4;  // 5..7, 3 bits
    EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &g), 0);
    EXPECT_EQ(g.preflag, 1);
    for (int sfb = 11; sfb < 21; ++sfb) EXPECT_EQ(sf.l[sfb], 4) << sfb;  // still 3 bits
    EXPECT_EQ(g.scalefac_compress, 15);  // (4, 3) both before and after
    EXPECT_EQ(g.scalefac_bits, 11 * 4 + 10 * 3);
    // With preflag already on nothing is subtracted; too large values fail.
    sf.l[12] = 9;
    // The upper bands have at most 3 bits, so 7 is the largest value they hold.
    EXPECT_EQ(scalefactor_bits_mpeg1(&sf, &g), 2);
    EXPECT_EQ(sf.l[12], 9);
    EXPECT_EQ(g.scalefac_bits, 100000);
}

// Without preflag the widths combine as ((s0 * 5 + s1) * 4 + s2) * 4 + s3: the maxima 15, 3, 7, 1
// need 4, 2, 3, 1 bits, which gives 365. With preflag it is 500 + s0 * 3 + s1, so 7 and 3 give
// 511.
TEST_F(huffman_fixture, Mpeg2Partitions) {
    struct row {
        int block_type, preflag;
        int max[4];
        // The number of partitions whose maximum is too large: in the third row 16 and 8 both
        // exceed their limits of 15 and 7, which gives 2.
        int over;
        int compress, bits;
    };
    const row rows[] = {
        {0, 0, {15, 3, 7, 1}, 0, ((4 * 5 + 2) * 4 + 3) * 4 + 1, 4 * 6 + 2 * 5 + 3 * 5 + 1 * 5},
        {0, 0, {0, 0, 0, 0}, 0, 0, 0},
        {0, 0, {16, 3, 8, 1}, 2, -1, -1},
        {0, 1, {7, 3, 0, 0}, 0, 500 + 3 * 3 + 2, 3 * 11 + 2 * 10},
        {0, 1, {1, 4, 0, 0}, 1, -1, -1},
        {2, 0, {1, 15, 2, 7}, 0, ((1 * 5 + 4) * 4 + 2) * 4 + 3, 9 * (1 + 4 + 2 + 3)},
        {2, 1, {5, 2, 0, 0}, 0, 500 + 3 * 3 + 2, 18 * 3 + 18 * 2},
        {2, 0, {0, 0, 9, 0}, 1, -1, -1},
    };
    for (const row& r : rows) {
        use_bands(0, 0);
        granule_info g = fresh(r.block_type);
        g.preflag = r.preflag;
        // A mark that must survive when a partition does not fit, as the bits are then left
        // unwritten.
        g.scalefac_bits = 4242;
        scalefactors sf{};
        const int* counts = scalefactor_partition_table[r.preflag ? 2 : 0][r.block_type == 2];
        int sfb = 0;
        for (int p = 0; p < 4; ++p) {
            // For short blocks the counts are of single windows, three to a band.
            int bands = r.block_type == 2 ? counts[p] / 3 : counts[p];
            // The partition's largest value in its last band (last window).
            for (int n = 0; n < bands; ++n, ++sfb) {
                if (r.block_type == 2)
                    sf.s[sfb][2] = n == bands - 1 ? r.max[p] : 0;
                else
                    sf.l[sfb] = n == bands - 1 ? r.max[p] : r.max[p] / 2;
            }
        }
        int over = scalefactor_bits_mpeg2(&sf, &g);
        SCOPED_TRACE(::testing::Message()
                     << "block " << r.block_type << " preflag " << r.preflag << " max " << r.max[0]
                     << "," << r.max[1] << "," << r.max[2] << "," << r.max[3]);
        EXPECT_EQ(over, r.over);
        if (r.over) {
            EXPECT_EQ(g.scalefac_bits, 4242);
            continue;
        }
        EXPECT_EQ(g.scalefac_compress, r.compress);
        EXPECT_EQ(g.scalefac_bits, r.bits);
        EXPECT_EQ(g.partition_band_counts, counts);
    }
}

// ---- store_scalefactors ----

struct store_case {
    // Scalefactors and values are indexed by granule, then channel, and start at zero, so a test
    // fills just the granules it uses.
    std::unique_ptr<side_info> side{new side_info()};
    scalefactors sf[2][2] = {};
    int32_t q[2][2][576] = {};
};

TEST_F(huffman_fixture, StoreClearsUnusedBandsAndHalvesEvenSets) {
    store_case c;
    granule_info& g = c.side->granules[0][0];
    g = fresh(0);
    for (int i = 0; i < 300; ++i) c.q[0][0][i] = (i % 5) - 2;          // signed values
    for (int i = s->sfb.l[4]; i < s->sfb.l[5]; ++i) c.q[0][0][i] = 0;  // band 4 empty
    // All even, from 0 to 4, so once band 4 is cleared the set can be halved.
    for (int sfb = 0; sfb < 21; ++sfb) c.sf[0][0].l[sfb] = 2 * (sfb % 3);
    c.sf[0][0].l[4] = 3;  // odd, but cleared: band 4 has no coded lines
    for (int sfb = 0; sfb < 21; ++sfb)
        if (s->sfb.l[sfb] >= 300) c.sf[0][0].l[sfb] = 0;
    ASSERT_EQ(scalefactor_bits_mpeg1(&c.sf[0][0], &g), 0);
    ASSERT_EQ(g.preflag, 0);
    // 1000 stands for the Huffman bits. They must be unchanged after the call, while the
    // scalefactor bits in the total are replaced by the new count.
    g.part2_3_length = 1000 + g.scalefac_bits;
    store_scalefactors(s->context(), 0, 0, c.q, c.side.get(), c.sf);
    EXPECT_EQ(c.sf[0][0].l[4], 0);
    // Halving the scalefactors and doubling their step with scalefac_scale leaves the
    // amplification as it was: a 4 is stored as 2.
    EXPECT_EQ(g.scalefac_scale, 1);
    for (int sfb = 0; sfb < 21; ++sfb)
        if (sfb != 4 && s->sfb.l[sfb] < 300) {
            EXPECT_EQ(c.sf[0][0].l[sfb], sfb % 3) << sfb;
        }
    EXPECT_EQ(g.scalefac_compress, 9);  // largest value 2 in both halves: (2, 2)
    EXPECT_EQ(g.part2_3_length, 1000 + g.scalefac_bits);
    for (int group = 0; group < 4; ++group) EXPECT_EQ(c.side->scfsi[0][group], 0);
}

TEST_F(huffman_fixture, StoreSharesEqualGroupsWithScfsi) {
    for (int short_granule : {-1, 0, 1}) {
        for (int mpeg1 : {1, 0}) {
            use_bands(mpeg1 ? 3 : 0, mpeg1);
            store_case c;
            for (int gr = 0; gr < 2; ++gr) {
                granule_info& g = c.side->granules[gr][1];
                g = fresh(gr == short_granule ? 2 : 0);
                // Nonzero in all lines, so no band counts as empty and loses its scalefactor.
                for (int i = 0; i < 576; ++i) c.q[gr][1][i] = 1;
                // Values 1 to 4 include odd ones, which rules out halving, and band 16 gets 1,
                // below its pretab value, which keeps preflag off.
                for (int sfb = 0; sfb < 21; ++sfb) c.sf[gr][1].l[sfb] = 1 + sfb % 4;
                for (int sfb = 0; sfb < 12; ++sfb) c.sf[gr][1].s[sfb][1] = 1;
            }
            // Groups 1 (bands 6..10) and 3 (16..20) differ; 0 and 2 are equal.
            c.sf[1][1].l[7] = 0;
            c.sf[1][1].l[20] = 7;
            for (int gr = 0; gr < 2; ++gr) {
                granule_info& g = c.side->granules[gr][1];
                if (mpeg1) {
                    ASSERT_EQ(scalefactor_bits_mpeg1(&c.sf[gr][1], &g), 0);
                } else
                    ASSERT_EQ(scalefactor_bits_mpeg2(&c.sf[gr][1], &g), 0);
                g.part2_3_length = 500 + g.scalefac_bits;
            }
            // Granule 0 has to be stored first, as granule 1 is compared with it to find equal
            // groups.
            store_scalefactors(s->context(), 0, 1, c.q, c.side.get(), c.sf);
            const int bits_before = c.side->granules[1][1].scalefac_bits;
            store_scalefactors(s->context(), 1, 1, c.q, c.side.get(), c.sf);
            const granule_info& g1 = c.side->granules[1][1];
            SCOPED_TRACE(::testing::Message()
                         << "short granule " << short_granule << " mpeg1 " << mpeg1);
            EXPECT_EQ(g1.part2_3_length, 500 + g1.scalefac_bits);
            // Sharing between granules exists in MPEG-1 alone, and a short block in either granule
            // rules it out.
            const bool shares = mpeg1 && short_granule < 0;
            const int expect_scfsi[4] = {shares, 0, shares, 0};
            for (int group = 0; group < 4; ++group)
                EXPECT_EQ(c.side->scfsi[1][group], expect_scfsi[group]) << group;
            if (!shares) {
                for (int sfb = 0; sfb < 21; ++sfb) EXPECT_NE(c.sf[1][1].l[sfb], -1);
                continue;
            }
            for (int sfb = 0; sfb < 21; ++sfb) {
                // Groups 0 and 2 cover bands 0 to 5 and 11 to 15. Their scalefactors become -1,
                // the mark for a band that is taken from granule 0 and not sent.
                bool shared = sfb < 6 || (sfb >= 11 && sfb < 16);
                EXPECT_EQ(c.sf[1][1].l[sfb] == -1, shared) << sfb;
            }
            // Remaining: bands 6..10 (largest 3) and 16..20 (largest 7): (2, 3).
            EXPECT_EQ(g1.scalefac_bits, 5 * 2 + 5 * 3);
            EXPECT_LT(g1.scalefac_bits, bits_before);
            EXPECT_EQ(slen1_table[g1.scalefac_compress], 2);
            EXPECT_EQ(slen2_table[g1.scalefac_compress], 3);
        }
    }
}

}  // namespace
