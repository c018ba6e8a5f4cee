// Tag hooks of the stream: ID3v2 at the start, the reserved Xing/Info frame,
// the seek-table recorder and ID3v1 at the end.
#pragma once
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
