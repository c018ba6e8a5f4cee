#include "mpeg_frames.h"

std::vector<size_t> mpeg1_layer3_frame_offsets(const std::vector<uint8_t>& s) {
    static const int kbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                 112, 128, 160, 192, 224, 256, 320, 0};
    std::vector<size_t> at;
    for (size_t pos = 0; pos + 4 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xFE) == 0xFA;) {
        at.push_back(pos);
        pos += 144000 * kbps[s[pos + 2] >> 4] / 44100 + ((s[pos + 2] >> 1) & 1);
    }
    return at;
}
