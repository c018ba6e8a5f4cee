// SPDX-License-Identifier: BSD-2-Clause
// Encode entry points: buffering arithmetic, conversion, down-mix, output
// room, flush padding and stream start.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "state.h"
#include "virn.h"

using namespace virn;

namespace {

// Drives the float and integer encode calls, both flushes and the stream start, and checks return
// codes against the counters and buffers in the internal state. Each encoder object owns one
// resolved 128 kbit/s configuration, and feed pushes a repeatable signal into it, with start
// carrying on where an earlier call ended. At 44100 Hz the expected numbers rest on one account:
// the frame buffer begins at 528 samples, a frame is coded once 2014 are present, and 1152 then
// leave. A configuration has to be resolved before it can encode, so a failed setup yields null,
// which the tests check before reading the state.
virn_config* make_encoder(int input_rate, int channels, channel_mode mode, int output_rate) {
    virn_config* cfg = virn_create();
    if (!cfg) return nullptr;
    cfg->input_rate = input_rate;
    cfg->output_rate = output_rate;
    cfg->channel_count = channels;
    cfg->stereo_mode = mode;
    cfg->cbr_kbps = 128;
    if (virn_resolve_params(cfg) != 0) {
        virn_destroy(cfg);
        return nullptr;
    }
    return cfg;
}

// Ties the configuration to a scope, so it is destroyed even when a failing ASSERT returns early
// from the test. s() dereferences cfg and therefore needs a non-null check first.
struct encoder {
    virn_config* cfg;
    explicit encoder(int input_rate = 44100, int channels = 2, channel_mode mode = NOT_SET,
                     int output_rate = 0)
        : cfg(make_encoder(input_rate, channels, mode, output_rate)) {}
    ~encoder() {
        if (cfg) virn_destroy(cfg);
    }
    virn_state* s() const { return cfg->state; }
};

// A quiet two-tone signal so that every stage has something to work on.
std::vector<float> tone(int count, int start = 0) {
    std::vector<float> x(count);
    // The value depends on start + i alone, so a signal cut into several calls equals the same
    // signal in one. Index 0 gives -100, index 1 gives -63 and index 6 gives 222 % 200 - 100 =
    // -78; the range is -100 to 99.
    for (int i = 0; i < count; ++i) x[i] = static_cast<float>(((start + i) * 37 % 200) - 100);
    return x;
}

// Returns what the encoder returns: a byte count, or a negative code. An out_size of 0 means no
// limit, so the caller must supply an array that is large enough.
int feed(virn_config* cfg, int count, unsigned char* out, int out_size, int start = 0) {
    // Starting 11 samples later makes the channels differ: the right one begins at 407 % 200 - 100
    // = -93 where the left begins at -100.
    std::vector<float> l = tone(count, start), r = tone(count, start + 11);
    return virn_encode_float(cfg, l.data(), r.data(), count, out, out_size);
}

TEST(Encode, UnresolvedRecordGivesMinus3) {
    virn_config* cfg = virn_create();
    ASSERT_NE(cfg, nullptr);
    float x[4] = {};
    int32_t xi[4] = {};
    unsigned char out[16];
    EXPECT_EQ(virn_encode_float(cfg, x, x, 4, out, 0), -3);
    // An empty call is refused too, so the check for a resolved configuration takes precedence
    // over having nothing to do.
    EXPECT_EQ(virn_encode_float(cfg, x, x, 0, out, 0), -3);
    EXPECT_EQ(virn_encode_int(cfg, xi, xi, 4, out, 0), -3);
    EXPECT_EQ(virn_flush(cfg, out, 0), -3);
    EXPECT_EQ(virn_flush_nogap(cfg, out, 0), -3);
    ASSERT_EQ(virn_resolve_params(cfg), 0);  // so that it can be destroyed
    EXPECT_EQ(virn_destroy(cfg), 0);
}

TEST(Encode, SmallCallsOnlyBuffer) {
    encoder e;
    ASSERT_NE(e.cfg, nullptr);
    std::vector<unsigned char> out(16384);
    // Zero samples succeed without moving either counter from its starting value.
    EXPECT_EQ(feed(e.cfg, 0, out.data(), 0), 0);
    EXPECT_EQ(e.s()->samples_buffered, 528);
    EXPECT_EQ(e.s()->samples_owed, 1728);

    int first = feed(e.cfg, 10, out.data(), 0);
    EXPECT_GE(first, 0);  // only bytes queued at stream start, no frame
    EXPECT_EQ(e.s()->samples_buffered, 538);
    EXPECT_EQ(e.s()->samples_owed, 1738);
    EXPECT_EQ(e.cfg->frames_encoded, 0);
    // The bytes queued at stream start went out with the previous call, so this one has nothing to
    // return.
    EXPECT_EQ(feed(e.cfg, 10, out.data(), 0), 0);
}

TEST(Encode, FirstFrameAfter1486Samples) {
    encoder e;
    ASSERT_NE(e.cfg, nullptr);
    std::vector<unsigned char> out(16384);
    // 528 + 1485 = 2013, one sample short of a frame; the single sample fed next completes it.
    ASSERT_GE(feed(e.cfg, 1485, out.data(), 0), 0);
    EXPECT_EQ(e.cfg->frames_encoded, 0);
    EXPECT_EQ(e.s()->samples_buffered, 2013);
    int bytes = feed(e.cfg, 1, out.data(), 0, 1485);
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(e.cfg->frames_encoded, 1);
    EXPECT_EQ(e.s()->samples_buffered, 2014 - 1152);
    EXPECT_EQ(e.s()->samples_owed, 1728 + 1486 - 1152);
    EXPECT_EQ(e.s()->frame_init_done, 1);
    EXPECT_EQ(e.s()->padding_bit, 0);  // first frame never padded

    // The 862 samples left over plus 1152 make 2014 again, exactly enough for one more frame.
    ASSERT_GT(feed(e.cfg, 1152, out.data(), 0, 1486), 0);
    EXPECT_EQ(e.cfg->frames_encoded, 2);
    // 144 * 128000 leaves a remainder of 42300 when divided by 44100. Subtracting it takes the lag
    // below zero, so the frame gets a padding byte and 44100 is added back.
    EXPECT_EQ(e.s()->padding_bit, 1);  // 128 kbit/s at 44100 Hz: lag 0 - 42300 + 44100
    EXPECT_EQ(e.s()->padding_lag, 1800);
}

TEST(Encode, FrameBufferShiftsByOneFrame) {
    encoder e;
    ASSERT_NE(e.cfg, nullptr);
    std::vector<float> l(1486), r(1486);
    for (int i = 0; i < 1486; ++i) {
        // Each sample carries its own index, so a value in the buffer tells which input it came
        // from; the negated right channel exposes swapped channels.
        l[i] = static_cast<float>(i);
        r[i] = static_cast<float>(-i);
    }
    std::vector<unsigned char> out(16384);
    ASSERT_GT(virn_encode_float(e.cfg, l.data(), r.data(), 1486, out.data(), 0), 0);
    // Buffer position p held input p - 528; after the shift position p holds p + 1152 - 528.
    for (int p = 0; p < 862; ++p) {
        // Position 0 must hold input 624 and position 861 input 1485, the last one fed.
        ASSERT_EQ(e.s()->frame_buffer[0][p], static_cast<float>(p + 1152 - 528)) << p;
        ASSERT_EQ(e.s()->frame_buffer[1][p], static_cast<float>(-(p + 1152 - 528))) << p;
    }
}

TEST(Encode, ShortStreamFlushPadsToWholeFrames) {
    encoder e;
    ASSERT_NE(e.cfg, nullptr);
    std::vector<unsigned char> out(65536);
    int bytes = feed(e.cfg, 1152, out.data(), 0);
    ASSERT_GE(bytes, 0);
    EXPECT_EQ(e.s()->samples_buffered, 1680);
    EXPECT_EQ(e.s()->samples_owed, 2880);
    EXPECT_EQ(e.cfg->frames_encoded, 0);

    // The 2880 samples owed are two and a half frames, so flushing has to round up to three.
    int flushed = virn_flush(e.cfg, out.data(), 0);
    EXPECT_GT(flushed, 0);
    EXPECT_EQ(e.cfg->frames_encoded, 3);
    EXPECT_EQ(e.cfg->encoder_padding, 1728);  // 576 + 1152 + 1728 = 3 * 1152
}

TEST(Encode, StereoInputToMonoOutputMixesWithoutTouchingTheCallersArrays) {
    encoder e(44100, 2, MONO);
    ASSERT_NE(e.cfg, nullptr);
    ASSERT_EQ(e.s()->channels_out, 1);
    float l[4] = {100.0f, -50.0f, 3.0f, 0.0f};
    float r[4] = {300.0f, 50.0f, 4.0f, -8.0f};
    const float l_given[4] = {100.0f, -50.0f, 3.0f, 0.0f};
    const float r_given[4] = {300.0f, 50.0f, 4.0f, -8.0f};
    std::vector<unsigned char> out(16384);
    ASSERT_GE(virn_encode_float(e.cfg, l, r, 4, out.data(), 0), 0);
    // Each value is the mean of both channels, for example (100 + 300) / 2 = 200 and (3 + 4) / 2 =
    // 3.5.
    const float want[4] = {200.0f, 0.0f, 3.5f, -4.0f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(l[i], l_given[i]) << i;
        EXPECT_EQ(r[i], r_given[i]) << i;
        EXPECT_EQ(e.s()->frame_buffer[0][528 + i], want[i]) << i;
    }
    // The mix uses the grow-on-demand scratch: a call of no more samples keeps it.
    float* kept = e.s()->in_buffer[0];
    ASSERT_GE(virn_encode_float(e.cfg, l, r, 3, out.data(), 0), 0);
    EXPECT_EQ(e.s()->in_buffer[0], kept);
    const int32_t il[2] = {0x00020000, 0x00040000}, ir[2] = {0x00060000, 0};
    ASSERT_GE(virn_encode_int(e.cfg, il, ir, 2, out.data(), 0), 0);
    // The two float calls filled offsets 0 to 6, so the integer samples land at 7 and 8.
    // 0x00020000 and 0x00060000 are 2 and 6 after scaling, which mix to 4.
    EXPECT_EQ(e.s()->frame_buffer[0][528 + 7], 4.0f);
    EXPECT_EQ(e.s()->frame_buffer[0][528 + 8], 2.0f);
}

TEST(Encode, NullSampleArraysGiveTheirOwnCode) {
    encoder stereo;
    encoder mono(44100, 1);
    ASSERT_NE(stereo.cfg, nullptr);
    ASSERT_NE(mono.cfg, nullptr);
    std::vector<unsigned char> out(16384);
    float f[4] = {};
    const int32_t n[4] = {};
    EXPECT_EQ(virn_encode_float(stereo.cfg, nullptr, f, 4, out.data(), 0), -7);
    EXPECT_EQ(virn_encode_float(stereo.cfg, f, nullptr, 4, out.data(), 0), -7);
    EXPECT_EQ(virn_encode_int(stereo.cfg, nullptr, n, 4, out.data(), 0), -7);
    EXPECT_EQ(virn_encode_int(stereo.cfg, n, nullptr, 4, out.data(), 0), -7);
    // The left channel is required even for mono input.
    EXPECT_EQ(virn_encode_int(mono.cfg, nullptr, nullptr, 4, out.data(), 0), -7);
    // A mono input reads no right channel.
    EXPECT_GE(virn_encode_int(mono.cfg, n, nullptr, 4, out.data(), 0), 0);
    // The four refused calls left the buffer at its starting level, so a rejected call consumes no
    // samples.
    EXPECT_EQ(stereo.s()->samples_buffered, 528);
}

TEST(Encode, IntegerSamplesScaleBy2ToTheMinus16) {
    encoder e;
    ASSERT_NE(e.cfg, nullptr);
    // The upper 16 bits are the whole part and the lower 16 the fraction: 0x00018000 is 98304 /
    // 65536 = 1.5. Dividing by a power of two is exact for these values, which permits comparing
    // with equality.
    const int32_t l[3] = {0x7FFF0000, INT32_MIN, 0x00018000};
    const int32_t r[3] = {-0x00010000, 0, 1};
    std::vector<unsigned char> out(16384);
    ASSERT_GE(virn_encode_int(e.cfg, l, r, 3, out.data(), 0), 0);
    const float* b0 = e.s()->frame_buffer[0] + 528;
    const float* b1 = e.s()->frame_buffer[1] + 528;
    EXPECT_EQ(b0[0], 32767.0f);
    EXPECT_EQ(b0[1], -32768.0f);
    EXPECT_EQ(b0[2], 1.5f);
    EXPECT_EQ(b1[0], -1.0f);
    // The smallest integer step has to survive as a fraction instead of being rounded to zero.
    EXPECT_EQ(b1[2], 1.0f / 65536);
    EXPECT_EQ(l[0], 0x7FFF0000);  // the caller's arrays are not touched

    // The scratch arrays are kept and reused while large enough.
    float* kept = e.s()->in_buffer[0];
    ASSERT_GE(virn_encode_int(e.cfg, l, r, 2, out.data(), 0), 0);
    EXPECT_EQ(e.s()->in_buffer[0], kept);
    EXPECT_GE(e.s()->in_buffer_size, 3);
}

TEST(Encode, MonoInputMayOmitTheRightChannel) {
    encoder e(44100, 1);
    ASSERT_NE(e.cfg, nullptr);
    const int32_t l[2] = {0x00020000, 0x00030000};
    std::vector<unsigned char> out(16384);
    ASSERT_GE(virn_encode_int(e.cfg, l, nullptr, 2, out.data(), 0), 0);
    // 529 is the second sample after the initial 528; the float call below fills 530 and 531.
    EXPECT_EQ(e.s()->frame_buffer[0][529], 3.0f);
    float lf[2] = {5.0f, 6.0f};
    ASSERT_GE(virn_encode_float(e.cfg, lf, nullptr, 2, out.data(), 0), 0);
    EXPECT_EQ(e.s()->frame_buffer[0][531], 6.0f);
}

TEST(Encode, UnlimitedOutputNeverFails) {
    encoder e;
    ASSERT_NE(e.cfg, nullptr);
    std::vector<unsigned char> out(1 << 20);
    int total = 0, start = 0;
    // The sizes cover calls far below a frame, exactly one frame's worth, and several frames at
    // once. They add up to 18508 samples, which with the delay of 576 is no multiple of 1152, so
    // padding must make up the difference.
    const int sizes[] = {1, 700, 1152, 4000, 3, 2500, 1152, 9000};
    for (int n : sizes) {
        // Output is appended at total and input resumes at start, so the calls form one continuous
        // stream.
        int bytes = feed(e.cfg, n, out.data() + total, 0, start);
        ASSERT_GE(bytes, 0) << "call of " << n;
        total += bytes;
        start += n;
    }
    int flushed = virn_flush(e.cfg, out.data() + total, 0);
    ASSERT_GE(flushed, 0);
    EXPECT_GT(total + flushed, 0);
    // Every input sample and the delay leave in whole frames.
    EXPECT_EQ(e.cfg->frames_encoded * 1152, 576 + start + e.cfg->encoder_padding);
}

TEST(Encode, FullBufferGivesMinus1AndTakesNothing) {
    // Learn the byte counts of the first two frames with an unlimited buffer.
    std::vector<unsigned char> out(65536);
    int first, second;
    {
        encoder a;
        ASSERT_NE(a.cfg, nullptr);
        first = feed(a.cfg, 1486, out.data(), 0);
        second = feed(a.cfg, 1152, out.data(), 0, 1486);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
    }
    // One call that completes both frames, with room for exactly the first:
    // refused before anything is encoded or written.
    encoder b;
    ASSERT_NE(b.cfg, nullptr);
    // The fill pattern and the 64 extra bytes reveal a write inside the permitted size as well as
    // one past its end.
    std::vector<unsigned char> guarded(first + 64, 0xEE);
    // 2638 is 1486 + 1152, so 528 + 2638 = 3166 buffered samples yield two frames and leave 862.
    EXPECT_EQ(feed(b.cfg, 2638, guarded.data(), first), VIRN_ERR_OUT_TOO_SMALL);
    EXPECT_EQ(b.cfg->frames_encoded, 0);
    for (int i = 0; i < first + 64; ++i) ASSERT_EQ(guarded[i], 0xEE) << "byte " << i;
    // The same samples again with room give both frames.
    EXPECT_EQ(feed(b.cfg, 2638, out.data(), 0), first + second);
    // A one-byte buffer is refused as well, and the retry encodes the frame.
    EXPECT_EQ(feed(b.cfg, 1152, guarded.data(), 1, 2638), VIRN_ERR_OUT_TOO_SMALL);
    EXPECT_EQ(b.cfg->frames_encoded, 2);
    EXPECT_GT(feed(b.cfg, 1152, out.data(), 0, 2638), 0);
    EXPECT_EQ(b.cfg->frames_encoded, 3);
}

TEST(Encode, ResampledInputIsConsumedWhole) {
    encoder e(48000, 2, NOT_SET, 44100);
    ASSERT_NE(e.cfg, nullptr);
    // Without a ratio other than 1 the resampler would not be exercised and the counts below would
    // prove nothing.
    ASSERT_NE(e.s()->resample_ratio, 1.0f);
    std::vector<unsigned char> out(65536);
    ASSERT_GE(feed(e.cfg, 480, out.data(), 0), 0);
    // 480 inputs at 48 kHz are 441 outputs at 44.1 kHz, less the filter's
    // half length that waits for later input.
    int added = e.s()->samples_buffered - 528;
    EXPECT_GT(added, 441 - 20);
    EXPECT_LE(added, 441);
    // Samples owed are counted at the output rate, so they grow by what the resampler delivered,
    // not by the 480 fed in.
    EXPECT_EQ(e.s()->samples_owed - 1728, added);
}

TEST(Encode, StartStreamResetsCountersAndNogapKeepsTheSignal) {
    encoder e;
    ASSERT_NE(e.cfg, nullptr);
    std::vector<unsigned char> out(65536);
    ASSERT_GT(feed(e.cfg, 4000, out.data(), 0), 0);
    ASSERT_EQ(e.cfg->frames_encoded, 3);  // at 2832, 2832 and 2224 buffered samples
    // A non-zero count here gives the later all-zero check something to detect.
    EXPECT_GT(e.s()->bitrate_mode_histogram[e.s()->bitrate_index][4], 0);
    // After three frames 528 + 4000 - 3 * 1152 = 1072 samples remain buffered; the gapless flush
    // must leave them, and the count owed, as they are.
    int buffered = e.s()->samples_buffered, owed = e.s()->samples_owed;
    float first = e.s()->frame_buffer[0][0];

    ASSERT_GE(virn_flush_nogap(e.cfg, out.data(), 0), 0);
    EXPECT_EQ(e.s()->samples_buffered, buffered);
    EXPECT_EQ(e.s()->samples_owed, owed);
    EXPECT_EQ(e.s()->frame_buffer[0][0], first);

    EXPECT_EQ(virn_start_stream(e.cfg), 0);
    EXPECT_EQ(e.cfg->frames_encoded, 0);
    for (auto& row : e.s()->bitrate_mode_histogram)
        for (int v : row) EXPECT_EQ(v, 0);
    EXPECT_EQ(e.s()->frame_init_done, 1);  // the next stream is not primed again
}

}  // namespace
