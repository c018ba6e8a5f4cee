// SPDX-License-Identifier: BSD-2-Clause
// The encoder's internal state: one zero-filled block owned by a virn_config.
// Members are grouped by the stage that owns them; a stage reads others'
// members but writes only its own.
#pragma once
#include <cstdint>

#include "analysis/ath.h"
#include "analysis/fft.h"
#include "analysis/filterbank.h"
#include "analysis/psy_model.h"
#include "analysis/replaygain.h"
#include "bitstream/tables.h"
#include "bitstream/writer.h"
#include "cpu.h"
#include "preset_tuning.h"
#include "quantize/granule.h"
#include "quantize/huffman.h"
#include "quantize/quantize.h"
#include "quantize/reservoir.h"
#include "resample.h"
#include "tags/tags.h"
#include "virn.h"

namespace virn {

struct thread_pool;  // threads.cpp

// First word of a resolved state.
constexpr int32_t VIRN_CHECK_VALUE = -487877;

// Samples per channel the frame buffer holds: below the analysis need
// (at most 2014) before a fill, plus at most one frame (1152) per fill.
constexpr int FRAME_BUFFER_SAMPLES = 4096;

// The frame buffer at a stream's start: the encoder delay less the
// filterbank's own (silence) buffered, and the delay and one frame owed.
constexpr int START_SAMPLES_BUFFERED = 576 - 48;
constexpr int START_SAMPLES_OWED = 576 + 1152;

// VBR tuning record (parameter resolution; read by the VBR loops).
struct vbr_tuning {
    int vbr_noise_measure;
    double vbr_mask_adjust_db;
    int vbr_adjust_flag;
};

struct virn_state_fields {
    int32_t check_value;  // must stay the first member
    virn_report_fn message_callback;
    virn_report_fn debug_callback;
    virn_report_fn error_callback;
    int cpu_features;  // CPU_* bits
    virn_config* config;

    // Parameter resolution.
    int channels_in;
    int channels_out;
    int granules_per_frame;
    int frame_length_copy;
    int coding_kind;
    float resample_ratio;
    int sampling_frequency;
    int bitrate_index;
    int vbr_min_index;
    int vbr_max_index;
    double lowpass_start, lowpass_stop, highpass_start, highpass_stop;  // fractions of Nyquist
    int lowpass_band;   // first subband fully removed; 32 none
    int highpass_band;  // last subband fully removed; -1 none
    int lowpass_first, lowpass_last, highpass_first, highpass_last;
    double lowpass_gain[32];
    double highpass_gain[32];
    sfb_bounds sfb;
    int side_info_bytes;  // header + side information (+ 2 with CRC)
    int is_mpeg1;
    int code_sfb21;
    int huffman_search;
    int noise_shaping_stop;
    int noise_shaping;
    int quantize_xr34;
    int psymodel_on;
    int noise_shaping_amp;
    int filter_type;
    float athaa_sensitivity_factor;
    int kz_on;  // alternative psychoacoustic tuning
    int kz_safe_joint;
    double kz_gain_bass, kz_gain_alto, kz_gain_treble, kz_gain_sfb21;
    int current_noise_kind;
    ath_record* ath;
    vbr_tuning* vbr;
    psy_tuning* psy_tune;
    preset_tuning tuning;

    // Encode entry points: samples waiting to be encoded.
    float frame_buffer[2][FRAME_BUFFER_SAMPLES];
    int samples_buffered;
    int samples_owed;
    int flushing;         // 1 while virn_flush pushes silence through the buffer
    int encoding_began;   // 1 once an encode or flush call took samples: a second
                          // resolution would break the stream, so it is refused
    int stream_ended;     // 1 from virn_flush to the next virn_start_stream: encode
                          // and flush calls are refused meanwhile
    int stream_open;      // 1 from a stream's start to its flush (either kind): a
                          // new stream may start only once it is 0
    float* in_buffer[2];  // conversion scratch of virn_encode_int and the flush's
                          // silence; malloc'd, grown on demand, freed by virn_destroy
    int in_buffer_size;   // samples per channel in each in_buffer array

    // Frame driver.
    int frame_init_done;
    int padding_remainder;
    int padding_lag;
    int padding_bit;     // of the frame being coded
    int mode_extension;  // 0 left/right, 2 mid/side
    float pe_history[19];
    int bitrate_mode_histogram[16][5];
    double side_share[2];        // side-channel share per granule, written by the model
    double previous_side_share;  // side_share of the last granule before this frame

    // Stages.
    resampler_state resample;
    filterbank_state filterbank;
    fft_state fft;
    psy_state psy;
    const quantizer_tables* quant;  // the process-wide tables, once set up
    huffman_state huffman;
    reservoir_state reservoir;
    side_info l3_side;
    double masking_adjust;
    bit_buffer bs;

    // Loudness analysis of the encoded samples.
    replaygain_results replaygain;

    // Tags: the ID3 settings, the seek table and the reserved header frame.
    id3_tag_state tag;
    seek_table seek;
    int32_t info_frame_size;  // bytes of the reserved Xing/Info frame
    int32_t info_frame_kbps;  // its bitrate, chosen at the reservation
    int32_t tag_frame_count;  // frames recorded for the seek table

    // Encoding in segments on several cores (threads.cpp).
    int thread_setting;         // the count given to virn_set_threads
    int thread_setting_given;   // 0 until then: one thread
    int64_t first_frame_index;  // stream index of the first frame this state encodes
    thread_pool* pool;          // the workers, made at the first frame
};

}  // namespace virn

// The public header names this record; its members are the library's.
struct virn_state : virn::virn_state_fields {};

namespace virn {

// The stages' read-only inputs, gathered from the configuration and the
// resolved state.

inline ath_settings ath_settings_of(const virn_config* cfg) {
    ath_settings s{};
    s.ath_type = cfg->ath_type;
    s.follows_vbr = cfg->rate_mode != vbr_off && cfg->rate_mode != vbr_abr;
    s.vbr_quality = cfg->vbr_quality;
    s.ath_lower = cfg->ath_lower;
    s.alt_tuning = cfg->state && cfg->state->kz_on;
    s.no_ath = cfg->no_ath;
    s.output_rate = cfg->output_rate;
    return s;
}

inline frame_size_inputs frame_size_of(const virn_config* cfg) {
    const virn_state* s = cfg->state;
    frame_size_inputs f{};
    f.version_flag = cfg->version_flag;
    f.bitrate_index = s->bitrate_index;
    f.free_kbps = cfg->cbr_kbps;
    f.output_rate = cfg->output_rate;
    f.padding_bit = s->padding_bit;
    f.side_info_bytes = s->side_info_bytes;
    f.granules_per_frame = s->granules_per_frame;
    return f;
}

inline filterbank_inputs filterbank_inputs_of(const virn_state* s) {
    filterbank_inputs in{};
    in.granules_per_frame = s->granules_per_frame;
    in.channels_out = s->channels_out;
    in.wide = (s->cpu_features & CPU_AVX2) != 0;
    in.filter_type = s->filter_type;
    in.lowpass_band = s->lowpass_band;
    in.highpass_band = s->highpass_band;
    in.lowpass_first = s->lowpass_first;
    in.lowpass_last = s->lowpass_last;
    in.highpass_first = s->highpass_first;
    in.highpass_last = s->highpass_last;
    in.lowpass_gain = s->lowpass_gain;
    in.highpass_gain = s->highpass_gain;
    in.side = &s->l3_side;
    return in;
}

inline quantizer_choice quantizer_of(const virn_state* s) {
    return quantizer_choice{s->quant, s->quantize_xr34, (s->cpu_features & CPU_AVX2) != 0};
}

inline huffman_context huffman_context_of(const virn_state* s) {
    return huffman_context{&s->huffman, &s->sfb, quantizer_of(s), s->is_mpeg1,
                           s->noise_shaping_amp};
}

inline reservoir_settings reservoir_settings_of(const virn_config* cfg) {
    const virn_state* s = cfg->state;
    reservoir_settings r{};
    r.version_flag = cfg->version_flag;
    r.output_rate = cfg->output_rate;
    r.strict_iso = cfg->strict_iso;
    r.no_reservoir = cfg->no_reservoir;
    r.granules_per_frame = s->granules_per_frame;
    r.channels_out = s->channels_out;
    return r;
}

inline psy_context psy_context_of(const virn_config* cfg) {
    virn_state* s = cfg->state;
    psy_context c{};
    c.psy = &s->psy;
    c.fft = &s->fft;
    c.ath = s->ath;
    c.psy_tune = s->psy_tune;
    c.current_noise_kind = &s->current_noise_kind;
    c.sfb = &s->sfb;
    c.tuning = &s->tuning;
    c.reservoir = &s->reservoir;
    c.ath_curve = ath_settings_of(cfg);
    c.output_rate = cfg->output_rate;
    c.channels_out = s->channels_out;
    c.stereo_mode = cfg->stereo_mode;
    c.rate_mode = cfg->rate_mode;
    c.vbr_quality = cfg->vbr_quality;
    c.ath_type = cfg->ath_type;
    c.short_block_mode = cfg->short_block_mode;
    c.athaa_loudness = cfg->athaa_loudness;
    c.ms_fix = cfg->ms_fix;
    c.ath_lower = cfg->ath_lower;
    c.experimental_x = cfg->experimental_x;
    c.kz_on = s->kz_on;
    c.kz_safe_joint = s->kz_safe_joint;
    c.wide = (s->cpu_features & CPU_AVX2) != 0;
    c.masking_adjust = s->masking_adjust;
    return c;
}

// The current frame's budget, for the stages that read the whole state.
inline void frame_bit_budget(const virn_config* cfg, int* bits_per_frame, int* mean_bits) {
    frame_bit_budget(frame_size_of(cfg), bits_per_frame, mean_bits);
}

inline frame_format frame_format_of(const virn_config* cfg) {
    const virn_state* s = cfg->state;
    frame_format f{};
    f.size = frame_size_of(cfg);
    f.sampling_frequency = s->sampling_frequency;
    f.channels_out = s->channels_out;
    f.crc_protection = cfg->crc_protection;
    f.stereo_mode = cfg->stereo_mode;
    f.mode_extension = s->mode_extension;
    f.copy_bit = cfg->copy_bit;
    f.original_bit = cfg->original_bit;
    f.emphasis = cfg->emphasis;
    return f;
}

// The writer's view of the current frame: its header, the bands, and the
// side information and reservoir fill it keeps in step.
inline writer_context writer_context_of(const virn_config* cfg) {
    virn_state* s = cfg->state;
    return writer_context{frame_format_of(cfg), &s->sfb, &s->l3_side, &s->reservoir.ResvSize, s};
}

}  // namespace virn
