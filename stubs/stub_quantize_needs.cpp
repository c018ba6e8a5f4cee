// Temporary stand-ins for the quantizer tables, the Huffman bit counting and
// scalefactor packing, and the band ATH, until those stages land. They keep
// the shapes and the contracts the rate-control loops rely on (a bit count
// that falls as the gain rises, 100000 beyond the quantizer's range,
// scalefactors limited to 15 and 7), not the exact counts.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "state.h"

// Quantizes a granule's 576 values at a given gain and estimates what they and their scalefactors
// cost in bits. build_quantizer_tables has to fill the tables first, since counting looks up its
// multiplier by global_gain and quantize_granule reads the rounding table. Costs go back through
// the return value or granule_info, with UNCODABLE_BITS marking values out of range.
const int pretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

void build_quantizer_tables(quantizer_tables* t) {
    t->dequant_table[0] = 0.0;
    for (int i = 1; i < 8208; ++i) t->dequant_table[i] = std::pow(i, 4.0 / 3.0);
    t->quant_rounding_adjust[0] = 0.0;
    // Each entry moves the rounding point to where the two neighbouring dequantized values are
    // equally far away. For i = 1 it is 0.5 - 0.5^0.75, about -0.095, so 0.55 becomes 0 and 0.6
    // becomes 1.
    for (int i = 1; i < 8208; ++i)
        t->quant_rounding_adjust[i] =
            i - 0.5 - std::pow(0.5 * (t->dequant_table[i - 1] + t->dequant_table[i]), 0.75);
    for (int k = 0; k < 330; ++k) {
        // The input is already raised to the power 3/4, so the exponent is -3/4 of the one in
        // dequant_step. At k = 210 all three entries are 1; at 214 the step is 2 and the
        // multiplier about 0.595.
        t->quant_multiplier[k] = std::pow(2.0, -0.1875 * (k - 210));
        t->dequant_step[k] = std::pow(2.0, 0.25 * (k - 210));
        t->quant_multiplier_inverse[k] = std::pow(2.0, 0.1875 * (k - 210));
    }
}

void quantize_granule(const virn_state* state, const double xr34[576], int32_t quantized[576],
                      double istep) {
    for (int i = 0; i < 576; ++i) {
        double x = xr34[i] * istep;
        int n = static_cast<int>(std::nearbyint(x));
        quantized[i] =
            static_cast<int32_t>(std::nearbyint(x + state->quant.quant_rounding_adjust[n]));
    }
}

void init_huffman_coding(virn_state*) {}

int count_granule_bits(virn_state* state, int32_t quantized[576], const double xr34[576],
                       granule_info* gi) {
    double istep = state->quant.quant_multiplier[gi->global_gain];
    // Must run before quantizing: it keeps the rounded index inside the 8208-entry rounding table.
    // On this exit, quantized and the granule's counts keep their old contents.
    for (int i = 0; i < 576; ++i)
        if (xr34[i] * istep > 8206.0) return UNCODABLE_BITS;
    quantize_granule(state, xr34, quantized, istep);
    int bits = 0, end = 0;
    for (int i = 0; i < 576; ++i) {
        int v = quantized[i];
        if (v == 0) continue;
        end = i + 1;
        // Costs twice the bit length plus one: 1 takes 3 bits, 5 takes 7, and zeros are free.
        // Values must not be negative, or the shift would never reach zero.
        int len = 0;
        while (v >> len) ++len;
        bits += 2 * len + 1;
    }
    // Rounds up to whole pairs: a last nonzero value at index 4 gives end 5, then 6. It can't pass
    // 576, which is even.
    end += end & 1;
    gi->count1_end = end;
    gi->big_values = end;
    gi->count1_bits = 0;
    return bits;
}

void best_region_division(virn_state*, granule_info*, const int32_t*) {}

namespace {
int bit_width(int v) {
    int n = 0;
    while (v >> n) ++n;
    return n;
}
}  // namespace

int scalefactor_bits_mpeg1(scalefactors* sf, granule_info* gi) {
    int max1 = 0, max2 = 0;
    if (gi->block_type == 2) {
        for (int b = gi->short_sfb_start; b < 12; ++b)
            for (int w = 0; w < 3; ++w)
                (b < 6 ? max1 : max2) = std::max(b < 6 ? max1 : max2, sf->s[b][w]);
    } else {
        for (int b = 0; b < 21; ++b)
            (b < 11 ? max1 : max2) = std::max(b < 11 ? max1 : max2, sf->l[b]);
    }
    if (max1 > 15 || max2 > 7) {
        gi->scalefac_bits = UNCODABLE_BITS;
        return 2;
    }
    // Each group pays for its largest scalefactor in every band. Short blocks have 6 bands of 3
    // windows per group, hence 18. Long blocks with maxima 5 and 3 cost 11 * 3 + 10 * 2 = 53 bits.
    gi->scalefac_bits = gi->block_type == 2 ? 18 * (bit_width(max1) + bit_width(max2))
                                            : 11 * bit_width(max1) + 10 * bit_width(max2);
    return 0;
}

int scalefactor_bits_mpeg2(virn_state*, scalefactors* sf, granule_info* gi) {
    return scalefactor_bits_mpeg1(sf, gi) == 0 ? 0 : 1;
}

void store_scalefactors(virn_state*, int, int, int32_t[2][2][576], side_info*, scalefactors[2][2]) {
}

void clear_substep_flags(virn_state* state) {
    std::memset(state->huffman.substep_flags_l, 0, sizeof state->huffman.substep_flags_l);
    std::memset(state->huffman.substep_flags_s, 0, sizeof state->huffman.substep_flags_s);
}

void fill_band_ath(const virn_config* cfg, double ath_long[22], double ath_short[13]) {
    for (int i = 0; i < 22; ++i) ath_long[i] = 1e-3;
    for (int i = 0; i < 13; ++i) ath_short[i] = 1e-3;
    // Writes through the const record, so cfg->state and its ath must both be set before the call.
    cfg->state->ath->ath_floor = -30.0;
}
