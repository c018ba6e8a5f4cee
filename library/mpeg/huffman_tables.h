// SPDX-License-Identifier: BSD-2-Clause
// Layer III Huffman code tables (ISO 11172-3 Annex B, Table B.7), generated
// by tools/gen_tables.py into huffman_tables.cpp.
#pragma once
#include <cstdint>

namespace virn {

// One table. Big-value tables 0..31 are indexed by x * xlen + y; the count1
// tables (32 = A, 33 = B) by 8v + 4w + 2x + y. Tables 0, 4 and 14 are empty
// (xlen 0). Codes are right-aligned, lengths exclude sign and linbits.
struct huffman_code_table {
    int xlen;
    int linbits;
    const uint32_t* codes;
    const uint8_t* lengths;
};

constexpr int HUFFMAN_COUNT1_A = 32;
constexpr int HUFFMAN_COUNT1_B = 33;

extern const huffman_code_table huffman_code_tables[34];

}  // namespace virn
