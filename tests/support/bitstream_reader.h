// SPDX-License-Identifier: BSD-2-Clause
// A small Layer III bitstream reader for the tests, written independently of
// the frame writer: it walks the frames header by header, parses the side
// information of MPEG-1 and MPEG-2/2.5, reassembles each frame's main data
// from main_data_begin, decodes scalefactors and Huffman data bit by bit from
// the code tables, and checks the frame CRC and every part2_3_length.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct read_granule {
    int part2_3_length;
    int big_values;  // lines (twice the field in the stream)
    int global_gain;
    int scalefac_compress;
    int window_switching_flag;
    int block_type;
    int mixed_block_flag;
    int table_select[3];
    int subblock_gain[3];
    int region0_count;
    int region1_count;
    int preflag;  // MPEG-2/2.5: implied by scalefac_compress
    int scalefac_scale;
    int count1table_select;
    int slen[4];         // MPEG-1: slen1, slen2, 0, 0; MPEG-2: the four partition widths
    int scalefac_l[22];  // granule 1 bands reused through scfsi hold granule 0's values
    int scalefac_s[13][3];
    int32_t values[576];  // in coded order (short blocks band by band, window by window)
    int count1_end;       // end of the decoded count1 quadruples
    int part2_bits;       // scalefactor bits
    int bits_used;        // scalefactor and Huffman bits consumed
};

struct read_frame {
    size_t offset;  // of the header in the stream
    int frame_bytes;
    int version_flag;  // 1 MPEG-1, 0 MPEG-2 and MPEG-2.5
    int mpeg25;        // syncword 0xFFE
    int layer;         // field value, 1 = Layer III
    int protection_bit;
    int bitrate_index;
    int sampling_frequency;
    int padding_bit;
    int private_bit;
    int mode;
    int mode_extension;
    int copyright;
    int original;
    int emphasis;
    int sample_rate;
    int bitrate_kbps;
    int channels;
    int granules;
    int side_info_bytes;  // header, CRC and side information
    uint16_t crc_stored;
    uint16_t crc_computed;
    int main_data_begin;
    int private_bits;
    int scfsi[2][4];
    read_granule gr[2][2];
    long main_data_start_bit;  // in read_stream::main_data
    long main_data_end_bit;    // one past the last bit of the granules
    long slot_start_bit;       // where this frame's own main-data area begins
    long slot_end_bit;
};

struct read_stream {
    std::vector<read_frame> frames;
    std::vector<uint8_t> main_data;  // the main-data areas of all frames, concatenated
    size_t end_offset = 0;           // first byte after the last frame read
    std::string error;               // empty when everything checked out
};

// Reads frames from data + start on, each header where the previous frame
// ends, until fewer than 4 bytes remain or no header is found there.
read_stream read_layer3_stream(const uint8_t* data, size_t size, size_t start = 0);

// n (<= 32) bits at a bit position of a byte vector, most significant first;
// bits past the end read as 0.
uint32_t read_bits_at(const std::vector<uint8_t>& bytes, long bit, int n);
