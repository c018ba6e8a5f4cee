// Arbitrary bytes fed to the MPEG decoder in pieces whose sizes come from the
// input itself: no crash, no out-of-bounds access, bounded sample counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "virn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int16_t left[1152], right[1152];
    virn_decode_init();
    mp3_stream_info info{};
    int delay = 0, padding = 0;
    // The first byte seeds the piece sizes (1 to 2048 bytes).
    uint32_t seed = size ? data[0] : 0;
    size_t pos = size ? 1 : 0;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 2048;
        if (n > size - pos) n = size - pos;
        int r = virn_decode_frame_headers_delay(data + pos, (int)n, left, right, &info, &delay,
                                                &padding);
        if (r > 1152) abort();
        pos += n;
        for (int k = 0; k < 64 && r != 0; ++k) {
            r = virn_decode_frame_headers(nullptr, 0, left, right, &info);
            if (r > 1152) abort();
        }
    }
    return 0;
}
