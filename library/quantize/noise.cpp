// SPDX-License-Identifier: BSD-2-Clause
// Quantizer set-up, granule preparation, allowed noise, noise measurement and
// comparison, mid/side conversion.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cpu.h"
#ifdef VIRN_WIDE_KERNEL
#include <immintrin.h>
#endif

#include "state.h"

namespace virn {

namespace {

// Step-size tables hold indices 0..329.
constexpr int GAIN_TABLE_LAST = 329;

// The allowed noise of one band cannot fall below the hearing threshold.
double band_ath(const virn_config* cfg, const ath_record* ath, double ath_value) {
    if (cfg->rate_mode == vbr_rh || cfg->rate_mode == vbr_mtrh) {
        // The VBR modes scale the threshold in dB above its floor by a loudness weight.
        double u = 10.0 * std::log10(ath_value) - ath->ath_floor;
        double v = ath->ath_adjust * ath->ath_adjust;
        double w = 0.0;
        if (v > 1e-20) {
            w = 1.0 + 10.0 * std::log10(v) * 0.011073126151982022;  // / 90.30873362 dB
            if (w < 0.0) w = 0.0;
        }
        constexpr double floor_offset = 90.30873362 - 94.82444863;
        return std::pow(10.0, 0.1 * (w * u + (ath->ath_floor + floor_offset)));
    }
    return ath->ath_adjust * ath_value;
}

// Fixed attenuation of the allowed noise at the best qualities of CBR and ABR
// under the alternative tuning.
double kz_quality_factor(const virn_config* cfg) {
    bool constant_rate = cfg->rate_mode == vbr_off || cfg->rate_mode == vbr_abr;
    return constant_rate && cfg->quality_level < 2 ? 0.001 : 1.0;
}

struct noise_sums {
    int bands_over = 0;
    double excess = 0.0;
    double total = 0.0;
    double largest = 1e-20;
    double largest_db = 0.0;  // of the band of largest, once above its start
    double penalty = 1e-37;
};

// Natural logarithm in plain double arithmetic, so that the dB values (and
// the choices made on them) do not depend on which libm variant a machine
// runs. x = 2^e * m, m in [1, 2); m's top 7 fraction bits pick a centre c,
// r = m / c - 1 (|r| < 1/256) and ln(1 + r) by its series to r^5: error
// below 1e-15.
struct log_table {
    double inverse[128];  // 1 / c
    double log[128];      // ln c
};

// ln c for c in [1, 2) from atanh: ln c = 2 (s + s^3/3 + ...), s = (c-1)/(c+1) <= 1/3.
constexpr double series_log(double c) {
    double s = (c - 1.0) / (c + 1.0);
    double s2 = s * s;
    double sum = 0.0;
    for (int k = 40; k >= 0; --k) sum = sum * s2 + 1.0 / (2 * k + 1);
    return 2.0 * s * sum;
}

constexpr log_table make_log_table() {
    log_table t{};
    for (int i = 0; i < 128; ++i) {
        double c = 1.0 + (i + 0.5) / 128.0;
        t.inverse[i] = 1.0 / c;
        t.log[i] = series_log(c);
    }
    return t;
}

// Built by the compiler: no initialisation at run time.
constexpr log_table LOG_CENTRES = make_log_table();

constexpr double LN2 = 0.6931471805599453;
constexpr double DB_PER_NEPER = 4.3429448190325183;  // 10 / ln 10

// 10 log10(max(x, 1e-20)). Inlined into the band loops: a call there would
// spill their sums, which live in registers a call does not keep.
[[gnu::always_inline]] inline double distortion_db(double distortion) {
    double x = std::max(distortion, 1e-20);
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int biased = static_cast<int>(bits >> 52);         // x > 0: no sign bit
    if (biased >= 0x7ff) return 10.0 * std::log10(x);  // infinity or NaN
    const log_table& t = LOG_CENTRES;
    int i = static_cast<int>(bits >> 45) & 127;
    uint64_t mantissa_bits = (bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull;
    double m;
    std::memcpy(&m, &mantissa_bits, sizeof m);
    double r = m * t.inverse[i] - 1.0;
    double p = r * (1.0 + r * (-0.5 + r * (1.0 / 3 + r * (-0.25 + r * 0.2))));
    double ln = (biased - 1023) * LN2 + (t.log[i] + p);
    return ln * DB_PER_NEPER;
}

void add_band(noise_sums* n, double distortion, double db, bool with_penalty) {
    if (n->largest < distortion) {
        n->largest = distortion;
        n->largest_db = db;
    }
    if (with_penalty) n->penalty += std::log(0.368 + 0.632 * distortion * distortion * distortion);
    n->total += db;
    if (distortion > 1.0) {
        n->bands_over += 1;
        n->excess += db;
    }
}

#ifdef __SSE2__
// The low 64 bits of v.
uint64_t low_half(__m128i v) {
    uint64_t bits;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&bits), v);
    return bits;
}
#endif

// Noise of width lines quantized with the step of gain-table index s.
double band_noise(const quantizer_tables& t, const double* xr, const int32_t* q, int width, int s) {
    s = std::clamp(s, 0, GAIN_TABLE_LAST);
    double step = t.dequant_step[s];
    double noise = 0.0;
    int i = 0;
#ifdef __SSE2__
    // Four lines per step, the indices clamped as in band_noise_pair.
    for (; i + 4 <= width; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i));
        const __m128i c = _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(v, v), _mm_set1_epi16(8207)),
                                        _mm_setzero_si128());
        uint64_t index = low_half(c);
        for (int k = 0; k < 4; ++k, index >>= 16) {
            double d = t.dequant_table[index & 0xffff] * step - std::fabs(xr[i + k]);
            noise += d * d;
        }
    }
#endif
    for (; i < width; ++i) {
        // Quantized magnitudes stay within the table; the clamp keeps stale
        // or foreign values from reading outside it.
        int v = std::clamp(q[i], 0, 8207);
        double d = t.dequant_table[v] * step - std::fabs(xr[i]);
        noise += d * d;
    }
    return noise;
}

// The noise of two bands at once, each summed in its own order: the two
// dependent chains of additions overlap their latencies.
void band_noise_pair(const quantizer_tables& t, const double* xr, const int32_t* q,
                     const int* first, const int* width, const int* s, double* noise) {
    const double step0 = t.dequant_step[std::clamp(s[0], 0, GAIN_TABLE_LAST)];
    const double step1 = t.dequant_step[std::clamp(s[1], 0, GAIN_TABLE_LAST)];
    const double* x0 = xr + first[0];
    const double* x1 = xr + first[1];
    const int32_t* q0 = q + first[0];
    const int32_t* q1 = q + first[1];
    double n0 = 0.0, n1 = 0.0;
    const int common = std::min(width[0], width[1]);
    int i = 0;
#ifdef __SSE2__
    // Band 0 in the low lane, band 1 in the high one: the scalar steps below
    // lane by lane (fabs by clearing the sign bit).
    const __m128d steps = _mm_set_pd(step1, step0);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
    __m128d sums = _mm_setzero_pd();
    // Four lines of each band per step, their table indices clamped to
    // [0, 8207] as 16-bit values: signed saturation keeps every value on its
    // side of the bounds.
    const __m128i lowest = _mm_setzero_si128();
    const __m128i highest = _mm_set1_epi16(8207);
    for (; i + 4 <= common; i += 4) {
        const __m128i v =
            _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q0 + i)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(q1 + i)));
        // The indices go to general registers four at a time and are taken
        // off by shifts, which leaves the vector units to the arithmetic.
        const __m128i c = _mm_max_epi16(_mm_min_epi16(v, highest), lowest);
        uint64_t i0 = low_half(c);
        uint64_t i1 = low_half(_mm_unpackhi_epi64(c, c));
        for (int k = 0; k < 4; ++k, i0 >>= 16, i1 >>= 16) {
            const __m128d dq = _mm_set_pd(t.dequant_table[i1 & 0xffff], t.dequant_table[i0 & 0xffff]);
            const __m128d x = _mm_and_pd(_mm_set_pd(x1[i + k], x0[i + k]), magnitude);
            const __m128d d = _mm_sub_pd(_mm_mul_pd(dq, steps), x);
            sums = _mm_add_pd(sums, _mm_mul_pd(d, d));
        }
    }
    for (; i < common; ++i) {
        const __m128d dq = _mm_set_pd(t.dequant_table[std::clamp(q1[i], 0, 8207)],
                                      t.dequant_table[std::clamp(q0[i], 0, 8207)]);
        const __m128d x = _mm_and_pd(_mm_set_pd(x1[i], x0[i]), magnitude);
        const __m128d d = _mm_sub_pd(_mm_mul_pd(dq, steps), x);
        sums = _mm_add_pd(sums, _mm_mul_pd(d, d));
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, sums);
    n0 = lanes[0];
    n1 = lanes[1];
#endif
    for (; i < common; ++i) {
        double d0 = t.dequant_table[std::clamp(q0[i], 0, 8207)] * step0 - std::fabs(x0[i]);
        double d1 = t.dequant_table[std::clamp(q1[i], 0, 8207)] * step1 - std::fabs(x1[i]);
        n0 += d0 * d0;
        n1 += d1 * d1;
    }
    for (int k = i; k < width[0]; ++k) {
        double d = t.dequant_table[std::clamp(q0[k], 0, 8207)] * step0 - std::fabs(x0[k]);
        n0 += d * d;
    }
    for (int k = i; k < width[1]; ++k) {
        double d = t.dequant_table[std::clamp(q1[k], 0, 8207)] * step1 - std::fabs(x1[k]);
        n1 += d * d;
    }
    noise[0] = n0;
    noise[1] = n1;
}

// Bands still to measure (a band or a short window each): their first
// line, width and step index, and where their noise goes.
struct pending_bands {
    int first[3 * SHORT_BANDS];
    int width[3 * SHORT_BANDS];
    int step[3 * SHORT_BANDS];
    int slot[3 * SHORT_BANDS];
    int count = 0;
};

// Measures the pending bands two at a time; noise[slot] gets each band's
// noise. The bands come nearly in order of width (they widen with
// frequency), so neighbours pair with few lines left over; of an odd count
// the first, narrowest, band is measured alone rather than the widest.
void measure_pending(const quantizer_tables& t, const double* xr, const int32_t* q,
                     const pending_bands& b, double* noise) {
    int p = 0;
    if (b.count % 2 != 0) {
        noise[b.slot[0]] = band_noise(t, xr + b.first[0], q + b.first[0], b.width[0], b.step[0]);
        p = 1;
    }
    for (; p + 1 < b.count; p += 2) {
        double pair[2];
        band_noise_pair(t, xr, q, b.first + p, b.width + p, b.step + p, pair);
        noise[b.slot[p]] = pair[0];
        noise[b.slot[p + 1]] = pair[1];
    }
}

#ifdef VIRN_WIDE_KERNEL
// start_granule's roots four lines at a time; *audible when a magnitude
// exceeds 1e-20, *unordered when one is NaN.
__attribute__((target("avx2"))) void granule_roots_wide(const double* xr, double* xr34,
                                                        bool* audible, bool* unordered) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    const __m256d least = _mm256_set1_pd(1e-20);
    __m256d above = _mm256_setzero_pd(), nan = _mm256_setzero_pd();
    for (int k = 0; k < GRANULE_LINES; k += 4) {
        const __m256d a = _mm256_and_pd(_mm256_loadu_pd(xr + k), magnitude);
        _mm256_storeu_pd(xr34 + k, _mm256_sqrt_pd(_mm256_mul_pd(a, _mm256_sqrt_pd(a))));
        above = _mm256_or_pd(above, _mm256_cmp_pd(a, least, _CMP_GT_OQ));
        nan = _mm256_or_pd(nan, _mm256_cmp_pd(a, a, _CMP_UNORD_Q));
    }
    *audible = _mm256_movemask_pd(above) != 0;
    *unordered = _mm256_movemask_pd(nan) != 0;
    _mm256_zeroupper();
}
#endif

}  // namespace

void init_quantizer(virn_config* cfg) {
    virn_state* state = cfg->state;
    if (state->quant) return;
    state->quant = shared_quantizer_tables();
    state->l3_side.main_data_begin = 0;
    fill_band_ath(ath_settings_of(cfg), state->sfb, state->ath);
    init_huffman_coding(&state->huffman, state->sfb);
    // The step-size search starts near a typical gain and with its coarse step.
    state->reservoir.last_global_gain[0] = 180;
    state->reservoir.last_global_gain[1] = 180;
    state->reservoir.gain_search_step = 4;
}

bool start_granule(virn_state* state, granule_info* gi, scalefactors* sf, const double xr[576],
                   double xr34[576]) {
    gi->part2_3_length = 0;
    gi->big_values = 0;
    gi->count1_end = 0;
    gi->global_gain = 210;
    gi->scalefac_compress = 0;
    for (int i = 0; i < 3; ++i) {
        gi->table_select[i] = 0;
        gi->subblock_gain[i] = 0;
    }
    gi->region0_count = 0;
    gi->region1_count = 0;
    gi->preflag = 0;
    gi->scalefac_scale = 0;
    gi->count1table_select = 0;
    gi->scalefac_bits = 0;
    gi->count1_bits = 0;
    for (int i = 0; i < 4; ++i) gi->slen[i] = 0;
    if (gi->block_type == 2) {
        gi->long_sfb_count = 0;
        gi->short_sfb_start = 0;
    } else {
        gi->long_sfb_count = 21;
        gi->short_sfb_start = 12;
    }
    gi->partition_band_counts = scalefactor_partition_table[0][0];
    std::memset(sf, 0, sizeof *sf);
    clear_substep_flags(&state->huffman);

    // |xr|^(3/4) two lines (or, with AVX2, four) at a time: square roots are
    // correctly rounded, so the lanes give the scalar values.
    int k = 0;
    bool audible = false, unordered = false;
#ifdef VIRN_WIDE_KERNEL
    if (state->cpu_features & CPU_AVX2) {
        granule_roots_wide(xr, xr34, &audible, &unordered);
        k = GRANULE_LINES;
    }
#endif
#ifdef __SSE2__
    if (k < GRANULE_LINES) {
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
        const __m128d least = _mm_set1_pd(1e-20);
        __m128d above = _mm_setzero_pd(), nan = _mm_setzero_pd();
        for (; k < GRANULE_LINES; k += 2) {
            const __m128d a = _mm_and_pd(_mm_loadu_pd(xr + k), magnitude);
            _mm_storeu_pd(xr34 + k, _mm_sqrt_pd(_mm_mul_pd(a, _mm_sqrt_pd(a))));
            above = _mm_or_pd(above, _mm_cmpgt_pd(a, least));
            nan = _mm_or_pd(nan, _mm_cmpunord_pd(a, a));
        }
        audible = _mm_movemask_pd(above) != 0;
        unordered = _mm_movemask_pd(nan) != 0;
    }
#endif
    for (; k < GRANULE_LINES; ++k) {
        const double a = std::fabs(xr[k]);
        xr34[k] = std::sqrt(a * std::sqrt(a));
        audible |= a > 1e-20;
        unordered |= std::isnan(a);
    }
    // The sum of the magnitudes in order exceeds 1e-20 when a line does and
    // none is NaN: sums of non-negative terms never fall below a term. Only
    // a granule of lines all at most 1e-20 (or with a NaN) is summed.
    if (audible && !unordered) return true;
    double sum = 0.0;
    for (int i = 0; i < GRANULE_LINES; ++i) sum += std::fabs(xr[i]);
    return sum > 1e-20;
}

int compute_allowed_noise(const virn_config* cfg, const double xr[576], const masking_ratio* ratio,
                          const granule_info* gi, band_values* allowed_noise) {
    const virn_state* state = cfg->state;
    const ath_record* ath = state->ath;
    const sfb_bounds& sfb_b = state->sfb;
    const double masking_adjust = state->masking_adjust;
    int ath_over = 0;
    int j = 0;

    if (gi->block_type == 2) {
        bool ath_only = cfg->ath_only || cfg->ath_only_short;
        for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) {
            double tmp_ath = band_ath(cfg, ath, ath->ath_short[sfb]);
            int width = sfb_b.s[sfb + 1] - sfb_b.s[sfb];
            for (int w = 0; w < 3; ++w) {
                double e = 0.0;
                for (int l = 0; l < width; ++l, ++j) e += xr[j] * xr[j];
                e /= width;
                double xmin;
                if (ath_only) {
                    xmin = tmp_ath;
                } else {
                    double en = ratio->energy.s[sfb][w];
                    xmin = en > 0.0 ? e * ratio->threshold.s[sfb][w] * masking_adjust / en : en;
                    xmin = std::max(xmin, tmp_ath);
                }
                xmin *= width;
                if (state->kz_on) {
                    xmin *= sfb < 6    ? state->kz_gain_bass
                            : sfb < 11 ? state->kz_gain_alto
                                       : state->kz_gain_treble;
                    xmin *= kz_quality_factor(cfg);
                }
                allowed_noise->s[sfb][w] = xmin;
                if (e > tmp_ath) ++ath_over;
            }
        }
        if (cfg->temporal_masking) {
            // A short window's noise may hide behind the decaying masking of
            // the window before it.
            double decay = state->psy.temporal_masking_decay;
            for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) {
                double* a = allowed_noise->s[sfb];
                a[1] = std::max(a[1], decay * a[0] + (1.0 - decay) * a[1]);
                a[2] = std::max(a[2], decay * a[1] + (1.0 - decay) * a[2]);
            }
        }
        return ath_over;
    }

    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) {
        double tmp_ath = band_ath(cfg, ath, ath->ath_long[sfb]);
        int width = sfb_b.l[sfb + 1] - sfb_b.l[sfb];
        double e = 0.0;
        for (int l = 0; l < width; ++l, ++j) e += xr[j] * xr[j];
        if (!state->kz_on) e /= width;
        double xmin;
        if (cfg->ath_only) {
            xmin = tmp_ath;
        } else {
            double en = ratio->energy.l[sfb];
            xmin = en > 0.0 ? e * ratio->threshold.l[sfb] * masking_adjust / en : en;
            xmin = std::max(xmin, tmp_ath);
        }
        if (!state->kz_on) {
            xmin *= width;
        } else {
            xmin *= sfb < 7    ? state->kz_gain_bass
                    : sfb < 14 ? state->kz_gain_alto
                    : sfb < 21 ? state->kz_gain_treble
                               : state->kz_gain_sfb21;
            xmin *= kz_quality_factor(cfg);
        }
        allowed_noise->l[sfb] = xmin;
        if (e > tmp_ath) ++ath_over;
    }
    return ath_over;
}

int measure_noise(const virn_state* state, const double xr[576], const int32_t quantized[576],
                  const granule_info* gi, const band_values* allowed_noise, const scalefactors* sf,
                  band_values* band_distortion, noise_summary* summary, bool with_penalty,
                  noise_cache* cache) {
    const quantizer_tables& t = *state->quant;
    const sfb_bounds& sfb_b = state->sfb;
    const int sf_mult = 2 << gi->scalefac_scale;  // global_gain units per scalefactor unit
    noise_sums n;

    // The bands to measure, measured two at a time; the others keep their
    // cached noise.
    pending_bands pending;
    if (gi->block_type == 2) {
        int bands = state->code_sfb21 ? SHORT_BANDS : SHORT_BANDS - 1;
        double noise[SHORT_BANDS][3];
        int j = 0;
        for (int sfb = 0; sfb < bands; ++sfb) {
            int width = sfb_b.s[sfb + 1] - sfb_b.s[sfb];
            for (int w = 0; w < 3; ++w, j += width) {
                if (cache && cache->fresh_s[sfb][w]) continue;
                pending.first[pending.count] = j;
                pending.width[pending.count] = width;
                pending.step[pending.count] =
                    gi->global_gain - (sf->s[sfb][w] * sf_mult + 8 * gi->subblock_gain[w]);
                pending.slot[pending.count++] = 3 * sfb + w;
            }
        }
        measure_pending(t, xr, quantized, pending, &noise[0][0]);
        for (int sfb = 0; sfb < bands; ++sfb) {
            for (int w = 0; w < 3; ++w) {
                double d, db;
                if (cache && cache->fresh_s[sfb][w]) {
                    d = cache->noise.s[sfb][w] / allowed_noise->s[sfb][w];
                    db = cache->db.s[sfb][w];
                } else {
                    d = noise[sfb][w] / allowed_noise->s[sfb][w];
                    db = distortion_db(d);
                    if (cache) {
                        cache->noise.s[sfb][w] = noise[sfb][w];
                        cache->db.s[sfb][w] = db;
                        cache->fresh_s[sfb][w] = true;
                    }
                }
                band_distortion->s[sfb][w] = d;
                add_band(&n, d, db, with_penalty);
            }
        }
    } else {
        int bands = state->code_sfb21 ? LONG_BANDS : LONG_BANDS - 1;
        double noise[LONG_BANDS];
        for (int sfb = 0; sfb < bands; ++sfb) {
            if (cache && cache->fresh_l[sfb]) continue;
            int units = sf->l[sfb] + (gi->preflag ? pretab[sfb] : 0);
            pending.first[pending.count] = sfb_b.l[sfb];
            pending.width[pending.count] = sfb_b.l[sfb + 1] - sfb_b.l[sfb];
            pending.step[pending.count] = gi->global_gain - units * sf_mult;
            pending.slot[pending.count++] = sfb;
        }
        measure_pending(t, xr, quantized, pending, noise);
        for (int sfb = 0; sfb < bands; ++sfb) {
            double d, db;
            if (cache && cache->fresh_l[sfb]) {
                d = cache->noise.l[sfb] / allowed_noise->l[sfb];
                db = cache->db.l[sfb];
            } else {
                d = noise[sfb] / allowed_noise->l[sfb];
                db = distortion_db(d);
                if (cache) {
                    cache->noise.l[sfb] = noise[sfb];
                    cache->db.l[sfb] = db;
                    cache->fresh_l[sfb] = true;
                }
            }
            band_distortion->l[sfb] = d;
            add_band(&n, d, db, with_penalty);
        }
    }

    summary->bands_over = n.bands_over;
    summary->excess_noise = n.excess;
    summary->total_noise = n.total;
    // The largest band's dB value is its own (distortion_db holds values
    // below 1e-20 at it).
    summary->max_noise = n.largest > 1e-20 ? n.largest_db : distortion_db(n.largest);
    summary->penalty_noise =
        with_penalty ? static_cast<float>(10.0 * std::log10(std::max(n.penalty, 1e-20))) : 0.0f;
    return n.bands_over;
}

bool is_better_quantization(const virn_state* state, int mode, const noise_summary* c,
                            const noise_summary* b, int block_type) {
    switch (mode) {
        case 1:
            return c->max_noise < b->max_noise;
        case 2:
            return c->total_noise < b->total_noise;
        case 3: {
            double t1 = 0.0, t2 = 0.0;
            if (state->tuning.tunings_active && block_type != 0) {
                t1 = state->tuning.tune_loop_offset_a;
                t2 = state->tuning.tune_loop_offset_b;
            }
            return c->total_noise < b->total_noise - t1 && c->max_noise < b->max_noise - t2;
        }
        case 4: {
            double m = c->max_noise;
            if (m <= 0.0) {
                return b->max_noise > 2.0 ||
                       (b->max_noise < 0.0 && b->max_noise > m - 2.0 &&
                        c->total_noise < b->total_noise) ||
                       (b->max_noise > 0.0 && b->max_noise > m - 2.0 &&
                        c->total_noise < b->total_noise + b->excess_noise);
            }
            return (b->max_noise > -0.5 && b->max_noise > m - 1.0 &&
                    c->total_noise + c->excess_noise < b->total_noise + b->excess_noise) ||
                   (b->max_noise > -1.0 && b->max_noise > m - 1.5 &&
                    c->total_noise + 2.0 * c->excess_noise <
                        b->total_noise + 2.0 * b->excess_noise);
        }
        case 5:
            return c->excess_noise < b->excess_noise ||
                   (c->excess_noise == b->excess_noise && c->total_noise < b->total_noise);
        case 6:
            return c->excess_noise < b->excess_noise ||
                   (c->excess_noise == b->excess_noise &&
                    (c->max_noise < b->max_noise ||
                     (c->max_noise == b->max_noise && c->total_noise <= b->total_noise)));
        case 7:
            return c->bands_over < b->bands_over || c->excess_noise < b->excess_noise;
        case 8:
            return c->penalty_noise < b->penalty_noise;
        default:
            return c->bands_over < b->bands_over ||
                   (c->bands_over == b->bands_over &&
                    (c->excess_noise < b->excess_noise ||
                     (c->excess_noise == b->excess_noise && c->total_noise < b->total_noise)));
    }
}

void mid_side_convert(double xr[2][576]) {
    constexpr double half_sqrt2 = 0.7071067811865476;
    for (int i = 0; i < GRANULE_LINES; ++i) {
        double l = xr[0][i], r = xr[1][i];
        xr[0][i] = (l + r) * half_sqrt2;
        xr[1][i] = (l - r) * half_sqrt2;
    }
}

}  // namespace virn
