// SPDX-License-Identifier: BSD-2-Clause
// The program's ID3 tags as a player reads them: the version 2 tag that
// --add-id3v2 and --id3v2-only ask for (with the ReplayGain frames, a
// --nogap run's album gain included), every value of repeated FLAC and Ogg
// Vorbis comments, line breaks in single-line fields, and track numbers
// beyond what version 1 holds. Each output is decoded with libmad.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio_files.h"
#include "mad_decode.h"
#include "signals.h"
#include "tag_stream.h"

namespace {

class TagCarry : public ::testing::Test {
   protected:
    void SetUp() override { dir = make_temp_dir("tag_carry"); }
    void TearDown() override { remove_tree(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // The program's exit status in the directory; its standard error in err.
    int run(const std::string& args) {
        const int status = run_shell("cd '" + dir + "' && env -u VIRNOPT '" VIRN_BINARY "' " +
                                     args + " >/dev/null 2>err.txt");
        std::vector<uint8_t> bytes = read_file(path("err.txt"));
        err.assign(bytes.begin(), bytes.end());
        return status;
    }

    void write_wave(const std::string& name, signal_kind kind, uint32_t seed) {
        ASSERT_TRUE(write_file(path(name), wave_file_bytes(make_signal(kind, 2, 44100, 1.0, seed))));
    }

    std::string dir;
    std::string err;
};

struct tagged_file {
    v2_tag v2;
    std::vector<uint8_t> v1;  // the 128 bytes, or empty without a version 1 tag
    std::vector<uint8_t> audio;
};

tagged_file read_tagged(const std::string& file) {
    tagged_file t;
    std::vector<uint8_t> bytes = read_file(file);
    t.v2 = parse_v2(bytes);
    size_t start = t.v2.valid ? t.v2.size : 0, end = bytes.size();
    if (end >= start + 128 && std::memcmp(bytes.data() + end - 128, "TAG", 3) == 0) {
        end -= 128;
        t.v1.assign(bytes.begin() + end, bytes.end());
    }
    t.audio.assign(bytes.begin() + start, bytes.begin() + end);
    return t;
}

// A frame's text: ISO-8859-1 content after its encoding byte.
std::string latin1_text(const v2_tag& t, const std::string& id) {
    bool found = false;
    std::string content = v2_content(t, id, &found);
    if (!found || content.empty() || content[0] != 0) return "(no ISO-8859-1 " + id + ")";
    return content.substr(1);
}

// The COMM frames as "description: text" (ISO-8859-1, language "XXX").
std::vector<std::string> comments_of(const v2_tag& t) {
    std::vector<std::string> out;
    for (const v2_frame& f : t.frames) {
        if (f.id != "COMM") continue;
        const size_t end = f.content.find('\0', 4);
        if (f.content.size() < 5 || f.content[0] != 0 || f.content.compare(1, 3, "XXX") != 0 ||
            end == std::string::npos) {
            out.push_back("(unexpected COMM)");
            continue;
        }
        out.push_back(f.content.substr(4, end - 4) + ": " + f.content.substr(end + 1));
    }
    return out;
}

// A version 1 text field without its zero padding.
std::string v1_text(const std::vector<uint8_t>& v1, size_t offset, size_t width) {
    std::string s(reinterpret_cast<const char*>(v1.data()) + offset, width);
    return s.substr(0, s.find('\0'));
}

void expect_clean_decode(const tagged_file& t) {
    mad_result m = mad_decode(t.audio);
    EXPECT_EQ(m.errors, 0);
    EXPECT_GT(m.frames, 10);
}

const char* const gain_names[4] = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK",
                                   "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"};

}  // namespace

// Asked for by option alone, with no text field, the version 2 tag is
// written and its ReplayGain frames carry the values that a tag with a
// title carries; a --nogap run's files carry the album's gain as well.
TEST_F(TagCarry, PromisedTagHoldsTheReplayGain) {
    write_wave("a.wav", SIGNAL_MUSIC, 31);
    write_wave("b.wav", SIGNAL_SINE, 32);
    ASSERT_EQ(run_shell("mkdir '" + path("titled") + "'"), 0);
    for (const char* option : {"--add-id3v2", "--id3v2-only"}) {
        SCOPED_TRACE(option);
        const std::string o = option;
        ASSERT_EQ(run(o + " a.wav alone.mp3"), 0) << err;
        ASSERT_EQ(run(o + " --tt Title a.wav titled.mp3"), 0) << err;
        tagged_file alone = read_tagged(path("alone.mp3"));
        tagged_file titled = read_tagged(path("titled.mp3"));
        ASSERT_TRUE(alone.v2.valid);
        EXPECT_TRUE(alone.v1.empty());  // no field for version 1 to hold
        for (int k = 0; k < 2; ++k) {
            bool found = false, titled_found = false;
            const std::string value = txxx_value(alone.v2, gain_names[k], &found);
            EXPECT_TRUE(found) << gain_names[k];
            EXPECT_EQ(value, txxx_value(titled.v2, gain_names[k], &titled_found));
            EXPECT_TRUE(titled_found);
        }
        expect_clean_decode(alone);

        ASSERT_EQ(run(o + " --nogap a.wav b.wav"), 0) << err;
        ASSERT_EQ(run(o + " --tt Title --nogapout titled --nogap a.wav b.wav"), 0) << err;
        std::string album[2];
        for (const char* name : {"a.mp3", "b.mp3"}) {
            SCOPED_TRACE(name);
            tagged_file t = read_tagged(path(name));
            tagged_file ref = read_tagged(path(std::string("titled/") + name));
            ASSERT_TRUE(t.v2.valid);
            for (int k = 0; k < 4; ++k) {
                bool found = false;
                const std::string value = txxx_value(t.v2, gain_names[k], &found);
                EXPECT_TRUE(found) << gain_names[k];
                EXPECT_EQ(value, txxx_value(ref.v2, gain_names[k])) << gain_names[k];
                if (k >= 2) {
                    if (album[k - 2].empty()) album[k - 2] = value;
                    EXPECT_EQ(value, album[k - 2]) << "one album, one value";
                }
            }
            expect_clean_decode(t);
        }
    }
}

#if VIRN_HAVE_FLAC || VIRN_HAVE_VORBIS

namespace {

// The comments of both fixtures: repeated fields, a line break in the
// album, a track number beyond version 1.
const char* const repeated_comments[] = {
    "TITLE=Song",      "ARTIST=First Artist", "ARTIST=Second Artist", "ALBUM=Line1\nLine2",
    "COMMENT=c1",      "COMMENT=c2\nmore",    "DESCRIPTION=d1",       "TRACKNUMBER=300/400",
    "ARTIST=First Artist",  // the same value again adds nothing
    "GENRE=Rock",      "GENRE=Jazz",
};

// What a player reads from the output of an input with repeated_comments.
void expect_every_value(const std::string& file, const std::string& err) {
    SCOPED_TRACE(file);
    tagged_file t = read_tagged(file);
    ASSERT_TRUE(t.v2.valid);
    EXPECT_EQ(latin1_text(t.v2, "TPE1"), "First Artist/Second Artist");
    EXPECT_EQ(latin1_text(t.v2, "TALB"), "Line1 Line2");
    EXPECT_EQ(latin1_text(t.v2, "TRCK"), "300/400");
    EXPECT_EQ(latin1_text(t.v2, "TCON"), "(17)");
    const std::vector<std::string> comments = {": c1", "Comment 2: c2\nmore", "Comment 3: d1"};
    EXPECT_EQ(comments_of(t.v2), comments);
    ASSERT_EQ(t.v1.size(), 128u);
    EXPECT_EQ(v1_text(t.v1, 3, 30), "Song");
    EXPECT_EQ(v1_text(t.v1, 33, 30), "First Artist");
    EXPECT_EQ(v1_text(t.v1, 63, 30), "Line1 Line2");
    EXPECT_EQ(v1_text(t.v1, 97, 28), "c1");
    EXPECT_EQ(t.v1[125], 0);
    EXPECT_EQ(t.v1[126], 0);  // 300 does not fit: no track
    EXPECT_EQ(t.v1[127], 17);
    // The genre holds one value: the second is named as left out.
    EXPECT_NE(err.find("GENRE"), std::string::npos) << err;
    expect_clean_decode(t);
}

}  // namespace

#endif

#if VIRN_HAVE_FLAC

TEST_F(TagCarry, RepeatedFlacCommentsKeepEveryValue) {
    flac_fixture fixture;
    fixture.comments.assign(std::begin(repeated_comments), std::end(repeated_comments));
    pcm_signal s = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 41);
    std::vector<int32_t> samples(s.samples.begin(), s.samples.end());
    std::vector<uint8_t> flac = make_flac(samples, fixture);
    ASSERT_FALSE(flac.empty());
    ASSERT_TRUE(write_file(path("in.flac"), flac));
    ASSERT_EQ(run("in.flac out.mp3"), 0) << err;
    expect_every_value(path("out.mp3"), err);
    // A genre given on the command line replaces them all: nothing to say.
    ASSERT_EQ(run("--tg Blues in.flac given.mp3"), 0) << err;
    EXPECT_EQ(err.find("GENRE"), std::string::npos) << err;
    EXPECT_EQ(latin1_text(read_tagged(path("given.mp3")).v2, "TCON"), "(0)");
}

#endif

#if VIRN_HAVE_VORBIS

TEST_F(TagCarry, RepeatedOggCommentsKeepEveryValue) {
    if (!tool_available("oggenc")) GTEST_SKIP() << "no oggenc program";
    write_wave("in.wav", SIGNAL_MUSIC, 42);
    std::string options;
    for (const char* comment : repeated_comments) options += " -c '" + std::string(comment) + "'";
    ASSERT_EQ(run_shell("oggenc -Q" + options + " -o '" + path("in.ogg") + "' '" + path("in.wav") +
                        "'"),
              0);
    ASSERT_EQ(run("in.ogg out.mp3"), 0) << err;
    expect_every_value(path("out.mp3"), err);
}

#endif

// --tn keeps a number beyond 255 in TRCK; the version 1.1 track byte is
// then 0 (no track), and the version 2 tag is written as only it holds the
// number.
TEST_F(TagCarry, TrackNumberOptionBeyondVersionOne) {
    write_wave("a.wav", SIGNAL_MUSIC, 51);
    struct track_case {
        const char* option;
        const char* trck;
        int v1_track;
    };
    const track_case cases[] = {
        {"--tn 256", "256", 0}, {"--tn 300/400", "300/400", 0}, {"--tn 255", "255", 255}};
    for (const track_case& c : cases) {
        SCOPED_TRACE(c.option);
        ASSERT_EQ(run(std::string(c.option) + " --tt T a.wav out.mp3"), 0) << err;
        tagged_file t = read_tagged(path("out.mp3"));
        ASSERT_EQ(t.v1.size(), 128u);
        EXPECT_EQ(t.v1[126], c.v1_track);
        if (c.v1_track == 0) {
            ASSERT_TRUE(t.v2.valid);
            EXPECT_EQ(latin1_text(t.v2, "TRCK"), c.trck);
        }
        expect_clean_decode(t);
    }
}
