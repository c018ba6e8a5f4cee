// SPDX-License-Identifier: BSD-2-Clause
// Tags of FLAC and Ogg Vorbis inputs to the ID3 setters.
#include "tag_copy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "byte_order.h"

namespace {

// Carries the comments and the front cover of an input into the ID3 tag through a replaceable
// table of setters. Comments are first gathered into lists of distinct, cleaned values per field
// and only then handed out, passing over fields marked as given by the user. A picture block,
// whether decoded from a comment or passed in directly, is parsed and ends in copy_input_picture.
// State outlives a call: the setter table, the texts handed out, and a mask of the fields set,
// which lets forget_carried_tags clear just those.
tag_setters default_setters() {
    return tag_setters{virn_tag_set_title, virn_tag_set_artist,     virn_tag_set_album,
                       virn_tag_set_year,  virn_tag_set_comment,    virn_tag_set_track,
                       virn_tag_set_genre, virn_tag_set_genre_text, virn_tag_set_album_artist,
                       virn_tag_set_disc,  virn_tag_set_album_art,  virn_tag_add_value};
}

// No member is ever replaced by null, because set_tag_setters fills gaps with the defaults; the
// copying code therefore calls the setters without a check.
tag_setters setters_in_use = default_setters();

// The setters keep the pointers until the stream ends: every text handed out
// lives for the rest of the run (a few per input file).
std::deque<std::string> kept_texts;

// VIRN_TAG_* fields that the current input set (its front cover included).
unsigned carried = 0;

// The container must be a deque: push_back leaves its existing elements in place, so earlier
// c_str() pointers stay valid. A vector would move its strings when it grows, and short texts
// stored inside the string objects would move with them.
const char* keep(std::string text) {
    kept_texts.push_back(std::move(text));
    return kept_texts.back().c_str();
}

char upper_ascii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Field names compare without regard to ASCII case.
bool same_name(const char* text, size_t length, const char* name) {
    // Only text is folded to upper case, so name must be given in capitals or it can never match.
    // The length is compared first because text has no terminator of its own.
    size_t n = std::strlen(name);
    if (length != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (upper_ascii(text[i]) != name[i]) return false;
    return true;
}

// The value as valid UTF-8: it ends at a NUL byte, and a byte that does not
// begin or continue a well-formed sequence becomes '?'.
std::string clean_utf8(const char* text, size_t length) {
    // A bad sequence costs one byte at a time, so good characters behind it survive: the bytes C3
    // 28 become "?(", because 28 cannot continue C3 but is valid by itself.
    std::string out;
    out.reserve(length);
    size_t i = 0;
    while (i < length && text[i] != '\0') {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        bool ok = true;
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) low = 0xA0;   // no overlong form
            if (c == 0xED) high = 0x9F;  // no surrogate
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            ok = false;
        }
        // The whole sequence must lie inside the text before its bytes are read. E2 82 at the very
        // end lacks its third byte, so each of the two becomes '?'.
        ok = ok && i + extra < length;
        for (size_t k = 1; ok && k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            // Only the second byte has the narrowed range; later ones take the full 80 to BF. A
            // NUL inside a sequence fails here too.
            ok = k == 1 ? d >= low && d <= high : d >= 0x80 && d <= 0xBF;
        }
        if (!ok) {
            out.push_back('?');
            ++i;
            continue;
        }
        out.append(text + i, extra + 1);
        i += extra + 1;
    }
    return out;
}

// The leading run of digits (a year from "2019-05-03").
std::string leading_digits(const std::string& text) {
    // Text that does not start with a digit gives an empty string, and the caller then sets no
    // year.
    size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    return text.substr(0, n);
}

// "3" and "12" to "3/12"; a number that already carries its total stays.
std::string with_total(const std::string& number, const std::string& total) {
    if (number.find('/') != std::string::npos || total.empty()) return number;
    return number + "/" + total;
}

// Base64 (standard alphabet, '=' padding) to bytes; false on anything else.
bool decode_base64(const char* text, size_t length, std::vector<unsigned char>* out) {
    out->clear();
    out->reserve(length / 4 * 3);
    uint32_t bits = 0;
    int held = 0;
    size_t i = 0;
    for (; i < length && text[i] != '='; ++i) {
        char c = text[i];
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0) return false;
        // Old bits may run off the top of the unsigned value without harm, since only the lowest
        // held bits are still needed. For "TQ==" the values 19 and 16 give 1232 with 12 bits held;
        // shifting right by 4 yields 77, the letter M, and the 4 spare bits are dropped.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out->push_back(static_cast<unsigned char>(bits >> held));
        }
    }
    // The first '=' ends the data, and nothing but more of them may follow.
    for (; i < length; ++i)
        if (text[i] != '=') return false;
    return true;
}

// A FLAC picture block (as carried base64-encoded in an Ogg comment).
bool copy_picture_block(virn_config* cfg, const unsigned char* p, size_t size, const char* source) {
    // pos never passes size, so size - pos cannot wrap. Each length from the block is compared
    // with that remainder instead of being added to pos, where a huge value could overflow.
    size_t pos = 0;
    auto take32 = [&](uint32_t* v) {
        if (size - pos < 4) return false;
        *v = get_be32(p + pos);
        pos += 4;
        return true;
    };
    uint32_t type = 0, mime_length = 0, description_length = 0, skip = 0, data_length = 0;
    if (!take32(&type) || !take32(&mime_length) || mime_length > size - pos) return false;
    // The type text in the block has no terminator; the copy supplies one for the string
    // comparison in copy_input_picture.
    std::string mime(reinterpret_cast<const char*>(p + pos), mime_length);
    pos += mime_length;
    if (!take32(&description_length) || description_length > size - pos) return false;
    pos += description_length;
    for (int k = 0; k < 4; ++k)  // width, height, depth, colours
        if (!take32(&skip)) return false;
    if (!take32(&data_length) || data_length > size - pos) return false;
    // True from here on means a well-formed block, not that the picture was taken:
    // copy_input_picture may still pass over it or print a warning.
    copy_input_picture(cfg, type, mime.c_str(), p + pos, data_length, source);
    return true;
}

}  // namespace

// A null member selects the default setter, so a table of nulls restores all defaults. The
// previous table is returned so that the caller can put it back later.
tag_setters set_tag_setters(tag_setters setters) {
    tag_setters previous = setters_in_use;
    tag_setters d = default_setters();
    setters_in_use = tag_setters{
        setters.title ? setters.title : d.title,
        setters.artist ? setters.artist : d.artist,
        setters.album ? setters.album : d.album,
        setters.year ? setters.year : d.year,
        setters.comment ? setters.comment : d.comment,
        setters.track ? setters.track : d.track,
        setters.genre ? setters.genre : d.genre,
        setters.genre_text ? setters.genre_text : d.genre_text,
        setters.album_artist ? setters.album_artist : d.album_artist,
        setters.disc ? setters.disc : d.disc,
        setters.album_art ? setters.album_art : d.album_art,
        setters.add_value ? setters.add_value : d.add_value,
    };
    return previous;
}

// Clears only the fields in the mask, leaving other tags alone. Resetting the mask also lets the
// next input supply a front cover, which copy_input_picture refuses while the art bit is set.
void forget_carried_tags(virn_config* cfg) {
    if (carried != 0) virn_tag_clear(cfg, carried);
    carried = 0;
}

// Works in two passes because comments come in any order: a total may precede its number, and DATE
// overrules YEAR wherever it stands.
void copy_comment_tags(virn_config* cfg, const comment_entry* entries, size_t count,
                       const char* source) {
    if (!frontend.copy_input_tags || !entries) return;
    // These values index both names and values, so their order must match the rows of names.
    enum {
        F_TITLE,
        F_ARTIST,
        F_ALBUM,
        F_DATE,
        F_YEAR,
        F_TRACK,
        F_TRACK_TOTAL,
        F_GENRE,
        F_COMMENT,
        F_DESCRIPTION,
        F_ALBUM_ARTIST,
        F_DISC,
        F_DISC_TOTAL,
        F_COUNT
    };
    // Spelled in capitals, as same_name requires. The first spelling of a row also appears in the
    // warning about several values; the second is an optional alternative.
    static const char* const names[F_COUNT][2] = {{"TITLE", nullptr},
                                                  {"ARTIST", nullptr},
                                                  {"ALBUM", nullptr},
                                                  {"DATE", nullptr},
                                                  {"YEAR", nullptr},
                                                  {"TRACKNUMBER", nullptr},
                                                  {"TRACKTOTAL", "TOTALTRACKS"},
                                                  {"GENRE", nullptr},
                                                  {"COMMENT", nullptr},
                                                  {"DESCRIPTION", nullptr},
                                                  {"ALBUMARTIST", "ALBUM ARTIST"},
                                                  {"DISCNUMBER", nullptr},
                                                  {"DISCTOTAL", "TOTALDISCS"}};
    // Every distinct value of each field, in the order of the comments.
    std::vector<std::string> values[F_COUNT];
    for (size_t i = 0; i < count; ++i) {
        const char* text = entries[i].text;
        size_t length = entries[i].length;
        if (!text) continue;
        // The search is bounded by length, not by a terminator. The first '=' divides name from
        // value, so a value may itself contain '='; an entry without one is skipped.
        const void* eq = std::memchr(text, '=', length);
        if (!eq) continue;
        size_t name_length = static_cast<size_t>(static_cast<const char*>(eq) - text);
        const char* v = text + name_length + 1;
        size_t v_length = length - name_length - 1;
        // A picture is handled at once and never enters the value lists; copy_input_picture does
        // its own check for art given by the user.
        if (same_name(text, name_length, "METADATA_BLOCK_PICTURE")) {
            std::vector<unsigned char> block;
            if (decode_base64(v, v_length, &block))
                copy_picture_block(cfg, block.data(), block.size(), source);
            continue;
        }
        for (int f = 0; f < F_COUNT; ++f) {
            bool match = same_name(text, name_length, names[f][0]) ||
                         (names[f][1] && same_name(text, name_length, names[f][1]));
            if (!match) continue;
            std::string cleaned = clean_utf8(v, v_length);
            std::vector<std::string>& field = values[f];
            // Empty values are dropped, so a list with entries always starts with real text.
            // "TITLE=" alone leaves the title unset.
            if (!cleaned.empty() && std::find(field.begin(), field.end(), cleaned) == field.end())
                field.push_back(std::move(cleaned));
        }
    }
    const unsigned given = frontend.user_tag_fields;
    // The fields that hold one value keep the first: said where a later one
    // differs and the field is copied at all.
    struct single_field {
        int f;
        unsigned user_bit;
    };
    // Only the date field actually used is listed, so differing YEAR values draw no warning when
    // DATE is present. A user bit of 0 matches nothing in given, so those warnings are not
    // suppressed.
    const single_field singles[] = {
        {values[F_DATE].empty() ? F_YEAR : F_DATE, USER_TAG_YEAR},
        {F_TRACK, USER_TAG_TRACK},
        {F_TRACK_TOTAL, USER_TAG_TRACK},
        {F_GENRE, USER_TAG_GENRE},
        {F_DISC, 0},
        {F_DISC_TOTAL, 0},
    };
    const char* name = source ? source : "the input";
    for (const single_field& single : singles)
        if (values[single.f].size() > 1 && !(given & single.user_bit))
            fprintf(stderr,
                    "Warning: \"%s\" has several %s values; the ID3 tags keep the first, \"%s\"\n",
                    name, names[single.f][0], values[single.f][0].c_str());
    auto first = [&values](int f) { return values[f].empty() ? std::string() : values[f][0]; };
    // Descriptions join the comments, behind them and without repeats. This has to happen before
    // the comment field is handed out below.
    for (const std::string& text : values[F_DESCRIPTION]) {
        std::vector<std::string>& comments = values[F_COMMENT];
        if (std::find(comments.begin(), comments.end(), text) == comments.end())
            comments.push_back(text);
    }

    const tag_setters& set = setters_in_use;
    // A bit of 0 marks a field without a user check: it is wanted whenever it is present.
    auto wanted = [given](bool present, unsigned bit) { return present && !(given & bit); };
    auto put = [cfg](void (*setter)(virn_config*, const char*), const std::string& text,
                     unsigned field) {
        setter(cfg, keep(text));
        carried |= field;
    };
    // The first value by the field's setter, the others after it.
    auto put_all = [&](void (*setter)(virn_config*, const char*), int f, unsigned user_bit,
                       unsigned field) {
        // For ARTIST=A and ARTIST=B this calls set.artist with A, then set.add_value with
        // VIRN_TAG_ARTIST and B. A field given by the user gets neither.
        if (!wanted(!values[f].empty(), user_bit)) return;
        put(setter, values[f][0], field);
        for (size_t k = 1; k < values[f].size(); ++k) set.add_value(cfg, field, keep(values[f][k]));
    };
    put_all(set.title, F_TITLE, USER_TAG_TITLE, VIRN_TAG_TITLE);
    put_all(set.artist, F_ARTIST, USER_TAG_ARTIST, VIRN_TAG_ARTIST);
    put_all(set.album, F_ALBUM, USER_TAG_ALBUM, VIRN_TAG_ALBUM);
    std::string year = leading_digits(values[F_DATE].empty() ? first(F_YEAR) : first(F_DATE));
    if (wanted(!year.empty(), USER_TAG_YEAR)) put(set.year, year, VIRN_TAG_YEAR);
    // The number decides: TRACKNUMBER=3 with TRACKTOTAL=12 gives "3/12", while a total alone sets
    // nothing.
    if (wanted(!values[F_TRACK].empty(), USER_TAG_TRACK))
        put(set.track, with_total(first(F_TRACK), first(F_TRACK_TOTAL)), VIRN_TAG_TRACK);
    if (wanted(!values[F_GENRE].empty(), USER_TAG_GENRE)) {
        // One kept text serves both calls: when set.genre returns nonzero, the same text goes to
        // set.genre_text.
        const char* genre = keep(first(F_GENRE));
        if (set.genre(cfg, genre) != 0) set.genre_text(cfg, genre);
        carried |= VIRN_TAG_GENRE;
    }
    put_all(set.comment, F_COMMENT, USER_TAG_COMMENT, VIRN_TAG_COMMENT);
    put_all(set.album_artist, F_ALBUM_ARTIST, 0, VIRN_TAG_ALBUM_ARTIST);
    if (!values[F_DISC].empty())
        put(set.disc, with_total(first(F_DISC), first(F_DISC_TOTAL)), VIRN_TAG_DISC);
}

// The first cover accepted for an input wins. Only success sets the art bit, so after a refused
// picture a later one still gets its chance.
void copy_input_picture(virn_config* cfg, uint32_t type, const char* mime,
                        const unsigned char* data, size_t size, const char* source) {
    if (!frontend.copy_input_tags || (frontend.user_tag_fields & USER_TAG_ART)) return;
    // Only the front cover; a picture given by its address ("-->") has no data.
    if (type != 3 || (carried & VIRN_TAG_ART) || !data || size == 0) return;
    if (mime && std::strcmp(mime, "-->") == 0) return;
    const char* name = source ? source : "the input";
    int result = setters_in_use.album_art(cfg, data, size);
    if (result == 0) {
        carried |= VIRN_TAG_ART;
    } else if (result == -1) {
        fprintf(
            stderr,
            "Warning: the front cover of \"%s\" is not a JPEG, PNG or GIF picture; not copied\n",
            name);
    } else if (result == -2) {
        fprintf(stderr, "Warning: the front cover of \"%s\" is larger than %d bytes; not copied\n",
                name, VIRN_MAX_ALBUM_ART_BYTES);
    } else {
        fprintf(stderr, "Warning: no memory for the front cover of \"%s\"; not copied\n", name);
    }
}

// Gives callers that hold the raw block the same path as the base64 comment; false means that a
// length or field runs past the end of the block.
bool copy_flac_picture_block(virn_config* cfg, const unsigned char* block, size_t size,
                             const char* source) {
    return copy_picture_block(cfg, block, size, source);
}
