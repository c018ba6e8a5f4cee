// SPDX-License-Identifier: BSD-2-Clause
// FLAC input: formats and full precision, pipes, the STREAMINFO length,
// refused layouts, damaged frames and cut files, rates that are resampled,
// and the tags and pictures carried over to the ID3 setters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio_files.h"
#include "flac_input.h"
#include "mad_decode.h"
#include "signals.h"
#include "std_capture.h"
#include "tag_copy.h"
#include "virn.h"

#if VIRN_HAVE_FLAC

namespace {

// Interleaved test samples at bits: a sine per channel with some noise,
// reaching both ends of the range.
std::vector<int32_t> make_samples(int bits, int channels, size_t frames, uint32_t seed) {
    // The fixed seed makes each call repeatable, so a failing sample number points at the same
    // data on the next run.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-64, 64);
    // The largest positive value at this width, 32767 for 16 bits; the most negative one is -full
    // - 1.
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    std::vector<int32_t> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            // Each channel has its own frequency, so swapped or duplicated channels show up in a
            // sample comparison.
            double v = 0.7 * full * std::sin(0.013 * (c + 1) * static_cast<double>(i));
            // At 8 bits the sine peaks near 89 and noise of up to 64 could pass 127, so it is left
            // out. At 12 bits the sum stays below about 1497 of 2047, so no clamping is needed.
            long q = std::lround(v) + (bits > 8 ? noise(rng) : 0);
            // Frame 100 holds the two extremes: the first channel gets the maximum and the other
            // channels the minimum, 32767 and -32768 at 16 bits.
            if (i == 100) q = c ? -static_cast<long>(full) - 1 : static_cast<long>(full);
            out[i * channels + c] = static_cast<int32_t>(q);
        }
    return out;
}

// Puts the bytes in an unnamed temporary file that disappears when the caller closes it. The
// rewind matters because the readers start at the current position. Returns null if no temporary
// file can be made.
FILE* file_with(const std::vector<uint8_t>& bytes) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

// What one pass of read_all saw. The defaults describe an open that failed, so a test checks open
// before it looks at the other fields.
struct read_result {
    int open = -1;
    int last = 0;  // the final read's result (0 at the end, -1 on error)
    std::vector<int32_t> ch[2];
    int largest_piece = 0;
    std::string err;
    int channels = 0, rate = 0;
    uint32_t sample_count = 0;
    int bit_width = 0;
};

// Opens the stream, drains it and records samples, properties and messages. The caller keeps
// ownership of f and closes it afterwards, with pclose if it came from popen. A prefix holds bytes
// the caller has already taken from f.
read_result read_all(FILE* f, const char* name = "in.flac", const unsigned char* prefix = nullptr,
                     size_t prefix_length = 0) {
    read_result r;
    virn_config* cfg = virn_create();
    captured_streams c = capture_std_streams([&] {
        flac_reader* reader = nullptr;
        r.open = open_flac_input_with_prefix(&reader, cfg, f, name, prefix, prefix_length);
        // This leaves only the lambda; the captured messages are still stored and the
        // configuration is still destroyed below.
        if (r.open != 0) return;
        r.channels = virn_get_channel_count(cfg);
        r.rate = virn_get_input_rate(cfg);
        r.sample_count = virn_get_sample_count(cfg);
        // The properties are read right after the open, before any samples, so they show what the
        // open itself set.
        r.bit_width = flac_bits_per_sample(reader);
        int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
        for (;;) {
            int n = read_flac_samples(reader, cfg, buffer);
            r.last = n;
            // Zero and negative results both end the loop; r.last keeps which of the two it was.
            if (n <= 0) break;
            if (n > r.largest_piece) r.largest_piece = n;
            // Both channels are stored for a mono file too, so that expect_samples can check that
            // the second one is zero.
            for (int ch = 0; ch < 2; ++ch)
                r.ch[ch].insert(r.ch[ch].end(), buffer[ch], buffer[ch] + n);
        }
        close_flac_input(reader);
    });
    r.err = c.err;
    virn_destroy(cfg);
    return r;
}

// Samples expected from the reader: left-aligned, zeros in a mono file's
// second channel.
void expect_samples(const read_result& r, const std::vector<int32_t>& in, int bits, int channels,
                    size_t from = 0, size_t to = SIZE_MAX) {
    // Turns the count of interleaved values into samples per channel: 20000 values in stereo are
    // 10000 frames.
    size_t frames = in.size() / channels;
    // A failed assertion returns from this helper only, and the calling test goes on. The size
    // check comes first so that the indexing below stays inside r.ch[0].
    ASSERT_EQ(r.ch[0].size(), frames);
    for (size_t i = from; i < frames && i < to; ++i)
        for (int c = 0; c < 2; ++c) {
            // The shift puts the sample's top bit at bit 31: a 16-bit -1 becomes 0xFFFF0000, which
            // is -65536, and 24-bit samples move up by 8. It is done on an unsigned value because
            // shifting a negative signed one is not defined before C++20.
            int32_t want = c < channels
                               ? static_cast<int32_t>(static_cast<uint32_t>(in[i * channels + c])
                                                      << (32 - bits))
                               : 0;
            ASSERT_EQ(r.ch[c][i], want) << "sample " << i << " channel " << c;
        }
}

struct format_case {
    int bits, channels, rate;
};

class FlacFormats : public testing::TestWithParam<format_case> {};

// Writes known samples in one format, reads them back and compares every one, so a lost low bit
// fails as surely as a wrong rate. The stream properties must match the fixture and nothing may be
// printed.
TEST_P(FlacFormats, SamplesArriveLeftAlignedAtFullPrecision) {
    const format_case& fc = GetParam();
    const size_t frames = 10000;
    std::vector<int32_t> in = make_samples(fc.bits, fc.channels, frames, 7);
    flac_fixture fixture;
    fixture.bits = fc.bits;
    fixture.channels = fc.channels;
    fixture.rate = fc.rate;
    std::vector<uint8_t> flac = make_flac(in, fixture);
    ASSERT_FALSE(flac.empty());
    FILE* f = file_with(flac);
    read_result r = read_all(f);
    fclose(f);
    ASSERT_EQ(r.open, 0) << r.err;
    EXPECT_EQ(r.last, 0);
    EXPECT_EQ(r.channels, fc.channels);
    EXPECT_EQ(r.rate, fc.rate);
    EXPECT_EQ(r.sample_count, frames);
    EXPECT_EQ(r.bit_width, fc.bits);
    // No single read may deliver more than the caller's buffer holds per channel, whatever block
    // size the file uses.
    EXPECT_LE(r.largest_piece, SAMPLE_BUFFER_SAMPLES);
    EXPECT_EQ(r.err, "");
    expect_samples(r, in, fc.bits, fc.channels);
}

// The widths 12 and 20 do not fill whole bytes, and 8 bits needs the largest shift, 24; mono cases
// also check the zeroed second channel.
INSTANTIATE_TEST_SUITE_P(BitsChannelsRates, FlacFormats,
                         testing::Values(format_case{16, 2, 44100}, format_case{16, 1, 44100},
                                         format_case{24, 2, 48000}, format_case{24, 1, 96000},
                                         format_case{24, 2, 96000}, format_case{8, 1, 22050},
                                         format_case{20, 2, 44100}, format_case{12, 2, 32000}));

// A pipe cannot seek; an ID3v2 tag may come first; the bytes a detection
// already read are handed back; an unknown length stays unknown.
// Encodes what the open FLAC input delivers, flush included, into a stream;
// samples receives the samples per channel read. Fails the test on an error.
std::vector<uint8_t> encode_flac_input(flac_reader* reader, virn_config* cfg,
                                       size_t* samples = nullptr) {
    std::vector<uint8_t> stream;
    // One buffer serves both the encode calls and the flush, so it takes the larger of the two
    // bounds. The callers resolve the parameters before they come here.
    const int room =
        std::max(virn_max_output_bytes(cfg, SAMPLE_BUFFER_SAMPLES), virn_max_output_bytes(cfg, 0));
    std::vector<unsigned char> out(static_cast<size_t>(room));
    int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
    int n;
    size_t total = 0;
    while ((n = read_flac_samples(reader, cfg, buffer)) > 0) {
        total += static_cast<size_t>(n);
        int bytes = virn_encode_int(cfg, buffer[0], buffer[1], n, out.data(), room);
        EXPECT_GE(bytes, 0);
        // A negative result is an error already reported above and zero means no output yet, so
        // neither may be used as a length.
        if (bytes > 0) stream.insert(stream.end(), out.begin(), out.begin() + bytes);
    }
    // The loop ends on 0 at the end of input and on a negative value for an error; only the first
    // is accepted.
    EXPECT_EQ(n, 0);
    // The encoder still holds audio after the last samples go in, and without the flush the end of
    // the stream would be missing.
    int bytes = virn_flush(cfg, out.data(), room);
    EXPECT_GE(bytes, 0);
    if (bytes > 0) stream.insert(stream.end(), out.begin(), out.begin() + bytes);
    if (samples) *samples = total;
    return stream;
}

// Combines three conditions in one read: a pipe, a leading ID3v2 tag with its first bytes already
// consumed, and a STREAMINFO without a total. All samples must still arrive from the first one on.
TEST(FlacInput, PipesPrefixesId3AndUnknownLength) {
    std::vector<int32_t> in = make_samples(16, 2, 6000, 3);
    flac_fixture fixture;
    fixture.write_total = false;
    std::vector<uint8_t> flac = make_flac(in, fixture);
    ASSERT_FALSE(flac.empty());
    // A ten-byte ID3v2 header whose last four bytes give a body of 20 bytes. The resize to 30 adds
    // that body as zeros, so the FLAC data begins at byte 30.
    std::vector<uint8_t> tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    tagged.resize(30, 0);
    tagged.insert(tagged.end(), flac.begin(), flac.end());

    std::string dir = make_temp_dir("flac_pipe");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/in.flac";
    ASSERT_TRUE(write_file(path, tagged));
    FILE* pipe = popen(("cat '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Fourteen bytes cover the tag header and 4 bytes of its body. The reader has to count these
    // and then skip the other 16 body bytes from the pipe itself.
    unsigned char head[14];
    ASSERT_EQ(fread(head, 1, sizeof head, pipe), sizeof head);
    read_result r = read_all(pipe, "-", head, sizeof head);
    pclose(pipe);
    remove_tree(dir);
    ASSERT_EQ(r.open, 0) << r.err;
    // All bits set is how the configuration expresses an unknown length.
    EXPECT_EQ(r.sample_count, 0xFFFFFFFFu);
    expect_samples(r, in, 16, 2);
}

// Checks that both refusals happen at the open and that the message names the cause: once for a
// valid stream with three channels, once for random bytes.
TEST(FlacInput, WiderLayoutsAndOtherDataAreRefused) {
    std::vector<int32_t> in = make_samples(16, 3, 3000, 5);
    flac_fixture fixture;
    fixture.channels = 3;
    FILE* f = file_with(make_flac(in, fixture));
    read_result r = read_all(f, "six.flac");
    fclose(f);
    EXPECT_EQ(r.open, -1);
    EXPECT_NE(r.err.find("3 channels"), std::string::npos) << r.err;

    std::vector<uint8_t> junk(5000);
    std::mt19937 rng(9);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
    f = file_with(junk);
    r = read_all(f, "junk.flac");
    fclose(f);
    EXPECT_EQ(r.open, -1);
    EXPECT_NE(r.err.find("not a FLAC stream"), std::string::npos) << r.err;
}

// Damage inside frame 3 (CRC mismatch) and in the sync code of frame 5
// (lost frame): reported with the position; silence of the same length with
// --ignore-errors; the run stops without it.
TEST(FlacInput, DamagedFramesAreReportedAndReplacedBySilence) {
    const unsigned block = 1152;
    std::vector<int32_t> in = make_samples(16, 2, block * 12, 11);
    flac_fixture fixture;
    fixture.blocksize = block;
    std::vector<uint8_t> flac = make_flac(in, fixture);
    std::vector<size_t> frames = flac_frame_offsets(flac);
    ASSERT_GE(frames.size(), 12u);
    // Halfway between two frame starts lies inside frame 3. XOR with a nonzero mask changes each
    // of the 8 bytes for certain, while the frame's own header stays readable.
    size_t mid = (frames[3] + frames[4]) / 2;
    for (size_t i = mid; i < mid + 8; ++i) flac[i] ^= 0x5A;
    flac[frames[5]] = 0x00;  // the sync code of frame 5

    // The frontend settings are global, so the test sets the flag explicitly for each run and
    // clears it again before the later assertions can leave the function.
    frontend.ignore_input_errors = false;
    FILE* f = file_with(flac);
    read_result stopped = read_all(f);
    fclose(f);
    ASSERT_EQ(stopped.open, 0);
    EXPECT_EQ(stopped.last, -1);
    // Three whole frames of 1152 precede the damage, which gives sample 3456; the byte position is
    // the start of the damaged frame, not of the changed bytes.
    EXPECT_NE(stopped.err.find("at sample 3456 (byte " + std::to_string(frames[3]) + ")"),
              std::string::npos)
        << stopped.err;
    EXPECT_EQ(stopped.ch[0].size(), 3u * block);

    frontend.ignore_input_errors = true;
    f = file_with(flac);
    read_result kept = read_all(f);
    fclose(f);
    frontend.ignore_input_errors = false;
    ASSERT_EQ(kept.open, 0);
    EXPECT_EQ(kept.last, 0);
    EXPECT_NE(kept.err.find("at sample 3456"), std::string::npos) << kept.err;
    // Frame 5 starts at 5 * 1152 = 5760, so the second damaged place is reported separately from
    // the first.
    EXPECT_NE(kept.err.find("at sample 5760"), std::string::npos) << kept.err;
    // Every frame is either intact or silent (the decoder may lose the frame
    // after a damaged one while it finds the next sync code); the damaged
    // ones are silent and the length is kept.
    ASSERT_EQ(kept.ch[0].size(), in.size() / 2);
    for (size_t frame = 0; frame < 12; ++frame) {
        // Both flags start true and are cleared by the first sample that disagrees, so a frame
        // that is partly audio and partly zero ends with both false.
        bool intact = true, silent = true;
        for (size_t i = frame * block; i < (frame + 1) * block; ++i)
            for (int c = 0; c < 2; ++c) {
                int32_t v = kept.ch[c][i];
                intact =
                    intact && v == static_cast<int32_t>(static_cast<uint32_t>(in[2 * i + c]) << 16);
                silent = silent && v == 0;
            }
        // Frames 3 and 5 were damaged and must be silent. Frames 4 and 6 follow a damaged one and
        // may be either, but not a mixture; the rest must be exact.
        if (frame == 3 || frame == 5)
            EXPECT_TRUE(silent) << "frame " << frame << kept.err;
        else if (frame < 3 || frame > 6)
            EXPECT_TRUE(intact) << "frame " << frame;
        else
            EXPECT_TRUE(intact || silent) << "frame " << frame;
    }
}

// Random damage anywhere (headers included) ends in a message or in audio,
// never in a crash or an endless read; with --ignore-errors the length is
// kept whenever the header survived.
TEST(FlacInput, RandomDamageIsHandled) {
    std::vector<int32_t> in = make_samples(16, 2, 8000, 19);
    flac_fixture fixture;
    fixture.blocksize = 1024;
    fixture.comments = {"TITLE=x"};
    const std::vector<uint8_t> clean = make_flac(in, fixture);
    ASSERT_FALSE(clean.empty());
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> bytes = clean;
        int flips = 1 + (int)(rng() % 8);
        // The mask lies between 1 and 255, so a single hit always changes its byte. The seed fixes
        // places and masks, so a failure can be repeated from the printed number.
        for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
        for (bool ignore : {false, true}) {
            frontend.ignore_input_errors = ignore;
            FILE* f = file_with(bytes);
            read_result r = read_all(f);
            fclose(f);
            frontend.ignore_input_errors = false;
            // Damage to the header may make the open fail, which is an accepted outcome; the
            // checks below concern only streams that opened.
            if (r.open != 0) continue;
            // An upper bound of 8000 + 1048576 samples per channel: a damaged position or length
            // must not make the reader produce silence without limit.
            EXPECT_LE(r.ch[0].size(), 8000u + (1u << 20)) << "seed " << seed;
            if (ignore) {
                EXPECT_EQ(r.last, 0) << "seed " << seed << r.err;
            }
        }
    }
}

// A file that ends before its STREAMINFO length is damaged input: an error
// after the whole frames decoded, or with --ignore-errors a warning and the
// whole frames.
TEST(FlacInput, CutFileIsAnErrorOrWithIgnoreErrorsEncodesWhatWasDecoded) {
    const unsigned block = 1152;
    std::vector<int32_t> in = make_samples(24, 2, block * 10, 13);
    flac_fixture fixture;
    fixture.bits = 24;
    fixture.blocksize = block;
    std::vector<uint8_t> flac = make_flac(in, fixture);
    std::vector<size_t> frames = flac_frame_offsets(flac);
    ASSERT_GE(frames.size(), 10u);
    // The cut falls inside frame 6, so frames 0 to 5 are whole: 6 * 1152 = 6912 samples of the
    // 11520 that STREAMINFO announces.
    flac.resize((frames[6] + frames[7]) / 2);
    // The expected audio is those six frames, 2 * 6912 = 13824 interleaved values.
    std::vector<int32_t> head(in.begin(), in.begin() + 2 * 6 * block);
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "--ignore-errors" : "without --ignore-errors");
        frontend.ignore_input_errors = ignore;
        FILE* f = file_with(flac);
        read_result r = read_all(f);
        fclose(f);
        frontend.ignore_input_errors = false;
        ASSERT_EQ(r.open, 0);
        // The same samples arrive in both modes; only the final result and the word that starts
        // the message differ.
        EXPECT_EQ(r.last, ignore ? 0 : -1);
        EXPECT_NE(r.err.find(ignore ? "Warning: " : "Error: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("6912 of its 11520"), std::string::npos) << r.err;
        ASSERT_EQ(r.ch[0].size(), 6u * block);
        expect_samples(r, head, 24, 2);
    }
}

// Rates Layer III cannot carry are resampled by the resolution, and the
// stream decodes at the new rate with the input's length.
TEST(FlacInput, HighRatesComeOutAt441Or48) {
    const struct { int in, out; } cases[] = {{88200, 44100}, {96000, 48000}, {192000, 48000}};
    for (const auto& c : cases) {
        // With as many frames as the input rate the signal lasts one second, so the decoded stream
        // must hold at least out_rate samples at the new rate.
        const size_t frames = static_cast<size_t>(c.in);  // one second
        std::vector<int32_t> in = make_samples(24, 2, frames, 17);
        flac_fixture fixture;
        fixture.bits = 24;
        fixture.rate = c.in;
        FILE* f = file_with(make_flac(in, fixture));
        virn_config* cfg = virn_create();
        flac_reader* reader = nullptr;
        ASSERT_EQ(open_flac_input(&reader, cfg, f, "hi.flac"), 0);
        // The output rate is chosen while the parameters are resolved, so it is read only after
        // this call.
        ASSERT_EQ(virn_resolve_params(cfg), 0);
        const int out_rate = virn_get_output_rate(cfg);
        EXPECT_TRUE(out_rate == 44100 || out_rate == 48000) << c.in << " -> " << out_rate;
        std::vector<uint8_t> stream = encode_flac_input(reader, cfg);
        close_flac_input(reader);
        fclose(f);
        virn_destroy(cfg);
        mad_result m = mad_decode(stream);
        EXPECT_EQ(m.errors, 0);
        EXPECT_EQ(m.rate, out_rate);
        EXPECT_GE(m.pcm[0].size(), static_cast<size_t>(out_rate));
    }
}

// A 24-bit FLAC file read and encoded: the independent decoder finds no
// error, the exact length, and the input's audio at the known delay.
TEST(FlacInput, EndToEndThroughTheEncoderAndLibmad) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 23);
    std::vector<int32_t> in(s.samples.size());
    // Scales the signal up by 256 and adds -3 to 3, so the low 8 bits carry data: a sample of 1000
    // at i = 0 becomes 255997.
    for (size_t i = 0; i < in.size(); ++i) in[i] = s.samples[i] * 256 + (int32_t)(i % 7) - 3;
    flac_fixture fixture;
    fixture.bits = 24;
    FILE* f = file_with(make_flac(in, fixture));
    virn_config* cfg = virn_create();
    flac_reader* reader = nullptr;
    ASSERT_EQ(open_flac_input(&reader, cfg, f, "e.flac"), 0);
    virn_set_cbr_kbps(cfg, 192);
    // Without the info tag the stream holds audio frames only, which the exact length check below
    // counts on.
    virn_set_write_info_tag(cfg, 0);
    ASSERT_EQ(virn_resolve_params(cfg), 0);
    size_t total = 0;
    std::vector<uint8_t> stream = encode_flac_input(reader, cfg, &total);
    const long delay = virn_get_encoder_delay(cfg) + 529;  // libmad's synthesis delay
    // Delay and padding are read after the flush has finished the stream and before the
    // configuration is destroyed.
    const long padding = virn_get_encoder_padding(cfg);
    close_flac_input(reader);
    fclose(f);
    virn_destroy(cfg);
    EXPECT_EQ(total, s.frames());
    mad_result m = mad_decode(stream);
    EXPECT_EQ(m.errors, 0);
    // The 529 is taken off again because the decoder's delay moves the audio later but adds no
    // samples. What remains is encoder delay, input length and padding.
    EXPECT_EQ((long)m.pcm[0].size(), delay - 529 + (long)s.frames() + padding);
    // The coding is lossy, so the audio is compared by signal-to-noise ratio at the computed
    // delay; a wrong offset would ruin the ratio.
    for (int ch = 0; ch < 2; ++ch) EXPECT_GT(snr_db(s, ch, m.pcm[ch], delay), 15.0) << ch;
}

// The setters the copy calls, recorded.
struct recorded_tags {
    std::string title, artist, album, year, comment, track, genre, genre_text, album_artist, disc;
    std::vector<unsigned char> art;
    int art_calls = 0;
};
// The recording lambdas capture nothing, so they leave their results in this global. Tests that
// open several files reset it between them.
recorded_tags recorded;

tag_setters recording_setters() {
    tag_setters s{};
    s.title = [](virn_config*, const char* v) { recorded.title = v; };
    s.artist = [](virn_config*, const char* v) { recorded.artist = v; };
    s.album = [](virn_config*, const char* v) { recorded.album = v; };
    s.year = [](virn_config*, const char* v) { recorded.year = v; };
    s.comment = [](virn_config*, const char* v) { recorded.comment = v; };
    s.track = [](virn_config*, const char* v) { recorded.track = v; };
    // Accepts "Rock" and refuses any other name, which lets the tests drive both branches: a
    // refusal makes the copy pass the name to genre_text as well.
    s.genre = [](virn_config*, const char* v) {
        recorded.genre = v;
        return std::strcmp(v, "Rock") == 0 ? 0 : -1;
    };
    s.genre_text = [](virn_config*, const char* v) { recorded.genre_text = v; };
    s.album_artist = [](virn_config*, const char* v) { recorded.album_artist = v; };
    s.disc = [](virn_config*, const char* v) { recorded.disc = v; };
    s.album_art = [](virn_config*, const unsigned char* d, size_t n) {
        // The bytes are copied, so the tests can compare them after the reader that supplied them
        // is closed.
        recorded.art.assign(d, d + n);
        recorded.art_calls += 1;
        return 0;
    };
    return s;
}

// Swaps the tag setters for the recording ones around each test and restores the earlier ones
// afterwards, since setters and frontend settings are global and would otherwise affect later
// tests.
class FlacTags : public testing::Test {
   protected:
    void SetUp() override {
        recorded = recorded_tags{};
        previous = set_tag_setters(recording_setters());
        frontend.copy_input_tags = true;
        frontend.user_tag_fields = 0;
    }
    void TearDown() override {
        set_tag_setters(previous);
        frontend.copy_input_tags = true;
        frontend.user_tag_fields = 0;
    }
    // Opens a short file with the fixture's tags and closes it without reading samples, because
    // the tags are copied during the open. The printed messages are left in err.
    int open_with(const flac_fixture& fixture) {
        std::vector<int32_t> in = make_samples(fixture.bits, fixture.channels, 2000, 1);
        FILE* f = file_with(make_flac(in, fixture));
        virn_config* cfg = virn_create();
        int result = -1;
        flac_reader* reader = nullptr;
        captured_streams c =
            capture_std_streams([&] { result = open_flac_input(&reader, cfg, f, "t.flac"); });
        err = c.err;
        close_flac_input(reader);
        virn_destroy(cfg);
        fclose(f);
        return result;
    }
    tag_setters previous{};
    std::string err;
};

struct script_case {
    const char* script;
    const char* title;
    const char* artist;
    const char* album;
};

TEST_F(FlacTags, CommentsInSeveralScriptsReachTheSetters) {
    const script_case cases[] = {
        {"Latin", "Caf\xC3\xA9 del Mar", "Bj\xC3\xB6rk", "Homog\xC3\xA9nic"},
        {"Cyrillic", "\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F", "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE",
         "\xD0\x93\xD1\x80\xD1\x83\xD0\xBF\xD0\xBF\xD0\xB0 "
         "\xD0\xBA\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB8"},
        {"CJK", "\xE6\x98\xA5\xE3\x81\xAE\xE6\xB5\xB7", "\xE5\xAE\x87\xE5\xA4\x9A\xE7\x94\xB0",
         "\xEB\x85\xB8\xEB\x9E\x98 \xE6\xAD\x8C"},
    };
    for (const script_case& c : cases) {
        // SetUp runs once for the whole test, so each pass clears the record itself; otherwise
        // values from the script before could hide a missing call.
        recorded = recorded_tags{};
        flac_fixture fixture;
        // The field names come in different letter case and must all match. COMMENT wins over the
        // earlier DESCRIPTION, the first of two ARTIST values is kept, and the separate track and
        // disc totals are joined as 3/12 and 2/3.
        fixture.comments = {std::string("title=") + c.title,
                            std::string("ARTIST=") + c.artist,
                            std::string("Album=") + c.album,
                            "DATE=2019-05-03",
                            "TRACKNUMBER=3",
                            "TRACKTOTAL=12",
                            "GENRE=Rock",
                            "DESCRIPTION=second choice",
                            "COMMENT=first choice",
                            "ALBUMARTIST=Various",
                            "DISCNUMBER=2",
                            "DISCTOTAL=3",
                            "ARTIST=second artist"};
        ASSERT_EQ(open_with(fixture), 0) << c.script;
        EXPECT_EQ(recorded.title, c.title) << c.script;
        EXPECT_EQ(recorded.artist, c.artist) << c.script;
        EXPECT_EQ(recorded.album, c.album) << c.script;
        // Only the year of the full date 2019-05-03 is passed on.
        EXPECT_EQ(recorded.year, "2019");
        EXPECT_EQ(recorded.track, "3/12");
        EXPECT_EQ(recorded.genre, "Rock");
        // The genre setter accepted "Rock", so the text fallback must not be called.
        EXPECT_EQ(recorded.genre_text, "");
        EXPECT_EQ(recorded.comment, "first choice");
        EXPECT_EQ(recorded.album_artist, "Various");
        EXPECT_EQ(recorded.disc, "2/3");
    }
}

TEST_F(FlacTags, OtherGenresBadBytesAndFallbacks) {
    flac_fixture fixture;
    fixture.comments = {"GENRE=Shoegaze Nouveau", "YEAR=1999",  "TRACKNUMBER=4/9", "TOTALTRACKS=20",
                        "DESCRIPTION=only this",  "NOEQUALSIGN"};
    ASSERT_EQ(open_with(fixture), 0);
    EXPECT_EQ(recorded.genre, "Shoegaze Nouveau");
    EXPECT_EQ(recorded.genre_text, "Shoegaze Nouveau");
    EXPECT_EQ(recorded.year, "1999");
    // The number already carries its own total, so TOTALTRACKS=20 does not replace the 9.
    EXPECT_EQ(recorded.track, "4/9");
    EXPECT_EQ(recorded.comment, "only this");
    EXPECT_EQ(recorded.title, "");

    // Comments that libFLAC would not write but an Ogg stream may carry:
    // bytes outside UTF-8 become '?', a NUL ends the value, an empty value
    // leaves the field to a later comment.
    recorded = recorded_tags{};
    // The explicit lengths count the name and the equals sign: 6 + 9 = 15 here and 7 + 3 = 10
    // below. For the second string the length is essential, as construction from a plain literal
    // would stop at the NUL.
    const std::string bad("TITLE=ab\xFF\xC3(cd\xE2\x82", 15);
    const std::string nul("ARTIST=x\0y", 10);
    const comment_entry entries[] = {{bad.data(), bad.size()},
                                     {nul.data(), nul.size()},
                                     {"ALBUM=", 6},
                                     {"ALBUM=later", 11},
                                     {"TITLE=second", 12}};
    // A null configuration works here because the recording setters ignore that argument.
    copy_comment_tags(nullptr, entries, 5, "t.ogg");
    EXPECT_EQ(recorded.title, std::string("ab?") + "?(cd?" + "?");
    EXPECT_EQ(recorded.artist, "x");
    EXPECT_EQ(recorded.album, "later");
}

TEST_F(FlacTags, CommandLineFieldsWinAndCopyingCanBeOff) {
    flac_fixture fixture;
    fixture.comments = {"TITLE=t",   "ARTIST=a",      "ALBUM=b",    "DATE=2001",
                        "COMMENT=c", "TRACKNUMBER=1", "GENRE=Rock", "ALBUMARTIST=aa"};
    fixture.pictures = {flac_picture{3, "image/png", {0x89, 'P', 'N', 'G', 1, 2}}};
    // Each bit marks a field the user has given, which the copy must skip; the fields without a
    // bit, such as artist and album, still come from the file.
    frontend.user_tag_fields = USER_TAG_TITLE | USER_TAG_YEAR | USER_TAG_GENRE | USER_TAG_ART;
    ASSERT_EQ(open_with(fixture), 0);
    EXPECT_EQ(recorded.title, "");
    EXPECT_EQ(recorded.artist, "a");
    EXPECT_EQ(recorded.album, "b");
    EXPECT_EQ(recorded.year, "");
    EXPECT_EQ(recorded.comment, "c");
    EXPECT_EQ(recorded.track, "1");
    EXPECT_EQ(recorded.genre, "");
    EXPECT_EQ(recorded.album_artist, "aa");
    EXPECT_EQ(recorded.art_calls, 0);

    recorded = recorded_tags{};
    // With no user fields left, an empty record can only come from copying being switched off.
    frontend.user_tag_fields = 0;
    frontend.copy_input_tags = false;
    ASSERT_EQ(open_with(fixture), 0);
    EXPECT_EQ(recorded.title, "");
    EXPECT_EQ(recorded.artist, "");
    EXPECT_EQ(recorded.art_calls, 0);
}

// The front cover of each picture type is handed over byte for byte; other
// picture types stay behind; a refused picture only warns.
TEST_F(FlacTags, FrontCoverOfEachImageType) {
    const std::vector<std::vector<unsigned char>> images = {
        {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'},
        {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13},
        {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0}};
    const char* mimes[] = {"image/jpeg", "image/png", "image/gif"};
    for (size_t i = 0; i < images.size(); ++i) {
        recorded = recorded_tags{};
        flac_fixture fixture;
        std::vector<unsigned char> back = {0xFF, 0xD8, 0xFF, 0xEE};
        // The type 4 picture comes first and a second type 3 picture last, so the test fails if
        // the copy takes the first picture of any type or hands over more than one cover.
        fixture.pictures = {flac_picture{4, "image/jpeg", back},
                            flac_picture{3, mimes[i], images[i]},
                            flac_picture{3, "image/jpeg", back}};
        ASSERT_EQ(open_with(fixture), 0);
        EXPECT_EQ(recorded.art_calls, 1) << mimes[i];
        EXPECT_EQ(recorded.art, images[i]) << mimes[i];
    }

    tag_setters refusing = recording_setters();
    refusing.album_art = [](virn_config*, const unsigned char*, size_t) { return -1; };
    // The returned setters can be dropped: previous still holds the ones from before the test, and
    // TearDown puts those back.
    set_tag_setters(refusing);
    flac_fixture fixture;
    fixture.pictures = {flac_picture{3, "image/bmp", {'B', 'M', 0, 0}}};
    ASSERT_EQ(open_with(fixture), 0);
    EXPECT_NE(err.find("not a JPEG, PNG or GIF"), std::string::npos) << err;
}

// Through the library's own setters: a carried title ends up in the
// version 2 tag of the encoded stream.
TEST(FlacTagsInStream, CarriedTitleIsWrittenIntoTheId3v2Tag) {
    flac_fixture fixture;
    fixture.comments = {"TITLE=Carried Over Title", "ARTIST=Someone"};
    std::vector<int32_t> in = make_samples(16, 2, 4000, 2);
    FILE* f = file_with(make_flac(in, fixture));
    virn_config* cfg = virn_create();
    // The version 2 tag is requested before the open, since opening the input is what passes the
    // comments to the tag setters.
    virn_tag_init(cfg);
    virn_tag_add_v2(cfg);
    flac_reader* reader = nullptr;
    ASSERT_EQ(open_flac_input(&reader, cfg, f, "t.flac"), 0);
    ASSERT_EQ(virn_resolve_params(cfg), 0);
    std::vector<uint8_t> stream = encode_flac_input(reader, cfg);
    close_flac_input(reader);
    fclose(f);
    virn_destroy(cfg);
    ASSERT_GE(stream.size(), 10u);
    EXPECT_EQ(std::memcmp(stream.data(), "ID3", 3), 0);
    // Built from a byte range, the string keeps the zero bytes in the stream, so the searches can
    // run past them.
    std::string text(stream.begin(), stream.end());
    size_t tit2 = text.find("TIT2");
    ASSERT_NE(tit2, std::string::npos);
    // The search starts at the title frame's identifier, so the text has to come after it.
    EXPECT_NE(text.find("Carried Over Title", tit2), std::string::npos);
    EXPECT_NE(text.find("TPE1"), std::string::npos);
    mad_result m = mad_decode(stream);
    EXPECT_EQ(m.errors, 0);
}

}  // namespace

#else

// In a build without FLAC support the open must fail with a message that says so; it gets a null
// configuration and so cannot depend on one.
TEST(FlacInput, ReportedAsNotBuiltIn) {
    EXPECT_FALSE(flac_input_available());
    captured_streams c = capture_std_streams([] {
        flac_reader* reader = nullptr;
        EXPECT_EQ(open_flac_input(&reader, nullptr, stdin, "x"), -1);
    });
    EXPECT_NE(c.err.find("without FLAC support"), std::string::npos);
}

#endif
