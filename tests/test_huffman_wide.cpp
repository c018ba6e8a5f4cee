// The AVX2 region choice of the bit count (the largest value 32 lines per
// step, the sums of tables 1, 2/3 and 5/6 by byte lookups) against the
// baseline chooser, on a table of runs at every start and length class, and
// a wrong byte length caught by those runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/tables.h"
#include "cpu.h"
#include "huffman_fixture.h"
#include "quantize/huffman.h"

using namespace virn;

namespace {

// One run of a granule: lines [start, start + values.size()); the lines
// around it hold `outside`, which a count of the run must not read.
struct run_case {
    int start;
    std::vector<int32_t> values;
    int32_t outside;
};

// Runs with largest value max over a background of smaller values, the
// largest first, last or in the middle: every even length to 80 and a few
// longer ones, at starts that put the run's end below, at and above the 32
// lines the wide sums read back from it.
void add_mixed_runs(int max, std::vector<run_case>* cases) {
    std::vector<int> lengths;
    for (int n = 2; n <= 80; n += 2) lengths.push_back(n);
    for (int n : {94, 96, 98, 126, 128, 130, 288, 418, 574, 576}) lengths.push_back(n);
    for (int start : {0, 2, 4, 10, 30, 32, 34, 62, 100, 300}) {
        for (int n : lengths) {
            if (start + n > 576) continue;
            for (int place = 0; place < 3; ++place) {
                run_case c{start, std::vector<int32_t>(n), max + 1 + (n % 5)};
                for (int i = 0; i < n; ++i) c.values[i] = (i * 5 + n + start + max) % (max + 1);
                c.values[place == 0 ? 0 : place == 1 ? n - 1 : n / 2] = max;
                cases->push_back(c);
            }
        }
    }
}

// For each pair index of a byte table's family (largest value max, pair
// index width xlen): a run of that pair many times and one pair holding max,
// at a start with 32 lines before its end and at one without.
void add_repeated_pairs(int max, int xlen, std::vector<run_case>* cases) {
    for (int index = 0; index < xlen * xlen; ++index) {
        for (int start : {0, 40}) {
            for (int pairs : {7, 15, 100}) {
                run_case c{start, {}, max + 3};
                for (int p = 0; p < pairs; ++p) {
                    c.values.push_back(index / xlen);
                    c.values.push_back(index % xlen);
                }
                c.values.insert(c.values.begin() + pairs, {max, 0});
                cases->push_back(c);
            }
        }
    }
}

std::vector<run_case> run_cases() {
    std::vector<run_case> cases;
    for (int max : {1, 2, 3, 4, 7, 15, 16, 300}) add_mixed_runs(max, &cases);
    add_repeated_pairs(1, 2, &cases);
    add_repeated_pairs(2, 3, &cases);
    add_repeated_pairs(3, 4, &cases);
    return cases;
}

// The first run (its index) on which choose_region with the state's
// processor features gives another table or other bits than the baseline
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

// With and without AVX2, every run is chosen as by the baseline chooser.
TEST_F(wide_fixture, RegionsMatchTheBaselineChooser) {
    const std::vector<run_case> cases = run_cases();
    const int features = s->cpu_features;
    for (int wide : {0, 1}) {
        s->cpu_features = wide ? features : features & ~CPU_AVX2;
        const int k = first_mismatch(s, cases);
        EXPECT_EQ(k, -1) << (wide ? "AVX2" : "baseline") << ": run at "
                         << (k < 0 ? 0 : cases[k].start) << " of "
                         << (k < 0 ? 0 : cases[k].values.size()) << " lines";
    }
}

// A byte length taken as 0 in any of the five tables (every entry a pair
// can reach) changes the choice or the bits of some run.
TEST_F(wide_fixture, WrongByteLengthIsCaught) {
#ifndef VIRN_WIDE_KERNEL
    GTEST_SKIP() << "no wide kernel on this architecture";
#endif
    if (!(s->cpu_features & CPU_AVX2)) GTEST_SKIP() << "no AVX2 on this processor";
    const std::vector<run_case> cases = run_cases();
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
