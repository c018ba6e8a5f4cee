// SPDX-License-Identifier: BSD-2-Clause
// The end of the stream: every input sample is encoded whatever the ratio of
// input and output rate, the header frame's delay and padding account for
// the frames exactly, and no call yields more than virn_max_output_bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mad_decode.h"
#include "record_helpers.h"
#include "signals.h"
#include "tag_stream.h"
#include "virn.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int LIBMAD_DELAY = 529;

// Output samples owed for inputs samples: one per output instant inside the
// input, counted here independently of the library.
long long owed_outputs(long long inputs, int input_rate, int output_rate) {
    long long n = inputs * output_rate / input_rate;
    if (n * input_rate < inputs * output_rate) ++n;
    return n;
}

// A mono sine at half scale from the first sample to the last (500 Hz, or
// an eighth of a low rate).
pcm_signal sine_to_the_end(int rate, size_t frames) {
    pcm_signal s;
    s.channels = 1;
    s.rate = rate;
    s.samples.resize(frames);
    const double hz = rate >= 4000 ? 500.0 : rate / 8.0;
    for (size_t i = 0; i < frames; ++i)
        s.samples[i] = static_cast<int16_t>(16384.0 * std::sin(2.0 * PI * hz * i / rate));
    return s;
}

struct info_fields {
    bool found = false;
    int delay = -1;
    int padding = -1;
};

// Delay and padding of the Xing/Info frame at the start of the file, read
// from the bytes: the tag's 12-bit fields after the four flagged blocks.
info_fields read_header_frame(const std::vector<uint8_t>& bytes) {
    info_fields f;
    for (size_t at = 0; at + 160 < bytes.size() && at < 200; ++at) {
        if (std::memcmp(&bytes[at], "Info", 4) != 0 && std::memcmp(&bytes[at], "Xing", 4) != 0)
            continue;
        if (read_be32(&bytes[at + 4]) != 15) return f;
        const uint8_t* p = &bytes[at + 8 + 4 + 4 + 100 + 4];
        f.found = true;
        f.delay = p[21] * 16 + p[22] / 16;
        f.padding = (p[22] & 15) * 256 + p[23];
        return f;
    }
    return f;
}

struct rate_pair {
    int input_rate;
    int output_rate;
};

std::vector<rate_pair> every_pair() {
    const int inputs[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000};
    const int outputs[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    std::vector<rate_pair> pairs;
    for (int in : inputs)
        for (int out : outputs) pairs.push_back({in, out});
    // The widest ratios the resampler serves, both ways.
    pairs.push_back({500, 8000});
    pairs.push_back({768000, 48000});
    return pairs;
}

class GaplessLength : public ::testing::TestWithParam<rate_pair> {};

TEST_P(GaplessLength, HeaderFrameAccountsForEveryInputSample) {
    const rate_pair rates = GetParam();
    // An odd length, so that no ratio divides it evenly.
    const size_t inputs = static_cast<size_t>(rates.input_rate) * 3 / 10 + 37;
    const pcm_signal in = sine_to_the_end(rates.input_rate, inputs);
    tagged_stream t = encode_tagged(in, [&](virn_config* cfg) {
        virn_set_output_rate(cfg, rates.output_rate);
        virn_set_cbr_kbps(cfg, 64);
    });
    ASSERT_GT(t.frames, 0);
    const int fs = rates.output_rate <= 24000 ? 576 : 1152;
    const long long outputs =
        owed_outputs(static_cast<long long>(inputs), rates.input_rate, rates.output_rate);

    info_fields info = read_header_frame(t.bytes);
    ASSERT_TRUE(info.found);
    EXPECT_EQ(info.delay + outputs + info.padding, static_cast<long long>(t.frames) * fs)
        << "delay " << info.delay << " padding " << info.padding << " frames " << t.frames;

    mad_result mad = mad_decode(t.bytes);
    EXPECT_EQ(mad.errors, 0);
    EXPECT_EQ(mad.frames, t.frames + 1);  // the header frame decodes as one more
    ASSERT_EQ(mad.rate, rates.output_rate);
    // Aligned: decoded sample skip + i is output sample i.
    const long long skip = fs + info.delay + LIBMAD_DELAY;
    ASSERT_GE(static_cast<long long>(mad.pcm[0].size()), skip + outputs);
    // The last 10 ms of the input are there at full level.
    const long long window = rates.output_rate / 100;
    double energy = 0.0;
    for (long long i = outputs - window; i < outputs; ++i) {
        double v = mad.pcm[0][static_cast<size_t>(skip + i)];
        energy += v * v;
    }
    const double rms = std::sqrt(energy / window);
    EXPECT_GT(rms, 0.25) << "tail RMS " << rms << " (the sine's is 0.35)";
}

std::string pair_name(const ::testing::TestParamInfo<rate_pair>& info) {
    return std::to_string(info.param.input_rate) + "_to_" + std::to_string(info.param.output_rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, GaplessLength, ::testing::ValuesIn(every_pair()), pair_name);

// A record resolved for the given rates, or null.
record_ptr resolved(int input_rate, int output_rate, int kbps, bool free_format = false,
                    int channels = 2) {
    record_ptr cfg(virn_create());
    if (!cfg) return cfg;
    virn_set_input_rate(cfg.get(), input_rate);
    virn_set_output_rate(cfg.get(), output_rate);
    virn_set_channel_count(cfg.get(), channels);
    virn_set_cbr_kbps(cfg.get(), kbps);
    virn_set_free_format(cfg.get(), free_format ? 1 : 0);
    virn_set_write_info_tag(cfg.get(), 0);
    cfg->error_callback = capture;
    if (virn_resolve_params(cfg.get()) != 0) cfg.reset();
    return cfg;
}

TEST(OutputBound, NoCallYieldsMoreThanTheBound) {
    struct {
        int input_rate, output_rate, kbps;
        bool free_format;
    } cases[] = {
        {8000, 48000, 320, false},   // upsampling: the flush once ran on
        {48000, 8000, 64, false},    // downsampling: the flush once stopped early
        {44100, 44100, 320, false},  // no resampling
        {8000, 8000, 640, true},     // free format: the largest frames there are
        {500, 8000, 640, true},      // the widest upsampling ratio
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.input_rate) + " -> " + std::to_string(c.output_rate) + " " +
                     std::to_string(c.kbps));
        record_ptr cfg = resolved(c.input_rate, c.output_rate, c.kbps, c.free_format);
        ASSERT_TRUE(cfg) << captured;
        const int sizes[] = {1, 4000, 577, 1152, 9000, 33};
        uint32_t seed = 7;
        std::vector<unsigned char> out;
        for (int n : sizes) {
            std::vector<int32_t> l(n), r(n);
            for (int i = 0; i < n; ++i) {
                seed = seed * 1664525u + 1013904223u;
                l[i] = static_cast<int32_t>(seed);
                r[i] = static_cast<int32_t>(seed ^ 0x5A5A5A5Au);
            }
            int bound = virn_max_output_bytes(cfg.get(), n);
            ASSERT_GT(bound, 0);
            out.assign(static_cast<size_t>(bound), 0);
            int bytes = virn_encode_int(cfg.get(), l.data(), r.data(), n, out.data(), bound);
            ASSERT_GE(bytes, 0) << "call of " << n << ", bound " << bound;
            EXPECT_LE(bytes, bound);
        }
        int bound = virn_max_output_bytes(cfg.get(), 0);
        out.assign(static_cast<size_t>(bound), 0);
        int bytes = virn_flush(cfg.get(), out.data(), bound);
        ASSERT_GE(bytes, 0) << "bound " << bound;
        EXPECT_LE(bytes, bound);
    }
}

TEST(OutputBound, UnresolvedOrNullRecord) {
    EXPECT_EQ(virn_max_output_bytes(nullptr, 100), -3);
    record_ptr cfg(virn_create());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(virn_max_output_bytes(cfg.get(), 100), -3);
}

TEST(HeaderFrame, RewriteReportsAStreamItCannotRead) {
    for (const char* mode : {"wb", "wb+"}) {
        SCOPED_TRACE(mode);
        record_ptr cfg(virn_create());
        ASSERT_TRUE(cfg);
        virn_set_channel_count(cfg.get(), 1);
        ASSERT_EQ(virn_resolve_params(cfg.get()), 0);
        std::vector<int32_t> samples(44100, 1 << 24);
        std::vector<unsigned char> out(1 << 20);
        int bytes = virn_encode_int(cfg.get(), samples.data(), nullptr, 44100, out.data(), 0);
        ASSERT_GT(bytes, 0);
        int flushed = virn_flush(cfg.get(), out.data() + bytes, 0);
        ASSERT_GT(flushed, 0);
        char name[] = "/tmp/virn_info_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        FILE* file = std::fopen(name, mode);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(out.data(), 1, bytes + flushed, file),
                  static_cast<size_t>(bytes + flushed));
        // A stream opened for writing only cannot be read back: -1, never a
        // silent broken header frame.
        EXPECT_EQ(virn_write_info_tag(cfg.get(), file), std::strcmp(mode, "wb") == 0 ? -1 : 0);
        std::fclose(file);
        std::remove(name);
    }
}

TEST(InputRates, OutsideTheResamplersReachAreRefusedByName) {
    const int refused[] = {1, 10, 100, 499, 768001, 1000000000};
    for (int rate : refused) {
        captured.clear();
        record_ptr cfg(virn_create());
        ASSERT_TRUE(cfg);
        cfg->error_callback = capture;
        virn_set_input_rate(cfg.get(), rate);
        virn_set_channel_count(cfg.get(), 1);
        EXPECT_EQ(virn_resolve_params(cfg.get()), -1) << rate;
        EXPECT_NE(captured.find("Input sample rate " + std::to_string(rate) + " Hz"),
                  std::string::npos)
            << captured;
        EXPECT_NE(captured.find(" Hz can"), std::string::npos) << captured;
    }
}

}  // namespace
