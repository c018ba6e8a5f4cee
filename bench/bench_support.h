// Shared by the benchmark programs: PCM buffers, WAVE writing, Ogg Vorbis
// excerpts of the music that Debian ships, and the path of the virn program
// next to the benchmark.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "options.h"
#include "virn.h"

#ifdef VIRN_HAVE_VORBIS
#include <vorbis/vorbisfile.h>
#endif

// Interleaved 16-bit PCM.
struct bench_pcm {
    int channels = 2;
    int rate = 44100;
    std::vector<int16_t> samples;
    size_t frames() const { return samples.size() / channels; }
};

inline void put_le(std::vector<uint8_t>& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline bool write_wave(const std::string& path, const bench_pcm& pcm) {
    std::vector<uint8_t> b;
    uint32_t data = static_cast<uint32_t>(pcm.samples.size() * 2);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put_le(b, 36 + data, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(b, 16, 4);
    put_le(b, 1, 2);
    put_le(b, pcm.channels, 2);
    put_le(b, pcm.rate, 4);
    put_le(b, pcm.rate * pcm.channels * 2, 4);
    put_le(b, pcm.channels * 2, 2);
    put_le(b, 16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put_le(b, data, 4);
    for (int16_t s : pcm.samples) put_le(b, static_cast<uint16_t>(s), 2);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// seconds of a stereo Ogg Vorbis file from start_seconds on; false when the
// file is absent, unreadable, not stereo or too short.
inline bool read_ogg_excerpt(const std::string& path, double start_seconds, double seconds,
                             bench_pcm* out) {
#ifdef VIRN_HAVE_VORBIS
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0) return false;
    vorbis_info* info = ov_info(&vf, -1);
    bool ok = info && info->channels == 2 && ov_time_seek(&vf, start_seconds) == 0;
    if (ok) {
        out->channels = 2;
        out->rate = static_cast<int>(info->rate);
        size_t want = static_cast<size_t>(seconds * info->rate) * 2;
        out->samples.clear();
        out->samples.reserve(want);
        std::vector<char> buffer(8192);
        int section = 0;
        while (out->samples.size() < want) {
            long got =
                ov_read(&vf, buffer.data(), static_cast<int>(buffer.size()), 0, 2, 1, &section);
            if (got <= 0) break;
            const int16_t* s = reinterpret_cast<const int16_t*>(buffer.data());
            for (long i = 0; i < got / 2 && out->samples.size() < want; ++i)
                out->samples.push_back(s[i]);
        }
        ok = out->samples.size() == want;
    }
    ov_clear(&vf);
    return ok;
#else
    (void)path;
    (void)start_seconds;
    (void)seconds;
    (void)out;
    return false;
#endif
}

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

// seconds of a seeded chord at rate on the 32-bit scale, the right channel
// at 0.8 of the left, with noise; busy adds vibrato and clicks so that every
// encoder stage works.
inline void make_chord_signal(std::vector<int32_t>& left, std::vector<int32_t>& right, int rate,
                              int seconds, bool busy) {
    const double pi = 3.14159265358979323846;
    std::mt19937 rng(42);
    std::normal_distribution<double> gauss(0.0, 1.0);
    size_t n = (size_t)rate * seconds;
    left.resize(n);
    right.resize(n);
    for (size_t i = 0; i < n; ++i) {
        double t = (double)i / rate;
        double vib = busy ? 1.0 + 0.003 * std::sin(2 * pi * 5 * t) : 1.0;
        double tone = 0.2 * std::sin(2 * pi * 220 * vib * t) + 0.1 * std::sin(2 * pi * 330 * t) +
                      0.05 * std::sin(2 * pi * 1760 * t);
        double click = busy && std::fmod(t, 0.5) < 0.002 ? 0.4 * gauss(rng) : 0.0;
        double l = tone + 0.02 * gauss(rng) + click;
        double r = 0.8 * tone + 0.02 * gauss(rng) + click;
        left[i] = (int32_t)std::lround(std::fmax(-1.0, std::fmin(1.0, l)) * 2147418112.0);
        right[i] = (int32_t)std::lround(std::fmax(-1.0, std::fmin(1.0, r)) * 2147418112.0);
    }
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
    int room = virn_resolve_params(cfg) < 0 ? -1 : virn_max_output_bytes(cfg, 1152);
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
