// ID3 tags: the setters and flags, the genre list, the exact bytes of the
// version 1 and version 2.3 tags, and whole streams carrying both.
#include <gtest/gtest.h>

#include <cctype>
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

namespace {

const std::string encoder_text = std::string("VIRN v") + virn_version_short();

record_ptr tag_record() {
    record_ptr cfg(virn_create());
    virn_set_write_info_tag(cfg.get(), 0);
    return cfg;
}

// Resolves (which writes the version 2 tag) and takes the bytes queued.
std::vector<uint8_t> resolve_and_take(virn_config* cfg) {
    EXPECT_EQ(virn_resolve_params(cfg), 0);
    std::vector<uint8_t> out(BIT_BUFFER_SIZE + id3v2_pending_bytes(cfg));
    int n = take_output_bytes(cfg->state, out.data(), (int)out.size(), 0);
    EXPECT_GE(n, 0);
    out.resize(n > 0 ? n : 0);
    return out;
}

std::vector<uint8_t> take_v1(virn_config* cfg) {
    int rc = write_id3v1_tag(cfg);
    std::vector<uint8_t> out(BIT_BUFFER_SIZE);
    int n = take_output_bytes(cfg->state, out.data(), (int)out.size(), 0);
    EXPECT_EQ(rc, n > 0 ? n : 0);
    out.resize(n > 0 ? n : 0);
    return out;
}

struct v2_frame {
    std::string id;
    std::string content;
};

struct v2_tag {
    bool valid = false;
    size_t size = 0;  // whole tag, header included
    std::vector<v2_frame> frames;
    size_t padding = 0;  // zero bytes after the last frame
};

// An independent reading of an ID3v2.3 tag.
v2_tag parse_v2(const std::vector<uint8_t>& b) {
    v2_tag t;
    if (b.size() < 10 || std::memcmp(b.data(), "ID3", 3) != 0 || b[3] != 3 || b[4] != 0 ||
        b[5] != 0)
        return t;
    for (int i = 6; i < 10; ++i)
        if (b[i] & 0x80) return t;
    t.size = 10 + ((size_t)b[6] << 21 | (size_t)b[7] << 14 | (size_t)b[8] << 7 | b[9]);
    if (t.size > b.size()) return t;
    size_t p = 10;
    while (p + 10 <= t.size && b[p] != 0) {
        size_t n = read_be32(&b[p + 4]);
        if (b[p + 8] || b[p + 9] || p + 10 + n > t.size) return t;
        t.frames.push_back(
            {std::string((const char*)&b[p], 4), std::string((const char*)&b[p + 10], n)});
        p += 10 + n;
    }
    for (size_t i = p; i < t.size; ++i)
        if (b[i] != 0) return t;
    t.padding = t.size - p;
    t.valid = true;
    return t;
}

std::string text_content(const std::string& s) {
    return std::string(1, '\0') + s;
}

std::string comment_content(const std::string& s) {
    return std::string("\0XXX\0", 5) + s;
}

std::string field(const std::vector<uint8_t>& b, int offset, int width) {
    return std::string((const char*)b.data() + offset, width);
}

std::string padded(const std::string& s, size_t width, char pad) {
    std::string r = s.substr(0, width);
    r.append(width - r.size(), pad);
    return r;
}

}  // namespace

TEST(Id3Setters, Genre) {
    struct genre_case {
        const char* text;
        int result;
        int genre;  // afterwards; 255 unchanged from init
    };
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
        bool changed = c.result == 0 && c.genre != 255;
        EXPECT_EQ(cfg->state->tag.flags, changed ? TAG_CHANGED : 0u);
    }
}

TEST(Id3Setters, YearTrackAndTexts) {
    struct number_case {
        const char* text;
        int year, track;  // stored values; 0 unset
    };
    const number_case cases[] = {
        {"0", 0, 0},
        {"12345", 9999, 255},
        {"300", 300, 255},
        {"7", 7, 7},
        {"-5", 0, 0},
        {"abc", 0, 0},
        {"", 0, 0},
        {nullptr, 0, 0},
        {"2004xyz", 2004, 255},
        {"99999999999999999999", 9999, 255},
        {"255", 255, 255},
        {"256", 256, 255},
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
    struct flag_case {
        std::vector<op> calls;
        uint32_t flags;
    };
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
        EXPECT_EQ(cfg->state->tag.flags, cases[i].flags) << "case " << i;
    }
}

// Every genre once, in the order of its letters and digits, case ignored.
TEST(Id3Genres, ListInDisplayOrder) {
    struct listing {
        std::vector<int> index;
        std::vector<std::string> name;
    } seen;
    virn_tag_genre_list(
        [](int index, const char* name, void* user) {
            auto* l = static_cast<listing*>(user);
            l->index.push_back(index);
            l->name.push_back(name);
        },
        &seen);
    virn_tag_genre_list(nullptr, nullptr);  // nothing to call
    ASSERT_EQ(seen.index.size(), 148u);
    EXPECT_EQ(std::set<int>(seen.index.begin(), seen.index.end()).size(), 148u);
    auto key = [](const std::string& s) {
        std::string k;
        for (char c : s)
            if (std::isalnum((unsigned char)c)) k += (char)std::tolower((unsigned char)c);
        return k;
    };
    for (size_t i = 1; i < seen.name.size(); ++i)
        EXPECT_LE(key(seen.name[i - 1]), key(seen.name[i])) << seen.name[i];
    auto position = [&](const std::string& n) {
        for (size_t i = 0; i < seen.name.size(); ++i)
            if (seen.name[i] == n) return (int)i;
        return -1;
    };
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
    struct v1_case {
        bool space;
        const char* track;
        const char* comment;
        const char* year;
    };
    const std::string title(31, 'T');  // one over: cut to 30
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
        resolve_and_take(cfg.get());
        std::vector<uint8_t> b = take_v1(cfg.get());
        ASSERT_EQ(b.size(), 128u);
        const char pad = c.space ? ' ' : '\0';
        EXPECT_EQ(field(b, 0, 3), "TAG");
        EXPECT_EQ(field(b, 3, 30), title.substr(0, 30));
        EXPECT_EQ(field(b, 33, 30), padded("Artist", 30, pad));
        EXPECT_EQ(field(b, 63, 30), padded("", 30, pad));
        EXPECT_EQ(field(b, 93, 4), padded(c.year ? c.year : "", 4, pad));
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
        {"add-id3v2 alone", [](virn_config* c) { virn_tag_add_v2(c); }, false},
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
    ASSERT_EQ(t.frames.size(), 8u);
    EXPECT_EQ(t.frames[1].content, text_content(huge));
    EXPECT_EQ(t.frames[5].content, comment_content(huge));
    std::vector<uint8_t> v1 = take_v1(cfg.get());
    ASSERT_EQ(v1.size(), 128u);
    EXPECT_EQ(field(v1, 3, 30), huge.substr(0, 30));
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
        EXPECT_EQ(d.byte_count, (int)b.size());
        const uint8_t* tag = frame + 36 + 116;
        EXPECT_EQ(read_be32(tag + 32), b.size() - v2.size - v1_size);
        const size_t music_start = v2.size + t.info_frame_size;
        uint16_t music = reference_crc16(b.data() + music_start, b.size() - v1_size - music_start);
        EXPECT_EQ(tag[36] * 256 + tag[37], music);
        EXPECT_EQ(tag[38] * 256 + tag[39], reference_crc16(frame, 36 + 154));
    }
}
