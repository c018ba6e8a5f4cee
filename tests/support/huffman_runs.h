// SPDX-License-Identifier: BSD-2-Clause
// Runs of quantized lines for the bit count's region choice: every start and
// length class around the 32 lines the wide sums read back from a run's end,
// and each pair index of the byte-lookup tables.
#pragma once

#include <cstdint>
#include <vector>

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
inline void add_mixed_runs(int max, std::vector<run_case>* cases) {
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
inline void add_repeated_pairs(int max, int xlen, std::vector<run_case>* cases) {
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

inline std::vector<run_case> huffman_run_cases() {
    std::vector<run_case> cases;
    for (int max : {1, 2, 3, 4, 7, 15, 16, 300}) add_mixed_runs(max, &cases);
    add_repeated_pairs(1, 2, &cases);
    add_repeated_pairs(2, 3, &cases);
    add_repeated_pairs(3, 4, &cases);
    return cases;
}
