// SPDX-License-Identifier: BSD-2-Clause
// Huffman table selection, bit counting and scalefactor packing.
#pragma once
#include <cstdint>

#include "../bitstream/tables.h"
#include "../mpeg/layer3_tables.h"
#include "granule.h"
#include "quantize.h"

namespace virn {

struct huffman_state {
    // The table chooser in use (the generic one).
    int (*choose_huffman_table)(const int32_t* first, const int32_t* end, int* bits);
    int8_t region_split_table[576];
    // Pair lengths of tables 1, 2, 3, 5 and 6 as bytes by pair index
    // x * xlen + y (below 16; the other entries 0), for the AVX2 counter.
    alignas(16) uint8_t pair_length_bytes[5][16];
    // Substep flags of the noise shaping: per long band, per short band and window.
    int8_t substep_flags_l[22];
    int8_t substep_flags_s[13][3];
};

// What the bit counts read: the coder's record, the bands, the quantizer and
// the noise shaping's mode.
struct huffman_context {
    const huffman_state* coder;
    const sfb_bounds* sfb;
    quantizer_choice quantizer;  // its tables also give the gain steps
    int is_mpeg1;
    int noise_shaping_amp;  // 3: a count first zeroes the substep bands' small lines
};

// Installs the chooser and builds region_split_table from the bands.
void init_huffman_coding(huffman_state* coder, const sfb_bounds& sfb);
// The generic table chooser: codes the even run [first, end) of magnitudes
// in pairs, adds the bits of the cheapest table to *bits and returns it
// (0..31, 14 meaning table 16 at one linbit). A value above 8206 sets *bits
// to UNCODABLE_BITS and returns -1.
int choose_huffman_table(const int32_t* first, const int32_t* end, int* bits);
// choose_huffman_table for lines [a, b) of a quantized granule (a and b
// even), as the bit count chooses.
int choose_region(const huffman_context& ctx, const int32_t* quantized, int a, int b, int* bits);
// Quantizes xr34 at gi->global_gain into quantized and returns the Huffman
// bits of the granule (big values and count1, tables and regions chosen into
// gi), or UNCODABLE_BITS (quantized untouched) when a line would exceed 8206.
int count_granule_bits(const huffman_context& ctx, int32_t quantized[576], const double xr34[576],
                       granule_info* gi);
// Table and bits of the three big-value regions of the last count of one
// quantized array, so that a recount after a change to some lines chooses
// again only for the regions that the change reaches or whose bounds moved.
// A start of -1 marks a region not known.
struct region_cache {
    int start[3] = {-1, -1, -1};
    int end[3] = {};
    int table[3] = {};
    int bits[3] = {};
    int count1_end = 576;  // of that count: the lines from here were 0
    // And its count1 region: big_values (-1 not known), table and bits.
    int big_values = -1;
    int count1table_select = 0;
    int count1_bits = 0;
};
// The same with the largest xr34 value given (largest_xr34) by a caller that
// counts one xr34 at many gains; cache, when not null, is refilled for the
// new quantization. zero_from as quantize_granule's (the extent of the same
// xr34 at a lower gain); *extent, when not null, receives this count's.
int count_granule_bits_max(const huffman_context& ctx, int32_t quantized[576],
                           const double xr34[576], double xr34_max, granule_info* gi,
                           region_cache* cache, int zero_from = 576, int* extent = nullptr);
double largest_xr34(const double xr34[576]);
// Lines [start, start + count) of a granule.
struct line_range {
    int start;
    int count;
};
// The same as count_granule_bits when quantized already holds xr34's
// quantization at gi->global_gain except in the changed ranges, which are
// requantized; not for the substep mode (noise_shaping_amp 3), whose zeroing
// reaches the whole granule. cache (not null) holds the regions of the
// count that last produced quantized.
int count_changed_bits(const huffman_context& ctx, int32_t quantized[576], const double xr34[576],
                       double xr34_max, const line_range* changed, int changed_count,
                       granule_info* gi, region_cache* cache);
// The bits of a granule already quantized.
int count_quantized_bits(const huffman_context& ctx, int32_t quantized[576], granule_info* gi);
void best_region_division(const huffman_context& ctx, granule_info* gi,
                          const int32_t quantized[576]);
int scalefactor_bits_mpeg1(scalefactors* sf, granule_info* gi);
int scalefactor_bits_mpeg2(scalefactors* sf, granule_info* gi);
void store_scalefactors(const huffman_context& ctx, int gr, int ch,
                        int32_t quantized_spectrum[2][2][576], side_info* l3_side,
                        scalefactors sf[2][2]);
void clear_substep_flags(huffman_state* h);

}  // namespace virn
