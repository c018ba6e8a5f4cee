// Cost of the ReplayGain analysis: the analysis alone on one minute of
// 44.1 kHz stereo, against the whole encode (CBR 128 kbit/s) of the same
// audio with the analysis on and off, in the same run. Prints the shares.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "analysis/replaygain.h"
#include "virn.h"

using namespace virn;

namespace {

using bench_clock = std::chrono::steady_clock;

void make_signal(std::vector<int32_t>& left, std::vector<int32_t>& right, int rate, int seconds) {
    const double pi = 3.14159265358979323846;
    std::mt19937 rng(42);
    std::normal_distribution<double> gauss(0.0, 1.0);
    size_t n = (size_t)rate * seconds;
    left.resize(n);
    right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        double t = (double)i / rate;
        double tone = 0.2 * std::sin(2 * pi * 220 * t) + 0.1 * std::sin(2 * pi * 330 * t) +
                      0.05 * std::sin(2 * pi * 1760 * t);
        double l = tone + 0.02 * gauss(rng);
        double r = 0.8 * tone + 0.02 * gauss(rng);
        left[i] = (int32_t)std::lround(std::fmax(-1.0, std::fmin(1.0, l)) * 2147418112.0);
        right[i] = (int32_t)std::lround(std::fmax(-1.0, std::fmin(1.0, r)) * 2147418112.0);
    }
}

double encode_seconds(const std::vector<int32_t>& left, const std::vector<int32_t>& right,
                      int replaygain, float* gain) {
    virn_config* cfg = virn_create();
    if (!cfg) return -1;
    virn_set_input_rate(cfg, 44100);
    virn_set_channel_count(cfg, 2);
    virn_set_cbr_kbps(cfg, 128);
    virn_set_write_info_tag(cfg, 0);
    virn_set_replaygain(cfg, replaygain);
    if (virn_resolve_params(cfg) < 0) return -1;
    std::vector<unsigned char> out(16384);
    auto start = bench_clock::now();
    for (size_t pos = 0; pos < left.size(); pos += 1152) {
        int count = (int)std::min<size_t>(1152, left.size() - pos);
        if (virn_encode_int(cfg, &left[pos], &right[pos], count, out.data(), (int)out.size()) < 0)
            return -1;
    }
    if (virn_flush(cfg, out.data(), (int)out.size()) < 0) return -1;
    auto stop = bench_clock::now();
    *gain = virn_get_track_gain(cfg);
    virn_destroy(cfg);
    return std::chrono::duration<double>(stop - start).count();
}

double analysis_seconds(const std::vector<float>& left, const std::vector<float>& right,
                        float* gain) {
    replaygain_results rg{};
    auto start = bench_clock::now();
    for (size_t pos = 0; pos < left.size(); pos += 1152) {
        int count = (int)std::min<size_t>(1152, left.size() - pos);
        replaygain_feed(&rg, &left[pos], &right[pos], count, 2, 44100);
    }
    replaygain_finish_track(&rg);
    auto stop = bench_clock::now();
    *gain = rg.track_gain_db;
    replaygain_free(&rg);
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main() {
    const int rate = 44100, seconds = 60;
    std::vector<int32_t> left, right;
    make_signal(left, right, rate, seconds);
    std::vector<float> fl(left.size()), fr(right.size());
    for (size_t i = 0; i < left.size(); ++i) {
        fl[i] = (float)(left[i] / 65536.0);
        fr[i] = (float)(right[i] / 65536.0);
    }
    double with = 1e9, without = 1e9, alone = 1e9;
    float gain_with = 0, gain_without = 0, gain_alone = 0;
    for (int run = 0; run < 5; ++run) {
        with = std::min(with, encode_seconds(left, right, 1, &gain_with));
        without = std::min(without, encode_seconds(left, right, 0, &gain_without));
        alone = std::min(alone, analysis_seconds(fl, fr, &gain_alone));
    }
    if (with < 0 || without < 0) {
        std::printf("encoding failed\n");
        return 1;
    }
    std::printf("signal: %d s of 44.1 kHz stereo, CBR 128 kbit/s, best of 5 runs\n", seconds);
    std::printf("track gain: %.2f dB (analysis alone %.2f dB)\n", gain_with, gain_alone);
    std::printf("analysis alone / encode with analysis: %.1f%%\n", 100.0 * alone / with);
    std::printf("encode with analysis / encode without: %.3f (%+.1f%%)\n", with / without,
                100.0 * (with - without) / without);
    return 0;
}
