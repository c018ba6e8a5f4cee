// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "numeric.h"
#include "psy_fixture.h"

using namespace virn;

// Counts the C++ allocations of the process, for the no-allocation test.
static std::atomic<long> allocations{0};
void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The replacement pair uses malloc and free throughout; inlined into a
// new-expression the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

struct alt_fixture : psy_fixture {
    void SetUp() override {
        psy_fixture::SetUp();
        model = psy_model_alt;
        state->kz_on = 1;
    }
    // Mono: the scratch of the model then holds channel 0's spectra.
    void make_mono() {
        state->channels_out = 1;
        cfg->stereo_mode = MONO;
    }
};

// A slow restatement of the long-block thresholds, from the line energies
// the model left in its scratch: tonality weights, masking addition, -8 dB.
double sq(double x) {
    return x * x;
}
double masking_gain(int table, int i) {
    static const double near_x[] = {1.33352, 1.35879, 1.38454, 1.39497, 1.40548,
                                    1.3537,  1.30382, 1.22321, 1.14758};
    static const double low_x[] = {2.35364, 2.29259, 2.23313, 2.12675, 2.02545, 1.87894, 1.74303,
                                   1.61695, 1.49999, 1.39148, 1.29083, 1.19746, 1.11084, 1.03826};
    static const double high_x[] = {3.3246,  3.23837, 3.15437, 3.00412, 2.86103, 2.65407, 2.46209,
                                    2.284,   2.11879, 1.96552, 1.82335, 1.69146, 1.56911, 1.46658,
                                    1.37074, 1.31036, 1.25264, 1.20648, 1.16203, 1.12765, 1.09428,
                                    1.0659,  1.03826, 1.01895, 1.0};
    if (table == 0) return i < 9 ? sq(near_x[i]) : 1.0;
    if (table == 1) return i < 14 ? sq(low_x[i]) : 1.0;
    return i < 25 ? sq(high_x[i]) : 1.0;
}

double reference_add(double ecb, double x, int k, int b, const double* ath) {
    if (ecb == 0) return x;
    if (x == 0) return ecb;
    const int i = (int)std::nearbyint(std::fabs(16 * std::log10(x / ecb)));
    const double s = ecb + x;
    if (std::abs(k - b) <= 3) return s * masking_gain(0, i);
    const double m = 10 * std::log10(s / ath[k]);
    if (m >= 15) return s * masking_gain(2, i);
    if (m <= 0) return s * masking_gain(1, i);
    if (i > 24) return s;
    const double r = m / 15;
    return s * (masking_gain(2, i) * r + masking_gain(1, i) * (1 - r));
}

void reference_nb(const virn_state* state, double nb[64]) {
    const psy_state& p = state->psy;
    const int n = p.long_partition_count;
    double eb[64] = {}, eb2[64] = {}, mx[64] = {}, avg[64] = {};
    for (int b = 0; b < n; ++b) {
        for (int j = 0; j < p.partition_lines[b]; ++j) {
            const double e = p.energy[p.partition_first_line[b] + j];
            eb[b] += e;
            mx[b] = std::max(mx[b], e);
        }
        avg[b] = eb[b] / p.partition_lines[b];
    }
    for (int b = 0; b < n; ++b) {
        double m = 0, a = 0;
        int count = 0, lines = 0;
        for (int k = b - 1; k <= b + 1; ++k)
            if (k >= 0 && k < n) {
                m = std::max(m, mx[k]);
                a += avg[k];
                lines += p.partition_lines[k];
                ++count;
            }
        a /= count;
        const double t = a == 0 ? 0 : (m / a - 1) / (lines - 1);
        const int q = std::min((int)std::nearbyint(20 * t), 19);
        const double w = q == 0   ? 1.0
                         : q == 1 ? 0.79433
                         : q <= 6 ? 0.63096
                         : q == 7 ? 0.25119
                                  : 0.11749;
        eb2[b] = eb[b] * w;
    }
    for (int b = 0; b < 64; ++b) nb[b] = 0;
    for (int b = 0; b < p.long_partitions_used; ++b) {
        const int lo = p.spreading_long_range[b][0];
        double ecb = 0;
        for (int k = lo; k <= p.spreading_long_range[b][1]; ++k)
            ecb = reference_add(ecb, p.spreading_long[p.spreading_long_start[b] + k - lo] * eb2[k],
                                k, b, state->ath->ath_partition);
        nb[b] = ecb * std::pow(10.0, -0.8);
    }
}

double band_sum_l(const psy_state& p, int sb, const double v[]) {
    const int a = p.band_first_partition_l[sb], z = p.band_last_partition_l[sb];
    double s = 0.5 * v[a] + 0.5 * v[z];
    for (int b = a + 1; b < z; ++b) s += v[b];
    return s;
}

double band_sum_s(const psy_state& p, int sb, const double v[]) {
    const int a = p.band_first_partition_s[sb], z = p.band_last_partition_s[sb];
    double s = 0.5 * v[a] + 0.5 * v[z];
    for (int b = a + 1; b < z; ++b) s += v[b];
    return s;
}

double log_smr(double e, double t, double adjust) {
    return t * adjust != 0 && e / (t * adjust) > 1 ? std::log(e / (t * adjust)) : 0;
}

}  // namespace

// Silence: zero long thresholds, short thresholds of the 1e-6 floors, no
// attack, entropies at the intercepts, and the side share left alone.
TEST_F(alt_fixture, Silence) {
    cfg->stereo_mode = JOINT_STEREO;
    make_signal(3);
    const int types[3] = {2, 3, 0};
    const double pes[3] = {0, 281.0575, 281.0575};
    for (int g = 0; g < 3; ++g) {
        run(g);
        SCOPED_TRACE("call " + std::to_string(g));
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(block_type[c], types[g]);
            EXPECT_NEAR(pe_lr[c], pes[g], 1e-4);
            EXPECT_NEAR(pe_ms[c], pes[g], 1e-4);
        }
        EXPECT_EQ(side_share, -7.0);
        EXPECT_EQ(next_side_share, -7.0);
        const psy_state& p = state->psy;
        for (int c = 0; c < 4; ++c) {
            const masking_ratio& r = p.pending_ratio[c];
            for (int sb = 0; sb < 22; ++sb) EXPECT_EQ(r.threshold.l[sb], 0.0);
            EXPECT_NEAR(r.threshold.s[0][0], 1.6e-6, 1e-18);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(p.alt.last_attack_position[c][i], 0);
            EXPECT_NEAR(p.alt.pending_pe_long[c], 281.0575, 1e-4);
            EXPECT_NEAR(p.alt.pending_pe_short[c], 309.07, 1e-4);
        }
    }
}

// The first call returns the initial values, as the default model's does;
// this model's short-threshold memories start at 0.
TEST_F(alt_fixture, FirstCallReturnsInitialValues) {
    cfg->stereo_mode = JOINT_STEREO;
    make_signal(1);
    add_noise(signal[0], 0, signal[0].size(), 5000, 11);
    add_noise(signal[1], 0, signal[1].size(), 5000, 12);
    run(0);
    for (int c = 0; c < 4; ++c) {
        const masking_ratio& r = c < 2 ? ratio_lr[0][c] : ratio_ms[0][c - 2];
        for (int sb = 0; sb < 22; ++sb) EXPECT_EQ(r.threshold.l[sb] / r.energy.l[sb], 1.0);
        EXPECT_EQ(r.threshold.s[5][1], 1e20);
        EXPECT_EQ(energy[c], 0.0);
        EXPECT_EQ(state->psy.prev_short_threshold_1[c][3], 0.0);  // CBR: never moved
    }
    EXPECT_EQ(pe_lr[0], 0.0);
    EXPECT_EQ(pe_ms[1], 0.0);
    EXPECT_EQ(block_type[0], 2);
    EXPECT_EQ(block_type[1], 2);
}

// Both models measure the same energies (total, per band) and loudness;
// the alternative tuning's short spreading rows carry the noise ratio.
TEST_F(alt_fixture, EnergiesAgreeWithDefaultModel) {
    cfg->stereo_mode = JOINT_STEREO;
    make_signal(5);
    add_sine(signal[0], 3000, 1000, 44100);
    add_noise(signal[0], 0, signal[0].size(), 200, 3);
    add_noise(signal[1], 0, signal[1].size(), 2000, 4);
    add_noise(signal[1], 576 * 3 + 400, signal[1].size(), 8000, 5);  // an attack on the right

    virn_state* alt_state = state;
    virn_state* default_state = static_cast<virn_state*>(std::calloc(1, sizeof(virn_state)));
    std::memcpy(default_state, alt_state, sizeof(virn_state));
    default_state->kz_on = 0;
    for (int g = 0; g < 5; ++g) {
        SCOPED_TRACE("call " + std::to_string(g));
        cfg->state = state = default_state;
        model = psy_model;
        run(g);
        masking_ratio lr[2] = {ratio_lr[0][0], ratio_lr[0][1]},
                      ms[2] = {ratio_ms[0][0], ratio_ms[0][1]};
        double e[4];
        std::copy(energy, energy + 4, e);
        cfg->state = state = alt_state;
        model = psy_model_alt;
        run(g);
        for (int c = 0; c < 4; ++c) {
            const masking_ratio& a = c < 2 ? ratio_lr[0][c] : ratio_ms[0][c - 2];
            const masking_ratio& d = c < 2 ? lr[c] : ms[c - 2];
            EXPECT_EQ(energy[c], e[c]);
            for (int sb = 0; sb < 22; ++sb) EXPECT_EQ(a.energy.l[sb], d.energy.l[sb]);
            for (int sb = 0; sb < 13; ++sb)
                for (int w = 0; w < 3; ++w) EXPECT_EQ(a.energy.s[sb][w], d.energy.s[sb][w]);
        }
        EXPECT_EQ(alt_state->psy.granule_loudness[0][0], default_state->psy.granule_loudness[0][0]);
    }
    const psy_state &a = alt_state->psy, &d = default_state->psy;
    for (int b = 0; b < a.short_partition_count; ++b) {
        const int n = a.spreading_short_range[b][1] - a.spreading_short_range[b][0] + 1;
        for (int k = 0; k < n; ++k)
            EXPECT_DOUBLE_EQ(
                a.spreading_short[a.spreading_short_start[b] + k],
                d.spreading_short[d.spreading_short_start[b] + k] * a.short_partition_snr[b]);
    }
    std::free(default_state);
}

// Long thresholds against the slow restatement, with the pre-echo limit
// blended in by the strength of the rate mode: a noise rising by 6 dB per
// granule (too slowly for an attack) keeps the limit of twice the last
// granule's threshold binding.
TEST_F(alt_fixture, LongThresholdsAndPreEchoStrength) {
    struct strength_case {
        vbr_mode mode;
        int quality, reservoir, limit;
        double strength;
    };
    const strength_case cases[] = {
        {vbr_off, 4, 0, 0, 0.0},  {vbr_off, 4, 500, 1000, 0.25}, {vbr_off, 4, 2000, 2000, 0.5},
        {vbr_abr, 4, 0, 0, 1.0},  {vbr_rh, 1, 0, 0, 1.0},        {vbr_rh, 5, 0, 0, 0.5},
        {vbr_mtrh, 9, 0, 0, 0.1},
    };
    const unsigned seed = 17;
    for (const strength_case& tc : cases) {
        SCOPED_TRACE("rate mode " + std::to_string(tc.mode) + " q" + std::to_string(tc.quality) +
                     " seed " + std::to_string(seed));
        TearDown();
        SetUp();
        make_mono();
        cfg->rate_mode = tc.mode;
        cfg->vbr_quality = tc.quality;
        state->reservoir.ResvSize = tc.reservoir;
        state->reservoir.reservoir_limit = tc.limit;
        make_signal(9);
        add_noise(signal[0], 0, signal[0].size(), 1, seed);
        for (size_t i = 0; i < signal[0].size(); ++i)
            signal[0][i] *= static_cast<float>(30 * std::pow(2.0, i / 576.0));
        int limited = 0;
        for (int g = 0; g < 8; ++g) {
            const psy_state& p = state->psy;
            double prev1[64], prev2[64];
            std::copy(p.prev_threshold_1[0], p.prev_threshold_1[0] + 64, prev1);
            std::copy(p.prev_threshold_2[0], p.prev_threshold_2[0] + 64, prev2);
            const int prev_type = p.block_type_prev[0];
            run(g);
            if (g == 0) continue;  // the memories read above were not yet set up
            if (g >= 3) {
                EXPECT_EQ(block_type[0], 0) << "call " << g;
            }
            double nb[64], thr[64] = {};
            reference_nb(state, nb);
            for (int b = 0; b < p.long_partitions_used; ++b) {
                thr[b] = nb[b];
                if (prev_type != 2) {
                    const double y = std::min({nb[b], 2 * prev1[b], 16 * prev2[b]});
                    thr[b] = std::pow(y, tc.strength) * std::pow(nb[b], 1 - tc.strength);
                    if (y < nb[b] && g >= 3) ++limited;
                }
                ASSERT_NEAR(p.prev_threshold_1[0][b], nb[b], 1e-9 * nb[b]) << "partition " << b;
            }
            for (int sb = 0; sb < 22; ++sb) {
                const double expected = band_sum_l(p, sb, thr);
                EXPECT_NEAR(p.pending_ratio[0].threshold.l[sb], expected, 1e-9 * expected)
                    << "call " << g << " band " << sb;
            }
        }
        EXPECT_GT(limited, 100);
    }
}

// The masking addition's documented gains: two equal contributions add to
// 1.778 times their sum when close, 11.05 far above and 5.54 at or below
// the threshold of hearing.
TEST(alt_masking_add, EqualLevelGains) {
    EXPECT_NEAR(masking_gain(0, 0), 1.778, 1e-3);
    EXPECT_NEAR(masking_gain(2, 0), 11.05, 1e-2);
    EXPECT_NEAR(masking_gain(1, 0), 5.54, 1e-2);
}

// Quiet noise then a burst 40 dB louder that starts inside a given sub-block
// of one granule: the attack gets that position within its group, the
// following groups are not counted again, the previous granule becomes a
// start block, and the short thresholds of the windows around the attack
// are limited by the threshold of the window before.
TEST_F(alt_fixture, AttackPositionsAndShortThresholds) {
    struct onset_case {
        int subblock;   // first sub-block of call 8 that sees the burst
        int attack[3];  // attack positions of groups 0..2
        int types[5];   // block types returned by calls 7..11
    };
    // Sub-block 1 of call 8 is sub-block 10 of call 7: already seen there.
    const onset_case cases[] = {{3, {0, 1, 0}, {0, 1, 2, 3, 0}},
                                {4, {0, 2, 0}, {0, 1, 2, 3, 0}},
                                {5, {0, 3, 0}, {0, 1, 2, 3, 0}},
                                {7, {0, 0, 2}, {0, 1, 2, 3, 0}},
                                {1, {2, 0, 0}, {1, 2, 2, 3, 0}}};
    const unsigned seed = 41;
    for (const onset_case& tc : cases) {
        SCOPED_TRACE("sub-block " + std::to_string(tc.subblock) + " seed " + std::to_string(seed));
        TearDown();
        SetUp();
        make_mono();
        cfg->rate_mode = vbr_off;
        state->reservoir.ResvSize = state->reservoir.reservoir_limit = 1000;  // strength 0.5
        const double strength = 0.5;
        make_signal(13);
        // The high-pass centres sample 215 + k on its output k.
        const size_t onset = 576 * 8 + 215 + 64 * tc.subblock + 20;
        add_noise(signal[0], 0, onset, 30, seed);
        add_noise(signal[0], onset, signal[0].size(), 3000, seed + 1);
        for (int g = 0; g < 12; ++g) {
            const psy_state& p = state->psy;
            float last[13][3];
            std::memcpy(last, p.alt.last_short_threshold[0], sizeof last);
            const float pending_short = p.alt.pending_pe_short[0];
            const float pending_long = p.alt.pending_pe_long[0];
            run(g);
            if (g >= 7) {
                EXPECT_EQ(block_type[0], tc.types[g - 7]) << "call " << g;
                EXPECT_EQ(pe_lr[0], block_type[0] == 2 ? pending_short : pending_long);
            } else if (g >= 2 && g < 7) {
                EXPECT_EQ(block_type[0], 0) << "call " << g;
            }
            if (g != 8) continue;
            const int* pos = p.alt.last_attack_position[0];
            EXPECT_EQ(pos[0], tc.attack[0]);
            EXPECT_EQ(pos[1], tc.attack[1]);
            EXPECT_EQ(pos[2], tc.attack[2]);
            // Restated short thresholds; group 3 is cleared after any attack.
            const int attack[4] = {pos[0], pos[1], pos[2], 0};
            double t[13][3];
            for (int w = 0; w < 3; ++w) {
                double ebs[64] = {}, s[64] = {};
                for (int b = 0; b < p.short_partition_count; ++b)
                    for (int j = 0; j < p.short_partition_lines[b]; ++j)
                        ebs[b] += p.energy_short[w][p.short_partition_first_line[b] + j];
                for (int b = 0; b < p.short_partitions_used; ++b) {
                    const int lo = p.spreading_short_range[b][0];
                    double ecb = 0;
                    for (int k = lo; k <= p.spreading_short_range[b][1]; ++k)
                        ecb += p.spreading_short[p.spreading_short_start[b] + k - lo] * ebs[k];
                    s[b] = std::max(ecb, 1e-6);
                }
                for (int sb = 0; sb < 13; ++sb) {
                    double v = 0.8 * band_sum_s(p, sb, s);
                    const double p1 = w == 0 ? last[sb][2] : t[sb][w - 1];
                    auto limit = [&](double prev, double x) {
                        v = std::min(v,
                                     std::pow(prev, x * strength) * std::pow(v, 1 - x * strength));
                    };
                    if (attack[w] >= 2 || attack[w + 1] == 1) limit(p1, 0.6);
                    if (attack[w] == 1)
                        limit(p1, 0.3);
                    else if (w > 0 && attack[w - 1] == 3)
                        limit(w == 2 ? t[sb][0] : last[sb][2], 0.3);
                    t[sb][w] = v;
                    EXPECT_NEAR(p.pending_ratio[0].threshold.s[sb][w], v, 1e-9 * v)
                        << "band " << sb << " window " << w;
                }
            }
        }
    }
}

// A group-2 attack of the last call clears an attack in group 0; one at
// position 3 alone keeps the next granule short.
TEST_F(alt_fixture, AttackMemoryOfTheLastCall) {
    struct memory_case {
        int last_position;      // set before call 6
        bool attack_in_group0;  // burst in sub-block 0 of call 6
        int expected_group0;
        bool expect_short;
    };
    const memory_case cases[] = {
        {0, true, 1, true}, {1, true, 0, false}, {3, false, 0, true}, {0, false, 0, false}};
    for (const memory_case& tc : cases) {
        SCOPED_TRACE("last " + std::to_string(tc.last_position) + " burst " +
                     std::to_string(tc.attack_in_group0));
        TearDown();
        SetUp();
        make_mono();
        make_signal(8);
        add_noise(signal[0], 0, signal[0].size(), 30, 2);
        if (tc.attack_in_group0)
            add_noise(signal[0], 576 * 6 + 215 + 20, signal[0].size(), 3000, 3);
        for (int g = 0; g < 6; ++g) run(g);
        state->psy.alt.last_attack_position[0][2] = tc.last_position;
        run(6);
        EXPECT_EQ(state->psy.alt.last_attack_position[0][0], tc.expected_group0);
        EXPECT_EQ(state->psy.block_type_prev[0] == 2, tc.expect_short);
    }
}

// Each sub-block is compared with the one two before it: sub-blocks 0 and 1
// of a call reach back to sub-blocks 7 and 8 of the last.
TEST_F(alt_fixture, RatiosReachBackTwoSubBlocks) {
    struct reach_case {
        float last7, last8;
        int expected_group0;
    };
    const reach_case cases[] = {{1.0f, 1e9f, 1}, {1e9f, 1.0f, 2}, {1e9f, 1e9f, 0}};
    for (const reach_case& tc : cases) {
        SCOPED_TRACE("last sub-blocks " + std::to_string(tc.last7) + " " +
                     std::to_string(tc.last8));
        TearDown();
        SetUp();
        make_mono();
        make_signal(5);
        add_noise(signal[0], 0, signal[0].size(), 30, 2);
        for (int g = 0; g < 4; ++g) run(g);
        state->psy.alt.last_subblock_energy[0][7] = tc.last7;
        state->psy.alt.last_subblock_energy[0][8] = tc.last8;
        run(4);
        EXPECT_EQ(state->psy.alt.last_attack_position[0][0], tc.expected_group0);
    }
}

// Joint stereo: a transient in the side signal alone needs a sub-block
// ratio above 300 (or the preset's side limit), and then both channels
// become short; left and right see no attack of their own.
TEST_F(alt_fixture, SideTransient) {
    struct side_case {
        double amplitude;
        int tunings;
        bool expect_short;
    };
    // Side silent before the burst (sub-block floor 100): a sine at 0.45 fs
    // of amplitude a gives about 128 a^2 per sub-block in the side channel;
    // left and right are dominated by the loud noise of the mid.
    const side_case cases[] = {{300, 0, true}, {13, 0, false}, {13, 1, true}};
    for (const side_case& tc : cases) {
        SCOPED_TRACE("amplitude " + std::to_string(tc.amplitude) + " tunings " +
                     std::to_string(tc.tunings));
        TearDown();
        SetUp();
        cfg->stereo_mode = JOINT_STEREO;
        if (tc.tunings) {
            state->tuning.tunings_active = 1;
            state->tuning.tune_block_limit = 35;
            state->tuning.tune_block_limit_side = 150;
        }
        make_signal(6);
        add_noise(signal[0], 0, signal[0].size(), 3000, 5);
        signal[1] = signal[0];
        const size_t onset = 576 * 4 + 215 + 64 * 4 - 10;
        for (size_t i = onset; i < signal[0].size(); ++i) {
            const float b = static_cast<float>(
                tc.amplitude * std::sin(2 * 3.14159265358979 * 0.45 * (double)(i - onset)));
            signal[0][i] += b;
            signal[1][i] -= b;
        }
        for (int g = 0; g < 4; ++g) run(g);
        float before[9];
        std::copy(state->psy.alt.last_subblock_energy[3],
                  state->psy.alt.last_subblock_energy[3] + 9, before);
        run(4);
        const float* e = state->psy.alt.last_subblock_energy[3];
        float ratio = 0;
        for (int i = 0; i < 9; ++i)
            ratio = std::max(ratio, e[i] / (i >= 2 ? e[i - 2] : before[7 + i]));
        if (!tc.expect_short) {
            EXPECT_GT(ratio, 150.0f);
            EXPECT_LT(ratio, 300.0f);
        }
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 3; ++i) EXPECT_EQ(state->psy.alt.last_attack_position[c][i], 0);
        EXPECT_EQ(state->psy.block_type_prev[0] == 2, tc.expect_short);
        EXPECT_EQ(state->psy.block_type_prev[1] == 2, tc.expect_short);
        EXPECT_EQ(side_share, -7.0);
    }
}

// The mid/side limit runs with four channels even without ms_fix; its
// limit and long-band factor follow safe joint stereo, ms_fix and the
// preset record. An unlimited run of the same signal (limit 1e30) gives the
// records before the limit.
TEST_F(alt_fixture, MidSideLimitChoice) {
    struct limit_case {
        int safe_joint;
        float ms_fix;
        int tunings;
        double ath_adjust;
        double limit, long_factor;
    };
    const limit_case cases[] = {
        {0, 0, 0, 1.0, 3.5, 3.5},  {1, 0, 0, 1.0, 1.0, 1.0}, {1, 2.0f, 0, 1.0, 2.0, 2.0},
        {0, 0, 1, 1.0, 2.13, 0.5}, {1, 0, 1, 0.5, 1.0, 0.5},
    };
    for (const limit_case& tc : cases) {
        SCOPED_TRACE("safe " + std::to_string(tc.safe_joint) + " ms_fix " +
                     std::to_string(tc.ms_fix) + " tunings " + std::to_string(tc.tunings));
        masking_ratio unlimited[4];
        for (int pass = 0; pass < 2; ++pass) {
            TearDown();
            SetUp();
            cfg->stereo_mode = JOINT_STEREO;
            state->kz_safe_joint = tc.safe_joint;
            state->ath->ath_adjust = tc.ath_adjust;
            cfg->ms_fix = pass == 0 ? 1e30f : tc.ms_fix;
            if (tc.tunings) {
                state->tuning.tunings_active = 1;
                state->tuning.tune_mask_factor = 0.5;
                state->tuning.tune_ath_level = 1.0;
                state->tuning.tune_ath_weight = pass == 0 ? 0 : 2.13;
                state->tuning.tune_block_limit = 150;
                state->tuning.tune_block_limit_side = 300;
            }
            make_signal(4);
            add_sine(signal[0], 3000, 1000, 44100);
            add_sine(signal[1], 3000, 5000, 44100);
            add_noise(signal[0], 0, signal[0].size(), 300, 8);
            add_noise(signal[1], 0, signal[1].size(), 20, 9);
            for (int g = 0; g < 4; ++g) run(g);
            if (pass == 0) {
                std::copy(state->psy.pending_ratio, state->psy.pending_ratio + 4, unlimited);
                continue;
            }
            psy_state expected = state->psy;
            std::copy(unlimited, unlimited + 4, expected.pending_ratio);
            psy_limit_ms_thresholds(psy_context_of(cfg), expected, tc.limit, tc.long_factor);
            int lowered = 0;
            for (int c = 2; c < 4; ++c) {
                const masking_ratio &got = state->psy.pending_ratio[c],
                                    &want = expected.pending_ratio[c];
                for (int sb = 0; sb < 22; ++sb) {
                    EXPECT_EQ(got.threshold.l[sb], want.threshold.l[sb])
                        << "c " << c << " band " << sb;
                    lowered += want.threshold.l[sb] < unlimited[c].threshold.l[sb];
                }
                for (int sb = 0; sb < 13; ++sb)
                    for (int w = 0; w < 3; ++w)
                        EXPECT_EQ(got.threshold.s[sb][w], want.threshold.s[sb][w]);
            }
            EXPECT_GT(lowered, 0);
        }
    }
}

// The shared limit scales long bands to long_factor and short bands to the
// limit itself times the lower of left and right.
TEST_F(alt_fixture, LimitScalesLongBandsByTheirFactor) {
    psy_model_init(psy_context_of(cfg));
    psy_state& p = state->psy;
    for (int c = 0; c < 4; ++c) {
        masking_ratio& r = p.pending_ratio[c];
        const double v = c < 2 ? 1.0 : 10.0;
        for (double& t : r.threshold.l) t = v;
        for (auto& t : r.threshold.s) t[0] = t[1] = t[2] = v;
    }
    psy_limit_ms_thresholds(psy_context_of(cfg), p, 3.5, 0.5);
    EXPECT_DOUBLE_EQ(p.pending_ratio[2].threshold.l[4], 0.5);
    EXPECT_DOUBLE_EQ(p.pending_ratio[3].threshold.l[4], 0.5);
    EXPECT_DOUBLE_EQ(p.pending_ratio[2].threshold.s[4][1], 3.5);
}

// Entropies: the regression over the final records, with the masking
// adjustment, the long or short value by the block type returned.
TEST_F(alt_fixture, PerceptualEntropyRegression) {
    static const double coef_long[22] = {10.0583,  10.7484,  7.29006, 16.2714, 6.2345,  4.09743,
                                         3.05468,  3.33196,  2.54688, 3.68168, 5.83109, 2.93817,
                                         -8.03277, -10.8458, 8.48777, 9.13182, 2.05212, 8.6674,
                                         50.3937,  73.267,   97.5664, 0.0};
    static const double coef_short[13] = {0, 0,       0,       0.434542, 25.0738, 0, 0,
                                          0, 19.5442, 19.7486, 60.0,     100.0,   0};
    cfg->stereo_mode = JOINT_STEREO;
    state->masking_adjust = 2.0;
    make_signal(5);
    add_sine(signal[0], 3000, 1000, 44100);
    add_noise(signal[0], 0, signal[0].size(), 500, 6);
    add_noise(signal[1], 0, signal[1].size(), 1500, 7);
    for (int g = 0; g < 4; ++g) run(g);
    const psy_state& p = state->psy;
    float expect_long[4];
    for (int c = 0; c < 4; ++c) {
        const masking_ratio& r = p.pending_ratio[c];
        double pl = 1124.23 / 4, ps = 1236.28 / 4;
        for (int sb = 0; sb < 22; ++sb)
            pl += coef_long[sb] * log_smr(r.energy.l[sb], r.threshold.l[sb], 2.0);
        for (int w = 0; w < 3; ++w)
            for (int sb = 0; sb < 13; ++sb)
                ps += coef_short[sb] * log_smr(r.energy.s[sb][w], r.threshold.s[sb][w], 2.0);
        EXPECT_NEAR(p.alt.pending_pe_long[c], pl, 1e-3);
        EXPECT_NEAR(p.alt.pending_pe_short[c], ps, 1e-3);
        EXPECT_GT(pl, 281.0575 + 50);
        expect_long[c] = p.alt.pending_pe_long[c];
    }
    run(4);
    EXPECT_EQ(block_type[0], 0);
    EXPECT_EQ(pe_lr[0], expect_long[0]);
    EXPECT_EQ(pe_lr[1], expect_long[1]);
    EXPECT_EQ(pe_ms[0], expect_long[2]);
    EXPECT_EQ(pe_ms[1], expect_long[3]);
}

// The quantizer's noise measure for presets: by the block type returned,
// the alternative kind for long blocks at a high ATH level; untouched
// without presets.
TEST_F(alt_fixture, NoiseKind) {
    struct kind_case {
        int tunings;
        double ath_adjust;
        int alt_kind;
        bool attack;
        int expected;
    };
    const kind_case cases[] = {
        {0, 1.0, 1, false, 42}, {1, 0.5, 1, false, 2}, {1, 1.0, 1, false, 1},
        {1, 1.0, -1, false, 2}, {1, 1.0, 1, true, 3},
    };
    for (const kind_case& tc : cases) {
        SCOPED_TRACE("tunings " + std::to_string(tc.tunings) + " ath " +
                     std::to_string(tc.ath_adjust) + " alt " + std::to_string(tc.alt_kind) +
                     " attack " + std::to_string(tc.attack));
        TearDown();
        SetUp();
        make_mono();
        state->current_noise_kind = 42;
        cfg->experimental_x = 2;
        state->ath->ath_adjust = tc.ath_adjust;
        state->tuning.tunings_active = tc.tunings;
        state->tuning.tune_noise_kind = 3;
        state->tuning.tune_noise_kind_alt = tc.alt_kind;
        state->tuning.tune_ath_level = 1.0;
        state->tuning.tune_block_limit = 150;
        make_signal(6);
        add_noise(signal[0], 0, signal[0].size(), 30, 1);
        if (tc.attack) add_noise(signal[0], 576 * 5 + 500, signal[0].size(), 3000, 2);
        for (int g = 0; g < 6; ++g) run(g);
        EXPECT_EQ(block_type[0], tc.attack ? 1 : 0);
        EXPECT_EQ(state->current_noise_kind, tc.expected);
    }
}

// Short-threshold memories move only with vbr_mtrh.
TEST_F(alt_fixture, ShortMemoriesOnlyWithMtrh) {
    for (vbr_mode mode : {vbr_off, vbr_rh, vbr_mtrh}) {
        TearDown();
        SetUp();
        make_mono();
        cfg->rate_mode = mode;
        make_signal(3);
        add_noise(signal[0], 0, signal[0].size(), 1000, 4);
        for (int g = 0; g < 3; ++g) run(g);
        const double v = state->psy.prev_short_threshold_1[0][5];
        if (mode == vbr_mtrh)
            EXPECT_GT(v, 0.0);
        else
            EXPECT_EQ(v, 0.0) << mode;
    }
}

// After the first call nothing is allocated per call.
TEST_F(alt_fixture, NoAllocationPerCall) {
    cfg->stereo_mode = JOINT_STEREO;
    make_signal(12);
    add_noise(signal[0], 0, signal[0].size(), 3000, 1);
    add_noise(signal[1], 0, signal[1].size(), 3000, 2);
    run(0);
    const long before = allocations.load();
    const size_t heap = mallinfo2().uordblks;
    for (int g = 1; g < 12; ++g) {
        const float* bufs[2] = {signal[0].data() + 576 * g, signal[1].data() + 576 * g};
        psy_model_alt(psy_context_of(cfg), bufs, g & 1, &side_share, &next_side_share, ratio_lr,
                      ratio_ms, pe_lr, pe_ms, energy, block_type);
    }
    EXPECT_EQ(allocations.load(), before);
    EXPECT_EQ(mallinfo2().uordblks, heap);
}

// The masking addition's level-difference index, found by comparisons with
// precomputed steps, is the rounded logarithm it stands for: at random level
// ratios over +-2.5 decades and every magnitude, at the last few hundred
// representable ratios on either side of every step, and at the edges.
TEST(LevelDifferenceIndex, MatchesTheRoundedLogarithm) {
    auto by_log = [](double x, double ecb) {
        return std::min(round_to_int(std::fabs(16 * std::log10(x / ecb))), 25);
    };
    const unsigned seed = 20261223;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> level(-40, 40), magnitude(-250, 250);
    for (int n = 0; n < 200000; ++n) {
        double ecb = std::pow(10.0, magnitude(rng));
        double x = ecb * std::pow(10.0, level(rng) / 16);
        ASSERT_EQ(psy_level_difference_index(x, ecb), by_log(x, ecb))
            << "x " << x << " ecb " << ecb << " seed " << seed;
    }
    for (int k = 0; k < 25; ++k)
        for (double sign : {1.0, -1.0})
            for (double ecb : {1.0, 3.7e-5, 123456.789, 1e-250, 7e200}) {
                double x = ecb * std::pow(10.0, sign * (k + 0.5) / 16);
                for (int j = 0; j < 300; ++j) x = std::nextafter(x, 0.0);
                for (int j = 0; j < 600; ++j, x = std::nextafter(x, 1e308))
                    ASSERT_EQ(psy_level_difference_index(x, ecb), by_log(x, ecb))
                        << "x " << x << " ecb " << ecb;
            }
    for (double x : {1e-310, 1e-300, 1.0, 1e300, HUGE_VAL})
        for (double ecb : {1e-310, 1e-300, 1.0, 1e300, HUGE_VAL, -1.0})
            EXPECT_EQ(psy_level_difference_index(x, ecb), by_log(x, ecb)) << x << " " << ecb;
}

// The index is settled by table logarithms except within 1e-5 index units
// of a step: ratios 1.5e-5 to 1e-3 units from every step, with x or ecb on
// the edges and centres of the 128 mantissa segments of those logarithms
// (where their error peaks and vanishes), still give the rounded logarithm.
TEST(LevelDifferenceIndex, DecidedJustOutsideTheTableMargin) {
    auto by_log = [](double x, double ecb) {
        return std::min(round_to_int(std::fabs(16 * std::log10(x / ecb))), 25);
    };
    for (int j = 0; j < 256; ++j) {
        const double anchor = std::ldexp(1 + j / 256.0, (j % 7) * 40 - 120);
        for (int k = 0; k < 25; ++k)
            for (double sign : {1.0, -1.0})
                for (double d : {-1e-3, -1e-4, -1.5e-5, 1.5e-5, 1e-4, 1e-3}) {
                    const double ratio = std::pow(10.0, sign * (k + 0.5 + d) / 16);
                    const int expected = std::min(d > 0 ? k + 1 : k, 25);
                    ASSERT_EQ(by_log(anchor * ratio, anchor), expected);
                    ASSERT_EQ(psy_level_difference_index(anchor * ratio, anchor), expected)
                        << "x " << anchor * ratio << " ecb " << anchor;
                    ASSERT_EQ(psy_level_difference_index(anchor, anchor / ratio), expected)
                        << "x " << anchor << " ecb " << anchor / ratio;
                }
    }
}
