// SPDX-License-Identifier: BSD-2-Clause
// Shared by the benchmark programs, on top of the tests' support library
// (signals, WAVE files, music excerpts, libmad): the program's options on a
// record, the path of the virn program next to the benchmark, and an
// in-process CBR encode.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_files.h"
#include "music.h"
#include "options.h"
#include "signals.h"
#include "virn.h"

// Configures cfg as the program's command line with these options would
// (an input name is added); false on a usage error.
inline bool apply_program_options(virn_config* cfg, const std::vector<std::string>& options) {
    std::vector<std::string> words{"virn"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("in.wav");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string input, output;
    return parse_command_line(cfg, static_cast<int>(words.size()), argv.data(), &input, &output,
                              nullptr, nullptr) == 0;
}

// The virn program of the same build tree: <build>/bench/x -> <build>/virn.
inline std::string virn_program_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "virn";
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/virn";
}

// The median of the runs' values (of the middle two for an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// In a child process about to be measured: it runs on core alone, and its
// output and messages are discarded. False when it cannot be pinned.
inline bool pin_quietly(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    const bool pinned = sched_setaffinity(0, sizeof set, &set) == 0;
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
    }
    return pinned;
}

// What one in-process CBR 128 kbit/s encode of 44.1 kHz stereo gave.
struct bench_encode_result {
    double seconds = -1;  // encoding and flush; -1 on a failure
    size_t bytes = 0;
    float track_gain = 0;
};

// Encodes left and right through the library without a header frame;
// quality and replaygain below 0 keep the defaults.
inline bench_encode_result encode_cbr128(const std::vector<int32_t>& left,
                                         const std::vector<int32_t>& right, int quality,
                                         int replaygain) {
    bench_encode_result r;
    virn_config* cfg = virn_create();
    if (!cfg) return r;
    virn_set_input_rate(cfg, 44100);
    virn_set_channel_count(cfg, 2);
    virn_set_cbr_kbps(cfg, 128);
    if (quality >= 0) virn_set_quality_level(cfg, quality);
    if (replaygain >= 0) virn_set_replaygain(cfg, replaygain);
    virn_set_write_info_tag(cfg, 0);
    // The flush may end several frames at once, so it can need more room
    // than one call's frame.
    int room = virn_resolve_params(cfg) < 0 ? -1
                                            : std::max(virn_max_output_bytes(cfg, 1152),
                                                       virn_max_output_bytes(cfg, 0));
    if (room <= 0) {
        virn_destroy(cfg);
        return r;
    }
    std::vector<unsigned char> out(static_cast<size_t>(room));
    size_t total = 0;
    auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < left.size(); pos += 1152) {
        int count = (int)std::min<size_t>(1152, left.size() - pos);
        int bytes = virn_encode_int(cfg, &left[pos], &right[pos], count, out.data(), room);
        if (bytes < 0) {
            virn_destroy(cfg);
            return r;
        }
        total += static_cast<size_t>(bytes);
    }
    int bytes = virn_flush(cfg, out.data(), room);
    auto stop = std::chrono::steady_clock::now();
    if (bytes >= 0) {
        r.seconds = std::chrono::duration<double>(stop - start).count();
        r.bytes = total + static_cast<size_t>(bytes);
        r.track_gain = virn_get_track_gain(cfg);
    }
    virn_destroy(cfg);
    return r;
}
