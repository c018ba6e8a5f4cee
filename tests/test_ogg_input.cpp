// SPDX-License-Identifier: BSD-2-Clause
// Ogg Vorbis input: streams made by the oggenc program at test time, read
// from files and pipes; rate, channels and length; clipping of the decoded
// floats; chained streams of another format refused; comments carried over.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio_files.h"
#include "byte_order.h"
#include "ogg_input.h"
#include "signals.h"
#include "std_capture.h"
#include "tag_copy.h"
#include "virn.h"

#if VIRN_HAVE_VORBIS

namespace {

// Encodes synthetic signals with the oggenc program, feeds the streams to the Ogg reader from
// files and pipes, and checks the format, length, samples and messages that come back. A typical
// test goes through encode, which writes a WAV and an Ogg file into the fixture's directory, then
// read_all, which opens, drains and closes one reader; tests of chains and damage rework the
// encoded bytes in between. The ignore_input_errors flag and the tag setters are global state: a
// test that changes one sets it before the read and puts it back afterwards. Built without Vorbis,
// a single test of the refusal replaces all of this.
class OggInput : public testing::Test {
   protected:
    void SetUp() override {
        // The skip returns from SetUp, so no directory is made and the test body does not run;
        // TearDown is still called, with dir empty.
        if (!tool_available("oggenc")) GTEST_SKIP() << "no oggenc program";
        dir = make_temp_dir("ogg");
        // A fatal failure here keeps the test body from running, where an empty dir would turn
        // every path into one at the file system's root.
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { remove_tree(dir); }

    // The signal through oggenc; extra options such as comments.
    std::string encode(const pcm_signal& s, const std::string& file,
                       const std::string& options = "") {
        // For "a.ogg" the source is a.ogg.wav beside it. Encoding again under the same name
        // replaces both, which the loops over cases rely on.
        std::string wav = dir + "/" + file + ".wav";
        std::string ogg = dir + "/" + file;
        if (!write_file(wav, wave_file_bytes(s))) return std::string();
        // The options go into the shell command as they are, so a caller quotes values with spaces
        // itself. An empty string returned means that the WAV could not be written or that oggenc
        // failed.
        if (run_shell("oggenc -Q -q 5 " + options + " -o '" + ogg + "' '" + wav + "'") != 0)
            return std::string();
        return ogg;
    }

    // What one pass over a stream gave. After a failed open only open and err are filled in: last
    // keeps its 0, which otherwise stands for a regular end, so tests look at open first.
    struct result {
        int open = -1, last = 0;
        int channels = 0, rate = 0;
        uint32_t sample_count = 0;
        std::vector<int32_t> ch[2];
        std::string err;
    };

    // Bytes already taken from f are passed as the prefix. The stream itself stays the caller's to
    // close, since only the caller knows whether fclose or pclose fits.
    result read_all(FILE* f, const char* name, const unsigned char* prefix = nullptr,
                    size_t prefix_length = 0) {
        result r;
        virn_config* cfg = virn_create();
        // Open, reads and close all run inside the capture, so a message printed at any of these
        // stages ends up in err.
        captured_streams c = capture_std_streams([&] {
            ogg_reader* reader = nullptr;
            r.open = open_ogg_input_with_prefix(&reader, cfg, f, name, prefix, prefix_length);
            // Leaves the lambda only: err is still copied and the configuration destroyed, while
            // the read loop and the close are passed over.
            if (r.open != 0) return;
            // Taken before the first read, so these are the values the open announced, not ones
            // corrected by decoding.
            r.channels = virn_get_channel_count(cfg);
            r.rate = virn_get_input_rate(cfg);
            r.sample_count = virn_get_sample_count(cfg);
            int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
            for (;;) {
                // n counts samples per channel. Zero is the end of the stream and a negative value
                // an error; both end the loop, and last keeps which it was.
                int n = read_ogg_samples(reader, cfg, buffer);
                r.last = n;
                if (n <= 0) break;
                EXPECT_LE(n, SAMPLE_BUFFER_SAMPLES);
                // Both channels are kept for mono input as well, so that a test can look at what
                // the reader puts into the unused one.
                for (int ch = 0; ch < 2; ++ch)
                    r.ch[ch].insert(r.ch[ch].end(), buffer[ch], buffer[ch] + n);
            }
            // The reader is closed while the configuration it was opened with still exists.
            close_ogg_input(reader);
        });
        r.err = c.err;
        virn_destroy(cfg);
        return r;
    }

    std::string dir;
};

// Decoded audio against the input: 16-bit scale, same length.
double snr(const pcm_signal& in, int channel, const std::vector<int32_t>& out) {
    // Only the part both signals have is compared, so a wrong length does not show here and is
    // checked apart. If out is empty both sums stay 0 and the result is minus infinity, which
    // fails any lower bound.
    double signal = 0, noise = 0;
    for (size_t i = 0; i < in.frames() && i < out.size(); ++i) {
        double a = in.samples[i * in.channels + channel];
        // The reader's samples carry the 16-bit value in their upper half: 65536000 / 65536 gives
        // 1000.0, the scale of the input.
        double b = out[i] / 65536.0;
        signal += a * a;
        noise += (a - b) * (a - b);
    }
    // The small term keeps the division finite when the two signals are equal. A result of 25 dB
    // means signal energy about 316 times the noise, 20 dB means 100 times; the codec is lossy, so
    // equality cannot be asked for.
    return 10 * std::log10(signal / (noise + 1e-9));
}

TEST_F(OggInput, FormatsLengthAndSamples) {
    const struct { int channels, rate; } cases[] = {{2, 44100}, {1, 48000}, {2, 22050}, {1, 96000}};
    for (const auto& c : cases) {
        pcm_signal s = make_signal(SIGNAL_SINE, c.channels, c.rate, 1.5, 3);
        std::string ogg = encode(s, "f.ogg");
        ASSERT_FALSE(ogg.empty());
        FILE* f = fopen(ogg.c_str(), "rb");
        result r = read_all(f, "f.ogg");
        fclose(f);
        ASSERT_EQ(r.open, 0) << r.err;
        EXPECT_EQ(r.last, 0);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.sample_count, s.frames());
        EXPECT_EQ(r.ch[0].size(), s.frames());
        EXPECT_EQ(r.err, "");
        for (int ch = 0; ch < c.channels; ++ch) EXPECT_GT(snr(s, ch, r.ch[ch]), 25.0) << c.rate;
        // For mono the reader has to write zeros to the second channel, not leave the buffer as it
        // was.
        if (c.channels == 1) {
            for (int32_t v : r.ch[1]) ASSERT_EQ(v, 0);
        }
    }
}

// A pipe: no length known, the bytes a detection read handed back; a
// regular file given with a prefix is read from its start again.
TEST_F(OggInput, PipesAndPrefixes) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 5);
    std::string ogg = encode(s, "p.ogg");
    ASSERT_FALSE(ogg.empty());
    FILE* pipe = popen(("cat '" + ogg + "'").c_str(), "r");
    unsigned char head[4];
    // These four bytes are gone from the pipe and cannot be sought back, so the reader sees a
    // whole first page only if it puts the prefix in front.
    ASSERT_EQ(fread(head, 1, 4, pipe), 4u);
    EXPECT_EQ(std::memcmp(head, "OggS", 4), 0);
    result r = read_all(pipe, "-", head, 4);
    pclose(pipe);
    ASSERT_EQ(r.open, 0) << r.err;
    // The largest 32-bit value stands for a length that is not known; the number of samples
    // decoded is still exact.
    EXPECT_EQ(r.sample_count, 0xFFFFFFFFu);
    EXPECT_EQ(r.ch[0].size(), s.frames());
    EXPECT_GT(snr(s, 1, r.ch[1]), 20.0);

    FILE* f = fopen(ogg.c_str(), "rb");
    ASSERT_EQ(fread(head, 1, 4, f), 4u);
    // The file stands at offset 4 and the prefix is given too. Samples equal to those from the
    // pipe show that the first bytes are neither lost nor taken twice.
    result again = read_all(f, "p.ogg", head, 4);
    fclose(f);
    ASSERT_EQ(again.open, 0) << again.err;
    EXPECT_EQ(again.sample_count, s.frames());
    EXPECT_EQ(again.ch[0], r.ch[0]);
}

// Decoded floats beyond full scale are clipped, never wrapped.
TEST_F(OggInput, FullScaleIsClipped) {
    // A square wave overshoots when it passes through a lossy codec, which gives floats beyond
    // full scale.
    pcm_signal s = make_signal(SIGNAL_SQUARE, 1, 44100, 1.0, 1);
    std::string ogg = encode(s, "sq.ogg");
    FILE* f = fopen(ogg.c_str(), "rb");
    result r = read_all(f, "sq.ogg");
    fclose(f);
    ASSERT_EQ(r.open, 0) << r.err;
    bool reached_top = false;
    for (size_t i = 0; i < r.ch[0].size(); ++i) {
        int32_t v = r.ch[0][i];
        // Proves that the limit was reached; without it the sign checks could pass on a signal
        // that never needed clipping.
        reached_top = reached_top || v == INT32_MAX;
        // The middle of each half period keeps its sign.
        double phase = std::fmod(i * 440.0 / 44100.0, 1.0);
        // A wrapped overshoot would change its sign. The edges are left out, as ringing there may
        // go either way: sample 25 has phase 0.249 and must be positive, sample 75 has 0.748 and
        // must be negative.
        if (phase > 0.1 && phase < 0.4) {
            ASSERT_GT(v, 0) << i;
        }
        if (phase > 0.6 && phase < 0.9) {
            ASSERT_LT(v, 0) << i;
        }
    }
    EXPECT_TRUE(reached_top);
}

// Links of the same format follow each other; a link of another rate or
// channel count is refused naming both formats, from a file at the open and
// from a pipe when it arrives, or dropped with --ignore-errors.
TEST_F(OggInput, ChainedStreams) {
    pcm_signal a = make_signal(SIGNAL_SINE, 2, 44100, 1.0, 1);
    pcm_signal b = make_signal(SIGNAL_NOISE, 2, 44100, 0.5, 2);
    // Differs from the first link in both rate and channel count, so the message has to name both.
    pcm_signal c = make_signal(SIGNAL_SINE, 1, 22050, 0.5, 3);
    std::string oa = encode(a, "a.ogg"), ob = encode(b, "b.ogg"), oc = encode(c, "c.ogg");
    std::string same = dir + "/same.ogg", other = dir + "/other.ogg";
    // Ogg files joined byte for byte form a chained stream.
    ASSERT_EQ(run_shell("cat '" + oa + "' '" + ob + "' > '" + same + "'"), 0);
    ASSERT_EQ(run_shell("cat '" + oa + "' '" + oc + "' > '" + other + "'"), 0);

    FILE* f = fopen(same.c_str(), "rb");
    result r = read_all(f, "same.ogg");
    fclose(f);
    ASSERT_EQ(r.open, 0) << r.err;
    EXPECT_EQ(r.sample_count, a.frames() + b.frames());
    EXPECT_EQ(r.ch[0].size(), a.frames() + b.frames());

    f = fopen(other.c_str(), "rb");
    r = read_all(f, "other.ogg");
    fclose(f);
    EXPECT_EQ(r.open, -1);
    EXPECT_NE(r.err.find("22050 Hz mono"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("44100 Hz stereo"), std::string::npos) << r.err;

    FILE* pipe = popen(("cat '" + other + "'").c_str(), "r");
    r = read_all(pipe, "-");
    pclose(pipe);
    // The open sees only the first link of a pipe and succeeds; the refusal comes from a later
    // read, after all samples of the first link were handed out.
    ASSERT_EQ(r.open, 0) << r.err;
    EXPECT_EQ(r.last, -1);
    EXPECT_NE(r.err.find("22050 Hz mono"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("44100 Hz stereo"), std::string::npos) << r.err;
    EXPECT_EQ(r.ch[0].size(), a.frames());

    // With --ignore-errors the other link is dropped, from a file and from a
    // pipe, with a warning that says how much: the first link is encoded.
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "--ignore-errors, pipe" : "--ignore-errors, file");
        frontend.ignore_input_errors = true;
        f = piped ? popen(("cat '" + other + "'").c_str(), "r") : fopen(other.c_str(), "rb");
        r = read_all(f, "other.ogg");
        piped ? pclose(f) : fclose(f);
        // Reset before the checks, because a failing ASSERT returns at once and would leave the
        // flag set for later tests.
        frontend.ignore_input_errors = false;
        ASSERT_EQ(r.open, 0) << r.err;
        EXPECT_EQ(r.last, 0);
        EXPECT_NE(r.err.find("22050 Hz mono"), std::string::npos) << r.err;
        // The dropped samples are counted at the dropped link's own rate, and on a pipe as well,
        // where no length is announced.
        EXPECT_NE(r.err.find("their " + std::to_string(c.frames()) + " samples were dropped"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.ch[0].size(), a.frames());
        if (!piped) {
            EXPECT_EQ(r.sample_count, a.frames());
        }
    }
}

TEST_F(OggInput, NotVorbisAndCutStreams) {
    std::string junk = dir + "/junk.ogg";
    // No byte of this can begin the "OggS" mark that starts a page.
    ASSERT_TRUE(write_file(junk, std::vector<uint8_t>(3000, 0x55)));
    FILE* f = fopen(junk.c_str(), "rb");
    result r = read_all(f, "junk.ogg");
    fclose(f);
    EXPECT_EQ(r.open, -1);
    EXPECT_NE(r.err.find("not an Ogg Vorbis stream"), std::string::npos) << r.err;

    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 9);
    std::string ogg = encode(s, "cut.ogg");
    std::vector<uint8_t> bytes = read_file(ogg);
    bytes.resize(bytes.size() / 2);
    std::string cut = dir + "/half.ogg";
    ASSERT_TRUE(write_file(cut, bytes));
    // Cut inside a page: damaged input, an error at the end, or with
    // --ignore-errors a warning; either way the whole pages are decoded.
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "--ignore-errors" : "without --ignore-errors");
        frontend.ignore_input_errors = ignore;
        FILE* pipe = popen(("cat '" + cut + "'").c_str(), "r");
        r = read_all(pipe, "-");
        pclose(pipe);
        frontend.ignore_input_errors = false;
        ASSERT_EQ(r.open, 0) << r.err;
        EXPECT_EQ(r.last, ignore ? 0 : -1);
        EXPECT_NE(r.err.find("\"-\" is damaged: it ends inside a page"), std::string::npos)
            << r.err;
        // Half the bytes is not exactly half the samples, as headers take space and the bit rate
        // varies, so the bounds are wide: more than a quarter, less than the whole.
        EXPECT_GT(r.ch[0].size(), s.frames() / 4);
        EXPECT_LT(r.ch[0].size(), s.frames());
    }
}

TEST_F(OggInput, WiderLayoutsAreRefused) {
    // The encoder takes three channels, so the refusal comes from the reader.
    pcm_signal s = make_signal(SIGNAL_NOISE, 3, 44100, 0.5, 4);
    std::string ogg = encode(s, "three.ogg");
    ASSERT_FALSE(ogg.empty());
    FILE* f = fopen(ogg.c_str(), "rb");
    result r = read_all(f, "three.ogg");
    fclose(f);
    EXPECT_EQ(r.open, -1);
    EXPECT_NE(r.err.find("3 channels"), std::string::npos) << r.err;
}

// Three bytes make 24 bits, written as four digits of 6 bits. Bytes missing from the last group
// count as zero and their digits become '=': the single byte 0x89 gives indexes 34 and 16, so
// "iQ==".
std::string base64(const std::vector<uint8_t>& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Big-endian, as the numbers in a FLAC picture block are.
void append_be32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    out.insert(out.end(), b, b + 4);
}

// The setter lambda captures nothing, so it hands the picture to the test through this variable.
std::vector<unsigned char> ogg_art;

// A front cover carried as a picture comment (a FLAC picture block in base64).
TEST_F(OggInput, PictureCommentBecomesTheArt) {
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 7, 7};
    std::vector<uint8_t> block;
    // The order of the fields is fixed: type 3 for a front cover, the length 9 of "image/png" and
    // the text, an empty description, then width, height, depth and colours, each 1 here, and last
    // the length of the image and its bytes.
    append_be32(block, 3);
    append_be32(block, 9);
    for (char c : std::string("image/png")) block.push_back(uint8_t(c));
    append_be32(block, 0);
    for (int k = 0; k < 4; ++k) append_be32(block, 1);
    append_be32(block, (uint32_t)png.size());
    block.insert(block.end(), png.begin(), png.end());
    pcm_signal s = make_signal(SIGNAL_SINE, 1, 44100, 0.3, 1);
    std::string ogg = encode(s, "art.ogg", "-c 'METADATA_BLOCK_PICTURE=" + base64(block) + "'");
    ASSERT_FALSE(ogg.empty());
    tag_setters rec{};
    rec.album_art = [](virn_config*, const unsigned char* d, size_t n) {
        // Copies the bytes, so the comparison made after the reader is closed does not depend on
        // its buffers.
        ogg_art.assign(d, d + n);
        return 0;
    };
    tag_setters previous = set_tag_setters(rec);
    FILE* f = fopen(ogg.c_str(), "rb");
    result r = read_all(f, "art.ogg");
    fclose(f);
    // Put back before the first check, so that a failure cannot leave this test's setters in place
    // for others.
    set_tag_setters(previous);
    ASSERT_EQ(r.open, 0) << r.err;
    EXPECT_EQ(ogg_art, png);
}

// Random damage ends in a message, a warning or audio, never in a crash.
TEST_F(OggInput, RandomDamageIsHandled) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 8);
    std::string ogg = encode(s, "d.ogg");
    const std::vector<uint8_t> clean = read_file(ogg);
    ASSERT_FALSE(clean.empty());
    // The seed alone decides the damage, so the seed named in a failure is enough to repeat it.
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> bytes = clean;
        int flips = 1 + (int)(rng() % 8);
        // The mask is 1 to 255, never 0, so each step changes its byte; only two steps on the same
        // byte can cancel out.
        for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
        std::string damaged = dir + "/damaged.ogg";
        ASSERT_TRUE(write_file(damaged, bytes));
        FILE* f = fopen(damaged.c_str(), "rb");
        result r = read_all(f, "damaged.ogg");
        fclose(f);
        // A refusal at the open is as good as audio. The bound catches damaged positions or
        // lengths that would make the reader produce far more than was encoded.
        if (r.open == 0) {
            EXPECT_LE(r.ch[0].size(), 2 * s.frames()) << "seed " << seed;
        }
    }
}

// Chains whose first link is short: every link is decoded, from a file (with
// the whole length announced) and from a pipe, without a warning; the
// decoded audio follows the links in order.
TEST_F(OggInput, ChainWithAShortFirstLinkDecodesEveryLink) {
    const struct { double first, second; } cases[] = {{1.5, 1.5}, {0.3, 5.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " s + " << c.second << " s");
        pcm_signal a = make_signal(SIGNAL_SINE, 2, 44100, c.first, 21);
        pcm_signal b = make_signal(SIGNAL_MUSIC, 2, 44100, c.second, 22);
        std::string oa = encode(a, "a.ogg"), ob = encode(b, "b.ogg");
        ASSERT_FALSE(oa.empty());
        ASSERT_FALSE(ob.empty());
        std::string chain = dir + "/chain.ogg";
        ASSERT_EQ(run_shell("cat '" + oa + "' '" + ob + "' > '" + chain + "'"), 0);
        for (bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "pipe" : "file");
            FILE* f =
                piped ? popen(("cat '" + chain + "'").c_str(), "r") : fopen(chain.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            result r = read_all(f, "chain.ogg");
            piped ? pclose(f) : fclose(f);
            ASSERT_EQ(r.open, 0) << r.err;
            EXPECT_EQ(r.last, 0);
            EXPECT_EQ(r.err, "");
            if (!piped) {
                EXPECT_EQ(r.sample_count, a.frames() + b.frames());
            }
            ASSERT_EQ(r.ch[0].size(), a.frames() + b.frames());
            // Cutting exactly at the first link's length makes the comparison strict: samples lost
            // or added at the joint would shift the second link and bring its ratio down.
            const std::vector<int32_t> first(r.ch[0].begin(), r.ch[0].begin() + a.frames());
            const std::vector<int32_t> second(r.ch[0].begin() + a.frames(), r.ch[0].end());
            EXPECT_GT(snr(a, 0, first), 25.0);
            EXPECT_GT(snr(b, 0, second), 20.0);
        }
    }

    // A file chained to itself repeats its serial number: two links still.
    pcm_signal a = make_signal(SIGNAL_SINE, 2, 44100, 1.0, 24);
    std::string oa = encode(a, "self.ogg");
    std::string twice = dir + "/twice.ogg";
    ASSERT_EQ(run_shell("cat '" + oa + "' '" + oa + "' > '" + twice + "'"), 0);
    FILE* f = fopen(twice.c_str(), "rb");
    result r = read_all(f, "twice.ogg");
    fclose(f);
    ASSERT_EQ(r.open, 0) << r.err;
    EXPECT_EQ(r.last, 0);
    EXPECT_EQ(r.err, "");
    // Had the second link been taken for a part of the first, the length would not be doubled.
    EXPECT_EQ(r.sample_count, 2 * a.frames());
    EXPECT_EQ(r.ch[0].size(), 2 * a.frames());
}

// Pages lost to damage: a committed file whose audio pages fail their
// checksum (the decoder skips them silently and nothing comes out), and a
// file with one audio page removed (its neighbours are intact, so only the
// granule positions show the loss). Both are reported, by name and from a
// pipe; an error without --ignore-errors, a warning with it.
TEST_F(OggInput, LostPagesAreReported) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 3.0, 23);
    std::string ogg = encode(s, "whole.ogg");
    std::vector<uint8_t> bytes = read_file(ogg);
    std::vector<size_t> pages;
    // Walks the pages by their headers: 27 fixed bytes, the last of them the number of segments,
    // then one length byte per segment, whose sum is the body. Two segments of 255 and 10 bytes
    // make 27 + 2 + 265 = 294. The check for "OggS" on each round catches a wrong step.
    for (size_t i = 0; i + 27 <= bytes.size();) {
        ASSERT_EQ(std::memcmp(bytes.data() + i, "OggS", 4), 0);
        pages.push_back(i);
        size_t length = 27 + bytes[i + 26];
        for (size_t k = 0; k < bytes[i + 26]; ++k) length += bytes[i + 27 + k];
        i += length;
    }
    // With six pages the middle one is index 3, which lies past the first pages with the stream's
    // headers and has a page after it to end the erased range.
    ASSERT_GE(pages.size(), 6u);
    const size_t middle = pages.size() / 2;
    bytes.erase(bytes.begin() + static_cast<long>(pages[middle]),
                bytes.begin() + static_cast<long>(pages[middle + 1]));
    const std::string missing = dir + "/missing.ogg";
    ASSERT_TRUE(write_file(missing, bytes));
    const struct {
        std::string file;
        const char* says;
    } cases[] = {
        {VIRN_SOURCE_DIR "/tests/data/ogg-damaged-pages.ogg", "pages fail their checksum"},
        {missing, "samples its pages promise were decoded"},
    };
    for (const auto& c : cases) {
        for (bool piped : {false, true}) {
            for (bool ignore : {false, true}) {
                SCOPED_TRACE(c.file + (piped ? " piped" : "") + (ignore ? " ignore" : ""));
                frontend.ignore_input_errors = ignore;
                FILE* f = piped ? popen(("cat '" + c.file + "'").c_str(), "r")
                                : fopen(c.file.c_str(), "rb");
                ASSERT_NE(f, nullptr);
                result r = read_all(f, "lost.ogg");
                piped ? pclose(f) : fclose(f);
                frontend.ignore_input_errors = false;
                // The open succeeds in all eight runs; the damage is reported by the time the
                // reads end.
                ASSERT_EQ(r.open, 0) << r.err;
                EXPECT_EQ(r.last, ignore ? 0 : -1);
                EXPECT_NE(r.err.find(std::string(ignore ? "Warning" : "Error") +
                                     ": \"lost.ogg\" is damaged"),
                          std::string::npos)
                    << r.err;
                EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            }
        }
    }
}

// The setters append instead of assigning, so a comment delivered twice shows as a size of 2.
std::vector<std::string> titles;
std::vector<std::string> artists;

TEST_F(OggInput, CommentsReachTheSetters) {
    pcm_signal s = make_signal(SIGNAL_SINE, 2, 44100, 0.5, 1);
    std::string ogg = encode(s, "t.ogg",
                             "-c 'TITLE=\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F \xE6\x98\xA5' "
                             "-c 'ARTIST=Bj\xC3\xB6rk' -c 'TRACKNUMBER=7' -c 'TRACKTOTAL=9'");
    ASSERT_FALSE(ogg.empty());
    tag_setters s_rec{};
    s_rec.title = [](virn_config*, const char* v) { titles.push_back(v); };
    s_rec.artist = [](virn_config*, const char* v) { artists.push_back(v); };
    // Static, so that the lambda can reach it without a capture.
    static std::string track;
    s_rec.track = [](virn_config*, const char* v) { track = v; };
    tag_setters previous = set_tag_setters(s_rec);
    FILE* f = fopen(ogg.c_str(), "rb");
    result r = read_all(f, "t.ogg");
    fclose(f);
    set_tag_setters(previous);
    ASSERT_EQ(r.open, 0) << r.err;
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0], "\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F \xE6\x98\xA5");
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0], "Bj\xC3\xB6rk");
    // Two separate comments, TRACKNUMBER and TRACKTOTAL, arrive as one value in the form
    // number/total.
    EXPECT_EQ(track, "7/9");
}

}  // namespace

#else

// A plain TEST may use the fixture's name only because the two branches are never compiled
// together; googletest does not allow both kinds in one suite.
TEST(OggInput, ReportedAsNotBuiltIn) {
    EXPECT_FALSE(ogg_input_available());
    captured_streams c = capture_std_streams([] {
        ogg_reader* reader = nullptr;
        // The configuration is null, so the refusal has to come before any use of it.
        EXPECT_EQ(open_ogg_input(&reader, nullptr, stdin, "x"), -1);
    });
    EXPECT_NE(c.err.find("without Ogg Vorbis support"), std::string::npos);
}

#endif
