// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cmath>

#include "psy_fixture.h"

using model_fixture = psy_fixture;

TEST_F(model_fixture, TablesAt44100) {
    psy_model_init(psy_context_of(cfg));
    const psy_state& p = state->psy;
    ASSERT_EQ(p.long_partition_count, 63);
    for (int b = 0; b < 16; ++b) EXPECT_EQ(p.partition_lines[b], 1) << "partition " << b;
    EXPECT_EQ(p.partition_lines[61], 83);
    EXPECT_EQ(p.partition_lines[62], 14);
    EXPECT_EQ(p.short_partition_count, 40);
    EXPECT_EQ(p.tonality_lower_line, 6);
    EXPECT_EQ(p.tonality_upper_line, 206);
    EXPECT_NEAR(p.temporal_masking_decay, 0.366966, 1e-6);
    EXPECT_EQ(p.long_partitions_used, p.band_last_partition_l[21] + 1);
    EXPECT_EQ(p.short_partitions_used, p.band_last_partition_s[12] + 1);
    // The lowest partition, at 0 Bark, allows 10^(-20 / 10) of noise.
    EXPECT_NEAR(p.partition_snr_limit[0], 0.01, 1e-15);
    EXPECT_EQ(p.partition_snr_limit[62], 1.0);
    for (int b = 0; b < 64; ++b)
        EXPECT_EQ(state->psy_tune->partition_noise_ratio[b], p.partition_snr_limit[b]);
    // Short blocks: -8.25 dB below 13 Bark, -4.5 dB at 24 Bark.
    EXPECT_NEAR(10 * std::log10(p.short_partition_snr[0]), -8.25, 1e-12);
    EXPECT_NEAR(p.ms_level_diff_l[0], std::pow(10.0, -2.5), 1e-15);
    EXPECT_NEAR(p.ms_level_diff_l[21], 1.0, 1e-12);
    // The ATH of a partition is its line count times its smallest line ATH:
    // values of a reviewed build (the lowest line is 0 Hz, far below hearing).
    const struct {
        int partition;
        double ath;
    } ath_golden[] = {{0, 3093283186979.1553}, {20, 0.041462738768418016}, {62, 302508.52034025115}};
    for (const auto& g : ath_golden)
        EXPECT_NEAR(state->ath->ath_partition[g.partition] / g.ath, 1.0, 1e-12) << g.partition;
    // Band edges map onto rising partitions.
    for (int sb = 0; sb < 22; ++sb) {
        EXPECT_LE(p.band_first_partition_l[sb], p.band_last_partition_l[sb]);
        if (sb) {
            EXPECT_LE(p.band_last_partition_l[sb - 1], p.band_first_partition_l[sb]);
        }
    }
    // The compact spreading rows hold the full formula's non-zero stretch.
    for (int b = 0; b < p.long_partition_count; ++b) {
        const int lo = p.spreading_long_range[b][0], hi = p.spreading_long_range[b][1];
        ASSERT_LE(lo, b);
        ASSERT_GE(hi, b);
        // The spreading function at distance 0, per Bark of the partition.
        const double diag = p.spreading_long[p.spreading_long_start[b] + b - lo];
        EXPECT_NEAR(diag / p.partition_bark_width[b], 1.5130440093244202, 1e-12) << b;
    }
}

// Every allowed output rate gives at most 63 long partitions, and the
// partitions cover all lines exactly once.
TEST_F(model_fixture, PartitionsAtEveryRate) {
    const int rates[9] = {22050, 24000, 16000, 44100, 48000, 32000, 11025, 12000, 8000};
    for (int i = 0; i < 9; ++i) {
        cfg->output_rate = rates[i];
        state->sfb = sfb_table[i];
        psy_model_init(psy_context_of(cfg));
        const psy_state& p = state->psy;
        EXPECT_LE(p.long_partition_count, 63) << rates[i];
        int next = 0;
        for (int b = 0; b < p.long_partition_count; ++b) {
            EXPECT_EQ(p.partition_first_line[b], next);
            next += p.partition_lines[b];
        }
        EXPECT_EQ(next, 513) << rates[i];
        next = 0;
        for (int b = 0; b < p.short_partition_count; ++b) next += p.short_partition_lines[b];
        EXPECT_EQ(next, 129) << rates[i];
        EXPECT_LE(p.long_partitions_used, p.long_partition_count);
        EXPECT_LE(p.short_partitions_used, p.short_partition_count);
    }
}

TEST_F(model_fixture, FirstCallReturnsInitialValues) {
    cfg->stereo_mode = JOINT_STEREO;
    make_signal(1);
    add_noise(signal[0], 0, signal[0].size(), 5000, 11);
    add_noise(signal[1], 0, signal[1].size(), 5000, 12);
    energy[0] = energy[1] = energy[2] = energy[3] = -1;
    run(0);
    for (int c = 0; c < 4; ++c) {
        const masking_ratio& r = c < 2 ? ratio_lr[0][c] : ratio_ms[0][c - 2];
        for (int sb = 0; sb < 22; ++sb) EXPECT_EQ(r.threshold.l[sb] / r.energy.l[sb], 1.0);
        for (int sb = 0; sb < 13; ++sb)
            for (int w = 0; w < 3; ++w) EXPECT_EQ(r.threshold.s[sb][w], 1e20);
        EXPECT_EQ(energy[c], 0.0);
    }
    EXPECT_EQ(pe_lr[0], 0.0);
    EXPECT_EQ(pe_lr[1], 0.0);
    EXPECT_EQ(pe_ms[0], 0.0);
    EXPECT_EQ(pe_ms[1], 0.0);
    EXPECT_EQ(block_type[0], 2);
    EXPECT_EQ(block_type[1], 2);
    EXPECT_EQ(side_share, 0.0);
    EXPECT_EQ(state->psy.granule_loudness[0][0], 0.0);
}

TEST_F(model_fixture, SilenceGivesZeroThresholdsAndLongBlocks) {
    make_signal(4);
    const int expected[4] = {2, 3, 0, 0};
    for (int g = 0; g < 4; ++g) {
        run(g);
        EXPECT_EQ(block_type[0], expected[g]) << "granule " << g;
        EXPECT_EQ(block_type[1], expected[g]) << "granule " << g;
        if (g == 0) continue;
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(pe_lr[c], 0.0);
            EXPECT_EQ(energy[c], 0.0);
            for (int sb = 0; sb < 22; ++sb) {
                EXPECT_EQ(ratio_lr[0][c].threshold.l[sb], 0.0);
                EXPECT_EQ(ratio_lr[0][c].energy.l[sb], 0.0);
            }
        }
        EXPECT_EQ(state->psy.granule_loudness[0][0], 0.0);
    }
    // Short thresholds keep their 1e-6 floor per partition in CBR.
    EXPECT_GT(ratio_lr[0][0].threshold.s[0][0], 0.0);
}

TEST_F(model_fixture, StationarySineStaysLong) {
    const unsigned seed = 21;
    SCOPED_TRACE("seed " + std::to_string(seed));
    make_signal(24);
    // Right: tones centred on long line 3 and on short line 8 (long lines
    // 30 to 33), whose phase advances by whole turns between short windows.
    add_sine(signal[0], 3000, 1000, 44100);
    add_sine(signal[1], 2000, 3 * 44100.0 / 1024, 44100);
    add_sine(signal[1], 2000, 8 * 44100.0 / 256, 44100);
    for (int c = 0; c < 2; ++c) add_noise(signal[c], 0, signal[c].size(), 10, seed + c);
    for (int g = 0; g < 24; ++g) {
        run(g, g & 1);
        if (g >= 2) {
            EXPECT_EQ(block_type[0], 0) << "granule " << g;
            EXPECT_EQ(block_type[1], 0) << "granule " << g;
            EXPECT_GT(pe_lr[0], 0.0);
            EXPECT_LT(pe_lr[0], 1000.0);
            EXPECT_GT(energy[0], 0.0);
            EXPECT_GT(state->psy.granule_loudness[g & 1][0], 0.0);
        }
    }
    // Pure tones are predictable (values of the last channel, right): far
    // below the 0.4 that lines above the tonality limit keep.
    const psy_state& p = state->psy;
    EXPECT_LT(p.unpredictability[3], 0.05);
    for (int j = 30; j < 34; ++j) EXPECT_LT(p.unpredictability[j], 0.05) << "line " << j;
    EXPECT_GT(p.unpredictability[100], 0.3);  // only light noise there
    for (int j = 210; j < 513; ++j) EXPECT_EQ(p.unpredictability[j], 0.4f);
}

// Quiet noise, then a burst 40 dB louder in the middle of granule 8's short
// windows: start, short, stop, long.
struct attack_case {
    int short_block_mode;
    int expected[4];  // block types returned by calls 8..11
};

TEST_F(model_fixture, AttackSwitchesBlocks) {
    const attack_case cases[] = {
        {0, {1, 2, 3, 0}},
        {1, {1, 2, 3, 0}},
        {2, {0, 0, 0, 0}},  // dispensed: long all the same
        {3, {2, 2, 2, 2}},  // forced
    };
    const unsigned seed = 5;
    for (const auto& tc : cases) {
        SCOPED_TRACE("short_block_mode " + std::to_string(tc.short_block_mode) + " seed " +
                     std::to_string(seed));
        TearDown();
        SetUp();
        state->channels_out = 1;
        cfg->stereo_mode = MONO;
        cfg->short_block_mode = tc.short_block_mode;
        make_signal(14);
        const size_t onset = 576 * 8 + 500;
        add_noise(signal[0], 0, onset, 30, seed);
        add_noise(signal[0], onset, signal[0].size(), 3000, seed + 1);
        double attack_pe = 0;
        for (int g = 0; g < 12; ++g) {
            run(g);
            if (g == 8) {
                const psy_state& p = state->psy;
                double e[3];
                for (int w = 0; w < 3; ++w) {
                    e[w] = 0;
                    for (int j = 64; j <= 128; ++j) e[w] += p.energy_short[w][j];
                }
                const double mn = std::min({e[0], e[1], e[2]}), mx = std::max({e[0], e[1], e[2]});
                EXPECT_GT(mx, 30 * mn);
                attack_pe = 400 * std::log(mx / (mn + 1e-12));
            }
            if (g == 9) {
                EXPECT_GE(pe_lr[0], attack_pe * (1 - 1e-6));
            }
            if (g >= 8) {
                EXPECT_EQ(block_type[0], tc.expected[g - 8]) << "call " << g;
            } else if (g >= 3 && tc.short_block_mode != 3) {
                EXPECT_EQ(block_type[0], 0) << "call " << g;
            }
        }
    }
}

// Joint stereo: four channels, mid and side from left and right.
TEST_F(model_fixture, JointStereoMidSide) {
    cfg->stereo_mode = JOINT_STEREO;
    make_signal(6);
    add_sine(signal[0], 3000, 1000, 44100);
    add_noise(signal[0], 0, signal[0].size(), 10, 3);
    signal[1] = signal[0];
    for (int g = 0; g < 4; ++g) run(g);
    // Identical channels: mid carries twice the energy, side none.
    EXPECT_NEAR(energy[2], 2 * energy[0], 1e-5 * energy[0]);
    EXPECT_EQ(energy[3], 0.0);
    EXPECT_GT(pe_ms[0], 0.0);
    EXPECT_EQ(next_side_share, 0.0);
    EXPECT_EQ(side_share, 0.0);
    // Left and right alike: the silent side may carry the mid's level
    // difference share of the mid energy, up to the mid threshold.
    const psy_state& p = state->psy;
    for (int sb = 0; sb < 22; ++sb) {
        const masking_ratio& m = ratio_ms[0][0];
        EXPECT_DOUBLE_EQ(ratio_ms[0][1].threshold.l[sb],
                         std::min(m.threshold.l[sb], p.ms_level_diff_l[sb] * m.energy.l[sb]))
            << "band " << sb;
    }

    // Left alone: every band's threshold ratio counts 3, share capped at 0.5.
    for (auto& v : signal[1]) v = 0;
    run(4);
    EXPECT_EQ(next_side_share, 0.5);
    EXPECT_EQ(side_share, 0.0);  // the share of the previous granule
    run(5);
    EXPECT_EQ(side_share, 0.5);
}

// The mid/side limit keeps the mean of mid and side within ms_fix times the
// lower of left and right (each at least the ATH), and only lowers them.
TEST_F(model_fixture, MidSideLimit) {
    masking_ratio unlimited[2];
    for (float ms_fix : {0.0f, 1.5f}) {
        TearDown();
        SetUp();
        cfg->stereo_mode = JOINT_STEREO;
        cfg->ms_fix = ms_fix;
        make_signal(4);
        add_sine(signal[0], 3000, 1000, 44100);
        add_sine(signal[1], 3000, 5000, 44100);
        add_noise(signal[0], 0, signal[0].size(), 300, 8);
        add_noise(signal[1], 0, signal[1].size(), 20, 9);
        for (int g = 0; g < 4; ++g) run(g);
        if (ms_fix == 0) {
            unlimited[0] = ratio_ms[0][0];
            unlimited[1] = ratio_ms[0][1];
            continue;
        }
        const psy_state& p = state->psy;
        int lowered = 0;
        for (int sb = 0; sb < 22; ++sb) {
            const double ath =
                state->ath
                    ->ath_partition[(p.band_first_partition_l[sb] + p.band_last_partition_l[sb]) /
                                    2];
            const double l = std::max(ratio_lr[0][0].threshold.l[sb], ath);
            const double r = std::max(ratio_lr[0][1].threshold.l[sb], ath);
            const double m = ratio_ms[0][0].threshold.l[sb], s = ratio_ms[0][1].threshold.l[sb];
            EXPECT_LE(m, unlimited[0].threshold.l[sb]);
            EXPECT_LE(s, unlimited[1].threshold.l[sb]);
            EXPECT_LE((m + s) / 2, ms_fix * std::min(l, r) * (1 + 1e-9)) << "band " << sb;
            if (m < unlimited[0].threshold.l[sb]) ++lowered;
        }
        EXPECT_GT(lowered, 0);
    }
}

// With the VBR noise-ratio memory, partitions 6 and up never allow more
// than 1.8699422 times the ratio at half their index.
TEST_F(model_fixture, VbrNoiseRatioChain) {
    cfg->rate_mode = vbr_rh;
    state->psy_tune->vbr_psy_on = 1;
    make_signal(5);
    for (int c = 0; c < 2; ++c) add_noise(signal[c], 0, signal[c].size(), 4000, 30 + c);
    for (int g = 0; g < 5; ++g) run(g);
    const double* nr = state->psy_tune->partition_noise_ratio;
    for (int b = 6; b < state->psy.long_partitions_used; ++b)
        EXPECT_LE(nr[b], 1.8699422 * nr[b / 2]) << "partition " << b;
    for (int sb = 0; sb < 22; ++sb) EXPECT_GE(ratio_lr[0][0].threshold.l[sb], 1e-37);
}

// The total energy leaves out lines 1 to 10: a tone on line 5 hardly counts,
// one on line 100 counts in full.
TEST_F(model_fixture, TotalEnergySkipsLowLines) {
    state->channels_out = 1;
    cfg->stereo_mode = MONO;
    for (int line : {5, 100}) {
        make_signal(3);
        add_sine(signal[0], 3000, line * 44100.0 / 1024, 44100);
        for (int g = 0; g < 3; ++g) run(g);
        // energy of the previous call; the scratch holds this call's lines.
        double all = 0;
        for (int j = 0; j <= 512; ++j) all += state->psy.energy[j];
        if (line == 5) {
            EXPECT_LT(energy[0], 1e-4 * all);
        } else {
            EXPECT_NEAR(energy[0], all, 1e-3 * all);
        }
    }
}
