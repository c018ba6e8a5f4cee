// SPDX-License-Identifier: BSD-2-Clause
// Layer III constant tables besides the generated ones.
#include "layer3_tables.h"

namespace virn {

// Indexed together with slen2_table by the 4-bit scalefac_compress: index 15 gives 4 and 3 bits,
// so scalefactors up to 15 in the lower bands and 7 in the upper.
const uint8_t slen1_table[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const uint8_t slen2_table[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// Added to long-block scalefactors when preflag is set.
const int pretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

// Scalefactors per partition, by block kind (long, short, mixed); short bands count once per
// window, so rows sum to 21, 36 and 33.
const int scalefactor_partition_table[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
    {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
    {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},
    {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

}  // namespace virn
