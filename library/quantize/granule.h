// SPDX-License-Identifier: BSD-2-Clause
// Side-information records of one frame and the per-band companions that
// travel with them through rate control.
#pragma once
#include <cstdint>

namespace virn {

// One granule and channel. Fields in plain lower case are the bitstream's own;
// the others are working fields of the encoder.
struct granule_info {
    int part2_3_length;     // scalefactor + Huffman bits (Huffman only inside the noise loop)
    int big_values;         // lines coded in pairs (twice the ISO value)
    int count1_end;         // one past the last count1 line
    int global_gain;        // 0..255
    int scalefac_compress;  // MPEG-1 0..15; MPEG-2 9-bit code
    int window_switching_flag;
    int block_type;        // 0 long, 1 start, 2 short, 3 stop
    int mixed_block_flag;  // always 0 in this encoder
    int table_select[3];   // 14 internally means table 16 with one linbit
    int subblock_gain[3];
    int region0_count;
    int region1_count;
    int preflag;
    int scalefac_scale;
    int count1table_select;
    int scalefac_bits;    // 100000 marks scalefactors that cannot be coded
    int long_sfb_count;   // 21, or 0 for short blocks
    int short_sfb_start;  // 0 for short blocks, 12 otherwise
    int count1_bits;
    const int* partition_band_counts;  // MPEG-2: row of the partition table
    int slen[4];                       // MPEG-2: partition bit widths
};

// One frame's side information.
struct side_info {
    int main_data_begin;  // bytes of this frame's main data before its header
    int private_bits;
    int resv_drain_pre;   // ancillary bits before this frame's header
    int resv_drain_post;  // ancillary bits after this frame's main data
    int scfsi[2][4];
    granule_info granules[2][2];  // [granule][channel]
};

struct scalefactors {
    int32_t l[22];
    int32_t s[13][3];
};

// A value per long band and per short band and window (allowed noise,
// distortion, thresholds, energies).
struct band_values {
    double l[22];
    double s[13][3];
};

// Masking of one granule and channel: allowed noise energy, then signal energy.
struct masking_ratio {
    band_values threshold;
    band_values energy;
};

// Bit count that marks a quantization or scalefactor set that cannot be coded.
constexpr int UNCODABLE_BITS = 100000;

}  // namespace virn
