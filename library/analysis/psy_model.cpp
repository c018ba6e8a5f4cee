// SPDX-License-Identifier: BSD-2-Clause
// Psychoacoustic model: per granule and channel, masking thresholds and
// energies of the scalefactor bands, perceptual entropy and the block type.
//
// Each call measures the granule it is given and returns what the previous
// call measured, so the block type of a granule can see the next one coming
// (a start window before a short block). Spectral lines are grouped into
// partitions about a third of a Bark wide; partition energies are spread over
// the Bark scale, and the allowed noise follows a tonality estimate (how well
// each line is predicted from the two previous spectra).
#include "psy_model.h"

#include <algorithm>
#include <cmath>

#include "ath.h"
#include "fft.h"

namespace virn {

namespace {

// Measures one granule per call for left, right and, in joint stereo, mid and side, keeping
// tables, memories and pending results in the psy_state behind the context. psy_model_init builds
// the tables that depend on the sample rate, and psy_model runs it on first use. For each channel
// psy_model hands out the pending results, then makes the spectra, line energies,
// unpredictability, long and short thresholds, and stores them as the new pending results.
// Channels must run in order from 0, because mid and side replace the left and right spectra in
// place and the line energies are scratch for one channel. Mid/side corrections, side share and
// block types follow the loop, as they compare channels.
constexpr double pi = 3.14159265358979323846;
constexpr float inv_sqrt2 = 0.70710677f;
constexpr double partition_width_bark = 0.34;
constexpr double default_tonality_limit = 8871.7;  // Hz

// Splits lines 0..top (line j at j * delta Hz) into partitions of at least
// partition_width_bark; returns their count (at most PSY_MAX_PARTITIONS).
int build_partitions(double delta, int top, int first[], int lines[], double bark[],
                     double width[]) {
    int count = 0;
    int j0 = 0;
    // Each pass starts where the last one ended, so partitions are contiguous and first[] rises
    // strictly. If the count reaches PSY_MAX_PARTITIONS first, the highest lines belong to no
    // partition and partition_of_line sends them to the last one.
    while (count < PSY_MAX_PARTITIONS) {
        const double z0 = freq_to_bark(j0 * delta);
        int j = std::min(j0, top);
        do {
            ++j;
        } while (!(freq_to_bark(j * delta) - z0 >= partition_width_bark || j > top));
        if (j > top) j = top + 1;
        // j is one past the last line taken, so top itself is counted: j0 = 510 with top = 512
        // ends at j = 513 and gives 3 lines.
        const int n = j - j0;
        first[count] = j0;
        lines[count] = n;
        bark[count] = (freq_to_bark(j0 * delta) + freq_to_bark((j0 + n - 1) * delta)) / 2;
        width[count] = freq_to_bark((j0 + n - 1 + 0.5) * delta) - freq_to_bark((j0 - 0.5) * delta);
        ++count;
        if (j > top) break;
        j0 = j;
    }
    return count;
}

// Partition that holds a line (the last one for lines beyond the coverage).
int partition_of_line(const int first[], int count, int line) {
    // Relies on first[] rising; the scan stops at the last partition that starts at or below the
    // line.
    int b = 0;
    while (b + 1 < count && first[b + 1] <= line) ++b;
    return b;
}

// Spreading from a masker to a partition dz Bark above it (below when
// negative), before the masker's width.
double spreading_factor(double dz) {
    // Different stretches make the curve lopsided. Far from the masker it falls by about 30 dB per
    // Bark upwards (10 dB per unit of t, times 3) and 37.5 dB per Bark downwards (25 times 1.5).
    const double t = dz >= 0 ? dz * 3.0 : dz * 1.5;
    double x = 0;
    // A dip just above the masker: 0 dB at t = 0.5 and t = 2.5, and -8 dB midway at t = 1.5, which
    // is half a Bark up.
    if (t >= 0.5 && t <= 2.5) x = 8.0 * ((t - 0.5) * (t - 0.5) - 2.0 * (t - 0.5));
    const double u = t + 0.474;
    // The offset 0.474 puts the peak of the curve at t = 0, where y is practically 0 dB.
    const double y = 15.811389 + 7.5 * u - 17.5 * std::sqrt(1.0 + u * u);
    // The cut to exactly zero, reached about 2.3 Bark to either side, is what lets build_spreading
    // store short rows.
    if (y <= -60.0) return 0.0;
    return 1.5130440282194817 * std::pow(10.0, (x + y) / 10.0);
}

// Builds the compact rows: row b keeps only its first to last non-zero
// column. row_scale (may be null) multiplies each row.
void build_spreading(int count, const double bark[], const double width[], const double* row_scale,
                     double matrix[], int range[][2], int start[]) {
    int offset = 0;
    for (int b = 0; b < count; ++b) {
        double row[PSY_MAX_PARTITIONS];
        // Starting with hi below lo marks a row in which no non-zero column has been seen yet.
        int lo = -1, hi = -2;
        for (int k = 0; k < count; ++k) {
            row[k] = spreading_factor(bark[b] - bark[k]) * width[k];
            if (row_scale) row[k] *= row_scale[b];
            if (row[k] != 0) {
                if (lo < 0) lo = k;
                hi = k;
            }
        }
        // The range 0 to -1 makes the loops over this row run zero times, so an empty row takes no
        // space in matrix and spreads to a sum of 0.
        if (lo < 0) lo = 0, hi = -1;  // empty row
        range[b][0] = lo;
        range[b][1] = hi;
        // Rows have different lengths, so readers need start[b] and must index by k - lo, not by
        // k.
        start[b] = offset;
        for (int k = lo; k <= hi; ++k) matrix[offset++] = row[k];
    }
}

// Edge partitions of each band: FFT lines of the band's first and last
// MDCT line, with mdct_lines MDCT lines to fft_lines FFT lines.
void map_bands(const int32_t edges[], int bands, double mdct_lines, double fft_lines, int top,
               const int first[], int count, int band_first[], int band_last[],
               double weight[][2]) {
    for (int sb = 0; sb < bands; ++sb) {
        const double a = edges[sb], e = edges[sb + 1] - 1;
        // Converts the outer edges of the band, half a line beyond its first and last MDCT line,
        // to the nearest FFT line. With 1152 to 1024 and edges 4 and 8: 1024 * 3.5 / 1152 = 3.11
        // gives lo = 3, and 1024 * 7.5 / 1152 = 6.67 gives hi = 7.
        int lo = static_cast<int>(std::floor(fft_lines * (a - 0.5) / mdct_lines + 0.5));
        int hi = static_cast<int>(std::floor(fft_lines * (e + 0.5) / mdct_lines + 0.5));
        lo = std::max(lo, 0);
        hi = std::min(hi, top);
        band_first[sb] = partition_of_line(first, count, lo);
        band_last[sb] = partition_of_line(first, count, std::max(hi, 0));
        // A partition on the border of two bands gives half of its value to each, so it is not
        // counted twice.
        weight[sb][0] = 0.5;
        weight[sb][1] = 0.5;
    }
}

// Weighted sum over a band's partitions: the edges with their weights, the
// partitions between in full.
double band_sum(const double v[], int a, int z, const double w[2]) {
    // When the band lies inside one partition, a equals z; the two halves then add up to that
    // whole partition and the loop does nothing.
    double s = w[0] * v[a] + w[1] * v[z];
    for (int b = a + 1; b < z; ++b) s += v[b];
    return s;
}

// Unpredictability of a line from its two previous values (1 the last, 2 the
// one before; a real, b imaginary part, r magnitude) and its current value n.
float unpredictability_of(double a1, double b1, double r1, double a2, double b2, double r2,
                          double an, double bn, double rn) {
    double p, q, d;
    // The inputs are a Hartley pair, h[j] and h[N - j]: (a + b) / 2 and (a - b) / 2 act as the two
    // parts of the complex value. p and q are therefore the parts of its square, which has twice
    // the phase, and d its squared magnitude.
    if (r1 != 0) {
        p = a1 * b1;
        q = (a1 * a1 - b1 * b1) * 0.5;
        d = r1 * r1;
    } else {
        // A silent last spectrum has no phase, so the prediction starts from phase 0 with unit
        // length.
        p = 1;
        q = 0;
        d = 1;
    }
    // Multiplies by the conjugate of the older value, which subtracts its phase: the result points
    // to 2 * phase1 - phase2. s is shared by both parts, and t holds the new q until the old q has
    // been used for p.
    if (r2 != 0) {
        const double s = (q + p) * (a2 + b2) * 0.5;
        const double t = -a2 * p + s;
        p = -b2 * q + s;
        q = t;
        d *= r2;
    }
    // Extrapolates the magnitude linearly and divides out the lengths gathered in d. With r1 = 1
    // and r2 = 0.5 the predicted magnitude is 1.5.
    const double g = (2 * r1 - r2) / d;
    p *= g;
    q *= g;
    // The distance between prediction and value cannot exceed the sum of their magnitudes, so the
    // result runs from 0 (fully predicted) to 1. Silence in both would divide by zero and counts
    // as predicted.
    const double den = rn + std::fabs(2 * r1 - r2);
    if (den == 0) return 0;
    p = (an + bn) / 2 - p;
    q = (an - bn) / 2 - q;
    return static_cast<float>(std::sqrt(p * p + q * q) / den);
}

// Needs the line energies of the same channel to be current, and must run once per granule and
// channel since it advances the history. Spectra come from slot c & 1, which mid and side share
// with left and right, but the history is kept for each of the four channels.
void compute_unpredictability(psy_state& p, int c) {
    const int slot = c & 1;
    const float* h = p.fft_long[slot];
    for (int j = 0; j < PSY_TONALITY_LOWER; ++j) {
        const double a2 = p.history_real[c][1][j], b2 = p.history_imag[c][1][j],
                     r2 = p.history_mag[c][1][j];
        const double a1 = p.history_real[c][0][j], b1 = p.history_imag[c][0][j],
                     r1 = p.history_mag[c][0][j];
        const float an = h[j], bn = j == 0 ? h[0] : h[1024 - j];
        const float rn = std::sqrt(p.energy[j]);
        // The older entry must take the newer one before that is overwritten; a1 to r2 were read
        // beforehand and still hold the old values.
        p.history_real[c][1][j] = p.history_real[c][0][j];
        p.history_imag[c][1][j] = p.history_imag[c][0][j];
        p.history_mag[c][1][j] = p.history_mag[c][0][j];
        p.history_real[c][0][j] = an;
        p.history_imag[c][0][j] = bn;
        p.history_mag[c][0][j] = rn;
        p.unpredictability[j] = unpredictability_of(a1, b1, r1, a2, b2, r2, an, bn, rn);
    }
    // Higher lines: window 1 of the short transforms predicted from windows
    // 0 and 2, one value per four long lines.
    const float(*hs)[256] = p.fft_short[slot];
    for (int j = 6; j < p.tonality_upper_line; j += 4) {
        const int k = (j + 2) / 4;
        const float u =
            unpredictability_of(hs[0][k], hs[0][256 - k], std::sqrt(p.energy_short[0][k]), hs[2][k],
                                hs[2][256 - k], std::sqrt(p.energy_short[2][k]), hs[1][k],
                                hs[1][256 - k], std::sqrt(p.energy_short[1][k]));
        for (int i = 0; i < 4; ++i) p.unpredictability[j + i] = u;
    }
}

// Limits of the tonality ratio and the noise ratios of pure tone (18 dB)
// and pure noise (6 dB).
const double tonal_ratio_limit = std::exp(-3.0209302325581393);  // 0.0487558
// These two limits are where the logarithmic formula in noise_ratio reaches tonality 1 and 0, so
// the clamped ends join the curve without a step.
const double noise_ratio_limit = std::exp(-0.6953488372093023);  // 0.4989004
const double tone_noise_ratio = std::exp(-4.1446531674);
const double noise_noise_ratio = std::exp(-1.3815510558);

// Noise-to-signal ratio from the spread tonality ratio ctb / ecb.
double noise_ratio(double ecb, double ctb) {
    // No energy means no noise allowance, and the division below is avoided.
    if (ecb == 0) return 0;
    const double r = ctb / ecb;
    if (r <= tonal_ratio_limit) return tone_noise_ratio;
    if (r > noise_ratio_limit) return noise_noise_ratio;
    // A low ratio means well predicted lines, hence a tone. For r = 0.1, w = -0.299 + 0.990 =
    // 0.691, which asks for 18 * 0.691 + 6 * 0.309 = 14.3 dB and returns about 0.037.
    const double w = -0.299 - 0.43 * std::log(r);  // tonality 0..1
    return std::exp(-0.2302585093 * (18.0 * w + 6.0 * (1.0 - w)));
}

// Mid/side thresholds: where left and right are within 1.58 of each other,
// raise each of mid and side towards the other's level difference.
void raise_ms_threshold(double& m, double& s, double l, double r, double en_m, double en_s,
                        double mld) {
    // Without a branch: whether left and right are close follows the signal.
    const bool close = (l <= 1.58 * r) & (r <= 1.58 * l);
    const double m0 = m, s0 = s;
    // Both results use the original pair m0 and s0, so raising one cannot feed into the other.
    // With m0 = 4, s0 = 1 and mld * en_m = 3, side becomes max(1, min(4, 3)) = 3.
    const double m1 = std::max(m0, std::min(s0, mld * en_s));
    const double s1 = std::max(s0, std::min(m0, mld * en_m));
    m = close ? m1 : m0;
    s = close ? s1 : s0;
}

// Mid/side limit: when the mean of mid and side exceeds limit times the left
// (then the right) threshold, all raised to at least ath, both are scaled to
// factor times that threshold over their mean; they are only ever lowered.
void limit_ms_threshold(double& mid, double& side, double l, double r, double ath, double limit,
                        double factor) {
    l = std::max(l, ath);
    r = std::max(r, ath);
    double m = std::max(mid, ath), s = std::max(side, ath);
    // For mid 6, side 2, limit and factor 1, and a left threshold of 2, the mean 4 is too high, so
    // f = 0.5 gives 3 and 1 with the mean at 2. The ratio of mid to side is kept.
    if (l * limit < (m + s) / 2) {
        const double f = l * factor / ((m + s) / 2);
        m *= f;
        s *= f;
    }
    // Tests the values already scaled for the left channel, so the stricter of the two channels
    // decides in the end.
    if (r * limit < (m + s) / 2) {
        const double f = r * factor / ((m + s) / 2);
        m *= f;
        s *= f;
    }
    // m and s may have been lifted to ath above; the minimum keeps that lift from raising a
    // threshold.
    mid = std::min(m, mid);
    side = std::min(s, side);
}

// Share of the side channel from the left/right threshold ratios.
double share_term(double l, double r) {
    const double mx = std::max(l, r), mn = std::min(l, r);
    // Caps the term at log10(1000) = 3 and also keeps a zero threshold out of the division. Two
    // zero thresholds take this path as well.
    if (1000 * mn <= mx) return 3.0;
    return std::log10(mx / mn);
}

// Weights each line by the inverse of the hearing threshold's power, scaled so that the weights
// sum to 1. The key fields record the settings used, and psy_loudness_weights compares them to
// decide whether to rebuild.
void rebuild_loudness_weights(const psy_context& ctx, psy_state& p, int step) {
    double w[512];
    double sum = 0;
    double freq = 0;
    const ath_settings ath = ctx.ath_curve;
    for (int i = 0; i < 512; ++i) {
        // The frequency advances before use, so weight i belongs to (i + 1) * step Hz and the
        // curve is not evaluated at 0 Hz.
        freq += step;
        w[i] = 1.0 / std::pow(10.0, ath_curve(freq, ath) / 10.0);
        sum += w[i];
    }
    for (int i = 0; i < 512; ++i) p.equal_loudness_weights[i] = static_cast<float>(w[i] / sum);
    p.loudness_key_valid = 1;
    p.loudness_key_type = ctx.ath_type;
    p.loudness_key_step = step;
    p.loudness_key_rate_mode = ctx.rate_mode;
    p.loudness_key_quality = ctx.vbr_quality;
}

}  // namespace

// Builds tables in order of dependence: partitions first, then band maps, noise ratios and
// spreading, which read them. The second half resets the per-channel memories, so calling it again
// discards the pending granule.
void psy_model_init(const psy_context& ctx) {
    psy_state& p = *ctx.psy;
    const double fs = ctx.output_rate;
    const sfb_bounds& sfb = *ctx.sfb;

    p.long_partition_count =
        build_partitions(fs / 1024, 512, p.partition_first_line, p.partition_lines,
                         p.partition_bark, p.partition_bark_width);
    p.short_partition_count =
        build_partitions(fs / 256, 128, p.short_partition_first_line, p.short_partition_lines,
                         p.short_partition_bark, p.short_partition_bark_width);

    map_bands(sfb.l, 22, 1152, 1024, 512, p.partition_first_line, p.long_partition_count,
              p.band_first_partition_l, p.band_last_partition_l, p.band_edge_weight_l);
    map_bands(sfb.s, 13, 384, 256, 128, p.short_partition_first_line, p.short_partition_count,
              p.band_first_partition_s, p.band_last_partition_s, p.band_edge_weight_s);
    // Thresholds are needed just up to the last partition that a band touches. Energies are still
    // gathered for the full partition count, because higher partitions can spread down into the
    // used ones.
    p.long_partitions_used = p.band_last_partition_l[21] + 1;
    p.short_partitions_used = p.band_last_partition_s[12] + 1;

    for (int b = 0; b < PSY_MAX_PARTITIONS; ++b) {
        p.partition_snr_limit[b] = 0;
        p.short_partition_snr[b] = 0;
    }
    for (int b = 0; b < p.long_partition_count; ++b) {
        const double z = p.partition_bark[b];
        // Caps the noise ratio at low frequencies: -20 dB at 0 Bark rising to 0 dB at 10 Bark, so
        // 5 Bark gives -10 dB or 0.1.
        p.partition_snr_limit[b] = z <= 10 ? std::pow(10.0, (2 * z - 20) / 10) : 1.0;
    }
    for (int b = 0; b < p.short_partition_count; ++b) {
        const double z = p.short_partition_bark[b];
        // Constant up to 13 Bark, then a straight line in dB from -8.25 at 13 Bark to -4.5 at 24
        // Bark; both branches agree at 13.
        const double snr_db = z < 13 ? -8.25 : (-4.5 * (z - 13) + 8.25 * (z - 24)) / 11;
        p.short_partition_snr[b] = std::pow(10.0, snr_db / 10);
    }

    build_spreading(p.long_partition_count, p.partition_bark, p.partition_bark_width, nullptr,
                    p.spreading_long, p.spreading_long_range, p.spreading_long_start);
    // The alternative tuning carries the short blocks' noise ratio inside
    // the spreading.
    build_spreading(p.short_partition_count, p.short_partition_bark, p.short_partition_bark_width,
                    ctx.kz_on ? p.short_partition_snr : nullptr, p.spreading_short,
                    p.spreading_short_range, p.spreading_short_start);

    psy_tuning* tune = ctx.psy_tune;
    if (tune)
        for (int b = 0; b < PSY_MAX_PARTITIONS; ++b)
            tune->partition_noise_ratio[b] = p.partition_snr_limit[b];

    if (ctx.ath) {
        const ath_settings settings = ctx.ath_curve;
        double* ath = ctx.ath->ath_partition;
        for (int b = 0; b < PSY_MAX_PARTITIONS; ++b) ath[b] = 0;
        for (int b = 0; b < p.long_partition_count; ++b) {
            // Takes the most sensitive line of the partition, 20 dB below the curve, and
            // multiplies it by the line count to make it comparable with a partition's summed
            // energy.
            double m = 1e16;
            const int j0 = p.partition_first_line[b];
            for (int j = j0; j < j0 + p.partition_lines[b]; ++j)
                m = std::min(m, std::pow(10.0, (ath_curve(j * fs / 1024, settings) - 20) / 10));
            ath[b] = p.partition_lines[b] * m;
        }
    }

    for (int sb = 0; sb < 22; ++sb) {
        // The factor climbs from 10^-2.5 (-25 dB) at 0 Bark to 1 (0 dB) at 15.5 Bark; clamping z
        // there stops the cosine from turning down again.
        const double z = std::min(freq_to_bark(sfb.l[sb] * fs / 1152), 15.5);
        p.ms_level_diff_l[sb] = std::pow(10.0, 1.25 * (1 - std::cos(pi * z / 15.5)) - 2.5);
    }
    for (int sb = 0; sb < 13; ++sb) {
        const double z = std::min(freq_to_bark(sfb.s[sb] * fs / 384), 15.5);
        p.ms_level_diff_s[sb] = std::pow(10.0, 1.25 * (1 - std::cos(pi * z / 15.5)) - 2.5);
    }

    // Decay of the quantizer's temporal masking over 192 samples: 10^(-19200 / fs).
    p.temporal_masking_decay = std::exp(-std::log(10.0) * 192 / (0.01 * fs));

    const double limit = tune ? tune->tonality_limit : default_tonality_limit;
    // The limit in Hz becomes an FFT line: 8871.7 * 1024 / 44100 is about 206.
    const long upper = std::lrint(limit * 1024 / fs);
    p.tonality_lower_line = PSY_TONALITY_LOWER;
    p.tonality_upper_line = static_cast<int>(std::clamp(upper, 6L, 509L));

    // The alternative tuning starts its short-threshold memories at 0.
    const double short_start = ctx.kz_on ? 0.0 : 1.0;
    for (int c = 0; c < PSY_CHANNELS; ++c) {
        masking_ratio& r = p.pending_ratio[c];
        // The first call hands these values out, as nothing has been measured before it.
        for (int sb = 0; sb < 22; ++sb) r.threshold.l[sb] = r.energy.l[sb] = 1e20;
        for (int sb = 0; sb < 13; ++sb)
            for (int w = 0; w < 3; ++w) r.threshold.s[sb][w] = r.energy.s[sb][w] = 1e20;
        p.pending_pe[c] = 0;
        p.pending_energy[c] = 0;
        for (int b = 0; b < PSY_MAX_PARTITIONS; ++b) {
            // Huge starting values keep the pre-echo limits of 2 and 16 times the earlier
            // thresholds from acting before there is a real past.
            p.prev_threshold_1[c][b] = p.prev_threshold_2[c][b] = 1e20;
            p.prev_short_threshold_1[c][b] = p.prev_short_threshold_2[c][b] = short_start;
        }
        for (int g = 0; g < 2; ++g)
            for (int j = 0; j < PSY_TONALITY_LOWER; ++j)
                p.history_real[c][g][j] = p.history_imag[c][g][j] = p.history_mag[c][g][j] = 0;
    }
    // Lines above the tonality limit keep this value, the same 0.4 that psy_model applies to whole
    // partitions starting there, so a partition across the limit is treated alike.
    for (float& u : p.unpredictability) u = 0.4f;
    // Starting as short makes the first returned block type 2, whichever type the first measured
    // granule wants.
    p.block_type_prev[0] = p.block_type_prev[1] = 2;
    p.side_share_long_prev = p.side_share_short_prev = 0;
    p.loudness_pending[0] = p.loudness_pending[1] = 0;
    p.loudness_key_valid = 0;
    psy_alt_reset(p.alt);
    psy_alt_levels(p);
    // Thresholds read the spreading values through these pointers, while row ranges and starts
    // come from the tables built above; a matrix set here must share their layout.
    p.long_spreading = p.spreading_long;
    p.long_spreading_level = p.spreading_long_level;
    p.short_spreading = p.spreading_short;
    fft_init(ctx.fft);
    p.psy_initialised = 1;
}

// Channels 0 and 1 are transformed from the buffers; channel 2 makes mid and side from those two
// spectra. It must run after both and after their last use, since left and right are lost.
void psy_channel_spectra(const psy_context& ctx, const float* const buffers[2], int c) {
    psy_state& p = *ctx.psy;
    if (c < 2) {
        long_block_fft(ctx.fft, p.fft_long[c], c, buffers);
        short_block_fft(ctx.fft, p.fft_short[c], c, buffers);
        return;
    }
    if (c != 2) return;  // side was made together with mid
    for (int j = 0; j < 1024; ++j) {
        const float l = p.fft_long[0][j], r = p.fft_long[1][j];
        // The transform is linear, so mixing spectra equals transforming the mixed signal. The
        // factor keeps the energy: the squares of mid and side add up to those of left and right.
        p.fft_long[0][j] = (l + r) * inv_sqrt2;
        p.fft_long[1][j] = (l - r) * inv_sqrt2;
    }
    for (int w = 0; w < 3; ++w)
        for (int j = 0; j < 256; ++j) {
            const float l = p.fft_short[0][w][j], r = p.fft_short[1][w][j];
            p.fft_short[0][w][j] = (l + r) * inv_sqrt2;
            p.fft_short[1][w][j] = (l - r) * inv_sqrt2;
        }
}

// Overwrites the single set of line energies, so what a channel needs from it must be read before
// the next channel is processed.
void psy_line_energies(const psy_context& ctx, int c) {
    psy_state& p = *ctx.psy;
    const float* h = p.fft_long[c & 1];
    float* e = p.energy;
    e[0] = h[0] * h[0];
    for (int j = 1; j <= 512; ++j) e[j] = (h[j] * h[j] + h[1024 - j] * h[1024 - j]) * 0.5f;
    for (int w = 0; w < 3; ++w) {
        const float* hs = p.fft_short[c & 1][w];
        float* es = p.energy_short[w];
        es[0] = hs[0] * hs[0];
        for (int j = 1; j <= 128; ++j) es[j] = (hs[j] * hs[j] + hs[256 - j] * hs[256 - j]) * 0.5f;
    }
}

// Returns null for mid and side or when loudness is not wanted, which tells the caller to skip the
// loudness sum. Otherwise it also publishes the previous granule's loudness, so it must run before
// psy_keep_loudness replaces that.
const float* psy_loudness_weights(const psy_context& ctx, int c, int gr) {
    if (ctx.athaa_loudness != 2 || c >= 2) return nullptr;
    psy_state& p = *ctx.psy;
    p.granule_loudness[gr][c] = p.loudness_pending[c];
    // Integer line spacing: 43 Hz at 44.1 kHz.
    const int step = ctx.output_rate / 1024;
    if (!p.loudness_key_valid || p.loudness_key_type != ctx.ath_type ||
        p.loudness_key_step != step || p.loudness_key_rate_mode != ctx.rate_mode ||
        p.loudness_key_quality != ctx.vbr_quality)
        rebuild_loudness_weights(ctx, p, step);
    return p.equal_loudness_weights;
}

void psy_keep_loudness(psy_state& p, int c, float sum) {
    // 1 / 14752^2 brings the squared loudness to the full-scale range.
    p.loudness_pending[c] = sum * (1.0f / 512) * 4.59513405104417e-09f;
}

void psy_channel_energies(const psy_context& ctx, int c, int gr) {
    psy_line_energies(ctx, c);
    psy_state& p = *ctx.psy;
    const float* e = p.energy;
    // Lines 1 to 10 (below about 430 Hz at 44.1 kHz) stay out of the total.
    float total = e[0];
    const float* lw = psy_loudness_weights(ctx, c, gr);
    if (!lw) {
        // Adds in the same order as the loudness path below, so the float total does not depend on
        // whether loudness is measured.
        for (int j = 11; j <= 512; ++j) total += e[j];
        p.pending_energy[c] = total;
        return;
    }
    // The total and the loudness sum side by side, each in its own order.
    float sum = 0;
    for (int j = 0; j < 11; ++j) sum += e[j] * lw[j];
    for (int j = 11; j < 512; ++j) {
        total += e[j];
        sum += e[j] * lw[j];
    }
    // There are 512 weights for 513 lines, so the last line counts in the total but not in the
    // loudness.
    total += e[512];
    p.pending_energy[c] = total;
    psy_keep_loudness(p, c, sum);
}

// Must be called before the channel is measured, as psy_long_bands and the short-block loop
// overwrite the pending ratio.
void psy_output_ratio(const psy_state& p, int c, int gr, masking_ratio ratio_lr[2][2],
                      masking_ratio ratio_ms[2][2]) {
    if (c < 2)
        ratio_lr[gr][c] = p.pending_ratio[c];
    else
        ratio_ms[gr][c - 2] = p.pending_ratio[c];
}

double psy_band_sum_l(const psy_state& p, int sb, const double v[]) {
    return band_sum(v, p.band_first_partition_l[sb], p.band_last_partition_l[sb],
                    p.band_edge_weight_l[sb]);
}

double psy_band_sum_s(const psy_state& p, int sb, const double v[]) {
    return band_sum(v, p.band_first_partition_s[sb], p.band_last_partition_s[sb],
                    p.band_edge_weight_s[sb]);
}

// Gives the same sums as psy_band_sum_s for each window, but walks the partitions once for all
// three.
void psy_short_band_sums(const psy_state& p, const double v[3][PSY_MAX_PARTITIONS],
                         double out[13][3]) {
    for (int sb = 0; sb < 13; ++sb) {
        const int a = p.band_first_partition_s[sb], z = p.band_last_partition_s[sb];
        const double* w = p.band_edge_weight_s[sb];
        double s0 = w[0] * v[0][a] + w[1] * v[0][z];
        double s1 = w[0] * v[1][a] + w[1] * v[1][z];
        double s2 = w[0] * v[2][a] + w[1] * v[2][z];
        for (int b = a + 1; b < z; ++b) {
            s0 += v[0][b];
            s1 += v[1][b];
            s2 += v[2][b];
        }
        out[sb][0] = s0;
        out[sb][1] = s1;
        out[sb][2] = s2;
    }
}

// Writes to the pending ratio, which psy_model hands out one call later; mid and side thresholds
// may still change there after the channel loop.
void psy_long_bands(psy_state& p, int c, const double eb[], const double thr[]) {
    masking_ratio& out = p.pending_ratio[c];
    for (int sb = 0; sb < 22; ++sb) {
        out.energy.l[sb] = psy_band_sum_l(p, sb, eb);
        out.threshold.l[sb] = psy_band_sum_l(p, sb, thr);
    }
}

// Row b of the compact matrix is weighted against the energies of its masking partitions lo to hi.
// An empty row leaves 0.
void psy_spread_short_windows(const psy_state& p, const double ebs[3][PSY_MAX_PARTITIONS],
                              double ecb[3][PSY_MAX_PARTITIONS]) {
    for (int b = 0; b < p.short_partitions_used; ++b) {
        const double* row = p.short_spreading + p.spreading_short_start[b];
        const int lo = p.spreading_short_range[b][0], hi = p.spreading_short_range[b][1];
        double e0 = 0, e1 = 0, e2 = 0;
        for (int k = lo; k <= hi; ++k) {
            const double r = row[k - lo];
            e0 += r * ebs[0][k];
            e1 += r * ebs[1][k];
            e2 += r * ebs[2][k];
        }
        ecb[0][b] = e0;
        ecb[1][b] = e1;
        ecb[2][b] = e2;
    }
}

void psy_short_partition_energies(const psy_state& p, double ebs[3][PSY_MAX_PARTITIONS]) {
    const float(*es)[129] = p.energy_short;
    // Clears the full arrays so that partitions beyond the count read as 0.
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < PSY_MAX_PARTITIONS; ++b) ebs[w][b] = 0;
    for (int b = 0; b < p.short_partition_count; ++b) {
        const int j0 = p.short_partition_first_line[b];
        double s0 = 0, s1 = 0, s2 = 0;
        for (int j = j0; j < j0 + p.short_partition_lines[b]; ++j) {
            s0 += es[0][j];
            s1 += es[1][j];
            s2 += es[2][j];
        }
        ebs[0][b] = s0;
        ebs[1][b] = s1;
        ebs[2][b] = s2;
    }
}

// Needs the pending ratios of all four channels for the same granule, left and right being read to
// judge how close they are.
void psy_raise_ms_thresholds(psy_state& p) {
    masking_ratio* mr = p.pending_ratio;
    for (int sb = 0; sb < 22; ++sb)
        raise_ms_threshold(mr[2].threshold.l[sb], mr[3].threshold.l[sb], mr[0].threshold.l[sb],
                           mr[1].threshold.l[sb], mr[2].energy.l[sb], mr[3].energy.l[sb],
                           p.ms_level_diff_l[sb]);
    for (int sb = 0; sb < 13; ++sb)
        for (int w = 0; w < 3; ++w)
            raise_ms_threshold(mr[2].threshold.s[sb][w], mr[3].threshold.s[sb][w],
                               mr[0].threshold.s[sb][w], mr[1].threshold.s[sb][w],
                               mr[2].energy.s[sb][w], mr[3].energy.s[sb][w], p.ms_level_diff_s[sb]);
}

void psy_limit_ms_thresholds(const psy_context& ctx, psy_state& p, double limit,
                             double long_factor) {
    const double* ath_partition = ctx.ath->ath_partition;
    masking_ratio* mr = p.pending_ratio;
    // ath_lower is in dB and lowers the hearing threshold: 10 gives a factor of 0.1.
    const double g = std::pow(10.0, -ctx.ath_lower * 0.1);
    for (int sb = 0; sb < 22; ++sb) {
        const int mid = (p.band_first_partition_l[sb] + p.band_last_partition_l[sb]) / 2;
        limit_ms_threshold(mr[2].threshold.l[sb], mr[3].threshold.l[sb], mr[0].threshold.l[sb],
                           mr[1].threshold.l[sb], ath_partition[mid] * g, limit, long_factor);
    }
    for (int sb = 0; sb < 13; ++sb) {
        // The long-partition table at the short band's middle partition.
        const int mid = (p.band_first_partition_s[sb] + p.band_last_partition_s[sb]) / 2;
        for (int w = 0; w < 3; ++w)
            limit_ms_threshold(mr[2].threshold.s[sb][w], mr[3].threshold.s[sb][w],
                               mr[0].threshold.s[sb][w], mr[1].threshold.s[sb][w],
                               ath_partition[mid] * g, limit, limit);
    }
}

// Settles the type of the granule measured last time, now that the next one's wish is known.
// block_type_prev holds a provisional type. With wishes long, short, long, long after a long
// granule, the returned types are 0, 1, 2, 3.
void psy_block_types(const psy_context& ctx, psy_state& p, int wants_long[2], int out_channels,
                     int block_type[2]) {
    // Mode 1 couples the channels: one that needs short blocks switches both.
    if (ctx.short_block_mode == 1 && out_channels == 2 && !(wants_long[0] && wants_long[1]))
        wants_long[0] = wants_long[1] = 0;
    for (int c = 0; c < out_channels; ++c) {
        const int prev = p.block_type_prev[c];
        if (wants_long[c]) {
            block_type[c] = prev;
            // After a short granule a long one must be a stop window (3); it stays provisional
            // until the next call.
            p.block_type_prev[c] = prev == 2 ? 3 : 0;
        } else {
            // Before a short granule a normal block becomes a start window. A provisional stop
            // window cannot also be a start window, so it turns short.
            block_type[c] = prev == 0 ? 1 : 2;
            p.block_type_prev[c] = 2;
        }
    }
}

int psy_model(const psy_context& ctx, const float* const buffers[2], int gr, double* side_share,
              double* next_side_share, masking_ratio ratio_lr[2][2], masking_ratio ratio_ms[2][2],
              double pe_lr[2], double pe_ms[2], double energy[4], int block_type[2]) {
    // Leaves before any state changes. gr indexes arrays of two granules, and the rate is a
    // divisor in the tables.
    if (!ctx.ath || gr < 0 || gr > 1 || ctx.output_rate <= 0) return -1;
    psy_state& p = *ctx.psy;
    if (!p.psy_initialised) psy_model_init(ctx);  // with the transforms' windows
    const int out_channels = ctx.channels_out >= 2 ? 2 : 1;
    const bool joint = ctx.stereo_mode == JOINT_STEREO && out_channels == 2;
    const int channels = joint ? 4 : out_channels;
    const psy_tuning* tune = ctx.psy_tune;
    const bool psy_vbr = tune && tune->vbr_psy_on;
    const bool rh = ctx.rate_mode == vbr_rh || ctx.rate_mode == vbr_mtrh;
    const bool cbr_abr = ctx.rate_mode == vbr_off || ctx.rate_mode == vbr_abr;
    const double* ath_partition = ctx.ath->ath_partition;

    // Copied up front, because psy_channel_energies replaces the pending energy inside the loop.
    for (int c = 0; c < channels; ++c) energy[c] = p.pending_energy[c];

    int wants_long[2] = {1, 1};
    for (int c = 0; c < channels; ++c) {
        psy_output_ratio(p, c, gr, ratio_lr, ratio_ms);
        (c < 2 ? pe_lr[c] : pe_ms[c - 2]) = p.pending_pe[c];
        psy_channel_spectra(ctx, buffers, c);
        psy_channel_energies(ctx, c, gr);
        compute_unpredictability(p, c);

        const float* e = p.energy;
        // Type of the granule measured in the last call, still unchanged because psy_block_types
        // runs after the loop. Mid and side follow channels 0 and 1.
        const int prev_type = p.block_type_prev[c & 1];

        // Partition energies and their tonality-weighted counterparts.
        double eb[PSY_MAX_PARTITIONS] = {}, cb[PSY_MAX_PARTITIONS] = {};
        for (int b = 0; b < p.long_partition_count; ++b) {
            const int j0 = p.partition_first_line[b], j1 = j0 + p.partition_lines[b];
            double sum = 0;
            for (int j = j0; j < j1; ++j) sum += e[j];
            eb[b] = sum;
            if (j0 < p.tonality_upper_line) {
                double t = 0;
                for (int j = j0; j < j1; ++j) t += e[j] * p.unpredictability[j];
                cb[b] = t;
            } else {
                // Above the tonality limit a fixed unpredictability of 0.4 stands in for the
                // measured one.
                cb[b] = 0.4 * sum;
            }
        }

        // Long-block thresholds and perceptual entropy.
        double thr[PSY_MAX_PARTITIONS] = {};
        double pe = 0;
        double* prev1 = p.prev_threshold_1[c];
        double* prev2 = p.prev_threshold_2[c];
        for (int b = 0; b < p.long_partitions_used; ++b) {
            const double* row = p.long_spreading + p.spreading_long_start[b];
            double ecb = 0, ctb = 0;
            for (int k = p.spreading_long_range[b][0]; k <= p.spreading_long_range[b][1]; ++k) {
                const double s = row[k - p.spreading_long_range[b][0]];
                ecb += s * eb[k];
                ctb += s * cb[k];
            }
            // Tonality sets the ratio, and the partition limit tightens it at low frequencies.
            double tbb = std::min(noise_ratio(ecb, ctb), p.partition_snr_limit[b]);
            if (psy_vbr) {
                // Read at b / 2 after this channel has overwritten it.
                if (b >= 6) tbb = std::min(tbb, 1.8699422 * tune->partition_noise_ratio[b / 2]);
                ctx.psy_tune->partition_noise_ratio[b] = tbb;
            }
            const double nb = tbb * ecb;
            // Pre-echo control: at most twice the last and 16 times the
            // granule before, unless the last granule was short.
            thr[b] = prev_type == 2 ? nb : std::min({nb, 2 * prev1[b], 16 * prev2[b]});
            const double t = std::max(thr[b], ath_partition[b]);
            // Counts a partition just when its energy exceeds the threshold: 4 lines with energy
            // 100 over a threshold of 1 add 4 * ln(100), about 18.4.
            if (t < eb[b]) pe -= p.partition_lines[b] * std::log(t / eb[b]);
            if (rh) {
                // These modes replace the threshold after the entropy was taken. The limit of
                // twice the last value holds even after a short granule, and the floor keeps the
                // result above zero.
                double v = std::min(nb, 2 * prev1[b]);
                if (prev_type != 2) v = std::min(v, 16 * prev2[b]);
                thr[b] = std::max(v, 1e-37);
            }
            // The older memory must be filled before the newer is overwritten. Storing nb and not
            // the limited thr lets the threshold follow a rising signal instead of being held back
            // by its own limits.
            prev2[b] = prev1[b];
            prev1[b] = nb;
        }

        // Attack measure over the upper half of the short windows.
        float win_energy[3];
        for (int w = 0; w < 3; ++w) {
            float s = 0;
            for (int j = 64; j <= 128; ++j) s += p.energy_short[w][j];
            win_energy[w] = s;
        }
        const float mn = std::min({win_energy[0], win_energy[1], win_energy[2]});
        const float mx = std::max({win_energy[0], win_energy[1], win_energy[2]});
        // Puts a floor under the entropy that grows with the jump between windows: a ratio of 10
        // gives 400 * ln(10) = 921. The small constant avoids dividing by a silent window.
        if (mx > mn) pe = std::max(pe, 400 * std::log(mx / (mn + 1e-12)));
        p.pending_pe[c] = pe;

        if (c < 2) {
            int lng = 1;
            // At a ratio of 10 the floor alone stays below 1000, so the last test needs a higher
            // entropy from the signal; from about 12.2 the floor is enough, as long as the
            // energies are well above 1e-12.
            if (pe > 3000)
                lng = 0;
            else if (mx > 30 * mn)
                lng = 0;
            else if (mx > 10 * mn && pe > 1000)
                lng = 0;
            // Modes 2 and 3 override the measurement, forcing long and short blocks.
            if (ctx.short_block_mode == 2) lng = 1;
            if (ctx.short_block_mode == 3) lng = 0;
            wants_long[c] = lng;
        }

        psy_long_bands(p, c, eb, thr);
        masking_ratio& out = p.pending_ratio[c];

        // Short-block thresholds, window by window.
        double* sprev1 = p.prev_short_threshold_1[c];
        double* sprev2 = p.prev_short_threshold_2[c];
        double ebs[3][PSY_MAX_PARTITIONS], spread[3][PSY_MAX_PARTITIONS];
        psy_short_partition_energies(p, ebs);
        psy_spread_short_windows(p, ebs, spread);
        // Windows must run in order: outside constant and average bitrate the memories step once
        // per window, so window 0 is limited by windows 2 and 1 of the previous granule.
        for (int w = 0; w < 3; ++w) {
            double thrs[PSY_MAX_PARTITIONS] = {};
            for (int b = 0; b < p.short_partitions_used; ++b) {
                const double ecb = spread[w][b] * p.short_partition_snr[b];
                if (cbr_abr) {
                    // Uses no memory of earlier windows; the floor keeps the threshold positive.
                    thrs[b] = std::max(ecb, 1e-6);
                } else {
                    double v = std::min(ecb, 2 * sprev1[b]);
                    if (prev_type == 2) v = std::min(v, 16 * sprev2[b]);
                    thrs[b] = std::max(v, 1e-37);
                    sprev2[b] = sprev1[b];
                    sprev1[b] = ecb;
                }
            }
            for (int sb = 0; sb < 13; ++sb) {
                out.energy.s[sb][w] = psy_band_sum_s(p, sb, ebs[w]);
                out.threshold.s[sb][w] = psy_band_sum_s(p, sb, thrs);
            }
        }
    }

    // Raising comes before limiting, so the limit has the last word on the mid and side
    // thresholds.
    if (joint) psy_raise_ms_thresholds(p);
    // A negative limit would turn thresholds negative: only a positive one acts.
    if (channels == 4 && ctx.ms_fix > 0) psy_limit_ms_thresholds(ctx, p, ctx.ms_fix, ctx.ms_fix);

    const masking_ratio* mr = p.pending_ratio;
    double share_long = 0, share_short = 0;
    if (joint) {
        double sum = 0;
        for (int sb = 5; sb < 22; ++sb)
            sum += share_term(mr[0].threshold.l[sb], mr[1].threshold.l[sb]);
        // Averages over the 17 bands 5 to 21: a mean log ratio of 0.5 gives a share of 0.35, and
        // the cap of 0.5 is reached at about 0.71.
        share_long = std::min(0.5, 0.7 * sum / 17);
        sum = 0;
        for (int sb = 3; sb < 13; ++sb)
            for (int w = 0; w < 3; ++w)
                sum += share_term(mr[0].threshold.s[sb][w], mr[1].threshold.s[sb][w]);
        // 30 terms: the 10 bands 3 to 12 in three windows each.
        share_short = std::min(0.5, 0.7 * sum / 30);
    }

    psy_block_types(ctx, p, wants_long, out_channels, block_type);

    // Block types and the returned share both belong to the previous granule, so its saved shares
    // are read before this call's replace them. The short share applies when every output channel
    // is short.
    const bool both_short = block_type[0] == 2 && (out_channels < 2 || block_type[1] == 2);
    *side_share = both_short ? p.side_share_short_prev : p.side_share_long_prev;
    p.side_share_short_prev = share_short;
    p.side_share_long_prev = share_long;
    *next_side_share = share_long;
    return 0;
}

}  // namespace virn
