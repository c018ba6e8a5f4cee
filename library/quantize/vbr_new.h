// SPDX-License-Identifier: BSD-2-Clause
// The direct VBR quantizer: a quantizer step per scalefactor band found from
// the band's allowed noise, scalefactors derived from those steps in one pass,
// bit limits met by narrowing the spread of the steps.
#pragma once
#include <cstdint>

#include "granule.h"

struct virn_config;
struct virn_state;

namespace virn {

struct quantizer_tables;

// Quantizer step offset per long band and per short band and window, in
// global_gain units relative to 210.
struct band_gains {
    int32_t l[22];
    int32_t s[13][3];
};

// Quantization noise of width lines at step offset g under the noise-measure
// mode; -1 when a line would exceed the quantizer's range. scratch holds at
// least width values.
double band_noise(const quantizer_tables* t, const double* xr, const double* xr34, int width, int g,
                  int mode, double* scratch);
// The per-band search (or formula) and the smoothing; *gain_min and *gain_max
// are taken over the smoothed values.
void find_band_gains_long(const virn_state* state, const band_values* allowed_noise,
                          const double xr[576], const double xr34[576], band_gains* gains,
                          int* gain_min, int* gain_max);
void find_band_gains_short(const virn_state* state, const band_values* allowed_noise,
                           const double xr[576], const double xr34[576], band_gains* gains,
                           int* gain_min, int* gain_max);
// Derive global_gain, scalefac_scale, preflag / subblock_gain and the
// scalefactors from the band gains and the reference offset *reference; the
// gains are left relative to the derived global gain and *reference holds the
// offset the derivation settled on.
void long_scalefactors(const virn_state* state, granule_info* gi, band_gains* gains,
                       scalefactors* sf, int* reference);
void short_scalefactors(const virn_state* state, granule_info* gi, band_gains* gains,
                        scalefactors* sf, int* reference);
// xr34 amplified band by band by what the scalefactors and subblock gains give.
void amplify_long(const virn_state* state, const granule_info* gi, const scalefactors* sf,
                  const double xr34[576], double scaled[576]);
void amplify_short(const virn_state* state, const granule_info* gi, const scalefactors* sf,
                   const double xr34[576], double scaled[576]);
// Quantizes granule gr, channel ch straight to its allowed noise within
// [min_bits, max_bits]; quantized receives the magnitudes. 0; -1 the
// scalefactors cannot be coded; -2 the bits cannot be brought within max_bits.
int vbr_mtrh_granule(virn_config* cfg, const double xr[576], const double xr34[576],
                     int32_t quantized[576], int min_bits, int max_bits, scalefactors* sf,
                     const band_values* allowed_noise, int gr, int ch);

}  // namespace virn
