// SPDX-License-Identifier: BSD-2-Clause
// Parameter resolution: turns the requested settings of a virn_config into
// the complete encoder set-up held in its virn_state.
#include "resolve.h"

#include <cmath>
#include <cstdlib>

#include "bitstream/tables.h"
#include "bitstream/writer.h"
#include "cpu.h"
#include "mpeg/frame.h"
#include "numeric.h"
#include "state.h"

namespace virn {

namespace {

constexpr double PI = 3.14159265358979323846;

// Masking adjustment in dB by vbr_quality, for the new VBR quantizer by noise
// measure (A: below 6, B: 6 and more, C: measure 1, D: measure 0).
const float mask_adjust_a[10] = {-2.0f, -1.0f, -0.66f, -0.33f, 0.0f,
                                 0.33f, 0.66f, 1.0f,   1.33f,  1.66f};
const float mask_adjust_b[10] = {-6.0f, -4.75f, -3.5f, -2.25f, -1.0f,
                                 0.25f, 1.5f,   2.75f, 4.0f,   5.25f};
const float mask_adjust_c[10] = {-2.0f, -1.4f, -0.7f, 0.0f, 0.7f, 1.5f, 2.3f, 3.1f, 4.0f, 5.0f};
const float mask_adjust_d[10] = {-1.0f, -0.6f, -0.3f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
// The same for the old VBR loop, with the default (E) and alternative (F) model.
const double mask_adjust_e[10] = {-2.0, -1.0, -0.66, -0.33, 0.0, 0.33, 0.66, 1.0, 1.33, 1.66};
const double mask_adjust_f[10] = {-4.0, -3.0, -2.0, -1.0, 0.0, 0.7, 1.4, 2.1, 2.8, 3.5};

// Compression ratio in force for VBR, by vbr_quality.
const double vbr_quality_ratio[10] = {5.7, 6.5, 7.3, 8.2, 9.1, 10.0, 11.0, 12.0, 13.0, 14.0};

// Noise measure of the new VBR quantizer, by experimental_x 0..4.
const int vbr_noise_measures[5] = {2, 1, 0, 3, 6};

// vbr_quality as a table index; the setter keeps it in 0..9, a client writing
// the field directly might not.
int quality_index(int vbr_quality) {
    if (vbr_quality < 0) return 0;
    if (vbr_quality > 9) return 9;
    return vbr_quality;
}

// Bitrate in kbit/s that a compression ratio gives at the output rate.
double ratio_to_kbps(const virn_config* cfg, const virn_state* s, double ratio) {
    return cfg->output_rate * 16.0 * s->channels_out / (1000.0 * ratio);
}

// Compression ratio of a bitrate in kbit/s at the output rate.
double kbps_to_ratio(const virn_config* cfg, const virn_state* s, int kbps) {
    return cfg->output_rate * 16.0 * s->channels_out / (1000.0 * kbps);
}

// Signed 6-bit field of the alternative tuning bits (quarter dB steps).
int tuning_offset(int bits, int shift) {
    int v = (bits >> shift) & 63;
    return v >= 32 ? v - 64 : v;
}

template <typename T>
bool allocate_if_absent(T*& record) {
    if (!record) record = static_cast<T*>(calloc(1, sizeof(T)));
    return record != nullptr;
}

void setup_alternative_tuning(virn_config* cfg, virn_state* s) {
    int bits = cfg->psy_tuning_bits;
    s->kz_on = 1;
    s->kz_safe_joint = (bits >> 1) & 1;
    for (float& pe : s->pe_history) pe = 700.0f;
    if (cfg->ath_type == -1) cfg->ath_type = 4;
    int bass = tuning_offset(bits, 2);
    int alto = tuning_offset(bits, 8);
    int treble = tuning_offset(bits, 14);
    int sfb21 = tuning_offset(bits, 20);
    s->kz_gain_bass = std::pow(10.0, bass * 0.25 * 0.1);
    s->kz_gain_alto = std::pow(10.0, alto * 0.25 * 0.1);
    s->kz_gain_treble = std::pow(10.0, treble * 0.25 * 0.1);
    s->kz_gain_sfb21 = std::pow(10.0, (treble + sfb21) * 0.25 * 0.1);
}

void setup_rate_mode(virn_config* cfg, virn_state* s) {
    s->psy_tune->vbr_psy_on = 0;
    if (cfg->rate_mode == vbr_mt) cfg->rate_mode = vbr_mtrh;
    int q = quality_index(cfg->vbr_quality);
    int code_sfb21 = (cfg->experimental_y == 0 && cfg->output_rate > 44000) ? 1 : 0;

    switch (cfg->rate_mode) {
        case vbr_mtrh: {
            if (cfg->ath_type < 0) cfg->ath_type = 4;
            if (cfg->quality_level < 0) cfg->quality_level = 2;
            if (cfg->quality_level > 7) {
                cfg->quality_level = 7;
                virn_report_error(s, "VBR needs a psymodel, switching to quality level 7\n");
            }
            if (cfg->tonality_limit_hz < 1)
                cfg->tonality_limit_hz = round_to_int(cfg->output_rate * 0.42);
            s->psy_tune->vbr_psy_on = 1;
            int x = cfg->experimental_x;
            int measure = (x >= 0 && x <= 4) ? vbr_noise_measures[x] : 2;
            vbr_tuning* v = s->vbr;
            v->vbr_noise_measure = measure;
            if (measure == 1) {
                v->vbr_mask_adjust_db = mask_adjust_c[q];
                v->vbr_adjust_flag = 0;
            } else if (measure == 0) {
                v->vbr_mask_adjust_db = mask_adjust_d[q];
                v->vbr_adjust_flag = 0;
                s->psy_tune->vbr_psy_on = 0;
            } else if (measure < 6) {
                v->vbr_mask_adjust_db = mask_adjust_a[q];
                v->vbr_adjust_flag = 1;
            } else {
                v->vbr_mask_adjust_db = mask_adjust_b[q];
                v->vbr_adjust_flag = 1;
            }
            s->code_sfb21 = code_sfb21;
            s->ath->ath_adjust_type = cfg->athaa_type < 0 ? 3 : cfg->athaa_type;
            break;
        }
        case vbr_rh:
            if (s->kz_on) {
                s->vbr->vbr_mask_adjust_db = mask_adjust_f[q];
            } else {
                s->vbr->vbr_mask_adjust_db = mask_adjust_e[q];
                s->psy_tune->vbr_psy_on = 1;
            }
            if (cfg->ath_type == -1) cfg->ath_type = 4;
            s->ath->ath_adjust_type = cfg->athaa_type < 0 ? 3 : cfg->athaa_type;
            s->code_sfb21 = code_sfb21;
            if (cfg->quality_level > 5) cfg->quality_level = 5;
            if (cfg->quality_level < 0) cfg->quality_level = 2;
            break;
        default:  // vbr_off, vbr_abr
            if (cfg->ath_type == -1) cfg->ath_type = 2;
            s->ath->ath_adjust_type = cfg->athaa_type < 0 ? 0 : cfg->athaa_type;
            s->code_sfb21 = 0;
            if (cfg->quality_level < 0) cfg->quality_level = 5;
            break;
    }
}

// Cosine gain of a subband at f inside a transition band of the given width
// that starts at edge (lowpass: its start; highpass: its stop).
double transition_gain(double edge, double f, double width) {
    return std::cos((edge - f) * (PI / 2) / width);
}

}  // namespace

double bandwidth_for_bitrate(int bitrate, int rate, double factor) {
    double side_bits;
    int frame_length;
    if (rate >= 32000) {
        side_bits = factor == 1.0 ? 168 : 288;
        frame_length = 1152;
    } else {
        side_bits = factor == 1.0 ? 104 : 168;
        frame_length = 576;
    }
    // Side information per second, truncated, off the bitrate; the result is
    // taken as unsigned, as a too small bitrate wraps to a large one.
    int64_t side_per_second = static_cast<int64_t>(side_bits * rate / frame_length);
    uint32_t br_bits = static_cast<uint32_t>(static_cast<int64_t>(bitrate) - side_per_second);
    double br = br_bits;
    if (factor >= 2.0) br = br / (1.75 + 0.25 * (factor - 2.0));
    br *= 0.5;
    double f = br / std::log10(br * 0.004425);
    if (f > 18400) f = (f - 18400) * 0.25 + 18400;
    double nyquist = 0.5 * rate;
    return f < nyquist ? f : nyquist;
}

void design_filter_bands(virn_config* cfg) {
    virn_state* s = cfg->state;

    s->lowpass_first = 0;
    s->lowpass_last = -1;
    if (s->lowpass_start > 0) {
        int first = 999, last = -1;
        for (int b = 0; b < 32; ++b) {
            double f = b / 31.0;
            s->lowpass_gain[b] = 1.0;
            if (f >= s->lowpass_stop) {
                s->lowpass_gain[b] = 0.0;
                if (b < s->lowpass_band) s->lowpass_band = b;
            }
            if (s->lowpass_start < f && f < s->lowpass_stop) {
                if (b < first) first = b;
                if (b > last) last = b;
                s->lowpass_gain[b] =
                    transition_gain(s->lowpass_start, f, s->lowpass_stop - s->lowpass_start);
            }
        }
        // Place the edges on the subband grid.
        s->lowpass_start = first == 999 ? (s->lowpass_band - 0.75) / 31.0 : (first - 0.75) / 31.0;
        s->lowpass_stop = s->lowpass_band / 31.0;
        if (first != 999) {
            s->lowpass_first = first;
            s->lowpass_last = last;
        }
        for (int b = s->lowpass_first; b <= s->lowpass_last; ++b)
            s->lowpass_gain[b] =
                transition_gain(s->lowpass_start, b / 31.0, s->lowpass_stop - s->lowpass_start);
    }

    if (s->highpass_stop > 0 && s->highpass_stop < 0.675 / 31.0) {
        s->highpass_start = s->highpass_stop = 0.0;
        virn_report(s, "Warning: highpass filter disabled.  highpass frequency too small\n");
    }

    s->highpass_first = 0;
    s->highpass_last = -1;
    if (s->highpass_stop > 0) {
        int first = 999, last = -1;
        for (int b = 0; b < 32; ++b) {
            double f = b / 31.0;
            s->highpass_gain[b] = 1.0;
            if (f <= s->highpass_start) {
                s->highpass_gain[b] = 0.0;
                if (b > s->highpass_band) s->highpass_band = b;
            }
            if (s->highpass_start < f && f < s->highpass_stop) {
                if (b < first) first = b;
                if (b > last) last = b;
                s->highpass_gain[b] =
                    transition_gain(s->highpass_stop, f, s->highpass_stop - s->highpass_start);
            }
        }
        s->highpass_start = s->highpass_band / 31.0;
        s->highpass_stop = last == -1 ? (s->highpass_band + 0.75) / 31.0 : (last + 0.75) / 31.0;
        if (last != -1) {
            s->highpass_first = first;
            s->highpass_last = last;
        }
        for (int b = s->highpass_first; b <= s->highpass_last; ++b)
            s->highpass_gain[b] =
                transition_gain(s->highpass_stop, b / 31.0, s->highpass_stop - s->highpass_start);
    }
}

void apply_quality_level(virn_config* cfg) {
    virn_state* s = cfg->state;
    if (cfg->quality_level == 4 || cfg->quality_level == 6 || cfg->quality_level == 8)
        cfg->quality_level -= 1;

    // huffman_search, noise_shaping_stop, noise_shaping, quantize_xr34,
    // psymodel_on, noise_shaping_amp, filter_type; by quality 0..9 (4, 6 and 8
    // were folded onto 3, 5 and 7 above).
    static const int knobs[10][7] = {
        {1, 1, 1, 1, 1, 3, 0}, {1, 1, 1, 1, 1, 2, 0}, {1, 1, 1, 1, 1, 1, 0}, {1, 0, 1, 1, 1, 0, 0},
        {1, 0, 1, 1, 1, 0, 0}, {0, 0, 1, 0, 1, 0, 0}, {0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0},
        {0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
    };
    int q = cfg->quality_level;
    if (q >= 0 && q <= 9) {
        const int* k = knobs[q];
        s->huffman_search = k[0];
        s->noise_shaping_stop = k[1];
        s->noise_shaping = k[2];
        s->quantize_xr34 = k[3];
        s->psymodel_on = k[4];
        s->noise_shaping_amp = k[5];
        s->filter_type = k[6];
    }
    if (cfg->experimental_z & 1) s->noise_shaping = 2;
}

extern "C" VIRN_EXPORT int virn_resolve_params(virn_config* cfg) {
    if (!cfg || !cfg->state) return -3;
    virn_state* s = cfg->state;
    // Resolution rewrites the record and restarts the writer: once samples
    // went in, that would break the stream, so the record stays as it is.
    if (s->check_value == VIRN_CHECK_VALUE && s->encoding_began) return VIRN_ERR_ENCODING_BEGAN;

    // 1. Identity, callbacks, processor features.
    s->check_value = 0;
    s->config = cfg;
    s->message_callback = cfg->message_callback;
    s->debug_callback = cfg->debug_callback;
    s->error_callback = cfg->error_callback;
    s->cpu_features = cpu_feature_bits();

    // Every rate below is derived from the input rate.
    if (cfg->input_rate < 1) return -1;

    // 2. Tuning records.
    if (!allocate_if_absent(s->ath) || !allocate_if_absent(s->vbr) ||
        !allocate_if_absent(s->psy_tune))
        return -2;

    // 3. Channels.
    s->channels_in = cfg->channel_count;
    if (s->channels_in == 1) cfg->stereo_mode = MONO;
    s->channels_out = cfg->stereo_mode == MONO ? 1 : 2;
    if (cfg->stereo_mode == MONO) cfg->force_mid_side = 0;

    // 4-5. Free format is CBR only; plain CBR defaults to ratio 11.025.
    if (cfg->rate_mode != vbr_off) cfg->use_free_format = 0;
    if (cfg->rate_mode == vbr_off && cfg->cbr_kbps == 0 && cfg->target_ratio == 0)
        cfg->target_ratio = 11.025f;

    // 6. A requested ratio decides the CBR bitrate.
    if (cfg->rate_mode == vbr_off && cfg->target_ratio > 0) {
        if (cfg->output_rate == 0)
            cfg->output_rate = round_up_samplerate(round_to_int(0.97 * cfg->input_rate));
        cfg->cbr_kbps = round_to_int(ratio_to_kbps(cfg, s, cfg->target_ratio));
        s->sampling_frequency = lookup_samplerate_index(cfg->output_rate, &cfg->version_flag);
        if (!cfg->use_free_format)
            cfg->cbr_kbps = closest_bitrate(cfg->cbr_kbps, cfg->version_flag);
    }

    // 7. VBR at 320 kbit/s or more is CBR at that bitrate.
    if (cfg->rate_mode != vbr_off && cfg->cbr_kbps >= 320) cfg->rate_mode = vbr_off;

    // 8. Output rate: near the input rate, lowered when the bitrate is small.
    if (cfg->output_rate == 0) {
        cfg->output_rate = round_up_samplerate(round_to_int(0.97 * cfg->input_rate));
        int kbps = 0;
        if (cfg->rate_mode == vbr_off && cfg->cbr_kbps > 0) kbps = cfg->cbr_kbps;
        if (cfg->rate_mode == vbr_abr) kbps = cfg->abr_kbps;
        if (kbps > 0) {
            double ratio = kbps_to_ratio(cfg, s, kbps);
            cfg->target_ratio = static_cast<float>(ratio);
            if (ratio > 13.0)
                cfg->output_rate =
                    round_up_samplerate(round_to_int(kbps * 10000.0 / (16.0 * s->channels_out)));
        }
    }
    // An output rate without a header index stops here, before it enters the
    // filter and bandwidth arithmetic.
    int version_check = 0;
    if (lookup_samplerate_index(cfg->output_rate, &version_check) < 0) return -1;
    // The resampler's filter spans 32 input samples: beyond this ratio either
    // way it no longer band-limits (down) or interpolates (up) the signal.
    if (static_cast<int64_t>(cfg->input_rate) >
            static_cast<int64_t>(cfg->output_rate) * MAX_RESAMPLE_RATIO ||
        static_cast<int64_t>(cfg->input_rate) * MAX_RESAMPLE_RATIO < cfg->output_rate) {
        virn_report_error(s,
                          "Input sample rate %d Hz cannot be resampled to %d Hz: input rates from "
                          "%d to %d Hz can\n",
                          cfg->input_rate, cfg->output_rate,
                          (cfg->output_rate + MAX_RESAMPLE_RATIO - 1) / MAX_RESAMPLE_RATIO,
                          cfg->output_rate * MAX_RESAMPLE_RATIO);
        return -1;
    }

    // 9. Frame layout.
    s->granules_per_frame = cfg->output_rate <= 24000 ? 1 : 2;
    cfg->encoder_delay = 576;
    cfg->frame_samples = 576 * s->granules_per_frame;
    s->frame_length_copy = cfg->frame_samples;
    s->coding_kind = 3;
    s->resample_ratio = static_cast<float>(static_cast<double>(cfg->input_rate) / cfg->output_rate);

    // 10. The compression ratio in force.
    switch (cfg->rate_mode) {
        case vbr_mt:
        case vbr_rh:
        case vbr_mtrh:
            cfg->target_ratio =
                static_cast<float>(vbr_quality_ratio[quality_index(cfg->vbr_quality)]);
            break;
        case vbr_abr:
            cfg->target_ratio = static_cast<float>(kbps_to_ratio(cfg, s, cfg->abr_kbps));
            break;
        default:
            cfg->target_ratio = static_cast<float>(kbps_to_ratio(cfg, s, cfg->cbr_kbps));
            break;
    }

    // 11. Stereo mode.
    if (cfg->stereo_mode == NOT_SET)
        cfg->stereo_mode = cfg->target_ratio >= 8.0f ? JOINT_STEREO : STEREO;
    if (cfg->auto_mid_side && cfg->stereo_mode != MONO && cfg->target_ratio < 6.6f)
        cfg->stereo_mode = STEREO;

    // 12. Default lowpass from the bitrate in force.
    if (cfg->lowpass_hz == 0) {
        double factor = cfg->stereo_mode == MONO           ? 1.0
                        : cfg->stereo_mode == JOINT_STEREO ? 2.0
                                                           : 3.0;
        int bitrate = round_to_int(cfg->output_rate * 16.0 * s->channels_out / cfg->target_ratio);
        cfg->lowpass_hz = round_to_int(bandwidth_for_bitrate(bitrate, cfg->output_rate, factor));
    }

    // 13-14. Filter edges as fractions of the Nyquist frequency.
    if (cfg->highpass_hz > 0) {
        s->highpass_start = 2.0 * cfg->highpass_hz / cfg->output_rate;
        if (cfg->highpass_width_hz >= 0)
            s->highpass_stop = 2.0 *
                               (static_cast<double>(cfg->highpass_hz) + cfg->highpass_width_hz) /
                               cfg->output_rate;
        else
            s->highpass_stop = s->highpass_start;
    }
    if (cfg->lowpass_hz > 0) {
        s->lowpass_stop = 2.0 * cfg->lowpass_hz / cfg->output_rate;
        if (cfg->lowpass_width_hz >= 0) {
            double start = 2.0 * (static_cast<double>(cfg->lowpass_hz) - cfg->lowpass_width_hz) /
                           cfg->output_rate;
            s->lowpass_start = start < 0 ? 0.0 : start;
        } else {
            s->lowpass_start = s->lowpass_stop;
        }
    }

    // 15.
    design_filter_bands(cfg);

    // 16. Header indices of the output rate.
    s->sampling_frequency = lookup_samplerate_index(cfg->output_rate, &cfg->version_flag);
    if (s->sampling_frequency < 0) return -1;

    // 17. Bitrates.
    if (cfg->rate_mode == vbr_off) {
        if (cfg->use_free_format) {
            // Free format carries any bitrate the frame length can express.
            if (cfg->cbr_kbps < 8 || cfg->cbr_kbps > 640) return -1;
            s->bitrate_index = 0;
        } else {
            s->bitrate_index = lookup_bitrate_index(cfg->cbr_kbps, cfg->version_flag);
            // Index 0 would silently mean free format.
            if (s->bitrate_index <= 0) return -1;
        }
    } else {
        s->vbr_min_index = 1;
        s->vbr_max_index = 14;
        if (cfg->vbr_min_kbps != 0) {
            s->vbr_min_index = lookup_bitrate_index(cfg->vbr_min_kbps, cfg->version_flag);
            if (s->vbr_min_index < 0) return -1;
        }
        if (cfg->vbr_max_kbps != 0) {
            s->vbr_max_index = lookup_bitrate_index(cfg->vbr_max_kbps, cfg->version_flag);
            if (s->vbr_max_index < 0) return -1;
        }
        if (s->vbr_min_index > s->vbr_max_index) return -1;
        cfg->vbr_min_kbps = bitrate_table[cfg->version_flag][s->vbr_min_index];
        cfg->vbr_max_kbps = bitrate_table[cfg->version_flag][s->vbr_max_index];
        if (cfg->abr_kbps > cfg->vbr_max_kbps) cfg->abr_kbps = cfg->vbr_max_kbps;
        if (cfg->abr_kbps < cfg->vbr_min_kbps) cfg->abr_kbps = cfg->vbr_min_kbps;
    }

    // 18. Bit buffer (a repeated resolution must not leak the first one).
    if (s->bs.buf) free_bit_buffer(&s->bs);
    if (init_bit_buffer(&s->bs) != 0) return -2;

    // 19. Scalefactor bands and side-information length.
    int record = 3 * cfg->version_flag + (cfg->output_rate < 16000 ? 6 : 0) + s->sampling_frequency;
    s->sfb = sfb_table[record];
    // Counted from the frame's start: the header, the CRC and the side information.
    s->side_info_bytes = 4 + (cfg->crc_protection ? 2 : 0) +
                         layer3_side_info_bytes(cfg->version_flag == 0, s->channels_out);

    // 21, ahead of 20: virn_start_stream takes only a resolved record.
    s->is_mpeg1 = cfg->version_flag == 1;
    s->check_value = VIRN_CHECK_VALUE;

    // 20. The bit buffer is new: no stream is open in it yet.
    s->stream_open = 0;
    virn_start_stream(cfg);

    // 22. Alternative psychoacoustic tuning.
    if (cfg->psy_tuning_bits & 1) setup_alternative_tuning(cfg, s);

    // 23-24. Rate-mode set-up.
    setup_rate_mode(cfg, s);
    if (cfg->tune_given) s->vbr->vbr_mask_adjust_db = cfg->tune_value;

    // 25.
    apply_quality_level(cfg);

    // 26.
    s->athaa_sensitivity_factor = static_cast<float>(std::pow(10.0, -0.1 * cfg->athaa_sensitivity));
    s->psy_tune->tonality_limit =
        cfg->tonality_limit_hz > 0 ? static_cast<float>(cfg->tonality_limit_hz) : 8871.7f;

    // 27. Remaining defaults.
    if (cfg->short_block_mode == -1) cfg->short_block_mode = 0;
    if (cfg->short_block_mode == 0 && cfg->stereo_mode == JOINT_STEREO) cfg->short_block_mode = 1;
    if (cfg->athaa_loudness < 0) cfg->athaa_loudness = 2;
    if (cfg->temporal_masking < 0) cfg->temporal_masking = 1;
    return 0;
}

}  // namespace virn
