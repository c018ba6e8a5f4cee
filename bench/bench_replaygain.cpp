// SPDX-License-Identifier: BSD-2-Clause
// Cost of the ReplayGain analysis: the analysis alone on one minute of
// 44.1 kHz stereo, against the whole encode (CBR 128 kbit/s) of the same
// audio with the analysis on and off, in the same run. Prints the shares.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "analysis/replaygain.h"
#include "bench_support.h"
#include "cpu.h"

using namespace virn;

namespace {

using bench_clock = std::chrono::steady_clock;

// Times the feed loop and the finishing call together, leaving setup and release out. The loop is
// bounded by left alone, so right must be at least as long.
double analysis_seconds(const std::vector<float>& left, const std::vector<float>& right,
                        float* gain) {
    replaygain_results rg{};
    const bool wide = (cpu_feature_bits() & CPU_AVX2) != 0;  // as the encoder chooses
    auto start = bench_clock::now();
    for (size_t pos = 0; pos < left.size(); pos += 1152) {
        // The last block may be short: 2,646,000 samples make 2296 full blocks and one of 1008.
        int count = (int)std::min<size_t>(1152, left.size() - pos);
        replaygain_feed(&rg, &left[pos], &right[pos], count, 2, 44100, wide);
    }
    replaygain_finish_track(&rg);
    auto stop = bench_clock::now();
    *gain = rg.track_gain_db;
    // Released only after the clock has stopped and the gain has been read out of rg.
    replaygain_free(&rg);
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main() {
    const int rate = 44100, seconds = 60;
    std::vector<int32_t> left, right;
    make_signal_32(SIGNAL_CHORD, rate, seconds, 42, &left, &right);
    std::vector<float> fl(left.size()), fr(right.size());
    for (size_t i = 0; i < left.size(); ++i) {
        // Brings full-scale 32-bit samples to the 16-bit range: 2^31 / 65536 = 32768.
        fl[i] = (float)(left[i] / 65536.0);
        fr[i] = (float)(right[i] / 65536.0);
    }
    double with = 1e9, without = 1e9, alone = 1e9;
    float gain_with = 0, gain_alone = 0;
    for (int run = 0; run < 5; ++run) {
        // Both encodes alternate within one run, so a slow spell of the machine tends to hit both
        // sides of the comparison.
        bench_encode_result on = encode_cbr128(left, right, -1, 1);
        bench_encode_result off = encode_cbr128(left, right, -1, 0);
        if (on.seconds < 0 || off.seconds < 0) {
            // A failed encode reports -1 seconds, which std::min would keep as the best time; the
            // loop therefore ends before the minimums are taken.
            with = without = -1;
            break;
        }
        gain_with = on.track_gain;
        with = std::min(with, on.seconds);
        without = std::min(without, off.seconds);
        alone = std::min(alone, analysis_seconds(fl, fr, &gain_alone));
    }
    if (with < 0 || without < 0) {
        std::printf("encoding failed\n");
        return 1;
    }
    std::printf("signal: %d s of 44.1 kHz stereo, CBR 128 kbit/s, best of 5 runs\n", seconds);
    std::printf("track gain: %.2f dB (analysis alone %.2f dB)\n", gain_with, gain_alone);
    std::printf("analysis alone / encode with analysis: %.1f%%\n", 100.0 * alone / with);
    // With 1.05 s against 1.00 s this prints 1.050 (+5.0%).
    std::printf("encode with analysis / encode without: %.3f (%+.1f%%)\n", with / without,
                100.0 * (with - without) / without);
    return 0;
}
