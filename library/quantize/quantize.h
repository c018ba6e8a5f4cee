// SPDX-License-Identifier: BSD-2-Clause
// Quantization primitives: tables, quantizers, allowed noise, noise
// measurement and comparison, mid/side conversion.
#pragma once
#include <cstdint>

#include "cpu.h"
#include "granule.h"

struct virn_config;
struct virn_state;

namespace virn {

// Thresholds of the adjusted quantizer kept in the tables (values 1 to 8),
// and how many of them quantize_adjusted_lines uses for a block of small
// values, four lines or (with AVX2, from one register) eight.
constexpr int QUANT_THRESHOLDS = 8;
constexpr int FAST_VALUES = 2;
constexpr int WIDE_FAST_VALUES = 7;

struct quantizer_tables {
    int tables_built;
    double dequant_table[8208];                // i^(4/3)
    double quant_rounding_adjust[8208];        // for the xr^3/4 method
    float quant_rounding_adjust_single[8208];  // the same, rounded to single precision
    double quant_multiplier[330];              // 2^(-0.1875 (k - 210))
    double dequant_step[330];                  // 2^(0.25 (k - 210))
    double quant_multiplier_inverse[330];
    // quant_threshold_single[k - 1]: the least single-precision product whose
    // adjusted quantization is at least k.
    float quant_threshold_single[QUANT_THRESHOLDS];
};

// The quantizer in use: its tables, its method and its kernels.
struct quantizer_choice {
    const quantizer_tables* tables;
    int adjusted;  // 1: the adjusted (xr^3/4) method, 0: the ISO rounding
    int wide;      // 1: the AVX2 kernels (the same values)
};

struct noise_summary {
    int bands_over;
    double excess_noise;
    double total_noise;
    double max_noise;
    float penalty_noise;
};

// Builds the tables once (and the band ATH and Huffman set-up).
void init_quantizer(virn_config* cfg);
// Fills the dequantization, rounding-adjustment and gain tables and sets
// tables_built.
void build_quantizer_tables(quantizer_tables* t);
// The tables every encoder of the process reads: they depend on nothing but
// the arithmetic, so one read-only copy serves every record and thread
// (built at the first call, safe to call from several threads).
const quantizer_tables* shared_quantizer_tables();
// Quantizes 576 xr34 values at istep by the method q selects;
// returns a multiple of 4 from which every line is 0 (and xr34 * istep lies
// in [0, 0.5)). A caller that knows that of the lines from zero_from (a
// multiple of 4), as the returned extent of the same xr34 at a larger istep,
// passes it to skip their test.
int quantize_granule(const quantizer_choice& q, const double xr34[576], int32_t quantized[576],
                     double istep, int zero_from = 576);
// The same for count lines from xr34[0], line by line as quantize_granule.
void quantize_lines(const quantizer_choice& q, const double* xr34, int32_t* quantized, int count,
                    double istep);
void quantize_adjusted(const quantizer_tables* t, const double xr34[576], int32_t quantized[576],
                       double istep);
// The adjusted quantizer of one line: x = xr34 * istep rounded once to
// single precision, n = round(x), the result round(x + adjust[n]) in single
// precision: n when x reaches the 3/4 power of the mean of the
// reconstructions of n - 1 and n, else n - 1. Non-decreasing in x >= 0.
int32_t quantize_adjusted_line(const float* adjust, double xr34, double istep);
// quantize_adjusted_line on count lines (a multiple of 4), four at a time.
void quantize_adjusted_lines(const quantizer_tables* t, const double* xr34, int32_t* quantized,
                             int count, double istep);
// Whether this build's quantize_adjusted_lines counts thresholds (its SSE2
// steps); its plain path takes every line by quantize_adjusted_line.
bool adjusted_lines_count_thresholds();
#ifdef VIRN_WIDE_KERNEL
// The same with AVX2 instructions, eight lines at a time, for any count:
// for a processor with AVX2 only.
void quantize_adjusted_lines_wide(const quantizer_tables* t, const double* xr34, int32_t* quantized,
                                  int count, double istep);
#endif
void quantize_iso(const double xr34[576], int32_t quantized[576], double istep);
bool start_granule(virn_state* state, granule_info* gi, scalefactors* sf, const double xr[576],
                   double xr34[576]);
int compute_allowed_noise(const virn_config* cfg, const double xr[576], const masking_ratio* ratio,
                          const granule_info* gi, band_values* allowed_noise);
// Per-band noise energies and their distortions in dB from one measurement,
// for a caller that measures again after changing only some bands: a band
// still marked fresh is taken from here instead of being measured again.
struct noise_cache {
    band_values noise;
    band_values db;
    bool fresh_l[22];
    bool fresh_s[13][3];
};

// Band distortions (noise / allowed noise) and their summary. The penalty sum,
// which only comparison mode 8 reads, costs a log per band: without
// with_penalty, penalty_noise is left 0.
int measure_noise(const virn_state* state, const double xr[576], const int32_t quantized[576],
                  const granule_info* gi, const band_values* allowed_noise, const scalefactors* sf,
                  band_values* band_distortion, noise_summary* summary, bool with_penalty = true,
                  noise_cache* cache = nullptr);
bool is_better_quantization(const virn_state* state, int mode, const noise_summary* current,
                            const noise_summary* best, int block_type);
void mid_side_convert(double xr[2][576]);

}  // namespace virn
