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

}  // namespace

int reservoir_open_frame(reservoir_state* r, const reservoir_settings& s, side_info* l3_side,
                         int mean_bits, int bits_per_frame) {
    // main_data_begin reaches back 511 bytes (MPEG-1) or 255 bytes.
    int limit = s.version_flag == 1 ? 8 * 511 : 8 * 255;
    int cap = frame_cap(s);
    if (bits_per_frame > cap || s.no_reservoir)
        r->reservoir_limit = 0;
    else
        r->reservoir_limit = std::min(cap - bits_per_frame, limit);
    int full_frame_bits =
        std::min(mean_bits * s.granules_per_frame + std::min(r->ResvSize, r->reservoir_limit), cap);
    l3_side->resv_drain_pre = 0;
    return full_frame_bits;
}

void reservoir_granule_limit(const reservoir_state& reservoir, const reservoir_settings& s,
                             int mean_bits, int* target_bits, int* extra_bits) {
    const reservoir_state* r = &reservoir;
    int target = mean_bits;
    int add = 0;
    int high_water = r->reservoir_limit * 9 / 10;
    if (r->ResvSize > high_water) {
        // Spend what lies above 90 % of the reservoir before it overflows.
        add = r->ResvSize - high_water;
        target += add;
    } else if (!s.no_reservoir) {
        // Leave a tenth of the mean unused to build up the reservoir.
        target = static_cast<int>(std::nearbyint(mean_bits - 0.1 * mean_bits));
    }
    *target_bits = target;
    *extra_bits = std::max(0, std::min(r->ResvSize, r->reservoir_limit * 6 / 10) - add);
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
