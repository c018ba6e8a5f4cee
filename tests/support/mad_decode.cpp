// SPDX-License-Identifier: BSD-2-Clause
#include "mad_decode.h"

#include <mad.h>

#include <cstring>

namespace {

// The frames' facts go to r, the samples to pcm.
template <typename sample>
void decode(const std::vector<uint8_t>& stream, mad_result& r, std::vector<sample> pcm[2]) {
    std::vector<uint8_t> buffer(stream);
    buffer.resize(stream.size() + MAD_BUFFER_GUARD, 0);
    mad_stream ms;
    mad_frame mf;
    mad_synth synth;
    mad_stream_init(&ms);
    mad_frame_init(&mf);
    mad_synth_init(&synth);
    // The guard bytes let the last frame decode; they are not part of the stream.
    mad_stream_buffer(&ms, buffer.data(), buffer.size());
    bool synced = false;
    for (;;) {
        if (mad_frame_decode(&mf, &ms) != 0) {
            if (ms.error == MAD_ERROR_BUFLEN) break;
            if (!MAD_RECOVERABLE(ms.error)) {
                ++r.errors;
                break;
            }
            // Lost sync before the first frame (tags, leading bytes) is normal;
            // so is running into the guard bytes at the very end, or into an
            // ID3v1 tag that ends the stream.
            const uint8_t* end = buffer.data() + stream.size();
            bool trailing_tag =
                end - ms.this_frame == 128 && std::memcmp(ms.this_frame, "TAG", 3) == 0;
            if (ms.error == MAD_ERROR_LOSTSYNC && (!synced || ms.this_frame >= end || trailing_tag))
                continue;
            ++r.errors;
            continue;
        }
        synced = true;
        ++r.frames;
        r.frame_bytes.push_back((int)(ms.next_frame - ms.this_frame));
        r.channels = MAD_NCHANNELS(&mf.header);
        r.rate = (int)mf.header.samplerate;
        r.layer = (int)mf.header.layer;
        mad_synth_frame(&synth, &mf);
        for (int c = 0; c < 2; ++c) {
            const mad_fixed_t* src = synth.pcm.samples[c < synth.pcm.channels ? c : 0];
            for (unsigned i = 0; i < synth.pcm.length; ++i)
                pcm[c].push_back((sample)((double)src[i] / MAD_F_ONE));
        }
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&mf);
    mad_stream_finish(&ms);
}

}  // namespace

mad_result mad_decode(const std::vector<uint8_t>& stream) {
    mad_result r;
    decode(stream, r, r.pcm);
    return r;
}

mad_result mad_decode_exact(const std::vector<uint8_t>& stream, std::vector<double> pcm[2]) {
    mad_result r;
    decode(stream, r, pcm);
    return r;
}
