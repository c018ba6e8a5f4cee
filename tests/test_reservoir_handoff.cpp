// SPDX-License-Identifier: BSD-2-Clause
// The reservoir ahead of a segment's hand-off: whatever the frames before it
// take within their limits, the last one leaves the reservoir handed on.
#include <gtest/gtest.h>

#include <algorithm>

#include "quantize/reservoir.h"

namespace {

using virn::reservoir_settings;
using virn::reservoir_state;

struct stream_case {
    const char* name;
    int version_flag;
    int output_rate;
    int channels;
    int bits_per_frame;
    int side_bits;
};

const stream_case STREAMS[] = {
    {"MPEG-1 128 kbit/s stereo", 1, 44100, 2, 8 * 417, 8 * 36},
    {"MPEG-1 32 kbit/s mono", 1, 48000, 1, 8 * 96, 8 * 21},
    {"MPEG-2 8 kbit/s stereo", 0, 8000, 2, 8 * 72, 8 * 21},
};

reservoir_settings settings_of(const stream_case& c) {
    reservoir_settings s{};
    s.version_flag = c.version_flag;
    s.output_rate = c.output_rate;
    s.granules_per_frame = c.version_flag ? 2 : 1;
    s.channels_out = c.channels;
    return s;
}

// Codes the frames ahead of a hand-off at a constant bitrate, every granule
// taking all its limits allow (the most a rate loop may use); the fill the
// last one leaves.
int fill_after_greedy_frames(const stream_case& c, int start_fill, int handoff_bits, int frames) {
    const reservoir_settings s = settings_of(c);
    const int granules = s.granules_per_frame;
    const int mean_bits = (c.bits_per_frame - c.side_bits) / granules;
    reservoir_state r{};
    r.ResvSize = start_fill;
    r.handoff_bits = handoff_bits;
    r.handoff_ramp = 10;
    for (int left = frames - 1; left >= 0; --left) {
        r.frames_left = left;
        virn::side_info side{};
        virn::reservoir_open_frame(&r, s, &side, mean_bits, c.bits_per_frame);
        for (int gr = 0; gr < granules; ++gr) {
            int target = 0, extra = 0;
            virn::reservoir_granule_limit(r, s, mean_bits, &target, &extra);
            int used = std::max(0, target + extra);
            for (int ch = 0; ch < c.channels; ++ch) {
                virn::granule_info gi{};
                gi.part2_3_length = used / c.channels;
                virn::reservoir_take(&r, c.channels, &gi, mean_bits);
            }
        }
        virn::reservoir_close_frame(&r, c.channels, &side, mean_bits);
    }
    return r.ResvSize;
}

TEST(ReservoirHandoff, GreedyFramesStillLeaveTheHandoff) {
    for (const stream_case& c : STREAMS) {
        SCOPED_TRACE(c.name);
        const reservoir_settings s = settings_of(c);
        const int limit = virn::reservoir_frame_limit(s, c.bits_per_frame);
        ASSERT_GT(limit, 0);
        for (int share : {20, 50, 90})
            for (int start : {0, limit / 4, limit / 2, limit}) {
                SCOPED_TRACE(share);
                SCOPED_TRACE(start);
                const int handoff = limit / 8 * share / 100 * 8;
                // Frames enough to save it up at a tenth of the mean each.
                EXPECT_GE(fill_after_greedy_frames(c, start, handoff, 64), handoff);
            }
    }
}

// Where the frames choose their bitrate, a frame that uses all a bitrate
// holds leaves the hand-off; one that cannot leave it even when silent
// holds less than nothing, so that a larger frame is taken.
TEST(ReservoirHandoff, LastFrameHoldsTheFrameLessTheHandoff) {
    const stream_case& c = STREAMS[0];
    const reservoir_settings s = settings_of(c);
    const int mean_bits = (c.bits_per_frame - c.side_bits) / 2;
    struct row {
        int fill, handoff, frames_left, capacity;
    } rows[] = {
        {2000, 0, 0, 2 * mean_bits + 2000},      // no hand-off
        {2000, 1600, -1, 2 * mean_bits + 2000},  // none ahead
        {2000, 1600, 0, 2 * mean_bits + 400},    // the last frame
        {500, 1600, 0, 2 * mean_bits - 1100},    // it saves the rest
        {0, 8 * 511, 0, -1},                     // more than a frame can save
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fill);
        reservoir_state res{};
        res.ResvSize = r.fill;
        res.handoff_bits = r.handoff;
        res.frames_left = r.frames_left;
        res.handoff_by_bitrate = 1;
        virn::side_info side{};
        const int capacity =
            r.handoff == 8 * 511
                ? virn::reservoir_open_frame(&res, s, &side, 100, 200 + c.side_bits)
                : virn::reservoir_open_frame(&res, s, &side, mean_bits, c.bits_per_frame);
        EXPECT_EQ(capacity, r.capacity);
        // The granules' own limits leave the hand-off to the bitrate.
        int target = 0, extra = 0, plain_target = 0, plain_extra = 0;
        virn::reservoir_granule_limit(res, s, mean_bits, &target, &extra);
        res.handoff_bits = 0;
        virn::reservoir_granule_limit(res, s, mean_bits, &plain_target, &plain_extra);
        EXPECT_EQ(target, plain_target);
        EXPECT_EQ(extra, plain_extra);
    }
}

TEST(ReservoirHandoff, OnlyTheLastFramesGoBelowTheLowestBitrate) {
    reservoir_state r{};
    r.handoff_bits = 800;
    for (int left = -1; left < 6; ++left) {
        r.frames_left = left;
        EXPECT_EQ(virn::reservoir_spends_below_lowest(r), left >= 0 && left <= 2) << left;
    }
    r.handoff_bits = 0;
    r.frames_left = 0;
    EXPECT_FALSE(virn::reservoir_spends_below_lowest(r));
}

}  // namespace
