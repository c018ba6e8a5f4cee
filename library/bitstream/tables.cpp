// SPDX-License-Identifier: BSD-2-Clause
// MPEG Layer III constant tables and frame-size lookups.
#include "tables.h"

#include "../mpeg/frame.h"
#include "../virn.h"

namespace virn {

// Maps between Layer III header indices and real bitrates or sample rates, and derives a frame's
// size from them. The lookups share two constant tables and keep no state. Row and column
// arguments are used unchecked except in the exported virn_bitrate_kbps, so other callers must
// pass valid ones.
const int32_t bitrate_table[3][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
};

const int32_t samplerate_table[2][3] = {
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

void frame_bit_budget(const frame_size_inputs& f, int* bits_per_frame, int* mean_bits) {
    int kbps = bitrate_table[f.version_flag][f.bitrate_index];
    // Index 0 reads 0 from the table, so the free-format rate must replace it before the length is
    // computed.
    if (f.bitrate_index == 0) kbps = f.free_kbps;
    *bits_per_frame = 8 * static_cast<int>(mpeg_frame_bytes(3, f.version_flag == 0, kbps,
                                                            f.output_rate, f.padding_bit));
    *mean_bits = (*bits_per_frame - 8 * f.side_info_bytes) / f.granules_per_frame;
}

extern "C" VIRN_EXPORT int virn_bitrate_kbps(int version_flag, int bitrate_index) {
    // Free format (0) and the forbidden index 15 both give -1, and row 2 is out of reach.
    if (version_flag < 0 || version_flag > 1 || bitrate_index < 1 || bitrate_index > 14) return -1;
    return bitrate_table[version_flag][bitrate_index];
}

int closest_bitrate(int kbps, int version_flag) {
    // Every entry is farther from a request of 0 or below than 0 is; returning
    // early also keeps the distances below from overflowing.
    if (kbps <= 0) return 0;
    // Starting from 0 lets tiny requests stay 0: for 10 in the MPEG-1 row, 32 is 22 away but 0
    // only 10.
    int best = 0;
    for (int i = 1; i <= 14; ++i) {
        int candidate = bitrate_table[version_flag][i];
        int d_new = candidate > kbps ? candidate - kbps : kbps - candidate;
        // Strict comparison settles ties: for 144 in the MPEG-1 row, 128 and 160 are both 16 away,
        // so 128 stays.
        int d_old = best > kbps ? best - kbps : kbps - best;
        if (d_new < d_old) best = candidate;
    }
    return best;
}

int round_up_samplerate(int rate) {
    static const int steps[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100};
    for (int step : steps)
        if (rate <= step) return step;
    // Rates above 48000 are capped here too.
    return 48000;
}

int lookup_bitrate_index(int kbps, int version_flag) {
    // Stopping at 14 keeps a request of -1 from matching the forbidden entry.
    for (int i = 0; i <= 14; ++i)
        if (bitrate_table[version_flag][i] == kbps) return i;
    return -1;
}

int lookup_samplerate_index(int rate, int* version_flag) {
    *version_flag = 0;
    switch (rate) {
        case 44100:
            *version_flag = 1;
            return 0;
        case 48000:
            *version_flag = 1;
            return 1;
        case 32000:
            *version_flag = 1;
            return 2;
        // MPEG-2.5 rates share index and flag with their doubles; the header writer tells them
        // apart by output_rate below 16000.
        case 22050:
        case 11025:
            return 0;
        case 24000:
        case 12000:
            return 1;
        case 16000:
        case 8000:
            return 2;
        default:
            return -1;
    }
}

}  // namespace virn
