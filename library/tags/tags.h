// SPDX-License-Identifier: BSD-2-Clause
// Tags of the stream: ID3v2 at the start, the reserved Xing/Info frame, the
// seek-table recorder, the finished header frame with the VIRN Tag, and ID3v1
// at the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct virn_config;

namespace virn {

// ---------------------------------------------------------------------------
// ID3 settings, filled by the public virn_tag_* setters.

// A field was set: without it no version 1 tag is written, and a version 2
// tag only when an option asks for one by name.
constexpr uint32_t TAG_CHANGED = 1;
constexpr uint32_t TAG_ADD_V2 = 2;
constexpr uint32_t TAG_V1_ONLY = 4;
constexpr uint32_t TAG_V2_ONLY = 8;
constexpr uint32_t TAG_SPACE_V1 = 16;
constexpr uint32_t TAG_PAD_V2 = 32;

constexpr int GENRE_COUNT = 148;
constexpr int GENRE_NOT_SET = 255;
constexpr int ID3V1_SIZE = 128;

// Longest text, in bytes of the caller's string, that one ID3v2 frame
// carries; longer text is cut at a character boundary with a warning. Seven
// such texts (twice the bytes in UTF-16) and the largest picture stay below
// the 2^28 - 1 bytes that the tag's size field holds.
constexpr size_t ID3V2_TEXT_MAX = size_t{16} << 20;
// Largest tag body the syncsafe size field holds.
constexpr size_t ID3V2_BODY_MAX = (size_t{1} << 28) - 1;

enum album_art_type { ART_NONE = 0, ART_JPEG, ART_PNG, ART_GIF };

// A further value of a field that holds several (virn_tag_add_value): its
// VIRN_TAG_* bit and the caller's text.
struct tag_value {
    uint32_t field;
    const char* text;
};

// The text fields refer to the caller's NUL-terminated strings (not copied);
// the picture is a copy owned by the record.
struct id3_tag_state {
    uint32_t flags;
    const char* title;
    const char* artist;
    const char* album;
    int32_t year;  // 1..9999, 0 not set
    const char* comment;
    int32_t track;        // 1 and up (version 1 holds 1..255), 0 not set
    int32_t genre;        // 0..147, 255 not set
    int32_t track_total;  // after "/" in the track text, 0 none
    const char* album_artist;
    const char* genre_text;  // a genre outside the list, for TCON
    int32_t disc;            // 0 not set
    int32_t disc_total;      // 0 none
    int32_t encoding;        // virn_tag_encoding
    uint8_t* art;            // front cover, owned
    size_t art_size;
    int32_t art_type;  // album_art_type
    // Values after the first of title, artist, album, album artist and
    // comment, in the order given; the array is owned.
    tag_value* more;
    int32_t more_count;
    int32_t more_capacity;
    // ReplayGain TXXX room in the written tag: offset from the tag's start
    // and size; 0 when none was reserved.
    int32_t gain_offset;
    int32_t gain_size;
};

// The ReplayGain values of the TXXX frames, as text; nullptr leaves a frame
// out.
struct gain_texts {
    const char* track_gain;
    const char* track_peak;
    const char* album_gain;
    const char* album_peak;
};
// "-2.17 dB" / "+0.50 dB" and "0.998657", limited to what the reserved room
// holds. text holds at least 16 bytes.
void format_gain_text(char* text, float gain_db);
void format_peak_text(char* text, float peak);
// Lays the TXXX frames of values into room bytes at dest, zeros after them:
// true when they fit.
bool layout_gain_frames(uint8_t* dest, size_t room, const gain_texts& values);

// Releases the picture and the further values (virn_destroy).
void free_id3_settings(virn_config* cfg);
// Name of genre index 0..147, or nullptr.
const char* genre_name(int index);
// True when the settings ask for a version 1 tag at the end of the stream.
bool id3v1_tag_due(const id3_tag_state& tag);

// Lays out the ID3v2 tag when the settings ask for one and hands it to the
// writer to go out ahead of the bit buffer (or, behind bytes of an earlier
// stream still queued, into the bit buffer): its bytes, 0 when none is due,
// -1 when its buffer cannot be obtained, -5 (WRITER_BUFFER_FULL) when the
// bit buffer has no room for it (nothing is written).
int write_id3v2_tag(virn_config* cfg);
// Bytes of the version 2 tag not yet handed out to the caller (counted into
// virn_max_output_bytes); once the tag went out in pieces, also the bytes
// queued behind it. 0 for a NULL or unresolved record.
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
// Releases the seek table and the picture.
void free_tag_state(virn_config* cfg);

}  // namespace virn
