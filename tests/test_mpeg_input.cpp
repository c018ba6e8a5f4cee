// SPDX-License-Identifier: BSD-2-Clause
// MPEG input and decode mode: the first-frame search, frames handed to the
// encoder, the WAVE writer, the delay skipped by --decode, and whole runs of
// the program. Reference samples come from the library's decoder entry
// points, so the checks hold for any decoder behind them; the comparisons
// with the original audio need a real decoder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "input.h"
#include "mad_decode.h"
#include "mpeg_input.h"
#include "signals.h"

namespace {

using bytes_t = std::vector<uint8_t>;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint32_t le32_at(const bytes_t& b, size_t at) {
    return get_le32(&b[at]);
}
uint16_t le16_at(const bytes_t& b, size_t at) {
    return static_cast<uint16_t>(get_le16(&b[at]));
}

// A CBR Layer III stream of the signal from the library, without a header frame.
bytes_t encode_stream(const pcm_signal& in, int kbps) {
    virn_config* cfg = virn_create();
    virn_set_input_rate(cfg, in.rate);
    virn_set_channel_count(cfg, in.channels);
    virn_set_cbr_kbps(cfg, kbps);
    virn_set_write_info_tag(cfg, 0);
    EXPECT_EQ(virn_resolve_params(cfg), 0);
    bytes_t stream;
    std::vector<unsigned char> out(16384);
    std::vector<int32_t> left(1152), right(1152);
    for (size_t pos = 0; pos < in.frames(); pos += 1152) {
        int n = static_cast<int>(std::min<size_t>(1152, in.frames() - pos));
        for (int i = 0; i < n; ++i) {
            left[i] = in.samples[(pos + i) * in.channels] * 65536;
            right[i] = in.channels > 1 ? in.samples[(pos + i) * in.channels + 1] * 65536 : 0;
        }
        int got = virn_encode_int(cfg, left.data(), right.data(), n, out.data(), (int)out.size());
        EXPECT_GE(got, 0);
        stream.insert(stream.end(), out.begin(), out.begin() + std::max(got, 0));
    }
    int got = virn_flush(cfg, out.data(), (int)out.size());
    stream.insert(stream.end(), out.begin(), out.begin() + std::max(got, 0));
    virn_destroy(cfg);
    return stream;
}

// All samples the library's decoder delivers for the stream, per channel.
struct decoded_audio {
    int channels = 0;
    int rate = 0;
    std::vector<int16_t> pcm[2];
    size_t frames() const { return pcm[0].size(); }
};

decoded_audio reference_decode(const bytes_t& stream) {
    decoded_audio d;
    mp3_stream_info info{};
    int16_t left[1152], right[1152];
    virn_decode_init();
    int n = virn_decode_frame_headers(stream.data(), (int)stream.size(), left, right, &info);
    // Calls without new input go on with what is queued; a few in a row
    // without samples mean it is used up.
    for (int idle = 0; idle < 4 && n >= 0;) {
        if (n > 0) {
            idle = 0;
            d.channels = info.channels;
            d.rate = info.sample_rate;
            d.pcm[0].insert(d.pcm[0].end(), left, left + n);
            if (info.channels == 2)
                d.pcm[1].insert(d.pcm[1].end(), right, right + n);
            else
                d.pcm[1].resize(d.pcm[0].size(), 0);
        } else {
            ++idle;
        }
        n = virn_decode_frame_headers(nullptr, 0, left, right, &info);
    }
    return d;
}

// Interleaved 16-bit little-endian bytes of the reference from sample skip on.
bytes_t interleaved_bytes(const decoded_audio& d, size_t skip, bool big_endian = false) {
    bytes_t out;
    for (size_t i = skip; i < d.frames(); ++i)
        for (int ch = 0; ch < d.channels; ++ch) {
            uint16_t v = static_cast<uint16_t>(d.pcm[ch][i]);
            out.push_back(big_endian ? v >> 8 : v & 0xFF);
            out.push_back(big_endian ? v & 0xFF : v >> 8);
        }
    return out;
}

// A Layer III header frame ("Info") for 128 kbit/s 44.1 kHz MPEG-1 stereo
// with a frame count and the given delay and padding.
bytes_t info_frame(int frames, int delay, int padding) {
    bytes_t f(417, 0);
    const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x44};
    memcpy(f.data(), header, 4);
    const size_t o = 36;
    memcpy(&f[o], "Info", 4);
    f[o + 7] = 15;
    f[o + 8] = (frames >> 24) & 0xFF;
    f[o + 9] = (frames >> 16) & 0xFF;
    f[o + 10] = (frames >> 8) & 0xFF;
    f[o + 11] = frames & 0xFF;
    f[o + 141] = (delay >> 4) & 0xFF;
    f[o + 142] = ((delay & 15) << 4) | ((padding >> 8) & 15);
    f[o + 143] = padding & 0xFF;
    return f;
}

// Frames of the given header whose bodies are zeros: Layers I and II code
// silence that way.
bytes_t zero_frames(const uint8_t header[4], size_t frame_bytes, int count) {
    bytes_t s;
    for (int i = 0; i < count; ++i) {
        s.insert(s.end(), header, header + 4);
        s.insert(s.end(), frame_bytes - 4, 0);
    }
    return s;
}

// Standard error of this process into a file for the life of the record.
struct stderr_capture {
    int saved = -1;
    std::string path;
    stderr_capture() {
        char pattern[] = "/tmp/virn_mpeg_err_XXXXXX";
        int fd = mkstemp(pattern);
        path = pattern;
        fflush(stderr);
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    std::string text() {
        fflush(stderr);
        return slurp(path);
    }
    ~stderr_capture() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        unlink(path.c_str());
    }
};

std::string messages;
int fatal_status = 0;
void record_message(const char* text) {
    messages += text;
}
void record_fatal(int status) {
    fatal_status = status;
}

class MpegInput : public ::testing::Test {
   protected:
    void SetUp() override {
        char pattern[] = "/tmp/virn_mpeg_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        frontend = frontend_settings{};
        messages.clear();
        fatal_status = 0;
        previous_hooks = set_input_hooks({record_message, record_fatal});
        cfg = virn_create();
    }
    void TearDown() override {
        close_input();
        virn_destroy(cfg);
        set_input_hooks(previous_hooks);
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    FILE* open_as(const std::string& name, const bytes_t& bytes, input_kind kind) {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
        frontend.kind = kind;
        return open_input_file(cfg, path(name).c_str());
    }

    std::string dir;
    virn_config* cfg = nullptr;
    input_hooks previous_hooks{};
};

TEST(WaveHeader, Layout) {
    struct header_case {
        uint32_t length;
        int rate, channels;
    };
    const header_case cases[] = {{0, 44100, 2}, {0x7FFFFFFF, 8000, 1}, {123456, 48000, 2}};
    for (const header_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        FILE* f = tmpfile();
        ASSERT_EQ(write_wave_header(f, c.length, c.rate, c.channels, 16), 0);
        bytes_t h(64);
        rewind(f);
        h.resize(fread(h.data(), 1, h.size(), f));
        fclose(f);
        ASSERT_EQ(h.size(), 44u);
        EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RIFF");
        EXPECT_EQ(le32_at(h, 4), c.length + 36);
        EXPECT_EQ(std::string(h.begin() + 8, h.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le32_at(h, 16), 16u);
        EXPECT_EQ(le16_at(h, 20), 1);
        EXPECT_EQ(le16_at(h, 22), c.channels);
        EXPECT_EQ(le32_at(h, 24), (uint32_t)c.rate);
        EXPECT_EQ(le32_at(h, 28), (uint32_t)(c.rate * c.channels * 2));
        EXPECT_EQ(le16_at(h, 32), c.channels * 2);
        EXPECT_EQ(le16_at(h, 34), 16);
        EXPECT_EQ(std::string(h.begin() + 36, h.begin() + 40), "data");
        EXPECT_EQ(le32_at(h, 40), c.length);
    }
}

TEST(WaveHeader, StreamErrorIsReported) {
    FILE* f = fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_wave_header(f, 0, 44100, 2, 16), -1);
    fclose(f);
}

TEST(PlausibleHeader, Cases) {
    struct header_case {
        uint8_t b[4];
        bool plausible;
        const char* what;
    };
    const header_case cases[] = {
        {{0xFF, 0xFB, 0x90, 0x44}, true, "Layer III 128 kbit/s 44.1 kHz"},
        {{0xFF, 0xF3, 0x40, 0xC0}, true, "MPEG-2 Layer III mono"},
        {{0xFF, 0xE3, 0x40, 0xC0}, true, "MPEG-2.5 Layer III"},
        {{0xFE, 0xFB, 0x90, 0x44}, false, "first byte not 0xFF"},
        {{0xFF, 0xDB, 0x90, 0x44}, false, "sync incomplete"},
        {{0xFF, 0xEB, 0x90, 0x44}, false, "reserved version"},
        {{0xFF, 0xF9, 0x90, 0x44}, false, "reserved layer"},
        {{0xFF, 0xFB, 0xF0, 0x44}, false, "bitrate index 15"},
        {{0xFF, 0xFB, 0x9C, 0x44}, false, "reserved sampling frequency"},
        {{0xFF, 0xFD, 0xB0, 0xC0}, false, "Layer II 224 kbit/s mono"},
        {{0xFF, 0xFD, 0xB0, 0x00}, true, "Layer II 224 kbit/s stereo"},
        {{0xFF, 0xFD, 0x10, 0xC0}, true, "Layer II 32 kbit/s mono"},
        {{0xFF, 0xFD, 0x10, 0x40}, false, "Layer II 32 kbit/s joint stereo"},
        {{0xFF, 0xFD, 0x40, 0x80}, true, "Layer II 64 kbit/s dual channel"},
        {{0xFF, 0xFF, 0xB0, 0xC0}, true, "Layer I 224 kbit/s mono"},
    };
    for (const header_case& c : cases) EXPECT_EQ(plausible_mpeg_header(c.b), c.plausible) << c.what;
}

// A 48 kHz mono Layer I header right after the block: taken as the start it
// would describe the stream as 48 kHz mono.
TEST_F(MpegInput, AlbumIdBlockIsSkipped) {
    pcm_signal in = make_signal(SIGNAL_SINE, 2, 44100, 0.5);
    bytes_t file = {'A', 'i', 'D', 1, 16, 0, 0xFF, 0xFF, 0x94, 0xC0, 0, 0, 0, 0, 0, 0};
    bytes_t stream = encode_stream(in, 128);
    file.insert(file.end(), stream.begin(), stream.end());
    stderr_capture err;
    ASSERT_NE(open_as("a.mp3", file, INPUT_MP3), nullptr);
    EXPECT_NE(err.text().find("Album ID found.  length=16 \n"), std::string::npos);
    EXPECT_EQ(virn_get_channel_count(cfg), 2);
    EXPECT_EQ(virn_get_input_rate(cfg), 44100);
}

// Garbage and a Layer II header that is not allowed (224 kbit/s in mono)
// come before the first frame; a decoder started there would see a mono stream.
TEST_F(MpegInput, GarbageAndForbiddenLayer2HeaderAreSkipped) {
    pcm_signal in = make_signal(SIGNAL_SINE, 2, 44100, 0.5);
    bytes_t file = {0x00, 0x12, 0xFF, 0x00, 0xFF, 0xFD, 0xB0, 0xC0, 0x55, 0xFF};
    bytes_t stream = encode_stream(in, 128);
    file.insert(file.end(), stream.begin(), stream.end());
    ASSERT_NE(open_as("a.mp3", file, INPUT_MP3), nullptr);
    EXPECT_EQ(open_mpeg_reader()->info.channels, 2);
    EXPECT_EQ(virn_get_channel_count(cfg), 2);
    EXPECT_EQ(virn_get_input_rate(cfg), 44100);
    EXPECT_EQ(messages, "");
}

TEST_F(MpegInput, InputWithoutFramesFailsToOpen) {
    const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x44};
    const bytes_t files[] = {{}, bytes_t(1000, 0), bytes_t(header, header + 4), {'A', 'i', 'D', 1}};
    for (const bytes_t& file : files) {
        SCOPED_TRACE(std::to_string(file.size()) + " bytes");
        messages.clear();
        fatal_status = 0;
        EXPECT_EQ(open_as("e.mp3", file, INPUT_MP3), nullptr);
        EXPECT_EQ(messages, path("e.mp3") +
                                ": no MPEG audio found\nError reading headers in mp3 input file " +
                                path("e.mp3") + ".\n");
        EXPECT_EQ(fatal_status, 1);
    }
}

// Without a frame count the length is estimated from the file size and the
// bitrate: size * 8 / (1000 * kbit/s) seconds.
TEST_F(MpegInput, OpenDescribesTheStreamAndEstimatesItsLength) {
    struct stream_case {
        int channels, rate, kbps, samples_per_frame;
    };
    const stream_case cases[] = {{2, 44100, 128, 1152}, {1, 22050, 64, 576}, {1, 8000, 16, 576}};
    for (const stream_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        pcm_signal in = make_signal(SIGNAL_SINE, c.channels, c.rate, 1.0);
        bytes_t stream = encode_stream(in, c.kbps);
        FILE* f = open_as("s.mp3", stream, INPUT_MP3);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(virn_get_channel_count(cfg), c.channels);
        EXPECT_EQ(virn_get_input_rate(cfg), c.rate);
        EXPECT_EQ(open_mpeg_reader()->info.samples_per_frame, c.samples_per_frame);
        EXPECT_EQ(open_mpeg_reader()->info.bitrate_kbps, c.kbps);
        uint32_t expected = (uint32_t)(stream.size() * 8.0 / (1000.0 * c.kbps) * c.rate);
        EXPECT_EQ(virn_get_sample_count(cfg), expected);
        EXPECT_EQ((uint32_t)open_mpeg_reader()->info.total_samples, expected);
        fclose(f);
        open_input()->stream = nullptr;
    }
}

// The frames reach the encoder as the decoder delivers them, 16-bit samples
// in the top of 32 bits; a mono stream's second channel is zeros.
TEST_F(MpegInput, FramesReachTheEncoderAsDecoded) {
    for (int channels : {2, 1}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        pcm_signal in = make_signal(SIGNAL_MUSIC, channels, 44100, 1.0, 3);
        bytes_t stream = encode_stream(in, 128);
        decoded_audio ref = reference_decode(stream);
        ASSERT_GT(ref.frames(), 0u);
        FILE* f = open_as("m.mp3", stream, INPUT_MP3);
        ASSERT_NE(f, nullptr);
        static int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
        buffer[1][0] = 12345;
        size_t at = 0;
        bool same = true;
        int n;
        while ((n = read_frame_samples(open_input(), cfg, buffer)) > 0) {
            ASSERT_LE(at + n, ref.frames());
            for (int i = 0; i < n; ++i, ++at) {
                same &= buffer[0][i] == ref.pcm[0][at] * 65536;
                same &= buffer[1][i] == (channels == 2 ? ref.pcm[1][at] * 65536 : 0);
            }
        }
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(same);
        EXPECT_EQ(at, ref.frames());
        EXPECT_EQ(open_input()->samples_read_total, at);
        EXPECT_EQ(messages, "");
        fclose(f);
        open_input()->stream = nullptr;
    }
}

// A stream that changes its channel count or rate in the middle: the frames
// after the change come with a warning each (when the decoder delivers them).
TEST_F(MpegInput, ChangedChannelsOrRateAreReported) {
    struct change_case {
        int channels2, rate2;
        const char* warning;
    };
    const change_case cases[] = {
        {1, 44100, "Error: number of channels has changed in MP3 file - not supported\n"},
        {2, 48000, "Error: sample frequency has changed in MP3 file - not supported\n"},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.warning);
        bytes_t file = encode_stream(make_signal(SIGNAL_SINE, 2, 44100, 0.5), 128);
        bytes_t second = encode_stream(make_signal(SIGNAL_SINE, c.channels2, c.rate2, 0.5), 128);
        file.insert(file.end(), second.begin(), second.end());
        FILE* f = open_as("c.mp3", file, INPUT_MP3);
        ASSERT_NE(f, nullptr);
        static int16_t buffer[2][SAMPLE_BUFFER_SAMPLES];
        // Every delivered frame whose channel count or rate differs from the
        // input's gets its own message. (At such a splice the decoder, locked
        // to the first stream's header, may also resync into the second
        // stream's data, so the frames are counted by what they report.)
        int channel_changes = 0, rate_changes = 0, changed_frames = 0;
        stderr_capture err;
        while (input_read16(open_input(), cfg, buffer) > 0) {
            bool channels_differ = open_mpeg_reader()->info.channels != 2;
            bool rate_differs = open_mpeg_reader()->info.sample_rate != 44100;
            channel_changes += channels_differ;
            rate_changes += rate_differs;
            changed_frames += channels_differ || rate_differs;
            if (open_mpeg_reader()->info.channels == 1) {
                bool zeros = true;
                for (int i = 0; i < open_mpeg_reader()->info.samples_per_frame; ++i)
                    zeros &= buffer[1][i] == 0;
                EXPECT_TRUE(zeros) << "the right channel of a mono frame";
            }
        }
        std::string text = err.text();
        auto count = [&](const char* message) {
            size_t n = 0;
            for (size_t at = text.find(message); at != std::string::npos;
                 at = text.find(message, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count(cases[0].warning), (size_t)channel_changes);
        EXPECT_EQ(count(cases[1].warning), (size_t)rate_changes);
        EXPECT_GT(count(c.warning), 0u);
        EXPECT_GT(changed_frames, 0);
        fclose(f);
        open_input()->stream = nullptr;
    }
}

// Whole runs of the program.
class DecodeRun : public ::testing::Test {
   protected:
    struct run_result {
        int status;
        std::string err;
    };
    void SetUp() override {
        char pattern[] = "/tmp/virn_decode_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Runs the program in the fixture directory; standard output goes
    // through a pipe into stdout_name when one is given.
    run_result run(const std::string& args, const std::string& stdout_name = "") {
        std::string out = stdout_name.empty() ? "/dev/null" : stdout_name;
        std::string command = "cd '" + dir + "' && env -u VIRNOPT '" VIRN_BINARY "' " + args +
                              " 2>.err | cat > '" + out + "'; exit \\${PIPESTATUS[0]}";
        int raw = system(("bash -c \"" + command + "\"").c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(path(".err"))};
    }
    bytes_t file(const std::string& name) const { return read_file(path(name)); }

    std::string dir;
};

// The WAVE output: a header whose lengths match the data, and the data equal
// to the decoder's samples from the skipped count on.
void expect_wave_output(const bytes_t& wav, const decoded_audio& ref, size_t skip, int rate) {
    ASSERT_GE(wav.size(), 44u);
    ASSERT_GT(ref.frames(), skip);
    bytes_t data(wav.begin() + 44, wav.end());
    EXPECT_EQ(le32_at(wav, 40), data.size());
    EXPECT_EQ(le32_at(wav, 4), data.size() + 36);
    EXPECT_EQ(le16_at(wav, 22), ref.channels);
    EXPECT_EQ(le32_at(wav, 24), (uint32_t)rate);
    EXPECT_TRUE(data == interleaved_bytes(ref, skip)) << "data of " << data.size() << " bytes";
}

// The skip is the encoder delay (576 without a tag) or the given delay, plus
// the Layer III decoder delay of 529; a given 0 counts as none.
TEST_F(DecodeRun, Layer3SkipsEncoderAndDecoderDelay) {
    for (int channels : {2, 1}) {
        bytes_t stream = encode_stream(make_signal(SIGNAL_MUSIC, channels, 44100, 1.0), 128);
        write_file(path("a.mp3"), stream);
        decoded_audio ref = reference_decode(stream);
        struct skip_case {
            const char* options;
            size_t skip;
        };
        const skip_case cases[] = {{"", 1105},
                                   {"--decode-mp3delay 0", 1105},
                                   {"--decode-mp3delay 100", 629},
                                   {"--decode-mp3delay 2000", 2529}};
        for (const skip_case& c : cases) {
            SCOPED_TRACE(std::string(c.options) + ", " + std::to_string(channels) + " channels");
            run_result r = run(std::string("--decode ") + c.options + " a.mp3");
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.err.find("\rinput:  a.mp3  (44.1 kHz, " + std::to_string(channels) +
                                 (channels == 1 ? " channel, " : " channels, ") +
                                 "MPEG-1 Layer III)\noutput: a.mp3.wav  (16 bit, Microsoft "
                                 "WAVE)\nskipping initial " +
                                 std::to_string(c.skip) + " samples (encoder+decoder delay)\n"),
                      std::string::npos)
                << r.err;
            expect_wave_output(file("a.mp3.wav"), ref, c.skip, 44100);
        }
    }
}

// A header frame's recorded delay replaces the default one; the frame itself
// yields no samples.
TEST_F(DecodeRun, DelayFromTheHeaderFrame) {
    bytes_t audio = encode_stream(make_signal(SIGNAL_SINE, 2, 44100, 1.0), 128);
    for (int delay : {576, 1000, 0}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        bytes_t stream = info_frame(40, delay, 300);
        stream.reserve(stream.size() + audio.size());
        stream.insert(stream.end(), audio.begin(), audio.end());
        write_file(path("t.mp3"), stream);
        run_result r = run("--decode t.mp3 t.wav");
        EXPECT_EQ(r.status, 0);
        std::string skip = std::to_string(delay + 529);
        EXPECT_NE(r.err.find("skipping initial " + skip + " samples"), std::string::npos) << r.err;
        expect_wave_output(file("t.wav"), reference_decode(stream), delay + 529, 44100);
    }
}

// Layers I and II skip their decoder delay of 241 plus a given delay.
TEST_F(DecodeRun, Layer1And2SkipTheirDecoderDelay) {
    const uint8_t layer2[4] = {0xFF, 0xFD, 0x80, 0x00};  // 128 kbit/s, 44.1 kHz, stereo
    const uint8_t layer1[4] = {0xFF, 0xFF, 0x40, 0x00};  // 128 kbit/s, 44.1 kHz, stereo
    write_file(path("s.mp2"), zero_frames(layer2, 417, 20));
    write_file(path("s.mp1"), zero_frames(layer1, 136, 40));
    struct layer_case {
        const char* args;
        const char* input;
        const char* output;
        const char* layer;
        size_t skip;
    };
    const layer_case cases[] = {
        {"--decode s.mp2", "s.mp2", "s.mp2.wav", "II", 241},
        {"--decode --decode-mp3delay 100 s.mp2 o.wav", "s.mp2", "o.wav", "II", 341},
        {"--decode s.mp1", "s.mp1", "s.mp1.wav", "I", 241},
        {"--decode --mp1input s.mp1 o.wav", "s.mp1", "o.wav", "I", 241},
    };
    for (const layer_case& c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find(std::string("MPEG-1 Layer ") + c.layer + ")\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("skipping initial " + std::to_string(c.skip) + " samples"),
                  std::string::npos)
            << r.err;
        expect_wave_output(file(c.output), reference_decode(file(c.input)), c.skip, 44100);
    }
}

// -t writes no header, the samples little-endian; with -x big-endian.
TEST_F(DecodeRun, HeaderlessOutput) {
    bytes_t stream = encode_stream(make_signal(SIGNAL_MUSIC, 2, 44100, 1.0), 128);
    write_file(path("a.mp3"), stream);
    decoded_audio ref = reference_decode(stream);
    EXPECT_EQ(run("--decode -t a.mp3 le.pcm").status, 0);
    EXPECT_TRUE(file("le.pcm") == interleaved_bytes(ref, 1105));
    EXPECT_EQ(run("--decode -t -x a.mp3 be.pcm").status, 0);
    EXPECT_TRUE(file("be.pcm") == interleaved_bytes(ref, 1105, true));
}

// Standard output through a pipe keeps the placeholder length 0x7FFFFFFF.
TEST_F(DecodeRun, StandardOutputKeepsThePlaceholderLength) {
    bytes_t stream = encode_stream(make_signal(SIGNAL_SINE, 2, 44100, 1.0), 128);
    write_file(path("a.mp3"), stream);
    run_result r = run("--decode a.mp3 -", "piped.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("output: <stdout>  (16 bit"), std::string::npos) << r.err;
    bytes_t wav = file("piped.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(le32_at(wav, 40), 0x7FFFFFFFu);
    EXPECT_EQ(le32_at(wav, 4), 0x7FFFFFFFu + 36);
    bytes_t data(wav.begin() + 44, wav.end());
    EXPECT_TRUE(data == interleaved_bytes(reference_decode(stream), 1105));
}

// Fewer samples than the skip: a header with length 0 and the message.
TEST_F(DecodeRun, NothingLeftAfterTheSkip) {
    bytes_t stream = encode_stream(make_signal(SIGNAL_SINE, 2, 44100, 0.01), 128);
    write_file(path("a.mp3"), stream);
    run_result r = run("--decode --decode-mp3delay 5000 a.mp3 a.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("WAVE file contains 0 PCM samples\n"), std::string::npos) << r.err;
    bytes_t wav = file("a.wav");
    ASSERT_EQ(wav.size(), 44u);
    EXPECT_EQ(le32_at(wav, 40), 0u);
}

// Decoding a PCM file copies its samples: nothing skipped.
TEST_F(DecodeRun, PcmInputIsCopied) {
    pcm_signal in = make_signal(SIGNAL_NOISE, 2, 32000, 0.3, 9);
    bytes_t wave = wave_file_bytes(in);
    write_file(path("p.wav"), wave);
    run_result r = run("--decode p.wav o.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("(32 kHz, 2 channels, Microsoft WAVE)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("skipping"), std::string::npos);
    bytes_t out = file("o.wav");
    ASSERT_GE(out.size(), 44u);
    bytes_t expected_data;
    for (int16_t s : in.samples) {
        expected_data.push_back(static_cast<uint16_t>(s) & 0xFF);
        expected_data.push_back(static_cast<uint16_t>(s) >> 8);
    }
    EXPECT_TRUE(bytes_t(out.begin() + 44, out.end()) == expected_data);
    EXPECT_EQ(le32_at(out, 40), expected_data.size());
}

// Long names move to their own line; --quiet leaves only the line end of the
// progress display.
TEST_F(DecodeRun, ReportLayout) {
    bytes_t stream = encode_stream(make_signal(SIGNAL_SINE, 1, 44100, 0.3), 64);
    const std::string long_in = "a_rather_long_input_name.mp3";  // 28 characters
    write_file(path(long_in), stream);
    run_result r = run("--decode " + long_in);
    EXPECT_NE(r.err.find("\rinput:  " + long_in + "\n\t(44.1 kHz, 1 channel, MPEG-1 Layer III)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("output: " + long_in + ".wav  (16 bit"), std::string::npos) << r.err;
    const std::string long_out = std::string(46, 'o');
    r = run("--decode " + long_in + " " + long_out);
    EXPECT_NE(r.err.find("output: " + long_out + "\n\t(16 bit"), std::string::npos) << r.err;
    r = run("--decode --quiet " + long_in + " q.wav");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("input:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("skipping"), std::string::npos) << r.err;
}

TEST_F(DecodeRun, BrokenMpegInputEndsTheRun) {
    write_file(path("x.mp3"), bytes_t(500, 0x11));
    run_result r = run("--decode x.mp3");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error reading headers in mp3 input file x.mp3.\n"), std::string::npos)
        << r.err;
}

// Encode with the program, decode with the program: the WAVE output lines up
// with the input sample for sample.
TEST_F(DecodeRun, EncodeThenDecodeMatchesTheInput) {
    for (int channels : {2, 1}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        pcm_signal in = make_signal(SIGNAL_SINE, channels, 44100, 2.0, 5);
        write_file(path("in.wav"), wave_file_bytes(in));
        ASSERT_EQ(run("-b 160 in.wav enc.mp3").status, 0);
        ASSERT_EQ(run("--decode enc.mp3 dec.wav").status, 0);
        bytes_t wav = file("dec.wav");
        ASSERT_GT(wav.size(), 44u);
        EXPECT_EQ(le16_at(wav, 22), channels);
        size_t frames = (wav.size() - 44) / (2 * channels);
        EXPECT_GE(frames, in.frames());
        EXPECT_LT(frames, in.frames() + 3 * 1152);
        for (int ch = 0; ch < channels; ++ch) {
            std::vector<float> decoded(frames);
            for (size_t i = 0; i < frames; ++i)
                decoded[i] = (int16_t)le16_at(wav, 44 + 2 * (i * channels + ch)) / 32768.0f;
            double snr = snr_db(in, ch, decoded, 0);
            EXPECT_GT(snr, 25.0) << "channel " << ch;
            EXPECT_LT(snr_db(in, ch, decoded, 1), snr);
            EXPECT_LT(snr_db(in, ch, decoded, -1), snr);
        }
    }
}

// MPEG input for encoding, by name and by --mp3input: the output takes the
// stream's rate and channels and holds its whole length.
TEST_F(DecodeRun, Mp3InputIsReencoded) {
    for (int channels : {2, 1}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        pcm_signal in = make_signal(SIGNAL_SINE, channels, 32000, 2.0, 5);
        bytes_t stream = encode_stream(in, 128);
        write_file(path("a.mp3"), stream);
        write_file(path("a.bin"), stream);
        decoded_audio ref = reference_decode(stream);
        ASSERT_EQ(run("-b 128 a.mp3").status, 0);
        ASSERT_EQ(run("-b 128 --mp3input a.bin b.mp3").status, 0);
        EXPECT_TRUE(file("a.mp3.mp3") == file("b.mp3"));
        mad_result d = mad_decode(file("b.mp3"));
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.channels, channels);
        EXPECT_EQ(d.rate, 32000);
        // The whole decoded input plus the encoder delay is in the output.
        EXPECT_GE(d.pcm[0].size(), ref.frames() + 576);
        // Two encoder and two decoder delays in tandem.
        for (int ch = 0; ch < channels; ++ch)
            EXPECT_GT(snr_db(in, ch, d.pcm[ch], 2 * (576 + 529)), 15.0) << "channel " << ch;
    }
}

// An ID3v2 tag of the given body padded to size bytes, by its syncsafe size.
bytes_t id3v2_tag(const bytes_t& body, size_t size) {
    bytes_t t = {'I', 'D', '3', 3, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7) t.push_back((size >> shift) & 0x7F);
    bytes_t b = body;
    b.resize(size, 0);
    t.insert(t.end(), b.begin(), b.end());
    return t;
}

// Four stray bytes that read as an 8 kHz mono header, and a picture tag
// that holds whole frames of another stream: the input is still the 44.1 kHz
// stereo stream behind them, with all its samples.
TEST_F(MpegInput, OnlyConfirmedHeadersSetTheFormat) {
    bytes_t stream = encode_stream(make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 3), 128);
    bytes_t other = encode_stream(make_signal(SIGNAL_NOISE, 1, 8000, 3.0, 4), 16);
    decoded_audio ref = reference_decode(stream);
    const struct {
        const char* name;
        bytes_t prefix;
    } cases[] = {{"junk header", {0xFF, 0xE3, 0x18, 0xC4}},
                 {"picture tag", id3v2_tag(other, 30000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t file = c.prefix;
        file.insert(file.end(), stream.begin(), stream.end());
        FILE* f = open_as("j.mp3", file, INPUT_MP3);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(virn_get_channel_count(cfg), 2);
        EXPECT_EQ(virn_get_input_rate(cfg), 44100);
        static int16_t buffer[2][SAMPLE_BUFFER_SAMPLES];
        std::vector<int16_t> left;
        int n;
        stderr_capture err;
        while ((n = input_read16(open_input(), cfg, buffer)) > 0)
            left.insert(left.end(), buffer[0], buffer[0] + n);
        EXPECT_TRUE(left == ref.pcm[0]) << left.size() << " samples of " << ref.frames();
        EXPECT_EQ(err.text().find("has changed"), std::string::npos) << err.text();
        fclose(f);
        open_input()->stream = nullptr;
    }
}

// Random bytes hold no MPEG audio: the input fails to open.
TEST_F(MpegInput, RandomBytesFailToOpen) {
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        bytes_t file(200000);
        for (auto& b : file) b = static_cast<uint8_t>(rng());
        messages.clear();
        fatal_status = 0;
        EXPECT_EQ(open_as("r.mp3", file, INPUT_MP3), nullptr);
        EXPECT_EQ(fatal_status, 1);
    }
}

// Standard input that is a pipe: a large tag in front is read past, and the
// frames come as from the file.
TEST_F(MpegInput, PipedInput) {
    bytes_t stream = encode_stream(make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 3), 128);
    decoded_audio ref = reference_decode(stream);
    bytes_t file = id3v2_tag(bytes_t(stream.begin(), stream.begin() + 5000), 20000);
    file.insert(file.end(), stream.begin(), stream.end());
    write_file(path("p.mp3"), file);
    FILE* pipe = popen(("cat '" + path("p.mp3") + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    mpeg_reader reader;
    ASSERT_EQ(open_mpeg_input(&reader, pipe), 0);
    EXPECT_EQ(reader.info.channels, 2);
    EXPECT_EQ(reader.info.sample_rate, 44100);
    virn_set_channel_count(cfg, 2);
    virn_set_input_rate(cfg, 44100);
    int16_t left[SAMPLE_BUFFER_SAMPLES], right[SAMPLE_BUFFER_SAMPLES];
    std::vector<int16_t> got;
    int n;
    while ((n = read_mpeg_samples(&reader, cfg, pipe, left, right)) > 0)
        got.insert(got.end(), left, left + n);
    close_mpeg_input(&reader);
    pclose(pipe);
    EXPECT_TRUE(got == ref.pcm[0]) << got.size() << " samples of " << ref.frames();
}

// decode_file reports a failed write of its output, and stays inside its
// arrays for any skip.
TEST_F(MpegInput, DecodeFileChecksWritesAndBoundsTheSkip) {
    bytes_t stream = encode_stream(make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 3), 128);
    frontend.quiet_level = 10;
    {
        FILE* in = open_as("w.mp3", stream, INPUT_MP3);
        ASSERT_NE(in, nullptr);
        FILE* out = fopen("/dev/full", "wb");
        ASSERT_NE(out, nullptr);
        stderr_capture err;
        EXPECT_EQ(decode_file(cfg, open_input(), out, 0, "w.mp3", "/dev/full"), 1);
        EXPECT_NE(err.text().find("Error writing /dev/full\n"), std::string::npos) << err.text();
        fclose(in);
        open_input()->stream = nullptr;
    }
    decoded_audio ref = reference_decode(stream);
    for (int given : {INT_MIN, -100000, -2000, -529, 1, 100000, INT_MAX}) {
        SCOPED_TRACE("skip " + std::to_string(given));
        FILE* in = open_as("w.mp3", stream, INPUT_MP3);
        ASSERT_NE(in, nullptr);
        FILE* out = fopen(path("w.wav").c_str(), "wb");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(decode_file(cfg, open_input(), out, given, "w.mp3", "w.wav"), 0);
        long long skip = std::max(0LL, std::min<long long>(INT_MAX, (long long)given + 529));
        size_t kept = ref.frames() > (size_t)skip ? ref.frames() - (size_t)skip : 0;
        EXPECT_EQ(read_file(path("w.wav")).size(), 44 + kept * 4);
        fclose(in);
        open_input()->stream = nullptr;
    }
}

// In decode mode a change of channels ends the WAVE file at the change: its
// header and its data stay those of the first format.
TEST_F(DecodeRun, FormatChangeEndsTheWaveFile) {
    bytes_t first = encode_stream(make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 3), 128);
    bytes_t second = encode_stream(make_signal(SIGNAL_MUSIC, 1, 44100, 1.0, 4), 128);
    decoded_audio ref = reference_decode(first);
    bytes_t joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    write_file(path("c.mp3"), joined);
    run_result r = run("--decode c.mp3 c.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("number of channels has changed in MP3 file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("c.wav is kept: a complete WAVE file"), std::string::npos) << r.err;
    expect_wave_output(file("c.wav"), ref, 1105, 44100);
}

// 200 KB of random bytes are no MPEG audio: the run fails.
TEST_F(DecodeRun, RandomBytesEndTheRun) {
    std::mt19937 rng(21);
    bytes_t noise(200000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    write_file(path("r.mp3"), noise);
    run_result r = run("--decode r.mp3 r.wav");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("r.mp3: no MPEG audio found\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("WAVE file"), std::string::npos) << r.err;
}

// Piped MPEG input in decode mode, behind a tag that holds frames of another
// stream: read past by its size without seeking.
TEST_F(DecodeRun, PipedMpegInput) {
    bytes_t stream = encode_stream(make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 3), 128);
    bytes_t other = encode_stream(make_signal(SIGNAL_NOISE, 1, 8000, 3.0, 4), 16);
    bytes_t tagged = id3v2_tag(other, 9000);
    tagged.insert(tagged.end(), stream.begin(), stream.end());
    write_file(path("p.mp3"), tagged);
    std::string command = "cd '" + dir +
                          "' && cat p.mp3 | env -u VIRNOPT '" VIRN_BINARY
                          "' --mp3input --decode - p.wav 2>.err";
    EXPECT_EQ(system(command.c_str()), 0) << slurp(path(".err"));
    expect_wave_output(file("p.wav"), reference_decode(stream), 1105, 44100);
}

}  // namespace
