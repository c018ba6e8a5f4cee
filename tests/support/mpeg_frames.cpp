// SPDX-License-Identifier: BSD-2-Clause
#include "mpeg_frames.h"

#include "mpeg/frame.h"

std::vector<size_t> mpeg1_layer3_frame_offsets(const std::vector<uint8_t>& s) {
    std::vector<size_t> at;
    for (size_t pos = 0; pos + 4 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xFE) == 0xFA;) {
        const uint32_t header = virn::mpeg_header_word(&s[pos]);
        // A free-format or implausible header has no length to step by.
        if (!virn::mpeg_header_plausible(header) || virn::mpeg_bitrate_index(header) == 0) break;
        at.push_back(pos);
        pos += static_cast<size_t>(virn::mpeg_header_frame_bytes(header));
    }
    return at;
}
