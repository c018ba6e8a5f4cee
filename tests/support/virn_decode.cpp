// SPDX-License-Identifier: BSD-2-Clause
#include "virn_decode.h"

#include <algorithm>

#include "virn.h"

// Decodes a stream into 16-bit samples per channel and can interleave them. virn_decode_stream
// uses one decoder throughout: it feeds a piece, drains it with empty calls, and after the last
// piece ends the input and drains again. The calls share one pair of buffers, so take appends
// their samples to the result before the next call.
std::vector<int16_t> virn_decoded::interleaved() const {
    // Also covers channels 0, when nothing was decoded: the result is then empty.
    if (channels != 2) return pcm[0];
    std::vector<int16_t> both(2 * pcm[0].size());
    for (size_t i = 0; i < pcm[0].size(); ++i) {
        both[2 * i] = pcm[0][i];
        both[2 * i + 1] = pcm[1][i];
    }
    return both;
}

virn_decoded virn_decode_stream(const std::vector<uint8_t>& s, size_t piece) {
    virn_decoded d;
    virn_decoder* dec = virn_decoder_create();
    if (!dec) {
        d.errors = 1;
        return d;
    }
    std::vector<int16_t> left(1152), right(1152);
    mp3_stream_info info{};
    auto take = [&](int n) {
        if (n < 0) ++d.errors;
        if (n <= 0) return;
        d.channels = info.channels;
        d.pcm[0].insert(d.pcm[0].end(), left.begin(), left.begin() + n);
        if (info.channels == 2) d.pcm[1].insert(d.pcm[1].end(), right.begin(), right.begin() + n);
    };
    if (piece == 0) piece = std::max<size_t>(s.size(), 1);
    for (size_t at = 0; at < s.size(); at += piece) {
        int n = virn_decoder_decode(dec, s.data() + at, (int)std::min(piece, s.size() - at),
                                    left.data(), right.data(), &info);
        take(n);
        while (n > 0) {
            n = virn_decoder_decode(dec, nullptr, 0, left.data(), right.data(), &info);
            take(n);
        }
    }
    virn_decoder_end_input(dec);
    // After the end, 0 means nothing is queued; a damaged frame's error may
    // be followed by more frames.
    for (int idle = 0; idle < 3;) {
        int n = virn_decoder_decode(dec, nullptr, 0, left.data(), right.data(), &info);
        take(n);
        // Three calls in a row without samples end the drain; a decoded frame restarts the count.
        idle = n > 0 ? 0 : idle + 1;
    }
    virn_decoder_destroy(dec);
    return d;
}
