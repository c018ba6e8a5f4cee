// Shared by the benchmark programs: PCM buffers, WAVE writing, Ogg Vorbis
// excerpts of the music that Debian ships, and the path of the virn program
// next to the benchmark.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
