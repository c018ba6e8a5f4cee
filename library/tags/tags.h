// Tag hooks of the stream: ID3v2 at the start, the reserved Xing/Info frame,
// the seek-table recorder and ID3v1 at the end.
#pragma once
#include <cstdint>
#include <cstdio>

struct virn_config;

// Writes the ID3v2 tag into the bit buffer when the tag settings ask for it.
int write_id3v2_tag(virn_config* cfg);
// Appends the ID3v1 tag when the tag settings ask for it.
int write_id3v1_tag(virn_config* cfg);
// Reserves the first frame of the stream for the Xing/Info header.
int reserve_info_frame(virn_config* cfg);
// Records one frame for the seek table.
void record_seek_frame(virn_config* cfg);
// Overwrites the first frame of stream with the finished header frame.
int write_info_frame(virn_config* cfg, FILE* stream);
void free_tag_state(virn_config* cfg);

// What a Xing/Info frame says, as read back by read_info_frame.
struct info_frame_data {
    int32_t mpeg1;
    int32_t sample_rate;  // Hz
    int32_t flags;
    int32_t frame_count;
    int32_t byte_count;
    uint8_t toc[100];
    int32_t vbr_scale;        // -1 when absent
    int32_t frame_size;       // bytes of a frame of that bitrate, no padding
    int32_t encoder_delay;    // samples; -1 when above 3000
    int32_t encoder_padding;  // samples; -1 when above 3000
};

// 1 and the record filled when the size bytes of frame hold a Xing/Info
// header; else 0 with only flags set (0).
int read_info_frame(info_frame_data* data, const unsigned char* frame, int size);
