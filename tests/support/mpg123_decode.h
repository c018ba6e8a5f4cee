// SPDX-License-Identifier: BSD-2-Clause
// The second independent decoder of the tests: gapless by default, so its
// length checks the header frame's delay and padding.
#pragma once
#include <mpg123.h>

#include <cstdint>
#include <vector>

struct mpg123_result {
    bool ok = false;  // opened, and decoded to its end without a fatal error
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> pcm[2];  // per channel
};

// Decodes a whole stream in memory; gapless false outputs every frame after
// the header frame, untrimmed.
mpg123_result mpg123_decode(const std::vector<uint8_t>& stream, bool gapless = true);

// A quiet decoder handle opened for feeding, with 16-bit output at every
// rate in mono and stereo; gapless false keeps every frame untrimmed.
// Nothing (nullptr) when the library cannot start. mpg123_delete ends it.
mpg123_handle* mpg123_open_feed_16(bool gapless);
