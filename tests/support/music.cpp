// SPDX-License-Identifier: BSD-2-Clause
#include "music.h"

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef VIRN_HAVE_VORBIS
#include <vorbis/vorbisfile.h>
#endif

// Reads 16-bit stereo samples from Ogg Vorbis files, either added to a signal that may already
// hold audio or as an excerpt of exact length. The target length counts what the signal already
// holds, so successive calls with different files fill it up. A file that ends early still counts
// as success when appending; the excerpt compares lengths to catch it.
bool append_ogg(const std::string& path, double start_seconds, double seconds, pcm_signal* pcm) {
#ifdef VIRN_HAVE_VORBIS
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0) return false;
    vorbis_info* info = ov_info(&vf, -1);
    bool ok = info && info->channels == 2 && (pcm->rate == 0 || info->rate == pcm->rate) &&
              (start_seconds <= 0 || ov_time_seek(&vf, start_seconds) == 0);
    if (ok) {
        pcm->channels = 2;
        pcm->rate = static_cast<int>(info->rate);
        // Counts values of both channels: 1.5 seconds at 44100 Hz is 66150 frames, so 132300
        // values.
        const size_t want = static_cast<size_t>(seconds * pcm->rate) * 2;
        if (pcm->samples.capacity() < want) pcm->samples.reserve(want);
        std::vector<char> buffer(8192);
        int section = 0;
        while (pcm->samples.size() < want) {
            long got =
                ov_read(&vf, buffer.data(), static_cast<int>(buffer.size()), 0, 2, 1, &section);
            if (got <= 0) break;
            // ov_read's bytes need not be aligned for int16_t.
            for (long i = 0; i < got / 2 && pcm->samples.size() < want; ++i) {
                int16_t s;
                std::memcpy(&s, buffer.data() + 2 * i, 2);
                pcm->samples.push_back(s);
            }
        }
    }
    // Also closes the file that ov_fopen opened, on the refused path too.
    ov_clear(&vf);
    return ok;
#else
    (void)path;
    (void)start_seconds;
    (void)seconds;
    (void)pcm;
    return false;
#endif
}

bool read_ogg_excerpt(const std::string& path, double start_seconds, double seconds,
                      pcm_signal* out) {
    out->rate = 0;
    out->samples.clear();
    return append_ogg(path, start_seconds, seconds, out) &&
           out->samples.size() == static_cast<size_t>(seconds * out->rate) * 2;
}
