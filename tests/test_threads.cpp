// SPDX-License-Identifier: BSD-2-Clause
// Encoding on several threads: every count but 1 gives one stream, one
// thread gives the stream it always gave, and the segmented stream is whole
// (clean decode, exact gapless length, the header frame's records).
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audio_files.h"
#include "bitstream_reader.h"
#include "mad_decode.h"
#include "mpg123_decode.h"
#include "signals.h"
#include "state.h"
#include "tag_stream.h"
#include "virn.h"

namespace {

struct setting {
    const char* name;
    int rate;
    int channels;
    std::function<void(virn_config*)> apply;
};

// Long enough for three segments and a partial fourth at every rate.
constexpr double SECONDS = 8.0;

const setting SETTINGS[] = {
    {"cbr 128", 44100, 2, [](virn_config* c) { virn_set_cbr_kbps(c, 128); }},
    {"vbr -V 2", 44100, 2,
     [](virn_config* c) {
         virn_set_rate_mode(c, vbr_mtrh);
         virn_set_vbr_quality(c, 2);
     }},
    {"old vbr -V 4", 44100, 2,
     [](virn_config* c) {
         virn_set_rate_mode(c, vbr_rh);
         virn_set_vbr_quality(c, 4);
     }},
    {"abr 160", 44100, 2,
     [](virn_config* c) {
         virn_set_rate_mode(c, vbr_abr);
         virn_set_abr_kbps(c, 160);
     }},
    {"resampled 48 kHz to 32 kHz, cbr 96", 48000, 2,
     [](virn_config* c) {
         virn_set_output_rate(c, 32000);
         virn_set_cbr_kbps(c, 96);
     }},
    {"mono 22.05 kHz, vbr", 22050, 1,
     [](virn_config* c) {
         virn_set_rate_mode(c, vbr_mtrh);
         virn_set_vbr_quality(c, 5);
     }},
    {"scaled input, abr 128", 44100, 2,
     [](virn_config* c) {
         virn_set_scale(c, 0.93f);
         virn_set_scale_right(c, 1.1f);
         virn_set_rate_mode(c, vbr_abr);
         virn_set_abr_kbps(c, 128);
     }},
    {"stereo to mono, cbr 64", 44100, 2,
     [](virn_config* c) {
         virn_set_stereo_mode(c, MONO);
         virn_set_cbr_kbps(c, 64);
     }},
};

struct encoded {
    std::vector<uint8_t> bytes;  // the whole file, header frame rewritten
    int frames = 0;
    float track_gain = 0, track_peak = 0;
    bool ok = false;
};

enum buffer_use {
    BUFFER_BOUND,        // of the size virn_max_output_bytes asks
    BUFFER_UNLIMITED,    // out_size 0
    BUFFER_SHORT_FIRST,  // one byte short first (refused), then the size asked
};

// Encodes through virn_encode_int in blocks of block samples (0: uneven
// blocks) into a file whose header frame is then rewritten. threads < 0
// leaves the setting alone.
encoded encode(const setting& s, const pcm_signal& in, int threads, size_t block = 0,
               buffer_use use = BUFFER_BOUND) {
    encoded e;
    virn_config* cfg = virn_create();
    if (!cfg) return e;
    virn_set_input_rate(cfg, in.rate);
    virn_set_channel_count(cfg, in.channels);
    virn_set_replaygain(cfg, 1);
    s.apply(cfg);
    if (threads >= 0) {
        EXPECT_EQ(virn_set_threads(cfg, threads), 0);
    }
    if (virn_resolve_params(cfg) != 0) {
        ADD_FAILURE() << "resolution failed";
        virn_destroy(cfg);
        return e;
    }
    static const size_t uneven[] = {1152, 700, 3000, 1, 576, 2047, 4096};
    std::vector<uint8_t> stream;
    std::vector<int32_t> left, right;
    size_t pos = 0, b = 0;
    bool ok = true;
    while (ok && pos < in.frames()) {
        size_t n = std::min(block ? block : uneven[b++ % 7], in.frames() - pos);
        left.assign(n, 0);
        right.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            left[i] = in.samples[(pos + i) * in.channels] * 65536;
            right[i] = in.samples[(pos + i) * in.channels + (in.channels - 1)] * 65536;
        }
        const int bound = virn_max_output_bytes(cfg, static_cast<int>(n));
        std::vector<unsigned char> out(static_cast<size_t>(bound));
        if (use == BUFFER_SHORT_FIRST) {
            EXPECT_EQ(virn_encode_int(cfg, left.data(), right.data(), static_cast<int>(n),
                                      out.data(), bound - 1),
                      VIRN_ERR_OUT_TOO_SMALL);
        }
        int bytes = virn_encode_int(cfg, left.data(), right.data(), static_cast<int>(n), out.data(),
                                    use == BUFFER_UNLIMITED ? 0 : bound);
        if (bytes < 0) {
            ADD_FAILURE() << "encode returned " << bytes;
            ok = false;
            break;
        }
        stream.insert(stream.end(), out.begin(), out.begin() + bytes);
        pos += n;
    }
    if (ok) {
        int room = virn_max_output_bytes(cfg, 0);
        std::vector<unsigned char> out(static_cast<size_t>(room));
        int bytes = virn_flush(cfg, out.data(), room);
        EXPECT_GE(bytes, 0);
        ok = bytes >= 0;
        if (ok) stream.insert(stream.end(), out.begin(), out.begin() + bytes);
    }
    FILE* file = std::tmpfile();
    if (ok && file) {
        std::fwrite(stream.data(), 1, stream.size(), file);
        EXPECT_EQ(virn_write_info_tag(cfg, file), 0);
        std::fseek(file, 0, SEEK_END);
        e.bytes.resize(static_cast<size_t>(std::ftell(file)));
        std::fseek(file, 0, SEEK_SET);
        ok = std::fread(e.bytes.data(), 1, e.bytes.size(), file) == e.bytes.size();
    }
    if (file) std::fclose(file);
    e.frames = virn_get_frames_encoded(cfg);
    e.track_gain = virn_get_track_gain(cfg);
    e.track_peak = virn_get_track_peak(cfg);
    EXPECT_EQ(virn_destroy(cfg), 0);
    e.ok = ok;
    return e;
}

pcm_signal input_for(const setting& s) {
    return make_signal(SIGNAL_MUSIC, s.channels, s.rate, SECONDS, 7);
}

// Where the Xing/Info fields of a header frame start.
int info_offset(const std::vector<uint8_t>& frame) {
    const bool mpeg1 = (frame[1] & 0x08) != 0;
    const bool mono = (frame[3] >> 6) == 3;
    if (mpeg1) return mono ? 21 : 36;
    return mono ? 13 : 21;
}

// The decoders' view of a stream of the input in: libmad without an error,
// its frames the header frame's count, libmpg123's gapless length the input's.
void expect_whole_stream(const encoded& e, const pcm_signal& in, int output_rate) {
    mad_result mad = mad_decode(e.bytes);
    EXPECT_EQ(mad.errors, 0);
    EXPECT_EQ(mad.frames, e.frames + 1);  // the header frame counts as one
    mpg123_result m = mpg123_decode(e.bytes);
    ASSERT_TRUE(m.ok);
    const size_t expected = static_cast<size_t>(
        (static_cast<int64_t>(in.frames()) * output_rate + in.rate - 1) / in.rate);
    EXPECT_EQ(m.pcm[0].size(), expected);

    virn::info_frame_data info{};
    ASSERT_GT(e.bytes.size(), 200u);
    ASSERT_EQ(virn::read_info_frame(&info, e.bytes.data(), static_cast<int>(e.bytes.size())), 1);
    EXPECT_EQ(info.frame_count, e.frames);
    EXPECT_EQ(static_cast<size_t>(info.byte_count), e.bytes.size());
}

TEST(Threads, OneStreamForEveryCountAboveOne) {
    for (const setting& s : SETTINGS) {
        SCOPED_TRACE(s.name);
        const pcm_signal in = input_for(s);
        const encoded two = encode(s, in, 2);
        ASSERT_TRUE(two.ok);
        for (int threads : {3, 4, 7, 0}) {
            SCOPED_TRACE(threads);
            const encoded other = encode(s, in, threads);
            ASSERT_TRUE(other.ok);
            EXPECT_TRUE(other.bytes == two.bytes);
        }
    }
}

// One processor: one worker takes every segment, and the stream is the same.
TEST(Threads, OneWorkerOnOneProcessorGivesTheSameStream) {
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    const setting& s = SETTINGS[0];
    const pcm_signal in = input_for(s);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const encoded alone = encode(s, in, 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    const encoded two = encode(s, in, 2);
    ASSERT_TRUE(alone.ok && two.ok);
    EXPECT_TRUE(alone.bytes == two.bytes);
}

TEST(Threads, OneThreadKeepsTheUnthreadedStream) {
    for (const setting& s : SETTINGS) {
        SCOPED_TRACE(s.name);
        const pcm_signal in = input_for(s);
        const encoded plain = encode(s, in, -1);
        const encoded one = encode(s, in, 1);
        ASSERT_TRUE(plain.ok && one.ok);
        EXPECT_TRUE(one.bytes == plain.bytes);
    }
}

TEST(Threads, SegmentedStreamsDecodeWholeWithTheRecordsOfOneThread) {
    for (const setting& s : SETTINGS) {
        SCOPED_TRACE(s.name);
        const pcm_signal in = input_for(s);
        const encoded one = encode(s, in, 1);
        const encoded four = encode(s, in, 4);
        ASSERT_TRUE(one.ok && four.ok);
        virn_config* probe = virn_create();
        virn_set_input_rate(probe, in.rate);
        virn_set_channel_count(probe, in.channels);
        s.apply(probe);
        ASSERT_EQ(virn_resolve_params(probe), 0);
        const int output_rate = virn_get_output_rate(probe);
        virn_destroy(probe);

        expect_whole_stream(four, in, output_rate);
        EXPECT_EQ(four.frames, one.frames);
        // The loudness is measured on the samples before the split.
        EXPECT_EQ(four.track_gain, one.track_gain);
        EXPECT_EQ(four.track_peak, one.track_peak);
        const int o = info_offset(four.bytes);
        EXPECT_TRUE(std::equal(four.bytes.begin() + o + 131, four.bytes.begin() + o + 139,
                               one.bytes.begin() + o + 131));
        // The music CRC of the header frame covers the frames after it.
        const mad_result mad = mad_decode(four.bytes);
        ASSERT_FALSE(mad.frame_bytes.empty());
        const size_t header_frame = static_cast<size_t>(mad.frame_bytes[0]);
        const uint16_t crc =
            reference_crc16(four.bytes.data() + header_frame, four.bytes.size() - header_frame);
        EXPECT_EQ((four.bytes[o + 152] << 8) | four.bytes[o + 153], crc);

        // The split costs little: the reservoir crosses the joins, and the
        // audio is as close to the input as with one thread.
        EXPECT_LT(static_cast<double>(four.bytes.size()), 1.01 * one.bytes.size());
        if (output_rate == in.rate) {
            const mad_result mad_one = mad_decode(one.bytes);
            // The header frame decodes as a frame of silence.
            const long delay = 576 + 529 + (output_rate >= 32000 ? 1152 : 576);
            for (int ch = 0; ch < mad.channels; ++ch) {
                const double snr_four = snr_db(in, ch, mad.pcm[ch], delay);
                const double snr_one = snr_db(in, ch, mad_one.pcm[ch], delay);
                EXPECT_GT(snr_four, snr_one - 0.5) << "channel " << ch;
            }
        }
    }
}

// The audio frames of an encoded file, read by the tests' own reader after
// the header frame; its error is empty when every frame's main data lies
// where main_data_begin puts it, within the stream, over no other frame's.
read_stream audio_frames(const encoded& e) {
    const mad_result mad = mad_decode(e.bytes);
    const size_t header = mad.frame_bytes.empty() ? 0 : static_cast<size_t>(mad.frame_bytes[0]);
    return read_layer3_stream(e.bytes.data(), e.bytes.size(), header);
}

// A segment that another follows hands it its reservoir: at every join the
// next segment's first frame starts the same positive number of bytes back
// in the segment before, as one thread's frames reach back into theirs.
TEST(Threads, JoinsHandTheReservoirOn) {
    for (const setting& s : SETTINGS) {
        SCOPED_TRACE(s.name);
        const pcm_signal in = input_for(s);
        const encoded four = encode(s, in, 4);
        ASSERT_TRUE(four.ok);
        const read_stream r = audio_frames(four);
        EXPECT_EQ(r.error, "");
        ASSERT_EQ(static_cast<int>(r.frames.size()), four.frames);
        std::set<int> at_joins;
        for (size_t k = 64; k < r.frames.size(); k += 64)
            at_joins.insert(r.frames[k].main_data_begin);
        ASSERT_EQ(at_joins.size(), 1u);
        EXPECT_GT(*at_joins.begin(), 0);
        EXPECT_EQ(r.frames[0].main_data_begin, 0);
    }
}

// The stream at 4 threads is at most limit larger than at 1, and whole.
void expect_small_join_cost(const setting& s, const pcm_signal& in, double limit) {
    const encoded one = encode(s, in, 1);
    const encoded four = encode(s, in, 4);
    ASSERT_TRUE(one.ok && four.ok);
    EXPECT_LT(static_cast<double>(four.bytes.size()), (1 + limit) * one.bytes.size());
    expect_whole_stream(four, in, 44100);
}

// An average bitrate's targets follow the model's slow history: the frames
// after a join, warmed up long enough, take the bits they take in one stream.
TEST(Threads, AverageBitrateJoinsCostLittle) {
    for (signal_kind kind : {SIGNAL_MUSIC, SIGNAL_BEAT_MIX}) {
        SCOPED_TRACE(kind);
        // --abr 160 as the program sets it: the bitrate's preset.
        const setting s{"abr 160", 44100, 2, [](virn_config* c) { virn_set_preset(c, 160); }};
        expect_small_join_cost(s, make_signal(kind, 2, 44100, SECONDS, 11), 0.003);
    }
}

// Where a variable bitrate sits at its lowest, its reservoir fills up;
// ahead of a join the frames spend it on smaller frames, so that little of it
// ends as stuffing and the joins cost less than half a percent.
TEST(Threads, JoinsCostLittleWhereTheBitrateSitsAtItsLowest) {
    const pcm_signal in = make_signal(SIGNAL_BEAT_MIX, 2, 44100, SECONDS, 1004);
    // -V 5 and -V 2 as the program sets them: the quality, then its preset.
    for (int quality : {5, 2}) {
        SCOPED_TRACE(quality);
        const setting s{"vbr", 44100, 2, [quality](virn_config* c) {
                            virn_set_rate_mode(c, vbr_rh);
                            virn_set_vbr_quality(c, quality);
                            virn_set_preset(c, quality == 5 ? 1006 : 1001);
                        }};
        expect_small_join_cost(s, in, 0.005);
    }
}

// A stream that ends with a full segment has no segment to take its
// reservoir: the bytes it kept stay stuffing, and the stream is whole.
TEST(Threads, StreamsEndingWithAFullSegmentAreWhole) {
    const setting& s = SETTINGS[0];
    const pcm_signal all = make_signal(SIGNAL_MUSIC, 2, 44100, 4.0, 17);
    for (int frames = 60; frames <= 66; ++frames) {
        SCOPED_TRACE(frames);
        pcm_signal in = all;
        in.samples.resize(static_cast<size_t>(frames) * 1152 * 2);
        const encoded e = encode(s, in, 2);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(audio_frames(e).error, "");
        EXPECT_EQ(mad_decode(e.bytes).errors, 0);
        EXPECT_TRUE(encode(s, in, 3).bytes == e.bytes);
    }
}

// Streams of a few frames: the pool starts in the flush, and the one short
// segment still gives the input's length.
TEST(Threads, ShortStreamsKeepTheirLength) {
    for (double seconds : {1.0 / 44100, 575.0 / 44100, 1152.0 / 44100, 1153.0 / 44100, 0.5}) {
        SCOPED_TRACE(seconds);
        const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, seconds, 9);
        for (int s : {0, 1}) {
            const encoded e = encode(SETTINGS[s], in, 3);
            ASSERT_TRUE(e.ok);
            expect_whole_stream(e, in, 44100);
        }
    }
}

// The stream does not depend on how the samples come, and the buffer size
// virn_max_output_bytes asks takes every call's bytes, however many segments
// finished; a call refused for a short buffer took nothing.
TEST(Threads, StreamIndependentOfBlocksAndBufferSizes) {
    const setting& s = SETTINGS[1];
    const pcm_signal in = input_for(s);
    const encoded reference = encode(s, in, 3);
    ASSERT_TRUE(reference.ok);
    struct way {
        size_t block;
        buffer_use use;
    };
    for (const way& w : {way{1152, BUFFER_BOUND}, way{4096, BUFFER_BOUND}, way{7, BUFFER_BOUND},
                         way{333, BUFFER_UNLIMITED}, way{0, BUFFER_SHORT_FIRST}}) {
        SCOPED_TRACE(w.block);
        SCOPED_TRACE(w.use);
        const encoded e = encode(s, in, 3, w.block, w.use);
        ASSERT_TRUE(e.ok);
        EXPECT_TRUE(e.bytes == reference.bytes);
    }
}

TEST(Threads, CountSetBeforeTheFirstFrameOnly) {
    virn_config* cfg = virn_create();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(virn_get_threads(cfg), 1);
    EXPECT_EQ(virn_set_threads(cfg, -1), VIRN_ERR_INVALID);
    EXPECT_EQ(virn_set_threads(cfg, 257), VIRN_ERR_INVALID);
    EXPECT_EQ(virn_get_threads(cfg), 1);
    EXPECT_EQ(virn_set_threads(cfg, 0), VIRN_OK);
    EXPECT_EQ(virn_get_threads(cfg), 0);
    EXPECT_EQ(virn_set_threads(cfg, 3), VIRN_OK);
    ASSERT_EQ(virn_resolve_params(cfg), 0);
    // Resolution does not read the count: a resolved record takes another.
    EXPECT_EQ(virn_set_threads(cfg, 2), VIRN_OK);
    std::vector<int32_t> samples(44100 * 4, 1 << 20);
    std::vector<unsigned char> out(static_cast<size_t>(virn_max_output_bytes(cfg, 44100 * 4)));
    ASSERT_GE(virn_encode_int(cfg, samples.data(), samples.data(), 44100 * 4, out.data(),
                              static_cast<int>(out.size())),
              0);
    EXPECT_EQ(virn_set_threads(cfg, 4), VIRN_ERR_ENCODING_BEGAN);
    EXPECT_EQ(virn_set_threads(cfg, 2), VIRN_OK);  // the count it has
    EXPECT_EQ(virn_get_threads(cfg), 2);
    // Destroyed with segments still in flight: the workers are joined.
    EXPECT_EQ(virn_destroy(cfg), 0);
    EXPECT_EQ(virn_set_threads(nullptr, 2), -3);
    EXPECT_EQ(virn_get_threads(nullptr), -3);
}

// A gapless sequence: every stream's last segment ends with the stream and
// the next stream's first one warms up on the frames before it, so that the
// streams are whole and the same for every count above 1.
std::vector<std::vector<uint8_t>> encode_sequence(int threads, const pcm_signal& a,
                                                  const pcm_signal& b) {
    std::vector<std::vector<uint8_t>> streams;
    virn_config* cfg = virn_create();
    virn_set_input_rate(cfg, a.rate);
    virn_set_channel_count(cfg, a.channels);
    virn_set_write_info_tag(cfg, 0);
    virn_set_cbr_kbps(cfg, 160);
    EXPECT_EQ(virn_set_threads(cfg, threads), 0);
    EXPECT_EQ(virn_resolve_params(cfg), 0);
    for (const pcm_signal* in : {&a, &b}) {
        if (!streams.empty()) {
            EXPECT_EQ(virn_start_stream(cfg), 0);
        }
        std::vector<uint8_t> stream;
        std::vector<int32_t> left(1000), right(1000);
        for (size_t pos = 0; pos < in->frames(); pos += 1000) {
            const int n = static_cast<int>(std::min<size_t>(1000, in->frames() - pos));
            for (int i = 0; i < n; ++i) {
                left[i] = in->samples[(pos + i) * 2] * 65536;
                right[i] = in->samples[(pos + i) * 2 + 1] * 65536;
            }
            std::vector<unsigned char> out(static_cast<size_t>(virn_max_output_bytes(cfg, n)));
            int bytes = virn_encode_int(cfg, left.data(), right.data(), n, out.data(),
                                        static_cast<int>(out.size()));
            EXPECT_GE(bytes, 0);
            if (bytes > 0) stream.insert(stream.end(), out.begin(), out.begin() + bytes);
        }
        std::vector<unsigned char> out(static_cast<size_t>(virn_max_output_bytes(cfg, 0)));
        int bytes = in == &a ? virn_flush_nogap(cfg, out.data(), static_cast<int>(out.size()))
                             : virn_flush(cfg, out.data(), static_cast<int>(out.size()));
        EXPECT_GE(bytes, 0);
        if (bytes > 0) stream.insert(stream.end(), out.begin(), out.begin() + bytes);
        streams.push_back(stream);
    }
    virn_destroy(cfg);
    return streams;
}

TEST(Threads, GaplessSequenceSplitAtEveryStream) {
    const pcm_signal a = make_signal(SIGNAL_MUSIC, 2, 44100, 3.3, 11);
    const pcm_signal b = make_signal(SIGNAL_MUSIC, 2, 44100, 4.1, 12);
    const auto two = encode_sequence(2, a, b);
    const auto five = encode_sequence(5, a, b);
    const auto one = encode_sequence(1, a, b);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(two == five);
    std::vector<uint8_t> joined_two, joined_one;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const mad_result m = mad_decode(two[i]);
        EXPECT_EQ(m.errors, 0);
        // The same frames as one thread: each stream ends where it does.
        EXPECT_EQ(m.frames, mad_decode(one[i]).frames);
        joined_two.insert(joined_two.end(), two[i].begin(), two[i].end());
        joined_one.insert(joined_one.end(), one[i].begin(), one[i].end());
    }
    // Played one after the other: the sequence as close to its input as
    // with one thread.
    pcm_signal both = a;
    both.samples.insert(both.samples.end(), b.samples.begin(), b.samples.end());
    const mad_result m2 = mad_decode(joined_two), m1 = mad_decode(joined_one);
    EXPECT_EQ(m2.errors, 0);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_GT(snr_db(both, ch, m2.pcm[ch], 1105), snr_db(both, ch, m1.pcm[ch], 1105) - 0.5);
}

// Streams at the edges of a segment, each call with the buffer
// virn_max_output_bytes asks: none of them fails for room, and each gives
// one stream for every count above 1. A stream of no samples has no frame
// taken before its flush, so its header frame and tag are still queued in
// the record's own writer when the segments' bytes go out.
enum stream_end { END_FLUSH, END_GAPLESS_THEN_SECOND };

// Feeds count samples of in, from first on, in calls of at most 5000; -1
// when a call fails.
int feed(virn_config* cfg, const pcm_signal& in, size_t first, size_t count,
         std::vector<uint8_t>* stream) {
    std::vector<int32_t> left, right;
    for (size_t pos = 0; pos < count;) {
        const size_t n = std::min<size_t>(5000, count - pos);
        left.resize(n);
        right.resize(n);
        for (size_t i = 0; i < n; ++i) {
            left[i] = in.samples[(first + pos + i) * 2] * 65536;
            right[i] = in.samples[(first + pos + i) * 2 + 1] * 65536;
        }
        const int bound = virn_max_output_bytes(cfg, static_cast<int>(n));
        std::vector<unsigned char> out(static_cast<size_t>(bound));
        const int bytes =
            virn_encode_int(cfg, left.data(), right.data(), static_cast<int>(n), out.data(), bound);
        EXPECT_GE(bytes, 0) << "encode of " << n;
        if (bytes < 0) return -1;
        stream->insert(stream->end(), out.begin(), out.begin() + bytes);
        pos += n;
    }
    return 0;
}

// Ends the stream with flush (gapless: virn_flush_nogap) in a buffer of the
// size asked; -1 when it fails.
int end_stream(virn_config* cfg, bool gapless, std::vector<uint8_t>* stream) {
    const int bound = virn_max_output_bytes(cfg, 0);
    std::vector<unsigned char> out(static_cast<size_t>(bound));
    const int bytes =
        gapless ? virn_flush_nogap(cfg, out.data(), bound) : virn_flush(cfg, out.data(), bound);
    EXPECT_GE(bytes, 0) << (gapless ? "gapless flush" : "flush");
    if (bytes < 0) return -1;
    stream->insert(stream->end(), out.begin(), out.begin() + bytes);
    return 0;
}

// The streams of one record: a stream of count samples, and after a
// gapless flush a second stream of 3000 samples.
std::vector<std::vector<uint8_t>> encode_edge(int threads, const pcm_signal& in, size_t count,
                                              stream_end way, bool tagged) {
    std::vector<std::vector<uint8_t>> streams;
    virn_config* cfg = virn_create();
    virn_set_input_rate(cfg, in.rate);
    virn_set_channel_count(cfg, 2);
    virn_set_cbr_kbps(cfg, 128);
    // A gapless sequence has no header frame amid it, as the program writes it.
    if (way == END_GAPLESS_THEN_SECOND) virn_set_write_info_tag(cfg, 0);
    if (tagged) {
        virn_tag_set_title(cfg, "edge");
        virn_tag_add_v2(cfg);
    }
    EXPECT_EQ(virn_set_threads(cfg, threads), 0);
    EXPECT_EQ(virn_resolve_params(cfg), 0);
    streams.emplace_back();
    bool ok = feed(cfg, in, 0, count, &streams.back()) == 0 &&
              end_stream(cfg, way == END_GAPLESS_THEN_SECOND, &streams.back()) == 0;
    if (ok && way == END_GAPLESS_THEN_SECOND) {
        EXPECT_EQ(virn_start_stream(cfg), 0);
        streams.emplace_back();
        ok = feed(cfg, in, count, 3000, &streams.back()) == 0 &&
             end_stream(cfg, false, &streams.back()) == 0;
    }
    virn_destroy(cfg);
    if (!ok) streams.clear();
    return streams;
}

TEST(Threads, StreamsAtTheEdgesOfASegmentEndWithTheBufferAsked) {
    constexpr size_t SEGMENT = 64 * 1152;
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 13);
    ASSERT_GE(in.frames(), SEGMENT + 1152 + 3000);
    const size_t counts[] = {0, 1, 1000, SEGMENT - 1152, SEGMENT + 1152};
    for (stream_end way : {END_FLUSH, END_GAPLESS_THEN_SECOND})
        for (bool tagged : {false, true})
            for (size_t count : counts) {
                SCOPED_TRACE(way == END_FLUSH ? "flush" : "gapless flush, second stream");
                SCOPED_TRACE(tagged ? "version 2 tag" : "no tag");
                SCOPED_TRACE(count);
                const auto two = encode_edge(2, in, count, way, tagged);
                EXPECT_FALSE(two.empty());
                if (two.empty()) continue;
                // Every stream starts a segment, so each decodes on its own;
                // a gapless stream shorter than a frame hands its samples on.
                for (const auto& stream : two) EXPECT_EQ(mad_decode(stream).errors, 0);
                EXPECT_GT(mad_decode(two.back()).frames, 0);
                EXPECT_TRUE(encode_edge(4, in, count, way, tagged) == two);
            }
}

// Through the program: -j and --threads, from a pipe and to standard output.
namespace program {

struct run {
    const char* options;
    int input_rate;
    int output_rate;
};

const run RUNS[] = {
    {"-b 128", 44100, 44100},         {"-V 2", 44100, 44100},
    {"--abr 160", 44100, 44100},      {"-b 64 --resample 22.05", 44100, 22050},
    {"-V 4 --vbr-old", 48000, 48000},
};

std::vector<uint8_t> encode_file(const std::string& options, const std::string& wav,
                                 const std::string& mp3) {
    const std::string command =
        std::string(VIRN_BINARY) + " --quiet " + options + " " + wav + " " + mp3;
    EXPECT_EQ(run_shell(command), 0) << command;
    return read_file(mp3);
}

TEST(ThreadsProgram, PipesAndStandardOutputGiveWholeStreams) {
    const std::string dir = make_temp_dir("threads");
    for (const run& r : RUNS) {
        SCOPED_TRACE(r.options);
        const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, r.input_rate, SECONDS, 3);
        const std::string wav = dir + "/in.wav";
        ASSERT_TRUE(write_file(wav, wave_file_bytes(in)));
        const std::string options = r.options;

        const std::vector<uint8_t> by_name = encode_file(options + " -j 4", wav, dir + "/a.mp3");
        const std::vector<uint8_t> long_name =
            encode_file(options + " --threads 2", wav, dir + "/b.mp3");
        EXPECT_TRUE(by_name == long_name);

        // From a pipe into a file: the same file.
        ASSERT_EQ(run_shell("cat " + wav + " | " + VIRN_BINARY + " --quiet " + options +
                            " -j 4 - " + dir + "/d.mp3"),
                  0);
        EXPECT_TRUE(read_file(dir + "/d.mp3") == by_name);

        // A file from a pipe, written to a pipe: the same audio frames,
        // without the header frame, which standard output does not get.
        const std::string piped = dir + "/c.mp3";
        ASSERT_EQ(run_shell("cat " + wav + " | " + VIRN_BINARY + " --quiet " + options +
                            " -j 3 - - > " + piped),
                  0);
        const std::vector<uint8_t> through_pipes = read_file(piped);
        const mad_result mad_file = mad_decode(by_name);
        const mad_result mad_pipe = mad_decode(through_pipes);
        EXPECT_EQ(mad_file.errors, 0);
        EXPECT_EQ(mad_pipe.errors, 0);
        ASSERT_FALSE(mad_file.frame_bytes.empty());
        const size_t header = static_cast<size_t>(mad_file.frame_bytes[0]);
        ASSERT_EQ(through_pipes.size() + header, by_name.size());
        EXPECT_TRUE(std::equal(by_name.begin() + header, by_name.end(), through_pipes.begin()));

        mpg123_result m = mpg123_decode(by_name);
        ASSERT_TRUE(m.ok);
        const size_t expected = static_cast<size_t>(
            (static_cast<int64_t>(in.frames()) * r.output_rate + r.input_rate - 1) / r.input_rate);
        EXPECT_EQ(m.pcm[0].size(), expected);
    }
    remove_tree(dir);
}

TEST(ThreadsProgram, OneThreadIsTheDefault) {
    const std::string dir = make_temp_dir("threads");
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 4.0, 5);
    const std::string wav = dir + "/in.wav";
    ASSERT_TRUE(write_file(wav, wave_file_bytes(in)));
    EXPECT_TRUE(encode_file("-V 2", wav, dir + "/a.mp3") ==
                encode_file("-V 2 --threads 1", wav, dir + "/b.mp3"));
    EXPECT_NE(run_shell(std::string(VIRN_BINARY) + " --quiet -j -1 " + wav + " " + dir +
                        "/c.mp3 2>/dev/null"),
              0);
    remove_tree(dir);
}

TEST(ThreadsProgram, GaplessFilesSplitWithinEachFile) {
    const std::string dir = make_temp_dir("threads");
    ASSERT_TRUE(
        write_file(dir + "/a.wav", wave_file_bytes(make_signal(SIGNAL_MUSIC, 2, 44100, 3.3, 21))));
    ASSERT_TRUE(
        write_file(dir + "/b.wav", wave_file_bytes(make_signal(SIGNAL_MUSIC, 2, 44100, 4.1, 22))));
    std::vector<uint8_t> files[2][2];
    const char* counts[2] = {"2", "3"};
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(run_shell(std::string(VIRN_BINARY) + " --quiet -V 3 -j " + counts[k] +
                            " --nogap " + dir + "/a.wav " + dir + "/b.wav"),
                  0);
        files[k][0] = read_file(dir + "/a.mp3");
        files[k][1] = read_file(dir + "/b.mp3");
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(files[0][i].empty());
        EXPECT_TRUE(files[0][i] == files[1][i]);
        EXPECT_EQ(mad_decode(files[0][i]).errors, 0);
    }
    remove_tree(dir);
}

// 24-bit FLAC input: its samples are not 16-bit values, so the segments
// keep them as they are.
TEST(ThreadsProgram, HighResolutionFlacInput) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 6.0, 31);
    std::vector<int32_t> samples(in.samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = in.samples[i] * 256 + static_cast<int32_t>(i % 251) - 125;
    flac_fixture fixture;
    fixture.bits = 24;
    const std::vector<uint8_t> flac = make_flac(samples, fixture);
    if (flac.empty()) GTEST_SKIP() << "built without FLAC input";
    const std::string dir = make_temp_dir("threads");
    ASSERT_TRUE(write_file(dir + "/in.flac", flac));
    const std::vector<uint8_t> four = encode_file("-V 2 -j 4", dir + "/in.flac", dir + "/a.mp3");
    const std::vector<uint8_t> two =
        encode_file("-V 2 --threads 2", dir + "/in.flac", dir + "/b.mp3");
    EXPECT_TRUE(four == two);
    EXPECT_FALSE(four == encode_file("-V 2", dir + "/in.flac", dir + "/c.mp3"));
    EXPECT_EQ(mad_decode(four).errors, 0);
    const mpg123_result m = mpg123_decode(four);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.pcm[0].size(), in.frames());
    remove_tree(dir);
}

}  // namespace program

}  // namespace
