// Temporary stand-ins for the frame writer and the CBR loop until those
// stages land: a writer that counts one finished byte per frame byte and a
// loop that codes nothing.
#include <cstdlib>
#include <cstring>

#include "state.h"

void init_quantizer(virn_config*) {}

void encode_frame_cbr(virn_config*, const double[2][2], const double[2], double[2][2][576],
                      const masking_ratio[2][2], int32_t[2][2][576], scalefactors[2][2]) {}

int init_bit_buffer(virn_state* state) {
    state->bs.buf = static_cast<uint8_t*>(std::calloc(BIT_BUFFER_SIZE, 1));
    if (!state->bs.buf) return -2;
    state->bs.buf_size = BIT_BUFFER_SIZE;
    state->bs.byte_pos = -1;
    return 0;
}

void free_bit_buffer(virn_state* state) {
    std::free(state->bs.buf);
    state->bs.buf = nullptr;
}

int format_frame(virn_config* cfg, int bits_per_frame, int32_t[2][2][576], scalefactors[2][2]) {
    cfg->state->bs.byte_pos += bits_per_frame / 8;
    return 0;
}

void finish_bit_buffer(virn_config*) {}

int take_output_bytes(virn_state* state, unsigned char* dest, int dest_size, int) {
    int count = state->bs.byte_pos + 1;
    if (count <= 0) return 0;
    if (dest_size != 0 && dest_size < count) return -1;
    std::memset(dest, 0x5A, count);
    state->bs.byte_pos = -1;
    return count;
}

int append_raw_byte(virn_config* cfg, int) {
    cfg->state->bs.byte_pos += 1;
    return 0;
}
