// SPDX-License-Identifier: BSD-2-Clause
// The runs on which test_kernels compares the AVX2 region choice of the bit
// count with the plain chooser catch a wrong byte length in any of the
// tables the wide sums look up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/tables.h"
#include "cpu.h"
#include "huffman_fixture.h"
#include "huffman_runs.h"
#include "quantize/huffman.h"

using namespace virn;

namespace {

// The first run (its index) on which choose_region with the state's
// processor features gives another table or other bits than the plain
// chooser; -1 when all agree.
int first_mismatch(const huffman_stage* s, const std::vector<run_case>& cases) {
    for (size_t k = 0; k < cases.size(); ++k) {
        const run_case& c = cases[k];
        int32_t q[576];
        std::fill(q, q + 576, c.outside);
        std::copy(c.values.begin(), c.values.end(), q + c.start);
        const int end = c.start + static_cast<int>(c.values.size());
        int bits = 5, expected_bits = 5;
        const int expected = choose_huffman_table(q + c.start, q + end, &expected_bits);
        const int table = choose_region(s->context(), q, c.start, end, &bits);
        if (table != expected || bits != expected_bits) return static_cast<int>(k);
    }
    return -1;
}

struct wide_fixture : huffman_fixture {
    void SetUp() override {
        huffman_fixture::SetUp();
        s->cpu_features = cpu_feature_bits();
    }
};

// A byte length taken as 0 in any of the five tables (every entry a pair
// can reach) changes the choice or the bits of some run.
TEST_F(wide_fixture, WrongByteLengthIsCaught) {
#ifndef VIRN_WIDE_KERNEL
    GTEST_SKIP() << "no wide kernel on this architecture";
#endif
    if (!(s->cpu_features & CPU_AVX2)) GTEST_SKIP() << "no AVX2 on this processor";
    const std::vector<run_case> cases = huffman_run_cases();
    const int xlen[5] = {2, 3, 3, 4, 4};
    for (int t = 0; t < 5; ++t) {
        for (int index = 0; index < xlen[t] * xlen[t]; ++index) {
            uint8_t& entry = s->huffman.pair_length_bytes[t][index];
            const uint8_t kept = entry;
            entry = 0;
            EXPECT_GE(first_mismatch(s, cases), 0) << "table " << t << " index " << index;
            entry = kept;
        }
    }
}

}  // namespace
