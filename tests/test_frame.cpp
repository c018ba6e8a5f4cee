// SPDX-License-Identifier: BSD-2-Clause
// Frame driver decisions: short-block reordering, ATH adaptation, padding,
// stereo decision, entropy smoothing, statistics and the byte copy-out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "frame.h"
#include "state.h"

using namespace virn;

namespace {

// Each case gets a fresh encoder record with only the fields the frame functions under test need.
// The record and its state come from calloc, so a field not set here or in the test starts at
// zero. The state points back into this object through its ath pointer, so keep the fixture where
// it was built: a copy would share that pointer and free both blocks twice.
struct frame_fixture {
    virn_config* cfg;
    virn_state* s;
    ath_record ath{};

    frame_fixture() {
        cfg = static_cast<virn_config*>(std::calloc(1, sizeof(virn_config)));
        s = static_cast<virn_state*>(std::calloc(1, sizeof(virn_state)));
        cfg->state = s;
        // The ATH record is a member of the fixture, so the destructor frees only the two calloc
        // blocks and must leave this pointer alone.
        s->ath = &ath;
        cfg->output_rate = 44100;
        cfg->version_flag = 1;
        cfg->stereo_mode = JOINT_STEREO;
        cfg->padding_mode = 2;
        s->granules_per_frame = 2;
        s->channels_out = 2;
        // One is neutral whether the factor multiplies or divides, so the loudness numbers in the
        // tests can be read directly. The zero left by calloc would not be neutral.
        s->athaa_sensitivity_factor = 1.0f;
    }
    ~frame_fixture() {
        std::free(s);
        std::free(cfg);
    }
};

TEST(Frame, ReorderShortSpectrumByBandThenWindow) {
    const sfb_bounds& bounds = sfb_table[3];  // MPEG-1 44100 Hz
    double xr[576];
    // Each value is its own input index, so a value found after the reordering tells where it came
    // from: 3 l + w for line l of window w.
    for (int i = 0; i < 576; ++i) xr[i] = i;
    reorder_short_spectrum(bounds.s, xr);
    EXPECT_EQ(xr[0], 0);
    EXPECT_EQ(xr[1], 3);
    EXPECT_EQ(xr[2], 6);
    EXPECT_EQ(xr[3], 9);
    EXPECT_EQ(xr[4], 1);  // window 1 of band 0
    // Full check: band b, window w, line l sits at 3 s[b] + w (s[b+1] - s[b]) + (l - s[b]).
    for (int b = 0; b < 13; ++b) {
        int start = bounds.s[b], width = bounds.s[b + 1] - start;
        for (int w = 0; w < 3; ++w)
            for (int l = start; l < start + width; ++l)
                ASSERT_EQ(xr[3 * start + w * width + (l - start)], 3 * l + w)
                    << "band " << b << " window " << w << " line " << l;
    }
}

// One call of the loudness adaptation: the settings and measured level going in, and the
// adjustment and limit expected afterwards. The limit matters to type 3, which both reads and
// replaces it; the other types leave it as it was.
struct ath_case {
    const char* name;
    int adjust_type;
    int loudness;          // athaa_loudness
    double measure;        // energy (loudness 1) or squared loudness per channel (2)
    double adjust, limit;  // ath_adjust, ath_adjust_limit before
    double want_adjust, want_limit;
};

// The rows walk through the branches of each adjustment type, with starting values picked so that
// a floor or cap decides where the name says so. In "type 1 middle floor", 0.31 * 0.955 = 0.296 is
// lifted to 0.3. In "type 3 quiet decay floor", 0.33 * 0.949 = 0.313 is lifted to the new limit
// 0.320425.
TEST(Frame, AdjustAthForLoudness) {
    const double decay = 0.9;
    const ath_case cases[] = {
        {"type 0 resets", 0, 2, 0.0, 0.2, 0.5, 1.0, 0.5},
        {"type 1 loud", 1, 2, 0.3, 0.1, 1.0, 1.0, 1.0},             // m 0.3: v 0.548
        {"type 1 middle", 1, 2, 0.16, 0.5, 1.0, 0.5 * 0.955, 1.0},  // v 0.4
        {"type 1 middle floor", 1, 2, 0.16, 0.31, 1.0, 0.3, 1.0},
        {"type 1 quiet", 1, 2, 0.01, 0.5, 1.0, 0.5 * 0.93, 1.0},
        {"type 1 quiet floor", 1, 2, 0.0, 0.0105, 1.0, 0.01, 1.0},
        {"type 2 silent decays", 2, 2, 0.0, 0.5, 1.0, 0.5 * decay, 1.0},
        {"type 2 floor 32/32768", 2, 2, 0.0, 0.001, 1.0, 32.0 / 32768, 1.0},
        {"type 2 raised to loudness", 2, 2, 0.25, 0.1, 1.0, 0.25, 1.0},
        {"type 2 loudness capped at 1", 2, 2, 3.0, 0.5, 1.0, 1.0, 1.0},
        {"type 3 loud from above", 3, 2, 0.5, 1.2, 0.4, 1.0, 1.0},
        {"type 3 loud below limit", 3, 2, 0.5, 0.2, 0.4, 0.4, 1.0},
        {"type 3 loud between", 3, 2, 0.5, 0.6, 0.4, 0.6, 1.0},
        {"type 3 quiet decays", 3, 2, 0.01, 0.9, 1.0, 0.9 * (0.075 * 0.320425 + 0.925), 0.320425},
        {"type 3 quiet decay floor", 3, 2, 0.01, 0.33, 1.0, 0.320425, 0.320425},
        {"type 3 quiet limit above", 3, 2, 0.01, 0.1, 0.5, 0.320425, 0.320425},
        {"type 3 quiet raise to limit", 3, 2, 0.01, 0.05, 0.2, 0.2, 0.320425},
        {"type 3 quiet keep", 3, 2, 0.01, 0.25, 0.2, 0.25, 0.320425},
        {"loudness 1 energy", 1, 1, 0.3 * 5.6e13 / 0.25, 0.1, 1.0, 1.0, 1.0},
        {"loudness other: 1/s times s", 1, 7, 0.0, 0.1, 1.0, 1.0, 1.0},
        {"unknown type", 9, 2, 0.0, 0.3, 1.0, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        frame_fixture f;
        f.ath.ath_adjust_type = c.adjust_type;
        f.ath.ath_adjust = c.adjust;
        f.ath.ath_adjust_limit = c.limit;
        f.ath.ath_decay = decay;
        f.cfg->athaa_loudness = c.loudness;
        double energy[2][4] = {};
        // In energy mode the level comes from the array passed to the call, not from the stored
        // loudness. The table's 0.3 * 5.6e13 / 0.25 undoes the scaling, so the measure is 0.3
        // again, the level of the "type 1 loud" row.
        if (c.loudness == 1) {
            energy[1][1] = c.measure;
            energy[0][0] = -5.0;
        } else {
            // Two channels: m = max(a, b) / 2 with a, b the channel sums.
            f.s->psy.granule_loudness[1][0] = c.measure;
            // Granule 1 sums to twice the measure over its channels and granule 0 to half of it.
            // The larger sum, halved, is exactly the measure; adding or averaging the granules
            // would give another number.
            f.s->psy.granule_loudness[1][1] = c.measure;
            f.s->psy.granule_loudness[0][0] = c.measure * 0.5;
        }
        adjust_ath_for_loudness(f.cfg, energy);
        EXPECT_NEAR(f.ath.ath_adjust, c.want_adjust, 1e-9) << c.name;
        EXPECT_NEAR(f.ath.ath_adjust_limit, c.want_limit, 1e-9) << c.name;
    }
}

// With one channel the single value counts twice, so mono and stereo share one scale. The
// adjustment starts at zero, so decay contributes nothing and the result is the measured loudness
// itself.
TEST(Frame, AdjustAthLoudnessFromOneChannelAndOneGranule) {
    frame_fixture f;
    f.s->channels_out = 1;
    f.s->granules_per_frame = 1;
    f.ath.ath_adjust_type = 2;
    f.ath.ath_adjust = 0.0;
    f.ath.ath_decay = 1.0;
    f.cfg->athaa_loudness = 2;
    f.s->psy.granule_loudness[0][0] = 0.125;  // m = 2 * 0.125 / 2
    f.s->psy.granule_loudness[1][0] = 0.9;    // second granule ignored with one granule
    double energy[2][4] = {};
    adjust_ath_for_loudness(f.cfg, energy);
    EXPECT_DOUBLE_EQ(f.ath.ath_adjust, 0.125);
}

TEST(Frame, AdjustAthSetsTuneSwitchFlag) {
    struct {
        double loud_db_scale, level;
        int flag;
    } cases[] = {{0.0, 0.4, 1}, {0.0, 0.6, 0}, {10.0, 0.4, 0}};
    for (const auto& c : cases) {
        frame_fixture f;
        f.ath.ath_adjust_type = 3;
        f.ath.ath_adjust = 1.5;
        f.ath.ath_adjust_limit = 1.0;
        f.cfg->athaa_loudness = 2;
        f.s->tuning.tunings_active = 1;
        f.s->tuning.tune_switch_scale = c.loud_db_scale;
        f.s->tuning.tune_switch_level = c.level;
        // Starting from -1, neither 0 nor 1, a call that left the flag untouched would fail every
        // row.
        f.s->tuning.tune_switch_flag = -1;
        f.s->psy.granule_loudness[0][0] = f.s->psy.granule_loudness[0][1] = 0.5;  // m = 0.5
        double energy[2][4] = {};
        adjust_ath_for_loudness(f.cfg, energy);
        EXPECT_EQ(f.s->tuning.tune_switch_flag, c.flag) << c.loud_db_scale << " " << c.level;
    }
}

// Under silence the type 2 adjustment is multiplied by the decay on each call until the floor
// stops it.
TEST(Frame, SilentType2DecaysDownToFloor) {
    frame_fixture f;
    f.ath.ath_adjust_type = 2;
    f.ath.ath_adjust = 1.0;
    // The factor is 10^-1.2 per second of audio, taken over one 1152-sample frame, about 0.930.
    // The floor 32/32768 is reached after about 97 calls, so 400 frames cover both the fall and a
    // long stay at the floor.
    f.ath.ath_decay = std::pow(10.0, -1.2 * 1152 / 44100.0);
    f.cfg->athaa_loudness = 2;
    double energy[2][4] = {};
    double expected = 1.0;
    for (int frame = 0; frame < 400; ++frame) {
        adjust_ath_for_loudness(f.cfg, energy);
        expected = std::max(expected * f.ath.ath_decay, 32.0 / 32768);
        ASSERT_NEAR(f.ath.ath_adjust, expected, 1e-12) << "frame " << frame;
    }
    EXPECT_DOUBLE_EQ(f.ath.ath_adjust, 32.0 / 32768);
}

// A frame at this rate is 144000 * 128 / 44100 bytes, which is 417 with a remainder of 42300. The
// extra byte is therefore due in most frames, and the lag carries the fraction from one call to
// the next. init_padding must run first, as it sets the remainder.
TEST(Frame, PaddingSequenceAt128kbps44100) {
    frame_fixture f;
    f.cfg->cbr_kbps = 128;
    init_padding(f.cfg);
    EXPECT_EQ(f.s->padding_remainder, 42300);
    EXPECT_EQ(decide_padding_bit(f.cfg), 0);  // first frame
    EXPECT_EQ(f.s->padding_lag, 0);
    int lag = 0;
    for (int frame = 1; frame < 30; ++frame) {
        int bit = decide_padding_bit(f.cfg);
        // The expected sequence is rebuilt here step by step. The lag grows by 1800 per padded
        // frame and reaches 43200 at frame 24; frame 25 then leaves 900, which is not negative,
        // and goes unpadded. Thirty frames are enough to include that exception.
        lag -= 42300;
        int want = 0;
        if (lag < 0) {
            lag += 44100;
            want = 1;
        }
        ASSERT_EQ(bit, want) << "frame " << frame;
        ASSERT_EQ(f.s->padding_lag, lag) << "frame " << frame;
        if (frame <= 3) {
            EXPECT_EQ(lag, 1800 * frame);
        }
    }
}

// Mode 0 leaves every frame unpadded and mode 1 pads from the first call. Modes 2 and 3 follow the
// running remainder, which gives 0, 1, 1 at 128 kbps. The last two rows show that mode 2 yields no
// padding under the VBR mode or without a reservoir.
TEST(Frame, PaddingModes) {
    struct {
        int mode;
        vbr_mode rate;
        int no_res;
        int bits[3];
    } cases[] = {{0, vbr_off, 0, {0, 0, 0}},  {1, vbr_off, 0, {1, 1, 1}},
                 {2, vbr_off, 0, {0, 1, 1}},  {3, vbr_off, 0, {0, 1, 1}},
                 {2, vbr_mtrh, 0, {0, 0, 0}}, {2, vbr_off, 1, {0, 0, 0}}};
    for (const auto& c : cases) {
        frame_fixture f;
        f.cfg->cbr_kbps = 128;
        f.cfg->padding_mode = c.mode;
        f.cfg->rate_mode = c.rate;
        f.cfg->no_reservoir = c.no_res;
        init_padding(f.cfg);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(decide_padding_bit(f.cfg), c.bits[i]) << "mode " << c.mode << " frame " << i;
    }
}

struct stereo_case {
    const char* name;
    channel_mode mode;
    int force, auto_ms, kz;
    float ratio;
    int block_l, block_r;    // granule 0 (and 1) block types
    double share, previous;  // side_share of both granules, previous share
    double pe_lr, pe_ms;     // per granule and channel
    // The expected value is the header's mode extension: 2 for mid/side, 0 for left/right.
    int want;
};

// The rows fix the order of the rules. Forcing wins over unlike block types, wide side shares and
// a higher M/S entropy, but not over plain stereo. Otherwise unlike blocks or a wide side refuse
// M/S even when its entropy is far lower. The entropy limit is inclusive: 700 * 1.07 = 749 still
// passes and 750 does not.
TEST(Frame, StereoDecision) {
    const stereo_case cases[] = {
        {"no model: equal entropies give M/S", JOINT_STEREO, 0, 0, 0, 11.0f, 0, 0, 0, 0, 700, 700,
         2},
        {"forced", JOINT_STEREO, 1, 0, 0, 11.0f, 0, 2, 0.9, 0.9, 700, 900, 2},
        {"forced needs joint stereo", STEREO, 1, 0, 0, 11.0f, 0, 0, 0, 0, 700, 700, 0},
        {"plain stereo", STEREO, 0, 0, 0, 11.0f, 0, 0, 0, 0, 700, 700, 0},
        {"different blocks", JOINT_STEREO, 0, 0, 0, 11.0f, 0, 2, 0, 0, 700, 100, 0},
        {"wide side", JOINT_STEREO, 0, 0, 0, 11.0f, 0, 0, 0.5, 0.5, 700, 100, 0},
        {"side below thresholds", JOINT_STEREO, 0, 0, 0, 11.0f, 0, 0, 0.3, 0.3, 700, 700, 2},
        {"ms within 7 %", JOINT_STEREO, 0, 0, 0, 11.0f, 0, 0, 0, 0, 700, 749, 2},
        {"ms above 7 %", JOINT_STEREO, 0, 0, 0, 11.0f, 0, 0, 0, 0, 700, 750, 0},
        {"auto M/S at low ratio", JOINT_STEREO, 0, 1, 0, 6.0f, 0, 0, 0, 0, 700, 700, 0},
        {"auto M/S at high ratio", JOINT_STEREO, 0, 1, 0, 11.1f, 0, 0, 0, 0, 700, 700, 2},
        {"kz ignores shares", JOINT_STEREO, 0, 1, 1, 6.0f, 0, 0, 0.9, 0.9, 700, 700, 2},
        {"kz without 7 %", JOINT_STEREO, 0, 0, 1, 11.0f, 0, 0, 0, 0, 700, 701, 0},
    };
    for (const auto& c : cases) {
        frame_fixture f;
        f.cfg->stereo_mode = c.mode;
        f.cfg->force_mid_side = c.force;
        f.cfg->auto_mid_side = c.auto_ms;
        f.cfg->target_ratio = c.ratio;
        f.s->kz_on = c.kz;
        f.s->side_share[0] = f.s->side_share[1] = c.share;
        for (int gr = 0; gr < 2; ++gr) {
            f.s->l3_side.granules[gr][0].block_type = c.block_l;
            f.s->l3_side.granules[gr][1].block_type = c.block_r;
        }
        double pe_lr[2][2] = {{c.pe_lr, c.pe_lr}, {c.pe_lr, c.pe_lr}};
        double pe_ms[2][2] = {{c.pe_ms, c.pe_ms}, {c.pe_ms, c.pe_ms}};
        // The row's share is also passed as the next frame's, so only the previous share can pull
        // the average away from it. The neighbour weighting has its own test below.
        EXPECT_EQ(decide_mode_extension(f.cfg, c.previous, c.share, pe_lr, pe_ms), c.want)
            << c.name;
    }
}

// With two granules, ave1 is the mean of four shares: (0.30 + 0.30 + 0.50 + 0.50) / 4 = 0.4. With
// one granule it is 0.33 times the sum of three. Reaching either limit refuses M/S, so the third
// row fails on ave2 although its ave1 is only 0.23.
TEST(Frame, StereoDecisionAveragesWithNeighbours) {
    // ave1 includes the previous and next shares; ave2 only this frame's.
    struct {
        int granules;
        double share, previous, next;
        int want;
    } cases[] = {
        {2, 0.30, 0.50, 0.50, 0},  // ave1 0.4 >= 0.35
        {2, 0.30, 0.30, 0.40, 2},  // ave1 0.325
        {2, 0.46, 0.0, 0.0, 0},    // ave2 0.46 >= 0.45
        {1, 0.40, 0.30, 0.30, 2},  // ave1 0.33 * 1.0
        {1, 0.40, 0.40, 0.40, 0},  // ave1 0.396
    };
    for (const auto& c : cases) {
        frame_fixture f;
        f.s->granules_per_frame = c.granules;
        f.s->side_share[0] = f.s->side_share[1] = c.share;
        // The same array serves as both the L/R and the M/S entropies, so the entropy comparison
        // favours M/S and the shares alone decide.
        double pe[2][2] = {{700, 700}, {700, 700}};
        EXPECT_EQ(decide_mode_extension(f.cfg, c.previous, c.next, pe, pe), c.want)
            << c.granules << " " << c.share << " " << c.previous << " " << c.next;
    }
}

// The call drops the oldest history entry, appends this frame's mean entropy and filters the
// result with the 19 symmetric taps. All entropies of the frame are then scaled by 670 over the
// filtered sum, which keeps their proportions to each other.
TEST(Frame, PerceptualEntropySmoothing) {
    const float taps[19] = {-0.0207887f, -0.0378413f, -0.0432472f, -0.031183f, 7.79609e-18f,
                            0.0467745f,  0.10091f,    0.151365f,   0.187098f,  0.2f,
                            0.187098f,   0.151365f,   0.10091f,    0.0467745f, 7.79609e-18f,
                            -0.031183f,  -0.0432472f, -0.0378413f, -0.0207887f};
    frame_fixture f;
    for (int i = 0; i < 19; ++i) f.s->pe_history[i] = 700.0f + 10.0f * i;
    double pe[2][2] = {{400, 600}, {800, 1000}};  // mean 700
    // The expected history must be built before the call, because the call shifts the stored one
    // in place.
    float history[19];
    for (int i = 0; i < 18; ++i) history[i] = f.s->pe_history[i + 1];
    history[18] = 700.0f;
    double sum = 0.0;
    for (int i = 0; i < 19; ++i) sum += history[i] * taps[i];
    const double scale = 670.0 / sum;

    smooth_perceptual_entropy(f.cfg, pe);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(f.s->pe_history[i], history[i]) << i;
    EXPECT_NEAR(pe[0][0], 400 * scale, 1e-9);
    EXPECT_NEAR(pe[1][1], 1000 * scale, 1e-9);
}

// The mean must be taken over the one entry in use: 12345 in the others would spoil the stored 350
// if it were counted. The filtered sum is about 641.6, so the entropy rises by 670 / 641.6 to
// about 365.5.
TEST(Frame, PerceptualEntropySmoothingMonoOneGranule) {
    frame_fixture f;
    f.s->granules_per_frame = 1;
    f.s->channels_out = 1;
    for (float& h : f.s->pe_history) h = 700.0f;
    double pe[2][2] = {{350, 12345}, {12345, 12345}};  // only [0][0] belongs to the frame
    smooth_perceptual_entropy(f.cfg, pe);
    EXPECT_EQ(f.s->pe_history[18], 350.0f);
    EXPECT_EQ(pe[0][1], 12345);
    EXPECT_EQ(pe[1][0], 12345);
    EXPECT_GT(pe[0][0], 350.0);
}

// After the shift the 5000s sit at positions 0, 1, 15, 16 and 17, all under negative taps, and the
// sum is about -854.5.
TEST(Frame, PerceptualEntropySmoothingSkipsNonPositiveSum) {
    frame_fixture f;
    // Energy only under the negative taps: the filtered sum is below zero.
    for (int i = 0; i < 19; ++i) f.s->pe_history[i] = (i < 3 || i > 15) ? 5000.0f : 0.0f;
    double pe[2][2] = {{0, 0}, {0, 0}};
    smooth_perceptual_entropy(f.cfg, pe);
    for (auto& row : pe)
        for (double v : row) EXPECT_EQ(v, 0.0);
}

// Column 4 of the histogram is the total for the bitrate index, and the lower columns count by
// mode extension. A mono frame adds to the total only, so the third call leaves column 0 at 1.
TEST(Frame, CountFrameStatistics) {
    frame_fixture f;
    f.s->bitrate_index = 9;
    f.s->mode_extension = 2;
    count_frame_statistics(f.cfg);
    f.s->mode_extension = 0;
    count_frame_statistics(f.cfg);
    EXPECT_EQ(f.s->bitrate_mode_histogram[9][4], 2);
    EXPECT_EQ(f.s->bitrate_mode_histogram[9][2], 1);
    EXPECT_EQ(f.s->bitrate_mode_histogram[9][0], 1);
    f.s->channels_out = 1;
    count_frame_statistics(f.cfg);
    EXPECT_EQ(f.s->bitrate_mode_histogram[9][4], 3);
    EXPECT_EQ(f.s->bitrate_mode_histogram[9][0], 1);
}

// byte_pos is the index of the last finished byte, so 9 means ten bytes and -1 means none. A
// refused copy must leave it and the destination unchanged, or the waiting bytes would be lost to
// a later call.
TEST(Frame, CopyOutWithNoRoomKeepsTheBytes) {
    frame_fixture f;
    unsigned char dest[4] = {1, 2, 3, 4};
    f.s->bs.byte_pos = 9;  // ten finished bytes waiting
    EXPECT_EQ(copy_finished_bytes(f.s, dest, -1, 1), -1);
    EXPECT_EQ(f.s->bs.byte_pos, 9);
    EXPECT_EQ(dest[0], 1);
    f.s->bs.byte_pos = -1;  // nothing waiting: no room is no problem
    EXPECT_EQ(copy_finished_bytes(f.s, dest, -1, 1), 0);
}

}  // namespace
