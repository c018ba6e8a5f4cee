// SPDX-License-Identifier: BSD-2-Clause
// Variable-bitrate frame loops. ABR gives every granule a bit target from the
// requested average and its perceptual entropy; quality VBR gives it a range
// of bits and looks for the least that leaves no band audibly distorted
// (bisection over the noise-shaping loop, or the direct quantizer). Either way
// the frame then takes the lowest bitrate index that holds what was used.
#include "vbr_loop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cbr_loop.h"
#include "numeric.h"
#include "state.h"
#include "vbr_new.h"

namespace virn {

namespace {

// Turns the spectra of one frame into quantized granules and settles its bitrate index afterwards.
// The average-bitrate path sets targets in abr_target_bits, runs the noise-shaping loop once per
// non-silent granule channel and then tries indices upwards. The quality path gets noise limits
// and bit ranges from prepare_vbr_frame, then recodes the whole frame with looser limits until it
// fits. Both share state->bitrate_index, the reservoir and the granule records in l3_side. The
// last open_at_index call must be for the index finally used, because finish_frame closes the
// reservoir with the mean_bits of that opening.
constexpr int MAX_GRANULE_BITS = 4095;  // part2_3_length is a 12-bit field
// Perceptual entropy above which a granule asks for more than its share.
constexpr double PE_BASE = 700.0;
// Fewest bits a non-silent VBR granule channel is given.
constexpr int MIN_VBR_BITS = 126;
// Relaxation rounds of a VBR frame before its failed granules are coded by
// the noise-shaping loop within their ranges. Every round lowers the ranges
// by a tenth, so after a dozen they sit at their minimum.
constexpr int MAX_RELAX_ROUNDS = 12;

// Opens the reservoir for bitrate index `index`; the frame's usable bits.
int open_at_index(virn_config* cfg, int index, int* mean_bits) {
    virn_state* state = cfg->state;
    // frame_bit_budget is handed no index, so it has to be stored in the state first. It stays
    // there after the return, as the frame's current choice.
    state->bitrate_index = index;
    int bits_per_frame;
    frame_bit_budget(cfg, &bits_per_frame, mean_bits);
    return reservoir_open_frame(&state->reservoir, reservoir_settings_of(cfg), &state->l3_side,
                                *mean_bits, bits_per_frame);
}

// Mean bits per channel of one granule at bitrate index `index`.
int mean_bits_per_channel(virn_config* cfg, int index) {
    virn_state* state = cfg->state;
    // This overwrites the current index and does not restore it, and the reservoir is not
    // reopened. A caller that needs another index must open it afterwards.
    state->bitrate_index = index;
    int bits_per_frame, mean_bits;
    frame_bit_budget(cfg, &bits_per_frame, &mean_bits);
    return mean_bits / state->channels_out;
}

// Share the mid channel leaves to the side channel of a mid/side granule.
double side_factor(double side_energy_share) {
    // A side share of 0 gives 0.33 and equal energy (0.5) gives 0. The caller scales by (1 - f) /
    // (1 + f), so 0.33 leaves the side channel about half of its bits.
    return 0.33 * (0.5 - side_energy_share) / 0.5;
}

// Stores, region-splits, books and signs every granule of the frame coded at
// mean_bits per granule.
void finish_frame(virn_state* state, double xr[2][2][576], int32_t quantized_spectrum[2][2][576],
                  scalefactors sf[2][2], int mean_bits) {
    for (int gr = 0; gr < state->granules_per_frame; ++gr)
        for (int ch = 0; ch < state->channels_out; ++ch)
            finish_granule(state, gr, ch, xr, quantized_spectrum, sf, mean_bits);
    // Closing comes after every granule is booked, and mean_bits must be the value from the
    // opening of the chosen index.
    reservoir_close_frame(&state->reservoir, state->channels_out, &state->l3_side, mean_bits);
}

// Raises the allowed noise of the upper bands by up to 2.9 %.
void relax_allowed_noise(const granule_info* gi, band_values* allowed) {
    if (gi->block_type == 2) {
        for (int b = 0; b < SHORT_BANDS; ++b) {
            // Growth is quadratic in the band number: band 0 is unchanged, band 6 gains about 0.6
            // % and band 12 about 2.5 %. The change is made in place, so repeated rounds compound.
            double f = 1.0 + 0.029 * (b / 13.0) * (b / 13.0);
            for (int w = 0; w < 3; ++w) allowed->s[b][w] *= f;
        }
    } else {
        for (int b = 0; b < LONG_BANDS; ++b) allowed->l[b] *= 1.0 + 0.029 * (b / 22.0) * (b / 22.0);
    }
}

}  // namespace

void abr_target_bits(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                     int target_bits[2][2], int* silence_bits, int* max_frame_bits) {
    virn_state* state = cfg->state;
    const int channels = state->channels_out;
    const int granules = state->granules_per_frame;
    // The value written by the opening below is not used; the requested average replaces it
    // further down. Only the frame limit and the silence budget are taken from the bitrate table.
    int mean_bits;
    *max_frame_bits = open_at_index(cfg, state->vbr_max_index, &mean_bits);
    *silence_bits = mean_bits_per_channel(cfg, 1);

    // Main-data bits per granule of the requested average bitrate.
    const int64_t frame_bits = static_cast<int64_t>(cfg->abr_kbps) * 1000 * cfg->frame_samples /
                               std::max(1, cfg->output_rate);
    // For 128 kbps, 1152 samples at 44100 Hz and 36 side-info bytes: 3343 - 288 = 3055 bits, so
    // 1527 for each of two granules. An average too small for the side info would go negative and
    // is set to 0.
    mean_bits = static_cast<int>((frame_bits - 8 * state->side_info_bytes) / granules);
    if (mean_bits < 0) mean_bits = 0;

    // Higher compression saves a little more for the reservoir.
    double res_factor = (11.0 - cfg->target_ratio) * 0.07 * 0.18181818181818182 + 0.93;
    // A ratio of 11 gives 0.93 and 5.5 gives 1.00. Lower ratios stay at 1.00, and ratios above
    // about 13.4 stay at 0.90.
    res_factor = std::clamp(res_factor, 0.90, 1.00);

    const side_info* l3_side = &state->l3_side;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            int target = round_to_int((mean_bits / channels) * res_factor);
            if (pe[gr][ch] > PE_BASE) {
                // The factor is 1 / 1.4, so an entropy of 1400 adds 500 bits.
                int add = round_to_int((pe[gr][ch] - PE_BASE) * 0.7142857142857143);
                // A short-block granule over the threshold gets at least a quarter of the granule
                // mean, and no granule channel gets more than three quarters extra. With a mean of
                // 1527 those bounds are 381 and 1145.
                if (l3_side->granules[gr][ch].block_type == 2 && add < mean_bits / 4)
                    add = mean_bits / 4;
                add = std::min(add, 3 * mean_bits / 4);
                if (add < 0) add = 0;
                target += add;
            }
            target_bits[gr][ch] = target;
        }
        // The move works on the pair of targets, so it has to wait until both channels have
        // theirs.
        if (state->mode_extension == 2)
            move_bits_to_mid(target_bits[gr], side_energy_share[gr], mean_bits, MAX_GRANULE_BITS);
    }

    int sum = 0;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) {
            // The field limit is applied before summing, so the scaling below works from targets
            // that can really be coded.
            target_bits[gr][ch] = std::min(target_bits[gr][ch], MAX_GRANULE_BITS);
            sum += target_bits[gr][ch];
        }
    // Scaling keeps the proportions: with 6000 usable bits and a sum of 8000, a target of 3000
    // becomes 2250. Integer division rounds down, so the new sum cannot pass the limit.
    if (sum > *max_frame_bits) {
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch)
                target_bits[gr][ch] = *max_frame_bits * target_bits[gr][ch] / sum;
    }
}

void encode_frame_abr(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                      double xr[2][2][576], const masking_ratio ratio[2][2],
                      int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]) {
    virn_state* state = cfg->state;
    const int channels = state->channels_out;
    const int granules = state->granules_per_frame;
    int target_bits[2][2] = {};
    int silence_bits, max_frame_bits;
    abr_target_bits(cfg, pe, side_energy_share, target_bits, &silence_bits, &max_frame_bits);

    // Targets of the granules not yet coded: a silent granule's budget may
    // exceed its target, and the frame must still hold the rest.
    int targets_left = 0;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) targets_left += target_bits[gr][ch];

    double xr34[GRANULE_LINES];
    band_values allowed_noise;
    int used_bits = 0;
    for (int gr = 0; gr < granules; ++gr) {
        // The conversion is in place and must precede start_granule and the noise computation,
        // which work on the converted channels.
        if (state->mode_extension == 2) mid_side_convert(xr[gr]);
        for (int ch = 0; ch < channels; ++ch) {
            granule_info* gi = &state->l3_side.granules[gr][ch];
            int32_t* q = quantized_spectrum[gr][ch];
            // Taken off before the budget is computed, so that targets_left covers only the
            // granules still to come.
            targets_left -= target_bits[gr][ch];
            if (start_granule(state, gi, &sf[gr][ch], xr[gr][ch], xr34)) {
                int bands =
                    compute_allowed_noise(cfg, xr[gr][ch], &ratio[gr][ch], gi, &allowed_noise);
                int target = bands == 0 ? silence_bits : target_bits[gr][ch];
                // With 6000 usable bits, 2000 used and 3000 promised to later granules, this one
                // may take at most 1000, whatever its silence budget says.
                target = std::min(target, std::max(0, max_frame_bits - used_bits - targets_left));
                noise_shaping_loop(cfg, gi, xr[gr][ch], &allowed_noise, &sf[gr][ch], xr34, q, ch,
                                   target);
            } else {
                std::memset(q, 0, sizeof(int32_t) * GRANULE_LINES);
            }
            used_bits += gi->part2_3_length;
        }
    }

    // The lowest allowed bitrate that holds the frame, else the highest.
    int mean_bits = 0;
    // Each try reopens the reservoir and sets the index, so a break leaves everything matched to
    // the chosen bitrate. If none is large enough, the highest one was opened last and stays in
    // force.
    for (int index = state->vbr_min_index; index <= state->vbr_max_index; ++index)
        if (open_at_index(cfg, index, &mean_bits) >= used_bits) break;
    finish_frame(state, xr, quantized_spectrum, sf, mean_bits);
}

bool prepare_vbr_frame(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                       double xr[2][2][576], const masking_ratio ratio[2][2],
                       band_values allowed_noise[2][2], int frame_capacity[BITRATE_INDICES],
                       int* silence_bits, int* min_mean_bits, int min_bits[2][2],
                       int max_bits[2][2]) {
    virn_state* state = cfg->state;
    side_info* l3_side = &state->l3_side;
    const int channels = state->channels_out;
    const int granules = state->granules_per_frame;
    const int highest = state->vbr_max_index;

    int mean_bits;
    const int avg =
        (open_at_index(cfg, highest, &mean_bits) - 8 * state->side_info_bytes) / granules;
    *min_mean_bits = mean_bits_per_channel(cfg, state->vbr_min_index);
    *silence_bits = mean_bits_per_channel(cfg, 1);
    // Index 0 and those above the highest allowed one keep a capacity of 0.
    for (int i = 0; i < BITRATE_INDICES; ++i) frame_capacity[i] = 0;
    // The loop ends on the highest index, which undoes the index change of the mean-bits queries
    // and leaves the reservoir open there for allocate_granule_bits.
    for (int index = 1; index <= highest; ++index)
        frame_capacity[index] = open_at_index(cfg, index, &mean_bits);

    const double mask_db = state->vbr ? state->vbr->vbr_mask_adjust_db : 0.0;
    // The flag covers the whole frame and once cleared stays cleared, so a silent channel that
    // follows an audible one gets the ordinary minimum below.
    bool analog_silence = true;
    int max_sum = 0;
    for (int gr = 0; gr < granules; ++gr) {
        int granule_max = allocate_granule_bits(cfg, pe, l3_side, max_bits[gr], avg, gr);
        const bool mid_side = state->mode_extension == 2;
        if (mid_side) {
            mid_side_convert(xr[gr]);
            move_bits_to_mid(max_bits[gr], side_energy_share[gr], avg, granule_max);
        }
        for (int ch = 0; ch < channels; ++ch) {
            const granule_info* gi = &l3_side->granules[gr][ch];
            double adjust = 0.0;
            if (state->kz_on && cfg->rate_mode == vbr_rh) {
                // A smooth step centred on an entropy of 1050, where s is 2: the adjustment is
                // then 0.59 dB for block type 0 and 1.14 dB for the others. Higher entropy
                // tightens the masking further.
                double s = 1.0 + std::exp(3.5 - pe[gr][ch] / 300.0);
                adjust = gi->block_type == 0 ? 1.28 / s - 0.05 : 2.56 / s - 0.14;
            }
            // This is shared state rewritten for each channel, so it must be set just before the
            // noise computation of the same channel. With mask_db 0 and an adjustment of 0.59 the
            // factor is about 0.87.
            state->masking_adjust = std::pow(10.0, 0.1 * (mask_db - adjust));
            int bands =
                compute_allowed_noise(cfg, xr[gr][ch], &ratio[gr][ch], gi, &allowed_noise[gr][ch]);
            if (bands > 0) analog_silence = false;

            if (state->kz_on) {
                min_bits[gr][ch] = MIN_VBR_BITS;
            } else {
                const int floor_bits = std::max(*min_mean_bits, MIN_VBR_BITS);
                const int p = round_to_int(pe[gr][ch]);
                // The divisors are the full band counts, 22 long or 13 times 3 short. All 22 long
                // bands audible at an entropy of 700 give 350 bits; below 350 the result is
                // negative and the floor takes over.
                int pe_bits = bands * (p - 350) / (gi->block_type == 2 ? 39 : 22);
                if (mid_side && ch == 1) {
                    const double fac = side_factor(side_energy_share[gr]);
                    pe_bits = round_to_int(pe_bits * (1.0 - fac) / (1.0 + fac));
                }
                // The cap grows with the sample rate: 1820 bits at 44100 Hz, 1980 at 48000 Hz.
                pe_bits = std::min(pe_bits, cfg->output_rate * 1820 / 44100);
                if (analog_silence && !cfg->vbr_strict_min)
                    min_bits[gr][ch] = *silence_bits;
                else
                    min_bits[gr][ch] = std::max(pe_bits, floor_bits);
            }
            max_sum += max_bits[gr][ch];
        }
    }

    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) {
            // Scaling the upper limits to the highest capacity is what lets the relaxation rounds
            // end with a frame that fits.
            if (max_sum > frame_capacity[highest])
                max_bits[gr][ch] = frame_capacity[highest] * max_bits[gr][ch] / max_sum;
            // Lowering the maximum may have put it under the minimum, and the searches need an
            // ordered range.
            min_bits[gr][ch] = std::min(min_bits[gr][ch], max_bits[gr][ch]);
        }
    *min_mean_bits = std::max(*min_mean_bits, MIN_VBR_BITS);
    return analog_silence;
}

void vbr_rh_granule(virn_config* cfg, granule_info* gi, const double xr[576],
                    const band_values* allowed_noise, scalefactors* sf, double xr34[576],
                    int32_t quantized[576], int channel, int min_bits, int max_bits) {
    virn_state* state = cfg->state;
    const int ceiling = max_bits;
    const int code_sfb21 = state->code_sfb21;
    granule_info best_gi = *gi;
    scalefactors best_sf = *sf;
    double best_xr34[GRANULE_LINES];
    int32_t best_quantized[GRANULE_LINES];

    int lo = min_bits, hi = max_bits;
    int this_bits = (lo + hi) / 2;
    // 0 means no budget has worked yet, 1 that the latest attempt worked and its data are in the
    // caller's buffers, 2 that a later attempt failed and the saved result applies.
    int found = 0;
    do {
        // Near the ceiling the top band gets no noise allowance of its own.
        state->code_sfb21 = this_bits > ceiling - 42 ? 0 : code_sfb21;
        int over =
            noise_shaping_loop(cfg, gi, xr, allowed_noise, sf, xr34, quantized, channel, this_bits);
        if (over <= 0) {
            found = 1;
            best_gi = *gi;
            best_sf = *sf;
            std::memcpy(best_xr34, xr34, sizeof best_xr34);
            std::memcpy(best_quantized, quantized, sizeof best_quantized);
            // The upper end drops below the bits really used, not below the budget. In a range of
            // 126 to 1126 the first budget is 626; if it succeeds with 600 bits, hi becomes 568
            // and the next budget 347.
            hi = gi->part2_3_length - 32;
        } else {
            lo = this_bits + 32;
            // The restored values are both the result so far and the start of the next attempt.
            // The quantized lines are left for the end, since another attempt would overwrite
            // them.
            if (found) {
                *gi = best_gi;
                *sf = best_sf;
                std::memcpy(xr34, best_xr34, sizeof best_xr34);
                found = 2;
            }
        }
        this_bits = (lo + hi) / 2;
    } while (hi - lo > 12);

    // The loop may have left the flag at 0, which must not carry over to the next granule.
    state->code_sfb21 = code_sfb21;
    // Needed only when the last attempt failed after a success. If no attempt succeeded, the last
    // one stands, distorted bands included.
    if (found == 2) std::memcpy(quantized, best_quantized, sizeof best_quantized);
}

void encode_frame_vbr(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                      double xr[2][2][576], const masking_ratio ratio[2][2],
                      int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]) {
    virn_state* state = cfg->state;
    const int channels = state->channels_out;
    const int granules = state->granules_per_frame;
    band_values allowed_noise[2][2];
    int frame_capacity[BITRATE_INDICES];
    int silence_bits, min_mean_bits;
    int min_bits[2][2] = {}, max_bits[2][2] = {};
    // Mid/side conversion happens in this call, once and outside the rounds, so every round can
    // start again from the same xr.
    const bool analog_silence =
        prepare_vbr_frame(cfg, pe, side_energy_share, xr, ratio, allowed_noise, frame_capacity,
                          &silence_bits, &min_mean_bits, min_bits, max_bits);
    const bool direct = cfg->rate_mode == vbr_mtrh;

    double xr34[GRANULE_LINES];
    int mean_bits = 0;
    for (int round = 0;; ++round) {
        const bool last_round = round == MAX_RELAX_ROUNDS;
        int used_bits = 0;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                granule_info* gi = &state->l3_side.granules[gr][ch];
                int32_t* q = quantized_spectrum[gr][ch];
                const band_values* allowed = &allowed_noise[gr][ch];
                // start_granule comes first in the condition so that it runs in every round, even
                // for a channel without bits, and replaces what the previous round left.
                if (!start_granule(state, gi, &sf[gr][ch], xr[gr][ch], xr34) ||
                    max_bits[gr][ch] <= 0) {
                    std::memset(q, 0, sizeof(int32_t) * GRANULE_LINES);
                } else if (direct) {
                    int r = vbr_mtrh_granule(cfg, xr[gr][ch], xr34, q, min_bits[gr][ch],
                                             max_bits[gr][ch], &sf[gr][ch], allowed, gr, ch);
                    // The failed attempt has already changed the granule record and scalefactors,
                    // so they are set up afresh before the other loop takes over.
                    if (r < 0 && last_round) {
                        // Still not codable within its range: the noise-shaping
                        // loop always fits its target.
                        start_granule(state, gi, &sf[gr][ch], xr[gr][ch], xr34);
                        noise_shaping_loop(cfg, gi, xr[gr][ch], allowed, &sf[gr][ch], xr34, q, ch,
                                           max_bits[gr][ch]);
                    } else if (r < 0) {
                        // The marker length goes into used_bits, so that the frame counts as too
                        // large and another round follows.
                        gi->part2_3_length = UNCODABLE_BITS;
                    }
                } else {
                    vbr_rh_granule(cfg, gi, xr[gr][ch], allowed, &sf[gr][ch], xr34, q, ch,
                                   min_bits[gr][ch], max_bits[gr][ch]);
                }
                used_bits += gi->part2_3_length;
            }

        const bool below_lowest = analog_silence || reservoir_spends_below_lowest(state->reservoir);
        // The search uses the precomputed capacities, so the reservoir is reopened only once per
        // round, for the index picked here.
        int index = below_lowest && !cfg->vbr_strict_min ? 1 : state->vbr_min_index;
        while (index < state->vbr_max_index && frame_capacity[index] < used_bits) ++index;
        // The ranges sum to at most the highest bitrate's capacity, so the
        // last round always fits.
        if (open_at_index(cfg, index, &mean_bits) >= used_bits || last_round) break;

        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                relax_allowed_noise(&state->l3_side.granules[gr][ch], &allowed_noise[gr][ch]);
                // A maximum of 1000 becomes 900, then 810, but never falls below the channel's
                // minimum, so the range stays ordered.
                max_bits[gr][ch] =
                    round_to_int(std::max<double>(min_bits[gr][ch], 0.9 * max_bits[gr][ch]));
            }
    }
    finish_frame(state, xr, quantized_spectrum, sf, mean_bits);
}

}  // namespace virn
