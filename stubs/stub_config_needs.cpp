// Temporary stand-ins for the bit buffer set-up, the stream start and the
// resampler release, until their stages land.
#include <cstdlib>

#include "state.h"

int init_bit_buffer(virn_state* state) {
    state->bs.buf = static_cast<uint8_t*>(calloc(BIT_BUFFER_SIZE, 1));
    if (!state->bs.buf) return -2;
    state->bs.buf_size = BIT_BUFFER_SIZE;
    state->bs.byte_pos = -1;
    return 0;
}

void free_bit_buffer(virn_state* state) {
    free(state->bs.buf);
    state->bs.buf = nullptr;
}

int virn_start_stream(virn_config* cfg) {
    cfg->frames_encoded = 0;
    return 0;
}

void free_resampler(virn_config* cfg) {
    resampler_state& r = cfg->state->resample;
    free(r.resample_filters);
    r.resample_filters = nullptr;
    for (float*& h : r.resample_history) {
        free(h);
        h = nullptr;
    }
}
