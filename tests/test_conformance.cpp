// SPDX-License-Identifier: BSD-2-Clause
// Two compliance streams against the output of the reference decoder,
// within 1 LSB on every sample they share: start and stop blocks with the
// mixed-block flag, and a stream whose first two frames reach back before
// its start (output here as silence of their full length, where the
// reference drops them; the timeline after them is the reference's). The
// reference leaves out each stream's last frame; every frame is decoded
// here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "virn.h"
#include "virn_decode.h"

namespace {

using bytes_t = std::vector<uint8_t>;

bytes_t fixture(const std::string& name) {
    std::ifstream in(VIRN_SOURCE_DIR "/tests/data/conformance/" + name, std::ios::binary);
    return bytes_t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Interleaved 16-bit little-endian samples.
std::vector<int16_t> pcm_of(const bytes_t& b) {
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (int16_t)(uint16_t)(b[2 * i] | b[2 * i + 1] << 8);
    return s;
}

struct decoded {
    int channels = 0;
    std::vector<int16_t> interleaved;
};

decoded decode(const bytes_t& s) {
    const virn_decoded d = virn_decode_stream(s);
    return {d.channels, d.interleaved()};
}

// Largest difference over the reference's samples, ours shifted by offset.
int max_difference(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref,
                   size_t offset) {
    int worst = 0;
    for (size_t i = 0; i < ref.size() && offset + i < ours.size(); ++i)
        worst = std::max(worst, std::abs(ours[offset + i] - ref[i]));
    return worst;
}

}  // namespace

TEST(Conformance, StartAndStopBlocksWithTheMixedBlockFlag) {
    bytes_t stream = fixture("l3-si_block.bit");
    std::vector<int16_t> ref = pcm_of(fixture("l3-si_block.pcm"));
    ASSERT_EQ(stream.size(), 13374u);
    ASSERT_EQ(ref.size(), 72576u);
    decoded ours = decode(stream);
    EXPECT_EQ(ours.channels, 1);
    EXPECT_EQ(ours.interleaved.size(), 64u * 1152);
    EXPECT_LE(max_difference(ours.interleaved, ref, 0), 1);
}

TEST(Conformance, FramesReachingBeforeTheStreamAreSilence) {
    bytes_t stream = fixture("l3-sin1k0db.bit");
    // The reference's first 160 frames (of 315: all 318 but the first two
    // and the last).
    std::vector<int16_t> ref = pcm_of(fixture("l3-sin1k0db-first-160-frames.pcm"));
    ASSERT_EQ(stream.size(), 133120u);
    ASSERT_EQ(ref.size(), 160u * 1152 * 2);
    decoded ours = decode(stream);
    EXPECT_EQ(ours.channels, 2);
    const size_t dropped = 2 * 1152 * 2;  // two frames, two channels
    EXPECT_EQ(ours.interleaved.size(), 318u * 1152 * 2);
    ASSERT_GE(ours.interleaved.size(), dropped + ref.size());
    EXPECT_TRUE(std::all_of(ours.interleaved.begin(), ours.interleaved.begin() + dropped,
                            [](int16_t v) { return v == 0; }));
    EXPECT_LE(max_difference(ours.interleaved, ref, dropped), 1);
}
