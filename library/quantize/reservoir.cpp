// SPDX-License-Identifier: BSD-2-Clause
// Bit reservoir: bits a frame leaves unused are lent to later frames, within
// the reach of main_data_begin and the largest frame the stream allows.
#include "reservoir.h"

#include <algorithm>
#include <cmath>

namespace virn {

namespace {

// Largest frame, in bits, the stream may use: a 320 kbit/s frame at the
// output rate under strict ISO limits, else one at 32 kHz.
int frame_cap(const reservoir_settings& s) {
    if (!s.strict_iso || s.output_rate <= 0) return 11520;
    double bytes = s.version_flag == 1 ? 320000.0 / (s.output_rate * (1.0 / 1152.0)) * 0.125 + 0.5
                                       : 160000.0 / (s.output_rate * (1.0 / 576.0)) * 0.125 + 0.5;
    return 8 * static_cast<int>(std::nearbyint(bytes));
}

// What each frame ahead of a hand-off saves of the reservoir it leaves.
int ramp_step(const reservoir_state& r, int frame_mean_bits) {
    // Without a ramp a step beyond any reservoir; frames_left times it stays
    // far from overflow.
    return r.handoff_ramp > 0 ? frame_mean_bits / r.handoff_ramp : 1 << 20;
}

// Bits a frame with frame_mean_bits of mean must leave in the reservoir
// ahead of a hand-off: all of it at the last frame, and before that as much
// less as the frames between save.
int reserved_bits(const reservoir_state& r, int frame_mean_bits) {
    if (r.handoff_bits <= 0 || r.frames_left < 0) return 0;
    return std::max(0, r.handoff_bits - r.frames_left * ramp_step(r, frame_mean_bits));
}

// The fill above which a frame ahead of a hand-off spends its reservoir:
// stepping down to the hand-off at the last frame, so that what lies above
// it goes to the audio of the frames before it, not to stuffing.
int spending_level(const reservoir_state& r, int frame_mean_bits, int high_water) {
    if (r.handoff_bits <= 0 || r.frames_left < 0) return high_water;
    const int level = r.handoff_bits + r.frames_left * ramp_step(r, frame_mean_bits);
    return std::max(reserved_bits(r, frame_mean_bits), std::min(high_water, level));
}

}  // namespace

int reservoir_frame_limit(const reservoir_settings& s, int bits_per_frame) {
    // main_data_begin reaches back 511 bytes (MPEG-1) or 255 bytes.
    int limit = s.version_flag == 1 ? 8 * 511 : 8 * 255;
    int cap = frame_cap(s);
    if (bits_per_frame > cap || s.no_reservoir) return 0;
    return std::min(cap - bits_per_frame, limit);
}

int reservoir_open_frame(reservoir_state* r, const reservoir_settings& s, side_info* l3_side,
                         int mean_bits, int bits_per_frame) {
    const int cap = frame_cap(s);
    r->reservoir_limit = reservoir_frame_limit(s, bits_per_frame);
    const int frame_mean = mean_bits * s.granules_per_frame;
    const int usable = frame_mean + std::min(r->ResvSize, r->reservoir_limit);
    int full_frame_bits = std::min(usable, cap);
    const int reserved = reserved_bits(*r, frame_mean);
    // A frame that cannot leave what is reserved even when it uses nothing
    // holds less than nothing: the rate loops then take a larger frame.
    if (reserved > 0) full_frame_bits = std::max(-1, std::min(usable - reserved, cap));
    l3_side->resv_drain_pre = 0;
    return full_frame_bits;
}

void reservoir_granule_limit(const reservoir_state& reservoir, const reservoir_settings& s,
                             int mean_bits, int* target_bits, int* extra_bits) {
    const reservoir_state* r = &reservoir;
    const int frame_mean = mean_bits * s.granules_per_frame;
    const int reserved = r->handoff_by_bitrate ? 0 : reserved_bits(*r, frame_mean);
    int target = mean_bits;
    int add = 0;
    int high_water = r->reservoir_limit * 9 / 10;
    if (!r->handoff_by_bitrate) high_water = spending_level(*r, frame_mean, high_water);
    if (r->ResvSize > high_water) {
        // Spend what lies above 90 % of the reservoir before it overflows.
        add = r->ResvSize - high_water;
        target += add;
    } else if (!s.no_reservoir) {
        // Leave a tenth of the mean unused to build up the reservoir.
        target = static_cast<int>(std::nearbyint(mean_bits - 0.1 * mean_bits));
    }
    // Below what must stay for a hand-off the granule saves the difference.
    if (reserved > 0 && r->ResvSize < reserved)
        target = std::min(target, std::max(0, mean_bits + r->ResvSize - reserved));
    *target_bits = target;
    *extra_bits = std::max(0, std::min(r->ResvSize - reserved, r->reservoir_limit * 6 / 10) - add);
}

bool reservoir_spends_below_lowest(const reservoir_state& r) {
    return r.handoff_bits > 0 && r.frames_left >= 0 && r.frames_left <= 2;
}

void reservoir_take(reservoir_state* r, int channels_out, const granule_info* gi, int mean_bits) {
    r->ResvSize += mean_bits / channels_out - gi->part2_3_length;
}

void reservoir_close_frame(reservoir_state* r, int channels_out, side_info* l3_side,
                           int mean_bits) {
    // The per-channel shares of an odd mean lose one bit per granule.
    if (channels_out == 2 && (mean_bits & 1)) r->ResvSize += 1;
    l3_side->resv_drain_pre = 0;
    l3_side->resv_drain_post = 0;
    // The reservoir holds whole bytes; the rest, and anything above the
    // limit, is written as ancillary data after this frame.
    int stuffing = r->ResvSize % 8;
    int over = r->ResvSize - stuffing - r->reservoir_limit;
    if (over > 0) stuffing += over;
    // An overdrawn reservoir has nothing to stuff; a negative drain would
    // ask the writer for a negative number of bits.
    if (stuffing < 0) stuffing = 0;
    l3_side->resv_drain_post += stuffing;
    r->ResvSize -= stuffing;
}

}  // namespace virn
