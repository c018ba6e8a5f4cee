// Temporary stand-ins for the stages the frame driver and the encode entry
// points call, until those stages are merged. They keep just enough state
// for the driver's own tests: a resolved 44.1 kHz-style set-up, a model that
// finds nothing, a silent filterbank, and a writer that counts one finished
// byte per frame byte. Delete this file when the real stages land.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "resample.h"
#include "state.h"
#include "tags/tags.h"

extern "C" {

// Both blocks come zero-filled, so only the non-zero defaults are written. output_rate and
// cbr_kbps stay 0, which virn_resolve_params takes as a request to choose them.
virn_config* virn_create(void) {
    virn_config* cfg = static_cast<virn_config*>(std::calloc(1, sizeof(virn_config)));
    if (!cfg) return nullptr;
    cfg->state = static_cast<virn_state*>(std::calloc(1, sizeof(virn_state)));
    if (!cfg->state) {
        std::free(cfg);
        return nullptr;
    }
    cfg->sample_count = 0xFFFFFFFFu;
    cfg->channel_count = 2;
    cfg->input_rate = 44100;
    cfg->write_info_tag = 1;
    cfg->quality_level = -1;
    cfg->stereo_mode = NOT_SET;
    cfg->original_bit = 1;
    cfg->padding_mode = 2;
    cfg->vbr_quality = 4;
    cfg->abr_kbps = 128;
    cfg->ath_type = -1;
    cfg->athaa_type = -1;
    cfg->athaa_loudness = -1;
    cfg->short_block_mode = -1;
    cfg->temporal_masking = -1;
    cfg->lowpass_width_hz = -1;
    cfg->highpass_width_hz = -1;
    cfg->library_owned = 1;
    virn_state* s = cfg->state;
    s->resample_ratio = 1.0f;
    s->samples_owed = 1728;
    s->samples_buffered = 528;
    s->masking_adjust = 1.0;
    return cfg;
}

// Returns -3 and frees nothing if the check value does not match. The resampler buffers are
// reached through cfg->state, so they are released before the state, and the state before the
// config.
int virn_destroy(virn_config* cfg) {
    if (!cfg || !cfg->state || cfg->state->check_value != VIRN_CHECK_VALUE) return -3;
    virn_state* s = cfg->state;
    free_resampler(cfg);
    std::free(s->in_buffer[0]);
    std::free(s->in_buffer[1]);
    std::free(s->ath);
    std::free(s->bs.buf);
    std::free(s);
    std::free(cfg);
    return 0;
}

// The steps depend on each other: channel count, rate and bitrate must be settled before the
// ratio, and the ratio before the stereo mode.
int virn_resolve_params(virn_config* cfg) {
    virn_state* s = cfg->state;
    s->config = cfg;
    s->ath = static_cast<ath_record*>(std::calloc(1, sizeof(ath_record)));
    if (!s->ath) return -2;
    s->channels_in = cfg->channel_count;
    // Mono input overrides the requested mode, while two-channel input can still be reduced to one
    // output channel by asking for MONO.
    if (s->channels_in == 1) cfg->stereo_mode = MONO;
    s->channels_out = cfg->stereo_mode == MONO ? 1 : 2;
    if (cfg->output_rate == 0)
        cfg->output_rate =
            round_up_samplerate(static_cast<int>(std::lround(0.97 * cfg->input_rate)));
    if (cfg->cbr_kbps == 0) cfg->cbr_kbps = 128;
    // Rates up to 24000 Hz get one granule, so a frame holds 576 samples instead of 1152.
    s->granules_per_frame = cfg->output_rate <= 24000 ? 1 : 2;
    cfg->encoder_delay = 576;
    cfg->frame_samples = 576 * s->granules_per_frame;
    s->resample_ratio = static_cast<float>(cfg->input_rate) / cfg->output_rate;
    // This is the 16-bit PCM bitrate over the coded bitrate. Stereo at 44100 Hz and 128 kbps gives
    // 1411200 / 128000 = 11.025 and so JOINT_STEREO, while 192 kbps gives 7.35 and STEREO.
    cfg->target_ratio = cfg->output_rate * 16.0f * s->channels_out / (1000.0f * cfg->cbr_kbps);
    if (cfg->stereo_mode == NOT_SET)
        cfg->stereo_mode = cfg->target_ratio >= 8.0f ? JOINT_STEREO : STEREO;
    // This lookup also receives version_flag to fill in, so it has to come before the bitrate
    // lookup and the table choice that read it.
    s->sampling_frequency = lookup_samplerate_index(cfg->output_rate, &cfg->version_flag);
    if (s->sampling_frequency < 0) return -1;
    s->bitrate_index = lookup_bitrate_index(cfg->cbr_kbps, cfg->version_flag);
    if (s->bitrate_index < 0) return -1;
    init_bit_buffer(s);
    // Each group has three rows. Flag 1 with index 2 selects row 5, and flag 0 with index 1 below
    // 16000 Hz selects row 7.
    int table = 3 * cfg->version_flag + (cfg->output_rate < 16000 ? 6 : 0) + s->sampling_frequency;
    s->sfb = sfb_table[table];
    if (cfg->version_flag == 1)
        s->side_info_bytes = s->channels_out == 2 ? 36 : 21;
    else
        s->side_info_bytes = s->channels_out == 2 ? 21 : 13;
    virn_start_stream(cfg);
    s->is_mpeg1 = cfg->version_flag == 1;
    // Written after the last error return; virn_destroy compares against it.
    s->check_value = VIRN_CHECK_VALUE;
    s->psymodel_on = 1;
    s->athaa_sensitivity_factor = 1.0f;
    if (cfg->athaa_loudness < 0) cfg->athaa_loudness = 2;
    return 0;
}

// The argument list is used up here, so each caller makes its own and ends it afterwards. Without
// a callback the text goes to stderr and is flushed at once.
static void report_to(virn_report_fn fn, const char* format, va_list args) {
    if (fn) {
        fn(format, args);
    } else {
        std::vfprintf(stderr, format, args);
        std::fflush(stderr);
    }
}

void virn_report(const virn_state* state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report_to(state ? state->message_callback : nullptr, format, args);
    va_end(args);
}

void virn_report_error(const virn_state* state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report_to(state ? state->error_callback : nullptr, format, args);
    va_end(args);
}

}  // extern "C"

// The masking ratios are not written, so callers keep whatever those arrays held.
int psy_model(virn_config* cfg, const float* const[2], int, double*, double*, masking_ratio[2][2],
              masking_ratio[2][2], double pe_lr[2], double pe_ms[2], double energy[4],
              int block_type[2]) {
    (void)cfg;
    for (int c = 0; c < 2; ++c) {
        pe_lr[c] = pe_ms[c] = 700.0;
        block_type[c] = 0;
    }
    for (int c = 0; c < 4; ++c) energy[c] = 0.0;
    return 0;
}

void filterbank_mdct(virn_state*, const float*, const float*, double xr[2][2][576]) {
    // xr is a pointer inside the function, so sizeof(xr) would not give the array size and the
    // dimensions are spelled out.
    std::memset(xr, 0, sizeof(double) * 2 * 2 * 576);
}

void init_quantizer(virn_config*) {}

// The quantised values and scalefactors stay untouched; format_frame ignores them as well.
void encode_frame_cbr(virn_config*, const double[2][2], const double[2], double[2][2][576],
                      const masking_ratio[2][2], int32_t[2][2][576], scalefactors[2][2]) {}

int init_bit_buffer(virn_state* state) {
    state->bs.buf = static_cast<uint8_t*>(std::calloc(BIT_BUFFER_SIZE, 1));
    if (!state->bs.buf) return -2;
    state->bs.buf_size = BIT_BUFFER_SIZE;
    // byte_pos is the index of the last finished byte, so -1 means empty and the count is byte_pos
    // + 1.
    state->bs.byte_pos = -1;
    return 0;
}

int format_frame(virn_config* cfg, int bits_per_frame, int32_t[2][2][576], scalefactors[2][2]) {
    // Only the position moves. From empty, 3344 bits take it from -1 to 417, which counts as 418
    // bytes.
    cfg->state->bs.byte_pos += bits_per_frame / 8;
    return 0;
}

void finish_bit_buffer(virn_config*) {}

int take_output_bytes(virn_state* state, unsigned char* dest, int dest_size, int) {
    int count = state->bs.byte_pos + 1;
    if (count <= 0) return 0;
    // A dest_size of 0 turns the limit off, so the caller must then guarantee the room. On -1 the
    // count is kept, and the call can be repeated with a larger buffer.
    if (dest_size != 0 && dest_size < count) return -1;
    std::memset(dest, 0x5A, count);
    state->bs.byte_pos = -1;
    return count;
}

// Counts one byte whatever its value, since take_output_bytes fills its output with a fixed
// pattern.
int append_raw_byte(virn_config* cfg, int) {
    cfg->state->bs.byte_pos += 1;
    return 0;
}
