// ID3 tags: the settings behind the public virn_tag_* calls, the ID3v2.3 tag
// in front of the first frame and the ID3v1/v1.1 tag after the last one. Both
// go into the bit buffer as raw bytes, so the frame positions stay right.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../bitstream/writer.h"
#include "../state.h"
#include "tags.h"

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

constexpr char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_alnum_ascii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Display order: case-insensitive over letters and digits only.
constexpr bool display_before(const char* a, const char* b) {
    for (;;) {
        while (*a && !is_alnum_ascii(*a)) ++a;
        while (*b && !is_alnum_ascii(*b)) ++b;
        char ca = lower_ascii(*a), cb = lower_ascii(*b);
        if (ca != cb || ca == '\0') return ca < cb;
        ++a;
        ++b;
    }
}

struct genre_order {
    int index[GENRE_COUNT];
};

// Stable insertion sort, done by the compiler.
constexpr genre_order make_display_order() {
    genre_order order{};
    for (int i = 0; i < GENRE_COUNT; ++i) {
        int j = i;
        while (j > 0 && display_before(genre_names[i], genre_names[order.index[j - 1]])) {
            order.index[j] = order.index[j - 1];
            --j;
        }
        order.index[j] = i;
    }
    return order;
}

constexpr genre_order display_order = make_display_order();

id3_tag_state* tag_of(virn_config* cfg) {
    return cfg && cfg->state ? &cfg->state->tag : nullptr;
}

// Length of text, stopping at limit + 1 so that huge strings are not walked.
size_t bounded_length(const char* text, size_t limit) {
    return text ? strnlen(text, limit + 1) : 0;
}

void set_text(virn_config* cfg, const char** field, const char* text) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag || !text || !*text) return;
    *field = text;
    tag->flags |= TAG_CHANGED;
}

// Decimal value of text as far as it reads (0 when none), saturated to int.
long leading_number(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    if (v > 2147483647L) v = 2147483647L;
    if (v < -2147483647L) v = -2147483647L;
    return v;
}

void set_number(virn_config* cfg, int32_t* field, const char* text, long upper) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag || !text) return;
    long v = leading_number(text);
    if (v <= 0) return;
    *field = static_cast<int32_t>(v > upper ? upper : v);
    tag->flags |= TAG_CHANGED;
}

bool id3v2_due(const id3_tag_state& tag) {
    if (!(tag.flags & TAG_CHANGED) || (tag.flags & TAG_V1_ONLY)) return false;
    if (tag.flags & (TAG_ADD_V2 | TAG_V2_ONLY)) return true;
    if (bounded_length(tag.title, 30) > 30 || bounded_length(tag.artist, 30) > 30 ||
        bounded_length(tag.album, 30) > 30 || bounded_length(tag.comment, 30) > 30)
        return true;
    return tag.track != 0 && bounded_length(tag.comment, 28) > 28;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One ID3v2.3 frame: identifier, big-endian content size, two zero flag
// bytes, the encoding byte 0 (ISO-8859-1), for COMM the language and an empty
// description, then the text without a terminator. Returns the bytes written
// (dest may be nullptr to measure).
size_t put_frame(uint8_t* dest, const char* id, const char* text, size_t length, bool comment) {
    size_t content = (comment ? 5 : 1) + length;
    if (dest) {
        std::memcpy(dest, id, 4);
        put_be32(dest + 4, static_cast<uint32_t>(content));
        dest[8] = dest[9] = 0;
        uint8_t* p = dest + 10;
        *p++ = 0;
        if (comment) {
            std::memcpy(p, "XXX", 3);
            p += 3;
            *p++ = 0;
        }
        std::memcpy(p, text, length);
    }
    return 10 + content;
}

// Lays out the whole version 2 tag into dest (nullptr measures): its size.
size_t layout_id3v2(const id3_tag_state& tag, uint8_t* dest) {
    char encoder[20];
    std::snprintf(encoder, sizeof encoder, "VIRN v%s", virn_version_short());
    char year[16], track[16], genre[16];
    std::snprintf(year, sizeof year, "%d", static_cast<int>(tag.year));
    std::snprintf(track, sizeof track, "%d", static_cast<int>(tag.track));
    std::snprintf(genre, sizeof genre, "(%d)", static_cast<int>(tag.genre));

    struct field {
        const char* id;
        const char* text;
        bool present;
        bool comment;
    };
    const field fields[] = {
        {"TSSE", encoder, true, false},
        {"TIT2", tag.title, tag.title != nullptr, false},
        {"TPE1", tag.artist, tag.artist != nullptr, false},
        {"TALB", tag.album, tag.album != nullptr, false},
        {"TYER", year, tag.year != 0, false},
        {"COMM", tag.comment, tag.comment != nullptr, true},
        {"TRCK", track, tag.track != 0, false},
        {"TCON", genre, tag.genre != GENRE_NOT_SET, false},
    };
    size_t size = 10;
    for (const field& f : fields) {
        if (!f.present) continue;
        size_t length = bounded_length(f.text, ID3V2_TEXT_MAX);
        if (length > static_cast<size_t>(ID3V2_TEXT_MAX)) length = ID3V2_TEXT_MAX;
        size += put_frame(dest ? dest + size : nullptr, f.id, f.text, length, f.comment);
    }
    size_t total = size + ((tag.flags & TAG_PAD_V2) ? 128 : 0);
    if (dest) {
        std::memcpy(dest, "ID3", 3);
        dest[3] = 3;
        dest[4] = 0;
        dest[5] = 0;
        size_t body = total - 10;  // syncsafe: 7 bits a byte
        dest[6] = static_cast<uint8_t>((body >> 21) & 0x7F);
        dest[7] = static_cast<uint8_t>((body >> 14) & 0x7F);
        dest[8] = static_cast<uint8_t>((body >> 7) & 0x7F);
        dest[9] = static_cast<uint8_t>(body & 0x7F);
        std::memset(dest + size, 0, total - size);
    }
    return total;
}

// Free bytes of the bit buffer (the tags are appended byte aligned).
long bit_buffer_room(const virn_state* s) {
    if (!s->bs.buf) return 0;
    return static_cast<long>(s->bs.buf_size) - (s->bs.byte_pos + 1);
}

void put_v1_text(uint8_t* dest, const char* text, size_t width, uint8_t pad) {
    size_t length = bounded_length(text, width);
    if (length > width) length = width;
    if (length) std::memcpy(dest, text, length);
    std::memset(dest + length, pad, width - length);
}

}  // namespace

const char* genre_name(int index) {
    return index >= 0 && index < GENRE_COUNT ? genre_names[index] : nullptr;
}

bool id3v1_tag_due(const id3_tag_state& tag) {
    return (tag.flags & TAG_CHANGED) && !(tag.flags & TAG_V2_ONLY);
}

int write_id3v2_tag(virn_config* cfg) {
    virn_state* s = cfg->state;
    const id3_tag_state& tag = s->tag;
    if (!id3v2_due(tag)) return 0;
    size_t size = layout_id3v2(tag, nullptr);
    if (static_cast<long>(size) > bit_buffer_room(s)) return WRITER_BUFFER_FULL;
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size));
    if (!bytes) return -1;
    layout_id3v2(tag, bytes);
    for (size_t i = 0; i < size; ++i) append_raw_byte(cfg, bytes[i]);
    std::free(bytes);
    return static_cast<int>(size);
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
        bytes[126] = static_cast<uint8_t>(tag.track);
    } else {
        put_v1_text(bytes + 97, tag.comment, 30, pad);
    }
    bytes[127] = static_cast<uint8_t>(tag.genre);
    for (uint8_t b : bytes) append_raw_byte(cfg, b);
    return ID3V1_SIZE;
}

extern "C" {

void virn_tag_init(virn_config* cfg) {
    id3_tag_state* tag = tag_of(cfg);
    if (!tag) return;
    std::memset(tag, 0, sizeof *tag);
    tag->genre = GENRE_NOT_SET;
}

void virn_tag_add_v2(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        tag->flags &= ~TAG_V1_ONLY;
        tag->flags |= TAG_ADD_V2;
    }
}

void virn_tag_v1_only(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        tag->flags &= ~(TAG_ADD_V2 | TAG_V2_ONLY);
        tag->flags |= TAG_V1_ONLY;
    }
}

void virn_tag_v2_only(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        tag->flags &= ~TAG_V1_ONLY;
        tag->flags |= TAG_V2_ONLY;
    }
}

void virn_tag_space_v1(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        tag->flags &= ~TAG_V2_ONLY;
        tag->flags |= TAG_SPACE_V1;
    }
}

void virn_tag_pad_v2(virn_config* cfg) {
    if (id3_tag_state* tag = tag_of(cfg)) {
        tag->flags &= ~TAG_V1_ONLY;
        tag->flags |= TAG_PAD_V2;
    }
}

void virn_tag_set_title(virn_config* cfg, const char* title) {
    if (id3_tag_state* tag = tag_of(cfg)) set_text(cfg, &tag->title, title);
}

void virn_tag_set_artist(virn_config* cfg, const char* artist) {
    if (id3_tag_state* tag = tag_of(cfg)) set_text(cfg, &tag->artist, artist);
}

void virn_tag_set_album(virn_config* cfg, const char* album) {
    if (id3_tag_state* tag = tag_of(cfg)) set_text(cfg, &tag->album, album);
}

void virn_tag_set_comment(virn_config* cfg, const char* comment) {
    if (id3_tag_state* tag = tag_of(cfg)) set_text(cfg, &tag->comment, comment);
}

void virn_tag_set_year(virn_config* cfg, const char* year) {
    if (id3_tag_state* tag = tag_of(cfg)) set_number(cfg, &tag->year, year, 9999);
}

void virn_tag_set_track(virn_config* cfg, const char* track) {
    if (id3_tag_state* tag = tag_of(cfg)) set_number(cfg, &tag->track, track, 255);
}

int virn_tag_set_genre(virn_config* cfg, const char* genre) {
    id3_tag_state* tag = tag_of(cfg);
    if (!genre || !*genre) return 0;
    if (!tag) return -1;
    // A whole decimal number (an optional sign, then digits only) is an index.
    const char* digits = genre + ((genre[0] == '-' || genre[0] == '+') ? 1 : 0);
    bool numeric = *digits != '\0';
    for (const char* p = digits; *p && numeric; ++p) numeric = *p >= '0' && *p <= '9';
    if (numeric) {
        long v = leading_number(genre);
        if (v < 0 || v >= GENRE_COUNT) return -1;
        tag->genre = static_cast<int32_t>(v);
        tag->flags |= TAG_CHANGED;
        return 0;
    }
    for (int i = 0; i < GENRE_COUNT; ++i) {
        const char* a = genre_names[i];
        const char* b = genre;
        while (*a && lower_ascii(*a) == lower_ascii(*b)) {
            ++a;
            ++b;
        }
        if (*a == '\0' && *b == '\0') {
            tag->genre = i;
            tag->flags |= TAG_CHANGED;
            return 0;
        }
    }
    return -1;
}

void virn_tag_genre_list(virn_genre_fn callback, void* user) {
    if (!callback) return;
    for (int i = 0; i < GENRE_COUNT; ++i) {
        int index = display_order.index[i];
        callback(index, genre_names[index], user);
    }
}

// Not yet built: accepted and ignored.
void virn_tag_set_genre_text(virn_config*, const char*) {}
void virn_tag_set_album_artist(virn_config*, const char*) {}
void virn_tag_set_disc(virn_config*, const char*) {}
int virn_tag_set_album_art(virn_config*, const unsigned char*, size_t) { return 0; }
int virn_tag_set_text_encoding(virn_config* cfg, virn_tag_encoding encoding) {
    if (!cfg) return -3;
    return encoding >= virn_tag_encoding_auto && encoding <= virn_tag_encoding_utf16 ? 0 : -1;
}

}  // extern "C"

size_t id3v2_pending_bytes(const virn_config*) { return 0; }
