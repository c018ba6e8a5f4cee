// SPDX-License-Identifier: BSD-2-Clause
// Encoding speed and memory: CBR 128 kbit/s on one minute of generated
// 44.1 kHz stereo audio, at quality 5 and 2. Prints the speed as a multiple
// of real time and the peak resident memory.
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_support.h"

int main() {
    const int rate = 44100, seconds = 60;
    std::vector<int32_t> left, right;
    make_signal_32(SIGNAL_BUSY_CHORD, rate, seconds, 42, &left, &right);
    std::printf("signal: %d s of 44.1 kHz stereo, CBR 128 kbit/s\n", seconds);
    for (int quality : {5, 2}) {
        size_t bytes = 0;
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            bench_encode_result e = encode_cbr128(left, right, quality, -1);
            const double s = e.seconds;
            bytes = e.bytes;
            if (s < 0) {
                std::fprintf(stderr, "encoding failed\n");
                return 1;
            }
            best = std::fmin(best, s);
        }
        std::printf("quality %d: %.3f s (best of 3), %.1fx real time, %zu bytes\n", quality, best,
                    seconds / best, bytes);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %.1f MiB (signal buffers %.1f MiB included)\n",
                usage.ru_maxrss / 1024.0, 2.0 * left.size() * sizeof(int32_t) / (1024.0 * 1024.0));
    return 0;
}
