// SPDX-License-Identifier: BSD-2-Clause
// A whole stream through one of virn's own decoder instances, as a player
// feeds it: in pieces, each drained, then the end told and every frame
// drained.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct virn_decoded {
    int channels = 0;
    int errors = 0;  // calls that returned an error
    std::vector<int16_t> pcm[2];
    size_t samples() const { return pcm[0].size(); }
    // Both channels' samples interleaved (the one channel of a mono stream).
    std::vector<int16_t> interleaved() const;
};

// piece 0: the whole stream in one call.
virn_decoded virn_decode_stream(const std::vector<uint8_t>& stream, size_t piece = 0);
