// SPDX-License-Identifier: BSD-2-Clause
// The program run as a process on FLAC, Ogg Vorbis and --nogap WAVE inputs:
// formats, pipes, damage, carried tags and art, and ReplayGain against the
// flac tools' own analysis. Fixtures are made at test time; every MP3 is
// decoded with libmad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio_files.h"
#include "mad_decode.h"
#include "signals.h"
#include "tag_stream.h"

namespace {

struct run_result {
    int status = -1;
    std::string err;
};

// The header frame's fields that the tests read.
struct header_fields {
    bool found = false;
    int delay = 0;
    int padding = 0;
    float peak = 0.0f;
    int radio = 0;  // o + 135
};

class CliFlacOgg : public ::testing::Test {
   protected:
    void SetUp() override { dir = make_temp_dir("cli_flac_ogg"); }
    void TearDown() override { remove_tree(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Runs the program in the directory with args (a shell fragment); with
    // a piped file name, its bytes come through a pipe (not seekable).
    run_result run(const std::string& args, const std::string& piped = "") const {
        run_result r;
        const std::string feed = piped.empty() ? "" : "cat '" + piped + "' | ";
        r.status = run_shell("cd '" + dir + "' && " + feed + "env -u VIRNOPT '" VIRN_BINARY "' " +
                             args + " >/dev/null 2>err.txt");
        std::vector<uint8_t> err = read_file(path("err.txt"));
        r.err.assign(err.begin(), err.end());
        return r;
    }

    std::string dir;
};

// Interleaved samples at bits: the 16-bit music signal, with seeded low bits
// below it for wider samples.
std::vector<int32_t> samples_at(const pcm_signal& s, int bits, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> out(s.samples.size());
    for (size_t i = 0; i < out.size(); ++i) {
        int32_t v = s.samples[i];
        out[i] = bits > 16
                     ? v * (1 << (bits - 16)) + static_cast<int32_t>(rng() % (1u << (bits - 16)))
                     : v >> (16 - bits);
    }
    return out;
}

// The signal as a FLAC file of the layout given, its samples at bits (as
// samples_at makes them).
std::vector<uint8_t> flac_of(const pcm_signal& s, int bits, int channels, int rate, uint32_t seed) {
    flac_fixture fixture;
    fixture.bits = bits;
    fixture.channels = channels;
    fixture.rate = rate;
    return make_flac(samples_at(s, bits, seed), fixture);
}

// The start of a JPEG file: enough for the picture checks.
const std::vector<uint8_t> small_jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1};

// The signal as a 16-bit FLAC file with small_jpeg as its front cover.
std::vector<uint8_t> flac_with_cover(const pcm_signal& s, uint32_t seed) {
    flac_fixture fixture;
    fixture.pictures = {flac_picture{3, "image/jpeg", small_jpeg}};
    return make_flac(samples_at(s, 16, seed), fixture);
}

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The audio frames of a file: without the version 2 tag ahead and the
// version 1 tag behind.
std::vector<uint8_t> audio_of(const std::vector<uint8_t>& file) {
    size_t start = 0;
    v2_tag v2 = parse_v2(file);
    if (v2.valid) start = v2.size;
    size_t end = file.size();
    if (end >= start + 128 && std::memcmp(file.data() + end - 128, "TAG", 3) == 0) end -= 128;
    return std::vector<uint8_t>(file.begin() + start, file.begin() + end);
}

header_fields read_header(const std::vector<uint8_t>& file) {
    header_fields h;
    std::vector<uint8_t> a = audio_of(file);
    if (a.size() < 200 || a[0] != 0xFF) return h;
    const bool mpeg1 = (a[1] >> 3) & 1, mono = (a[3] >> 6) == 3;
    const int o = mpeg1 ? (mono ? 21 : 36) : (mono ? 13 : 21);
    if (std::memcmp(a.data() + o, "Info", 4) != 0 && std::memcmp(a.data() + o, "Xing", 4) != 0)
        return h;
    const uint8_t* t = a.data() + o + 116;
    h.found = true;
    h.delay = t[25] * 16 + t[26] / 16;
    h.padding = (t[26] & 15) * 256 + t[27];
    uint32_t bits = read_be32(t + 15);
    std::memcpy(&h.peak, &bits, 4);
    h.radio = t[19] * 256 + t[20];
    return h;
}

// Decodes a file with libmad: no error, and the samples between the header
// frame's delay and padding are out_frames (unless negative).
void expect_decodes(const std::string& file, long out_frames) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> bytes = read_file(file);
    ASSERT_FALSE(bytes.empty());
    mad_result m = mad_decode(audio_of(bytes));
    EXPECT_EQ(m.errors, 0);
    EXPECT_GT(m.frames, 0);
    if (out_frames < 0) return;
    header_fields h = read_header(bytes);
    ASSERT_TRUE(h.found);
    // libmad decodes the header frame too, as one frame of silence.
    const long frame_samples = (long)m.pcm[0].size() / m.frames;
    EXPECT_EQ((long)m.pcm[0].size() - frame_samples - h.delay - h.padding, out_frames);
}

// A text frame's content as UTF-8: ISO-8859-1 (0) or UTF-16 with a BOM (1).
std::string frame_text(const std::string& content, int* encoding = nullptr) {
    if (content.empty()) return "";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(content.data());
    size_t n = content.size();
    if (encoding) *encoding = p[0];
    std::string out;
    auto put = [&](uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    if (p[0] == 0) {
        for (size_t i = 1; i < n && p[i]; ++i) put(p[i]);
        return out;
    }
    if (n < 3) return "";
    const bool little = p[1] == 0xFF && p[2] == 0xFE;
    for (size_t i = 3; i + 1 < n; i += 2) {
        uint32_t u = little ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1];
        if (u == 0) break;
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
            uint32_t lo = little ? p[i + 2] | (p[i + 3] << 8) : (p[i + 2] << 8) | p[i + 3];
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        put(u);
    }
    return out;
}

double gain_of_text(const std::string& text) {
    return std::atof(text.c_str());
}

// The radio field's gain in dB (sign bit 0x200, magnitude in 0.1 dB).
double gain_of_field(int field) {
    double v = (field & 0x1FF) * 0.1;
    return (field & 0x200) ? -v : v;
}

std::string id3_of(const std::string& file, v2_tag* tag) {
    *tag = parse_v2(read_file(file));
    return tag->valid ? "" : "no version 2 tag in " + file;
}

}  // namespace

// Two WAVE files of one --nogap run with a title (and a version 2 tag, which
// a plain title does not need): each output's version 2 tag has its own
// file's track gain (as a single-file encode measures it) and the album's,
// the same in both; libmad decodes both. Without tags the run succeeds.
TEST_F(CliFlacOgg, NogapAlbumGainInEachOutput) {
    pcm_signal a = make_signal(SIGNAL_MUSIC, 2, 44100, 1.5, 71);
    pcm_signal b = make_signal(SIGNAL_SINE, 2, 44100, 1.0, 72);
    ASSERT_TRUE(write_file(path("a.wav"), wave_file_bytes(a)));
    ASSERT_TRUE(write_file(path("b.wav"), wave_file_bytes(b)));
    run_result r = run("--nogap --add-id3v2 --tt Album a.wav b.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run("--add-id3v2 --tt Album a.wav single_a.mp3").status, 0);
    ASSERT_EQ(run("--add-id3v2 --tt Album b.wav single_b.mp3").status, 0);
    std::string album;
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        v2_tag nogap, single;
        ASSERT_EQ(id3_of(path(std::string(name) + ".mp3"), &nogap), "");
        ASSERT_EQ(id3_of(path(std::string("single_") + name + ".mp3"), &single), "");
        bool found = false;
        const std::string track = txxx_value(nogap, "REPLAYGAIN_TRACK_GAIN", &found);
        ASSERT_TRUE(found);
        const std::string alone = txxx_value(single, "REPLAYGAIN_TRACK_GAIN", &found);
        ASSERT_TRUE(found);
        EXPECT_NEAR(gain_of_text(track), gain_of_text(alone), 0.01) << track << " " << alone;
        txxx_value(nogap, "REPLAYGAIN_TRACK_PEAK", &found);
        EXPECT_TRUE(found);
        const std::string this_album = txxx_value(nogap, "REPLAYGAIN_ALBUM_GAIN", &found);
        ASSERT_TRUE(found);
        if (album.empty()) album = this_album;
        EXPECT_EQ(this_album, album);
        txxx_value(nogap, "REPLAYGAIN_ALBUM_PEAK", &found);
        EXPECT_TRUE(found);
        expect_decodes(path(std::string(name) + ".mp3"), -1);
    }
    // The two tracks differ, so the album lies between them, not on one.
    EXPECT_NE(txxx_value(parse_v2(read_file(path("a.mp3"))), "REPLAYGAIN_TRACK_GAIN"),
              txxx_value(parse_v2(read_file(path("b.mp3"))), "REPLAYGAIN_TRACK_GAIN"));

    ASSERT_EQ(std::remove(path("a.mp3").c_str()), 0);
    ASSERT_EQ(std::remove(path("b.mp3").c_str()), 0);
    r = run("--nogap a.wav b.wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

#if VIRN_HAVE_FLAC

// FLAC formats and the ways in: files by name, pipes forced or found by
// their bytes; Ogg Vorbis by name and from a pipe. Exact lengths.
TEST_F(CliFlacOgg, FormatsAndPipesDecodeToTheInputsLength) {
    struct format_case {
        const char* name;
        int bits, channels, rate, out_rate;
        const char* input;  // the input options; IN is the fixture's name
        bool piped;         // in.bin comes through a pipe
    };
    const format_case cases[] = {
        {"16-bit stereo", 16, 2, 44100, 44100, "IN", false},
        {"16-bit mono", 16, 1, 44100, 44100, "IN", false},
        {"24-bit stereo", 24, 2, 44100, 44100, "IN", false},
        {"24-bit mono 48 kHz", 24, 1, 48000, 48000, "IN", false},
        {"96 kHz", 24, 2, 96000, 48000, "IN", false},
        {"pipe, --flacinput", 16, 2, 44100, 44100, "--flacinput -", true},
        {"pipe, found by its bytes", 16, 2, 44100, 44100, "-", true},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_signal s = make_signal(SIGNAL_MUSIC, c.channels, c.rate, 0.8, 81);
        std::vector<uint8_t> flac = flac_of(s, c.bits, c.channels, c.rate, 82);
        ASSERT_FALSE(flac.empty());
        // A name without the kind's extension, so that the pipes' bytes decide.
        ASSERT_TRUE(write_file(path("in.bin"), flac));
        std::string input = c.input;
        if (input == "IN") {
            ASSERT_TRUE(write_file(path("in.flac"), flac));
            input = "in.flac";
        }
        std::remove(path("out.mp3").c_str());
        run_result r = run("-b 192 " + input + " out.mp3", c.piped ? "in.bin" : "");
        ASSERT_EQ(r.status, 0) << r.err;
        const long out_frames =
            c.rate == c.out_rate ? (long)s.frames() : (long)s.frames() * c.out_rate / c.rate;
        expect_decodes(path("out.mp3"), out_frames);
        mad_result m = mad_decode(audio_of(read_file(path("out.mp3"))));
        EXPECT_EQ(m.rate, c.out_rate);
        EXPECT_EQ(m.channels, c.channels);
    }

    if (!tool_available("oggenc")) GTEST_SKIP() << "oggenc not installed";
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.8, 83);
    ASSERT_TRUE(write_file(path("in.wav"), wave_file_bytes(s)));
    ASSERT_EQ(run_shell("oggenc -Q '" + path("in.wav") + "' -o '" + path("in.ogg") + "'"), 0);
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "--ogginput pipe" : "in.ogg");
        std::remove(path("out.mp3").c_str());
        run_result r = run(piped ? "-b 192 --ogginput - out.mp3" : "-b 192 in.ogg out.mp3",
                           piped ? "in.ogg" : "");
        ASSERT_EQ(r.status, 0) << r.err;
        expect_decodes(path("out.mp3"), (long)s.frames());
    }
}

// A damaged frame stops the run (exit 1) naming where it is, or with
// --ignore-errors becomes silence of its length; a cut file encodes what was
// decoded and warns.
TEST_F(CliFlacOgg, DamagedAndCutFlac) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 91);
    flac_fixture fixture;
    std::vector<uint8_t> flac = make_flac(samples_at(s, 16, 92), fixture);
    ASSERT_FALSE(flac.empty());
    std::vector<size_t> frames = flac_frame_offsets(flac);
    ASSERT_GE(frames.size(), 4u);
    std::vector<uint8_t> damaged = flac;
    damaged[frames[2] + 40] ^= 0x5A;
    ASSERT_TRUE(write_file(path("damaged.flac"), damaged));
    run_result r = run("damaged.flac out.mp3");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("damaged FLAC frame in \"damaged.flac\" at sample 8192"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(byte "), std::string::npos) << r.err;
    std::remove(path("out.mp3").c_str());
    r = run("--ignore-errors damaged.flac out.mp3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("replaced by silence"), std::string::npos) << r.err;
    expect_decodes(path("out.mp3"), (long)s.frames());
    // The same from a pipe, as the README shows.
    std::remove(path("out.mp3").c_str());
    r = run("--flacinput --ignore-errors - out.mp3", "damaged.flac");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_decodes(path("out.mp3"), (long)s.frames());

    // Cut inside the fourth frame: an error, or with --ignore-errors three
    // whole frames of 4096 samples.
    std::vector<uint8_t> cut(flac.begin(), flac.begin() + frames[3] + 100);
    ASSERT_TRUE(write_file(path("cut.flac"), cut));
    std::remove(path("out.mp3").c_str());
    r = run("cut.flac out.mp3");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("is cut short"), std::string::npos) << r.err;
    std::remove(path("out.mp3").c_str());
    r = run("--ignore-errors cut.flac out.mp3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("is cut short"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("12288"), std::string::npos) << r.err;
    expect_decodes(path("out.mp3"), 3 * 4096);
}

// Vorbis comments in several scripts become version 2 frames (UTF-16 where
// ISO-8859-1 cannot hold them); options replace single fields; the copy can
// be turned off.
TEST_F(CliFlacOgg, TagsAreCarriedAndOverridden) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 101);
    flac_fixture fixture;
    fixture.comments = {"TITLE=Caf\xC3\xA9 au lait",
                        "ARTIST=\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE",     // Кино
                        "ALBUM=\xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\x9C",  // 東京夜
                        "DATE=2021",
                        "TRACKNUMBER=3",
                        "TRACKTOTAL=12",
                        "DISCNUMBER=1",
                        "DISCTOTAL=2",
                        "GENRE=Rock",
                        "ALBUMARTIST=Various"};
    std::vector<uint8_t> flac = make_flac(samples_at(s, 16, 102), fixture);
    ASSERT_FALSE(flac.empty());
    ASSERT_TRUE(write_file(path("in.flac"), flac));

    struct tag_case {
        const char* name;
        const char* options;
        const char* title;   // expected TIT2, nullptr: none
        const char* artist;  // expected TPE1, nullptr: none
    };
    const tag_case cases[] = {
        {"carried", "", "Caf\xC3\xA9 au lait", "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE"},
        {"--tt replaces the title", "--tt 'Song (Live)'", "Song (Live)",
         "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE"},
        {"--no-tag-copy", "--no-tag-copy", nullptr, nullptr},
    };
    for (const tag_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(path("out.mp3").c_str());
        run_result r = run(std::string(c.options) + " in.flac out.mp3");
        ASSERT_EQ(r.status, 0) << r.err;
        expect_decodes(path("out.mp3"), (long)s.frames());
        v2_tag t = parse_v2(read_file(path("out.mp3")));
        bool found = false;
        std::string title = v2_content(t, "TIT2", &found);
        EXPECT_EQ(found, c.title != nullptr);
        if (c.title) {
            EXPECT_EQ(frame_text(title), c.title);
        }
        std::string artist = v2_content(t, "TPE1", &found);
        EXPECT_EQ(found, c.artist != nullptr);
        if (!c.artist) continue;
        int encoding = -1;
        EXPECT_EQ(frame_text(artist, &encoding), c.artist);
        EXPECT_EQ(encoding, 1);  // Cyrillic needs UTF-16
        std::string album = v2_content(t, "TALB", &found);
        EXPECT_EQ(frame_text(album, &encoding), "\xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\x9C");
        EXPECT_EQ(encoding, 1);
        frame_text(title, &encoding);
        EXPECT_EQ(encoding, 0);  // the Latin title fits ISO-8859-1
        EXPECT_EQ(frame_text(v2_content(t, "TRCK")), "3/12");
        EXPECT_EQ(frame_text(v2_content(t, "TPOS")), "1/2");
        EXPECT_EQ(frame_text(v2_content(t, "TYER")), "2021");
        EXPECT_EQ(frame_text(v2_content(t, "TPE2")), "Various");
        // The version 1 tag's track byte keeps the number.
        std::vector<uint8_t> file = read_file(path("out.mp3"));
        ASSERT_GE(file.size(), 128u);
        const uint8_t* v1 = file.data() + file.size() - 128;
        ASSERT_EQ(std::memcmp(v1, "TAG", 3), 0);
        EXPECT_EQ(v1[125], 0);
        EXPECT_EQ(v1[126], 3);
    }
}

// A --nogap run (outputs named as the inputs plus ".mp3", but for ".wav"):
// each output carries its own input's tags. A field (or the
// cover) that an earlier file carried is not kept for a later file that
// lacks it; a field given on the command line stays in every file.
TEST_F(CliFlacOgg, NogapCarriesEachFilesOwnTags) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 121);
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1};
    flac_fixture first;
    first.comments = {"TITLE=One", "ARTIST=A", "GENRE=Rock", "ALBUMARTIST=Various",
                      "TRACKNUMBER=1"};
    first.pictures = {flac_picture{3, "image/jpeg", jpeg}};
    flac_fixture second;
    second.comments = {"ARTIST=B"};
    ASSERT_TRUE(write_file(path("1.flac"), make_flac(samples_at(s, 16, 122), first)));
    ASSERT_TRUE(write_file(path("2.flac"), make_flac(samples_at(s, 16, 123), second)));
    ASSERT_TRUE(write_file(path("3.wav"), wave_file_bytes(s)));
    run_result r = run("--nogap --add-id3v2 --tc Keep 1.flac 2.flac 3.wav");
    ASSERT_EQ(r.status, 0) << r.err;

    struct expected {
        const char* file;
        const char* artist;  // nullptr: no such frame, as for every other field
        bool first_fields;   // TIT2, TCON, TPE2, TRCK and APIC present
    };
    const expected cases[] = {
        {"1.flac.mp3", "A", true}, {"2.flac.mp3", "B", false}, {"3.mp3", nullptr, false}};
    for (const expected& c : cases) {
        SCOPED_TRACE(c.file);
        expect_decodes(path(c.file), -1);
        v2_tag t = parse_v2(read_file(path(c.file)));
        ASSERT_TRUE(t.valid);
        bool found = false;
        std::string artist = v2_content(t, "TPE1", &found);
        EXPECT_EQ(found, c.artist != nullptr);
        if (c.artist) {
            EXPECT_EQ(frame_text(artist), c.artist);
        }
        for (const char* id : {"TIT2", "TCON", "TPE2", "TRCK", "APIC"}) {
            v2_content(t, id, &found);
            EXPECT_EQ(found, c.first_fields) << id;
        }
        v2_content(t, "COMM", &found);
        EXPECT_TRUE(found);
        // The version 1 tag: the title field is empty after the first file.
        std::vector<uint8_t> file = read_file(path(c.file));
        ASSERT_GE(file.size(), 128u);
        const uint8_t* v1 = file.data() + file.size() - 128;
        ASSERT_EQ(std::memcmp(v1, "TAG", 3), 0);
        EXPECT_EQ(v1[3] == 'O', c.first_fields);
    }
}

// The FLAC front cover becomes APIC; --ti takes JPEG, PNG and GIF files and
// refuses anything else before any output is written.
TEST_F(CliFlacOgg, AlbumArt) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 111);
    const std::vector<uint8_t>& jpeg = small_jpeg;
    std::vector<uint8_t> flac = flac_with_cover(s, 112);
    ASSERT_FALSE(flac.empty());
    ASSERT_TRUE(write_file(path("in.flac"), flac));
    ASSERT_TRUE(write_file(path("cover.png"), {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0,
                                               0, 13, 'I', 'H', 'D', 'R'}));
    ASSERT_TRUE(write_file(path("cover.gif"), bytes_of("GIF89a\x01\x00\x01\x00")));
    ASSERT_TRUE(write_file(path("cover.jpg"), jpeg));
    ASSERT_TRUE(write_file(path("notes.txt"), bytes_of("not a picture at all")));

    struct art_case {
        const char* options;
        const char* mime;
        const std::vector<uint8_t>* data;
    };
    const std::vector<uint8_t> png = read_file(path("cover.png"));
    const std::vector<uint8_t> gif = read_file(path("cover.gif"));
    const art_case cases[] = {
        {"", "image/jpeg", &jpeg},
        {"--ti cover.png", "image/png", &png},
        {"--ti cover.gif", "image/gif", &gif},
        {"--ti cover.jpg", "image/jpeg", &jpeg},
    };
    for (const art_case& c : cases) {
        SCOPED_TRACE(c.options[0] ? c.options : "from the FLAC file");
        std::remove(path("out.mp3").c_str());
        run_result r = run(std::string(c.options) + " in.flac out.mp3");
        ASSERT_EQ(r.status, 0) << r.err;
        expect_decodes(path("out.mp3"), (long)s.frames());
        bool found = false;
        std::string apic = v2_content(parse_v2(read_file(path("out.mp3"))), "APIC", &found);
        ASSERT_TRUE(found);
        const std::string mime = std::string(c.mime) + '\0';
        EXPECT_EQ(apic.compare(1, mime.size(), mime), 0);
        EXPECT_EQ(static_cast<uint8_t>(apic[1 + mime.size()]), 3);  // front cover
        const std::string data(c.data->begin(), c.data->end());
        ASSERT_GE(apic.size(), data.size());
        EXPECT_EQ(apic.substr(apic.size() - data.size()), data);
    }

    std::remove(path("out.mp3").c_str());
    run_result r = run("--ti notes.txt in.flac out.mp3");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("notes.txt"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(path("out.mp3")).empty());
    EXPECT_NE(run_shell("test -e '" + path("out.mp3") + "'"), 0);
}

// The track gain in the header frame's radio field and in TXXX agrees with
// the flac tools' analysis of the same audio; --noreplaygain leaves the
// fields 0.
TEST_F(CliFlacOgg, ReplayGainAgreesWithTheFlacTools) {
    if (!tool_available("metaflac")) GTEST_SKIP() << "metaflac not installed";
    struct gain_case {
        signal_kind kind;
        int channels, rate;
        uint32_t seed;
    };
    const gain_case cases[] = {
        {SIGNAL_MUSIC, 2, 44100, 121},
        {SIGNAL_NOISE, 1, 48000, 122},
        {SIGNAL_SINE, 2, 32000, 123},
    };
    for (const gain_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz seed " << c.seed);
        pcm_signal s = make_signal(c.kind, c.channels, c.rate, 2.0, c.seed);
        flac_fixture fixture;
        fixture.channels = c.channels;
        fixture.rate = c.rate;
        std::vector<uint8_t> flac = make_flac(samples_at(s, 16, c.seed), fixture);
        ASSERT_FALSE(flac.empty());
        ASSERT_TRUE(write_file(path("in.flac"), flac));
        ASSERT_TRUE(write_file(path("ref.flac"), flac));
        ASSERT_EQ(run_shell("metaflac --add-replay-gain '" + path("ref.flac") + "'"), 0);
        std::string shown =
            shell_output("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN '" + path("ref.flac") + "'");
        const size_t eq = shown.find('=');
        ASSERT_NE(eq, std::string::npos) << shown;
        const double reference = std::atof(shown.c_str() + eq + 1);

        std::remove(path("out.mp3").c_str());
        run_result r = run("--add-id3v2 --tt Gain in.flac out.mp3");
        ASSERT_EQ(r.status, 0) << r.err;
        expect_decodes(path("out.mp3"), (long)s.frames());
        std::vector<uint8_t> file = read_file(path("out.mp3"));
        header_fields h = read_header(file);
        ASSERT_TRUE(h.found);
        EXPECT_EQ(h.radio & 0xFC00, 0x2000 | 0xC00);  // radio, set automatically
        EXPECT_NEAR(gain_of_field(h.radio), reference, 0.1 + 0.05) << shown;
        bool found = false;
        std::string txxx = txxx_value(parse_v2(file), "REPLAYGAIN_TRACK_GAIN", &found);
        ASSERT_TRUE(found);
        EXPECT_NEAR(gain_of_text(txxx), reference, 0.1) << txxx << " / " << shown;
        EXPECT_GT(h.peak, 0.0f);

        std::remove(path("out.mp3").c_str());
        r = run("--noreplaygain --add-id3v2 --tt Gain in.flac out.mp3");
        ASSERT_EQ(r.status, 0) << r.err;
        file = read_file(path("out.mp3"));
        h = read_header(file);
        ASSERT_TRUE(h.found);
        EXPECT_EQ(h.radio, 0);
        EXPECT_EQ(h.peak, 0.0f);
        txxx_value(parse_v2(file), "REPLAYGAIN_TRACK_GAIN", &found);
        EXPECT_FALSE(found);
        expect_decodes(path("out.mp3"), (long)s.frames());
    }
}

// A kind forced by an option is trusted even where the name agrees with it:
// a WAVE file named .flac with --flacinput goes to the FLAC reader, which
// refuses it; without the option its bytes make it WAVE.
TEST_F(CliFlacOgg, ForcedKindSkipsDetection) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.3, 131);
    ASSERT_TRUE(write_file(path("x.flac"), wave_file_bytes(s)));
    run_result r = run("--flacinput x.flac out.mp3");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"x.flac\" is not a FLAC stream"), std::string::npos) << r.err;
    std::remove(path("out.mp3").c_str());
    r = run("x.flac out.mp3");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_decodes(path("out.mp3"), -1);
}

// Committed damaged inputs: a FLAC file whose frames fail their CRC, and an
// Ogg Vorbis file whose audio pages fail their checksum. By name and from a
// pipe alike: an error without --ignore-errors; with it a warning and an
// encoded stream (the FLAC file's whole length, its damaged frames as
// silence). The pipe is named <stdin>.
TEST_F(CliFlacOgg, DamagedInputFromAPipeBehavesAsByName) {
    struct damage_case {
        const char* fixture;
        const char* says;  // after the input's quoted name
        long length;       // decoded with --ignore-errors; -1: not checked
    };
    const damage_case cases[] = {
        {"flac-damaged-frames.flac", " at sample 8192", 44100},
#if VIRN_HAVE_VORBIS
        {"ogg-damaged-pages.ogg", " is damaged: 2 pages fail their checksum", -1},
#endif
    };
    for (const damage_case& c : cases) {
        const std::string fixture = std::string(VIRN_SOURCE_DIR "/tests/data/") + c.fixture;
        for (bool piped : {false, true}) {
            for (bool ignore : {false, true}) {
                SCOPED_TRACE(std::string(c.fixture) + (piped ? ", pipe" : ", by name") +
                             (ignore ? ", ignore" : ""));
                std::remove(path("out.mp3").c_str());
                const std::string options = ignore ? "--ignore-errors " : "";
                run_result r = run(options + (piped ? "- out.mp3" : "'" + fixture + "' out.mp3"),
                                   piped ? fixture : "");
                EXPECT_EQ(r.status, ignore ? 0 : 1) << r.err;
                const std::string name = piped ? "<stdin>" : fixture;
                EXPECT_NE(r.err.find("\"" + name + "\"" + c.says), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("cut short"), std::string::npos) << r.err;
                if (ignore && c.length >= 0) expect_decodes(path("out.mp3"), c.length);
            }
        }
    }
}

// Inputs whose kind only their bytes tell, from a pipe, are read as by name
// (the same stream comes out): a FLAC file behind an ID3v2 tag (the
// committed fixture; once encoded as raw samples), an MP3 file behind one,
// and a WAVE file.
TEST_F(CliFlacOgg, PipedInputsAreReadAsByName) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 191);
    ASSERT_TRUE(write_file(path("in.wav"), wave_file_bytes(s)));
    ASSERT_EQ(run("--add-id3v2 --tt Tagged in.wav tagged.mp3").status, 0);
    const std::string inputs[] = {VIRN_SOURCE_DIR "/tests/data/flac-behind-id3v2.flac",
                                  path("tagged.mp3"), path("in.wav")};
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        run_result r = run("'" + input + "' by_name.mp3");
        ASSERT_EQ(r.status, 0) << r.err;
        r = run("- piped.mp3", input);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("raw pcm"), std::string::npos) << r.err;
        const std::vector<uint8_t> by_name = read_file(path("by_name.mp3"));
        ASSERT_FALSE(by_name.empty());
        EXPECT_TRUE(read_file(path("piped.mp3")) == by_name);
        expect_decodes(path("piped.mp3"), -1);
    }
}

// Raw samples from a pipe, their kind known only once no header is found,
// lose none of the bytes looked at: the stream is the one the file gives.
TEST_F(CliFlacOgg, PipedRawSamplesAreReadWhole) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 193);
    std::vector<uint8_t> wave = wave_file_bytes(s);
    // The WAVE file's samples without its 44-byte header, big-endian as raw
    // input is by default.
    std::vector<uint8_t> raw(wave.begin() + 44, wave.end());
    for (size_t i = 0; i + 1 < raw.size(); i += 2) std::swap(raw[i], raw[i + 1]);
    ASSERT_TRUE(write_file(path("in.pcm"), raw));
    run_result r = run("in.pcm by_name.mp3");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("- piped.mp3", path("in.pcm"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("raw pcm"), std::string::npos) << r.err;
    const std::vector<uint8_t> by_name = read_file(path("by_name.mp3"));
    ASSERT_FALSE(by_name.empty());
    EXPECT_TRUE(read_file(path("piped.mp3")) == by_name);
}

// Frames of another rate, channel count or sample size after the first
// ones: refused without --ignore-errors (exit 1, naming both formats);
// with it dropped, saying how many samples, so that the output holds the
// first part only, at its own speed.
TEST_F(CliFlacOgg, FlacFramesOfAnotherFormatAreRefusedOrDropped) {
    struct change_case {
        const char* name;
        int channels, bits, rate;  // of the later frames
        const char* other;         // the later frames' format in the messages
    };
    const change_case cases[] = {
        {"rate", 2, 16, 48000, "48000 Hz, 2 channels, 16 bits"},
        {"channels", 1, 16, 44100, "44100 Hz, 1 channels, 16 bits"},
        {"sample size", 2, 24, 44100, "44100 Hz, 2 channels, 24 bits"},
    };
    pcm_signal first = make_signal(SIGNAL_SINE, 2, 44100, 1.5, 141);
    flac_fixture head;
    const std::vector<uint8_t> head_flac = make_flac(samples_at(first, 16, 142), head);
    ASSERT_FALSE(head_flac.empty());
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_signal later = make_signal(SIGNAL_SINE, c.channels, c.rate, 1.5, 143);
        const std::vector<uint8_t> tail_flac = flac_of(later, c.bits, c.channels, c.rate, 144);
        ASSERT_FALSE(tail_flac.empty());
        std::vector<uint8_t> joined = head_flac;
        const size_t audio = flac_frame_offsets(tail_flac).at(0);
        joined.insert(joined.end(), tail_flac.begin() + static_cast<long>(audio), tail_flac.end());
        ASSERT_TRUE(write_file(path("joined.flac"), joined));

        std::remove(path("out.mp3").c_str());
        run_result r = run("joined.flac out.mp3");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("changes its format mid-stream"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.other), std::string::npos) << r.err;

        std::remove(path("out.mp3").c_str());
        r = run("--ignore-errors joined.flac out.mp3");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(
            r.err.find("(" + std::to_string(later.frames()) + " samples, 1.50 s) were dropped"),
            std::string::npos)
            << r.err;
        expect_decodes(path("out.mp3"), (long)first.frames());
        mad_result m = mad_decode(audio_of(read_file(path("out.mp3"))));
        EXPECT_EQ(m.rate, 44100);

        // One stream whose STREAMINFO length counts the later frames too: no
        // longer than announced once they are dropped, so not cut short.
        const uint64_t total = first.frames() + later.frames();
        joined[21] = static_cast<uint8_t>((joined[21] & 0xF0) | ((total >> 32) & 0x0F));
        for (int k = 0; k < 4; ++k) joined[22 + k] = static_cast<uint8_t>(total >> (24 - 8 * k));
        ASSERT_TRUE(write_file(path("joined.flac"), joined));
        std::remove(path("out.mp3").c_str());
        r = run("--ignore-errors joined.flac out.mp3");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("were dropped"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("cut short"), std::string::npos) << r.err;
        expect_decodes(path("out.mp3"), (long)first.frames());
    }
}

// Refusals that name their cause: a STREAMINFO rate of 0 (file and rate),
// and a directory given as the input.
TEST_F(CliFlacOgg, RefusalsNameTheFileAndTheCause) {
    pcm_signal s = make_signal(SIGNAL_SINE, 2, 44100, 0.3, 151);
    std::vector<uint8_t> flac = make_flac(samples_at(s, 16, 152), flac_fixture{});
    ASSERT_GE(flac.size(), 21u);
    // The rate is the 20 bits after STREAMINFO's block and frame sizes.
    flac[18] = 0;
    flac[19] = 0;
    flac[20] &= 0x0F;
    ASSERT_TRUE(write_file(path("zero.flac"), flac));
    run_result r = run("zero.flac out.mp3");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("\"zero.flac\" gives a sample rate of 0 Hz"), std::string::npos) << r.err;

    ASSERT_EQ(run_shell("mkdir '" + path("folder") + "'"), 0);
    r = run("folder out.mp3");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"folder\" is a directory"), std::string::npos) << r.err;
}

// A PICTURE block whose data length runs far past the block (the audio is
// intact): with or without --ignore-errors, a warning names the block, the
// picture is left out and the audio is encoded whole, by name and piped.
TEST_F(CliFlacOgg, DamagedPictureIsSkippedAndTheAudioEncoded) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 161);
    std::vector<uint8_t> flac = flac_with_cover(s, 162);
    ASSERT_FALSE(flac.empty());
    // The picture block: type, MIME, description, four numbers, data length.
    size_t pos = 4, data_length_at = 0;
    for (bool last = false; !last && pos + 4 <= flac.size();) {
        last = flac[pos] & 0x80;
        const size_t length = (flac[pos + 1] << 16) | (flac[pos + 2] << 8) | flac[pos + 3];
        if ((flac[pos] & 0x7F) == 6) {
            size_t q = pos + 4 + 4;
            q += 4 + read_be32(flac.data() + q);
            q += 4 + read_be32(flac.data() + q);
            data_length_at = q + 16;
        }
        pos += 4 + length;
    }
    ASSERT_NE(data_length_at, 0u);
    ASSERT_EQ(read_be32(flac.data() + data_length_at), small_jpeg.size());
    const uint8_t forged[4] = {0x7F, 0xFF, 0xFF, 0xFF};
    std::copy(forged, forged + 4, flac.begin() + static_cast<long>(data_length_at));
    ASSERT_TRUE(write_file(path("in.flac"), flac));
    for (const char* options : {"in.flac", "--ignore-errors in.flac", "--flacinput -"}) {
        SCOPED_TRACE(options);
        std::remove(path("out.mp3").c_str());
        const bool piped = options[std::strlen(options) - 1] == '-';
        run_result r =
            run("--add-id3v2 --tt T " + std::string(options) + " out.mp3", piped ? "in.flac" : "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("PICTURE block at byte"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(piped ? "\"<stdin>\"" : "\"in.flac\""), std::string::npos) << r.err;
        expect_decodes(path("out.mp3"), (long)s.frames());
        bool found = true;
        v2_content(parse_v2(read_file(path("out.mp3"))), "APIC", &found);
        EXPECT_FALSE(found);
    }
}

// An ID3v1 tag appended to a whole FLAC stream is data after its end, not a
// cut frame: no warning, exit 0, the whole length; also from a pipe.
TEST_F(CliFlacOgg, TrailingTagAfterTheWholeFlacStreamIsNoDamage) {
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 181);
    std::vector<uint8_t> flac = make_flac(samples_at(s, 16, 182), flac_fixture{});
    ASSERT_FALSE(flac.empty());
    std::vector<uint8_t> v1(128, 0);
    std::copy_n("TAGTitle", 8, v1.begin());
    flac.insert(flac.end(), v1.begin(), v1.end());
    ASSERT_TRUE(write_file(path("tagged.flac"), flac));
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "pipe" : "by name");
        std::remove(path("out.mp3").c_str());
        run_result r =
            run(piped ? "- out.mp3" : "tagged.flac out.mp3", piped ? path("tagged.flac") : "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("cut short"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
        expect_decodes(path("out.mp3"), (long)s.frames());
    }
}

#endif  // VIRN_HAVE_FLAC

#if VIRN_HAVE_VORBIS

// Chained Ogg Vorbis, by name and from a pipe: links of one format, the
// first of them short, are all encoded (the input's whole length); a link of
// another channel count ends the run with exit 1.
TEST_F(CliFlacOgg, ChainedOggEveryLinkOrRefused) {
    if (!tool_available("oggenc")) GTEST_SKIP() << "oggenc not installed";
    pcm_signal a = make_signal(SIGNAL_SINE, 2, 44100, 0.3, 171);
    pcm_signal b = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 172);
    pcm_signal m = make_signal(SIGNAL_SINE, 1, 44100, 0.5, 173);
    const struct {
        const pcm_signal* s;
        const char* name;
    } links[] = {{&a, "a"}, {&b, "b"}, {&m, "m"}};
    for (const auto& l : links) {
        ASSERT_TRUE(write_file(path(std::string(l.name) + ".wav"), wave_file_bytes(*l.s)));
        ASSERT_EQ(run_shell("oggenc -Q '" + path(std::string(l.name) + ".wav") + "' -o '" +
                            path(std::string(l.name) + ".ogg") + "'"),
                  0);
    }
    ASSERT_EQ(
        run_shell("cd '" + dir + "' && cat a.ogg b.ogg > same.ogg && cat b.ogg m.ogg > other.ogg"),
        0);
    for (bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "pipe" : "by name");
        std::remove(path("out.mp3").c_str());
        run_result r = run(piped ? "- out.mp3" : "same.ogg out.mp3", piped ? path("same.ogg") : "");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
        expect_decodes(path("out.mp3"), (long)(a.frames() + b.frames()));

        std::remove(path("out.mp3").c_str());
        r = run(piped ? "- out.mp3" : "other.ogg out.mp3", piped ? path("other.ogg") : "");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("44100 Hz mono"), std::string::npos) << r.err;
    }
}

#endif  // VIRN_HAVE_VORBIS
