// SPDX-License-Identifier: BSD-2-Clause
// CBR rate control: bit allocation per granule and channel, the global-gain
// search, the noise-shaping loop that raises the scalefactors of distorted
// bands, and the frame loop at a constant bitrate.
#include "cbr_loop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "numeric.h"
#include "state.h"

namespace virn {

namespace {

constexpr int MAX_GRANULE_BITS = 4095;  // part2_3_length is a 12-bit field
constexpr int MAX_GLOBAL_GAIN = 255;    // global_gain is an 8-bit field
// Band count reported for a quantization whose noise was not measured.
constexpr int UNMEASURED_BANDS = 100;

void scale_lines(double* xr34, int count, double factor) {
    for (int i = 0; i < count; ++i) xr34[i] *= factor;
}

// The xr34 lines amplified since the last quantization, so that the next
// count at the same gain requantizes only them. Up to one range per band
// and window; more, or a change to every band, sets all. largest is the
// largest amplified value (0 before any): amplification only raises lines
// (factors above 1), so the new largest of xr34 is the old one or this.
struct changed_lines {
    line_range ranges[LONG_BANDS + 3 * SHORT_BANDS];
    int8_t band[LONG_BANDS + 3 * SHORT_BANDS];
    int8_t window[LONG_BANDS + 3 * SHORT_BANDS];  // -1 for a long band
    int count = 0;
    bool all = false;
    double largest = 0.0;
};

// Scales count lines by factor and returns the largest result, as
// largest_xr34 takes it: a NaN never becomes the largest.
double scale_lines_largest(double* x, int count, double factor, double largest) {
    int i = 0;
#ifdef __SSE2__
    // max_pd(v, m) is v > m ? v : m lane by lane, as the scalar loop.
    const __m128d f = _mm_set1_pd(factor);
    __m128d m = _mm_set1_pd(largest);
    for (; i + 2 <= count; i += 2) {
        const __m128d v = _mm_mul_pd(_mm_loadu_pd(x + i), f);
        _mm_storeu_pd(x + i, v);
        m = _mm_max_pd(v, m);
    }
    double lanes[2];
    _mm_storeu_pd(lanes, m);
    largest = lanes[1] > lanes[0] ? lanes[1] : lanes[0];
#endif
    for (; i < count; ++i) {
        x[i] *= factor;
        largest = x[i] > largest ? x[i] : largest;
    }
    return largest;
}

void amplify_range(changed_lines* changed, double* xr34, int start, int count, double factor,
                   int band, int window) {
    changed->largest = scale_lines_largest(xr34 + start, count, factor, changed->largest);
    if (changed->count < static_cast<int>(sizeof changed->ranges / sizeof changed->ranges[0])) {
        changed->band[changed->count] = static_cast<int8_t>(band);
        changed->window[changed->count] = static_cast<int8_t>(window);
        changed->ranges[changed->count++] = {start, count};
    } else {
        changed->all = true;
    }
}

// The bands whose lines were requantized must be measured again.
void mark_changed_bands(const changed_lines& changed, noise_cache* cache) {
    for (int r = 0; r < changed.count; ++r) {
        if (changed.window[r] < 0)
            cache->fresh_l[changed.band[r]] = false;
        else
            cache->fresh_s[changed.band[r]][changed.window[r]] = false;
    }
}

void mark_all_bands(noise_cache* cache) {
    std::memset(cache->fresh_l, 0, sizeof cache->fresh_l);
    std::memset(cache->fresh_s, 0, sizeof cache->fresh_s);
}

// Every band that carries a scalefactor has been raised at least once.
bool all_bands_amplified(const granule_info* gi, const scalefactors* sf) {
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb)
        if (sf->l[sfb] == 0) return false;
    for (int sfb = gi->short_sfb_start; sfb < SHORT_BANDS - 1; ++sfb)
        for (int w = 0; w < 3; ++w)
            if (sf->s[sfb][w] == 0 && gi->subblock_gain[w] == 0) return false;
    return true;
}

// Raises the scalefactors of the bands whose distortion reaches the trigger
// of the amplification mode, amplifying their xr34 values to match.
void amplify_bands(virn_state* state, granule_info* gi, scalefactors* sf, double xr34[576],
                   const band_values* distortion, changed_lines* changed) {
    const sfb_bounds& b = state->sfb;
    const int amp_mode = state->noise_shaping_amp;
    // One scalefactor unit in xr34 terms: 2^(0.75 * 0.5) or 2^(0.75 * 1).
    const double sf_step = gi->scalefac_scale == 0 ? 1.2968395546510096 : 1.6817928305074292;

    double trigger = 0.0;
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb)
        trigger = std::max(trigger, distortion->l[sfb]);
    for (int sfb = gi->short_sfb_start; sfb < SHORT_BANDS - 1; ++sfb)
        for (int w = 0; w < 3; ++w) trigger = std::max(trigger, distortion->s[sfb][w]);

    if (amp_mode == 1)
        trigger = trigger > 1.0 ? std::sqrt(trigger) : trigger * 0.95;
    else if (amp_mode != 2 && amp_mode != 3)
        trigger = trigger > 1.0 ? 1.0 : trigger * 0.95;
    const bool only_worst = amp_mode == 2 || amp_mode == 3;

    int8_t* flags_l = state->huffman.substep_flags_l;
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) {
        if (distortion->l[sfb] < trigger) continue;
        if (amp_mode == 3) {
            if (flags_l[sfb]) {
                flags_l[sfb] = 0;
                return;
            }
            flags_l[sfb] = 1;
        }
        sf->l[sfb] += 1;
        amplify_range(changed, xr34, b.l[sfb], b.l[sfb + 1] - b.l[sfb], sf_step, sfb, -1);
        if (only_worst) return;
    }

    int j = 3 * b.s[gi->short_sfb_start];
    for (int sfb = gi->short_sfb_start; sfb < SHORT_BANDS - 1; ++sfb) {
        int width = b.s[sfb + 1] - b.s[sfb];
        for (int w = 0; w < 3; ++w, j += width) {
            if (distortion->s[sfb][w] < trigger) continue;
            int8_t& flag = state->huffman.substep_flags_s[sfb][w];
            if (amp_mode == 3) {
                if (flag) {
                    flag = 0;
                    return;
                }
                flag = 1;
            }
            sf->s[sfb][w] += 1;
            amplify_range(changed, xr34, j, width, sf_step, sfb, w);
            if (only_worst) return;
        }
    }
}

// Switches to the coarser scalefactor step: halves every scalefactor (with
// pre-emphasis folded in), rounding odd values up and amplifying to match.
void raise_scalefac_scale(virn_state* state, granule_info* gi, scalefactors* sf, double xr34[576]) {
    const sfb_bounds& b = state->sfb;
    constexpr double half_step = 1.2968395546510096;  // 2^0.375, one fine scalefactor unit
    for (int sfb = 0; sfb < gi->long_sfb_count; ++sfb) {
        int s = sf->l[sfb] + (gi->preflag ? pretab[sfb] : 0);
        if (s & 1) {
            s += 1;
            scale_lines(xr34 + b.l[sfb], b.l[sfb + 1] - b.l[sfb], half_step);
        }
        sf->l[sfb] = s / 2;
    }
    int j = 3 * b.s[gi->short_sfb_start];
    for (int sfb = gi->short_sfb_start; sfb < SHORT_BANDS - 1; ++sfb) {
        int width = b.s[sfb + 1] - b.s[sfb];
        for (int w = 0; w < 3; ++w, j += width) {
            int s = sf->s[sfb][w];
            if (s & 1) {
                s += 1;
                scale_lines(xr34 + j, width, half_step);
            }
            sf->s[sfb][w] = s / 2;
        }
    }
    gi->preflag = 0;
    gi->scalefac_scale = 1;
}

// Raises the subblock gain of every short window whose scalefactors are too
// large to code, lowering its scalefactors by the same amount. False when a
// window's subblock gain is already at its maximum.
bool raise_subblock_gain(virn_state* state, granule_info* gi, scalefactors* sf, double xr34[576]) {
    const sfb_bounds& b = state->sfb;
    const quantizer_tables& t = *state->quant;
    const int sf_mult = 2 << gi->scalefac_scale;
    const int sf_drop = 4 >> gi->scalefac_scale;  // scalefactor units in one subblock step
    for (int w = 0; w < 3; ++w) {
        int max1 = 0, max2 = 0;
        for (int sfb = gi->short_sfb_start; sfb < 6; ++sfb) max1 = std::max(max1, sf->s[sfb][w]);
        for (int sfb = 6; sfb < SHORT_BANDS - 1; ++sfb) max2 = std::max(max2, sf->s[sfb][w]);
        if (max1 < 16 && max2 < 8) continue;
        if (gi->subblock_gain[w] >= 7) return false;
        gi->subblock_gain[w] += 1;
        for (int sfb = gi->short_sfb_start; sfb < SHORT_BANDS; ++sfb) {
            if (sf->s[sfb][w] < 0) continue;
            int s = sf->s[sfb][w] - sf_drop;
            if (s >= 0) {
                sf->s[sfb][w] = s;
                continue;
            }
            // The band was finer than the subblock step removes: keep its
            // lines where they were by amplifying them by the clipped part.
            sf->s[sfb][w] = 0;
            int width = b.s[sfb + 1] - b.s[sfb];
            scale_lines(xr34 + 3 * b.s[sfb] + w * width, width,
                        t.quant_multiplier[210 + s * sf_mult]);
        }
    }
    return true;
}

bool scalefactors_fit(virn_state* state, scalefactors* sf, granule_info* gi) {
    int r = state->is_mpeg1 ? scalefactor_bits_mpeg1(sf, gi) : scalefactor_bits_mpeg2(sf, gi);
    return r == 0;
}

// A granule that cannot be coded within its budget at any gain: all lines 0.
void code_as_zeros(granule_info* gi, int32_t quantized[576]) {
    std::memset(quantized, 0, sizeof(int32_t) * GRANULE_LINES);
    gi->part2_3_length = 0;
    gi->big_values = 0;
    gi->count1_end = 0;
    gi->count1_bits = 0;
    gi->count1table_select = 0;
    for (int i = 0; i < 3; ++i) gi->table_select[i] = 0;
}

}  // namespace

int allocate_granule_bits(virn_config* cfg, const double pe[2][2], const side_info* l3_side,
                          int target_bits[2], int mean_bits, int gr) {
    const virn_state* state = cfg->state;
    const int channels = state->channels_out;
    int target, extra;
    reservoir_granule_limit(state->reservoir, reservoir_settings_of(cfg), mean_bits, &target,
                            &extra);
    int max_bits = std::min(target + extra, MAX_GRANULE_BITS);

    int add_bits[2] = {0, 0};
    int add_sum = 0;
    for (int ch = 0; ch < channels; ++ch) {
        target_bits[ch] = std::min(target / channels, MAX_GRANULE_BITS);
        int add;
        if (!state->kz_on) {
            // Perceptual entropy above 750 asks for more bits; short blocks
            // always get a quarter of the mean more.
            add = round_to_int((pe[gr][ch] - 750.0) * 0.7142857142857143);
            if (l3_side->granules[gr][ch].block_type == 2 && add < mean_bits / 4)
                add = mean_bits / 4;
        } else {
            add = round_to_int(target_bits[ch] * pe[gr][ch] * 0.0014285714285714286 -
                               target_bits[ch]);
        }
        add = std::min(add, 3 * mean_bits / 4);
        if (add < 0) add = 0;
        if (target_bits[ch] + add > MAX_GRANULE_BITS)
            add = std::max(0, MAX_GRANULE_BITS - target_bits[ch]);
        add_bits[ch] = add;
        add_sum += add;
    }
    if (add_sum > extra) {
        for (int ch = 0; ch < channels; ++ch) add_bits[ch] = extra * add_bits[ch] / add_sum;
    }
    for (int ch = 0; ch < channels; ++ch) target_bits[ch] += add_bits[ch];
    return max_bits;
}

void move_bits_to_mid(int target_bits[2], double side_energy_share, int mean_bits, int max_bits) {
    double fac = 0.33 * (0.5 - side_energy_share) / 0.5;
    fac = std::clamp(fac, 0.0, 0.5);
    int move = round_to_int(fac * 0.5 * (target_bits[0] + target_bits[1]));
    move = std::min(move, MAX_GRANULE_BITS - target_bits[0]);
    if (move < 0) move = 0;

    // The side channel keeps at least 125 bits; a side target below that stays.
    if (target_bits[1] >= 125) {
        if (target_bits[1] - move >= 126) {
            if (target_bits[0] < mean_bits) target_bits[0] += move;
            target_bits[1] -= move;
        } else {
            target_bits[0] += target_bits[1] - 125;
            target_bits[1] = 125;
        }
    }
    int total = target_bits[0] + target_bits[1];
    if (total > max_bits) {
        target_bits[0] = target_bits[0] * max_bits / total;
        target_bits[1] = max_bits * target_bits[1] / total;
    }
}

int step_size_search(virn_state* state, granule_info* gi, int desired_bits, int start_gain,
                     const double xr34[576], int32_t quantized[576], double xr34_max) {
    enum { NONE, UP, DOWN } direction = NONE;
    bool gone_over = false;
    start_gain = std::clamp(start_gain, 0, MAX_GLOBAL_GAIN);
    int gain = start_gain;
    int step = state->reservoir.gain_search_step;
    if (step < 1) step = 4;  // a state whose search was never set up
    int bits;
    if (xr34_max < 0.0) xr34_max = largest_xr34(xr34);
    // The quantized extent at the lowest gain counted so far bounds the
    // extent at every higher gain (a smaller step multiplier).
    int lowest_gain = MAX_GLOBAL_GAIN + 1, lowest_extent = 576;
    for (;;) {
        gi->global_gain = gain;
        int extent = 576;
        bits = count_granule_bits_max(huffman_context_of(state), quantized, xr34, xr34_max, gi,
                                      nullptr, gain >= lowest_gain ? lowest_extent : 576, &extent);
        if (gain < lowest_gain && extent < 576) {
            lowest_gain = gain;
            lowest_extent = extent;
        }
        if (step == 1) break;
        if (gone_over) step /= 2;
        if (bits > desired_bits) {
            if (direction == DOWN && !gone_over) {
                gone_over = true;
                step /= 2;
            }
            gain += step;
            direction = UP;
            if (gain > MAX_GLOBAL_GAIN) break;
        } else if (bits < desired_bits) {
            if (direction == UP && !gone_over) {
                gone_over = true;
                step /= 2;
            }
            gain -= step;
            direction = DOWN;
            if (gain < 0) break;
        } else {
            break;
        }
    }
    // A search that moved far starts the next one with the coarse step.
    state->reservoir.gain_search_step = (start_gain - gain) / 4 != 0 ? 4 : 2;
    return bits;
}

int noise_shaping_loop(virn_config* cfg, granule_info* gi, const double xr[576],
                       const band_values* allowed_noise, scalefactors* sf, double xr34[576],
                       int32_t quantized[576], int channel, int target_bits) {
    virn_state* state = cfg->state;
    const bool keep_xr34 = cfg->rate_mode == vbr_rh || cfg->rate_mode == vbr_mtrh;
    const int compare_mode =
        state->tuning.tunings_active ? state->current_noise_kind : cfg->experimental_x;

    int32_t work[GRANULE_LINES];
    band_values distortion = {};
    noise_summary current = {};
    noise_summary best = {};
    best.bands_over = UNMEASURED_BANDS;
    granule_info saved_gi = *gi;
    scalefactors saved_sf = *sf;
    double saved_xr34[GRANULE_LINES];

    // The search and the first pass count the same xr34: one maximum serves.
    double xr34_max = largest_xr34(xr34);
    int bits = step_size_search(state, gi, target_bits, state->reservoir.last_global_gain[channel],
                                xr34, work, xr34_max);
    // Regions of work's count; unknown after the search, which counts
    // without them.
    region_cache regions;
    state->reservoir.last_global_gain[channel] = gi->global_gain;

    bool saved = false;
    int age = 0;
    // After the first pass, work holds xr34's quantization at the gain in gi
    // except in the lines amplified since.
    changed_lines changed;
    noise_cache cache;
    mark_all_bands(&cache);
    const bool whole_granule_zeroing = state->noise_shaping_amp == 3;
    for (int iteration = 1;; ++iteration) {
        int huff_bits = target_bits - gi->scalefac_bits;
        if (huff_bits < 0) {
            // Nothing was chosen yet: without a budget the granule stays silent.
            if (iteration == 1) code_as_zeros(gi, quantized);
            break;
        }
        if (changed.all)
            xr34_max = largest_xr34(xr34);
        else if (iteration > 1)
            xr34_max = changed.largest > xr34_max ? changed.largest : xr34_max;
        const int gain_before = gi->global_gain;
        bool partial = false;
        // Extent of the last whole-granule count of this xr34 (at a gain not
        // above the current one), for the coarser steps below.
        int extent = 576;
        if (iteration > 1) {
            partial = !changed.all && !whole_granule_zeroing;
            if (partial)
                bits = count_changed_bits(huffman_context_of(state), work, xr34, xr34_max,
                                          changed.ranges, changed.count, gi, &regions);
            else
                bits = count_granule_bits_max(huffman_context_of(state), work, xr34, xr34_max, gi,
                                              &regions, 576, &extent);
        }
        // Coarser steps until the Huffman bits fit; the 8-bit field ends at 255.
        while (bits > huff_bits && gi->global_gain < MAX_GLOBAL_GAIN) {
            gi->global_gain += 1;
            bits = count_granule_bits_max(huffman_context_of(state), work, xr34, xr34_max, gi,
                                          &regions, extent, &extent);
        }
        // Bands measured before keep their noise while neither their lines
        // nor the gain changed.
        if (partial && gi->global_gain == gain_before)
            mark_changed_bands(changed, &cache);
        else
            mark_all_bands(&cache);
        // Emptied without clearing the arrays: only the first count are read.
        changed.count = 0;
        changed.all = false;
        changed.largest = 0.0;
        if (bits > huff_bits) {
            // Even the coarsest step does not fit: keep the best so far, or
            // code zeros when there is none.
            if (iteration == 1) code_as_zeros(gi, quantized);
            break;
        }
        gi->part2_3_length = bits;

        if (state->noise_shaping == 0) {
            std::memcpy(quantized, work, sizeof work);
            gi->part2_3_length += gi->scalefac_bits;
            return UNMEASURED_BANDS;
        }

        int over = measure_noise(state, xr, work, gi, allowed_noise, sf, &distortion, &current,
                                 compare_mode == 8, &cache);
        bool better = iteration == 1 ||
                      is_better_quantization(state, compare_mode, &current, &best, gi->block_type);
        if (better) {
            best = current;
            std::memcpy(quantized, work, sizeof work);
            age = 0;
            saved = false;
        } else {
            ++age;
        }

        if (state->noise_shaping_stop == 0 && cfg->experimental_x == 0 &&
            (over == 0 || best.bands_over == 0))
            break;
        if (age > 3 && best.bands_over == 0) break;
        if (state->code_sfb21) {
            bool top_distorted = gi->block_type == 2
                                     ? distortion.s[12][0] > 1.0 || distortion.s[12][1] > 1.0 ||
                                           distortion.s[12][2] > 1.0
                                     : distortion.l[21] > 1.0;
            if (top_distorted) break;
        }

        if (better) {
            saved = true;
            saved_gi = *gi;
            saved_sf = *sf;
            if (keep_xr34) std::memcpy(saved_xr34, xr34, sizeof saved_xr34);
        }

        amplify_bands(state, gi, sf, xr34, &distortion, &changed);
        if (all_bands_amplified(gi, sf)) break;
        if (scalefactors_fit(state, sf, gi)) continue;

        // The scalefactors outgrew their fields: try a coarser scalefactor
        // step, then (short blocks) a subblock gain.
        if (state->noise_shaping < 2) break;
        if (state->tuning.tunings_active && state->ath->ath_adjust < state->tuning.tune_ath_level)
            break;
        clear_substep_flags(&state->huffman);
        changed.all = true;
        if (gi->scalefac_scale == 0) {
            raise_scalefac_scale(state, gi, sf, xr34);
        } else if (gi->block_type == 2) {
            if (!raise_subblock_gain(state, gi, sf, xr34) || all_bands_amplified(gi, sf)) break;
        } else {
            break;
        }
        if (!scalefactors_fit(state, sf, gi)) break;
    }

    if (saved) {
        *gi = saved_gi;
        *sf = saved_sf;
        if (keep_xr34) std::memcpy(xr34, saved_xr34, sizeof saved_xr34);
    }
    gi->part2_3_length += gi->scalefac_bits;
    return best.bands_over;
}

void finish_granule(virn_state* state, int gr, int ch, double xr[2][2][576],
                    int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2], int mean_bits) {
    granule_info* gi = &state->l3_side.granules[gr][ch];
    int32_t* q = quantized_spectrum[gr][ch];
    store_scalefactors(huffman_context_of(state), gr, ch, quantized_spectrum, &state->l3_side, sf);
    if (state->huffman_search == 1) best_region_division(huffman_context_of(state), gi, q);
    reservoir_take(&state->reservoir, state->channels_out, gi, mean_bits);
    // The signs of the lines, without a branch per line: they are as good as
    // random.
    const double* x = xr[gr][ch];
    for (int i = 0; i < GRANULE_LINES; ++i) q[i] = x[i] < 0 ? -q[i] : q[i];
}

void encode_frame_cbr(virn_config* cfg, const double pe[2][2], const double side_energy_share[2],
                      double xr[2][2][576], const masking_ratio ratio[2][2],
                      int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]) {
    virn_state* state = cfg->state;
    side_info* l3_side = &state->l3_side;
    int bits_per_frame, mean_bits;
    frame_bit_budget(cfg, &bits_per_frame, &mean_bits);
    reservoir_open_frame(&state->reservoir, reservoir_settings_of(cfg), l3_side, mean_bits,
                         bits_per_frame);

    double xr34[GRANULE_LINES];
    band_values allowed_noise;
    for (int gr = 0; gr < state->granules_per_frame; ++gr) {
        int target_bits[2] = {0, 0};
        int max_bits = allocate_granule_bits(cfg, pe, l3_side, target_bits, mean_bits, gr);
        if (state->mode_extension == 2) {
            mid_side_convert(xr[gr]);
            move_bits_to_mid(target_bits, side_energy_share[gr], mean_bits, max_bits);
        }
        for (int ch = 0; ch < state->channels_out; ++ch) {
            granule_info* gi = &l3_side->granules[gr][ch];
            int32_t* q = quantized_spectrum[gr][ch];
            if (start_granule(state, gi, &sf[gr][ch], xr[gr][ch], xr34)) {
                compute_allowed_noise(cfg, xr[gr][ch], &ratio[gr][ch], gi, &allowed_noise);
                noise_shaping_loop(cfg, gi, xr[gr][ch], &allowed_noise, &sf[gr][ch], xr34, q, ch,
                                   target_bits[ch]);
            } else {
                std::memset(q, 0, sizeof(int32_t) * GRANULE_LINES);
            }
            finish_granule(state, gr, ch, xr, quantized_spectrum, sf, mean_bits);
        }
    }
    reservoir_close_frame(&state->reservoir, state->channels_out, l3_side, mean_bits);
}

}  // namespace virn
