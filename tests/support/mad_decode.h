// SPDX-License-Identifier: BSD-2-Clause
// The independent decoder of the end-to-end tests and the benchmarks.
#pragma once
#include <cstdint>
#include <vector>

struct mad_result {
    int frames = 0;  // frames decoded (a Xing/Info frame counts as one)
    int errors = 0;  // decode errors other than lost sync at the start
    int channels = 0;
    int rate = 0;
    int layer = 0;
    std::vector<int> frame_bytes;  // length of each frame as the decoder found it
    std::vector<float> pcm[2];     // per channel, +-1.0 scale
};

mad_result mad_decode(const std::vector<uint8_t>& stream);

// The same decode with the samples at libmad's full precision in pcm (a
// mono stream gives the same samples in both); the result's pcm stays empty.
mad_result mad_decode_exact(const std::vector<uint8_t>& stream, std::vector<double> pcm[2]);
