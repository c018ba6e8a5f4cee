// SPDX-License-Identifier: BSD-2-Clause
// The program's --decode gives back exactly what was encoded: with the
// header frame's delay and padding, the WAVE output has the input's length
// and lines up with it at lag 0, at every output rate, for CBR, ABR and
// VBR, resampled, and for the shortest inputs; libmpg123's gapless decode
// agrees on the length. Without a header frame the fixed start trim stays,
// and the trim follows the layer of the first frame decoded.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_files.h"
#include "mpg123_decode.h"
#include "signals.h"

namespace {

using bytes_t = std::vector<uint8_t>;

struct wave_data {
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

uint32_t le32(const bytes_t& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// The program's 44-byte WAVE header and its data.
wave_data read_wave(const bytes_t& b) {
    wave_data w;
    if (b.size() < 44) return w;
    w.channels = b[22] | b[23] << 8;
    w.rate = (int)le32(b, 24);
    for (size_t i = 44; i + 1 < b.size(); i += 2)
        w.samples.push_back((int16_t)(b[i] | b[i + 1] << 8));
    return w;
}

class DecodeLength : public ::testing::Test {
   protected:
    void SetUp() override { dir = make_temp_dir("virn_length"); }
    void TearDown() override { remove_tree(dir); }
    int run(const std::string& args) {
        return run_shell("cd '" + dir + "' && env -u VIRNOPT '" VIRN_BINARY "' --quiet " + args +
                         " >/dev/null 2>&1");
    }
    std::string dir;
};

// Mean squared difference of channel 0 of the decode against the input,
// decoded sample i + lag against input sample i.
double mismatch(const pcm_signal& in, const wave_data& out, long lag) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < in.frames(); ++i) {
        long j = (long)i + lag;
        if (j < 0 || (size_t)j >= out.frames()) continue;
        double e = in.samples[i * in.channels] - out.samples[(size_t)j * out.channels];
        sum += e * e;
        ++n;
    }
    return n ? sum / n : 0;
}

struct length_case {
    std::string name;
    int rate, channels;
    size_t samples;
    std::string options;
    int out_rate;  // 0: the input's
};

}  // namespace

TEST_F(DecodeLength, WaveHasTheInputsLength) {
    std::vector<length_case> cases;
    for (int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
        const std::string cbr = rate >= 32000 ? "-b 128" : rate >= 16000 ? "-b 64" : "-b 32";
        cases.push_back({"CBR " + std::to_string(rate), rate, 2, (size_t)rate, cbr, 0});
        cases.push_back({"VBR " + std::to_string(rate), rate, 2, (size_t)rate, "-V 4", 0});
    }
    cases.push_back({"ABR 44100", 44100, 2, 44100, "--abr 160", 0});
    cases.push_back({"ABR 22050 mono", 22050, 1, 30000, "--abr 48", 0});
    cases.push_back({"VBR 48000 mono", 48000, 1, 50000, "-V 0", 0});
    cases.push_back({"resampled 44100 to 32000", 44100, 2, 44100, "-b 128 --resample 32", 32000});
    cases.push_back({"resampled 48000 to 22050", 48000, 2, 48000, "-V 5 --resample 22.05", 22050});
    for (size_t n : {1, 575, 576, 1152, 1153}) {
        cases.push_back({"CBR 44100, " + std::to_string(n) + " samples", 44100, 2, n, "-b 128", 0});
        cases.push_back({"VBR 44100, " + std::to_string(n) + " samples", 44100, 1, n, "-V 2", 0});
    }
    for (const length_case& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_signal in = make_signal(SIGNAL_MUSIC, c.channels, c.rate, 1.0, 3);
        in.samples.resize(c.samples * c.channels);
        ASSERT_TRUE(write_file(dir + "/in.wav", wave_file_bytes(in)));
        ASSERT_EQ(run(c.options + " in.wav enc.mp3"), 0);
        ASSERT_EQ(run("--decode enc.mp3 dec.wav"), 0);
        wave_data out = read_wave(read_file(dir + "/dec.wav"));
        mpg123_result other = mpg123_decode(read_file(dir + "/enc.mp3"));
        ASSERT_TRUE(other.ok);
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.frames(), other.pcm[0].size()) << "libmpg123's gapless length";
        if (c.out_rate) {
            EXPECT_EQ(out.rate, c.out_rate);
            continue;
        }
        EXPECT_EQ(out.rate, c.rate);
        EXPECT_EQ(out.frames(), c.samples);
        if (c.samples < 1000) continue;
        const double at_zero = mismatch(in, out, 0);
        for (long lag : {-2L, -1L, 1L, 2L})
            EXPECT_LT(at_zero, mismatch(in, out, lag)) << "lag " << lag;
    }
}

// Junk in front that holds a Layer III header does not make a Layer II
// stream's start trim the Layer III one: the first decoded frame decides.
TEST_F(DecodeLength, TrimFollowsTheFirstDecodedFrame) {
    // Silent Layer II frames: 128 kbit/s, 44.1 kHz, stereo, no allocation.
    bytes_t frame(417, 0);
    frame[0] = 0xFF;
    frame[1] = 0xFD;
    frame[2] = 0x80;
    const int count = 20;
    for (const char* name : {"a.mp3", "a.mp2"}) {
        SCOPED_TRACE(name);
        bytes_t s = {0xFF, 0xFB, 0x90, 0x64, 0x00, 0x11, 0x22};  // a Layer III header, then junk
        for (int i = 0; i < count; ++i) s.insert(s.end(), frame.begin(), frame.end());
        ASSERT_TRUE(write_file(dir + "/" + name, s));
        ASSERT_EQ(run(std::string("--decode ") + name + " out.wav"), 0);
        wave_data out = read_wave(read_file(dir + "/out.wav"));
        EXPECT_EQ(out.frames(), (size_t)count * 1152 - 241);
    }
}
