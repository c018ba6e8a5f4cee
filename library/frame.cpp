// SPDX-License-Identifier: BSD-2-Clause
// The frame driver: encodes one frame from the frame buffers, in the order
// model, ATH adaptation, filterbank, short-block reordering, stereo decision,
// rate control and formatting, and keeps the per-stream statistics.
#include "frame.h"

#include <cmath>
#include <cstring>

#include "mpeg/frame.h"
#include "numeric.h"
#include "quantize/cbr_loop.h"
#include "quantize/vbr_loop.h"
#include "state.h"
#include "tags/tags.h"

namespace virn {

namespace {

// Look-ahead of the filterbank and the model past the frame's samples.
constexpr int LOOKAHEAD_SAMPLES = 862;
// The model's long transform of granule gr starts this far into the buffer.
constexpr int PSY_OFFSET = 304;

// Symmetric low-pass over the mean entropies of the last 19 frames.
constexpr float PE_SMOOTHING[19] = {-0.0207887f, -0.0378413f, -0.0432472f, -0.031183f, 7.79609e-18f,
                                    0.0467745f,  0.10091f,    0.151365f,   0.187098f,  0.2f,
                                    0.187098f,   0.151365f,   0.10091f,    0.0467745f, 7.79609e-18f,
                                    -0.031183f,  -0.0432472f, -0.0378413f, -0.0207887f};

// Runs the filterbank once over a frame whose first granules are silence,
// with short blocks, so that its history holds the start of the signal.
void prime_filterbank(virn_state* s, const float* buffer_l, const float* buffer_r) {
    // The lead is one frame of silence. The array is sized for two granules, so with one granule
    // per frame the part behind the copied samples stays zero.
    const int lead = GRANULE_LINES * s->granules_per_frame;
    float priming[2][2 * GRANULE_LINES + LOOKAHEAD_SAMPLES] = {};
    const float* buffers[2] = {buffer_l, buffer_r};
    for (int ch = 0; ch < s->channels_out; ++ch) {
        std::memset(priming[ch], 0, sizeof(float) * lead);
        std::memcpy(priming[ch] + lead, buffers[ch], sizeof(float) * LOOKAHEAD_SAMPLES);
    }
    if (s->channels_out < 2) std::memcpy(priming[1], priming[0], sizeof priming[0]);
    // These block types serve only this priming pass: encode_one_frame sets them again for each
    // coded channel before the real transform.
    for (int gr = 0; gr < s->granules_per_frame; ++gr)
        for (int ch = 0; ch < s->channels_out; ++ch) s->l3_side.granules[gr][ch].block_type = 2;
    // The spectrum of this pass is thrown away; what counts is the history it leaves in
    // s->filterbank.
    double scratch[2][2][GRANULE_LINES];
    filterbank_mdct(&s->filterbank, filterbank_inputs_of(s), priming[0], priming[1], scratch);
}

// Runs once per state, guarded by frame_init_done. Both buffers must already hold
// LOOKAHEAD_SAMPLES samples, since the priming reads that many from each coded channel.
void init_first_frame(virn_config* cfg, const float* buffer_l, const float* buffer_r) {
    virn_state* s = cfg->state;
    s->frame_init_done = 1;
    init_padding(cfg);
    prime_filterbank(s, buffer_l, buffer_r);
    init_quantizer(cfg);
    if (s->ath) {
        // Per-frame factor that multiplies up to 10^-1.2 (about 0.063) over one second of audio.
        // With 1152 samples per frame at 44100 Hz it is 10^-0.0313, about 0.930.
        s->ath->ath_decay =
            std::pow(10.0, -1.2 * GRANULE_LINES * s->granules_per_frame / cfg->output_rate);
        // Starts almost at the floor with the limit wide open, so that under adjust type 3 a loud
        // first frame jumps straight to 1.0.
        s->ath->ath_adjust = 0.01;
        s->ath->ath_adjust_limit = 1.0;
    }
}

}  // namespace

// Sets the remainder and starting lag that decide_padding_bit works from, so it has to run before
// the first padding decision.
void init_padding(virn_config* cfg) {
    virn_state* s = cfg->state;
    const int64_t bits = mpeg_frame_dividend(3, cfg->version_flag == 0, cfg->cbr_kbps);
    int remainder = cfg->output_rate > 0 ? static_cast<int>(bits % cfg->output_rate) : 0;
    s->padding_remainder = remainder;
    // Each frame takes remainder from the lag and adds the rate back when it
    // falls below zero, so the lag before frame n is remainder - n remainder
    // modulo the rate: a state that starts inside the stream pads its frames
    // as the stream's own frames are padded.
    int64_t lag = remainder;
    if (cfg->output_rate > 0 && s->first_frame_index > 0) {
        const int64_t rate = cfg->output_rate;
        // The index is reduced modulo the rate first, which keeps the product below rate squared.
        // With rate 44100, remainder 10000 and index 4 this gives 10000 - 40000 = -30000; C++
        // keeps the negative sign, so the rate is added back, giving 14100, the same lag that four
        // single steps reach.
        lag = (remainder - (s->first_frame_index % rate) * remainder % rate) % rate;
        if (lag < 0) lag += rate;
    }
    s->padding_lag = static_cast<int>(lag);
}

// Moves padding_lag as a side effect, so it must be called exactly once per frame and in stream
// order. Modes 0 and 1 fix the bit; otherwise only constant bitrate with the reservoir in use is
// ever padded.
int decide_padding_bit(virn_config* cfg) {
    virn_state* s = cfg->state;
    if (cfg->padding_mode == 0) return 0;
    if (cfg->padding_mode == 1) return 1;
    if (cfg->rate_mode != vbr_off || cfg->no_reservoir) return 0;
    // With remainder 42300 at 44100 Hz, the first frame takes the lag from 42300 to 0 and is not
    // padded; the second takes it to -42300, is padded and leaves 1800. In the long run remainder
    // / rate of the frames are padded.
    s->padding_lag -= s->padding_remainder;
    if (s->padding_lag < 0) {
        s->padding_lag += cfg->output_rate;
        return 1;
    }
    return 0;
}

// Turns lines interleaved by window into runs of one window per band. For a band from 0 to 4,
// outputs 0 to 3 take xr[0], xr[3], xr[6], xr[9], and outputs 4 to 7 take xr[1], xr[4], xr[7],
// xr[10]. The band edges must ascend and end at 192 at most, or the scratch overflows.
void reorder_short_spectrum(const int32_t s[14], double xr[576]) {
    double ordered[GRANULE_LINES];
    int at = 0;
    for (int band = 0; band < SHORT_BANDS; ++band) {
        const int start = s[band];
        const int end = s[band + 1];
        for (int window = 0; window < 3; ++window)
            for (int line = start; line < end; ++line) ordered[at++] = xr[3 * line + window];
    }
    // The sorting needs the scratch because writing in place would overwrite lines not yet read.
    std::memcpy(xr, ordered, sizeof(double) * at);
}

// Moves ath_adjust on from its value after the previous frame, so frames must come in order. It
// needs the energies and loudness of all the frame's granules, hence its place after the model
// loop.
void adjust_ath_for_loudness(virn_config* cfg, const double granule_energy[2][4]) {
    virn_state* s = cfg->state;
    ath_record* ath = s->ath;
    if (!ath) return;
    if (ath->ath_adjust_type == 0) {
        ath->ath_adjust = 1.0;
        return;
    }

    const double sensitivity = s->athaa_sensitivity_factor;
    const int granules = s->granules_per_frame;
    double m;
    if (cfg->athaa_loudness == 1) {
        m = 0.0;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < s->channels_out; ++ch)
                if (granule_energy[gr][ch] > m) m = granule_energy[gr][ch];
        // Measure 1 is the loudest single granule and channel, scaled down by a fixed constant.
        m *= 0.25 / 5.6e13;
    } else if (cfg->athaa_loudness == 2) {
        const double(*L)[2] = s->psy.granule_loudness;
        double a, b;
        if (s->channels_out == 2) {
            a = L[0][0] + L[0][1];
            b = L[1][0] + L[1][1];
        } else {
            // Mono counts its one channel twice, so that the halving below puts it on the same
            // scale as two equal channels: 0.4 alone and 0.4 + 0.4 both end at 0.4.
            a = 2.0 * L[0][0];
            b = 2.0 * L[1][0];
        }
        m = a;
        if (granules == 2 && a <= b) m = b;
        m *= 0.5;
    } else {
        // Cancels the multiplication by sensitivity below, so m becomes 1 and each adjust type
        // treats the frame as loud.
        m = 1.0 / sensitivity;
    }

    // m_alt keeps the loudness without the sensitivity factor; it is used only for the tuning
    // switch in type 3.
    double m_alt = m;
    m *= sensitivity;
    if (s->tuning.tunings_active) m_alt *= std::pow(10.0, -0.1 * s->tuning.tune_switch_scale);

    switch (ath->ath_adjust_type) {
        // Type 1 jumps to 1.0 on a loud frame but falls slowly: at m = 0.16, v is 0.4 and the
        // value drops 4.5% per frame, from 1.0 to 0.3 in 27 frames. Quieter frames drop 7% each,
        // down to 0.01.
        case 1: {
            double v = std::sqrt(m);
            if (v > 0.5) {
                ath->ath_adjust = 1.0;
            } else if (v > 0.3) {
                ath->ath_adjust *= 0.955;
                if (ath->ath_adjust < 0.3) ath->ath_adjust = 0.3;
            } else {
                ath->ath_adjust *= 0.93;
                if (ath->ath_adjust < 0.01) ath->ath_adjust = 0.01;
            }
            break;
        }
        case 2: {
            if (m > 1.0) m = 1.0;
            // Rounds m to steps of 1/1024, with one step as the minimum: 0.5 stays 0.5, while
            // 0.0004 becomes 1/1024. The value then rises to x at once but falls no faster than
            // ath_decay per frame.
            double x = 32.0 * std::nearbyint(m * 32768.0 / 32.0);
            if (x < 32.0) x = 32.0;
            x /= 32768.0;
            ath->ath_adjust *= ath->ath_decay;
            if (ath->ath_adjust < x) ath->ath_adjust = x;
            break;
        }
        case 3:
            // A loud frame first rises only to the limit left by the frame before, then opens the
            // limit to 1.0. From value 0.3 and limit 0.6, two loud frames give 0.6 and then 1.0.
            if (m > 0.03125) {
                bool settled = false;
                if (ath->ath_adjust >= 1.0) {
                    ath->ath_adjust = 1.0;
                    settled = true;
                } else if (ath->ath_adjust < ath->ath_adjust_limit) {
                    ath->ath_adjust = ath->ath_adjust_limit;
                    settled = true;
                }
                if (settled && s->tuning.tunings_active)
                    s->tuning.tune_switch_flag = m_alt > s->tuning.tune_switch_level ? 1 : 0;
                ath->ath_adjust_limit = 1.0;
            } else {
                // Meets the loud branch without a step: at m = 0.03125 this is 0.999375 + 0.000625
                // = 1.0.
                double lim = 31.98 * m + 0.000625;
                if (ath->ath_adjust >= lim) {
                    // The fall is gentler the higher the limit: with lim 0.5 the factor is 0.9625,
                    // so 0.8 becomes 0.77.
                    ath->ath_adjust *= 0.075 * lim + 0.925;
                    if (ath->ath_adjust < lim) ath->ath_adjust = lim;
                } else if (ath->ath_adjust_limit >= lim) {
                    // A rise reaches the new limit at once only if the previous limit was as high;
                    // otherwise it stops at the previous one, so a single louder frame cannot lift
                    // the value all the way.
                    ath->ath_adjust = lim;
                } else if (ath->ath_adjust < ath->ath_adjust_limit) {
                    ath->ath_adjust = ath->ath_adjust_limit;
                }
                ath->ath_adjust_limit = lim;
            }
            break;
        default:
            ath->ath_adjust = 1.0;
            break;
    }
}

// Returns 2 for mid/side or 0 for left/right. The block types of the frame must be final, since
// they take part in the decision.
int decide_mode_extension(const virn_config* cfg, double previous_side_share,
                          double next_side_share, const double pe_lr[2][2],
                          const double pe_ms[2][2]) {
    const virn_state* s = cfg->state;
    // Mid/side needs a joint-stereo header with two channels; forcing it on
    // any other frame would leave the decoder with unconverted channels.
    if (cfg->stereo_mode != JOINT_STEREO || s->channels_out != 2) return 0;
    if (cfg->force_mid_side) return 2;

    const int granules = s->granules_per_frame;
    const int last = granules - 1;
    const granule_info(*g)[2] = s->l3_side.granules;
    // Mid and side are formed line by line from both channels, which makes sense only if both used
    // the same kind of transform.
    if (g[0][0].block_type != g[0][1].block_type) return 0;
    if (g[last][0].block_type != g[last][1].block_type) return 0;

    double ave1, ave2;
    if (granules == 1) {
        // ave1 includes the neighbouring granules and ave2 only this frame. Both must be low,
        // which keeps one odd granule from flipping the mode.
        ave1 = 0.33 * (s->side_share[0] + previous_side_share + next_side_share);
        ave2 = s->side_share[0];
    } else {
        ave1 = 0.25 * (s->side_share[0] + s->side_share[1] + previous_side_share + next_side_share);
        ave2 = 0.5 * (s->side_share[0] + s->side_share[1]);
    }

    double t1 = 0.35, t2 = 0.45;
    if (cfg->auto_mid_side && cfg->target_ratio < 11.025) {
        // Low ratios tighten both thresholds: 8.6625 gives f = 0.5, hence 0.175 and 0.225. At 6.3
        // or below both are 0, and the strict comparisons can no longer pass.
        double f = (cfg->target_ratio - 6.3) / (11.025 - 6.3);
        if (f < 0.0) f = 0.0;
        t1 *= f;
        t2 *= f;
    }

    if (!((ave1 < t1 && ave2 < t2) || s->kz_on)) return 0;
    int32_t sum_ms = 0, sum_lr = 0;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            // The totals become integers after each addition, not once at the end, so regrouping
            // the sums could change a close decision.
            sum_ms = round_to_int(sum_ms + pe_ms[gr][ch]);
            sum_lr = round_to_int(sum_lr + pe_lr[gr][ch]);
        }
    if (s->kz_on) return sum_ms <= sum_lr ? 2 : 0;
    // Mid/side may cost up to 7% more here: 1060 against 1000 still selects it, whereas with kz_on
    // it would not.
    return sum_ms <= 1.07 * sum_lr ? 2 : 0;
}

// Rescales pe in place, by one factor for the whole frame, so that the smoothed mean lands on 670.
// The taps sum to about 0.906, so a steady input of whatever level comes out with a mean near 739.
void smooth_perceptual_entropy(virn_config* cfg, double pe[2][2]) {
    virn_state* s = cfg->state;
    const int granules = s->granules_per_frame;
    const int channels = s->channels_out;
    double total = 0.0;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) total += pe[gr][ch];

    std::memmove(s->pe_history, s->pe_history + 1, sizeof(float) * 18);
    // The newest mean sits last while the largest tap is at index 9, so the filter is centred nine
    // frames back.
    s->pe_history[18] = static_cast<float>(total / (granules * channels));

    double f = 0.0;
    for (int i = 0; i < 19; ++i) f += s->pe_history[i] * PE_SMOOTHING[i];
    // The filter has negative taps: a history that swings hard can drive the
    // sum to zero or below, where a rescale would be meaningless.
    if (!(f > 0.0)) return;
    const double scale = 670.0 / f;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) pe[gr][ch] *= scale;
}

// Column 4 counts each frame at its bitrate; columns 0 to 3 split the two-channel frames by mode
// extension, so mono frames appear in column 4 alone.
void count_frame_statistics(virn_config* cfg) {
    virn_state* s = cfg->state;
    const int index = s->bitrate_index;
    if (index < 0 || index > 15) return;
    s->bitrate_mode_histogram[index][4] += 1;
    if (s->channels_out == 2 && s->mode_extension >= 0 && s->mode_extension < 4)
        s->bitrate_mode_histogram[index][s->mode_extension] += 1;
}

int copy_finished_bytes(virn_state* state, unsigned char* dest, int room, int update_crc) {
    // byte_pos is the index of the last finished byte, so 0 or more means something is waiting.
    // With nothing queued, a full buffer is no error.
    if (room < 0) return state->bs.byte_pos >= 0 ? -1 : 0;
    return take_output_bytes(&state->bs, dest, room, update_crc);
}

// Upper bound for one frame, padding byte included, on which virn_max_output_bytes builds. Entry
// 14 is the highest regular bitrate; free format may go beyond it.
int largest_frame_bytes(const virn_config* cfg) {
    int kbps = bitrate_table[cfg->version_flag][14];
    if (cfg->use_free_format && cfg->cbr_kbps > kbps) kbps = cfg->cbr_kbps;
    return static_cast<int>(mpeg_frame_bytes(3, cfg->version_flag == 0, kbps, cfg->output_rate, 1));
}

// Returns the bytes written or a negative code. Side shares, padding lag, ATH state and filterbank
// history carry over between calls, so frames must be passed in stream order, with the look-ahead
// samples present behind each one.
int encode_one_frame(virn_config* cfg, const float* buffer_l, const float* buffer_r,
                     unsigned char* out, int out_size) {
    virn_state* s = cfg->state;
    const int granules = s->granules_per_frame;
    const int channels = s->channels_out;
    const bool joint = cfg->stereo_mode == JOINT_STEREO;

    masking_ratio ratio_lr[2][2];
    masking_ratio ratio_ms[2][2];
    scalefactors sf[2][2];
    std::memset(ratio_lr, 0, sizeof ratio_lr);
    std::memset(ratio_ms, 0, sizeof ratio_ms);
    std::memset(sf, 0, sizeof sf);
    double pe_lr[2][2] = {};
    double pe_ms[2][2] = {};
    double granule_energy[2][4] = {};
    double side_energy_share[2] = {0.5, 0.5};
    double next_side_share = 0.0;
    s->mode_extension = 0;

    // Has to precede the padding decision, which uses the lag set up here.
    if (!s->frame_init_done) init_first_frame(cfg, buffer_l, buffer_r);

    s->padding_bit = decide_padding_bit(cfg);

    // Without the model each granule gets a long block and the same entropy, and the masking
    // ratios stay zero.
    if (!s->psymodel_on) {
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                s->l3_side.granules[gr][ch].block_type = 0;
                pe_lr[gr][ch] = pe_ms[gr][ch] = 700.0;
            }
    } else {
        // Saved before the loop overwrites side_share: this is the last granule of the previous
        // frame, a neighbour in the average of decide_mode_extension.
        s->previous_side_share = s->side_share[granules - 1];
        for (int gr = 0; gr < granules; ++gr) {
            const int at = GRANULE_LINES * gr + PSY_OFFSET;
            const float* const buffers[2] = {buffer_l + at, buffer_r + at};
            int block_type[2] = {0, 0};
            const auto model = s->kz_on ? psy_model_alt : psy_model;
            int failed =
                model(psy_context_of(cfg), buffers, gr, &s->side_share[gr], &next_side_share,
                      ratio_lr, ratio_ms, pe_lr[gr], pe_ms[gr], granule_energy[gr], block_type);
            if (failed) return -4;
            for (int ch = 0; ch < channels; ++ch)
                s->l3_side.granules[gr][ch].block_type = block_type[ch];
            if (joint) {
                double sum = granule_energy[gr][2] + granule_energy[gr][3];
                // A silent granule keeps the share 0 and skips the division. Otherwise energies of
                // 3 and 1 give 1 / 4 = 0.25.
                side_energy_share[gr] = sum;
                if (sum > 0.0) side_energy_share[gr] = granule_energy[gr][3] / sum;
            }
        }
    }

    adjust_ath_for_loudness(cfg, granule_energy);

    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) {
            granule_info* gi = &s->l3_side.granules[gr][ch];
            gi->mixed_block_flag = 0;
            gi->window_switching_flag = gi->block_type != 0 ? 1 : 0;
        }

    double xr[2][2][GRANULE_LINES];
    filterbank_mdct(&s->filterbank, filterbank_inputs_of(s), buffer_l, buffer_r, xr);

    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch)
            if (s->l3_side.granules[gr][ch].block_type == 2)
                reorder_short_spectrum(s->sfb.s, xr[gr][ch]);

    s->mode_extension =
        decide_mode_extension(cfg, s->previous_side_share, next_side_share, pe_lr, pe_ms);

    // Entropies and ratios are switched together so that they describe the same channel pair. The
    // spectrum in xr is still left/right at this point.
    const bool mid_side = s->mode_extension == 2;
    double(*pe)[2] = mid_side ? pe_ms : pe_lr;
    const masking_ratio(*ratio)[2] = mid_side ? ratio_ms : ratio_lr;
    if (s->kz_on && (cfg->rate_mode == vbr_off || cfg->rate_mode == vbr_abr))
        smooth_perceptual_entropy(cfg, pe);

    int32_t quantized[2][2][GRANULE_LINES];
    std::memset(quantized, 0, sizeof quantized);
    switch (cfg->rate_mode) {
        case vbr_rh:
        case vbr_mtrh:
            encode_frame_vbr(cfg, pe, side_energy_share, xr, ratio, quantized, sf);
            break;
        case vbr_abr:
            encode_frame_abr(cfg, pe, side_energy_share, xr, ratio, quantized, sf);
            break;
        default:
            encode_frame_cbr(cfg, pe, side_energy_share, xr, ratio, quantized, sf);
            break;
    }

    int bits_per_frame = 0, mean_bits = 0;
    frame_bit_budget(cfg, &bits_per_frame, &mean_bits);
    int formatted = format_frame(&s->bs, writer_context_of(cfg), bits_per_frame, quantized, sf);
    // Only a full writer buffer keeps its own code; other formatting failures are merged into
    // FRAME_REFUSED.
    if (formatted < 0) return formatted == WRITER_BUFFER_FULL ? formatted : FRAME_REFUSED;
    int result = copy_finished_bytes(s, out, out_size, 1);

    // Done even if the copy returned -1: the frame is already complete and queued for a later
    // call, so it belongs in the seek data and the statistics.
    if (cfg->write_info_tag) record_seek_frame(cfg);
    count_frame_statistics(cfg);
    return result;
}

}  // namespace virn
