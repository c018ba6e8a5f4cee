// SPDX-License-Identifier: BSD-2-Clause
#include "mpg123_decode.h"

// Decodes a stream held in memory with libmpg123, through a handle set up for fed input and 16-bit
// output. The library is initialised once, on the first open, and a failure there makes that and
// later opens return nullptr. Decoding feeds the whole stream first and then reads until the
// library asks for more input or reports the end, splitting the samples by channel.
mpg123_handle* mpg123_open_feed_16(bool gapless) {
    static const bool initialised = mpg123_init() == MPG123_OK;
    if (!initialised) return nullptr;
    int error = 0;
    mpg123_handle* h = mpg123_new(nullptr, &error);
    if (!h) return nullptr;
    // ADD_FLAGS, not FLAGS: setting the whole word would clear the gapless flag.
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    if (!gapless) mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    // Clears the accepted formats, so that the loop below leaves 16-bit output as the only
    // encoding and the reader may treat the bytes as int16_t.
    mpg123_format_none(h);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(h) != MPG123_OK) {
        mpg123_delete(h);
        return nullptr;
    }
    return h;
}

mpg123_result mpg123_decode(const std::vector<uint8_t>& stream, bool gapless) {
    mpg123_result r;
    mpg123_handle* h = mpg123_open_feed_16(gapless);
    if (!h) return r;
    mpg123_feed(h, stream.data(), stream.size());
    std::vector<unsigned char> out(1 << 16);
    for (;;) {
        size_t done = 0;
        int status = mpg123_read(h, out.data(), out.size(), &done);
        if (status == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(h, &rate, &channels, &encoding);
            r.rate = static_cast<int>(rate);
            r.channels = channels;
        }
        const int16_t* s = reinterpret_cast<const int16_t*>(out.data());
        const size_t n = done / sizeof(int16_t);
        // Channels stays 0 until the first format report, and nothing is stored before it. Stereo
        // samples alternate: indices 0, 2, 4 go left and 1, 3, 5 right.
        for (size_t i = 0; r.channels > 0 && i < n; ++i)
            r.pcm[r.channels == 2 ? i % 2 : 0].push_back(s[i]);
        if (status == MPG123_NEED_MORE || status == MPG123_DONE) {
            // Everything was fed at once: the end of the input is the end.
            r.ok = true;
            break;
        }
        if (status != MPG123_OK && status != MPG123_NEW_FORMAT) break;
    }
    mpg123_delete(h);
    return r;
}
