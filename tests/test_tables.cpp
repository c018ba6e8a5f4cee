// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include "bitstream/tables.h"
#include "mpeg/huffman_tables.h"

using namespace virn;

// Every Huffman table is prefix-free and its lengths match its codes.
TEST(HuffmanTables, PrefixFreeAndConsistent) {
    for (int t = 0; t < 34; ++t) {
        const huffman_code_table& table = huffman_code_tables[t];
        if (!table.codes) continue;
        // Tables 32 and 33 code groups of four one-bit values, hence 16 entries; the others code
        // pairs, xlen values each way.
        int size = t >= 32 ? 16 : table.xlen * table.xlen;
        for (int i = 0; i < size; ++i) {
            ASSERT_GE(table.lengths[i], 1);
            ASSERT_LE(table.lengths[i], 19);
            ASSERT_LT(table.codes[i], 1u << table.lengths[i]) << "table " << t << " entry " << i;
            for (int j = 0; j < size; ++j) {
                // Shorter codes are skipped because that pair is tested with i and j exchanged. At
                // equal lengths the shift is 0, so duplicates are caught too. Example: 01 against
                // 0111 shifts by 2 and matches.
                if (i == j || table.lengths[j] < table.lengths[i]) continue;
                uint32_t prefix = table.codes[j] >> (table.lengths[j] - table.lengths[i]);
                ASSERT_NE(prefix, table.codes[i])
                    << "table " << t << ": " << i << " prefixes " << j;
            }
        }
        // Every table is a complete code: it fills the code space exactly,
        // Kraft sum 1, counted in units of 2^-19 (the longest code).
        uint32_t kraft = 0;
        // A code of n bits adds 2^(19 - n), so a one-bit code fills half of the space. The length
        // check above keeps the shift from going negative, and 256 entries cannot overflow 32
        // bits.
        for (int i = 0; i < size; ++i) kraft += 1u << (19 - table.lengths[i]);
        EXPECT_EQ(kraft, 1u << 19) << "table " << t;
    }
}

TEST(HuffmanTables, SizesAndLinbits) {
    const int xlen[32] = {0,  2,  3,  3,  0,  4,  4,  6,  6,  6,  8,  8,  8,  16, 0,  16,
                          16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
    const int linbits[32] = {0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0, 0, 0, 0,  0,
                             1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    for (int t = 0; t < 32; ++t) {
        EXPECT_EQ(huffman_code_tables[t].xlen, xlen[t]) << t;
        EXPECT_EQ(huffman_code_tables[t].linbits, linbits[t]) << t;
    }
}

TEST(BandTables, Monotonic) {
    for (const sfb_bounds& b : sfb_table) {
        // Strictly rising bounds mean no band is empty. Long blocks end at 576 lines and short
        // ones at 192, a third of that, since three short windows share a granule.
        for (int i = 0; i < 22; ++i) EXPECT_LT(b.l[i], b.l[i + 1]);
        for (int i = 0; i < 13; ++i) EXPECT_LT(b.s[i], b.s[i + 1]);
        EXPECT_EQ(b.l[0], 0);
        EXPECT_EQ(b.l[22], 576);
        EXPECT_EQ(b.s[13], 192);
    }
}
