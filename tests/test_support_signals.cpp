// SPDX-License-Identifier: BSD-2-Clause
// The shared signal makers must keep their samples: the benchmarks' figures
// recorded in bench/README.md, and the committed stream checksums, were
// measured on exactly these signals.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "signals.h"

namespace {

// FNV-1a over the samples as little-endian bytes.
template <typename sample>
uint64_t checksum(const std::vector<sample>& v) {
    uint64_t h = 1469598103934665603ull;
    for (sample s : v)
        for (size_t b = 0; b < sizeof s; ++b) {
            h ^= (uint8_t)((uint64_t)(int64_t)s >> (8 * b));
            h *= 1099511628211ull;
        }
    return h;
}

struct signal_case {
    signal_kind kind;
    int channels;
    int rate;
    double seconds;
    uint32_t seed;
    uint64_t sum;
};

}  // namespace

TEST(SupportSignals, SixteenBitSignalsKeepTheirSamples) {
    const signal_case cases[] = {
        // bench_quality's synthetic items
        {SIGNAL_SOFT_SINE, 2, 44100, 8, 1000, 0x232ca112f86eb783ull},
        {SIGNAL_PINK_NOISE, 2, 44100, 8, 1001, 0xb69e5d8f6ab7dad4ull},
        {SIGNAL_CASTANETS, 2, 44100, 8, 1002, 0xcd99953621d927c7ull},
        {SIGNAL_CHORD_NOISE, 2, 44100, 8, 1003, 0x4b07c80d005efdc0ull},
        {SIGNAL_BEAT_MIX, 2, 44100, 8, 1004, 0x2083d65b5ceeaf4dull},
        // bench_speed's input without the music
        {SIGNAL_BUSY_CHORD, 2, 44100, 20, 42, 0x2fcd7e1a6733cc48ull},
    };
    for (const signal_case& c : cases) {
        pcm_signal s = make_signal(c.kind, c.channels, c.rate, c.seconds, c.seed);
        EXPECT_EQ(s.samples.size(), (size_t)(c.seconds * c.rate) * c.channels) << c.kind;
        EXPECT_EQ(checksum(s.samples), c.sum) << "kind " << c.kind;
    }
}

TEST(SupportSignals, ThirtyTwoBitChordsKeepTheirSamples) {
    // virn_bench (busy) and bench_replaygain (plain), 60 s each.
    const signal_case cases[] = {
        {SIGNAL_BUSY_CHORD, 2, 44100, 60, 42, 0x54bcefdcf29e5158ull},
        {SIGNAL_CHORD, 2, 44100, 60, 42, 0xb1c8614b6cdb30e0ull},
    };
    const uint64_t right_sums[] = {0xdfc9c44bab09c1e9ull, 0x31beca75aa3617abull};
    for (size_t i = 0; i < 2; ++i) {
        const signal_case& c = cases[i];
        std::vector<int32_t> left, right;
        make_signal_32(c.kind, c.rate, c.seconds, c.seed, &left, &right);
        ASSERT_EQ(left.size(), (size_t)(c.seconds * c.rate));
        EXPECT_EQ(checksum(left), c.sum) << "kind " << c.kind;
        EXPECT_EQ(checksum(right), right_sums[i]) << "kind " << c.kind;
    }
}
