// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quantize_fixture.h"

namespace {

// Checks the steps of the quantization search against numbers worked out by hand: starting the
// quantizer and a granule, setting the noise allowed per band, measuring the noise made, choosing
// between two results and converting to mid/side. A test builds its own fixture, sets a few
// fields, calls one function and compares exact or nearly exact values. The noise tests share a
// setup in which step and allowances are 1, so a band's distortion is simply its summed squared
// error. Silent bands sit at the constant below, which lets a test predict a total from the number
// of bands measured.
constexpr double kSilentDb = -200.0;  // 10 log10(1e-20): a band without noise

// Starts from a silent spectrum quantized to zeros, so a test needs to fill in just the lines it
// cares about and the other bands stay at the floor. The band counts in the constructor are those
// of a long block. Tests for short blocks change block_type alone, so the measurement must choose
// its bands by block_type.
struct measure_setup : quantize_fixture {
    double xr[576] = {};
    int32_t q[576] = {};
    granule_info gi{};
    scalefactors sf{};
    band_values allowed{};
    band_values distortion{};
    noise_summary summary{};

    measure_setup() {
        gi.global_gain = 210;  // step 1
        gi.long_sfb_count = 21;
        gi.short_sfb_start = 12;
        for (double& a : allowed.l) a = 1.0;
        for (auto& band : allowed.s)
            for (double& a : band) a = 1.0;
    }
    // Returns the number of bands whose noise exceeds the allowance, and refills distortion and
    // summary from the current inputs. A test may therefore change a field and measure again, but
    // must copy the summary first if it wants to compare the two.
    int measure() { return measure_noise(state, xr, q, &gi, &allowed, &sf, &distortion, &summary); }
};

}  // namespace

TEST(InitQuantizer, BuildsOnceAndStartsTheSearchState) {
    quantize_fixture f;
    // Without tables, init_quantizer has to take its building path. The cleared reservoir and the
    // 17 below differ from the expected start values, so the checks can pass only if the call
    // writes them.
    f.state->quant = nullptr;
    f.state->reservoir = reservoir_state{};
    f.state->l3_side.main_data_begin = 17;
    init_quantizer(&f.cfg);
    ASSERT_NE(f.state->quant, nullptr);
    EXPECT_EQ(f.state->quant->tables_built, 1);
    EXPECT_EQ(f.state->l3_side.main_data_begin, 0);
    EXPECT_DOUBLE_EQ(f.state->quant->dequant_step[210], 1.0);
    EXPECT_EQ(f.state->reservoir.last_global_gain[0], 180);
    EXPECT_EQ(f.state->reservoir.last_global_gain[1], 180);
    EXPECT_EQ(f.state->reservoir.gain_search_step, 4);
    // Later calls change nothing.
    f.state->l3_side.main_data_begin = 17;
    // 99 differs from the start value 180, so a second initialization that ran again would show
    // here. Gains carried between frames depend on this.
    f.state->reservoir.last_global_gain[0] = 99;
    init_quantizer(&f.cfg);
    EXPECT_EQ(f.state->l3_side.main_data_begin, 17);
    EXPECT_EQ(f.state->reservoir.last_global_gain[0], 99);
}

TEST(StartGranule, ResetsTheRecordAndComputesXr34) {
    quantize_fixture f;
    granule_info gi{};
    // Fills the records with a non-zero pattern so that a field start_granule forgets to reset
    // shows up. block_type is then set by hand because it is an input: it decides the band layout
    // the call writes.
    std::memset(&gi, 0x5a, sizeof gi);
    gi.block_type = 0;
    scalefactors sf;
    std::memset(&sf, 0x5a, sizeof sf);
    f.state->huffman.substep_flags_l[3] = 1;
    f.state->huffman.substep_flags_s[2][1] = 1;
    double xr[576] = {}, xr34[576];
    xr[0] = 16.0;
    // The negative value shows that the 3/4 power is taken of the magnitude: -81 gives 27, with
    // the sign left in xr.
    xr[1] = -81.0;
    xr[575] = 1e-3;
    EXPECT_TRUE(start_granule(f.state, &gi, &sf, xr, xr34));
    EXPECT_EQ(gi.global_gain, 210);
    EXPECT_EQ(gi.part2_3_length, 0);
    EXPECT_EQ(gi.big_values, 0);
    EXPECT_EQ(gi.count1_end, 0);
    EXPECT_EQ(gi.scalefac_scale, 0);
    EXPECT_EQ(gi.preflag, 0);
    EXPECT_EQ(gi.subblock_gain[2], 0);
    EXPECT_EQ(gi.scalefac_bits, 0);
    EXPECT_EQ(gi.long_sfb_count, 21);
    EXPECT_EQ(gi.short_sfb_start, 12);
    ASSERT_NE(gi.partition_band_counts, nullptr);
    EXPECT_EQ(gi.partition_band_counts[0], 6);
    EXPECT_EQ(gi.partition_band_counts[3], 5);
    for (int v : sf.l) EXPECT_EQ(v, 0);
    for (auto& band : sf.s)
        for (int v : band) EXPECT_EQ(v, 0);
    EXPECT_EQ(f.state->huffman.substep_flags_l[3], 0);
    EXPECT_EQ(f.state->huffman.substep_flags_s[2][1], 0);
    EXPECT_DOUBLE_EQ(xr34[0], 8.0);   // 16^(3/4)
    EXPECT_DOUBLE_EQ(xr34[1], 27.0);  // 81^(3/4)
    EXPECT_NEAR(xr34[575], std::pow(1e-3, 0.75), 1e-15);
    EXPECT_EQ(xr34[2], 0.0);

    // The second call covers a short block that is practically silent. A single line of 1e-21 is
    // not zero, yet the result is false, so a caller can skip the search. The record must still be
    // prepared, since the band layout is checked after the false return.
    gi.block_type = 2;
    for (double& v : xr) v = 0.0;
    xr[10] = 1e-21;
    EXPECT_FALSE(start_granule(f.state, &gi, &sf, xr, xr34));
    EXPECT_EQ(gi.long_sfb_count, 0);
    EXPECT_EQ(gi.short_sfb_start, 0);
    EXPECT_EQ(gi.block_type, 2);  // the frame driver's block fields stay
}

TEST(MeasureNoise, ExactQuantizationIsSilentInEveryBand) {
    struct row {
        int block_type;
        int code_sfb21;
        int bands;
    } rows[] = {{0, 0, 21}, {0, 1, 22}, {2, 0, 36}, {2, 1, 39}};
    // The band count follows from both switches: a long block has 21 bands, or 22 with the top
    // one, and a short block has 12 x 3 = 36, or 13 x 3 = 39.
    for (const row& r : rows) {
        measure_setup m;
        m.gi.block_type = r.block_type;
        m.state->code_sfb21 = r.code_sfb21;
        for (int i = 0; i < 576; ++i) {
            m.q[i] = i % 7;
            // At step 1 the table value is the exact reconstruction, so the error is 0 on every
            // line. Alternating signs show that magnitudes are compared, because q carries no sign
            // here.
            m.xr[i] = (i & 1 ? -1 : 1) * m.state->quant->dequant_table[m.q[i]];
        }
        EXPECT_EQ(m.measure(), 0) << "block " << r.block_type << " sfb21 " << r.code_sfb21;
        EXPECT_EQ(m.summary.bands_over, 0);
        EXPECT_DOUBLE_EQ(m.summary.max_noise, kSilentDb);
        // Each silent band adds -200, so the total also tells how many bands were visited: 21
        // bands give -4200 and 39 give -7800. Excess noise counts just the bands above 0 dB and
        // stays 0.
        EXPECT_DOUBLE_EQ(m.summary.total_noise, kSilentDb * r.bands);
        EXPECT_DOUBLE_EQ(m.summary.excess_noise, 0.0);
        EXPECT_FLOAT_EQ(m.summary.penalty_noise, -200.0f);
    }
}

// Scalefactors, pre-emphasis, the coarse scalefactor step and subblock gains
// each set the step of their band; a spectrum on those steps is exact.
TEST(MeasureNoise, BandStepsFollowScalefactorsAndGains) {
    measure_setup m;
    m.sf.l[3] = 2;  // step 2^(-4/4)
    for (int i = 12; i < 16; ++i) m.q[i] = 1, m.xr[i] = 0.5;
    EXPECT_EQ(m.measure(), 0);
    EXPECT_DOUBLE_EQ(m.summary.total_noise, kSilentDb * 21);

    // With scalefac_scale set, one scalefactor unit moves the index by 4 instead of 2. Band 3
    // therefore needs 1 rather than 2 to keep its step of 0.5, and its lines from the first part
    // stay exact. Pre-emphasis also changes the steps of other high bands, but their lines are
    // zero and remain silent at whatever step.
    m.gi.preflag = 1;
    m.gi.scalefac_scale = 1;
    m.sf.l[3] = 1;   // 210 - 4: step 2^-1
    m.sf.l[12] = 1;  // pretab 1: 210 - 8, step 2^-2
    for (int i = 74; i < 90; ++i) m.q[i] = 1, m.xr[i] = 0.25;
    EXPECT_EQ(m.measure(), 0);
    EXPECT_DOUBLE_EQ(m.summary.total_noise, kSilentDb * 21);

    measure_setup s;
    s.gi.block_type = 2;
    // One unit of subblock gain lowers the index by 8 for its window alone, and the scalefactor
    // takes off 2 more: 210 - 8 - 2 = 200, so the step is 2^(-10/4).
    s.gi.subblock_gain[1] = 1;
    s.sf.s[2][1] = 1;  // 210 - 2 - 8: step 2^-2.5
    // Short band 2 is lines 8..11 of each window, stored window after window.
    for (int i = 24 + 4; i < 24 + 8; ++i) s.q[i] = 1, s.xr[i] = std::pow(2.0, -2.5);
    EXPECT_EQ(s.measure(), 0);
    EXPECT_DOUBLE_EQ(s.summary.total_noise, kSilentDb * 36);
}

TEST(MeasureNoise, SumsDistortionByHand) {
    measure_setup m;
    // Every line is 1 and quantized to 0: noise = width, allowed = width / 2.
    for (double& v : m.xr) v = 1.0;
    const sfb_bounds& b = m.state->sfb;
    // Width over half the width gives a distortion of 2 in each band, whatever its size. The top
    // band gets an allowance too but is not measured, hence the 21 below.
    for (int sfb = 0; sfb < 22; ++sfb) m.allowed.l[sfb] = 0.5 * (b.l[sfb + 1] - b.l[sfb]);
    EXPECT_EQ(m.measure(), 21);
    double db = 10.0 * std::log10(2.0);
    // Excess and total agree because every measured band is over its allowance: 21 x 3.01 dB is
    // about 63.2 dB.
    EXPECT_NEAR(m.summary.excess_noise, 21 * db, 1e-9);
    EXPECT_NEAR(m.summary.total_noise, 21 * db, 1e-9);
    EXPECT_NEAR(m.summary.max_noise, db, 1e-12);
    // The penalty takes a natural logarithm per band, sums these and turns the sum into dB with
    // log10. For a distortion of 2 the cube is 8, so a band gives ln(5.424), about 1.69, and the
    // 21 bands come to about 15.5 dB.
    double p = 1e-37 + 21 * std::log(0.368 + 0.632 * 8.0);
    EXPECT_FLOAT_EQ(m.summary.penalty_noise, static_cast<float>(10.0 * std::log10(p)));
    EXPECT_DOUBLE_EQ(m.distortion.l[7], 2.0);
}

// Each band's dB value is 10 log10 of its distortion, floored at -200 dB,
// over the whole range of doubles (long and short blocks, every mantissa
// region and exponent sign); infinity stays infinite.
TEST(MeasureNoise, BandDbIsTenLog10OfTheDistortion) {
    const double distortions[] = {1.0,    2.0,    0.5,       1.0 + 1e-12, 1.9999999, 1.00390625,
                                  3.7e-3, 8.1e+4, 1.234e-19, 1e-20,       2e-21,     1e-300,
                                  5e+300, 1.5e-7, 6.02e+23,  0.9999999};
    for (int block_type : {0, 2}) {
        for (double d : distortions) {
            // A fresh setup per case leaves band 0 as the sole band with noise, so its dB value
            // can be recovered from the total.
            measure_setup m;
            m.gi.block_type = block_type;
            // Lines 0..3 (long band 0, short band 0 window 0) are 1 and quantize to 0: noise 4.
            for (int i = 0; i < 4; ++i) m.xr[i] = 1.0;
            if (block_type == 2)
                m.allowed.s[0][0] = 4.0 / d;
            else
                m.allowed.l[0] = 4.0 / d;
            m.measure();
            int bands = block_type == 2 ? 36 : 21;
            // The expected value repeats the division 4 / (4 / d) instead of using d, since the
            // two roundings may not return d exactly. For d = 0.5 the allowance is 8 and the
            // result -3.01 dB; for 2e-21 the floor gives -200 dB.
            double expected = 10.0 * std::log10(std::max(4.0 / (4.0 / d), 1e-20));
            // Subtracting the silent bands' share leaves the one band's value, but the total is in
            // the thousands, so rounding calls for the looser 1e-9. The maximum comes straight
            // from the band and is held to a tighter tolerance.
            EXPECT_NEAR(m.summary.total_noise - kSilentDb * (bands - 1), expected, 1e-9)
                << "block " << block_type << " distortion " << d;
            EXPECT_NEAR(m.summary.max_noise, expected, 1e-12 * std::max(1.0, std::fabs(expected)))
                << "block " << block_type << " distortion " << d;
        }
    }
    measure_setup m;
    for (int i = 0; i < 4; ++i) m.xr[i] = 1.0;
    // 4 / 0 is positive infinity in floating point. It counts as a band over, and adding the
    // finite -200 of the others cannot bring the total back.
    m.allowed.l[0] = 0.0;  // noise over no allowance
    EXPECT_EQ(m.measure(), 1);
    EXPECT_TRUE(std::isinf(m.summary.total_noise) && m.summary.total_noise > 0);
}

TEST(MeasureNoise, TopBandCountsOnlyWithCodeSfb21) {
    for (int block_type : {0, 2}) {
        measure_setup m;
        m.gi.block_type = block_type;
        // Noise only in the top band: long 418..575, short band 12 = 3 x (136..191).
        int first = block_type == 2 ? 3 * 136 : 418;
        for (int i = first; i < 576; ++i) m.xr[i] = 1.0;
        int bands = block_type == 2 ? 36 : 21;
        EXPECT_EQ(m.measure(), 0);
        EXPECT_DOUBLE_EQ(m.summary.total_noise, kSilentDb * bands);
        EXPECT_DOUBLE_EQ(m.summary.max_noise, kSilentDb);
        m.state->code_sfb21 = 1;
        // Short blocks count each window of the band separately, so the same noise gives 3 there
        // and 1 in a long block.
        EXPECT_EQ(m.measure(), block_type == 2 ? 3 : 1);
        EXPECT_GT(m.summary.max_noise, 0.0);
    }
}

// A gain near 0 with large scalefactors would index below the step table;
// the step is taken at the table's end instead.
TEST(MeasureNoise, StepIndexIsClampedToTheTables) {
    measure_setup m;
    for (int i = 0; i < 576; ++i) m.xr[i] = 1e-6 * (i % 5), m.q[i] = i % 3;
    // Index 0 is the lowest step in the table. With zero scalefactors this first measurement uses
    // it without clamping and serves as the reference for the second.
    m.gi.global_gain = 0;
    m.measure();
    noise_summary plain = m.summary;
    m.gi.scalefac_scale = 1;
    m.gi.preflag = 1;
    // Scalefactors of 15 at 4 per unit ask for index -60 or lower. Clamped to 0, they must give
    // the very same total as before.
    for (int& v : m.sf.l) v = 15;
    m.measure();
    EXPECT_TRUE(std::isfinite(m.summary.total_noise));
    EXPECT_DOUBLE_EQ(m.summary.total_noise, plain.total_noise);

    measure_setup s;
    s.gi.block_type = 2;
    s.gi.global_gain = 3;
    s.gi.scalefac_scale = 1;
    // Here the index would be 3 - 7 x 8 - 15 x 4 = -113, so the short-block path needs the clamp
    // as well.
    for (int w = 0; w < 3; ++w) s.gi.subblock_gain[w] = 7;
    for (auto& band : s.sf.s)
        for (int& v : band) v = 15;
    s.measure();
    EXPECT_TRUE(std::isfinite(s.summary.total_noise));
}

// Quantized values outside the dequantization table (stale or foreign
// arrays) read as its nearest end, in every line position of long and short
// bands: each band's distortion is the line-by-line sum over the clamped
// values (step 1, allowance 1).
TEST(MeasureNoise, ValuesOutsideTheTableReadAsItsEnds) {
    // 8207 is the last valid index and 8208 the first beyond it. Negative values read entry 0,
    // larger ones entry 8207, including both extremes of the 32-bit range.
    const int32_t odd_values[] = {-1, -70000, INT32_MIN, 8207, 8208, 40000, INT32_MAX};
    for (int block_type : {0, 2}) {
        measure_setup m;
        m.gi.block_type = block_type;
        m.state->code_sfb21 = 1;
        for (int i = 0; i < 576; ++i) {
            m.xr[i] = 0.37 * (i % 11) - 1.1;
            // Every ninth line gets an odd value. As 9 and 4 share no factor, these lines fall on
            // each position within groups of four.
            m.q[i] = i % 9 == 0 ? odd_values[(i / 9) % 7] : i % 5;
        }
        m.measure();
        const double* table = m.state->quant->dequant_table;
        // Adds the squared errors in line order, and the results are compared for exact equality.
        // Large and tiny squares meet in one sum, so adding them in another order could change the
        // last bits and fail the test.
        auto band_sum = [&](int first, int width) {
            double noise = 0.0;
            for (int i = first; i < first + width; ++i) {
                double d = table[std::clamp(m.q[i], 0, 8207)] - std::fabs(m.xr[i]);
                noise += d * d;
            }
            return noise;
        };
        const sfb_bounds& b = m.state->sfb;
        if (block_type == 0) {
            for (int sfb = 0; sfb < 22; ++sfb)
                EXPECT_EQ(m.distortion.l[sfb], band_sum(b.l[sfb], b.l[sfb + 1] - b.l[sfb]))
                    << "long band " << sfb;
        } else {
            // The band bounds are per window while the lines are stored window after window, so j
            // runs through the storage and advances by one width per window.
            for (int sfb = 0, j = 0; sfb < 13; ++sfb) {
                const int width = b.s[sfb + 1] - b.s[sfb];
                for (int w = 0; w < 3; ++w, j += width)
                    EXPECT_EQ(m.distortion.s[sfb][w], band_sum(j, width))
                        << "short band " << sfb << " window " << w;
            }
        }
    }
}

TEST(IsBetterQuantization, Modes) {
    struct summary {
        int over;
        double excess, total, max;
        float penalty;
    };
    // c is the candidate and b the best so far; expected tells whether c should replace b. Fields
    // that a mode ignores are often set to favour the other side, so that reading the wrong one
    // changes the outcome.
    struct row {
        int mode;
        summary c, b;
        int block_type;
        bool tunings;
        bool expected;
    } rows[] = {
        // mode 0 (and any unknown mode): fewer over, then excess, then total.
        {0, {1, 9, 9, 9, 0}, {2, 0, 0, 0, 0}, 0, false, true},
        {0, {2, 1, 9, 9, 0}, {2, 2, 0, 0, 0}, 0, false, true},
        {0, {2, 2, 1, 9, 0}, {2, 2, 2, 0, 0}, 0, false, true},
        {0, {2, 2, 2, 0, 0}, {2, 2, 2, 0, 0}, 0, false, false},
        {0, {3, 0, 0, 0, 0}, {2, 9, 9, 9, 0}, 0, false, false},
        {9, {1, 9, 9, 9, 0}, {2, 0, 0, 0, 0}, 0, false, true},
        // 1: max; 2: total.
        {1, {9, 9, 9, 1, 0}, {0, 0, 0, 2, 0}, 0, false, true},
        {1, {0, 0, 0, 2, 0}, {0, 0, 0, 2, 0}, 0, false, false},
        {2, {9, 9, 1, 9, 0}, {0, 0, 2, 0, 0}, 0, false, true},
        // 3: both lower, by the tuning offsets (2, 0.5) for non-long blocks.
        {3, {0, 0, 5, 1, 0}, {0, 0, 6, 2, 0}, 0, false, true},
        {3, {0, 0, 5, 3, 0}, {0, 0, 6, 2, 0}, 0, false, false},
        {3, {0, 0, 5, 1, 0}, {0, 0, 6, 2, 0}, 2, true, false},
        {3, {0, 0, 5, 1, 0}, {0, 0, 6, 2, 0}, 0, true, true},
        {3, {0, 0, 3, 1, 0}, {0, 0, 6, 2, 0}, 2, true, true},
        // 4, clause by clause.
        {4, {0, 0, 50, -1, 0}, {0, 0, 0, 3, 0}, 0, false, true},
        {4, {0, 0, 5, -1, 0}, {0, 0, 6, -0.5, 0}, 0, false, true},
        {4, {0, 0, 7, -1, 0}, {0, 0, 6, -0.5, 0}, 0, false, false},
        {4, {0, 0, 10, -1, 0}, {0, 3, 8, 1, 0}, 0, false, true},
        {4, {0, 0, 12, -1, 0}, {0, 3, 8, 1, 0}, 0, false, false},
        {4, {0, 1, 5, 1, 0}, {0, 1, 6, 0.5, 0}, 0, false, true},
        {4, {0, 1, 3, 0.3, 0}, {0, 2, 2, -0.7, 0}, 0, false, true},
        {4, {0, 2, 5, 0.3, 0}, {0, 2, 2, -0.7, 0}, 0, false, false},
        {4, {0, 0, 0, 3, 0}, {0, 9, 9, 0.5, 0}, 0, false, false},
        // 5: excess, then total.
        {5, {9, 1, 9, 9, 0}, {0, 2, 0, 0, 0}, 0, false, true},
        {5, {9, 2, 1, 9, 0}, {0, 2, 2, 0, 0}, 0, false, true},
        {5, {9, 2, 2, 9, 0}, {0, 2, 2, 0, 0}, 0, false, false},
        // 6: excess, then max, then total (a tie counts as better).
        {6, {9, 2, 9, 1, 0}, {0, 2, 0, 2, 0}, 0, false, true},
        {6, {9, 2, 2, 2, 0}, {0, 2, 2, 2, 0}, 0, false, true},
        {6, {9, 2, 3, 2, 0}, {0, 2, 2, 2, 0}, 0, false, false},
        // 7: fewer distorted bands wins even when louder.
        {7, {1, 10, 10, 10, 0}, {3, 5, 5, 5, 0}, 0, false, true},
        {7, {3, 4, 10, 10, 0}, {3, 5, 5, 5, 0}, 0, false, true},
        {7, {3, 6, 0, 0, 0}, {3, 5, 5, 5, 0}, 0, false, false},
        // 8: penalty.
        {8, {9, 9, 9, 9, 1.0f}, {0, 0, 0, 0, 2.0f}, 0, false, true},
        {8, {0, 0, 0, 0, 2.0f}, {0, 0, 0, 0, 2.0f}, 0, false, false},
    };
    quantize_fixture f;
    // Applied when tunings are active and the block is not long. A candidate total of 5 against 6
    // then loses, as 5 + 2 is not below 6, while total 3 and maximum 1 win against 6 and 2, as 5 <
    // 6 and 1.5 < 2.
    f.state->tuning.tune_loop_offset_a = 2.0;
    f.state->tuning.tune_loop_offset_b = 0.5;
    int index = 0;
    for (const row& r : rows) {
        f.state->tuning.tunings_active = r.tunings;
        // The values are given by position, so their order must match the field order of
        // noise_summary.
        noise_summary c{r.c.over, r.c.excess, r.c.total, r.c.max, r.c.penalty};
        noise_summary b{r.b.over, r.b.excess, r.b.total, r.b.max, r.b.penalty};
        EXPECT_EQ(is_better_quantization(f.state, r.mode, &c, &b, r.block_type), r.expected)
            << "row " << index << " mode " << r.mode;
        ++index;
    }
}

TEST(ComputeAllowedNoise, LongBlockByHand) {
    quantize_fixture f;
    // The threshold in quiet is doubled: band 2 gets 0.5 x 2 = 1 per line, and the bands left at
    // the fixture's value get 2e-20.
    f.ath.ath_adjust = 2.0;
    f.ath.ath_long[2] = 0.5;
    f.state->masking_adjust = 1.5;
    double xr[576] = {};
    masking_ratio ratio{};
    granule_info gi{};
    band_values allowed{};
    for (int i = 0; i < 4; ++i) xr[i] = (i & 1) ? -1.0 : 1.0;  // band 0: e = 1 per line
    for (int i = 8; i < 12; ++i) xr[i] = 2.0;                  // band 2: e = 4 per line
    ratio.energy.l[0] = 2.0;
    ratio.threshold.l[0] = 0.5;
    // The count of 2 matches bands 0 and 2, the two that hold energy. It stays 2 when masking is
    // turned off below, so it does not depend on the masking ratio.
    EXPECT_EQ(compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed), 2);
    // The energy per line is scaled by threshold over energy (0.5 / 2) and by masking_adjust, then
    // by the width: 1 x 0.25 x 1.5 x 4 = 1.5.
    EXPECT_DOUBLE_EQ(allowed.l[0], 1.0 * 0.5 * 1.5 / 2.0 * 4);  // masking x width
    EXPECT_DOUBLE_EQ(allowed.l[1], 2e-20 * 4);                  // ATH x adjust x width
    EXPECT_DOUBLE_EQ(allowed.l[2], 1.0 * 4);                    // no masking energy: ATH
    EXPECT_DOUBLE_EQ(allowed.l[21], 2e-20 * 158);

    f.cfg.ath_only = 1;
    EXPECT_EQ(compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed), 2);
    EXPECT_DOUBLE_EQ(allowed.l[0], 2e-20 * 4);
    f.cfg.ath_only = 0;

    // Alternative tuning: band energy not averaged, group gains, no width.
    f.state->kz_on = 1;
    f.state->kz_gain_bass = 2.0;
    f.state->kz_gain_alto = 3.0;
    f.state->kz_gain_treble = 5.0;
    f.state->kz_gain_sfb21 = 7.0;
    EXPECT_EQ(compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed), 2);
    // The band's summed energy of 4 replaces the average, so the width is already included: 4 x
    // 0.25 x 1.5 = 1.5, times the bass gain of 2 gives 3. The threshold-only bands below get their
    // gain but no width.
    EXPECT_DOUBLE_EQ(allowed.l[0], 4.0 * 0.5 * 1.5 / 2.0 * 2.0);
    EXPECT_DOUBLE_EQ(allowed.l[2], 1.0 * 2.0);
    EXPECT_DOUBLE_EQ(allowed.l[7], 2e-20 * 3.0);
    EXPECT_DOUBLE_EQ(allowed.l[14], 2e-20 * 5.0);
    EXPECT_DOUBLE_EQ(allowed.l[21], 2e-20 * 7.0);
    f.cfg.quality_level = 1;
    compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed);
    EXPECT_DOUBLE_EQ(allowed.l[0], 4.0 * 0.5 * 1.5 / 2.0 * 2.0 * 0.001);
    f.cfg.rate_mode = vbr_rh;  // the 0.001 applies to CBR and ABR only
    f.cfg.ath_only = 1;
    f.ath.ath_floor = -30.0;
    compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed);
    // VBR threshold: (10 log10(0.5) + 30) dB weighted by 1 + 10 log10(4) / 90.30873362.
    double w = 1.0 + 10.0 * std::log10(4.0) / 90.30873362;
    // The expected value starts from the unadjusted 0.5, not from the doubled threshold. With w
    // about 1.067 the exponent comes to about -5.73 dB, a power of about 0.2675. Dividing the
    // result by 2 takes out the bass gain and shows that the factor 0.001 is absent.
    double expected = std::pow(
        10.0, 0.1 * (w * (10.0 * std::log10(0.5) + 30.0) - 30.0 + 90.30873362 - 94.82444863));
    EXPECT_NEAR(allowed.l[2] / 2.0, expected, expected * 1e-12);
}

TEST(ComputeAllowedNoise, ShortBlockWithTemporalMasking) {
    quantize_fixture f;
    double xr[576] = {};
    masking_ratio ratio{};
    granule_info gi{};
    gi.block_type = 2;
    band_values allowed{};
    f.cfg.temporal_masking = 0;  // on after resolution; first without it
    // Short band 0 (4 lines): window 0 at 2.0, window 1 silent, window 2 at 1.0.
    for (int i = 0; i < 4; ++i) xr[i] = 2.0;
    for (int i = 8; i < 12; ++i) xr[i] = -1.0;
    for (int w = 0; w < 3; ++w) {
        ratio.energy.s[0][w] = 1.0;
        ratio.threshold.s[0][w] = 0.25;
    }
    EXPECT_EQ(compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed), 2);
    EXPECT_DOUBLE_EQ(allowed.s[0][0], 4.0);
    EXPECT_DOUBLE_EQ(allowed.s[0][1], 4e-20);
    EXPECT_DOUBLE_EQ(allowed.s[0][2], 1.0);
    EXPECT_DOUBLE_EQ(allowed.s[12][1], 56e-20);

    f.cfg.temporal_masking = 1;
    f.state->psy.temporal_masking_decay = 0.5;
    compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed);
    EXPECT_DOUBLE_EQ(allowed.s[0][0], 4.0);
    // A window's allowance is mixed with that of the window before it, half and half at this
    // decay: the silent window rises from 4e-20 to about 2. Window 2 then uses that smoothed
    // value, 0.5 x 2 + 0.5 x 1 = 1.5, so the windows must be handled in order. Window 0 has no
    // predecessor in the band and keeps 4.
    EXPECT_DOUBLE_EQ(allowed.s[0][1], 0.5 * 4.0 + 0.5 * 4e-20);
    EXPECT_DOUBLE_EQ(allowed.s[0][2], 0.5 * allowed.s[0][1] + 0.5 * 1.0);

    f.cfg.temporal_masking = 0;
    f.cfg.ath_only_short = 1;
    compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed);
    EXPECT_DOUBLE_EQ(allowed.s[0][0], 4e-20);

    f.cfg.ath_only_short = 0;
    f.state->kz_on = 1;
    f.state->kz_gain_bass = 2.0;
    f.state->kz_gain_alto = 3.0;
    f.state->kz_gain_treble = 5.0;
    compute_allowed_noise(&f.cfg, xr, &ratio, &gi, &allowed);
    EXPECT_DOUBLE_EQ(allowed.s[0][0], 8.0);
    // Unlike the long-block case, the threshold in quiet keeps its width here under the
    // alternative tuning: 22 lines in band 10 and 30 in band 11.
    EXPECT_DOUBLE_EQ(allowed.s[10][2], 3.0 * 1e-20 * 22);
    EXPECT_DOUBLE_EQ(allowed.s[11][0], 5.0 * 1e-20 * 30);
}

TEST(MidSideConvert, SumAndDifferenceOverRootTwo) {
    double xr[2][576];
    for (int i = 0; i < 576; ++i) xr[0][i] = 3.0 + i, xr[1][i] = 1.0 - i;
    // The conversion works in place, so both results must be formed from the original pair before
    // either channel is overwritten.
    mid_side_convert(xr);
    for (int i = 0; i < 576; ++i) {
        EXPECT_DOUBLE_EQ(xr[0][i], 4.0 * 0.7071067811865476);
        EXPECT_DOUBLE_EQ(xr[1][i], (2.0 + 2 * i) * 0.7071067811865476);
    }
}
