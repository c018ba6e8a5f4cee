// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "quantize/cbr_loop.h"
#include "quantize_fixture.h"

namespace {

struct cbr_setup : quantize_fixture {
    cbr_setup() {
        state->bitrate_index = 9;  // 128 kbit/s
        state->side_info_bytes = 32;
        state->huffman_search = 0;
    }
};

}  // namespace

TEST(Reservoir, StrictIsoFrameCapPerRate) {
    struct row {
        int rate, version_flag, cap;
    } rows[] = {{32000, 1, 11528}, {44100, 1, 8360}, {48000, 1, 7680},
                {16000, 0, 5768},  {22050, 0, 4184}, {24000, 0, 3840},
                {8000, 0, 11528},  {11025, 0, 8360}, {12000, 0, 7680}};
    for (const row& r : rows) {
        cbr_setup f;
        reservoir_settings s = reservoir_settings_of(&f.cfg);
        reservoir_state res{};
        s.strict_iso = 1;
        s.output_rate = r.rate;
        s.version_flag = r.version_flag;
        s.granules_per_frame = r.version_flag ? 2 : 1;
        side_info side{};
        // A mean far above the cap shows the cap itself.
        EXPECT_EQ(reservoir_open_frame(&res, s, &side, 20000, 1000), r.cap) << r.rate;
        EXPECT_EQ(res.reservoir_limit, std::min(r.cap - 1000, r.version_flag ? 4088 : 2040))
            << r.rate;
    }
}

TEST(Reservoir, OpenFrameLimits) {
    struct row {
        int version_flag, strict, no_res, resv_size, mean_bits, bits_per_frame;
        int limit, full_frame_bits;
    } rows[] = {
        {1, 0, 0, 0, 1540, 3344, 4088, 3080},  // 128 kbit/s, empty reservoir
        {1, 0, 0, 5000, 1540, 3344, 4088, 3080 + 4088}, {1, 0, 0, 1000, 1540, 3344, 4088, 4080},
        {0, 0, 0, 3000, 500, 1000, 2040, 500 + 2040},  // 8-bit main_data_begin
        {1, 0, 0, 1000, 5500, 10000, 1520, 11520},     // near the cap: what is left of it
        {1, 1, 0, 1000, 4900, 10000, 0, 8360},         // above the strict cap: no reservoir
        {1, 0, 1, 1000, 1540, 3344, 0, 3080},          // --nores
    };
    for (const row& r : rows) {
        cbr_setup f;
        reservoir_settings s = reservoir_settings_of(&f.cfg);
        reservoir_state res{};
        s.version_flag = r.version_flag;
        s.strict_iso = r.strict;
        s.no_reservoir = r.no_res;
        s.granules_per_frame = r.version_flag ? 2 : 1;
        res.ResvSize = r.resv_size;
        side_info side{};
        side.resv_drain_pre = 99;
        EXPECT_EQ(reservoir_open_frame(&res, s, &side, r.mean_bits, r.bits_per_frame),
                  r.full_frame_bits)
            << r.resv_size << " " << r.bits_per_frame;
        EXPECT_EQ(res.reservoir_limit, r.limit);
        EXPECT_EQ(side.resv_drain_pre, 0);
    }
}

TEST(Reservoir, GranuleLimit) {
    struct row {
        int resv_size, limit, no_res, mean_bits, target, extra;
    } rows[] = {
        {0, 4088, 0, 1000, 900, 0},         // builds up: 90 % of the mean
        {1000, 4088, 0, 1001, 901, 1000},   // 900.9 rounds to 901
        {1000, 4088, 0, 1005, 904, 1000},   // 904.5 rounds to even
        {3000, 4088, 0, 1000, 900, 2452},   // lending stops at 60 % of the limit
        {4000, 4088, 0, 1000, 1321, 2131},  // above 90 %: spend the excess
        {0, 0, 1, 1000, 1000, 0},           // --nores: the mean
        {37, 0, 1, 1000, 1037, 0},          // --nores: leftovers of granule 0
    };
    for (const row& r : rows) {
        cbr_setup f;
        reservoir_settings s = reservoir_settings_of(&f.cfg);
        reservoir_state res{};
        s.no_reservoir = r.no_res;
        res.ResvSize = r.resv_size;
        res.reservoir_limit = r.limit;
        int target = -1, extra = -1;
        reservoir_granule_limit(res, s, r.mean_bits, &target, &extra);
        EXPECT_EQ(target, r.target) << r.resv_size << " " << r.mean_bits;
        EXPECT_EQ(extra, r.extra) << r.resv_size << " " << r.mean_bits;
    }
}

TEST(Reservoir, TakeAndCloseFrame) {
    struct row {
        int channels, mean_bits, resv_size, limit;
        int resv_after, drain_post;
    } rows[] = {
        {2, 1001, 100, 4088, 96, 5},  // odd mean, two channels: one bit back
        {1, 1001, 100, 4088, 96, 4},
        {1, 1000, 5003, 4088, 4088, 915},  // above the limit: the excess is stuffed
        {1, 1000, 0, 4088, 0, 0},
        {1, 1000, -13, 4088, -13, 0},  // overdrawn: never a negative drain
    };
    for (const row& r : rows) {
        cbr_setup f;
        reservoir_settings s = reservoir_settings_of(&f.cfg);
        reservoir_state res{};
        s.channels_out = r.channels;
        res.ResvSize = r.resv_size;
        res.reservoir_limit = r.limit;
        side_info side{};
        side.resv_drain_pre = 7;
        side.resv_drain_post = 7;
        reservoir_close_frame(&res, s.channels_out, &side, r.mean_bits);
        EXPECT_EQ(res.ResvSize, r.resv_after) << r.resv_size;
        EXPECT_EQ(side.resv_drain_post, r.drain_post) << r.resv_size;
        EXPECT_EQ(side.resv_drain_pre, 0);
    }
    cbr_setup f;
    reservoir_settings s = reservoir_settings_of(&f.cfg);
    reservoir_state res{};
    granule_info gi{};
    gi.part2_3_length = 300;
    reservoir_take(&res, s.channels_out, &gi, 1001);
    EXPECT_EQ(res.ResvSize, 500 - 300);
}

// Without the reservoir every frame ends empty, and what granule 0 leaves
// raises granule 1's target.
TEST(Reservoir, NoReservoirEndsEveryFrameEmpty) {
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    cbr_setup f;
    f.cfg.no_reservoir = 1;
    const int mean_bits = 1001;
    for (int frame = 0; frame < 50; ++frame) {
        side_info* side = &f.state->l3_side;
        reservoir_open_frame(&f.state->reservoir, reservoir_settings_of(&f.cfg), side, mean_bits,
                             2 * mean_bits + 256);
        EXPECT_EQ(f.state->reservoir.reservoir_limit, 0);
        double pe[2][2];
        for (auto& g : pe)
            for (double& p : g) p = std::uniform_real_distribution<double>(0, 3000)(rng);
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) side->granules[gr][ch].block_type = rng() % 2 ? 2 : 0;
            int before = f.state->reservoir.ResvSize;
            int target[2];
            int max_bits = allocate_granule_bits(&f.cfg, pe, side, target, mean_bits, gr);
            EXPECT_EQ(max_bits, mean_bits + before) << "seed " << seed << " frame " << frame;
            EXPECT_LE(target[0] + target[1], max_bits) << "seed " << seed;
            for (int ch = 0; ch < 2; ++ch) {
                granule_info* gi = &side->granules[gr][ch];
                gi->part2_3_length = std::uniform_int_distribution<int>(0, target[ch])(rng);
                reservoir_take(&f.state->reservoir, f.state->channels_out, gi, mean_bits);
            }
        }
        reservoir_close_frame(&f.state->reservoir, f.state->channels_out, side, mean_bits);
        EXPECT_EQ(f.state->reservoir.ResvSize, 0) << "seed " << seed << " frame " << frame;
        EXPECT_GE(side->resv_drain_post, 0);
    }
}

TEST(AllocateGranuleBits, SplitsByPerceptualEntropy) {
    struct row {
        int resv_size, kz_on;
        double pe0, pe1;
        int block1;
        int max_bits, target0, target1;
    } rows[] = {
        {0, 0, 500, 500, 0, 900, 450, 450},         // quiet: half of 90 % each
        {0, 0, 500, 0, 2, 900, 450, 450},           // short block, but nothing to lend
        {2000, 0, 1450, 2150, 0, 2900, 950, 1200},  // adds 500 and 750 (capped at 3/4 mean)
        {2000, 0, 500, 0, 2, 2900, 450, 700},       // short block: at least a quarter mean
        {600, 0, 1450, 2150, 0, 1500, 690, 810},    // adds scaled to what can be lent
        {2000, 1, 1400, 700, 0, 2900, 900, 450},    // alternative tuning: pe / 700 of target
    };
    for (const row& r : rows) {
        cbr_setup f;
        f.state->kz_on = r.kz_on;
        f.state->reservoir.ResvSize = r.resv_size;
        f.state->reservoir.reservoir_limit = 4088;
        side_info side{};
        side.granules[1][1].block_type = r.block1;
        double pe[2][2] = {{0, 0}, {r.pe0, r.pe1}};
        int target[2];
        EXPECT_EQ(allocate_granule_bits(&f.cfg, pe, &side, target, 1000, 1), r.max_bits)
            << r.resv_size << " " << r.pe0;
        EXPECT_EQ(target[0], r.target0) << r.resv_size << " " << r.pe0;
        EXPECT_EQ(target[1], r.target1) << r.resv_size << " " << r.pe0;
    }
    // No channel and no granule passes the 12-bit part2_3_length.
    cbr_setup f;
    f.state->reservoir.ResvSize = 4088;
    f.state->reservoir.reservoir_limit = 4088;
    side_info side{};
    double pe[2][2] = {{1e9, 1e9}, {0, 0}};
    int target[2];
    EXPECT_EQ(allocate_granule_bits(&f.cfg, pe, &side, target, 8000, 0), 4095);
    EXPECT_EQ(target[0], 4095);
    EXPECT_EQ(target[1], 4095);
}

TEST(MoveBitsToMid, Cases) {
    struct row {
        int t0, t1;
        double share;
        int mean_bits, max_bits;
        int out0, out1;
    } rows[] = {
        {500, 124, 0.0, 1000, 4095, 500, 124},     // side of 124 or less stays
        {500, 124, 0.0, 1000, 600, 480, 119},      // only the scaling to max_bits
        {600, 500, 0.5, 1000, 4095, 600, 500},     // balanced: nothing moves
        {600, 400, 0.0, 1000, 4095, 765, 235},     // 0.33 x half the total
        {1200, 400, 0.0, 1000, 4095, 1200, 136},   // mid above the mean gains nothing
        {600, 200, 0.0, 1000, 4095, 675, 125},     // side keeps 125
        {600, 400, -1.0, 1000, 4095, 850, 150},    // factor limited to 0.5
        {4000, 1000, 0.0, 5000, 8190, 4095, 905},  // mid limited to 4095
    };
    for (const row& r : rows) {
        int t[2] = {r.t0, r.t1};
        move_bits_to_mid(t, r.share, r.mean_bits, r.max_bits);
        EXPECT_EQ(t[0], r.out0) << r.t0 << "/" << r.t1 << " share " << r.share;
        EXPECT_EQ(t[1], r.out1) << r.t0 << "/" << r.t1 << " share " << r.share;
    }
}

TEST(StepSizeSearch, StaysWithinTheGainField) {
    struct row {
        double scale;  // xr34 level
        int desired, start;
    } rows[] = {
        {1e4, 0, 180},                        // nothing fits: climbs to the top
        {1e9, 5000, 250},                     // beyond the quantizer at every gain
        {1e-9, 100000, 180},                  // everything fits: falls to the bottom
        {50.0, 100000, 3},   {50.0, 0, 300},  // out-of-range start
        {50.0, 100000, -20},
    };
    for (const row& r : rows) {
        cbr_setup f;
        double xr34[576];
        int32_t q[576];
        for (int i = 0; i < 576; ++i) xr34[i] = r.scale * (1 + i % 3);
        granule_info gi{};
        int bits = step_size_search(f.state, &gi, r.desired, r.start, xr34, q);
        EXPECT_GE(gi.global_gain, 0) << r.scale << " " << r.start;
        EXPECT_LE(gi.global_gain, 255) << r.scale << " " << r.start;
        granule_info again = gi;
        int32_t q2[576];
        EXPECT_EQ(count_granule_bits(huffman_context_of(f.state), q2, xr34, &again), bits);
        int step = f.state->reservoir.gain_search_step;
        EXPECT_TRUE(step == 2 || step == 4);
    }
}

// The search brackets the budget: the gain it ends on is within one step of
// the finest gain that fits, and its count is that gain's count.
TEST(StepSizeSearch, FindsTheBudgetBoundary) {
    const unsigned seed = 7;
    cbr_setup f;
    double xr[576], xr34[576];
    make_spectrum(seed, 3000.0, xr);
    make_xr34(xr, xr34);
    int32_t q[576];
    for (int desired : {200, 700, 1500, 3000}) {
        granule_info gi{};
        f.state->reservoir.gain_search_step = 4;
        step_size_search(f.state, &gi, desired, 180, xr34, q);
        int finest_fit = 255;
        for (int g = 255; g >= 0; --g) {
            granule_info t{};
            t.global_gain = g;
            if (count_granule_bits(huffman_context_of(f.state), q, xr34, &t) > desired) break;
            finest_fit = g;
        }
        EXPECT_LE(std::abs(gi.global_gain - finest_fit), 1) << "seed " << seed << " " << desired;
        EXPECT_EQ(f.state->reservoir.gain_search_step, (180 - gi.global_gain) / 4 ? 4 : 2);
    }
}

namespace {

struct loop_setup : cbr_setup {
    double xr[576];
    double xr34[576];
    int32_t q[576];
    granule_info gi{};
    scalefactors sf{};
    band_values allowed{};

    loop_setup(unsigned seed, double scale, double noise_level) {
        make_spectrum(seed, scale, xr);
        start_granule(state, &gi, &sf, xr, xr34);
        for (double& a : allowed.l) a = noise_level;
        for (auto& band : allowed.s)
            for (double& a : band) a = noise_level;
        std::memset(q, 0x7f, sizeof q);
    }
    int run(int target) {
        return noise_shaping_loop(&cfg, &gi, xr, &allowed, &sf, xr34, q, 0, target);
    }
};

}  // namespace

TEST(NoiseShapingLoop, WithoutNoiseShapingOnlySearchesAndFits) {
    loop_setup l(3, 3000.0, 1.0);
    l.state->noise_shaping = 0;
    EXPECT_EQ(l.run(800), 100);
    EXPECT_LE(l.gi.part2_3_length, 800);
    EXPECT_GE(l.gi.global_gain, 0);
    EXPECT_LE(l.gi.global_gain, 255);
    int32_t again[576];
    granule_info g = l.gi;
    EXPECT_EQ(count_granule_bits(huffman_context_of(l.state), again, l.xr34, &g),
              l.gi.part2_3_length);
    EXPECT_EQ(std::memcmp(again, l.q, sizeof again), 0);
    // The next search starts where this one ended; the fit only coarsens.
    EXPECT_LE(l.state->reservoir.last_global_gain[0], l.gi.global_gain);
}

// A granule that does not fit even at global_gain 255 is coded as zeros.
TEST(NoiseShapingLoop, UnfittableGranuleBecomesZeros) {
    struct row {
        double scale;
        int target;
    } rows[] = {{1e12, 4000}, {3000.0, 1}, {3000.0, -5}};
    for (int shaping : {0, 1, 2}) {
        for (const row& r : rows) {
            loop_setup l(11, r.scale, 1.0);
            l.state->noise_shaping = shaping;
            int over = l.run(r.target);
            EXPECT_EQ(over, 100) << r.scale << " " << r.target;
            EXPECT_LE(l.gi.global_gain, 255);
            EXPECT_GE(l.gi.global_gain, 0);
            EXPECT_EQ(l.gi.part2_3_length, 0);
            EXPECT_EQ(l.gi.big_values, 0);
            EXPECT_EQ(l.gi.count1_end, 0);
            for (int v : l.q) ASSERT_EQ(v, 0) << r.scale << " " << r.target;
        }
    }
}

// Whatever the amplification mode, the chosen quantization fits its target,
// keeps every field in range, and its noise is what the loop reports.
TEST(NoiseShapingLoop, ResultIsConsistentInEveryMode) {
    for (unsigned seed : {1u, 2u}) {
        for (int shaping : {1, 2}) {
            for (int amp = 0; amp <= 3; ++amp) {
                for (int block_type : {0, 2}) {
                    loop_setup l(seed, 3000.0, 0.0);
                    l.gi.block_type = block_type;
                    start_granule(l.state, &l.gi, &l.sf, l.xr, l.xr34);
                    const int target = 900;
                    // Allowed noise near the noise of a plain quantization at
                    // the budget: half of it in every third band, twice it elsewhere.
                    {
                        granule_info g = l.gi;
                        int32_t q[576];
                        step_size_search(l.state, &g, target, 180, l.xr34, q);
                        band_values unit{}, noise{};
                        for (double& a : unit.l) a = 1.0;
                        for (auto& band : unit.s)
                            for (double& a : band) a = 1.0;
                        noise_summary s;
                        measure_noise(l.state, l.xr, q, &g, &unit, &l.sf, &noise, &s);
                        for (int b = 0; b < 22; ++b)
                            l.allowed.l[b] = noise.l[b] * (b % 3 ? 2.0 : 0.5) + 1e-9;
                        for (int b = 0; b < 13; ++b)
                            for (int w = 0; w < 3; ++w)
                                l.allowed.s[b][w] =
                                    noise.s[b][w] * ((b + w) % 3 ? 2.0 : 0.5) + 1e-9;
                        l.state->reservoir.gain_search_step = 4;
                    }
                    l.state->noise_shaping = shaping;
                    l.state->noise_shaping_amp = amp;
                    l.state->noise_shaping_stop = 1;
                    int over = l.run(target);
                    SCOPED_TRACE(::testing::Message() << "seed " << seed << " shaping " << shaping
                                                      << " amp " << amp << " block " << block_type);
                    EXPECT_LE(l.gi.part2_3_length, target);
                    EXPECT_GE(l.gi.global_gain, 0);
                    EXPECT_LE(l.gi.global_gain, 255);
                    EXPECT_TRUE(l.gi.scalefac_scale == 0 ||
                                shaping == 2);  // only shaping 2 coarsens
                    for (int w = 0; w < 3; ++w) EXPECT_LE(l.gi.subblock_gain[w], 7);
                    band_values d;
                    noise_summary s;
                    EXPECT_EQ(measure_noise(l.state, l.xr, l.q, &l.gi, &l.allowed, &l.sf, &d, &s),
                              over);
                }
            }
        }
    }
}

// For the quality VBR mode the amplified xr34 of the chosen quantization is
// restored with it, so a recount reproduces the chosen values.
TEST(NoiseShapingLoop, QualityVbrRestoresXr34) {
    loop_setup l(5, 3000.0, 2.0);
    l.cfg.rate_mode = vbr_rh;
    l.state->noise_shaping = 1;
    l.state->noise_shaping_stop = 1;
    l.run(1200);
    granule_info g = l.gi;
    int32_t again[576];
    int bits = count_granule_bits(huffman_context_of(l.state), again, l.xr34, &g);
    EXPECT_EQ(bits + l.gi.scalefac_bits, l.gi.part2_3_length);
    EXPECT_EQ(std::memcmp(again, l.q, sizeof again), 0);
}

// Near-silent input drives the gain towards 0 while the distorted bands keep
// raising their scalefactors: no step index leaves the tables.
TEST(NoiseShapingLoop, NearSilentGranuleStaysInRange) {
    for (int block_type : {0, 2}) {
        loop_setup l(9, 1e-16, 1e-60);
        l.gi.block_type = block_type;
        start_granule(l.state, &l.gi, &l.sf, l.xr, l.xr34);
        l.state->noise_shaping = 2;
        l.state->noise_shaping_amp = 2;  // one band at a time: many measured rounds
        l.state->noise_shaping_stop = 1;
        l.run(4000);
        EXPECT_GE(l.gi.global_gain, 0);
        EXPECT_LE(l.gi.global_gain, 255);
        EXPECT_LE(l.gi.part2_3_length, 4000);
    }
}

TEST(EncodeFrameCbr, KeepsTheReservoirAndFieldsInRange) {
    const unsigned seed = 42;
    for (int ms : {0, 2}) {
        cbr_setup f;
        f.state->noise_shaping = 1;
        f.state->mode_extension = ms;
        int32_t quantized[2][2][576];
        scalefactors sf[2][2];
        masking_ratio ratio[2][2] = {};
        for (auto& g : ratio)
            for (masking_ratio& r : g) {
                for (int b = 0; b < 22; ++b) r.energy.l[b] = 1.0, r.threshold.l[b] = 0.01;
                for (auto& band : r.energy.s)
                    for (double& e : band) e = 1.0;
                for (auto& band : r.threshold.s)
                    for (double& t : band) t = 0.01;
            }
        double pe[2][2] = {{400, 900}, {1500, 300}};
        double share[2] = {0.1, 0.4};
        for (int frame = 0; frame < 8; ++frame) {
            double xr[2][2][576], original[2][2][576];
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch)
                    make_spectrum(seed + 4 * frame + 2 * gr + ch, frame == 3 ? 0.0 : 5000.0,
                                  xr[gr][ch]);
            std::memcpy(original, xr, sizeof xr);
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch)
                    f.state->l3_side.granules[gr][ch].block_type = (frame + ch) % 3 == 0 ? 2 : 0;
            int bits_per_frame, mean_bits;
            frame_bit_budget(&f.cfg, &bits_per_frame, &mean_bits);
            side_info probe{};
            int full = reservoir_open_frame(&f.state->reservoir, reservoir_settings_of(&f.cfg),
                                            &probe, mean_bits, bits_per_frame);
            encode_frame_cbr(&f.cfg, pe, share, xr, ratio, quantized, sf);
            SCOPED_TRACE(::testing::Message()
                         << "seed " << seed << " ms " << ms << " frame " << frame);
            int used = 0;
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch) {
                    const granule_info& gi = f.state->l3_side.granules[gr][ch];
                    EXPECT_GE(gi.global_gain, 0);
                    EXPECT_LE(gi.global_gain, 255);
                    EXPECT_LE(gi.part2_3_length, 4095);
                    used += gi.part2_3_length;
                    for (int i = 0; i < 576; ++i) {
                        // Signs follow the spectrum; silent lines stay 0.
                        int v = quantized[gr][ch][i];
                        double x = xr[gr][ch][i];
                        ASSERT_TRUE(x < 0 ? v <= 0 : x > 0 ? v >= 0 : v == 0) << i;
                    }
                }
            EXPECT_LE(used, full);
            if (frame == 3) {
                EXPECT_EQ(used, 0);
            }
            if (ms == 2) {
                EXPECT_DOUBLE_EQ(xr[0][0][5],
                                 (original[0][0][5] + original[0][1][5]) * 0.7071067811865476);
            }
            const reservoir_state& r = f.state->reservoir;
            EXPECT_EQ(r.ResvSize % 8, 0);
            EXPECT_GE(r.ResvSize, 0);
            EXPECT_LE(r.ResvSize, r.reservoir_limit);
            EXPECT_GE(f.state->l3_side.resv_drain_post, 0);
        }
    }
}

// One band far below its allowed noise keeps being raised until its
// scalefactor outgrows its field; then the coarser scalefactor step and, for
// short blocks, the subblock gain take over. With the quality VBR mode the
// restored xr34 is |xr|^(3/4) amplified by exactly what the chosen
// scalefactors and subblock gains give each band.
TEST(NoiseShapingLoop, RaisesScaleAndSubblockGainWithMatchingAmplification) {
    for (int block_type : {0, 2}) {
        loop_setup l(13, 300.0, 1e12);
        l.gi.block_type = block_type;
        int target = 4000;
        if (block_type == 2) {
            // Short band 1, window 0 (lines 12..15) and a little of band 2.
            for (double& v : l.xr) v = 0.0;
            for (int i = 12; i < 16; ++i) l.xr[i] = 100.0 * (1 + 0.1 * i);
            for (int i = 24; i < 36; ++i) l.xr[i] = 30.0;
            l.allowed.s[1][0] = 1e-12;
            target = 200;
        } else {
            l.allowed.l[1] = 1e-12;
        }
        start_granule(l.state, &l.gi, &l.sf, l.xr, l.xr34);
        double original[576];
        std::memcpy(original, l.xr34, sizeof original);
        l.cfg.rate_mode = vbr_rh;
        l.state->noise_shaping = 2;
        l.state->noise_shaping_amp = 2;
        l.state->noise_shaping_stop = 1;
        l.run(target);
        EXPECT_LE(l.gi.part2_3_length, target);
        SCOPED_TRACE(::testing::Message() << "block " << block_type);
        EXPECT_EQ(l.gi.scalefac_scale, 1);
        if (block_type == 2) {
            EXPECT_GE(l.gi.subblock_gain[0], 1);
            EXPECT_LE(l.gi.subblock_gain[0], 7);
        } else {
            EXPECT_GE(l.sf.l[1], 8);
        }
        const sfb_bounds& b = l.state->sfb;
        const int mult = 2 << l.gi.scalefac_scale;
        if (block_type == 2) {
            for (int sfb = 0, j = 0; sfb < 13; ++sfb)
                for (int w = 0; w < 3; ++w)
                    for (int i = b.s[sfb]; i < b.s[sfb + 1]; ++i, ++j) {
                        int units = l.sf.s[sfb][w] * mult + 8 * l.gi.subblock_gain[w];
                        double expected = original[j] * std::pow(2.0, 0.1875 * units);
                        ASSERT_NEAR(l.xr34[j], expected, 1e-9 * expected) << sfb << " " << w;
                    }
        } else {
            for (int sfb = 0; sfb < 22; ++sfb)
                for (int i = b.l[sfb]; i < b.l[sfb + 1]; ++i) {
                    int units = (l.sf.l[sfb] + (l.gi.preflag ? pretab[sfb] : 0)) * mult;
                    double expected = original[i] * std::pow(2.0, 0.1875 * units);
                    ASSERT_NEAR(l.xr34[i], expected, 1e-9 * expected) << sfb;
                }
        }
    }
}

// With code_sfb21 a distorted top band, which no scalefactor can help, ends
// the shaping at once; without it the other bands are raised.
TEST(NoiseShapingLoop, DistortedTopBandStopsWithCodeSfb21) {
    for (int code_sfb21 : {0, 1}) {
        loop_setup l(21, 300.0, 1e-3);
        l.state->code_sfb21 = code_sfb21;
        l.state->noise_shaping_stop = 1;
        l.state->noise_shaping_amp = 2;
        l.run(3000);
        int raised = 0;
        for (int v : l.sf.l) raised += v;
        if (code_sfb21)
            EXPECT_EQ(raised, 0);
        else
            EXPECT_GT(raised, 0);
    }
}
