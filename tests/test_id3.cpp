// SPDX-License-Identifier: BSD-2-Clause
// ID3 tags: the setters and flags, the genre list, the exact bytes of the
// version 1 and version 2.3 tags, and whole streams carrying both.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bitstream/writer.h"
#include "mad_decode.h"
#include "record_helpers.h"
#include "signals.h"
#include "state.h"
#include "tag_stream.h"
#include "tags/tags.h"

using namespace virn;

namespace {

// Taken from the library's own version call, so the exact byte counts and contents checked below
// follow a version change by themselves.
const std::string encoder_text = std::string("VIRN v") + virn_version_short();

// With the Info frame and ReplayGain both off, the queue after resolving holds nothing but a
// version 2 tag, so an empty result means that no such tag was due.
record_ptr tag_record() {
    record_ptr cfg(virn_create());
    virn_set_write_info_tag(cfg.get(), 0);
    // No ReplayGain room: these tests lay out the frames alone.
    virn_set_replaygain(cfg.get(), 0);
    return cfg;
}

// Resolves (which writes the version 2 tag) and takes the bytes queued.
std::vector<uint8_t> resolve_and_take(virn_config* cfg) {
    EXPECT_EQ(virn_resolve_params(cfg), 0);
    std::vector<uint8_t> out(BIT_BUFFER_SIZE + id3v2_pending_bytes(cfg));
    int n = take_output_bytes(&cfg->state->bs, out.data(), (int)out.size(), 0);
    EXPECT_GE(n, 0);
    out.resize(n > 0 ? n : 0);
    return out;
}

std::vector<uint8_t> take_v1(virn_config* cfg) {
    int rc = write_id3v1_tag(cfg);
    std::vector<uint8_t> out(BIT_BUFFER_SIZE);
    int n = take_output_bytes(&cfg->state->bs, out.data(), (int)out.size(), 0);
    EXPECT_EQ(rc, n > 0 ? n : 0);
    out.resize(n > 0 ? n : 0);
    return out;
}

// Content of an ISO-8859-1 text frame: the encoding byte 0 and then the characters, with no
// terminator. "Hi" becomes the three bytes 0, 'H', 'i'.
std::string text_content(const std::string& s) {
    return std::string(1, '\0') + s;
}

// Encoding byte 0, the language "XXX", an empty description ended by its zero, then the text. The
// length 5 is given because the literal starts with a zero byte and would otherwise read as empty.
std::string comment_content(const std::string& s) {
    return std::string("\0XXX\0", 5) + s;
}

// Copies raw bytes, zeros included, and does no range check; callers first assert that the tag has
// its 128 bytes.
std::string field(const std::vector<uint8_t>& b, int offset, int width) {
    return std::string((const char*)b.data() + offset, width);
}

// Cutting comes before filling, so width - r.size() cannot wrap below zero. "Artist" at width 30
// gets 24 pad characters, and a text of 31 loses its last one.
std::string padded(const std::string& s, size_t width, char pad) {
    std::string r = s.substr(0, width);
    r.append(width - r.size(), pad);
    return r;
}

}  // namespace

// A genre is accepted as a whole name in any case or as a whole number from 0 to 147. A partial
// name, a longer one or a number with trailing letters is refused and leaves the record as it was.
TEST(Id3Setters, Genre) {
    struct genre_case {
        const char* text;
        int result;
        int genre;  // afterwards; 255 unchanged from init
    };
    // "148" is the first number past the list, "Roc" and "Rocks" miss a name by one letter each
    // way, and the twenty nines must be refused rather than wrap into the valid range.
    const genre_case cases[] = {
        {"rock", 0, 17},      {"ROCK", 0, 17},   {"Rock", 0, 17},
        {"0", 0, 0},          {"147", 0, 147},   {"Synthpop", 0, 147},
        {"alt. rock", 0, 40}, {"Blues", 0, 0},   {"148", -1, 255},
        {"-1", -1, 255},      {"Roc", -1, 255},  {"Rocks", -1, 255},
        {"", 0, 255},         {nullptr, 0, 255}, {"99999999999999999999", -1, 255},
        {"17x", -1, 255},
    };
    for (const genre_case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        record_ptr cfg = tag_record();
        EXPECT_EQ(cfg->state->tag.genre, 255);  // a fresh record has no genre
        EXPECT_EQ(virn_tag_set_genre(cfg.get(), c.text), c.result);
        EXPECT_EQ(cfg->state->tag.genre, c.genre);
        // Empty and null texts return 0 without storing anything, so success alone does not imply
        // the changed flag; "rock" with result 0 and genre 17 does.
        bool changed = c.result == 0 && c.genre != 255;
        EXPECT_EQ(cfg->state->tag.flags, changed ? TAG_CHANGED : 0u);
    }
}

TEST(Id3Setters, YearTrackAndTexts) {
    struct number_case {
        const char* text;
        int year, track;  // stored values; 0 unset
    };
    // The track number is kept whole for version 2; only the version 1 byte
    // is limited to 255.
    const number_case cases[] = {
        {"0", 0, 0},
        {"12345", 9999, 12345},
        {"300", 300, 300},
        {"7", 7, 7},
        {"-5", 0, 0},
        {"abc", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
        {"2004xyz", 2004, 2004},
        {"99999999999999999999", 9999, INT_MAX},
        {"255", 255, 255},
        {"256", 256, 256},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        record_ptr cfg = tag_record();
        virn_tag_set_year(cfg.get(), c.text);
        EXPECT_EQ(cfg->state->tag.year, c.year);
        EXPECT_EQ(cfg->state->tag.flags, c.year ? TAG_CHANGED : 0u);
        virn_tag_set_track(cfg.get(), c.text);
        EXPECT_EQ(cfg->state->tag.track, c.track);
    }

    record_ptr cfg = tag_record();
    virn_tag_set_title(cfg.get(), "");
    virn_tag_set_artist(cfg.get(), nullptr);
    EXPECT_EQ(cfg->state->tag.flags, 0u);
    EXPECT_EQ(cfg->state->tag.title, nullptr);
    const char* album = "Album";
    virn_tag_set_album(cfg.get(), album);
    EXPECT_EQ(cfg->state->tag.album, album);  // refers to the caller's string
    EXPECT_EQ(cfg->state->tag.flags, TAG_CHANGED);
    virn_tag_init(cfg.get());
    EXPECT_EQ(cfg->state->tag.album, nullptr);
    EXPECT_EQ(cfg->state->tag.flags, 0u);
    EXPECT_EQ(cfg->state->tag.genre, 255);
    // No record, no state: nothing happens.
    virn_tag_set_title(nullptr, "x");
    virn_tag_add_v2(nullptr);
    EXPECT_EQ(virn_tag_set_genre(nullptr, "rock"), -3);
}

// Each option sets its flag and clears those it excludes.
TEST(Id3Setters, FlagOptions) {
    using op = void (*)(virn_config*);
    // The calls run in the order listed, which matters because the later of two options that
    // exclude each other wins.
    struct flag_case {
        std::vector<op> calls;
        uint32_t flags;
    };
    // Version 1 only and version 2 only displace each other. Asking for version 2 or its padding
    // drops "version 1 only", and asking for space padding drops "version 2 only". The last row
    // shows that the three options without a conflict add up.
    const flag_case cases[] = {
        {{virn_tag_add_v2}, TAG_ADD_V2},
        {{virn_tag_add_v2, virn_tag_v1_only}, TAG_V1_ONLY},
        {{virn_tag_v1_only, virn_tag_add_v2}, TAG_ADD_V2},
        {{virn_tag_v2_only, virn_tag_v1_only}, TAG_V1_ONLY},
        {{virn_tag_v1_only, virn_tag_v2_only}, TAG_V2_ONLY},
        {{virn_tag_v2_only, virn_tag_space_v1}, TAG_SPACE_V1},
        {{virn_tag_v1_only, virn_tag_pad_v2}, TAG_PAD_V2},
        {{virn_tag_space_v1, virn_tag_pad_v2, virn_tag_add_v2},
         TAG_SPACE_V1 | TAG_PAD_V2 | TAG_ADD_V2},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        record_ptr cfg = tag_record();
        for (op f : cases[i].calls) f(cfg.get());
        // The whole flag word is compared, so an option that also raised TAG_CHANGED would fail
        // here.
        EXPECT_EQ(cfg->state->tag.flags, cases[i].flags) << "case " << i;
    }
}

// Every genre once, in the order of its letters and digits, case ignored.
TEST(Id3Genres, ListInDisplayOrder) {
    // Two parallel vectors in the order of the callbacks: entry i of both belongs to the same
    // genre.
    struct listing {
        std::vector<int> index;
        std::vector<std::string> name;
    } seen;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the listing
    // reaches it through the user argument.
    virn_tag_genre_list(
        [](int index, const char* name, void* user) {
            auto* l = static_cast<listing*>(user);
            l->index.push_back(index);
            l->name.push_back(name);
        },
        &seen);
    virn_tag_genre_list(nullptr, nullptr);  // nothing to call
    ASSERT_EQ(seen.index.size(), 148u);
    // 148 calls giving 148 distinct indices mean that no genre is reported twice.
    EXPECT_EQ(std::set<int>(seen.index.begin(), seen.index.end()).size(), 148u);
    // The sort key drops spaces and punctuation and lowers the case, so "Alt. Rock" is compared as
    // "altrock".
    auto key = [](const std::string& s) {
        std::string k;
        for (char c : s)
            if (std::isalnum((unsigned char)c)) k += (char)std::tolower((unsigned char)c);
        return k;
    };
    // Checking neighbours is enough to show that the whole list is in order; equal keys are
    // allowed.
    for (size_t i = 1; i < seen.name.size(); ++i)
        EXPECT_LE(key(seen.name[i - 1]), key(seen.name[i])) << seen.name[i];
    auto position = [&](const std::string& n) {
        for (size_t i = 0; i < seen.name.size(); ++i)
            if (seen.name[i] == n) return (int)i;
        return -1;
    };
    // These two pairs tell the orders apart. A plain string comparison would put "Alt. Rock" and
    // "Classic Rock" first, because '.' and ' ' sort before letters; by key, "alternative" comes
    // before "altrock" and "classical" before "classicrock".
    EXPECT_LT(position("Alternative"), position("Alt. Rock"));
    EXPECT_LT(position("Classical"), position("Classic Rock"));
    EXPECT_EQ(seen.name[position("Alt. Rock")], genre_name(40));
    EXPECT_STREQ(genre_name(0), "Blues");
    EXPECT_STREQ(genre_name(17), "Rock");
    EXPECT_STREQ(genre_name(147), "Synthpop");
    EXPECT_EQ(genre_name(148), nullptr);
}

// The 128 bytes of the version 1 tag, with and without a track, padded with
// zeros or spaces.
TEST(Id3v1, Layout) {
    // A null track selects the layout with a 30-byte comment; a null year leaves the year field as
    // padding.
    struct v1_case {
        bool space;
        const char* track;
        const char* comment;
        const char* year;
    };
    const std::string title(31, 'T');  // one over: cut to 30
    // The first comment fills the 30 bytes available without a track, and the third, 28 characters
    // long, fills what remains when a track is stored. The other two are short enough to show the
    // padding.
    const v1_case cases[] = {
        {false, nullptr, "A comment of exactly thirty c.", "1999"},
        {true, nullptr, "short", nullptr},
        {false, "7", "twenty-nine characters here!", "2024"},
        {true, "255", "x", nullptr},
    };
    for (const v1_case& c : cases) {
        SCOPED_TRACE(std::string(c.comment) + (c.space ? " space" : " zero"));
        record_ptr cfg = tag_record();
        virn_tag_set_title(cfg.get(), title.c_str());
        virn_tag_set_artist(cfg.get(), "Artist");
        virn_tag_set_comment(cfg.get(), c.comment);
        virn_tag_set_year(cfg.get(), c.year);
        virn_tag_set_track(cfg.get(), c.track);
        ASSERT_EQ(virn_tag_set_genre(cfg.get(), "rock"), 0);
        if (c.space) virn_tag_space_v1(cfg.get());
        // The 31-character title also calls for a version 2 tag. Its bytes are taken and dropped
        // here so that take_v1 sees only the version 1 tag.
        resolve_and_take(cfg.get());
        std::vector<uint8_t> b = take_v1(cfg.get());
        ASSERT_EQ(b.size(), 128u);
        // The space option changes the filler of the text fields only; the zero at byte 125 before
        // the track number stays zero.
        const char pad = c.space ? ' ' : '\0';
        EXPECT_EQ(field(b, 0, 3), "TAG");
        EXPECT_EQ(field(b, 3, 30), title.substr(0, 30));
        EXPECT_EQ(field(b, 33, 30), padded("Artist", 30, pad));
        // The album was not set, so its field is nothing but padding.
        EXPECT_EQ(field(b, 63, 30), padded("", 30, pad));
        EXPECT_EQ(field(b, 93, 4), padded(c.year ? c.year : "", 4, pad));
        // A track takes the last two comment bytes: a zero at 125, which marks the version 1.1
        // layout, and the number at 126. The comment is left with 28 bytes.
        if (c.track) {
            EXPECT_EQ(field(b, 97, 28), padded(c.comment, 28, pad));
            EXPECT_EQ(b[125], 0);
            EXPECT_EQ(b[126], std::atoi(c.track));
        } else {
            EXPECT_EQ(field(b, 97, 30), padded(c.comment, 30, pad));
        }
        EXPECT_EQ(b[127], 17);
    }

    // Without a genre the byte is 255; with --id3v2-only no version 1 tag.
    record_ptr cfg = tag_record();
    virn_tag_set_title(cfg.get(), "Hi");
    resolve_and_take(cfg.get());
    std::vector<uint8_t> b = take_v1(cfg.get());
    ASSERT_EQ(b.size(), 128u);
    EXPECT_EQ(b[127], 255);
    record_ptr v2only = tag_record();
    virn_tag_set_title(v2only.get(), "Hi");
    virn_tag_v2_only(v2only.get());
    resolve_and_take(v2only.get());
    EXPECT_TRUE(take_v1(v2only.get()).empty());
    // A record with no field set gets no version 1 tag either.
    record_ptr none = tag_record();
    resolve_and_take(none.get());
    EXPECT_TRUE(take_v1(none.get()).empty());
}

// When a version 2 tag is written, and its exact frames.
TEST(Id3v2, WhenAndWhat) {
    // Only a title "Hi" with --add-id3v2: the encoder frame and the title.
    {
        record_ptr cfg = tag_record();
        virn_tag_set_title(cfg.get(), "Hi");
        virn_tag_add_v2(cfg.get());
        std::vector<uint8_t> b = resolve_and_take(cfg.get());
        ASSERT_EQ(b.size(), 10 + (10 + 1 + encoder_text.size()) + (10 + 1 + 2));
        v2_tag t = parse_v2(b);
        ASSERT_TRUE(t.valid);
        EXPECT_EQ(t.size, b.size());
        ASSERT_EQ(t.frames.size(), 2u);
        EXPECT_EQ(t.frames[0].id, "TSSE");
        EXPECT_EQ(t.frames[0].content, text_content(encoder_text));
        EXPECT_EQ(t.frames[1].id, "TIT2");
        EXPECT_EQ(t.frames[1].content, text_content("Hi"));
        EXPECT_EQ(t.padding, 0u);
    }
    // Every field, padded: the frame order and texts; the size is syncsafe.
    {
        record_ptr cfg = tag_record();
        virn_tag_set_title(cfg.get(), "Title");
        virn_tag_set_artist(cfg.get(), "Artist");
        virn_tag_set_album(cfg.get(), "Album");
        virn_tag_set_year(cfg.get(), "1987");
        virn_tag_set_comment(cfg.get(), "Comment");
        virn_tag_set_track(cfg.get(), "12");
        ASSERT_EQ(virn_tag_set_genre(cfg.get(), "Hard Rock"), 0);
        virn_tag_v2_only(cfg.get());
        virn_tag_pad_v2(cfg.get());
        std::vector<uint8_t> b = resolve_and_take(cfg.get());
        v2_tag t = parse_v2(b);
        ASSERT_TRUE(t.valid);
        EXPECT_EQ(t.size, b.size());
        EXPECT_GT(t.size, 128u + 10);
        EXPECT_NE(b[8], 0);  // sizes above 127 use the next 7-bit byte
        EXPECT_EQ(t.padding, 128u);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"TSSE", text_content(encoder_text)}, {"TIT2", text_content("Title")},
            {"TPE1", text_content("Artist")},     {"TALB", text_content("Album")},
            {"TYER", text_content("1987")},       {"COMM", comment_content("Comment")},
            {"TRCK", text_content("12")},         {"TCON", text_content("(79)")},
        };
        ASSERT_EQ(t.frames.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(t.frames[i].id, expected[i].first);
            EXPECT_EQ(t.frames[i].content, expected[i].second);
        }
        EXPECT_TRUE(take_v1(cfg.get()).empty());  // version 2 only
    }
    // Which settings call for a version 2 tag at all.
    struct due_case {
        const char* name;
        void (*apply)(virn_config*);
        bool v2;
    };
    static const std::string s31(31, 'a'), s29(29, 'c'), s28(28, 'c'), s30(30, 'b');
    const due_case cases[] = {
        // Asked for by name, the tag is written with no field set: the
        // ReplayGain frames live in it.
        {"add-id3v2 alone", [](virn_config* c) { virn_tag_add_v2(c); }, true},
        {"v2 only, no field", [](virn_config* c) { virn_tag_v2_only(c); }, true},
        {"short fields", [](virn_config* c) { virn_tag_set_title(c, s30.c_str()); }, false},
        {"31-char title", [](virn_config* c) { virn_tag_set_title(c, s31.c_str()); }, true},
        {"31-char artist", [](virn_config* c) { virn_tag_set_artist(c, s31.c_str()); }, true},
        {"31-char album", [](virn_config* c) { virn_tag_set_album(c, s31.c_str()); }, true},
        {"31-char comment", [](virn_config* c) { virn_tag_set_comment(c, s31.c_str()); }, true},
        {"track, 29-char comment",
         [](virn_config* c) { virn_tag_set_track(c, "7"), virn_tag_set_comment(c, s29.c_str()); },
         true},
        {"track, 28-char comment",
         [](virn_config* c) { virn_tag_set_track(c, "7"), virn_tag_set_comment(c, s28.c_str()); },
         false},
        {"v1 only, 31-char title",
         [](virn_config* c) { virn_tag_set_title(c, s31.c_str()), virn_tag_v1_only(c); }, false},
        {"v2 only", [](virn_config* c) { virn_tag_set_year(c, "2000"), virn_tag_v2_only(c); },
         true},
        {"pad alone", [](virn_config* c) { virn_tag_set_year(c, "2000"), virn_tag_pad_v2(c); },
         true},
        {"pad, no field", [](virn_config* c) { virn_tag_pad_v2(c); }, true},
        {"track total", [](virn_config* c) { virn_tag_set_track(c, "3/12"); }, true},
        {"title beyond ISO-8859-1", [](virn_config* c) { virn_tag_set_title(c, "\u2603"); }, true},
        {"title in ISO-8859-1", [](virn_config* c) { virn_tag_set_title(c, "Caf\u00e9"); }, false},
        {"album artist", [](virn_config* c) { virn_tag_set_album_artist(c, "X"); }, true},
        {"disc", [](virn_config* c) { virn_tag_set_disc(c, "1"); }, true},
        {"genre as text", [](virn_config* c) { virn_tag_set_genre_text(c, "Shoegaze"); }, true},
    };
    for (const due_case& c : cases) {
        record_ptr cfg = tag_record();
        c.apply(cfg.get());
        std::vector<uint8_t> b = resolve_and_take(cfg.get());
        EXPECT_EQ(!b.empty(), c.v2) << c.name;
        if (c.v2) {
            EXPECT_TRUE(parse_v2(b).valid) << c.name;
        }
    }
}

// Strings far beyond any version 1 field: version 1 cuts them, version 2
// carries each whole.
TEST(Id3v2, LongStringsAreWrittenWhole) {
    // Four texts of 1 MiB bring the tag above 4 MiB. That passes 2^21, so the size needs the
    // highest of its four 7-bit digits.
    const std::string huge(1 << 20, 'h');
    record_ptr cfg = tag_record();
    virn_tag_set_title(cfg.get(), huge.c_str());
    virn_tag_set_artist(cfg.get(), huge.c_str());
    virn_tag_set_album(cfg.get(), huge.c_str());
    virn_tag_set_comment(cfg.get(), huge.c_str());
    virn_tag_set_year(cfg.get(), "2000");
    virn_tag_set_track(cfg.get(), "1");
    virn_tag_set_genre(cfg.get(), "1");
    virn_tag_pad_v2(cfg.get());
    std::vector<uint8_t> b = resolve_and_take(cfg.get());
    v2_tag t = parse_v2(b);
    ASSERT_TRUE(t.valid);
    // The encoder frame and the seven fields. With the usual frame order the title is at index 1
    // and the comment at index 5.
    ASSERT_EQ(t.frames.size(), 8u);
    EXPECT_EQ(t.frames[1].content, text_content(huge));
    EXPECT_EQ(t.frames[5].content, comment_content(huge));
    std::vector<uint8_t> v1 = take_v1(cfg.get());
    ASSERT_EQ(v1.size(), 128u);
    EXPECT_EQ(field(v1, 3, 30), huge.substr(0, 30));
    // Only 28 bytes of the comment survive, since the track takes the other two.
    EXPECT_EQ(field(v1, 97, 28), huge.substr(0, 28));
}

// A whole file: ID3v2 tag, Info frame, audio, ID3v1 tag. The header frame
// follows the leading tag and counts both tags in the file length but not in
// the music length.
TEST(Id3Stream, TagsAroundTheStream) {
    const std::string title(40, 'x');
    struct stream_case {
        bool info, v1;
    };
    for (const stream_case& c :
         {stream_case{true, true}, stream_case{false, true}, stream_case{true, false}}) {
        SCOPED_TRACE(std::string(c.info ? "Info frame" : "no Info frame") +
                     (c.v1 ? ", ID3v1" : ", ID3v2 only"));
        pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 17);
        tagged_stream t = encode_tagged(in, [&](virn_config* cfg) {
            virn_set_cbr_kbps(cfg, 128);
            virn_set_write_info_tag(cfg, c.info ? 1 : 0);
            virn_tag_set_title(cfg, title.c_str());
            virn_tag_set_track(cfg, "3");
            virn_tag_set_genre(cfg, "Jazz");
            if (!c.v1) virn_tag_v2_only(cfg);
        });
        ASSERT_TRUE(t.ok);
        const std::vector<uint8_t>& b = t.bytes;
        const size_t v1_size = c.v1 ? 128 : 0;
        v2_tag v2 = parse_v2(b);
        ASSERT_TRUE(v2.valid);
        ASSERT_GT(b.size(), v2.size + 128);
        EXPECT_EQ(v2.frames[1].content, text_content(title));
        if (c.v1) {
            EXPECT_EQ(field(b, b.size() - 128, 3), "TAG");
            EXPECT_EQ(b[b.size() - 2], 3);
            EXPECT_EQ(b[b.size() - 1], 8);
        }

        // The decoder loses sync over both tags, which the test decoder accepts
        // at the start and over a final 128-byte "TAG" block: no error, and the
        // same audio as without the trailing tag.
        std::vector<uint8_t> without_v1(b.begin(), b.end() - v1_size);
        mad_result clean = mad_decode(without_v1);
        EXPECT_EQ(clean.errors, 0);
        EXPECT_EQ(clean.frames, t.frames + (c.info ? 1 : 0));
        mad_result m = mad_decode(b);
        EXPECT_EQ(m.errors, 0);
        EXPECT_EQ(m.frames, clean.frames);
        EXPECT_TRUE(m.pcm[0] == clean.pcm[0]);

        if (!c.info) {
            EXPECT_EQ(t.info_frame_size, 0);
            EXPECT_EQ(b[v2.size], 0xFF);  // audio right after the tag
            continue;
        }
        ASSERT_EQ(t.info_frame_size, 417);
        const uint8_t* frame = b.data() + v2.size;
        info_frame_data d{};
        ASSERT_EQ(read_info_frame(&d, frame, t.info_frame_size), 1);
        EXPECT_EQ(d.frame_count, t.frames);
        // The MPEG stream alone: from the header frame to the last frame.
        EXPECT_EQ(d.byte_count, (int)(b.size() - v2.size - v1_size));
        const uint8_t* tag = frame + 36 + 116;
        EXPECT_EQ(read_be32(tag + 32), b.size() - v2.size - v1_size);
        const size_t music_start = v2.size + t.info_frame_size;
        uint16_t music = reference_crc16(b.data() + music_start, b.size() - v1_size - music_start);
        EXPECT_EQ(tag[36] * 256 + tag[37], music);
        EXPECT_EQ(tag[38] * 256 + tag[39], reference_crc16(frame, 36 + 154));
    }
}

namespace {

// UTF-16 with the little-endian byte-order mark, from code points.
std::string utf16(const std::vector<uint32_t>& chars) {
    std::string r("\xFF\xFE", 2);
    // Appends one 16-bit unit, low byte first, to match the byte-order mark.
    auto unit = [&r](uint32_t u) {
        r += (char)(u & 0xFF);
        r += (char)(u >> 8);
    };
    for (uint32_t c : chars) {
        // Characters above 0xFFFF take two units. 0x1F600 less 0x10000 is 0xF600, whose upper bits
        // give 0x3D and lower ten bits 0x200, so the pair is 0xD83D, 0xDE00.
        if (c > 0xFFFF) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return r;
}

// Encoding byte 1, then the byte-order mark and the units, with no terminator: "abc" takes 1 + 2 +
// 6 = 9 bytes.
std::string utf16_text(const std::vector<uint32_t>& chars) {
    return std::string(1, '\x01') + utf16(chars);
}

// Messages of the error report, for the warnings.
std::vector<std::string> g_reports;
// The callback receives no user pointer, so messages go to the shared g_reports, which a test must
// clear before it counts them. Text past 511 characters is cut.
void collect_report(const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    g_reports.push_back(text);
}

}  // namespace

// Command-line text is UTF-8: each frame is ISO-8859-1 when every character
// fits and UTF-16 otherwise (or as forced); version 1 gets ISO-8859-1 with
// '?'; text that is not UTF-8 is taken as ISO-8859-1.
TEST(Id3Text, FramesInTheUsersCharacters) {
    struct text_case {
        const char* name;
        const char* title;
        virn_tag_encoding encoding;
        std::string tit2;  // expected content
        std::string v1;    // expected version 1 title, before the padding
    };
    const text_case cases[] = {
        {"snowman", "Caf\u00e9 \u2603", virn_tag_encoding_auto,
         utf16_text({'C', 'a', 'f', 0xE9, ' ', 0x2603}), "Caf\xE9 ?"},
        {"latin", "Caf\u00e9", virn_tag_encoding_auto, text_content("Caf\xE9"), "Caf\xE9"},
        {"not UTF-8", "Caf\xE9", virn_tag_encoding_auto, text_content("Caf\xE9"), "Caf\xE9"},
        {"cut sequence", "ab\xC3", virn_tag_encoding_auto, text_content("ab\xC3"), "ab\xC3"},
        {"astral", "\U0001F600!", virn_tag_encoding_auto, utf16_text({0x1F600, '!'}), "?!"},
        {"forced latin1", "Caf\u00e9 \u2603", virn_tag_encoding_latin1, text_content("Caf\xE9 ?"),
         "Caf\xE9 ?"},
        {"forced utf16", "abc", virn_tag_encoding_utf16, utf16_text({'a', 'b', 'c'}), "abc"},
        {"cyrillic", "\u041f\u0440\u0438", virn_tag_encoding_auto,
         utf16_text({0x41F, 0x440, 0x438}), "???"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        record_ptr cfg = tag_record();
        ASSERT_EQ(virn_tag_set_text_encoding(cfg.get(), c.encoding), 0);
        virn_tag_set_title(cfg.get(), c.title);
        virn_tag_set_comment(cfg.get(), c.title);
        virn_tag_add_v2(cfg.get());
        v2_tag t = parse_v2(resolve_and_take(cfg.get()));
        ASSERT_TRUE(t.valid);
        EXPECT_EQ(v2_content(t, "TIT2"), c.tit2);
        // The comment's (empty) description is in the same encoding.
        const bool wide = c.tit2[0] == '\x01';
        const std::string comm = v2_content(t, "COMM");
        const std::string head =
            wide ? std::string("\x01XXX\xFF\xFE\0\0", 8) : std::string("\0XXX\0", 5);
        EXPECT_EQ(comm, head + c.tit2.substr(1));
        std::vector<uint8_t> v1 = take_v1(cfg.get());
        ASSERT_EQ(v1.size(), 128u);
        EXPECT_EQ(field(v1, 3, 30), padded(c.v1, 30, '\0'));
        EXPECT_EQ(field(v1, 97, 30), padded(c.v1, 30, '\0'));
    }
    EXPECT_EQ(virn_tag_set_text_encoding(nullptr, virn_tag_encoding_auto), -3);
    record_ptr cfg = tag_record();
    // Values a C caller can pass: outside the enumeration's range they must
    // be refused without undefined behaviour (the sanitizer build checks).
    for (int value : {3, -1, 99, INT_MIN, INT_MAX})
        EXPECT_EQ(virn_tag_set_text_encoding(cfg.get(), static_cast<virn_tag_encoding>(value)), -1)
            << value;
    // A refused value leaves the encoding as it was.
    ASSERT_EQ(virn_tag_set_text_encoding(cfg.get(), virn_tag_encoding_utf16), 0);
    EXPECT_EQ(virn_tag_set_text_encoding(cfg.get(), static_cast<virn_tag_encoding>(-1)), -1);
    EXPECT_EQ(cfg->state->tag.encoding, virn_tag_encoding_utf16);
}

// Text beyond the per-frame limit is cut at a character boundary, with a
// warning that names the field.
TEST(Id3Text, CutAtACharacterBoundaryWithAWarning) {
    // Two-byte characters, so the limit falls inside one when odd.
    std::string title;
    title.reserve(ID3V2_TEXT_MAX + 8);
    while (title.size() < ID3V2_TEXT_MAX + 4) title += "\u00e9";
    // Without the "x" the two-byte characters would start at even offsets. With it, a limit of 10
    // bytes, for instance, would hold "x" and four characters, and the tenth byte would be half of
    // a fifth.
    title.insert(0, "x");  // odd offset: the limit cuts a sequence
    record_ptr cfg = tag_record();
    g_reports.clear();
    // Set before the setters and the resolve, so that a warning from any of them is collected.
    cfg->error_callback = collect_report;
    virn_tag_set_title(cfg.get(), title.c_str());
    virn_tag_set_artist(cfg.get(), "short");
    v2_tag t = parse_v2(resolve_and_take(cfg.get()));
    ASSERT_TRUE(t.valid);
    const std::string tit2 = v2_content(t, "TIT2");
    // "x" then whole characters: ISO-8859-1, one byte each.
    ASSERT_EQ(tit2.size(), 1 + 1 + (ID3V2_TEXT_MAX - 1) / 2);
    EXPECT_EQ(tit2.substr(0, 3), text_content("x\xE9"));
    // A cut inside the last character would leave its first UTF-8 byte, 0xC3, here.
    EXPECT_EQ((unsigned char)tit2.back(), 0xE9);
    // Exactly one report: the short artist must not cause a second.
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_NE(g_reports[0].find("title"), std::string::npos) << g_reports[0];
}

// The fields that only version 2 holds, and the track total.
TEST(Id3v2, AlbumArtistDiscGenreTextAndTrackTotal) {
    // Nothing here asks for a version 2 tag; the album artist, disc, track total and free genre
    // text each call for one.
    record_ptr cfg = tag_record();
    virn_tag_set_title(cfg.get(), "T");
    virn_tag_set_album_artist(cfg.get(), "Various \u00c4rtists");
    virn_tag_set_disc(cfg.get(), "2/3");
    virn_tag_set_track(cfg.get(), "3/12");
    virn_tag_set_genre_text(cfg.get(), "Shoegaze");
    v2_tag t = parse_v2(resolve_and_take(cfg.get()));
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(v2_content(t, "TRCK"), text_content("3/12"));
    EXPECT_EQ(v2_content(t, "TPOS"), text_content("2/3"));
    EXPECT_EQ(v2_content(t, "TPE2"), text_content("Various \xC4rtists"));
    EXPECT_EQ(v2_content(t, "TCON"), text_content("Shoegaze"));
    std::vector<uint8_t> v1 = take_v1(cfg.get());
    ASSERT_EQ(v1.size(), 128u);
    EXPECT_EQ(v1[125], 0);
    EXPECT_EQ(v1[126], 3);    // the version 1.1 track byte keeps the number
    EXPECT_EQ(v1[127], 255);  // a genre outside the list has no version 1 code

    // A listed name given as text is the list's index; a disc of "2" alone.
    record_ptr listed = tag_record();
    // The name is matched without regard to case and stored as index 17, so the frame below holds
    // "(17)" and not the text as typed.
    virn_tag_set_genre_text(listed.get(), "rock");
    virn_tag_set_disc(listed.get(), "2");
    virn_tag_set_disc(listed.get(), "none");  // not a number: unchanged
    EXPECT_EQ(listed->state->tag.genre, 17);
    v2_tag l = parse_v2(resolve_and_take(listed.get()));
    ASSERT_TRUE(l.valid);
    EXPECT_EQ(v2_content(l, "TCON"), text_content("(17)"));
    EXPECT_EQ(v2_content(l, "TPOS"), text_content("2"));
    // No record: nothing happens.
    virn_tag_set_album_artist(nullptr, "x");
    virn_tag_set_disc(nullptr, "1");
    virn_tag_set_genre_text(nullptr, "x");
}

// virn_tag_clear removes the fields named, leaves the others, and with no
// field left no tag is written; a NULL record is ignored.
TEST(Id3Setters, ClearTakesTheNamedFieldsAway) {
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'};
    auto filled = [&jpeg]() {
        record_ptr cfg = tag_record();
        virn_tag_set_title(cfg.get(), "Title");
        virn_tag_set_artist(cfg.get(), "Artist");
        virn_tag_set_album(cfg.get(), "Album");
        virn_tag_set_year(cfg.get(), "1999");
        virn_tag_set_comment(cfg.get(), "Comment");
        virn_tag_set_track(cfg.get(), "3/12");
        virn_tag_set_genre_text(cfg.get(), "Shoegaze");
        virn_tag_set_album_artist(cfg.get(), "Various");
        virn_tag_set_disc(cfg.get(), "1/2");
        EXPECT_EQ(virn_tag_set_album_art(cfg.get(), jpeg, sizeof jpeg), 0);
        return cfg;
    };
    record_ptr some = filled();
    virn_tag_clear(some.get(),
                   VIRN_TAG_TITLE | VIRN_TAG_TRACK | VIRN_TAG_GENRE | VIRN_TAG_ART | VIRN_TAG_DISC);
    v2_tag t = parse_v2(resolve_and_take(some.get()));
    ASSERT_TRUE(t.valid);
    bool found = false;
    for (const char* id : {"TIT2", "TRCK", "TCON", "APIC", "TPOS"}) {
        v2_content(t, id, &found);
        EXPECT_FALSE(found) << id;
    }
    EXPECT_EQ(v2_content(t, "TPE1"), text_content("Artist"));
    EXPECT_EQ(v2_content(t, "TALB"), text_content("Album"));
    EXPECT_EQ(v2_content(t, "TYER"), text_content("1999"));
    EXPECT_EQ(v2_content(t, "TPE2"), text_content("Various"));
    std::vector<uint8_t> v1 = take_v1(some.get());
    ASSERT_EQ(v1.size(), 128u);
    EXPECT_EQ(field(v1, 3, 30), std::string(30, '\0'));
    EXPECT_EQ(v1[126], 0);    // no track
    EXPECT_EQ(v1[127], 255);  // no genre

    record_ptr none = filled();
    virn_tag_clear(none.get(), ~0u);
    EXPECT_TRUE(resolve_and_take(none.get()).empty());
    EXPECT_TRUE(take_v1(none.get()).empty());
    virn_tag_clear(nullptr, ~0u);
}

// --pad-id3v2 on its own writes the padded tag it asks for.
TEST(Id3v2, PaddingAloneWritesThePaddedTag) {
    record_ptr cfg = tag_record();
    virn_tag_pad_v2(cfg.get());
    std::vector<uint8_t> b = resolve_and_take(cfg.get());
    v2_tag t = parse_v2(b);
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(t.size, b.size());
    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(t.frames[0].id, "TSSE");
    EXPECT_EQ(t.padding, 128u);
    EXPECT_TRUE(take_v1(cfg.get()).empty());  // no field for version 1
}

// The picture: its type from the magic bytes, copied, capped, removable.
TEST(Id3v2, AlbumArt) {
    // A null mime marks a picture that must be refused.
    struct art_case {
        std::vector<uint8_t> data;
        int result;
        const char* mime;
    };
    // The "BM" start is not one of the accepted types, and the last row is one byte short of the
    // three that identify a JPEG.
    const art_case cases[] = {
        {{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3}, 0, "image/jpeg"},
        {{0x89, 'P', 'N', 'G', 13, 10, 26, 10}, 0, "image/png"},
        {{'G', 'I', 'F', '8', '9', 'a'}, 0, "image/gif"},
        {{'B', 'M', 0, 0}, -1, nullptr},
        {{0xFF, 0xD8}, -1, nullptr},
    };
    for (const art_case& c : cases) {
        SCOPED_TRACE(c.mime ? c.mime : "refused");
        record_ptr cfg = tag_record();
        // A second copy, so that it can be wiped after the call while c.data stays intact for the
        // comparison.
        std::vector<uint8_t> data = c.data;
        ASSERT_EQ(virn_tag_set_album_art(cfg.get(), data.data(), data.size()), c.result);
        std::fill(data.begin(), data.end(), 0);  // the record holds a copy
        std::vector<uint8_t> b = resolve_and_take(cfg.get());
        if (!c.mime) {
            // A refused picture must not count as a field, so no tag is written.
            EXPECT_TRUE(b.empty());
            continue;
        }
        v2_tag t = parse_v2(b);
        ASSERT_TRUE(t.valid);
        // The encoding byte, the MIME type with its zero, picture type 3 (front cover), the zero
        // of an empty description, then the picture. The GIF row gives 1 + 9 + 1 + 2 + 6 = 19
        // bytes.
        const std::string expected = std::string(1, '\0') + c.mime + std::string(1, '\0') +
                                     std::string("\x03\0", 2) +
                                     std::string(c.data.begin(), c.data.end());
        EXPECT_EQ(v2_content(t, "APIC"), expected);
    }
    record_ptr cfg = tag_record();
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xDB};
    EXPECT_EQ(virn_tag_set_album_art(nullptr, jpeg, sizeof jpeg), -3);
    std::vector<uint8_t> big(VIRN_MAX_ALBUM_ART_BYTES + 1, 0);
    // A valid JPEG start leaves the size as the only reason for a refusal: one byte over the cap
    // returns -2, and exactly the cap is accepted.
    big[0] = 0xFF, big[1] = 0xD8, big[2] = 0xFF;
    EXPECT_EQ(virn_tag_set_album_art(cfg.get(), big.data(), big.size()), -2);
    EXPECT_EQ(virn_tag_set_album_art(cfg.get(), big.data(), big.size() - 1), 0);
    EXPECT_EQ(cfg->state->tag.art_size, big.size() - 1);
    EXPECT_EQ(virn_tag_set_album_art(cfg.get(), jpeg, sizeof jpeg), 0);  // replaces
    EXPECT_EQ(cfg->state->tag.art_size, sizeof jpeg);
    EXPECT_EQ(virn_tag_set_album_art(cfg.get(), nullptr, 0), 0);  // removes
    EXPECT_EQ(cfg->state->tag.art, nullptr);
    // A title and a request for version 2 make sure a tag is written, so the missing picture frame
    // is checked in a real tag.
    virn_tag_set_title(cfg.get(), "x");
    virn_tag_add_v2(cfg.get());
    v2_tag t = parse_v2(resolve_and_take(cfg.get()));
    // Starts as true, so the check passes only if v2_content itself reports the frame as missing.
    bool found = true;
    v2_content(t, "APIC", &found);
    EXPECT_FALSE(found);
}

// A tag far larger than the caller's buffer goes out in pieces, the frames
// after it in order: the same file as with one large buffer, which libmad
// decodes, with the header frame's music CRC over the audio.
TEST(Id3Stream, LargeTagInPieces) {
    std::vector<uint8_t> art(300000);
    // Scrambled but repeatable bytes, the same on each run, so both encodings below get an
    // identical picture.
    for (size_t i = 0; i < art.size(); ++i) art[i] = (uint8_t)(i * 2654435761u >> 13);
    // The PNG signature's first four bytes let the picture be accepted despite its arbitrary
    // content.
    art[0] = 0x89, art[1] = 'P', art[2] = 'N', art[3] = 'G';
    const std::string comment(2000, 'c');
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 23);
    uint16_t music_crc = 0;
    int info_size = 0;
    // Encodes the signal with the given output size and returns the stream, leaving the music CRC
    // and Info frame size in the outer variables. A size of 0 is passed on as 0, with 1 MiB behind
    // it: ample for about 300 KB of tag and 80 KB of audio.
    auto encode = [&](int out_size) {
        // Not tag_record, because this test needs the Info frame left on.
        record_ptr cfg(virn_create());
        virn_set_input_rate(cfg.get(), in.rate);
        virn_set_channel_count(cfg.get(), in.channels);
        virn_set_cbr_kbps(cfg.get(), 320);
        virn_tag_set_comment(cfg.get(), comment.c_str());
        EXPECT_EQ(virn_tag_set_album_art(cfg.get(), art.data(), art.size()), 0);
        // Resolved by hand, so the size of the queued tag can be read before the first encode call
        // takes any of it.
        EXPECT_EQ(virn_resolve_params(cfg.get()), 0);
        const size_t tag_size = id3v2_pending_bytes(cfg.get());
        EXPECT_GT(tag_size, art.size());
        std::vector<uint8_t> stream, out(out_size ? out_size : 1 << 20);
        std::vector<int32_t> l(1152), r(1152);
        for (size_t pos = 0; pos < in.frames(); pos += 1152) {
            // The last block is shorter: 2 s at 44100 Hz is 88200 samples, or 76 blocks of 1152
            // and one of 648.
            size_t n = std::min<size_t>(1152, in.frames() - pos);
            for (size_t i = 0; i < n; ++i) {
                // Scales 16-bit samples to the full 32-bit range; -32768 becomes -2147483648,
                // which still fits.
                l[i] = in.samples[(pos + i) * 2] * 65536;
                r[i] = in.samples[(pos + i) * 2 + 1] * 65536;
            }
            int bytes =
                virn_encode_int(cfg.get(), l.data(), r.data(), (int)n, out.data(), out_size);
            EXPECT_GE(bytes, 0) << "at sample " << pos;
            // A plain return, since a fatal gtest assertion cannot be used in a function that
            // returns a value.
            if (bytes < 0) return stream;
            if (out_size) {
                EXPECT_LT(bytes, out_size);
            }
            stream.insert(stream.end(), out.begin(), out.begin() + bytes);
        }
        int bytes = virn_flush(cfg.get(), out.data(), out_size);
        EXPECT_GE(bytes, 0);
        if (bytes > 0) stream.insert(stream.end(), out.begin(), out.begin() + bytes);
        // Nothing of the tag may remain after the flush. At 8192 bytes a call the picture alone
        // needs 37 calls, with audio queuing behind it in the meantime.
        EXPECT_EQ(id3v2_pending_bytes(cfg.get()), 0u);
        // Copied out here because the record is gone once the lambda returns.
        music_crc = cfg->state->bs.music_crc;
        info_size = cfg->state->info_frame_size;
        return stream;
    };
    std::vector<uint8_t> whole = encode(0);
    // Saved now, as the second encode overwrites music_crc.
    const uint16_t whole_crc = music_crc;
    std::vector<uint8_t> pieces = encode(8192);
    // The music CRC skips the tags and the reserved frame however the bytes
    // went out.
    EXPECT_EQ(music_crc, whole_crc);
    // Two empty streams would compare equal, so the reference must hold something first.
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(pieces == whole) << pieces.size() << " vs " << whole.size();
    v2_tag t = parse_v2(pieces);
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(v2_content(t, "COMM"), comment_content(comment));
    ASSERT_GT(info_size, 0);
    // The audio starts after the leading tag and the Info frame; the 128 bytes taken off the end
    // below are the version 1 tag.
    const size_t music_start = t.size + info_size;
    EXPECT_EQ(music_crc,
              reference_crc16(pieces.data() + music_start, pieces.size() - 128 - music_start));
    std::vector<uint8_t> audio(pieces.begin(), pieces.end() - 128);
    mad_result m = mad_decode(audio);
    EXPECT_EQ(m.errors, 0);
    // 88200 samples make about 76 frames of 1152, so 70 leaves a small margin.
    EXPECT_GT(m.frames, 70);
}

// Further values of a field: version 2 keeps them all ("/" in a text frame,
// a COMM frame each with its own description), version 1 the first; the
// setter and virn_tag_clear take them away.
TEST(Id3Values, SeveralValuesOfAField) {
    record_ptr cfg = tag_record();
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_ARTIST, "First Artist"), 0);  // the first
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_ARTIST, "Second Artist"), 0);
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_ARTIST, ""), 0);  // nothing
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_ARTIST, nullptr), 0);
    virn_tag_set_comment(cfg.get(), "one");
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_COMMENT, "two\nlines"), 0);
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_COMMENT, "three"), 0);
    virn_tag_set_album(cfg.get(), "A");
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_ALBUM, "B"), 0);
    virn_tag_set_album(cfg.get(), "Only");  // the setter replaces every value
    virn_tag_set_album_artist(cfg.get(), "X");
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_ALBUM_ARTIST, "Y"), 0);
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_TITLE, "T1"), 0);
    EXPECT_EQ(virn_tag_add_value(cfg.get(), VIRN_TAG_TITLE, "T2"), 0);
    // Fields that hold one value, several bits at once, no record.
    for (unsigned field : {unsigned(VIRN_TAG_YEAR), unsigned(VIRN_TAG_TRACK),
                           unsigned(VIRN_TAG_GENRE), unsigned(VIRN_TAG_ART), unsigned(VIRN_TAG_DISC),
                           unsigned(VIRN_TAG_TITLE | VIRN_TAG_ARTIST), 0u, 1u << 20})
        EXPECT_EQ(virn_tag_add_value(cfg.get(), field, "x"), -1) << field;
    EXPECT_EQ(virn_tag_add_value(nullptr, VIRN_TAG_ARTIST, "x"), -3);

    std::vector<uint8_t> b = resolve_and_take(cfg.get());
    v2_tag t = parse_v2(b);
    ASSERT_TRUE(t.valid);
    EXPECT_EQ(v2_content(t, "TPE1"), text_content("First Artist/Second Artist"));
    EXPECT_EQ(v2_content(t, "TALB"), text_content("Only"));
    EXPECT_EQ(v2_content(t, "TPE2"), text_content("X/Y"));
    EXPECT_EQ(v2_content(t, "TIT2"), text_content("T1/T2"));
    std::vector<std::string> comments;
    for (const v2_frame& f : t.frames)
        if (f.id == "COMM") comments.push_back(f.content);
    const std::vector<std::string> expected = {
        comment_content("one"), std::string("\0XXXComment 2\0two\nlines", 23),
        std::string("\0XXXComment 3\0three", 19)};
    EXPECT_EQ(comments, expected);
    std::vector<uint8_t> v1 = take_v1(cfg.get());
    ASSERT_EQ(v1.size(), 128u);
    EXPECT_EQ(field(v1, 3, 30), padded("T1", 30, '\0'));
    EXPECT_EQ(field(v1, 33, 30), padded("First Artist", 30, '\0'));
    EXPECT_EQ(field(v1, 97, 30), padded("one", 30, '\0'));

    // In UTF-16 the descriptions are UTF-16 too.
    record_ptr wide = tag_record();
    ASSERT_EQ(virn_tag_set_text_encoding(wide.get(), virn_tag_encoding_utf16), 0);
    virn_tag_set_comment(wide.get(), "a");
    ASSERT_EQ(virn_tag_add_value(wide.get(), VIRN_TAG_COMMENT, "b"), 0);
    v2_tag w = parse_v2(resolve_and_take(wide.get()));
    ASSERT_TRUE(w.valid);
    std::vector<std::string> wide_comments;
    for (const v2_frame& f : w.frames)
        if (f.id == "COMM") wide_comments.push_back(f.content);
    ASSERT_EQ(wide_comments.size(), 2u);
    EXPECT_EQ(wide_comments[1], std::string("\x01XXX", 4) + utf16({'C', 'o', 'm', 'm', 'e', 'n',
                                                                  't', ' ', '2'}) +
                                    std::string("\0\0", 2) + utf16({'b'}));

    // A single value of each again: only version 1 is due.
    record_ptr again = tag_record();
    virn_tag_set_artist(again.get(), "A");
    ASSERT_EQ(virn_tag_add_value(again.get(), VIRN_TAG_ARTIST, "B"), 0);
    virn_tag_set_comment(again.get(), "c");
    ASSERT_EQ(virn_tag_add_value(again.get(), VIRN_TAG_COMMENT, "d"), 0);
    virn_tag_set_artist(again.get(), "A");
    virn_tag_clear(again.get(), VIRN_TAG_COMMENT);
    virn_tag_set_comment(again.get(), "c");
    EXPECT_TRUE(resolve_and_take(again.get()).empty());
    EXPECT_EQ(take_v1(again.get()).size(), 128u);
}

// A line break in a single-line field is a space in the text frame and in
// version 1; a comment frame keeps its line breaks.
TEST(Id3Text, LineBreaksOfSingleLineFields) {
    struct break_case {
        const char* album;
        virn_tag_encoding encoding;
        std::string talb;  // frame content
        const char* v1;
    };
    const break_case cases[] = {
        {"Line1\nLine2", virn_tag_encoding_auto, text_content("Line1 Line2"), "Line1 Line2"},
        {"Line1\r\nLine2", virn_tag_encoding_auto, text_content("Line1 Line2"), "Line1 Line2"},
        {"a\rb\n\nc", virn_tag_encoding_auto, text_content("a b  c"), "a b  c"},
        {"\xE2\x98\x83\r\nx", virn_tag_encoding_auto, utf16_text({0x2603, ' ', 'x'}), "? x"},
        {"y\r\n", virn_tag_encoding_utf16, utf16_text({'y', ' '}), "y "},
    };
    for (const break_case& c : cases) {
        SCOPED_TRACE(c.album);
        record_ptr cfg = tag_record();
        ASSERT_EQ(virn_tag_set_text_encoding(cfg.get(), c.encoding), 0);
        virn_tag_set_album(cfg.get(), c.album);
        virn_tag_set_title(cfg.get(), "t");
        virn_tag_set_comment(cfg.get(), "keep\r\nthese\nbreaks");
        virn_tag_add_v2(cfg.get());
        v2_tag t = parse_v2(resolve_and_take(cfg.get()));
        ASSERT_TRUE(t.valid);
        EXPECT_EQ(v2_content(t, "TALB"), c.talb);
        if (c.encoding == virn_tag_encoding_auto) {
            EXPECT_EQ(v2_content(t, "COMM"), comment_content("keep\r\nthese\nbreaks"));
        }
        std::vector<uint8_t> v1 = take_v1(cfg.get());
        ASSERT_EQ(v1.size(), 128u);
        EXPECT_EQ(field(v1, 63, 30), padded(c.v1, 30, '\0'));
        EXPECT_EQ(field(v1, 97, 30), padded("keep these breaks", 30, '\0'));
    }
}

// A track number beyond 255 stays whole in TRCK (and asks for version 2);
// the version 1.1 track byte is then 0, no track.
TEST(Id3v2, TrackNumbersBeyondVersionOne) {
    struct track_case {
        const char* track;
        const char* trck;
        int v1_byte;
        bool v2_alone;  // version 2 due without --add-id3v2
    };
    const track_case cases[] = {
        {"300/400", "300/400", 0, true},
        {"256", "256", 0, true},
        {"255", "255", 255, false},
        {"12/300", "12/300", 12, true},
    };
    for (const track_case& c : cases) {
        SCOPED_TRACE(c.track);
        record_ptr cfg = tag_record();
        virn_tag_set_track(cfg.get(), c.track);
        v2_tag t = parse_v2(resolve_and_take(cfg.get()));
        EXPECT_EQ(t.valid, c.v2_alone);
        if (t.valid) {
            EXPECT_EQ(v2_content(t, "TRCK"), text_content(c.trck));
        }
        std::vector<uint8_t> v1 = take_v1(cfg.get());
        ASSERT_EQ(v1.size(), 128u);
        EXPECT_EQ(v1[125], 0);
        EXPECT_EQ(v1[126], c.v1_byte);
    }
}
