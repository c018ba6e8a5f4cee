// SPDX-License-Identifier: BSD-2-Clause
// Bit lengths of the Huffman codes for bit counting (generated into
// huffman_bits.cpp by tools/gen_huffman_bits.py). Every length includes one
// sign bit per non-zero value.
#pragma once
#include <cstdint>

namespace virn {

// Pair lengths per big-value table, index x * xlen + y. Entry 14 is table 16
// limited to values of at most 15, with the one linbit a 15 needs. Entries
// 16 to 31 point to the 16 x 16 tables 16 and 24, where index 15 stands for
// any escaped value (linbits not included). Tables 0 and 4 have none.
extern const int8_t* const pair_bits[32];
// Two tables in one word: upper 16 bits the first, lower 16 bits the second.
extern const uint32_t pair_bits_2_3[9];
extern const uint32_t pair_bits_5_6[16];
extern const uint32_t pair_bits_16_24[256];
// Three tables t, t + 1, t + 2 in one word, 16 bits each from the low end.
extern const uint64_t pair_bits_7_9[36];
extern const uint64_t pair_bits_10_12[64];
extern const uint64_t pair_bits_13_15[256];
// Two pairs in one index (x1 * xlen + y1) * xlen * xlen + x2 * xlen + y2,
// packed as the tables above (table 1 alone, in the lower 16 bits).
extern const uint32_t two_pair_bits_1[16];
extern const uint32_t two_pair_bits_2_3[81];
extern const uint32_t two_pair_bits_5_6[256];
extern const uint64_t two_pair_bits_7_9[1296];
// Count1 tables A and B, index 8v + 4w + 2x + y.
extern const int8_t quad_bits[2][16];
// The same in one word: upper 16 bits table A, lower 16 bits table B.
extern const uint32_t quad_bits_a_b[16];
// Two quadruples of 0 and 1 by the mask of their lines that are 1 (bit k
// line k, the first quadruple in the low bits), packed as quad_bits_a_b.
extern const uint32_t quad_mask_bits_a_b[256];

}  // namespace virn
