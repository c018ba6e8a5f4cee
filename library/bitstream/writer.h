// SPDX-License-Identifier: BSD-2-Clause
// Frame writer: headers in their ring of slots, main data, ancillary fill,
// and the finished bytes handed to the caller.
#pragma once
#include <cstddef>
#include <cstdint>

#include "../quantize/granule.h"
#include "tables.h"

struct virn_state;

namespace virn {

constexpr int MAX_HEADER_BUF = 256;
constexpr int BIT_BUFFER_SIZE = 16384;

struct header_slot {
    int32_t insert_at_bit;  // stream position (in total_bits) of the slot's bytes
    int32_t fill_bits;
    uint8_t bytes[40];
};

// A stretch of raw (tag) bytes among the bytes still to be handed out, in
// bytes counted from the start of the output; the music CRC skips them.
struct raw_run {
    int64_t begin, end;
};
constexpr int RAW_RUNS = 8;

struct bit_buffer {
    uint8_t* buf;  // BIT_BUFFER_SIZE bytes, owned by the state (grown only
                   // while bytes wait behind a lead handed out in pieces)
    int32_t buf_size;
    int32_t total_bits;  // stream position: bits that entered buf since init or
                         // the last wrap, raw bytes not counted
    int32_t byte_pos;    // byte being filled; -1 when empty
    int32_t free_bits;   // bits still free in that byte
    header_slot header[MAX_HEADER_BUF];
    int header_fill_index;
    int header_write_index;
    int ancillary_toggle;
    uint16_t music_crc;

    // Bytes handed out ahead of everything in buf (the ID3v2 tag), owned.
    uint8_t* lead;
    size_t lead_size;
    size_t lead_taken;
    // Set once the lead did not fit the caller's room: from then on buf grows
    // to queue what waits, and copies hand out what fits, keeping one byte of
    // the room free so that a later copy of the same call finds room.
    int pieces;
    int finished;    // the stream was finished and no frame followed yet
    int64_t handed;  // bytes of buf handed out so far
    raw_run raw[RAW_RUNS];
    int raw_count;
};

// Main-data writer. Bits gather in a 64-bit accumulator and go into buf four
// bytes at a time while the next header insertion point and the end of buf
// are further away than the write (room); a write that reaches either goes
// byte by byte, inserting the header slot due at the byte it opens, or sets
// full when that byte does not fit, after which nothing more is written.
struct main_writer {
    bit_buffer* bs;
    int header_bytes;   // bytes of one slot to insert (header + side information)
    bool allow_insert;  // header slots are inserted when their byte opens
    bool full;          // a byte did not fit; nothing more is written
    bool bad_value;     // a value outside the range of its code table
    int bits;           // main-data bits written, counted up to the last sync
    uint64_t acc;       // bits not yet in buf, right-aligned (acc_bits of them,
                        // the open byte's included; higher bits are stale)
    int acc_bits;       // below 32 between writes
    int32_t out;        // byte of buf that acc's first bit belongs to
    int32_t room;       // bits the accumulator may still take; -1 once full
    int32_t room_at_load;
};

// A writer over bs starting at its current position.
main_writer start_main_writer(bit_buffer* bs, int header_bytes, bool allow_insert);
// Takes the position (and the room) from bs again, after bs changed.
void load_main_writer(main_writer& w);
// Puts the accumulated bits into buf and brings bs's position, total_bits and
// w.bits up to date; the writer may go on writing after it.
void sync_main_writer(main_writer& w);
// The byte-by-byte write of put_main_bits, for writes that do not fit room.
void put_main_bits_near(main_writer& w, uint32_t value, int n);

inline void store_be32(uint8_t* p, uint32_t word) {
    p[0] = static_cast<uint8_t>(word >> 24);
    p[1] = static_cast<uint8_t>(word >> 16);
    p[2] = static_cast<uint8_t>(word >> 8);
    p[3] = static_cast<uint8_t>(word);
}

// value (below 2^n, n <= 32) into the accumulator; n must not exceed room.
inline void put_clean_bits_in_room(main_writer& w, uint32_t value, int n) {
    w.room -= n;
    w.acc = (w.acc << n) | value;
    w.acc_bits += n;
    if (w.acc_bits >= 32) {
        w.acc_bits -= 32;
        store_be32(w.bs->buf + w.out, static_cast<uint32_t>(w.acc >> w.acc_bits));
        w.out += 4;
    }
}

// Low n bits of value (n <= 32), most significant first.
inline void put_main_bits(main_writer& w, uint32_t value, int n) {
    if (n > w.room)
        put_main_bits_near(w, value, n);
    else
        put_clean_bits_in_room(w, static_cast<uint32_t>(value & ((uint64_t{1} << n) - 1)), n);
}

// Result of a writer call that would have run past the end of buf; the
// writer is left as it was before the call.
constexpr int WRITER_BUFFER_FULL = -5;

// The header fields of the frame being written and its length's inputs.
struct frame_format {
    frame_size_inputs size;  // bitrate, padding, output rate and layout
    int sampling_frequency;  // 0..2
    int channels_out;
    int crc_protection;
    int stereo_mode;
    int mode_extension;
    int copy_bit;
    int original_bit;
    int emphasis;
};

// What the writer reads, and keeps in step, besides its buffer.
struct writer_context {
    frame_format format;
    const sfb_bounds* sfb;
    side_info* side;              // main_data_begin follows the bytes written
    int* reservoir_bits;          // the reservoir's fill, reset with the flush
    const virn_state* report_to;  // where errors go (virn_report_error)
};

// 0, or -2 when the byte storage cannot be obtained.
int init_bit_buffer(bit_buffer* bs);
void free_bit_buffer(bit_buffer* bs);
// 0; -1 when the header ring is full or a granule record cannot be coded;
// WRITER_BUFFER_FULL. On failure nothing of the frame is written.
int format_frame(bit_buffer* bs, const writer_context& c, int bits_per_frame,
                 int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]);
// Ancillary bits still needed to complete the last formatted frame; the
// stream's byte count once that is done goes to total_bytes (may be NULL).
int bits_to_flush(const bit_buffer& bs, const writer_context& c, int* total_bytes);
// Completes the last frame and empties the reservoir: 0; -1 when the pending
// flush length is negative; WRITER_BUFFER_FULL.
int finish_bit_buffer(bit_buffer* bs, const writer_context& c);
// On a finished buffer (after finish_bit_buffer, its bytes taken): the next
// frame's header goes bytes further on, and the reservoir holds those bytes,
// so that the next frames' main data starts with them. A stream cut in pieces
// this way gets those bytes put into the end of the piece before.
void reserve_before_next_header(bit_buffer* bs, const writer_context& c, int bytes);
// Moves the finished bytes to dest: their count, 0 when none, -1 when
// dest_size is non-zero and too small (nothing is taken). dest_size 0 means
// large enough. A lead goes first; when it and the bytes in buf do not fit
// together, it goes out in pieces (see bit_buffer::pieces), and the bytes
// behind it follow in order; the music CRC then skips the raw bytes by
// itself. After finish_bit_buffer copies are all or nothing again (-1).
int take_output_bytes(bit_buffer* bs, unsigned char* dest, int dest_size, int update_crc);
// 0, or WRITER_BUFFER_FULL (reported to report_to).
int append_raw_byte(bit_buffer* bs, int side_info_bytes, int byte, const virn_state* report_to);
// Hands size bytes (malloc'd; the writer takes them over) out ahead of the
// bytes in buf. 0; -1 when buf or an earlier lead still holds bytes (the
// bytes then stay the caller's and nothing changes).
int set_output_lead(bit_buffer* bs, uint8_t* bytes, size_t size);
// Bytes waiting to be handed out: the lead's rest, and once the lead went
// out in pieces the bytes queued behind it.
size_t pending_lead_bytes(const bit_buffer* bs);

}  // namespace virn
