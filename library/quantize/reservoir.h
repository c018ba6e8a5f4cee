// SPDX-License-Identifier: BSD-2-Clause
// Bit reservoir: the bits frames leave unused, lent to later frames.
#pragma once

#include "granule.h"

namespace virn {

struct reservoir_state {
    int ResvSize;             // bits in the reservoir
    int reservoir_limit;      // largest reservoir allowed for the current frame
    int last_global_gain[2];  // where the next step-size search starts
    int gain_search_step;     // 4 or 2
    // A reservoir handed on at a point ahead (the end of a segment, whose
    // successor starts with it): handoff_bits are left there, frames_left
    // frames after the current one. handoff_bits 0 or frames_left < 0: none.
    // The frames before save it up, each 1 / handoff_ramp of its mean
    // (0: the last frame alone keeps it); with handoff_by_bitrate they keep
    // it by the bitrate they choose, and the granules' limits leave it out.
    int handoff_bits;
    int frames_left;
    int handoff_ramp;
    int handoff_by_bitrate;
};

// What the reservoir reads: the stream's limits and layout.
struct reservoir_settings {
    int version_flag;  // 1 MPEG-1: main_data_begin reaches 511 bytes, else 255
    int output_rate;   // Hz
    int strict_iso;    // 1: frames no larger than 320 kbit/s at the output rate allows
    int no_reservoir;
    int granules_per_frame;
    int channels_out;
};

// The reservoir limit of a frame of bits_per_frame bits.
int reservoir_frame_limit(const reservoir_settings& s, int bits_per_frame);
// Sets the frame's reservoir limit; returns the most bits the frame may use.
int reservoir_open_frame(reservoir_state* r, const reservoir_settings& s, side_info* l3_side,
                         int mean_bits, int bits_per_frame);
// A granule's target bits, and the extra bits it may borrow.
void reservoir_granule_limit(const reservoir_state& r, const reservoir_settings& s, int mean_bits,
                             int* target_bits, int* extra_bits);
// True for the last frames ahead of a hand-off: a variable bitrate may go
// below its lowest there, so that a reservoir its lowest bitrate keeps
// filling goes to those frames instead of ending as stuffing.
bool reservoir_spends_below_lowest(const reservoir_state& r);
// Books a coded granule: its channel's share of the mean less what it used.
void reservoir_take(reservoir_state* r, int channels_out, const granule_info* gi, int mean_bits);
// Ends the frame: what does not fit whole bytes or the limit becomes the
// frame's ancillary stuffing.
void reservoir_close_frame(reservoir_state* r, int channels_out, side_info* l3_side, int mean_bits);

}  // namespace virn
