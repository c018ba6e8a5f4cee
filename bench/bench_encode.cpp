// Encoding speed and memory: CBR 128 kbit/s on one minute of generated
// 44.1 kHz stereo audio, at quality 5 and 2. Prints the speed as a multiple
// of real time and the peak resident memory.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "virn.h"

namespace {

// One minute of a chord with vibrato, noise and clicks: every stage busy.
void make_signal(std::vector<int32_t>& left, std::vector<int32_t>& right, int rate, int seconds) {
    const double pi = 3.14159265358979323846;
    std::mt19937 rng(42);
    std::normal_distribution<double> gauss(0.0, 1.0);
    size_t n = (size_t)rate * seconds;
    left.resize(n);
    right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        double t = (double)i / rate;
        double vib = 1.0 + 0.003 * std::sin(2 * pi * 5 * t);
        double tone = 0.2 * std::sin(2 * pi * 220 * vib * t) + 0.1 * std::sin(2 * pi * 330 * t) +
                      0.05 * std::sin(2 * pi * 1760 * t);
        double click = std::fmod(t, 0.5) < 0.002 ? 0.4 * gauss(rng) : 0.0;
        double l = tone + 0.02 * gauss(rng) + click;
        double r = 0.8 * tone + 0.02 * gauss(rng) + click;
        left[i] = (int32_t)std::lround(std::fmax(-1.0, std::fmin(1.0, l)) * 2147418112.0);
        right[i] = (int32_t)std::lround(std::fmax(-1.0, std::fmin(1.0, r)) * 2147418112.0);
    }
}

double encode_seconds(const std::vector<int32_t>& left, const std::vector<int32_t>& right,
                      int quality, size_t* bytes_out) {
    virn_config* cfg = virn_create();
    if (!cfg) return -1;
    virn_set_input_rate(cfg, 44100);
    virn_set_channel_count(cfg, 2);
    virn_set_cbr_kbps(cfg, 128);
    virn_set_quality_level(cfg, quality);
    virn_set_write_info_tag(cfg, 0);
    if (virn_resolve_params(cfg) < 0) return -1;
    std::vector<unsigned char> out(16384);
    size_t total = 0;
    auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < left.size(); pos += 1152) {
        int count = (int)std::min<size_t>(1152, left.size() - pos);
        int bytes =
            virn_encode_int(cfg, &left[pos], &right[pos], count, out.data(), (int)out.size());
        if (bytes < 0) return -1;
        total += bytes;
    }
    int bytes = virn_flush(cfg, out.data(), (int)out.size());
    if (bytes < 0) return -1;
    total += bytes;
    auto stop = std::chrono::steady_clock::now();
    virn_destroy(cfg);
    *bytes_out = total;
    return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main() {
    const int rate = 44100, seconds = 60;
    std::vector<int32_t> left, right;
    make_signal(left, right, rate, seconds);
    std::printf("signal: %d s of 44.1 kHz stereo, CBR 128 kbit/s\n", seconds);
    for (int quality : {5, 2}) {
        size_t bytes = 0;
        double best = 1e9;
        for (int run = 0; run < 3; ++run) {
            double s = encode_seconds(left, right, quality, &bytes);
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
