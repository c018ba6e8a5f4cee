// SPDX-License-Identifier: BSD-2-Clause
// The library's call contracts: a refused call changes nothing, so that a
// caller who retries gets the stream it would have had; calls out of order
// are refused with their own codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "mad_decode.h"
#include "mpg123_decode.h"
#include "record_helpers.h"
#include "signals.h"
#include "tags/tags.h"
#include "virn.h"

namespace {

using bytes_t = std::vector<uint8_t>;
using setup_fn = std::function<void(virn_config*)>;

// Before each numbered encode call (and before the flush, numbered by the
// call count), what the caller does first.
enum class detour {
    none,
    short_buffer,    // the same call with a 100-byte buffer, refused
    second_resolve,  // virn_resolve_params again, refused
};

struct plan {
    setup_fn setup;
    std::vector<std::pair<int, detour>> detours;  // call index, detour
};

// The whole file a caller writes: every call's bytes, then the header frame
// rewritten by virn_write_info_tag.
bytes_t encode_with(const pcm_signal& in, const plan& p, int block = 1152) {
    record_ptr cfg(virn_create());
    virn_set_input_rate(cfg.get(), in.rate);
    virn_set_channel_count(cfg.get(), in.channels);
    if (p.setup) p.setup(cfg.get());
    EXPECT_EQ(virn_resolve_params(cfg.get()), VIRN_OK);
    std::vector<unsigned char> out(1 << 20), small(100, 0xEE);
    bytes_t stream;
    auto before = [&](int call, bool flush, int n, const int32_t* l, const int32_t* r) {
        for (const auto& d : p.detours) {
            if (d.first != call) continue;
            if (d.second == detour::short_buffer) {
                const int frames = virn_get_frames_encoded(cfg.get());
                int got =
                    flush ? virn_flush(cfg.get(), small.data(), (int)small.size())
                          : virn_encode_int(cfg.get(), l, r, n, small.data(), (int)small.size());
                EXPECT_EQ(got, VIRN_ERR_OUT_TOO_SMALL) << "call " << call;
                EXPECT_EQ(virn_get_frames_encoded(cfg.get()), frames);
                for (unsigned char c : small) ASSERT_EQ(c, 0xEE) << "call " << call;
            } else if (d.second == detour::second_resolve) {
                virn_config before_copy = *cfg;
                EXPECT_EQ(virn_resolve_params(cfg.get()), VIRN_ERR_ENCODING_BEGAN);
                EXPECT_EQ(std::memcmp(&before_copy, cfg.get(), sizeof before_copy), 0);
            }
        }
    };
    std::vector<int32_t> l(block), r(block);
    int call = 0;
    for (size_t pos = 0; pos < in.frames(); pos += block, ++call) {
        const int n = (int)std::min<size_t>(block, in.frames() - pos);
        for (int i = 0; i < n; ++i) {
            l[i] = in.samples[(pos + i) * in.channels] * 65536;
            r[i] = in.samples[(pos + i) * in.channels + in.channels - 1] * 65536;
        }
        before(call, false, n, l.data(), r.data());
        int got = virn_encode_int(cfg.get(), l.data(), r.data(), n, out.data(), (int)out.size());
        EXPECT_GE(got, 0) << "call " << call;
        if (got > 0) stream.insert(stream.end(), out.begin(), out.begin() + got);
    }
    before(call, true, 0, nullptr, nullptr);
    int got = virn_flush(cfg.get(), out.data(), (int)out.size());
    EXPECT_GE(got, 0);
    if (got > 0) stream.insert(stream.end(), out.begin(), out.begin() + got);

    FILE* f = std::tmpfile();
    if (!f) {
        ADD_FAILURE() << "no temporary file";
        return stream;
    }
    std::fwrite(stream.data(), 1, stream.size(), f);
    EXPECT_EQ(virn_write_info_tag(cfg.get(), f), VIRN_OK);
    std::fseek(f, 0, SEEK_END);
    bytes_t file((size_t)std::ftell(f));
    std::fseek(f, 0, SEEK_SET);
    EXPECT_EQ(std::fread(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    return file;
}

struct contract_case {
    const char* name;
    setup_fn setup;
    int block;
    int first_short;  // first call a short buffer refuses (a version 2 tag
                      // still queued goes out in pieces instead)
};

const contract_case settings[] = {
    {"cbr 128", [](virn_config* c) { virn_set_cbr_kbps(c, 128); }, 1152, 0},
    {"vbr", [](virn_config* c) { virn_set_rate_mode(c, vbr_mtrh); }, 1152, 0},
    {"abr 96, uneven calls",
     [](virn_config* c) { virn_set_rate_mode(c, vbr_abr), virn_set_abr_kbps(c, 96); }, 3001, 0},
    {"resampled to 22.05 kHz",
     [](virn_config* c) { virn_set_cbr_kbps(c, 64), virn_set_output_rate(c, 22050); }, 700, 0},
    {"with tags",
     [](virn_config* c) {
         virn_set_cbr_kbps(c, 160);
         virn_tag_set_title(c, "Contracts");
         virn_tag_add_v2(c);
     },
     1152, 1},
};

// A short buffer refuses the call and takes nothing: retrying the same
// samples with room gives the same file as a caller who never ran short,
// wherever in the stream it happens (the first call, with the version 2 tag
// and the reserved header frame queued; the middle; the flush).
TEST(Contracts, ShortBufferRetryGivesTheSameFile) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 10.0, 5);
    for (const auto& c : settings) {
        SCOPED_TRACE(c.name);
        const bytes_t plain = encode_with(in, {c.setup, {}}, c.block);
        const int calls = (int)((in.frames() + c.block - 1) / c.block);
        const bytes_t retried = encode_with(in,
                                            {c.setup,
                                             {{c.first_short, detour::short_buffer},
                                              {c.first_short + 1, detour::short_buffer},
                                              {calls / 2, detour::short_buffer},
                                              {calls - 1, detour::short_buffer},
                                              {calls, detour::short_buffer}}},
                                            c.block);
        ASSERT_GT(plain.size(), 10000u);
        EXPECT_TRUE(retried == plain) << retried.size() << " vs " << plain.size();
        mad_result m = mad_decode(retried);
        EXPECT_EQ(m.errors, 0);
    }
}

// A second resolution once encoding began is refused; the record is left
// as it was, and its stream goes on as if the call had not been made.
TEST(Contracts, SecondResolveAfterEncodingBeganIsRefused) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 3.0, 9);
    for (const auto& c : settings) {
        SCOPED_TRACE(c.name);
        const bytes_t plain = encode_with(in, {c.setup, {}}, c.block);
        const bytes_t again = encode_with(
            in, {c.setup, {{1, detour::second_resolve}, {20, detour::second_resolve}}}, c.block);
        EXPECT_TRUE(again == plain) << again.size() << " vs " << plain.size();
    }
}

// Before any samples, resolving again is allowed and gives the same stream.
TEST(Contracts, SecondResolveBeforeEncodingIsAllowed) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 9);
    const setup_fn cbr = [](virn_config* c) { virn_set_cbr_kbps(c, 128); };
    const bytes_t plain = encode_with(in, {cbr, {}});
    const bytes_t twice = encode_with(in, {[](virn_config* c) {
                                               virn_set_cbr_kbps(c, 128);
                                               virn_set_input_rate(c, 44100);
                                               virn_set_channel_count(c, 2);
                                               EXPECT_EQ(virn_resolve_params(c), VIRN_OK);
                                           },
                                           {}});
    EXPECT_TRUE(twice == plain) << twice.size() << " vs " << plain.size();
}

record_ptr resolved_record() {
    record_ptr cfg(virn_create());
    virn_set_cbr_kbps(cfg.get(), 128);
    EXPECT_EQ(virn_resolve_params(cfg.get()), VIRN_OK);
    return cfg;
}

// virn_flush with no output array gives the NULL-array code, whatever the
// size, and takes nothing: the stream can still be flushed.
TEST(Contracts, FlushWithoutOutputArray) {
    record_ptr cfg = resolved_record();
    std::vector<int32_t> x(4000, 1 << 20);
    std::vector<unsigned char> out(1 << 16);
    ASSERT_GE(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0), 0);
    const int frames = virn_get_frames_encoded(cfg.get());
    EXPECT_EQ(virn_flush(cfg.get(), nullptr, 0), VIRN_ERR_NULL_ARRAY);
    EXPECT_EQ(virn_flush(cfg.get(), nullptr, 100000), VIRN_ERR_NULL_ARRAY);
    EXPECT_EQ(virn_flush_nogap(cfg.get(), nullptr, 0), VIRN_ERR_NULL_ARRAY);
    EXPECT_EQ(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, nullptr, 0),
              VIRN_ERR_NULL_ARRAY);
    EXPECT_EQ(virn_get_frames_encoded(cfg.get()), frames);
    EXPECT_GT(virn_flush(cfg.get(), out.data(), 0), 0);
}

// After virn_flush the stream is over: encoding and flushing are refused
// until virn_start_stream, which starts the next stream as usual.
TEST(Contracts, NothingAfterTheFlushUntilTheNextStream) {
    record_ptr cfg = resolved_record();
    std::vector<int32_t> x(4000, 1 << 20);
    std::vector<float> f(4000, 100.0f);
    std::vector<unsigned char> out(1 << 16);
    ASSERT_GE(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0), 0);
    ASSERT_GT(virn_flush(cfg.get(), out.data(), 0), 0);
    const int frames = virn_get_frames_encoded(cfg.get());
    EXPECT_EQ(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0),
              VIRN_ERR_STREAM_ENDED);
    EXPECT_EQ(virn_encode_float(cfg.get(), f.data(), f.data(), 4000, out.data(), 0),
              VIRN_ERR_STREAM_ENDED);
    EXPECT_EQ(virn_flush(cfg.get(), out.data(), 0), VIRN_ERR_STREAM_ENDED);
    EXPECT_EQ(virn_flush_nogap(cfg.get(), out.data(), 0), VIRN_ERR_STREAM_ENDED);
    EXPECT_EQ(virn_get_frames_encoded(cfg.get()), frames);
    ASSERT_EQ(virn_start_stream(cfg.get()), VIRN_OK);
    int bytes = virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0);
    EXPECT_GT(bytes, 0);
    EXPECT_GT(virn_flush(cfg.get(), out.data(), 0), 0);
}

// The gapless sequence's own flush keeps the stream going into the next
// one: it is not refused, nor is the next stream's first call.
TEST(Contracts, GaplessFlushThenNextStream) {
    record_ptr cfg = resolved_record();
    std::vector<int32_t> x(4000, 1 << 20);
    std::vector<unsigned char> out(1 << 16);
    ASSERT_GE(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0), 0);
    ASSERT_GE(virn_flush_nogap(cfg.get(), out.data(), 0), 0);
    ASSERT_EQ(virn_start_stream(cfg.get()), VIRN_OK);
    EXPECT_GE(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0), 0);
    EXPECT_GT(virn_flush(cfg.get(), out.data(), 0), 0);
}

// Decodes a stream with one decoder instance, the input given in pieces of
// the sizes piece(i) gives (0: the rest at once). After each piece the
// queue is drained (calls of size 0 until one returns 0); then the end
// recipe: virn_decoder_end_input and calls until 0. Left channel only.
struct decoded {
    std::vector<int16_t> left;
    int before_end = 0;  // samples decoded before virn_decoder_end_input
    int total_samples = 0;
    bool error = false;
};

decoded decode_pieces(virn_decoder* dec, const bytes_t& stream,
                      const std::function<size_t(int)>& piece) {
    decoded r;
    std::vector<int16_t> l(1152), rr(1152);
    mp3_stream_info info{};
    auto take = [&](const unsigned char* data, int size) {
        int n = virn_decoder_decode(dec, data, size, l.data(), rr.data(), &info);
        if (n < 0) r.error = true;
        if (n > 0) r.left.insert(r.left.end(), l.begin(), l.begin() + n);
        if (info.header_seen && info.total_samples > 0) r.total_samples = info.total_samples;
        return n;
    };
    size_t pos = 0;
    for (int i = 0; pos < stream.size(); ++i) {
        size_t n = piece(i);
        if (n == 0 || n > stream.size() - pos) n = stream.size() - pos;
        int got = take(stream.data() + pos, (int)n);
        pos += n;
        while (got > 0) got = take(nullptr, 0);
    }
    r.before_end = (int)r.left.size();
    virn_decoder_end_input(dec);
    while (take(nullptr, 0) > 0) {
    }
    return r;
}

// An instance call returns 0 only when no complete frame is queued, so a
// caller that drains after each piece (or follows the end recipe) gets
// every frame however the input is cut, and again after a restart.
TEST(Contracts, DecoderInstanceGivesEveryFrameHoweverTheInputIsCut) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 3);
    const bytes_t file = encode_with(in, {[](virn_config* c) { virn_set_cbr_kbps(c, 128); }, {}});
    virn_decoder* dec = virn_decoder_create();
    ASSERT_NE(dec, nullptr);
    const decoded whole = decode_pieces(dec, file, [](int) { return (size_t)0; });
    EXPECT_FALSE(whole.error);
    ASSERT_GT(whole.total_samples, (int)in.frames());
    EXPECT_EQ((int)whole.left.size(), whole.total_samples);
    // Only the last frame waits for the end of the input.
    EXPECT_GE(whole.before_end, whole.total_samples - 1152);

    uint32_t seed = 12345;
    const struct {
        const char* name;
        std::function<size_t(int)> piece;
    } cuts[] = {
        {"1 byte", [](int) { return (size_t)1; }},
        {"1000 bytes", [](int) { return (size_t)1000; }},
        {"random",
         [&seed](int) {
             seed = seed * 1664525u + 1013904223u;
             return (size_t)(1 + (seed >> 8) % 3000);
         }},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(virn_decoder_restart(dec), VIRN_OK);
        const decoded cut = decode_pieces(dec, file, c.piece);
        EXPECT_FALSE(cut.error);
        EXPECT_TRUE(cut.left == whole.left) << cut.left.size() << " vs " << whole.left.size();
    }
    virn_decoder_destroy(dec);
}

// The header's end recipe alone: all input in one call, the end of input,
// then calls until 0.
TEST(Contracts, DecoderEndRecipeGivesTheWholeStream) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 1, 22050, 1.5, 4);
    const bytes_t file =
        encode_with(in, {[](virn_config* c) { virn_set_rate_mode(c, vbr_mtrh); }, {}});
    virn_decoder* dec = virn_decoder_create();
    ASSERT_NE(dec, nullptr);
    std::vector<int16_t> l(1152), r(1152);
    mp3_stream_info info{};
    int total = virn_decoder_decode(dec, file.data(), (int)file.size(), l.data(), r.data(), &info);
    EXPECT_GT(total, 0);
    EXPECT_EQ(info.header_seen, 1);
    virn_decoder_end_input(dec);
    int n;
    while ((n = virn_decoder_decode(dec, nullptr, 0, l.data(), r.data(), &info)) > 0) total += n;
    EXPECT_EQ(n, 0);
    EXPECT_GT(info.total_samples, (int)in.frames());
    EXPECT_EQ(total, info.total_samples);
    virn_decoder_destroy(dec);
}

// The process-wide calls keep their zeros: the stream's first header and
// the header frame each end a call with 0.
TEST(Contracts, ProcessWideDecoderKeepsItsZeros) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 3);
    const bytes_t file = encode_with(in, {[](virn_config* c) { virn_set_cbr_kbps(c, 128); }, {}});
    std::vector<int16_t> l(1152), r(1152);
    mp3_stream_info info{};
    ASSERT_EQ(virn_decode_init(), VIRN_OK);
    EXPECT_EQ(virn_decode_frame_headers(file.data(), (int)file.size(), l.data(), r.data(), &info),
              0);
    EXPECT_EQ(virn_decode_frame_headers(nullptr, 0, l.data(), r.data(), &info), 0);
    EXPECT_EQ(virn_decode_frame_headers(nullptr, 0, l.data(), r.data(), &info), 1152);
}

// A stream started after virn_flush is a stream of its own: its delay and
// padding describe it, so libmpg123 gives back exactly its input, resampled
// or not. A record never resolved has no stream to start.
TEST(Contracts, StreamAfterTheFlushHasItsOwnLength) {
    EXPECT_EQ(virn_start_stream(nullptr), VIRN_ERR_NOT_RESOLVED);
    record_ptr unresolved(virn_create());
    EXPECT_EQ(virn_start_stream(unresolved.get()), VIRN_ERR_NOT_RESOLVED);
    for (int output_rate : {0, 22050}) {
        SCOPED_TRACE(output_rate);
        const pcm_signal first = make_signal(SIGNAL_MUSIC, 2, 48000, 0.7, 1);
        const pcm_signal second = make_signal(SIGNAL_MUSIC, 2, 48000, 1.3, 2);
        record_ptr cfg(virn_create());
        virn_set_input_rate(cfg.get(), 48000);
        virn_set_cbr_kbps(cfg.get(), 128);
        if (output_rate) virn_set_output_rate(cfg.get(), output_rate);
        ASSERT_EQ(virn_resolve_params(cfg.get()), VIRN_OK);
        bytes_t a, b;
        ASSERT_TRUE(encode_pcm(cfg.get(), first, 1152, &a));
        ASSERT_EQ(virn_start_stream(cfg.get()), VIRN_OK);
        ASSERT_TRUE(encode_pcm(cfg.get(), second, 1000, &b));
        const long frames = virn_get_frames_encoded(cfg.get());
        const long fs = virn_get_frame_samples(cfg.get());
        const long outputs =
            output_rate ? (long)(second.frames() * output_rate / 48000) : (long)second.frames();
        EXPECT_NEAR((double)(frames * fs - virn_get_encoder_delay(cfg.get()) -
                             virn_get_encoder_padding(cfg.get())),
                    (double)outputs, output_rate ? 1.0 : 0.0);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fwrite(b.data(), 1, b.size(), f);
        ASSERT_EQ(virn_write_info_tag(cfg.get(), f), VIRN_OK);
        std::fseek(f, 0, SEEK_SET);
        std::fread(b.data(), 1, b.size(), f);
        std::fclose(f);
        const mpg123_result g = mpg123_decode(b);
        ASSERT_TRUE(g.ok);
        EXPECT_NEAR((double)g.pcm[0].size(), (double)outputs, output_rate ? 1.0 : 0.0);
        EXPECT_EQ(mad_decode(b).errors, 0);
    }
}

// One stream at a time: a new stream starts only after a flush (the first is
// started by resolution), and a start amid a stream changes nothing.
TEST(Contracts, NewStreamOnlyAfterAFlush) {
    record_ptr cfg = resolved_record();
    virn_tag_set_title(cfg.get(), "One");
    const int bound = virn_max_output_bytes(cfg.get(), 0);
    EXPECT_EQ(virn_start_stream(cfg.get()), VIRN_ERR_STREAM_OPEN);
    std::vector<int32_t> x(4000, 1 << 20);
    std::vector<unsigned char> out(1 << 16);
    ASSERT_GE(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0), 0);
    EXPECT_EQ(virn_start_stream(cfg.get()), VIRN_ERR_STREAM_OPEN);
    EXPECT_EQ(virn_start_stream(cfg.get()), VIRN_ERR_STREAM_OPEN);
    EXPECT_EQ(virn_max_output_bytes(cfg.get(), 0), bound);
    const int flushed = virn_flush(cfg.get(), out.data(), bound);
    EXPECT_GT(flushed, 0);
    EXPECT_LE(flushed, bound);
    EXPECT_EQ(virn_start_stream(cfg.get()), VIRN_OK);
    EXPECT_EQ(virn_start_stream(cfg.get()), VIRN_ERR_STREAM_OPEN);
}

// A setter that changes a resolved record asks for a new resolution: the
// encode calls refuse the record until then, and the new resolution takes
// the setting. Once encoding began, such a setter is refused and the record
// stays as it was; setting the same value again, or the input description,
// is always taken.
TEST(Contracts, SettersOnAResolvedRecord) {
    std::vector<int32_t> x(4000, 1 << 20);
    std::vector<unsigned char> out(1 << 16);
    {
        record_ptr cfg = resolved_record();
        EXPECT_EQ(virn_set_cbr_kbps(cfg.get(), 128), VIRN_OK);  // the same value
        EXPECT_GE(virn_encode_int(cfg.get(), x.data(), x.data(), 100, out.data(), 0), 0);
    }
    record_ptr cfg(virn_create());
    virn_set_cbr_kbps(cfg.get(), 128);
    virn_set_write_info_tag(cfg.get(), 0);
    ASSERT_EQ(virn_resolve_params(cfg.get()), VIRN_OK);
    EXPECT_EQ(virn_set_stereo_mode(cfg.get(), MONO), VIRN_OK);
    EXPECT_EQ(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0),
              VIRN_ERR_NOT_RESOLVED);
    ASSERT_EQ(virn_resolve_params(cfg.get()), VIRN_OK);
    ASSERT_GT(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0), 0);
    EXPECT_EQ(out[3] >> 6, 3);  // the first frame's mode: mono
    const virn_config before = *cfg;
    EXPECT_EQ(virn_set_rate_mode(cfg.get(), vbr_mtrh), VIRN_ERR_ENCODING_BEGAN);
    EXPECT_EQ(virn_set_stereo_mode(cfg.get(), JOINT_STEREO), VIRN_ERR_ENCODING_BEGAN);
    EXPECT_EQ(virn_set_cbr_kbps(cfg.get(), 320), VIRN_ERR_ENCODING_BEGAN);
    EXPECT_EQ(virn_set_stereo_mode(cfg.get(), MONO), VIRN_OK);
    EXPECT_EQ(virn_set_cbr_kbps(cfg.get(), before.cbr_kbps), VIRN_OK);
    EXPECT_EQ(virn_set_sample_count(cfg.get(), 12345), VIRN_OK);
    EXPECT_EQ(virn_set_sample_count(cfg.get(), before.sample_count), VIRN_OK);
    EXPECT_EQ(std::memcmp(&before, cfg.get(), sizeof before), 0);
    EXPECT_GE(virn_encode_int(cfg.get(), x.data(), x.data(), 4000, out.data(), 0), 0);
    EXPECT_GT(virn_flush(cfg.get(), out.data(), 0), 0);
}

// A version 2 tag with a buffer that holds it but not the frames behind it,
// and a tag after a flush (which cannot go out in pieces) with a short
// buffer: the file is the one an unlimited buffer gives.
TEST(Contracts, TagWithABufferThatHoldsOnlyTheTag) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 8);
    auto encode = [&](bool short_buffer) {
        record_ptr cfg(virn_create());
        virn_set_cbr_kbps(cfg.get(), 128);
        virn_tag_set_title(cfg.get(), "Room for the tag");
        virn_tag_add_v2(cfg.get());
        EXPECT_EQ(virn_resolve_params(cfg.get()), VIRN_OK);
        bytes_t file;
        std::vector<unsigned char> out(1 << 20);
        std::vector<int32_t> l(3000), r(3000);
        for (int stream = 0; stream < 2; ++stream) {
            if (stream == 1) {
                EXPECT_EQ(virn_start_stream(cfg.get()), VIRN_OK);
            }
            for (size_t pos = 0; pos < in.frames(); pos += 3000) {
                const int n = (int)std::min<size_t>(3000, in.frames() - pos);
                for (int i = 0; i < n; ++i) {
                    l[i] = in.samples[(pos + i) * 2] * 65536;
                    r[i] = in.samples[(pos + i) * 2 + 1] * 65536;
                }
                int got = -1;
                if (short_buffer && pos == 0) {
                    // Room for the tag and a few bytes: the tag goes out in
                    // pieces, or (after a flush) the call is refused whole.
                    const int room = (int)virn::id3v2_pending_bytes(cfg.get()) + 20;
                    EXPECT_GT(room, 40);
                    got = virn_encode_int(cfg.get(), l.data(), r.data(), n, out.data(), room);
                    if (stream == 1) {
                        EXPECT_EQ(got, VIRN_ERR_OUT_TOO_SMALL);
                    } else {
                        EXPECT_GE(got, 0);
                    }
                }
                if (got < 0) {
                    got = virn_encode_int(cfg.get(), l.data(), r.data(), n, out.data(),
                                          (int)out.size());
                }
                EXPECT_GE(got, 0);
                if (got > 0) file.insert(file.end(), out.begin(), out.begin() + got);
            }
            int got = virn_flush(cfg.get(), out.data(), (int)out.size());
            EXPECT_GT(got, 0);
            if (got > 0) file.insert(file.end(), out.begin(), out.begin() + got);
        }
        return file;
    };
    const bytes_t plain = encode(false);
    const bytes_t shorted = encode(true);
    ASSERT_GT(plain.size(), 20000u);
    EXPECT_TRUE(shorted == plain) << shorted.size() << " vs " << plain.size();
}

}  // namespace
