// SPDX-License-Identifier: BSD-2-Clause
// The direct VBR quantizer. Each band's coarsest acceptable quantizer step is
// searched first; global_gain, scalefac_scale, preflag, subblock gains and
// scalefactors then follow from those steps in one pass, and only then are
// the bits counted. Bit limits are met by pulling the band steps towards the
// finest or the coarsest of them, and finally by the global-gain search.
#include "vbr_new.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cbr_loop.h"
#include "numeric.h"
#include "state.h"

namespace virn {

namespace {

constexpr int MAX_GLOBAL_GAIN = 255;
constexpr int GAIN_TABLE_LAST = 329;
constexpr double MAX_QUANTIZED = 8206.0;  // largest value the Huffman tables code

// Largest scalefactor per band: long (L), MPEG-2 with preflag (P), short (S).
constexpr int long_range[22] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  0};
constexpr int mpeg2_preflag_range[22] = {7, 7, 7, 7, 7, 7, 3, 3, 3, 3, 3,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int short_range[13] = {15, 15, 15, 15, 15, 15, 7, 7, 7, 7, 7, 7, 0};

// Noise-measure mode by index (the preset's noise kind or experimental_x).
constexpr int noise_modes[5] = {2, 1, 0, 3, 6};
// Default slope of the formula mode: step offset per decade of allowed noise.
constexpr double FORMULA_SLOPE = 5.799142446;
// Bounds on the formula's offsets: far outside anything real audio gives,
// they keep the integer arithmetic of the derivation from overflowing.
constexpr int FORMULA_GAIN_LIMIT = 10000;

inline int ceil_div(int a, int b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// The "xr^3/4" quantization of one value at multiplier istep.
inline int quantize_line(const quantizer_tables* t, double xr34, double istep) {
    double x = xr34 * istep;
    int n = static_cast<int>(std::nearbyint(x));
    if (n > 8207) n = 8207;
    int q = static_cast<int>(std::nearbyint(x + t->quant_rounding_adjust[n]));
    return std::clamp(q, 0, 8207);
}

int noise_mode(const virn_state* state) {
    if (state->tuning.tunings_active) {
        int kind = state->current_noise_kind;
        return kind >= 0 && kind <= 4 ? noise_modes[kind] : 2;
    }
    return state->vbr ? state->vbr->vbr_noise_measure : 2;
}

// The step offset of one band (or band window) of width lines.
int search_band_gain(const virn_state* state, int mode, double allowed, const double* xr,
                     const double* xr34, int width, double* scratch) {
    if (mode < 0 || mode > 5) {
        const double f =
            state->tuning.tune_vbr_offset > 0 ? state->tuning.tune_vbr_offset : FORMULA_SLOPE;
        double ratio = allowed / width;
        // No noise allowed at all: the finest step the search would reach.
        if (!(ratio > 0.0)) return -209;
        return std::clamp(round_to_int(f * std::log10(ratio) - 0.5), -FORMULA_GAIN_LIMIT,
                          FORMULA_GAIN_LIMIT);
    }
    int g = -82;
    int delta = 128;
    bool found = false;
    int found_gain = 0;
    for (int k = 0; k < 7; ++k) {
        delta /= 2;
        double n = band_noise(state->quant, xr, xr34, width, g, mode, scratch);
        if (n < 0.0) {
            g += delta;  // too fine: the values overflow the quantizer
        } else if (n > allowed) {
            g -= delta;
        } else {
            found = true;
            found_gain = g;
            g += delta;
        }
    }
    return found ? found_gain : g;
}

// Values above twice the median-ish rank less the minimum come down to it.
void smooth_gains(int32_t* const* values, int count, int rank) {
    int sorted[22];
    for (int i = 0; i < count; ++i) sorted[i] = *values[i];
    std::nth_element(sorted, sorted + rank, sorted + count);
    int m = sorted[rank];
    int lo = *std::min_element(sorted, sorted + count);
    int limit = 2 * m - lo;
    for (int i = 0; i < count; ++i)
        if (*values[i] > limit) *values[i] = limit;
}

// The coarser scalefactor scale may be chosen only under the preset tunings,
// full noise shaping and a settled threshold of hearing.
bool scale1_permitted(const virn_state* state) {
    return state->noise_shaping == 2 && state->tuning.tunings_active &&
           state->tuning.tune_switch_flag == 0 && state->ath && state->ath->ath_adjust >= 1.0;
}

// 2^(0.1875 s): the amplification of s global_gain units.
inline double amplification(const quantizer_tables* t, int s) {
    if (s >= 0 && s < 120) return t->quant_multiplier_inverse[210 + s];
    return std::pow(2.0, 0.1875 * s);
}

void scale_into(const double* in, double* out, int count, double factor) {
    for (int i = 0; i < count; ++i) out[i] = in[i] * factor;
}

int count_scalefactor_bits(virn_state* state, scalefactors* sf, granule_info* gi) {
    return state->is_mpeg1 ? scalefactor_bits_mpeg1(sf, gi) : scalefactor_bits_mpeg2(sf, gi);
}

// Clears the scalefactors, scale, preflag and subblock gains and fits the
// unamplified values into max_bits by the global gain alone; the bit count.
int fit_without_scalefactors(virn_state* state, granule_info* gi, scalefactors* sf,
                             const double xr34[576], int32_t quantized[576], int max_bits, int ch) {
    std::memset(sf, 0, sizeof *sf);
    gi->scalefac_scale = 0;
    gi->preflag = 0;
    for (int& g : gi->subblock_gain) g = 0;
    count_scalefactor_bits(state, sf, gi);  // all zero: always codable
    const int budget = std::max(0, max_bits - gi->scalefac_bits);
    int* last_gain = &state->reservoir.last_global_gain[ch];
    int bits = step_size_search(state, gi, budget, *last_gain, xr34, quantized);
    *last_gain = gi->global_gain;
    while (bits > budget && gi->global_gain < MAX_GLOBAL_GAIN) {
        gi->global_gain += 1;
        bits = count_granule_bits(huffman_context_of(state), quantized, xr34, gi);
    }
    return bits;
}

}  // namespace

double band_noise(const quantizer_tables* t, const double* xr, const double* xr34, int width, int g,
                  int mode, double* scratch) {
    const int k = std::clamp(210 + g, 0, GAIN_TABLE_LAST);
    const double istep = t->quant_multiplier[k];
    const double step = t->dequant_step[k];
    double xr34_max = 0.0;
    for (int i = 0; i < width; ++i) xr34_max = std::max(xr34_max, xr34[i]);

    if (mode == 2) {
        // One step finer, this step and one coarser; the band must hold at all three.
        const double istep_fine = istep * 1.13878863476;  // 2^0.1875
        const double istep_coarse = istep * 0.878126080187;
        const double step_fine = step * 0.8408964153;  // 2^-0.25
        const double step_coarse = step * 1.189207115;
        if (xr34_max * istep_fine > MAX_QUANTIZED) return -1.0;
        double fine = 0.0, mid = 0.0, coarse = 0.0;
        for (int i = 0; i < width; ++i) {
            const double a = std::fabs(xr[i]);
            double d = a - t->dequant_table[quantize_line(t, xr34[i], istep_fine)] * step_fine;
            fine += d * d;
            d = a - t->dequant_table[quantize_line(t, xr34[i], istep)] * step;
            mid += d * d;
            d = a - t->dequant_table[quantize_line(t, xr34[i], istep_coarse)] * step_coarse;
            coarse += d * d;
        }
        return std::max(fine, std::max(mid, coarse));
    }

    if (xr34_max * istep > MAX_QUANTIZED) return -1.0;
    double sum = 0.0;
    for (int i = 0; i < width; ++i) {
        double d = std::fabs(xr[i]) - t->dequant_table[quantize_line(t, xr34[i], istep)] * step;
        scratch[i] = d * d;
        sum += scratch[i];
    }
    if (mode == 0) {
        // The loudest line plus the lines above the mean, per line counted.
        const double mean = sum / width;
        double top = 0.0, above = 0.0;
        int count = 0;
        for (int i = 0; i < width; ++i) {
            top = std::max(top, scratch[i]);
            if (scratch[i] > mean) {
                above += scratch[i];
                ++count;
            }
        }
        return width * (top + above) / (1 + count);
    }
    if (mode == 1) {
        const int rank = 13 * width / 16;
        std::nth_element(scratch, scratch + rank, scratch + width);
        return width * scratch[rank];
    }
    return sum;
}

void find_band_gains_long(const virn_state* state, const band_values* allowed_noise,
                          const double xr[576], const double xr34[576], band_gains* gains,
                          int* gain_min, int* gain_max) {
    const int mode = noise_mode(state);
    double scratch[GRANULE_LINES];
    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) {
        int start = state->sfb.l[sfb];
        int width = state->sfb.l[sfb + 1] - start;
        gains->l[sfb] = search_band_gain(state, mode, allowed_noise->l[sfb], xr + start,
                                         xr34 + start, width, scratch);
    }
    if (state->vbr && state->vbr->vbr_adjust_flag == 1) {
        int32_t* values[22];
        for (int sfb = 0; sfb < LONG_BANDS; ++sfb) values[sfb] = &gains->l[sfb];
        smooth_gains(values, LONG_BANDS, 11);
    }
    *gain_min = *std::min_element(gains->l, gains->l + LONG_BANDS);
    *gain_max = *std::max_element(gains->l, gains->l + LONG_BANDS);
}

void find_band_gains_short(const virn_state* state, const band_values* allowed_noise,
                           const double xr[576], const double xr34[576], band_gains* gains,
                           int* gain_min, int* gain_max) {
    const int mode = noise_mode(state);
    double scratch[GRANULE_LINES];
    int j = 0;
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) {
        int width = state->sfb.s[sfb + 1] - state->sfb.s[sfb];
        for (int w = 0; w < 3; ++w, j += width)
            gains->s[sfb][w] = search_band_gain(state, mode, allowed_noise->s[sfb][w], xr + j,
                                                xr34 + j, width, scratch);
    }
    if (state->vbr && state->vbr->vbr_adjust_flag == 1) {
        for (int w = 0; w < 3; ++w) {
            int32_t* values[13];
            for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) values[sfb] = &gains->s[sfb][w];
            smooth_gains(values, SHORT_BANDS, 7);
        }
    }
    const int32_t* all = &gains->s[0][0];
    *gain_min = *std::min_element(all, all + 3 * SHORT_BANDS);
    *gain_max = *std::max_element(all, all + 3 * SHORT_BANDS);
}

void long_scalefactors(const virn_state* state, granule_info* gi, band_gains* gains,
                       scalefactors* sf, int* reference) {
    const int r = *reference;
    const int bands = state->code_sfb21 ? LONG_BANDS : LONG_BANDS - 1;
    const bool mpeg1 = state->is_mpeg1;
    // How far each choice of scale and preflag falls short of the finest band.
    int o0 = 0, o1 = 0, p0 = 0, p1 = 0;
    for (int b = 0; b < bands; ++b) {
        const int d = r - gains->l[b];
        const int r2 = pretab[b] + (mpeg1 ? long_range[b] : mpeg2_preflag_range[b]);
        o0 = std::max(o0, d - 2 * long_range[b]);
        o1 = std::max(o1, d - 4 * long_range[b]);
        p0 = std::max(p0, d - 2 * r2);
        p1 = std::max(p1, d - 4 * r2);
    }
    int m = std::min(o0, p0);
    if (scale1_permitted(state)) m = std::min(m, std::min(o1, p1));
    if (m == o0) {
        gi->scalefac_scale = 0;
        gi->preflag = 0;
    } else if (m == p0) {
        gi->scalefac_scale = 0;
        gi->preflag = 1;
    } else if (m == o1) {
        gi->scalefac_scale = 1;
        gi->preflag = 0;
    } else {
        gi->scalefac_scale = 1;
        gi->preflag = 1;
    }

    const int off = r - m;
    gi->global_gain = std::clamp(off + 210, 0, MAX_GLOBAL_GAIN);
    for (int b = 0; b < LONG_BANDS; ++b) gains->l[b] -= off;
    *reference = off;

    const int sf_step = gi->scalefac_scale ? 4 : 2;
    if (gi->preflag)
        for (int b = 11; b < 21; ++b) gains->l[b] += sf_step * pretab[b];
    const int* limit = !mpeg1 && gi->preflag ? mpeg2_preflag_range : long_range;
    for (int b = 0; b < 21; ++b) {
        int g = gains->l[b];
        sf->l[b] = g < 0 ? std::min(ceil_div(-g, sf_step), limit[b]) : 0;
    }
    sf->l[21] = 0;
}

void short_scalefactors(const virn_state* state, granule_info* gi, band_gains* gains,
                        scalefactors* sf, int* reference) {
    const int r = *reference;
    const int bands = state->code_sfb21 ? SHORT_BANDS : SHORT_BANDS - 1;
    // 56: seven subblock-gain steps of 8 can add to every scalefactor's reach.
    int o0 = 0, o1 = 0;
    for (int sfb = 0; sfb < bands; ++sfb)
        for (int w = 0; w < 3; ++w) {
            const int d = r - gains->s[sfb][w];
            o0 = std::max(o0, d - 2 * short_range[sfb] - 56);
            o1 = std::max(o1, d - 4 * short_range[sfb] - 56);
        }
    int m = o0;
    if (scale1_permitted(state)) m = std::min(o0, o1);
    gi->scalefac_scale = o0 == m ? 0 : 1;

    const int off = r - m;
    gi->global_gain = std::clamp(off + 210, 0, MAX_GLOBAL_GAIN);
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
        for (int w = 0; w < 3; ++w) gains->s[sfb][w] -= off;

    const int sf_step = gi->scalefac_scale ? 4 : 2;
    for (int w = 0; w < 3; ++w) {
        int a1 = 0, a2 = 0, mn = 1000;
        for (int sfb = 0; sfb < 6; ++sfb) a1 = std::max(a1, -gains->s[sfb][w]);
        for (int sfb = 6; sfb < 12; ++sfb) a2 = std::max(a2, -gains->s[sfb][w]);
        for (int sfb = 0; sfb < 12; ++sfb) mn = std::min(mn, -gains->s[sfb][w]);
        // The part no scalefactor can reach goes into the subblock gain.
        const int x = std::max(a2 - 7 * sf_step, a1 - 15 * sf_step);
        int sbg = 0;
        if (mn > 0) sbg = static_cast<int>(std::floor(mn * 0.125 + 0.001));
        if (x > 0) sbg = std::max(sbg, ceil_div(x, 8));
        sbg = std::min(sbg, 7);
        gi->subblock_gain[w] = sbg;
        for (int sfb = 0; sfb < 12; ++sfb) {
            int& g = gains->s[sfb][w];
            g += 8 * sbg;
            sf->s[sfb][w] = g < 0 ? std::min(ceil_div(-g, sf_step), short_range[sfb]) : 0;
        }
        sf->s[12][w] = 0;
    }

    // A subblock gain common to all windows moves into global_gain.
    int k = std::min({999, gi->subblock_gain[0], gi->subblock_gain[1], gi->subblock_gain[2],
                      gi->global_gain / 8});
    gi->global_gain -= 8 * k;
    for (int w = 0; w < 3; ++w) gi->subblock_gain[w] -= k;
    *reference = off - 8 * k;
}

void amplify_long(const virn_state* state, const granule_info* gi, const scalefactors* sf,
                  const double xr34[576], double scaled[576]) {
    const int sf_step = gi->scalefac_scale ? 4 : 2;
    for (int b = 0; b < LONG_BANDS; ++b) {
        const int start = state->sfb.l[b];
        const int width = state->sfb.l[b + 1] - start;
        const int s = sf_step * (sf->l[b] + (gi->preflag ? pretab[b] : 0));
        if (s == 0)
            std::memcpy(scaled + start, xr34 + start, sizeof(double) * width);
        else
            scale_into(xr34 + start, scaled + start, width, amplification(state->quant, s));
    }
}

void amplify_short(const virn_state* state, const granule_info* gi, const scalefactors* sf,
                   const double xr34[576], double scaled[576]) {
    const int sf_step = gi->scalefac_scale ? 4 : 2;
    int j = 0;
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) {
        const int width = state->sfb.s[sfb + 1] - state->sfb.s[sfb];
        for (int w = 0; w < 3; ++w, j += width) {
            const int s = sf_step * sf->s[sfb][w] + 8 * gi->subblock_gain[w];
            if (s == 0)
                std::memcpy(scaled + j, xr34 + j, sizeof(double) * width);
            else
                scale_into(xr34 + j, scaled + j, width, amplification(state->quant, s));
        }
    }
}

int vbr_mtrh_granule(virn_config* cfg, const double xr[576], const double xr34[576],
                     int32_t quantized[576], int min_bits, int max_bits, scalefactors* sf,
                     const band_values* allowed_noise, int gr, int ch) {
    virn_state* state = cfg->state;
    granule_info* gi = &state->l3_side.granules[gr][ch];
    const bool is_short = gi->block_type == 2;
    const int saved_huffman_search = state->huffman_search;
    state->huffman_search = 0;

    band_gains found, work;
    int lo, hi;
    if (is_short)
        find_band_gains_short(state, allowed_noise, xr, xr34, &found, &lo, &hi);
    else
        find_band_gains_long(state, allowed_noise, xr, xr34, &found, &lo, &hi);
    work = found;
    int ref = hi;
    int floor_gain = lo;
    double scaled[GRANULE_LINES];

    // Every pass narrows the spread of the band steps; after the pass in which
    // the limit reached lo or hi all steps are equal and the passes end. The
    // bound only guards that argument.
    for (int count = 5; count >= -2; --count) {
        if (is_short) {
            short_scalefactors(state, gi, &work, sf, &ref);
            amplify_short(state, gi, sf, xr34, scaled);
        } else {
            long_scalefactors(state, gi, &work, sf, &ref);
            amplify_long(state, gi, sf, xr34, scaled);
        }
        if (count_scalefactor_bits(state, sf, gi) != 0) {
            state->huffman_search = saved_huffman_search;
            return -1;
        }
        int bits = count_granule_bits(huffman_context_of(state), quantized, scaled, gi);
        gi->part2_3_length = bits < UNCODABLE_BITS ? bits + gi->scalefac_bits : bits;
        if (ref == floor_gain) break;
        if (gi->part2_3_length < min_bits) {
            // Too few bits: coarse bands become finer, down to a limit c.
            const int c = lo + count * (hi - lo) / 6;
            ref = c;
            floor_gain = lo;
            for (int b = 0; b < LONG_BANDS; ++b) work.l[b] = std::min(found.l[b], c);
            for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
                for (int w = 0; w < 3; ++w) work.s[sfb][w] = std::min(found.s[sfb][w], c);
        } else if (gi->part2_3_length <= max_bits) {
            break;
        } else {
            // Too many bits: fine bands become coarser, up to a limit c.
            const int c = hi + count * (lo - hi) / 6;
            ref = hi;
            floor_gain = c;
            for (int b = 0; b < LONG_BANDS; ++b) work.l[b] = std::max(found.l[b], c);
            for (int sfb = 0; sfb < SHORT_BANDS; ++sfb)
                for (int w = 0; w < 3; ++w) work.s[sfb][w] = std::max(found.s[sfb][w], c);
        }
    }

    int* last_gain = &state->reservoir.last_global_gain[ch];
    if (gi->part2_3_length < min_bits) {
        int bits = step_size_search(state, gi, min_bits - gi->scalefac_bits, *last_gain, scaled,
                                    quantized);
        *last_gain = gi->global_gain;
        gi->part2_3_length = bits + gi->scalefac_bits;
    }
    if (gi->part2_3_length > max_bits) {
        const int budget = std::max(0, max_bits - gi->scalefac_bits);
        int bits = step_size_search(state, gi, budget, *last_gain, scaled, quantized);
        *last_gain = gi->global_gain;
        // The 8-bit field ends at 255.
        while (bits > budget && gi->global_gain < MAX_GLOBAL_GAIN) {
            gi->global_gain += 1;
            bits = count_granule_bits(huffman_context_of(state), quantized, scaled, gi);
        }
        if (bits > budget) {
            // The amplified bands do not fit even at the coarsest gain: give
            // up the scalefactors and fit the plain values.
            bits = fit_without_scalefactors(state, gi, sf, xr34, quantized, max_bits, ch);
        }
        gi->part2_3_length = bits + gi->scalefac_bits;
        // Also a granule that does not fit even so cannot be coded here.
        if (bits >= UNCODABLE_BITS || gi->part2_3_length > max_bits) {
            state->huffman_search = saved_huffman_search;
            return -2;
        }
    }
    state->huffman_search = saved_huffman_search;
    return 0;
}

}  // namespace virn
