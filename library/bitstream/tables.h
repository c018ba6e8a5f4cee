// SPDX-License-Identifier: BSD-2-Clause
// MPEG-1/2/2.5 Layer III constant tables and frame-size lookups.
#pragma once
#include <cstdint>

#include "../mpeg/layer3_tables.h"

namespace virn {

constexpr int GRANULE_LINES = 576;  // spectral lines (and samples) per granule
constexpr int SHORT_LINES = 192;    // lines per short-block window
constexpr int LONG_BANDS = 22;      // long scalefactor bands (band 21 carries no scalefactor)
constexpr int SHORT_BANDS = 13;     // short scalefactor bands per window (band 12 carries none)

// [row][bitrate_index], kbit/s: row 0 MPEG-2/2.5, row 1 MPEG-1, row 2 MPEG-2.5
// (same as row 0). Entry 0 is free format (0), entry 15 forbidden (-1).
extern const int32_t bitrate_table[3][16];
// [version_flag][sampling_frequency], Hz, for MPEG-2 (0) and MPEG-1 (1);
// MPEG-2.5 rates are half the MPEG-2 ones.
extern const int32_t samplerate_table[2][3];

// What a frame's length follows: its bitrate and padding, the output rate and
// the frame's layout.
struct frame_size_inputs {
    int version_flag;   // 1 MPEG-1, 0 MPEG-2 and MPEG-2.5
    int bitrate_index;  // 0: free format at free_kbps
    int free_kbps;
    int output_rate;      // Hz
    int padding_bit;      // of the frame being coded
    int side_info_bytes;  // header + side information (+ 2 with CRC)
    int granules_per_frame;
};

// Frame length in bits (with the padding bit) and the mean main-data bits of
// one granule.
void frame_bit_budget(const frame_size_inputs& f, int* bits_per_frame, int* mean_bits);
// Table bitrate nearest to kbps (ties keep the lower one; <= 0 gives 0).
int closest_bitrate(int kbps, int version_flag);
// Allowed output sample rate for a requested rate.
int round_up_samplerate(int rate);
// bitrate_index 0..14 of kbps in the row of version_flag, or -1.
int lookup_bitrate_index(int kbps, int version_flag);
// sampling_frequency 0..2 (and the version flag), or -1 with version 0.
int lookup_samplerate_index(int rate, int* version_flag);

}  // namespace virn
