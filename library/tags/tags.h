// Tags of the stream: ID3v2 at the start, the reserved Xing/Info frame, the
// seek-table recorder, the finished header frame with the VIRN Tag, and ID3v1
// at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct virn_config;

// ---------------------------------------------------------------------------
// ID3 settings, filled by the public virn_tag_* setters.

constexpr uint32_t TAG_CHANGED = 1;  // a field was set; without it no tag is written
constexpr uint32_t TAG_ADD_V2 = 2;
constexpr uint32_t TAG_V1_ONLY = 4;
constexpr uint32_t TAG_V2_ONLY = 8;
constexpr uint32_t TAG_SPACE_V1 = 16;
constexpr uint32_t TAG_PAD_V2 = 32;

constexpr int GENRE_COUNT = 148;
constexpr int GENRE_NOT_SET = 255;
constexpr int ID3V1_SIZE = 128;

// Longest text an ID3v2 frame carries; longer strings are cut. It bounds the
// whole version 2 tag (below 4600 bytes) so that the tag, the reserved header
// frame and the first frame fit the bit buffer and a 16384-byte output buffer.
constexpr int ID3V2_TEXT_MAX = 1024;

// The text fields refer to the caller's NUL-terminated strings (not copied).
struct id3_tag_state {
    uint32_t flags;
    const char* title;
    const char* artist;
    const char* album;
    int32_t year;  // 1..9999, 0 not set
    const char* comment;
    int32_t track;  // 1..255, 0 not set
    int32_t genre;  // 0..147, 255 not set
};

// Name of genre index 0..147, or nullptr.
const char* genre_name(int index);
// True when the settings ask for a version 1 tag at the end of the stream.
bool id3v1_tag_due(const id3_tag_state& tag);

// Appends the ID3v2 tag to the bit buffer when the settings ask for one:
// bytes appended, 0 when none is due, -1 when its buffer cannot be obtained,
// -5 (WRITER_BUFFER_FULL) when the bit buffer has no room for it (nothing is
// appended).
int write_id3v2_tag(virn_config* cfg);
// Bytes of the version 2 tag not yet handed out to the caller (counted into
// virn_max_output_bytes).
size_t id3v2_pending_bytes(const virn_config* cfg);
// Appends the ID3v1 tag when the settings ask for it: 128, else 0 (also
// when the bit buffer has no room; nothing is appended then).
int write_id3v1_tag(virn_config* cfg);

// ---------------------------------------------------------------------------
// Xing/Info header frame and seek table.

constexpr int SEEK_TABLE_ENTRIES = 400;
constexpr int INFO_FRAME_MAX = 2880;
constexpr int VIRN_TAG_SIZE = 40;
constexpr uint32_t XING_FLAGS_ALL = 15;  // frames, bytes, table of contents, scale

// Running bitrate sums of the frames of a stream, thinned to at most 400
// entries by doubling the step.
struct seek_table {
    int32_t* VbrFrames;     // SEEK_TABLE_ENTRIES entries, obtained at the first frame
    int32_t seek_sum;       // kbit/s of every frame so far, summed
    int32_t seek_seen;      // frames since the last stored entry
    int32_t seek_step;      // frames per stored entry
    int32_t seek_count;     // entries stored
    int32_t seek_capacity;  // SEEK_TABLE_ENTRIES, or 0 without storage
    int32_t started;        // the first frame has been recorded (storage asked for)
};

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

// Offset of the Xing magic in a frame: 4 + side information (CRC not counted).
int xing_offset(int mpeg1, int mono);

// Reserves the first frame of the stream: appends info_frame_size zero bytes,
// or clears write_info_tag when the frame cannot be made. 0, or -5
// (WRITER_BUFFER_FULL; write_info_tag is cleared).
int reserve_info_frame(virn_config* cfg);
// Records one frame for the seek table.
void record_seek_frame(virn_config* cfg);
// Overwrites the reserved frame of the finished file (readable, writable,
// seekable) with the header frame: 0, or -1 for an empty seek table, an empty
// or short file, or a failed write.
int write_info_frame(virn_config* cfg, FILE* stream);
// 1 and the record filled when the size bytes of frame hold a Xing/Info
// header; else 0 with only flags set (0).
int read_info_frame(info_frame_data* data, const unsigned char* frame, int size);
// Releases the seek table.
void free_tag_state(virn_config* cfg);
