// SPDX-License-Identifier: BSD-2-Clause
// End to end: encode generated signals through the library, decode them with
// an independent decoder, and compare with the input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bitstream_reader.h"
#include "mad_decode.h"
#include "signals.h"
#include "virn.h"

namespace {

// Layer III synthesis delay of the independent decoder, in samples.
constexpr long DECODER_DELAY = 529;

struct encode_settings {
    int kbps = 128;
    int quality = 5;
    channel_mode mode = NOT_SET;
    int output_rate = 0;
    int crc = 0;
    int no_reservoir = 0;
    size_t block = 0;    // samples per encode call; 0 feeds uneven blocks
    int psy_tuning = 0;  // bit field of the alternative psychoacoustic tuning
};

struct encoded {
    std::vector<uint8_t> bytes;
    int frames = 0;
    int frame_samples = 0;
    int output_rate = 0;
    int version_flag = 0;
    int padding = 0;
    int delay = 0;
    int cbr_kbps = 0;
};

// Feeds the signal in uneven blocks so that the buffering is exercised.
encoded encode_signal(const pcm_signal& in, const encode_settings& s) {
    encoded e;
    virn_config* cfg = virn_create();
    EXPECT_NE(cfg, nullptr);
    if (!cfg) return e;
    virn_set_input_rate(cfg, in.rate);
    virn_set_channel_count(cfg, in.channels);
    virn_set_cbr_kbps(cfg, s.kbps);
    virn_set_quality_level(cfg, s.quality);
    virn_set_write_info_tag(cfg, 0);
    if (s.mode != NOT_SET) virn_set_stereo_mode(cfg, s.mode);
    if (s.output_rate) virn_set_output_rate(cfg, s.output_rate);
    virn_set_crc(cfg, s.crc);
    virn_set_no_reservoir(cfg, s.no_reservoir);
    if (s.psy_tuning) virn_set_psy_tuning(cfg, s.psy_tuning);
    int rc = virn_resolve_params(cfg);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return e;
    EXPECT_TRUE(encode_pcm(cfg, in, s.block, &e.bytes));
    e.frames = virn_get_frames_encoded(cfg);
    e.frame_samples = virn_get_frame_samples(cfg);
    e.output_rate = virn_get_output_rate(cfg);
    e.version_flag = virn_get_version_flag(cfg);
    e.padding = virn_get_encoder_padding(cfg);
    e.delay = virn_get_encoder_delay(cfg);
    e.cbr_kbps = virn_get_cbr_kbps(cfg);
    EXPECT_EQ(virn_destroy(cfg), 0);
    return e;
}

// The stream read back frame by frame: every header where the previous frame
// ends, every part2_3_length equal to the bits coded, CRCs right, and
// main_data_begin within the reservoir's reach.
void expect_stream_structure(const encoded& e) {
    read_stream r = read_layer3_stream(e.bytes.data(), e.bytes.size());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ((int)r.frames.size(), e.frames);
    EXPECT_EQ(r.end_offset, e.bytes.size());
    const int limit = e.version_flag ? 511 : 255;
    for (const read_frame& f : r.frames) {
        EXPECT_LE(f.main_data_begin, limit);
        if (f.protection_bit == 0) {
            EXPECT_EQ(f.crc_stored, f.crc_computed);
        }
    }
}

// Every frame has the exact length of its bitrate, with or without padding.
void expect_frame_lengths(const encoded& e, const mad_result& d) {
    int base = (e.version_flag + 1) * 72000 * e.cbr_kbps / e.output_rate;
    for (size_t i = 0; i < d.frame_bytes.size(); ++i) {
        int n = d.frame_bytes[i];
        ASSERT_TRUE(n == base || n == base + 1)
            << "frame " << i << " has " << n << " bytes, base " << base;
    }
}

struct matrix_case {
    int in_rate, out_rate, channels;
    channel_mode mode;
    int kbps, quality;
};

std::string case_name(const matrix_case& c) {
    return std::to_string(c.in_rate) + "->" + std::to_string(c.out_rate) + " ch" +
           std::to_string(c.channels) + " mode" + std::to_string((int)c.mode) + " " +
           std::to_string(c.kbps) + "k q" + std::to_string(c.quality);
}

}  // namespace

// Every output rate, directly and through resampling, mono, stereo and joint
// stereo, several bitrates and qualities: the decoder finds every frame, no
// decode error, the exact frame lengths and the stream's length in samples.
TEST(EndToEnd, MatrixDecodesCleanly) {
    std::vector<matrix_case> cases;
    const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    const int qualities[] = {0, 2, 5, 7, 9};
    int qi = 0;
    for (int rate : rates) {
        bool mpeg1 = rate >= 32000;
        int low = mpeg1 ? 64 : (rate >= 16000 ? 32 : 8);
        int high = mpeg1 ? 320 : (rate >= 16000 ? 160 : 64);
        for (int in_rate : {rate, 44100, 48000}) {
            cases.push_back({in_rate, rate, 1, MONO, low, qualities[qi++ % 5]});
            cases.push_back({in_rate, rate, 2, STEREO, high, qualities[qi++ % 5]});
            cases.push_back(
                {in_rate, rate, 2, JOINT_STEREO, (low + high) / 2 / 8 * 8, qualities[qi++ % 5]});
        }
    }
    for (const matrix_case& c : cases) {
        SCOPED_TRACE(case_name(c));
        pcm_signal in = make_signal(SIGNAL_MUSIC, c.channels, c.in_rate, 1.0, 3);
        encode_settings s;
        s.kbps = c.kbps;
        s.quality = c.quality;
        s.mode = c.mode;
        s.output_rate = c.out_rate;
        encoded e = encode_signal(in, s);
        ASSERT_EQ(e.output_rate, c.out_rate);
        mad_result d = mad_decode(e.bytes);
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.frames, e.frames);
        EXPECT_EQ(d.rate, c.out_rate);
        EXPECT_EQ(d.channels, c.mode == MONO ? 1 : 2);
        EXPECT_EQ((long)d.pcm[0].size(), (long)e.frames * e.frame_samples);
        expect_frame_lengths(e, d);
        expect_stream_structure(e);
        if (c.in_rate == c.out_rate) {
            // The stream holds the delay, the input and the padding exactly.
            EXPECT_EQ((long)e.frames * e.frame_samples, e.delay + (long)in.frames() + e.padding);
        }
    }
}

// Delay-aligned signal-to-noise ratio of decoded tones, noise and a transient
// at rates where the coder has room: a wrong delay, a wrong scale or a broken
// stage fails these.
TEST(EndToEnd, DecodedAudioMatchesInput) {
    struct snr_case {
        signal_kind signal;
        int rate, channels;
        channel_mode mode;
        int kbps, quality;
        double min_snr;
    };
    const snr_case cases[] = {
        {SIGNAL_SINE, 44100, 2, JOINT_STEREO, 128, 5, 50.0},
        {SIGNAL_SINE, 44100, 2, STEREO, 192, 2, 55.0},
        {SIGNAL_SINE, 44100, 1, MONO, 64, 5, 50.0},
        {SIGNAL_SINE, 22050, 2, JOINT_STEREO, 64, 5, 45.0},
        {SIGNAL_SINE, 8000, 1, MONO, 16, 5, 40.0},
        {SIGNAL_MUSIC, 48000, 2, JOINT_STEREO, 160, 2, 20.0},
        {SIGNAL_MUSIC, 44100, 2, JOINT_STEREO, 320, 0, 28.0},
        {SIGNAL_MUSIC, 44100, 2, JOINT_STEREO, 128, 9, 20.0},
        {SIGNAL_NOISE, 44100, 2, STEREO, 256, 5, 6.0},
        {SIGNAL_CLICKS, 44100, 2, JOINT_STEREO, 128, 5, 25.0},
        {SIGNAL_SQUARE, 32000, 2, JOINT_STEREO, 128, 5, 20.0},
    };
    for (const snr_case& c : cases) {
        SCOPED_TRACE("signal " + std::to_string((int)c.signal) + " rate " + std::to_string(c.rate) +
                     " " + std::to_string(c.kbps) + "k");
        pcm_signal in = make_signal(c.signal, c.channels, c.rate, 2.0, 11);
        encode_settings s;
        s.kbps = c.kbps;
        s.quality = c.quality;
        s.mode = c.mode;
        encoded e = encode_signal(in, s);
        mad_result d = mad_decode(e.bytes);
        ASSERT_EQ(d.errors, 0);
        long delay = e.delay + DECODER_DELAY;
        for (int ch = 0; ch < c.channels; ++ch) {
            double snr = snr_db(in, ch, d.pcm[ch], delay);
            EXPECT_GT(snr, c.min_snr) << "channel " << ch;
            // One sample off must be clearly worse for a tone: the alignment is exact.
            if (c.signal == SIGNAL_SINE) {
                EXPECT_LT(snr_db(in, ch, d.pcm[ch], delay + 1), snr);
            }
        }
    }
}

// Digital silence codes to silence, with every frame present.
TEST(EndToEnd, SilenceStaysSilent) {
    pcm_signal in = make_signal(SIGNAL_SILENCE, 2, 44100, 1.0);
    encoded e = encode_signal(in, encode_settings{});
    mad_result d = mad_decode(e.bytes);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.frames, e.frames);
    for (float v : d.pcm[0]) ASSERT_EQ(v, 0.0f);
}

// CRC-protected and reservoir-free streams decode cleanly too.
TEST(EndToEnd, CrcAndNoReservoir) {
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 5);
    for (int crc : {0, 1})
        for (int nores : {0, 1}) {
            encode_settings s;
            s.crc = crc;
            s.no_reservoir = nores;
            encoded e = encode_signal(in, s);
            mad_result d = mad_decode(e.bytes);
            EXPECT_EQ(d.errors, 0) << "crc " << crc << " nores " << nores;
            EXPECT_EQ(d.frames, e.frames);
            expect_stream_structure(e);
        }
}

// The program encodes a WAVE file that the decoder plays back whole, after the
// header frame.
TEST(EndToEnd, ProgramEncodesWaveFile) {
    // Named by the process, so that builds testing at once do not meet.
    const std::string dir = testing::TempDir() + "/virn_e2e_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string wav = dir + "/in.wav", mp3 = dir + "/out.mp3";
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 9);
    ASSERT_TRUE(write_file(wav, wave_file_bytes(in)));
    std::string command = std::string(VIRN_BINARY) + " -b 160 --silent " + wav + " " + mp3;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<uint8_t> bytes = read_file(mp3);
    mad_result d = mad_decode(bytes);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.rate, 44100);
    EXPECT_EQ(d.channels, 2);
    ASSERT_GT(d.frames, 1);
    // The stream opens with the Info frame (160 kbit/s, MPEG-1 stereo: 522
    // bytes, magic at 36), which decodes as one frame of silence; its frame
    // count is that of the audio frames after it.
    const int info_bytes = 144 * 160000 / 44100;
    ASSERT_GT(bytes.size(), (size_t)info_bytes);
    EXPECT_EQ(d.frame_bytes[0], info_bytes);
    EXPECT_EQ(std::string((const char*)bytes.data() + 36, 4), "Info");
    const uint8_t* count = bytes.data() + 36 + 8;
    int info_frames = (count[0] << 24) | (count[1] << 16) | (count[2] << 8) | count[3];
    EXPECT_EQ(d.frames, info_frames + 1);
    // The decoded length covers the header frame, delay, input and padding.
    EXPECT_EQ((long)d.pcm[0].size(), 1152L * d.frames);
    EXPECT_GE((long)d.pcm[0].size(), 1152 + (long)in.frames() + 576);
    EXPECT_GT(snr_db(in, 0, d.pcm[0], 1152 + 576 + DECODER_DELAY), 15.0);
    std::remove(wav.c_str());
    std::remove(mp3.c_str());
    rmdir(dir.c_str());
}

// A float caller may pass anything: NaN becomes silence and values beyond
// 30 dB over full scale are clipped, so the stream stays decodable.
TEST(EndToEnd, NonFiniteFloatInputStaysDecodable) {
    for (int out_rate : {44100, 22050}) {
        virn_config* cfg = virn_create();
        ASSERT_NE(cfg, nullptr);
        virn_set_output_rate(cfg, out_rate);  // 22050: through the resampler
        virn_set_write_info_tag(cfg, 0);
        ASSERT_EQ(virn_resolve_params(cfg), 0);
        const float specials[] = {NAN,    INFINITY, -INFINITY, 1e30f,
                                  -1e30f, 3.4e38f,  1000.0f,   -5000.0f};
        std::vector<float> left(1152 * 8), right(1152 * 8);
        for (size_t i = 0; i < left.size(); ++i) {
            left[i] = specials[i % 8];
            right[i] = (i / 1152) % 2 ? specials[(i * 3) % 8] : 0.0f;
        }
        std::vector<uint8_t> stream;
        std::vector<unsigned char> out(16384);
        for (size_t pos = 0; pos < left.size(); pos += 1152) {
            int bytes =
                virn_encode_float(cfg, &left[pos], &right[pos], 1152, out.data(), (int)out.size());
            ASSERT_GE(bytes, 0);
            stream.insert(stream.end(), out.begin(), out.begin() + bytes);
        }
        int bytes = virn_flush(cfg, out.data(), (int)out.size());
        ASSERT_GE(bytes, 0);
        stream.insert(stream.end(), out.begin(), out.begin() + bytes);
        int frames = virn_get_frames_encoded(cfg);
        EXPECT_EQ(virn_destroy(cfg), 0);
        mad_result d = mad_decode(stream);
        EXPECT_EQ(d.errors, 0) << out_rate;
        EXPECT_EQ(d.frames, frames);
        for (float v : d.pcm[0]) ASSERT_TRUE(std::isfinite(v));
    }
}

// The stream does not depend on how the caller cuts the input into calls, with
// and without resampling: the buffering carries every sample and all state.
TEST(EndToEnd, StreamIndependentOfCallSizes) {
    for (int input_rate : {44100, 48000}) {
        pcm_signal in = make_signal(SIGNAL_MUSIC, 2, input_rate, 1.5, 21);
        encode_settings s;
        s.output_rate = 44100;
        s.block = 1152;
        encoded whole_frames = encode_signal(in, s);
        s.block = 0;
        encoded uneven = encode_signal(in, s);
        s.block = 10000;  // about nine frames a call: their bytes fit the 16384-byte buffer
        encoded large_calls = encode_signal(in, s);
        EXPECT_FALSE(whole_frames.bytes.empty());
        EXPECT_TRUE(whole_frames.bytes == uneven.bytes) << input_rate;
        EXPECT_TRUE(whole_frames.bytes == large_calls.bytes) << input_rate;
    }
}

// The alternative psychoacoustic tuning, alone and with safe joint stereo and
// masking offsets, at several rates and modes: every frame decodes and the
// tone and the music keep their quality.
TEST(EndToEnd, AlternativeTuningDecodes) {
    // Offsets of a quarter dB in 6-bit fields: bass at bit 2, treble at 14,
    // band 21 at 20 (negative values stored plus 64).
    const int on = 1, safe_joint = 3;
    const int offsets = 1 | ((64 - 8) << 2) | (12 << 14) | (4 << 20);  // -2, +3, +1 dB
    struct alt_case {
        signal_kind signal;
        int rate, channels;
        channel_mode mode;
        int kbps, quality, bits;
        double min_snr;
    };
    const alt_case cases[] = {
        {SIGNAL_SINE, 44100, 2, JOINT_STEREO, 128, 5, on, 50.0},
        {SIGNAL_SINE, 44100, 2, JOINT_STEREO, 128, 2, safe_joint, 50.0},
        {SIGNAL_SINE, 44100, 2, STEREO, 192, 5, offsets, 55.0},
        {SIGNAL_SINE, 44100, 1, MONO, 64, 5, on, 50.0},
        {SIGNAL_SINE, 22050, 2, JOINT_STEREO, 64, 5, safe_joint, 45.0},
        {SIGNAL_SINE, 8000, 1, MONO, 16, 5, on, 40.0},
        {SIGNAL_MUSIC, 48000, 2, JOINT_STEREO, 160, 2, safe_joint, 20.0},
        {SIGNAL_MUSIC, 44100, 2, JOINT_STEREO, 128, 5, on, 20.0},
        {SIGNAL_MUSIC, 44100, 2, STEREO, 256, 0, offsets, 25.0},
        {SIGNAL_MUSIC, 32000, 1, MONO, 48, 7, on, 20.0},
        {SIGNAL_MUSIC, 16000, 2, JOINT_STEREO, 48, 5, offsets, 18.0},
        {SIGNAL_CLICKS, 44100, 2, JOINT_STEREO, 128, 5, safe_joint, 25.0},
    };
    for (const alt_case& c : cases) {
        SCOPED_TRACE("signal " + std::to_string((int)c.signal) + " rate " + std::to_string(c.rate) +
                     " mode " + std::to_string((int)c.mode) + " " + std::to_string(c.kbps) +
                     "k bits " + std::to_string(c.bits));
        pcm_signal in = make_signal(c.signal, c.channels, c.rate, 2.0, 13);
        encode_settings s;
        s.kbps = c.kbps;
        s.quality = c.quality;
        s.mode = c.mode;
        s.psy_tuning = c.bits;
        encoded e = encode_signal(in, s);
        mad_result d = mad_decode(e.bytes);
        ASSERT_EQ(d.errors, 0);
        EXPECT_EQ(d.frames, e.frames);
        expect_frame_lengths(e, d);
        expect_stream_structure(e);
        const long delay = e.delay + DECODER_DELAY;
        for (int ch = 0; ch < c.channels; ++ch)
            EXPECT_GT(snr_db(in, ch, d.pcm[ch], delay), c.min_snr) << "channel " << ch;
        // The tuning takes its own model: the stream differs from the default one.
        s.psy_tuning = 0;
        EXPECT_FALSE(encode_signal(in, s).bytes == e.bytes);
    }
}

namespace {

// A variable-rate encoding: ABR at a target, or quality VBR with either
// quantizer, within optional bitrate bounds.
struct variable_rate {
    vbr_mode mode;
    int abr_kbps = 0;  // ABR target
    int quality = 4;   // VBR quality 0..9
    int min_kbps = 0;
    int max_kbps = 0;
};

struct variable_result {
    std::vector<uint8_t> bytes;
    int frames = 0;
    int delay = 0;
    int version_flag = 0;
    int output_rate = 0;
    int min_kbps = 0;  // the bounds in force after resolution
    int max_kbps = 0;
};

variable_result encode_variable(const pcm_signal& in, const variable_rate& v, channel_mode mode,
                                int output_rate) {
    variable_result e;
    virn_config* cfg = virn_create();
    EXPECT_NE(cfg, nullptr);
    if (!cfg) return e;
    virn_set_input_rate(cfg, in.rate);
    virn_set_channel_count(cfg, in.channels);
    virn_set_write_info_tag(cfg, 0);
    virn_set_stereo_mode(cfg, mode);
    if (output_rate) virn_set_output_rate(cfg, output_rate);
    EXPECT_EQ(virn_set_rate_mode(cfg, v.mode), 0);
    if (v.mode == vbr_abr) {
        EXPECT_EQ(virn_set_abr_kbps(cfg, v.abr_kbps), 0);
    }
    EXPECT_EQ(virn_set_vbr_quality(cfg, v.quality), 0);
    if (v.min_kbps) {
        EXPECT_EQ(virn_set_vbr_min_kbps(cfg, v.min_kbps), 0);
    }
    if (v.max_kbps) {
        EXPECT_EQ(virn_set_vbr_max_kbps(cfg, v.max_kbps), 0);
    }
    int rc = virn_resolve_params(cfg);
    EXPECT_EQ(rc, 0);
    if (rc != 0) {
        virn_destroy(cfg);
        return e;
    }
    EXPECT_TRUE(encode_pcm(cfg, in, 1152, &e.bytes));
    e.frames = virn_get_frames_encoded(cfg);
    e.delay = virn_get_encoder_delay(cfg);
    e.version_flag = virn_get_version_flag(cfg);
    e.output_rate = virn_get_output_rate(cfg);
    e.min_kbps = virn_get_vbr_min_kbps(cfg);
    e.max_kbps = virn_get_vbr_max_kbps(cfg);
    EXPECT_EQ(virn_destroy(cfg), 0);
    return e;
}

// Bits per second of a read-back stream, over its frames.
double average_kbps(const read_stream& r, int frame_samples, int rate) {
    double bytes = 0;
    for (const read_frame& f : r.frames) bytes += f.frame_bytes;
    return r.frames.empty() ? 0.0 : 8.0 * bytes * rate / (r.frames.size() * frame_samples) / 1000.0;
}

}  // namespace

// ABR at several targets and quality VBR with both quantizers at several
// qualities, mono and stereo, MPEG-1 and MPEG-2: the independent decoder
// finds every frame without error, the reader reads the stream back, every
// frame has the length of its own bitrate index, the bitrates stay within the
// bounds, ABR lands near its target, and tone and music keep an SNR floor.
TEST(EndToEnd, VariableBitrateStreams) {
    struct vbr_case {
        variable_rate rate;
        signal_kind signal;
        int channels, output_rate;
        channel_mode mode;
        double min_snr;
    };
    const vbr_case cases[] = {
        {{vbr_abr, 128}, SIGNAL_MUSIC, 2, 44100, JOINT_STEREO, 23.0},
        {{vbr_abr, 192}, SIGNAL_SINE, 2, 44100, STEREO, 65.0},
        {{vbr_abr, 64}, SIGNAL_MUSIC, 1, 44100, MONO, 23.0},
        {{vbr_abr, 40}, SIGNAL_MUSIC, 2, 22050, JOINT_STEREO, 20.0},
        {{vbr_abr, 24}, SIGNAL_SINE, 1, 16000, MONO, 50.0},
        {{vbr_rh, 0, 2}, SIGNAL_MUSIC, 2, 44100, JOINT_STEREO, 26.0},
        {{vbr_rh, 0, 6}, SIGNAL_SINE, 2, 48000, STEREO, 55.0},
        {{vbr_rh, 0, 4, 0, 0}, SIGNAL_MUSIC, 1, 22050, MONO, 22.0},
        {{vbr_rh, 0, 4, 80, 160}, SIGNAL_MUSIC, 2, 44100, JOINT_STEREO, 22.0},
        {{vbr_mtrh, 0, 0}, SIGNAL_MUSIC, 2, 44100, JOINT_STEREO, 28.0},
        {{vbr_mtrh, 0, 4}, SIGNAL_SINE, 2, 44100, JOINT_STEREO, 36.0},
        {{vbr_mtrh, 0, 9}, SIGNAL_MUSIC, 1, 32000, MONO, 19.0},
        {{vbr_mtrh, 0, 4}, SIGNAL_MUSIC, 2, 24000, JOINT_STEREO, 24.0},
        {{vbr_mtrh, 0, 3, 0, 0}, SIGNAL_SINE, 1, 11025, MONO, 45.0},
        {{vbr_mtrh, 0, 5, 64, 128}, SIGNAL_CLICKS, 2, 44100, STEREO, 30.0},
        // Best quality squeezed into the lowest bitrates: every frame at its limit
        // (white noise at 40 kbit/s keeps little more than its low band).
        {{vbr_mtrh, 0, 0, 32, 40}, SIGNAL_NOISE, 2, 44100, STEREO, 0.2},
        {{vbr_rh, 0, 0, 32, 40}, SIGNAL_NOISE, 2, 44100, STEREO, 0.2},
        {{vbr_abr, 320, 4, 0, 48}, SIGNAL_NOISE, 2, 44100, STEREO, 0.5},
    };
    for (const vbr_case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string((int)c.rate.mode) + " abr " +
                     std::to_string(c.rate.abr_kbps) + " q" + std::to_string(c.rate.quality) +
                     " signal " + std::to_string((int)c.signal) + " ch" +
                     std::to_string(c.channels) + " " + std::to_string(c.output_rate) + " Hz");
        pcm_signal in = make_signal(c.signal, c.channels, c.output_rate, 2.0, 17);
        variable_result e = encode_variable(in, c.rate, c.mode, c.output_rate);
        ASSERT_GT(e.frames, 0);

        mad_result d = mad_decode(e.bytes);
        EXPECT_EQ(d.errors, 0);
        EXPECT_EQ(d.frames, e.frames);
        read_stream r = read_layer3_stream(e.bytes.data(), e.bytes.size());
        EXPECT_EQ(r.error, "");
        ASSERT_EQ((int)r.frames.size(), e.frames);
        EXPECT_EQ(r.end_offset, e.bytes.size());

        const int frame_samples = e.version_flag ? 1152 : 576;
        bool silent_index_seen = false;
        for (size_t i = 0; i < r.frames.size(); ++i) {
            const read_frame& f = r.frames[i];
            int expected =
                (e.version_flag + 1) * 72000 * f.bitrate_kbps / e.output_rate + f.padding_bit;
            ASSERT_EQ(f.frame_bytes, expected) << "frame " << i;
            ASSERT_EQ(d.frame_bytes[i], expected) << "frame " << i;
            ASSERT_LE(f.bitrate_kbps, e.max_kbps) << "frame " << i;
            // Only a frame without any audible band may drop below the minimum,
            // and then to the lowest index.
            if (f.bitrate_kbps < e.min_kbps) {
                ASSERT_EQ(f.bitrate_index, 1) << "frame " << i;
                silent_index_seen = true;
            }
        }
        if (c.rate.mode == vbr_abr) {
            EXPECT_FALSE(silent_index_seen);
            // A demanding signal lands within 15 % of the target (the reservoir
            // and the entropy-driven targets move it either way); a pure tone
            // needs less and takes less, but never more.
            double kbps = average_kbps(r, frame_samples, e.output_rate);
            if (c.signal == SIGNAL_MUSIC)
                EXPECT_NEAR(kbps, c.rate.abr_kbps, 0.15 * c.rate.abr_kbps);
            else
                EXPECT_LT(kbps, 1.15 * c.rate.abr_kbps);
        }

        ASSERT_EQ(d.errors, 0);
        const long delay = e.delay + DECODER_DELAY;
        for (int ch = 0; ch < c.channels; ++ch)
            EXPECT_GT(snr_db(in, ch, d.pcm[ch], delay), c.min_snr) << "channel " << ch;
    }
}

// Quality VBR spends more bits at better qualities, and the frames of a music
// signal do change their bitrate.
TEST(EndToEnd, VariableBitrateFollowsQuality) {
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 23);
    for (vbr_mode mode : {vbr_rh, vbr_mtrh}) {
        SCOPED_TRACE("mode " + std::to_string((int)mode));
        variable_rate best{mode, 0, 0}, worst{mode, 0, 9};
        variable_result a = encode_variable(in, best, JOINT_STEREO, 44100);
        variable_result b = encode_variable(in, worst, JOINT_STEREO, 44100);
        EXPECT_GT(a.bytes.size(), b.bytes.size());
        read_stream r = read_layer3_stream(a.bytes.data(), a.bytes.size());
        ASSERT_EQ(r.error, "");
        int lowest = 15, highest = 0;
        for (const read_frame& f : r.frames) {
            lowest = std::min(lowest, f.bitrate_index);
            highest = std::max(highest, f.bitrate_index);
        }
        EXPECT_LT(lowest, highest);
    }
}
