// Frame writer: headers in their ring of slots, main data, ancillary fill,
// and the finished bytes handed to the caller.
#pragma once
#include <cstdint>

#include "../quantize/granule.h"

struct virn_config;
struct virn_state;

constexpr int MAX_HEADER_BUF = 256;
constexpr int BIT_BUFFER_SIZE = 16384;

struct header_slot {
    int32_t insert_at_bit;  // stream position (in total_bits) of the slot's bytes
    int32_t fill_bits;
    uint8_t bytes[40];
};

struct bit_buffer {
    uint8_t* buf;  // BIT_BUFFER_SIZE bytes, owned by the state
    int32_t buf_size;
    int32_t total_bits;  // bits that entered buf since init or the last wrap
    int32_t byte_pos;    // byte being filled; -1 when empty
    int32_t free_bits;   // bits still free in that byte
    header_slot header[MAX_HEADER_BUF];
    int header_fill_index;
    int header_write_index;
    int ancillary_toggle;
    uint16_t music_crc;
};

// Result of a writer call that would have run past the end of buf; the
// writer is left as it was before the call.
constexpr int WRITER_BUFFER_FULL = -5;

// 0, or -2 when the byte storage cannot be obtained.
int init_bit_buffer(virn_state* state);
void free_bit_buffer(virn_state* state);
// 0; -1 when the header ring is full or a granule record cannot be coded;
// WRITER_BUFFER_FULL. On failure nothing of the frame is written.
int format_frame(virn_config* cfg, int bits_per_frame, int32_t quantized_spectrum[2][2][576],
                 scalefactors sf[2][2]);
// Ancillary bits still needed to complete the last formatted frame; the
// stream's byte count once that is done goes to total_bytes (may be NULL).
int bits_to_flush(virn_config* cfg, int* total_bytes);
// Completes the last frame and empties the reservoir: 0; -1 when the pending
// flush length is negative; WRITER_BUFFER_FULL.
int finish_bit_buffer(virn_config* cfg);
// Moves the finished bytes to dest: their count, 0 when none, -1 when
// dest_size is non-zero and too small (nothing is taken). dest_size 0 means
// large enough.
int take_output_bytes(virn_state* state, unsigned char* dest, int dest_size, int update_crc);
// 0, or WRITER_BUFFER_FULL.
int append_raw_byte(virn_config* cfg, int byte);
