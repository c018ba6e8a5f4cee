// SPDX-License-Identifier: BSD-2-Clause
// Psychoacoustic model: masking thresholds, perceptual entropy, block types.
#pragma once
#include "../bitstream/tables.h"
#include "../cpu.h"
#include "../preset_tuning.h"
#include "../quantize/granule.h"
#include "../quantize/reservoir.h"
#include "../virn.h"
#include "ath.h"
#include "fft.h"

namespace virn {

// Tuning record that parameter resolution fills.
struct psy_tuning {
    int vbr_psy_on;
    float tonality_limit;  // Hz
    double partition_noise_ratio[64];
};

constexpr int PSY_MAX_PARTITIONS = 64;
constexpr int PSY_CHANNELS = 4;        // left, right, mid, side
constexpr int PSY_TONALITY_LOWER = 6;  // lines below take tonality from the long transforms

// Memories of the alternative tuning, per channel (0..3), one granule deep.
struct psy_alt_state {
    float last_subblock_energy[PSY_CHANNELS][9];  // high-passed 64-sample sub-blocks 0..8
    int last_attack_position[PSY_CHANNELS][3];    // 0 none, else 1..3 within the short window
    float last_short_threshold[PSY_CHANNELS][13][3];
    float pending_pe_long[PSY_CHANNELS];
    float pending_pe_short[PSY_CHANNELS];
    float highpass[PSY_CHANNELS][768];  // scratch: the high-passed granule and look-ahead
};

// Persistent state of the model (tables and one granule of look-ahead).
struct psy_state {
    int psy_initialised;
    double granule_loudness[2][2];  // [granule][channel], read by the frame driver
    double temporal_masking_decay;  // read by the quantizer

    // Partitions of the long (lines 0..512) and short (0..128) transforms.
    int long_partition_count;
    int short_partition_count;
    int long_partitions_used;  // thresholds are computed below these
    int short_partitions_used;
    int partition_first_line[PSY_MAX_PARTITIONS];
    int partition_lines[PSY_MAX_PARTITIONS];
    double partition_bark[PSY_MAX_PARTITIONS];
    double partition_bark_width[PSY_MAX_PARTITIONS];
    int short_partition_first_line[PSY_MAX_PARTITIONS];
    int short_partition_lines[PSY_MAX_PARTITIONS];
    double short_partition_bark[PSY_MAX_PARTITIONS];
    double short_partition_bark_width[PSY_MAX_PARTITIONS];

    // Scalefactor bands onto partitions: the partitions of each band's edges.
    int band_first_partition_l[22], band_last_partition_l[22];
    int band_first_partition_s[13], band_last_partition_s[13];
    double band_edge_weight_l[22][2];
    double band_edge_weight_s[13][2];

    // Spreading from partition k (column) to b (row), kept compactly: row b
    // holds columns spreading_range[b][0]..[1] from offset spreading_start[b].
    int spreading_long_range[PSY_MAX_PARTITIONS][2];
    int spreading_long_start[PSY_MAX_PARTITIONS];
    double spreading_long[PSY_MAX_PARTITIONS * PSY_MAX_PARTITIONS];
    // 16 log10 of each long entry for the alternative tuning's masking
    // addition, valid when every entry is positive, normal and finite.
    double spreading_long_level[PSY_MAX_PARTITIONS * PSY_MAX_PARTITIONS];
    int spreading_long_levels_plain;
    // Per long row: the entry from which its masking sum may add plainly
    // (past the partition's own entry, the entries never rising from there
    // and at most plain_entry_ratio of the own entry), the row's length
    // where there is none.
    int spreading_long_plain_from[PSY_MAX_PARTITIONS];
    // Tonality of the alternative tuning, per long partition: 1 / its lines,
    // 1 / the partitions around it (itself and its neighbours), and 20 / (the
    // lines around it - 1), 0 where they are fewer than 2.
    double tonality_inv_lines[PSY_MAX_PARTITIONS];
    double tonality_inv_around[PSY_MAX_PARTITIONS];
    double tonality_scale[PSY_MAX_PARTITIONS];
    int spreading_short_range[PSY_MAX_PARTITIONS][2];
    int spreading_short_start[PSY_MAX_PARTITIONS];
    double spreading_short[PSY_MAX_PARTITIONS * PSY_MAX_PARTITIONS];
    // The three spreading tables above as the model reads them: this
    // record's own, set by psy_model_init, or those of the record a worker's
    // copy was made from, which are the same numbers and read-only once
    // built (96 KB a copy need not hold).
    const double* long_spreading;
    const double* long_spreading_level;
    const double* short_spreading;

    double partition_snr_limit[PSY_MAX_PARTITIONS];  // largest noise-to-signal ratio
    double short_partition_snr[PSY_MAX_PARTITIONS];  // fixed ratio of short blocks
    double ms_level_diff_l[22];
    double ms_level_diff_s[13];
    int tonality_lower_line;
    int tonality_upper_line;

    // Per channel (0..3): the pending results of the last call and the
    // memories of the last two granules.
    masking_ratio pending_ratio[PSY_CHANNELS];
    double pending_pe[PSY_CHANNELS];
    float pending_energy[PSY_CHANNELS];
    double prev_threshold_1[PSY_CHANNELS][PSY_MAX_PARTITIONS];
    double prev_threshold_2[PSY_CHANNELS][PSY_MAX_PARTITIONS];
    double prev_short_threshold_1[PSY_CHANNELS][PSY_MAX_PARTITIONS];
    double prev_short_threshold_2[PSY_CHANNELS][PSY_MAX_PARTITIONS];
    // Prediction history of the lowest lines, [channel][granules ago - 1][line]:
    // real part, imaginary part, magnitude.
    float history_real[PSY_CHANNELS][2][PSY_TONALITY_LOWER];
    float history_imag[PSY_CHANNELS][2][PSY_TONALITY_LOWER];
    float history_mag[PSY_CHANNELS][2][PSY_TONALITY_LOWER];

    // Shared between channels.
    float unpredictability[513];
    int block_type_prev[2];  // left, right; mid and side use them too
    double side_share_long_prev;
    double side_share_short_prev;
    float loudness_pending[2];

    // Equal-loudness weights and the curve they were built for.
    float equal_loudness_weights[512];
    int loudness_key_valid;
    int loudness_key_type, loudness_key_step, loudness_key_rate_mode, loudness_key_quality;

    // Scratch of one call.
    float fft_long[2][1024];
    float fft_short[2][3][256];
    float energy[513];
    float energy_short[3][129];

    psy_alt_state alt;
};

// What the models read, and the records they write besides their own.
struct psy_context {
    psy_state* psy;
    fft_state* fft;
    ath_record* ath;          // ath_partition, set by the set-up
    psy_tuning* psy_tune;     // partition_noise_ratio, set by the models; may be null
    int* current_noise_kind;  // set by the alternative model under a preset's tunings
    const sfb_bounds* sfb;
    const preset_tuning* tuning;
    const reservoir_state* reservoir;  // its fill sets the pre-echo limit of CBR
    ath_settings ath_curve;
    int output_rate;
    int channels_out;
    channel_mode stereo_mode;
    vbr_mode rate_mode;
    int vbr_quality;
    int ath_type;
    int short_block_mode;
    int athaa_loudness;
    float ms_fix;
    float ath_lower;
    int experimental_x;
    int kz_on;  // the alternative tuning
    int kz_safe_joint;
    int wide;  // 1: the AVX2 kernels (the same values)
    double masking_adjust;
};

// Builds the tables, resets the state and fills the transforms' windows.
void psy_model_init(const psy_context& ctx);
// Analyses one granule and returns the results of the previous call's granule.
int psy_model(const psy_context& ctx, const float* const buffers[2], int gr, double* side_share,
              double* next_side_share, masking_ratio ratio_lr[2][2], masking_ratio ratio_ms[2][2],
              double pe_lr[2], double pe_ms[2], double energy[4], int block_type[2]);

// The alternative tuning of the model: the same call and outputs, except that
// side_share and next_side_share are left as the caller set them. Its tables
// are those psy_model_init builds with the context's kz_on set.
int psy_model_alt(const psy_context& ctx, const float* const buffers[2], int gr, double* side_share,
                  double* next_side_share, masking_ratio ratio_lr[2][2],
                  masking_ratio ratio_ms[2][2], double pe_lr[2], double pe_ms[2], double energy[4],
                  int block_type[2]);

// Initial values of the alternative tuning's memories (run by psy_model_init).
void psy_alt_reset(psy_alt_state& a);
// Levels of the long spreading entries and the tonality's factors (run by
// psy_model_init after the partitions and the spreading).
void psy_alt_levels(psy_state& p);
// round(|16 log10(x / ecb)|) capped at 25: the level-difference index of the
// alternative model's masking addition, for ecb and x not 0.
int psy_level_difference_index(double x, double ecb);

// The alternative model's masking addition of contribution x of partition k
// to the running sum ecb of partition b, and the same by the level step of
// its long masking sums for x = w * e (w a spreading entry, positive,
// normal and finite; e an energy, 0 or such; ecb from 2^-961 to 2^961),
// with the levels of w and e as the sums take them: the same double.
double psy_masking_add(double ecb, double x, int k, int b, const double ath_partition[]);
double psy_masking_level_step(double ecb, double w, double e, int k, int b,
                              const double ath_partition[]);

// The alternative model's tonality step (0..19) of long partition band from
// the partitions' energies eb and largest line energies peak: 20 (m / a - 1)
// / (lines - 1) rounded to the nearest (ties to even), capped at 19 and not
// below 0, for the largest line energy m of the partition and its
// neighbours, the mean a of their mean line energies and their lines (0
// below 2 lines or where a is 0), each quotient rounded as written.
int psy_tonality_step(const psy_state& p, const double eb[], const double peak[], int band);
// The same step by the quotients as written (what psy_tonality_step falls
// back on near a rounding step).
int psy_tonality_step_by_quotients(const psy_state& p, const double eb[], const double peak[],
                                   int band);

// The alternative model's long masking sums ecb[b], b below
// long_partitions_used, of the tonality-weighted energies eb2 (0 or
// positive): the doubles psy_masking_add gives, entry by entry in each row's
// order.
void psy_long_masking_sums(const psy_state& p, const double eb2[], const double ath_partition[],
                           double ecb[]);

// The alternative model's high-pass for its attack detection: 768 samples
// of hp from the buffer x (the granule and its look-ahead) and, with AVX2
// instructions for a processor that has them, the same floats.
void psy_highpass(const float* x, float hp[768]);
#ifdef VIRN_WIDE_KERNEL
void psy_highpass_wide(const float* x, float hp[768]);
#endif

// Steps shared with the alternative model, for channel c (0..3) of a call:
// the spectra into the scratch slots (mid and side from left and right when
// c is 2), and the line energies with the pending total energy and the loudness
// approximation (c < 2).
void psy_channel_spectra(const psy_context& ctx, const float* const buffers[2], int c);
void psy_channel_energies(const psy_context& ctx, int c, int gr);
// The parts of psy_channel_energies: the line energies of the long and short
// spectra; the equal-loudness weights of lines 0..511 when channel c takes a
// loudness sum (left and right under athaa_loudness 2; it keeps the last
// call's loudness for granule gr), else null; and the loudness from that sum
// (summed in line order, each product rounded to float, from 0). The total
// energy is e[0] then lines 11..512 added in order, in float.
void psy_line_energies(const psy_context& ctx, int c);
const float* psy_loudness_weights(const psy_context& ctx, int c, int gr);
void psy_keep_loudness(psy_state& p, int c, float sum);
// Copies channel c's pending masking record to ratio_lr[gr][c] (c < 2) or
// ratio_ms[gr][c - 2].
void psy_output_ratio(const psy_state& p, int c, int gr, masking_ratio ratio_lr[2][2],
                      masking_ratio ratio_ms[2][2]);
// Sum of per-partition values over long (short) band sb: the two edge
// partitions with their weights, those between in full.
double psy_band_sum_l(const psy_state& p, int sb, const double v[]);
double psy_band_sum_s(const psy_state& p, int sb, const double v[]);
// psy_band_sum_s of the three windows' values v[w] for every short band,
// into out[band][w]; the windows' sums side by side.
void psy_short_band_sums(const psy_state& p, const double v[3][PSY_MAX_PARTITIONS],
                         double out[13][3]);
// Pending energy.l and threshold.l of channel c from partition energies and
// thresholds.
void psy_long_bands(psy_state& p, int c, const double eb[], const double thr[]);
// Line energies of the three short windows summed per short partition (all
// 64 of each set), the windows side by side.
void psy_short_partition_energies(const psy_state& p, double ebs[3][PSY_MAX_PARTITIONS]);
// Short partition energies of the three windows spread onto the partitions
// below short_partitions_used (their compact rows); the windows' sums are
// built side by side, each in its own order.
void psy_spread_short_windows(const psy_state& p, const double ebs[3][PSY_MAX_PARTITIONS],
                              double ecb[3][PSY_MAX_PARTITIONS]);
// Mid/side thresholds of the pending records: where left and right are
// within 1.58 of each other, mid and side are raised towards each other.
void psy_raise_ms_thresholds(psy_state& p);
// Mid/side limit of the pending records: the mean of mid and side may not
// exceed limit times the left or right threshold; long bands are then scaled
// to long_factor times it, short bands to limit times it.
void psy_limit_ms_thresholds(const psy_context& ctx, psy_state& p, double limit,
                             double long_factor);
// Block types from the wishes of left and right (coupled when
// short_block_mode is 1) through the start/short/stop state machine.
void psy_block_types(const psy_context& ctx, psy_state& p, int wants_long[2], int out_channels,
                     int block_type[2]);

}  // namespace virn
