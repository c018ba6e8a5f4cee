// SPDX-License-Identifier: BSD-2-Clause
// Arbitrary bytes fed to the MPEG decoder in pieces whose sizes come from the
// input itself, then the end of the input: no crash, no out-of-bounds
// access, bounded sample counts. An instance of its own, with no message
// callback: the messages are only counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../decoder/decoder.h"
#include "virn.h"

using namespace virn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int16_t left[1152], right[1152];
    virn_decoder* dec = virn_decoder_create();
    if (!dec) return 0;
    mp3_stream_info info{};
    int delay = 0, padding = 0;
    // The first byte seeds the piece sizes (1 to 2048 bytes).
    uint32_t seed = size ? data[0] : 0;
    size_t pos = size ? 1 : 0;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 2048;
        if (n > size - pos) n = size - pos;
        int r = virn_decoder_decode_delay(dec, data + pos, (int)n, left, right, &info, &delay,
                                          &padding);
        if (r > 1152) abort();
        pos += n;
        for (int k = 0; k < 64 && r != 0; ++k) {
            r = virn_decoder_decode(dec, nullptr, 0, left, right, &info);
            if (r > 1152) abort();
        }
    }
    virn_decoder_end_input(dec);
    for (int k = 0; k < 64; ++k) {
        int r = virn_decoder_decode(dec, nullptr, 0, left, right, &info);
        if (r > 1152) abort();
        if (r <= 0) break;
    }
    virn_decoder_destroy(dec);
    return 0;
}
