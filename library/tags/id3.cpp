// SPDX-License-Identifier: BSD-2-Clause
// ID3 tags: the settings behind the public virn_tag_* calls, the ID3v2.3 tag
// in front of the first frame and the ID3v1/v1.1 tag after the last one. The
// version 2 tag is handed out ahead of the bit buffer, whole, so its size is
// not bound by the buffer; the version 1 tag goes into the bit buffer as raw
// bytes after the last frame. Text is the user's: UTF-8 (or ISO-8859-1 when
// it is not valid UTF-8), written as ISO-8859-1 or UTF-16.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../bitstream/writer.h"
#include "../byte_order.h"
#include "../state.h"
#include "tags.h"

namespace virn {

namespace {

// ID3v1 genres 0..79 and the common extension 80..147.
constexpr const char* genre_names[GENRE_COUNT] = {"Blues",
                                                  "Classic Rock",
                                                  "Country",
                                                  "Dance",
                                                  "Disco",
                                                  "Funk",
                                                  "Grunge",
                                                  "Hip-Hop",
                                                  "Jazz",
                                                  "Metal",
                                                  "New Age",
                                                  "Oldies",
                                                  "Other",
                                                  "Pop",
                                                  "R&B",
                                                  "Rap",
                                                  "Reggae",
                                                  "Rock",
                                                  "Techno",
                                                  "Industrial",
                                                  "Alternative",
                                                  "Ska",
                                                  "Death Metal",
                                                  "Pranks",
                                                  "Soundtrack",
                                                  "Euro-Techno",
                                                  "Ambient",
                                                  "Trip-Hop",
                                                  "Vocal",
                                                  "Jazz+Funk",
                                                  "Fusion",
                                                  "Trance",
                                                  "Classical",
                                                  "Instrumental",
                                                  "Acid",
                                                  "House",
                                                  "Game",
                                                  "Sound Clip",
                                                  "Gospel",
                                                  "Noise",
                                                  "Alt. Rock",
                                                  "Bass",
                                                  "Soul",
                                                  "Punk",
                                                  "Space",
                                                  "Meditative",
                                                  "Instrumental Pop",
                                                  "Instrumental Rock",
                                                  "Ethnic",
                                                  "Gothic",
                                                  "Darkwave",
                                                  "Techno-Industrial",
                                                  "Electronic",
                                                  "Pop-Folk",
                                                  "Eurodance",
                                                  "Dream",
                                                  "Southern Rock",
                                                  "Comedy",
                                                  "Cult",
                                                  "Gangsta",
                                                  "Top 40",
                                                  "Christian Rap",
                                                  "Pop/Funk",
                                                  "Jungle",
                                                  "Native American",
                                                  "Cabaret",
                                                  "New Wave",
                                                  "Psychedelic",
                                                  "Rave",
                                                  "Showtunes",
                                                  "Trailer",
                                                  "Lo-Fi",
                                                  "Tribal",
                                                  "Acid Punk",
                                                  "Acid Jazz",
                                                  "Polka",
                                                  "Retro",
                                                  "Musical",
                                                  "Rock & Roll",
                                                  "Hard Rock",
                                                  "Folk",
                                                  "Folk-Rock",
                                                  "National Folk",
                                                  "Swing",
                                                  "Fast Fusion",
                                                  "Bebop",
                                                  "Latin",
                                                  "Revival",
                                                  "Celtic",
                                                  "Bluegrass",
                                                  "Avantgarde",
                                                  "Gothic Rock",
                                                  "Progressive Rock",
                                                  "Psychedelic Rock",
                                                  "Symphonic Rock",
                                                  "Slow Rock",
                                                  "Big Band",
                                                  "Chorus",
                                                  "Easy Listening",
                                                  "Acoustic",
                                                  "Humour",
                                                  "Speech",
                                                  "Chanson",
                                                  "Opera",
                                                  "Chamber Music",
                                                  "Sonata",
                                                  "Symphony",
                                                  "Booty Bass",
                                                  "Primus",
                                                  "Porn Groove",
                                                  "Satire",
                                                  "Slow Jam",
                                                  "Club",
                                                  "Tango",
                                                  "Samba",
                                                  "Folklore",
                                                  "Ballad",
                                                  "Power Ballad",
                                                  "Rhythmic Soul",
                                                  "Freestyle",
                                                  "Duet",
                                                  "Punk Rock",
                                                  "Drum Solo",
                                                  "A Cappella",
                                                  "Euro-House",
                                                  "Dance Hall",
                                                  "Goa",
                                                  "Drum & Bass",
                                                  "Club-House",
                                                  "Hardcore",
                                                  "Terror",
                                                  "Indie",
                                                  "BritPop",
                                                  "Afro-Punk",
                                                  "Polsk Punk",
                                                  "Beat",
                                                  "Christian Gangsta Rap",
                                                  "Heavy Metal",
                                                  "Black Metal",
                                                  "Crossover",
                                                  "Contemporary Christian",
                                                  "Christian Rock",
                                                  "Merengue",
                                                  "Salsa",
                                                  "Thrash Metal",
                                                  "Anime",
                                                  "JPop",
                                                  "Synthpop"};

// Only the 26 ASCII letters change, whatever the locale, and bytes of UTF-8 or ISO-8859-1 text
// pass through untouched. Being constexpr, it can also serve the compile-time sort of the genre
// names.
constexpr char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Bytes above 0x7F and punctuation both count as not alphanumeric, so display_before skips them.
constexpr bool is_alnum_ascii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Display order: case-insensitive over letters and digits only.
constexpr bool display_before(const char* a, const char* b) {
    // Both strings are walked in step, each skipping its own punctuation and spaces first, so
    // "Hip-Hop" compares as "hiphop". "Rap" comes before "R&B" because "ra" is less than "rb".
    for (;;) {
        while (*a && !is_alnum_ascii(*a)) ++a;
        while (*b && !is_alnum_ascii(*b)) ++b;
        // A string that has run out yields NUL here, which is below any letter or digit, so a
        // prefix sorts first: "Folk" before "Folk-Rock".
        char ca = lower_ascii(*a), cb = lower_ascii(*b);
        // Two names that end together are equal and give false. The sort needs this strict order
        // to stay stable.
        if (ca != cb || ca == '\0') return ca < cb;
        ++a;
        ++b;
    }
}

// Maps a display position to an ID3 genre index. The array sits in a struct so that a constexpr
// function can return it.
struct genre_order {
    int index[GENRE_COUNT];
};

// Stable insertion sort, done by the compiler.
constexpr genre_order make_display_order() {
    // The braces zero the array; a constexpr function may be required to initialise its locals,
    // depending on the language standard.
    genre_order order{};
    for (int i = 0; i < GENRE_COUNT; ++i) {
        // Positions 0 to i - 1 are already sorted here. Larger entries move up one place until the
        // slot j for genre i is found.
        int j = i;
        while (j > 0 && display_before(genre_names[i], genre_names[order.index[j - 1]])) {
            order.index[j] = order.index[j - 1];
            --j;
        }
        order.index[j] = i;
    }
    return order;
}

// Evaluated at compile time, so listing the genres needs no sorting and no locking at run time.
constexpr genre_order display_order = make_display_order();

// Bytes of one TXXX ReplayGain frame at most: header, encoding byte, a
// 21-character description and its terminator, a value of up to 9 characters.
constexpr size_t GAIN_FRAME_MAX = 10 + 1 + 21 + 1 + 9;
// Room for track gain, track peak, album gain and album peak: 4 * 42 = 168 bytes. It is reserved
// as zeros when the tag is laid out and must hold whatever layout_gain_frames writes later.
constexpr size_t GAIN_ROOM = 4 * GAIN_FRAME_MAX;
// Extra zero bytes at the end of the tag when TAG_PAD_V2 is set. They are counted in the tag's
// size field, so a tagger can grow the frames without moving the audio.
constexpr size_t ID3V2_PADDING = 128;

// The public calls go through this, so a null configuration or one without a state turns them into
// no-ops or error returns instead of a crash.
id3_tag_state* tag_of(virn_config* cfg) {
    return cfg && cfg->state ? &cfg->state->tag : nullptr;
}

// Length of text, stopping at limit + 1 so that huge strings are not walked.
size_t bounded_length(const char* text, size_t limit) {
    // A result of limit + 1 means "longer than limit", not the real length; read_text relies on
    // that to detect a cut.
    return text ? strnlen(text, limit + 1) : 0;
}

// The first value of a field that takes several (virn_tag_add_value), or
// nullptr for any other bits.
const char** first_value(id3_tag_state* tag, unsigned field) {
    switch (field) {
        case VIRN_TAG_TITLE:
            return &tag->title;
        case VIRN_TAG_ARTIST:
            return &tag->artist;
        case VIRN_TAG_ALBUM:
            return &tag->album;
        case VIRN_TAG_COMMENT:
            return &tag->comment;
        case VIRN_TAG_ALBUM_ARTIST:
            return &tag->album_artist;
        default:
            return nullptr;
    }
}

// Drops the further values of the fields, keeping the order of the rest.
void drop_values(id3_tag_state* tag, unsigned fields) {
    int32_t kept = 0;
    for (int32_t i = 0; i < tag->more_count; ++i)
        if (!(tag->more[i].field & fields)) tag->more[kept++] = tag->more[i];
    tag->more_count = kept;
}

void release_values(id3_tag_state* tag) {
    std::free(tag->more);
    tag->more = nullptr;
    tag->more_count = tag->more_capacity = 0;
}

// A setter gives the field one value, replacing any further ones.
void set_text(virn_config* cfg, unsigned field, const char* text) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag || !text || !*text) return;
    *first_value(tag, field) = text;
    drop_values(tag, field);
    tag->flags |= TAG_CHANGED;
}

// Decimal value of text as far as it reads (0 when none), saturated to int;
// end (may be nullptr) receives the first byte after the number.
long leading_number(const char* text, const char** end = nullptr) {
    char* stop = nullptr;
    // strtol skips leading white space, accepts a sign and saturates at the range of long. The
    // clamps below are still needed where long has 64 bits, because callers narrow the value to
    // int32_t.
    long v = std::strtol(text, &stop, 10);
    if (end) *end = stop;
    if (v > 2147483647L) v = 2147483647L;
    if (v < -2147483647L) v = -2147483647L;
    return v;
}

// A positive number, then optionally "/" and a positive total: "3" or "3/12".
// The number saturates at upper, the total at 9999. False when text does not
// start with a positive number.
bool parse_count(const char* text, long upper, int32_t* number, int32_t* total) {
    // On every false return number and total stay as they were, so a bad string never disturbs an
    // earlier setting.
    if (!text) return false;
    const char* end = nullptr;
    long v = leading_number(text, &end);
    if (v <= 0) return false;
    *number = static_cast<int32_t>(v > upper ? upper : v);
    *total = 0;
    // The slash must follow the number directly. With upper 255, "300/12" gives 255 and 12, while
    // "3", "3/0" and "3 /12" all give 3 with total 0, which means no total.
    if (end && *end == '/') {
        long t = leading_number(end + 1);
        if (t > 0) *total = static_cast<int32_t>(t > 9999 ? 9999 : t);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Text in the user's characters: UTF-8 when the whole string is valid UTF-8,
// otherwise ISO-8859-1, one byte a character.

// Length (1..4) of the valid UTF-8 sequence at p, 0 when it is not one. Reads
// no further than the first byte that is not a continuation byte, so a NUL
// terminator stops it.
int utf8_sequence(const unsigned char* p, uint32_t* code) {
    // The code point is stored only on success; on a return of 0 the caller's variable is
    // unchanged.
    const uint32_t c = p[0];
    if (c < 0x80) {
        *code = c;
        return 1;
    }
    int n;
    uint32_t least;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    // The variable least holds the smallest code point that needs this sequence length.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        // Lead bytes above 0xF4 would encode values beyond 0x10FFFF, the end of Unicode.
        n = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for n = 2, 3 or 4. For the bytes
    // C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t v = c & (0x7Fu >> n);
    for (int i = 1; i < n; ++i) {
        // Stopping at the first wrong byte keeps the read inside the string, since the terminating
        // NUL fails this test too.
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past the last code point
    // and the UTF-16 surrogates, which are not characters.
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *code = v;
    return n;
}

// A measured view of a caller's string. It owns nothing, so the bytes must outlive it. The counts
// let the size of an encoded frame be known before anything is written.
struct text_ref {
    const unsigned char* bytes;
    size_t size;   // bytes of the caller's string in use
    bool utf8;     // read as UTF-8, else as ISO-8859-1
    bool latin1;   // every character fits ISO-8859-1
    bool cut;      // the string was longer than the limit
    size_t chars;  // characters
    size_t units;  // UTF-16 code units
};

// Reads at most limit bytes of text (cut at a character boundary).
text_ref read_text(const char* text, size_t limit) {
    text_ref t{};
    // Null text gives an empty view: no bytes, all counts zero and utf8 false.
    if (!text) return t;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = bounded_length(text, limit);
    t.cut = n > limit;
    if (t.cut) n = limit;
    t.bytes = p;
    t.utf8 = true;
    t.latin1 = true;
    // Validates and measures in one pass. The flags start optimistic and are withdrawn when a
    // character disproves them.
    size_t i = 0;
    while (i < n) {
        uint32_t c = 0;
        int k = utf8_sequence(p + i, &c);
        // One invalid sequence turns the whole string into ISO-8859-1. The bytes 63 61 66 E9 end
        // this way: E9 announces three bytes but NUL follows, so the text is four characters of
        // one byte each.
        if (k == 0) {
            t.utf8 = false;
            break;
        }
        // Only possible when the text was cut, because an uncut string ends with the NUL that
        // stops a sequence. Dropping the partial character makes size up to three bytes smaller
        // than limit.
        if (i + k > n) {  // the character crosses the cut
            n = i;
            break;
        }
        if (c > 0xFF) t.latin1 = false;
        // Characters above 0xFFFF take a surrogate pair in UTF-16, so units can exceed chars.
        t.units += c > 0xFFFF ? 2 : 1;
        t.chars += 1;
        i += k;
    }
    t.size = n;
    // Counts gathered before the bad byte are replaced: in ISO-8859-1 each byte is one character
    // and one UTF-16 unit. The size n is still the full limited length, as the loop changes it
    // only for UTF-8 text.
    if (!t.utf8) {
        t.latin1 = true;
        t.chars = t.units = n;
    }
    return t;
}

// Calls emit with each character of t, in order. In a single-line field
// each line break (CR, LF or CR LF) becomes one space.
template <class F>
void for_each_char(const text_ref& t, bool single_line, F emit) {
    uint32_t previous = 0;
    auto put = [&](uint32_t c) {
        if (single_line && (c == '\r' || c == '\n')) {
            if (c == '\r' || previous != '\r') emit(uint32_t{' '});
        } else {
            emit(c);
        }
        previous = c;
    };
    if (!t.utf8) {
        for (size_t i = 0; i < t.size; ++i) put(static_cast<uint32_t>(t.bytes[i]));
        return;
    }
    size_t i = 0;
    while (i < t.size) {
        uint32_t c = 0;
        i += static_cast<size_t>(utf8_sequence(t.bytes + i, &c));
        put(c);
    }
}

// ID3v2 text encodings.
constexpr uint8_t ENC_LATIN1 = 0;
// The value goes into the encoding byte of a frame and also selects the form put_encoded writes.
constexpr uint8_t ENC_UTF16 = 1;  // with a byte-order mark

// A mode set by the user wins, even if ISO-8859-1 then loses characters. Otherwise the choice is
// made for each frame on its own, so one tag may mix both encodings.
uint8_t choose_encoding(int32_t mode, const text_ref& t) {
    if (mode == virn_tag_encoding_latin1) return ENC_LATIN1;
    if (mode == virn_tag_encoding_utf16) return ENC_UTF16;
    return t.latin1 ? ENC_LATIN1 : ENC_UTF16;
}

// Characters of t as written (line breaks of a single-line field joined).
size_t written_chars(const text_ref& t, bool single_line) {
    if (!single_line) return t.chars;
    size_t n = 0;
    for_each_char(t, true, [&n](uint32_t) { ++n; });
    return n;
}

// The text in the encoding, no terminator: its size (dest may be nullptr).
// ISO-8859-1 puts '?' for a character it cannot hold.
size_t put_encoded(uint8_t* dest, const text_ref& t, uint8_t encoding, bool single_line) {
    if (encoding == ENC_LATIN1) {
        if (!dest) return written_chars(t, single_line);
        const uint8_t* start = dest;
        for_each_char(t, single_line,
                      [&dest](uint32_t c) { *dest++ = static_cast<uint8_t>(c > 0xFF ? '?' : c); });
        return static_cast<size_t>(dest - start);
    }
    if (!dest) return 2 + 2 * (t.units - (t.chars - written_chars(t, single_line)));
    const uint8_t* start = dest;
    dest[0] = 0xFF;  // little-endian byte-order mark
    dest[1] = 0xFE;
    dest += 2;
    for_each_char(t, single_line, [&dest](uint32_t c) {
        if (c > 0xFFFF) {
            c -= 0x10000;
            put_le16(dest, 0xD800 + (c >> 10));
            put_le16(dest + 2, 0xDC00 + (c & 0x3FF));
            dest += 4;
        } else {
            put_le16(dest, c);
            dest += 2;
        }
    });
    return static_cast<size_t>(dest - start);
}

// True when the text fits an ID3v1 field of width characters unchanged.
bool fits_v1(const char* text, size_t width) {
    if (!text) return true;
    text_ref t = read_text(text, ID3V2_TEXT_MAX);
    return t.latin1 && written_chars(t, true) <= width;
}

bool id3v2_due(const id3_tag_state& tag) {
    if (tag.flags & TAG_V1_ONLY) return false;
    // Asked for by name, a tag is written even with no field set: padding
    // leaves room for tagging later, and the ReplayGain frames need a tag to
    // live in.
    if (tag.flags & (TAG_PAD_V2 | TAG_ADD_V2 | TAG_V2_ONLY)) return true;
    if (!(tag.flags & TAG_CHANGED)) return false;
    if (!fits_v1(tag.title, 30) || !fits_v1(tag.artist, 30) || !fits_v1(tag.album, 30) ||
        !fits_v1(tag.comment, tag.track ? 28 : 30))
        return true;
    // What only version 2 holds.
    return tag.album_artist || tag.genre_text || tag.disc || tag.track_total || tag.art ||
           tag.track > 255 || tag.more_count > 0;
}

enum frame_kind { FRAME_TEXT, FRAME_COMMENT };

struct frame_plan {
    const char* id;
    frame_kind kind;
    text_ref text;
    uint8_t encoding;
    char description[20];  // COMM: ASCII, distinct among the comments
};

// Bytes of one frame (dest may be nullptr): identifier, big-endian content
// size, two zero flag bytes, the encoding byte; for COMM the language and the
// description with its terminator in that encoding; then the text without a
// terminator. Text frames hold one line; a comment keeps its line breaks.
size_t put_frame(uint8_t* dest, const frame_plan& f) {
    const bool utf16 = f.encoding == ENC_UTF16;
    const bool comment = f.kind == FRAME_COMMENT;
    const text_ref description = read_text(comment ? f.description : nullptr, sizeof f.description);
    size_t head = 1;
    if (comment) head += 3 + put_encoded(nullptr, description, f.encoding, false) + (utf16 ? 2 : 1);
    const size_t content = head + put_encoded(nullptr, f.text, f.encoding, !comment);
    if (dest) {
        std::memcpy(dest, f.id, 4);
        put_be32(dest + 4, static_cast<uint32_t>(content));
        dest[8] = dest[9] = 0;
        uint8_t* p = dest + 10;
        *p++ = f.encoding;
        if (comment) {
            std::memcpy(p, "XXX", 3);
            p += 3;
            p += put_encoded(p, description, f.encoding, false);
            *p++ = 0;
            if (utf16) *p++ = 0;
        }
        put_encoded(p, f.text, f.encoding, !comment);
    }
    return 10 + content;
}

// Called only when a picture is stored, and art_type_of has admitted just three types, so the
// default case stands for GIF.
const char* art_mime(int32_t type) {
    switch (type) {
        case ART_JPEG:
            return "image/jpeg";
        case ART_PNG:
            return "image/png";
        default:
            return "image/gif";
    }
}

// APIC: encoding 0, MIME type, picture type 3 (front cover), an empty
// description, the picture.
size_t put_picture(uint8_t* dest, const id3_tag_state& tag) {
    const char* mime = art_mime(tag.art_type);
    // The terminating NUL is part of the field, hence the + 1, and the memcpy below copies it
    // along with the name.
    const size_t mime_size = std::strlen(mime) + 1;
    // Encoding byte, MIME type, picture type, the NUL of the empty description and the picture.
    // For a JPEG that is 1 + 11 + 1 + 1 = 14 bytes ahead of the picture data.
    const size_t content = 1 + mime_size + 1 + 1 + tag.art_size;
    if (dest) {
        std::memcpy(dest, "APIC", 4);
        put_be32(dest + 4, static_cast<uint32_t>(content));
        dest[8] = dest[9] = 0;
        uint8_t* p = dest + 10;
        *p++ = ENC_LATIN1;
        std::memcpy(p, mime, mime_size);
        p += mime_size;
        *p++ = 3;
        *p++ = 0;
        std::memcpy(p, tag.art, tag.art_size);
    }
    return 10 + content;
}

constexpr int FIELD_FRAMES = 10;

struct v2_plan {
    frame_plan* frames;  // the fields' frames and one COMM per further comment
    int count;
    // Title, artist, album and album artist with their further values.
    char* joined[4];
    char encoder[20], year[16], track[32], genre[16], disc[32];
    bool gain_room;
};

void release_plan(v2_plan* plan) {
    std::free(plan->frames);
    plan->frames = nullptr;
    for (char*& text : plan->joined) {
        std::free(text);
        text = nullptr;
    }
}

// The field's values joined by "/", which separates several values in an
// ID3v2.3 text frame, into *joined (left nullptr when the field has one
// value). False without memory.
bool join_values(const id3_tag_state& tag, unsigned field, const char* first, char** joined) {
    *joined = nullptr;
    size_t size = bounded_length(first, ID3V2_TEXT_MAX);
    bool several = false;
    for (int32_t i = 0; i < tag.more_count; ++i) {
        if (tag.more[i].field != field) continue;
        size += 1 + bounded_length(tag.more[i].text, ID3V2_TEXT_MAX);
        several = true;
    }
    if (!several) return true;
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (!text) return false;
    size_t n = bounded_length(first, ID3V2_TEXT_MAX);
    std::memcpy(text, first, n);
    for (int32_t i = 0; i < tag.more_count; ++i) {
        if (tag.more[i].field != field) continue;
        const size_t k = bounded_length(tag.more[i].text, ID3V2_TEXT_MAX);
        text[n++] = '/';
        std::memcpy(text + n, tag.more[i].text, k);
        n += k;
    }
    text[n] = '\0';
    *joined = text;
    return true;
}

// Collects the frames of the tag, in order; warns about text that is cut.
// False without memory (release_plan still applies).
bool plan_id3v2(const virn_config* cfg, v2_plan* plan) {
    const virn_state* s = cfg->state;
    const id3_tag_state& tag = s->tag;
    plan->count = 0;
    plan->joined[0] = plan->joined[1] = plan->joined[2] = plan->joined[3] = nullptr;
    plan->frames = static_cast<frame_plan*>(
        std::malloc(sizeof(frame_plan) * static_cast<size_t>(FIELD_FRAMES + tag.more_count)));
    if (!plan->frames) return false;
    const unsigned joined_fields[4] = {VIRN_TAG_TITLE, VIRN_TAG_ARTIST, VIRN_TAG_ALBUM,
                                       VIRN_TAG_ALBUM_ARTIST};
    const char* const firsts[4] = {tag.title, tag.artist, tag.album, tag.album_artist};
    const char* texts[4];
    for (int k = 0; k < 4; ++k) {
        if (!join_values(tag, joined_fields[k], firsts[k], &plan->joined[k])) return false;
        texts[k] = plan->joined[k] ? plan->joined[k] : firsts[k];
    }
    std::snprintf(plan->encoder, sizeof plan->encoder, "VIRN v%s", virn_version_short());
    std::snprintf(plan->year, sizeof plan->year, "%d", static_cast<int>(tag.year));
    if (tag.track_total)
        std::snprintf(plan->track, sizeof plan->track, "%d/%d", static_cast<int>(tag.track),
                      static_cast<int>(tag.track_total));
    else
        std::snprintf(plan->track, sizeof plan->track, "%d", static_cast<int>(tag.track));
    std::snprintf(plan->genre, sizeof plan->genre, "(%d)", static_cast<int>(tag.genre));
    if (tag.disc_total)
        std::snprintf(plan->disc, sizeof plan->disc, "%d/%d", static_cast<int>(tag.disc),
                      static_cast<int>(tag.disc_total));
    else
        std::snprintf(plan->disc, sizeof plan->disc, "%d", static_cast<int>(tag.disc));

    struct field {
        const char* id;
        const char* name;  // for the warning
        const char* text;
        bool present;
        frame_kind kind;
    };
    const bool genre_as_text = tag.genre_text != nullptr;
    const field fields[] = {
        {"TSSE", "encoder", plan->encoder, true, FRAME_TEXT},
        {"TIT2", "title", texts[0], tag.title != nullptr, FRAME_TEXT},
        {"TPE1", "artist", texts[1], tag.artist != nullptr, FRAME_TEXT},
        {"TALB", "album", texts[2], tag.album != nullptr, FRAME_TEXT},
        {"TYER", "year", plan->year, tag.year != 0, FRAME_TEXT},
        {"COMM", "comment", tag.comment, tag.comment != nullptr, FRAME_COMMENT},
        {"TRCK", "track", plan->track, tag.track != 0, FRAME_TEXT},
        {"TCON", "genre", genre_as_text ? tag.genre_text : plan->genre,
         genre_as_text || tag.genre != GENRE_NOT_SET, FRAME_TEXT},
        {"TPE2", "album artist", texts[3], tag.album_artist != nullptr, FRAME_TEXT},
        {"TPOS", "disc", plan->disc, tag.disc != 0, FRAME_TEXT},
    };
    static_assert(sizeof fields / sizeof fields[0] == FIELD_FRAMES, "one frame per field");
    auto add = [&](const char* id, const char* name, const char* text, frame_kind kind) {
        text_ref t = read_text(text, ID3V2_TEXT_MAX);
        if (t.cut)
            virn_report_error(s,
                              "Warning: the %s is longer than %lu bytes; the ID3v2 tag holds "
                              "its first %lu bytes\n",
                              name, static_cast<unsigned long>(ID3V2_TEXT_MAX),
                              static_cast<unsigned long>(t.size));
        frame_plan& f = plan->frames[plan->count++];
        f = {id, kind, t, choose_encoding(tag.encoding, t), ""};
        return &f;
    };
    for (const field& f : fields) {
        if (!f.present) continue;
        add(f.id, f.name, f.text, f.kind);
        if (f.kind != FRAME_COMMENT) continue;
        // Each further comment in a COMM frame of its own: a tag holds one
        // comment per language and description, so each has its number.
        int number = 1;
        for (int32_t i = 0; i < tag.more_count; ++i) {
            if (tag.more[i].field != VIRN_TAG_COMMENT) continue;
            frame_plan* more = add("COMM", "comment", tag.more[i].text, FRAME_COMMENT);
            std::snprintf(more->description, sizeof more->description, "Comment %d", ++number);
        }
    }
    // The ReplayGain values are known only at the end: the header frame's
    // rewrite or virn_write_album_gain fills them in; unfilled room stays
    // zero padding, which readers skip.
    plan->gain_room = !s->replaygain.disabled;
    return true;
}

// Lays out the whole version 2 tag into dest (nullptr measures): its size.
// gain_offset receives the offset of the ReplayGain room (0 without one).
size_t layout_id3v2(const id3_tag_state& tag, const v2_plan& plan, uint8_t* dest,
                    size_t* gain_offset) {
    // Counting starts after the 10-byte header, which is filled in last because it holds the final
    // size. Both passes run the same additions, so the measured size fits the write exactly,
    // provided tag and plan do not change in between.
    size_t size = 10;
    for (int i = 0; i < plan.count; ++i)
        size += put_frame(dest ? dest + size : nullptr, plan.frames[i]);
    if (tag.art) size += put_picture(dest ? dest + size : nullptr, tag);
    // Zero bytes from here on: the ReplayGain room (TXXX frames once they are
    // known, padding until then) and the asked-for padding.
    const size_t frames_end = size;
    *gain_offset = plan.gain_room ? size : 0;
    // The offset 0 can stand for "no room" because real room starts at byte 10 or later.
    if (plan.gain_room) size += GAIN_ROOM;
    if (tag.flags & TAG_PAD_V2) size += ID3V2_PADDING;
    if (dest) {
        std::memcpy(dest, "ID3", 3);
        // Version 2.3, revision 0, no header flags.
        dest[3] = 3;
        dest[4] = 0;
        dest[5] = 0;
        // The header does not count itself. A body of 300 bytes is 2 * 128 + 44, so the four size
        // bytes are 0, 0, 2, 44. With 7 bits in each of them the field holds 28 bits, which is why
        // the caller checks the size first.
        const size_t body = size - 10;  // syncsafe: 7 bits a byte
        dest[6] = static_cast<uint8_t>((body >> 21) & 0x7F);
        dest[7] = static_cast<uint8_t>((body >> 14) & 0x7F);
        dest[8] = static_cast<uint8_t>((body >> 7) & 0x7F);
        dest[9] = static_cast<uint8_t>(body & 0x7F);
        // The bytes come from malloc, so the room and the padding have to be cleared explicitly.
        std::memset(dest + frames_end, 0, size - frames_end);
    }
    return size;
}

// Free bytes of the bit buffer (the tags are appended byte aligned).
long bit_buffer_room(const virn_state* s) {
    // No buffer means no room, so callers write nothing. The + 1 below treats byte_pos as the
    // index of the last byte in use.
    if (!s->bs.buf) return 0;
    return static_cast<long>(s->bs.buf_size) - (s->bs.byte_pos + 1);
}

// The first width characters of text in ISO-8859-1 ('?' for what it cannot
// hold), the rest of the field pad.
void put_v1_text(uint8_t* dest, const char* text, size_t width, uint8_t pad) {
    size_t n = 0;
    if (text) {
        text_ref t = read_text(text, ID3V2_TEXT_MAX);
        for_each_char(t, true, [&](uint32_t c) {
            if (n < width) dest[n++] = static_cast<uint8_t>(c > 0xFF ? '?' : c);
        });
    }
    std::memset(dest + n, pad, width - n);
}

// Magic bytes of the picture types.
int32_t art_type_of(const unsigned char* data, size_t size) {
    // The size is tested before the bytes are read, so very short data is simply not recognised.
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return ART_JPEG;
    if (size >= 4 && data[0] == 0x89 && data[1] == 0x50 && data[2] == 0x4E && data[3] == 0x47)
        return ART_PNG;
    if (size >= 4 && std::memcmp(data, "GIF8", 4) == 0) return ART_GIF;
    return ART_NONE;
}

// Resets pointer, size and type together, so calling it again is harmless and no stale size stays
// behind.
void release_art(id3_tag_state* tag) {
    std::free(tag->art);
    tag->art = nullptr;
    tag->art_size = 0;
    tag->art_type = ART_NONE;
}

}  // namespace

// Null for an index outside the table, which callers have to check.
const char* genre_name(int index) {
    return index >= 0 && index < GENRE_COUNT ? genre_names[index] : nullptr;
}

// Version 1 is written by default once a field is set. A request for padding alone does not bring
// it about.
bool id3v1_tag_due(const id3_tag_state& tag) {
    return (tag.flags & TAG_CHANGED) && !(tag.flags & TAG_V2_ONLY);
}

// The buffer needs 16 bytes. NaN becomes 0, and the clamp bounds the text to 9 characters such as
// "-99.99 dB", the length GAIN_FRAME_MAX counts on. A gain of -6.5 gives "-6.50 dB".
void format_gain_text(char* text, float gain_db) {
    double v = gain_db;
    if (!(v == v)) v = 0.0;
    if (v > 99.99) v = 99.99;
    if (v < -99.99) v = -99.99;
    std::snprintf(text, 16, "%+.2f dB", v);
}

void format_peak_text(char* text, float peak) {
    double v = peak;
    // Written as a negation so that NaN is caught along with negative values. The upper clamp then
    // keeps the text at 9 characters, the same bound as for the gain.
    if (!(v >= 0.0)) v = 0.0;
    if (v > 99.999999) v = 99.999999;
    std::snprintf(text, 16, "%.6f", v);
}

// Null values are left out and the rest move up, so the frames stay contiguous. Dest must have
// room bytes, and it is not touched when the frames do not fit.
bool layout_gain_frames(uint8_t* dest, size_t room, const gain_texts& values) {
    const char* const names[4] = {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK",
                                  "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"};
    const char* const texts[4] = {values.track_gain, values.track_peak, values.album_gain,
                                  values.album_peak};
    size_t need = 0;
    // Frame header, encoding byte, description with its NUL, then the value without one. A track
    // gain of "-6.50 dB" takes 10 + 1 + 21 + 1 + 8 = 41 bytes.
    for (int i = 0; i < 4; ++i)
        if (texts[i]) need += 10 + 1 + std::strlen(names[i]) + 1 + std::strlen(texts[i]);
    if (need > room) return false;
    uint8_t* p = dest;
    for (int i = 0; i < 4; ++i) {
        if (!texts[i]) continue;
        const size_t name = std::strlen(names[i]), text = std::strlen(texts[i]);
        std::memcpy(p, "TXXX", 4);
        put_be32(p + 4, static_cast<uint32_t>(1 + name + 1 + text));
        p[8] = p[9] = 0;
        p[10] = ENC_LATIN1;
        // The copy includes the NUL that separates description and value, so the value starts at
        // offset 12 + name.
        std::memcpy(p + 11, names[i], name + 1);
        std::memcpy(p + 12 + name, texts[i], text);
        p += 12 + name + text;
    }
    // Clears what is left of the room, including remains of longer values written earlier, so that
    // readers see padding after the last frame.
    std::memset(p, 0, room - need);
    return true;
}

int write_id3v2_tag(virn_config* cfg) {
    virn_state* s = cfg->state;
    id3_tag_state& tag = s->tag;
    tag.gain_offset = tag.gain_size = 0;
    if (!id3v2_due(tag)) return 0;
    v2_plan plan;
    if (!plan_id3v2(cfg, &plan)) {
        release_plan(&plan);
        return -1;
    }
    size_t gain_offset = 0;
    const size_t size = layout_id3v2(tag, plan, nullptr, &gain_offset);
    if (size - 10 > ID3V2_BODY_MAX) {
        release_plan(&plan);
        virn_report_error(s, "Error: the ID3v2 tag would exceed %lu bytes; not written\n",
                          static_cast<unsigned long>(ID3V2_BODY_MAX));
        return -1;
    }
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size));
    if (bytes) layout_id3v2(tag, plan, bytes, &gain_offset);
    release_plan(&plan);
    if (!bytes) return -1;
    // The tag goes out ahead of the bit buffer, whole, whatever its size.
    if (set_output_lead(&s->bs, bytes, size) == 0) {
        tag.gain_offset = static_cast<int32_t>(gain_offset);
        tag.gain_size = gain_offset ? static_cast<int32_t>(GAIN_ROOM) : 0;
        return static_cast<int>(size);
    }
    // Bytes of an earlier stream still wait: the tag follows them in the
    // bit buffer, where it is not at the start of a file (so no ReplayGain
    // fill-in).
    if (static_cast<long>(size) > bit_buffer_room(s)) {
        std::free(bytes);
        return WRITER_BUFFER_FULL;
    }
    for (size_t i = 0; i < size; ++i) append_raw_byte(&s->bs, s->side_info_bytes, bytes[i], s);
    std::free(bytes);
    return static_cast<int>(size);
}

size_t id3v2_pending_bytes(const virn_config* cfg) {
    if (!cfg || !cfg->state) return 0;
    return pending_lead_bytes(&cfg->state->bs);
}

int write_id3v1_tag(virn_config* cfg) {
    virn_state* s = cfg->state;
    const id3_tag_state& tag = s->tag;
    if (!id3v1_tag_due(tag) || bit_buffer_room(s) < ID3V1_SIZE) return 0;
    const uint8_t pad = (tag.flags & TAG_SPACE_V1) ? ' ' : 0;
    uint8_t bytes[ID3V1_SIZE];
    std::memcpy(bytes, "TAG", 3);
    put_v1_text(bytes + 3, tag.title, 30, pad);
    put_v1_text(bytes + 33, tag.artist, 30, pad);
    put_v1_text(bytes + 63, tag.album, 30, pad);
    char year[16] = "";
    if (tag.year) std::snprintf(year, sizeof year, "%d", static_cast<int>(tag.year));
    put_v1_text(bytes + 93, year, 4, pad);
    if (tag.track) {
        put_v1_text(bytes + 97, tag.comment, 28, pad);
        bytes[125] = 0;
        // A number the byte cannot hold is no track (0); version 2 keeps it.
        bytes[126] = static_cast<uint8_t>(tag.track <= 255 ? tag.track : 0);
    } else {
        put_v1_text(bytes + 97, tag.comment, 30, pad);
    }
    bytes[127] = static_cast<uint8_t>(tag.genre);
    for (uint8_t b : bytes) append_raw_byte(&s->bs, s->side_info_bytes, b, s);
    return ID3V1_SIZE;
}

void free_id3_settings(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        release_art(tag);
        release_values(tag);
    }
}

extern "C" {

extern "C" VIRN_EXPORT void virn_tag_init(virn_config* cfg) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag) return;
    release_art(tag);
    release_values(tag);
    std::memset(tag, 0, sizeof *tag);
    tag->genre = GENRE_NOT_SET;
}

extern "C" VIRN_EXPORT void virn_tag_add_v2(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        // The two requests exclude each other, and the later call wins.
        tag->flags &= ~TAG_V1_ONLY;
        tag->flags |= TAG_ADD_V2;
    }
}

extern "C" VIRN_EXPORT void virn_tag_v1_only(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        // TAG_PAD_V2 stays set but has no effect for now, as id3v2_due tests TAG_V1_ONLY first. It
        // counts again once a later call clears that flag.
        tag->flags &= ~(TAG_ADD_V2 | TAG_V2_ONLY);
        tag->flags |= TAG_V1_ONLY;
    }
}

extern "C" VIRN_EXPORT void virn_tag_v2_only(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        tag->flags &= ~TAG_V1_ONLY;
        tag->flags |= TAG_V2_ONLY;
    }
}

extern "C" VIRN_EXPORT void virn_tag_space_v1(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        // Space padding concerns only the version 1 tag, so that tag has to be allowed again.
        // Whether a version 2 tag is written too is decided as before.
        tag->flags &= ~TAG_V2_ONLY;
        tag->flags |= TAG_SPACE_V1;
    }
}

extern "C" VIRN_EXPORT void virn_tag_pad_v2(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        // Padding exists only in a version 2 tag, so asking for it withdraws an earlier request
        // for version 1 only.
        tag->flags &= ~TAG_V1_ONLY;
        tag->flags |= TAG_PAD_V2;
    }
}

extern "C" VIRN_EXPORT void virn_tag_set_title(virn_config* cfg, const char* title) {
    set_text(cfg, VIRN_TAG_TITLE, title);
}

extern "C" VIRN_EXPORT void virn_tag_set_artist(virn_config* cfg, const char* artist) {
    set_text(cfg, VIRN_TAG_ARTIST, artist);
}

extern "C" VIRN_EXPORT void virn_tag_set_album(virn_config* cfg, const char* album) {
    set_text(cfg, VIRN_TAG_ALBUM, album);
}

extern "C" VIRN_EXPORT void virn_tag_set_comment(virn_config* cfg, const char* comment) {
    set_text(cfg, VIRN_TAG_COMMENT, comment);
}

extern "C" VIRN_EXPORT void virn_tag_set_album_artist(virn_config* cfg, const char* album_artist) {
    set_text(cfg, VIRN_TAG_ALBUM_ARTIST, album_artist);
}

extern "C" VIRN_EXPORT void virn_tag_set_year(virn_config* cfg, const char* year) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag || !year) return;
    long v = leading_number(year);
    // Text without a positive number is ignored and keeps the earlier year, since 0 stands for
    // "not set".
    if (v <= 0) return;
    tag->year = static_cast<int32_t>(v > 9999 ? 9999 : v);
    tag->flags |= TAG_CHANGED;
}

// "3" or "3/12": the number for both tags (version 1 only up to 255), the
// total for TRCK.
extern "C" VIRN_EXPORT void virn_tag_set_track(virn_config* cfg, const char* track) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag || !parse_count(track, 2147483647L, &tag->track, &tag->track_total)) return;
    tag->flags |= TAG_CHANGED;
}

extern "C" VIRN_EXPORT void virn_tag_set_disc(virn_config* cfg, const char* disc) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag || !parse_count(disc, 9999, &tag->disc, &tag->disc_total)) return;
    tag->flags |= TAG_CHANGED;
}

// Returns 0 when the genre is set or the text is empty, -1 for an unknown name or index, and -3
// without a state. A failed call leaves the earlier genre alone.
extern "C" VIRN_EXPORT int virn_tag_set_genre(virn_config* cfg, const char* genre) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag) return -3;
    if (!genre || !*genre) return 0;
    // A whole decimal number (an optional sign, then digits only) is an index.
    const char* digits = genre + ((genre[0] == '-' || genre[0] == '+') ? 1 : 0);
    // A sign alone does not count as a number, and neither does "1st"; both go on to the name
    // search.
    bool numeric = *digits != '\0';
    for (const char* p = digits; *p && numeric; ++p) numeric = *p >= '0' && *p <= '9';
    if (numeric) {
        // Saturation keeps a huge number out of range instead of letting it wrap to a valid index.
        // "17" selects Rock.
        long v = leading_number(genre);
        if (v < 0 || v >= GENRE_COUNT) return -1;
        tag->genre = static_cast<int32_t>(v);
        // Index and text are alternatives; old text left here would win over the new index in the
        // TCON frame.
        tag->genre_text = nullptr;
        tag->flags |= TAG_CHANGED;
        return 0;
    }
    for (int i = 0; i < GENRE_COUNT; ++i) {
        const char* a = genre_names[i];
        const char* b = genre;
        // Only letter case is ignored. Unlike in display_before punctuation counts, so "hip-hop"
        // matches but "hiphop" does not.
        while (*a && lower_ascii(*a) == lower_ascii(*b)) {
            ++a;
            ++b;
        }
        // Both strings must end together, or "Rock" would match the start of "Rock & Roll".
        if (*a == '\0' && *b == '\0') {
            tag->genre = i;
            tag->genre_text = nullptr;
            tag->flags |= TAG_CHANGED;
            return 0;
        }
    }
    return -1;
}

// A name of the list (or a number) sets the index; any other name goes into
// TCON as text, and the version 1 genre stays unset.
extern "C" VIRN_EXPORT void virn_tag_set_genre_text(virn_config* cfg, const char* genre) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag || !genre || !*genre) return;
    // An index outside the list fails as well, so "200" is kept as text. Text that is kept is the
    // caller's pointer and must live until the tag is written.
    if (virn_tag_set_genre(cfg, genre) == 0) return;
    tag->genre_text = genre;
    tag->genre = GENRE_NOT_SET;
    tag->flags |= TAG_CHANGED;
}

extern "C" VIRN_EXPORT void virn_tag_genre_list(virn_genre_fn callback, void* user) {
    if (!callback) return;
    for (int i = 0; i < GENRE_COUNT; ++i) {
        // The callback gets the ID3 index and not the display position, so the number can be given
        // back to virn_tag_set_genre.
        int index = display_order.index[i];
        callback(index, genre_names[index], user);
    }
}

extern "C" VIRN_EXPORT int virn_tag_set_album_art(virn_config* cfg, const unsigned char* data,
                                                  size_t size) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag) return -3;
    // Empty data removes the picture and counts as success. TAG_CHANGED is left as it is, unlike
    // in virn_tag_clear, which works it out again.
    if (!data || size == 0) {
        release_art(tag);
        return 0;
    }
    if (size > static_cast<size_t>(VIRN_MAX_ALBUM_ART_BYTES)) return -2;
    const int32_t type = art_type_of(data, size);
    // The type comes from the data itself, so the MIME type in the tag follows the content and not
    // a claim by the caller.
    if (type == ART_NONE) return -1;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) return -3;
    std::memcpy(copy, data, size);
    // The old picture goes only after the new copy exists, so each failure above leaves it in
    // place. This order also allows data to point into the stored picture.
    release_art(tag);
    tag->art = copy;
    tag->art_size = size;
    tag->art_type = type;
    tag->flags |= TAG_CHANGED;
    return 0;
}

extern "C" VIRN_EXPORT void virn_tag_clear(virn_config* cfg, unsigned fields) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag) return;
    if (fields & VIRN_TAG_TITLE) tag->title = nullptr;
    if (fields & VIRN_TAG_ARTIST) tag->artist = nullptr;
    if (fields & VIRN_TAG_ALBUM) tag->album = nullptr;
    if (fields & VIRN_TAG_YEAR) tag->year = 0;
    if (fields & VIRN_TAG_COMMENT) tag->comment = nullptr;
    if (fields & VIRN_TAG_TRACK) tag->track = tag->track_total = 0;
    if (fields & VIRN_TAG_GENRE) {
        tag->genre = GENRE_NOT_SET;
        tag->genre_text = nullptr;
    }
    if (fields & VIRN_TAG_ART) release_art(tag);
    if (fields & VIRN_TAG_ALBUM_ARTIST) tag->album_artist = nullptr;
    if (fields & VIRN_TAG_DISC) tag->disc = tag->disc_total = 0;
    drop_values(tag, fields);
    // TAG_CHANGED means "some field is set": with none left, no tag is due.
    const bool any = tag->title || tag->artist || tag->album || tag->year || tag->comment ||
                     tag->track || tag->genre != GENRE_NOT_SET || tag->genre_text ||
                     tag->album_artist || tag->disc || tag->art;
    if (!any) tag->flags &= ~TAG_CHANGED;
}

extern "C" VIRN_EXPORT int virn_tag_add_value(virn_config* cfg, unsigned field, const char* text) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag) return VIRN_ERR_NOT_RESOLVED;
    const char** first = first_value(tag, field);
    if (!first) return VIRN_ERR_INVALID;
    if (!text || !*text) return VIRN_OK;
    if (*first) {
        if (tag->more_count == tag->more_capacity) {
            if (tag->more_capacity >= (1 << 24)) return VIRN_ERR_NO_MEMORY;
            const int32_t capacity = tag->more_capacity ? 2 * tag->more_capacity : 8;
            void* grown =
                std::realloc(tag->more, sizeof(tag_value) * static_cast<size_t>(capacity));
            if (!grown) return VIRN_ERR_NO_MEMORY;
            tag->more = static_cast<tag_value*>(grown);
            tag->more_capacity = capacity;
        }
        tag->more[tag->more_count++] = {field, text};
    } else {
        *first = text;
    }
    tag->flags |= TAG_CHANGED;
    return VIRN_OK;
}

extern "C" VIRN_EXPORT int virn_tag_set_text_encoding(virn_config* cfg,
                                                      virn_tag_encoding encoding) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag) return -3;
    // A C caller may pass any int; read as the enumeration, a value outside
    // its range is undefined, so the check reads the bytes as an int.
    static_assert(sizeof encoding == sizeof(int), "the enumeration is passed as an int");
    int value = 0;
    std::memcpy(&value, &encoding, sizeof value);
    if (value < virn_tag_encoding_auto || value > virn_tag_encoding_utf16) return -1;
    tag->encoding = value;
    return 0;
}

}  // extern "C"

}  // namespace virn
