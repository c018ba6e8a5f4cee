// SPDX-License-Identifier: BSD-2-Clause
// ReplayGain analysis: the sample peak wherever it falls in a piece. (The
// paired filters, in SSE2 and AVX2 instructions, against the filters one
// channel at a time in plain doubles are compared in test_kernels.)
#include <gtest/gtest.h>

#include <vector>

#include "analysis/replaygain.h"

using namespace virn;

namespace {

// The peak is the largest magnitude wherever it falls in a piece: in the
// part taken four samples at a time and in the remainder, in either channel.
TEST(ReplayGainLanes, PeakAtEveryPosition) {
    const int lengths[] = {1, 3, 4, 5, 8, 11, 1024, 1027};
    for (int length : lengths) {
        for (int channels = 1; channels <= 2; ++channels) {
            for (int where = 0; where<length; where += length> 16 ? 97 : 1) {
                for (int side = 0; side < channels; ++side) {
                    std::vector<float> left(length, 100.0f), right(length, -200.0f);
                    (side ? right : left)[where] = -12345.5f;
                    replaygain_results rg{};
                    replaygain_feed(&rg, left.data(), right.data(), length, channels, 44100);
                    replaygain_finish_track(&rg);
                    EXPECT_EQ(rg.track_peak, 12345.5f / 32768.0f)
                        << length << " samples, " << channels << " channel(s), at " << where
                        << " on side " << side;
                    replaygain_free(&rg);
                }
            }
        }
    }
}

}  // namespace
