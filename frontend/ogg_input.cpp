// SPDX-License-Identifier: BSD-2-Clause
// Ogg Vorbis input through libvorbisfile, over the caller's FILE* (a file
// or a pipe), one chain link at a time, with the pages checked on the way.
// The decoder's floats (1.0 full scale) become left-aligned 32-bit samples,
// clipped.
#include "ogg_input.h"

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "input_stream.h"
#include "tag_copy.h"

#if VIRN_HAVE_VORBIS
#include <vorbis/vorbisfile.h>

namespace {

// Decodes an Ogg Vorbis stream with libvorbisfile and hands it on as clipped 32-bit integers. One
// global reader holds the decoder, the byte source and the progress, so a second open ends the
// first input. The open builds the decoder over callbacks into the byte source, refuses what the
// encoder cannot take, and tells the configuration the format. Reads then return blocks until 0 or
// -1, and the close frees the decoder but not the FILE*. Without libvorbisfile the same functions
// exist as stubs that fail.
constexpr uint32_t UNKNOWN_SAMPLE_COUNT = 0xFFFFFFFFu;

// The page checksum: CRC-32 of polynomial 0x04C11DB7, most significant bit
// first, initial value 0, over the page with its checksum field zeroed.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

constexpr size_t PAGE_HEADER_BYTES = 27;

uint32_t page_crc(const unsigned char* page, size_t length) {
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = i >= 22 && i < 26 ? 0 : page[i];
        crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

uint32_t le32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// One Vorbis stream of the chain as its pages show it.
struct scanned_link {
    uint32_t serial = 0;
    long channels = 0, rate = 0;  // from its identification header
    int64_t first_granule = -1;   // smallest granule position above 0
    int64_t last_granule = -1;    // largest granule position
};

// What the pages passing by tell, independent of the decoder (which skips
// damaged pages without a word): the Vorbis links with their formats and
// granule positions, and the pages that fail their checksum.
struct page_scan {
    std::vector<unsigned char> pending;  // from a page not yet complete
    uint64_t offset = 0;                 // stream offset of pending[0]
    std::vector<scanned_link> links;
    uint64_t bad_pages = 0;
    uint64_t first_bad_byte = 0;
    // Offsets of the first pages of the links after the first: a Vorbis
    // stream's first page that follows another page than a first page.
    std::deque<uint64_t> link_starts;
    bool past_first_pages = false;
};

// The latest link of a serial number: a file chained to itself repeats it.
scanned_link* link_of(page_scan* scan, uint32_t serial) {
    for (size_t i = scan->links.size(); i-- > 0;)
        if (scan->links[i].serial == serial) return &scan->links[i];
    return nullptr;
}

// A page that passed its checksum: a Vorbis stream's first page opens a
// link; a later page moves its granule range.
void take_page(page_scan* scan, uint64_t offset, const unsigned char* page, size_t header,
               size_t length) {
    const uint32_t serial = le32(page + 14);
    const bool first_page = (page[5] & 2) != 0;
    const unsigned char* body = page + header;
    const size_t body_length = length - header;
    if (!first_page) scan->past_first_pages = true;
    if (first_page && body_length >= 16 && std::memcmp(body, "\x01vorbis", 7) == 0) {
        if (scan->past_first_pages) scan->link_starts.push_back(offset);
        scan->past_first_pages = false;
        scanned_link l;
        l.serial = serial;
        l.channels = body[11];
        l.rate = static_cast<long>(le32(body + 12) & 0x7FFFFFFFu);
        scan->links.push_back(l);
        return;
    }
    scanned_link* l = link_of(scan, serial);
    const int64_t granule =
        static_cast<int64_t>(uint64_t{le32(page + 6)} | (uint64_t{le32(page + 10)} << 32));
    if (!l || granule <= 0) return;  // headers, or no packet ends on the page
    if (l->first_granule < 0 || granule < l->first_granule) l->first_granule = granule;
    if (granule > l->last_granule) l->last_granule = granule;
}

// Feeds bytes as they are read; complete pages are checked and taken.
void scan_bytes(page_scan* scan, const unsigned char* bytes, size_t count) {
    std::vector<unsigned char>& p = scan->pending;
    p.insert(p.end(), bytes, bytes + count);
    size_t at = 0;
    for (;;) {
        while (at + 4 <= p.size() && std::memcmp(p.data() + at, "OggS", 4) != 0) ++at;
        if (at + PAGE_HEADER_BYTES > p.size()) break;
        const unsigned char* page = p.data() + at;
        const size_t header = PAGE_HEADER_BYTES + page[26];
        if (at + header > p.size()) break;
        size_t length = header;
        for (size_t k = 0; k < page[26]; ++k) length += page[PAGE_HEADER_BYTES + k];
        if (at + length > p.size()) break;
        if (page[4] == 0 && page_crc(page, length) == le32(page + 22)) {
            take_page(scan, scan->offset + at, page, header, length);
            at += length;
        } else {
            if (scan->bad_pages++ == 0) scan->first_bad_byte = scan->offset + at;
            ++at;  // find the next page inside this one
        }
    }
    // What is left may begin a page: a capture pattern whose page is not
    // complete, or the last 3 bytes, which the next read may complete.
    p.erase(p.begin(), p.begin() + static_cast<long>(at));
    scan->offset += at;
}

}  // namespace

// The state of an open Ogg Vorbis input.
struct ogg_reader {
    OggVorbis_File file;
    bool open = false;
    input_stream in;
    std::string name;
    int link = 0;  // the chain link being read
    // Links of another format: with --ignore-errors their samples are
    // dropped (the first such link's format is named).
    bool dropping = false;
    long other_rate = 0, other_channels = 0;
    uint64_t dropped_links = 0, dropped_samples = 0;
    long channels = 0, rate = 0;
    uint64_t total_samples = 0;  // 0: unknown
    uint64_t delivered = 0;
    // The bytes read ahead of the decoder: every page is scanned before the
    // decoder gets it, so that each link can be handed over on its own (the
    // decoder ends at the next link's start and is opened again there).
    page_scan scan;
    std::vector<unsigned char> ahead;
    uint64_t ahead_start = 0;  // stream offset of ahead[0]
    uint64_t handed = 0;       // stream offset of the next byte for the decoder
    bool source_ended = false;
    // Stays set after the close, so a further read then still returns 0 and not -1.
    bool ended = false;
};

namespace {

// The decoder's bytes: up to the start of the next link, which ends them
// until the decoder is opened again.
size_t read_callback(void* buffer, size_t size, size_t count, void* source) {
    ogg_reader* reader = static_cast<ogg_reader*>(source);
    const size_t wanted = size * count;
    if (wanted == 0) return 0;
    page_scan& scan = reader->scan;
    for (;;) {
        // Bytes before scan.offset are scanned; at the end, the rest too.
        uint64_t limit =
            reader->source_ended ? reader->ahead_start + reader->ahead.size() : scan.offset;
        if (!scan.link_starts.empty() && scan.link_starts.front() < limit)
            limit = scan.link_starts.front();
        if (reader->handed < limit) {
            const uint64_t held = limit - reader->handed;
            const size_t n = held < wanted ? static_cast<size_t>(held) : wanted;
            std::memcpy(buffer, reader->ahead.data() + (reader->handed - reader->ahead_start), n);
            reader->handed += n;
            return n / size;
        }
        if (!scan.link_starts.empty() && reader->handed == scan.link_starts.front()) return 0;
        if (reader->source_ended) return 0;
        // Drop what was handed over, then read on.
        const size_t used = static_cast<size_t>(reader->handed - reader->ahead_start);
        reader->ahead.erase(reader->ahead.begin(), reader->ahead.begin() + static_cast<long>(used));
        reader->ahead_start = reader->handed;
        unsigned char piece[8192];
        const size_t got = input_stream_read(&reader->in, piece, sizeof piece);
        if (got == 0) reader->source_ended = true;
        reader->ahead.insert(reader->ahead.end(), piece, piece + got);
        scan_bytes(&scan, piece, got);
    }
}

const char* layout_name(long channels) {
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : "multichannel";
}

// A link of another rate or channel count cannot continue the same encoding.
// link counts from 0.
// With --ignore-errors such a link is dropped instead (noted for the warning
// at the end). True when the link can be encoded.
bool link_matches(ogg_reader* reader, int link, long rate, long channels) {
    if (rate == reader->rate && channels == reader->channels) return true;
    if (frontend.ignore_input_errors) {
        if (reader->dropped_links++ == 0) {
            reader->other_rate = rate;
            reader->other_channels = channels;
        }
        return false;
    }
    fprintf(stderr,
            "Error: \"%s\" is a chained Ogg stream whose link %d is %ld Hz %s (%ld channels), "
            "unlike its first link's %ld Hz %s; such links cannot be encoded into one stream "
            "(--ignore-errors drops them)\n",
            reader->name.c_str(), link + 1, rate, layout_name(channels), channels, reader->rate,
            layout_name(reader->channels));
    return false;
}

void report_dropped_links(ogg_reader* reader) {
    fprintf(stderr,
            "Warning: \"%s\" is a chained Ogg stream with %" PRIu64
            " links of another format than its first link's %ld Hz %s (the first of them "
            "%ld Hz %s): their %" PRIu64 " samples were dropped\n",
            reader->name.c_str(), reader->dropped_links, reader->rate,
            layout_name(reader->channels), reader->other_rate, layout_name(reader->other_channels),
            reader->dropped_samples);
}

// A regular file's pages, read once before the decoding: the formats of
// all its links and the length their last granule positions give. The
// decoder then reads the file as a stream, one link per open (its seekable
// open can lose a short first link of a chain, and a link that repeats the
// serial number of the one before runs into it).
void scan_whole_file(ogg_reader* reader, page_scan* scan) {
    std::vector<unsigned char> piece(65536);
    size_t got;
    while ((got = input_stream_read(&reader->in, piece.data(), piece.size())) > 0)
        scan_bytes(scan, piece.data(), got);
    clearerr(reader->in.stream);
    input_stream_seek(&reader->in, 0, SEEK_SET);
}

// The samples the pages promise, counted without the first audio page of
// each link (whose start the granule positions do not tell): a clean
// stream decodes to at least this many.
uint64_t promised_samples(const page_scan& scan) {
    uint64_t total = 0;
    for (const scanned_link& l : scan.links)
        if (l.first_granule > 0 && l.last_granule >= l.first_granule)
            total += static_cast<uint64_t>(l.last_granule - l.first_granule);
    return total;
}

// Damage the pages show once the decoder has ended: pages that fail their
// checksum, fewer samples than the pages promise, or a last page cut off.
// The run ends, unless --ignore-errors keeps what was decoded. True when
// the run goes on.
bool check_pages_at_end(ogg_reader* reader) {
    const page_scan& scan = reader->scan;
    const uint64_t promised = promised_samples(scan);
    const uint64_t decoded = reader->delivered + reader->dropped_samples;
    const bool cut = scan.pending.size() >= 4 && std::memcmp(scan.pending.data(), "OggS", 4) == 0;
    if (scan.bad_pages == 0 && decoded >= promised && !cut) return true;
    std::string why;
    char part[160];
    if (scan.bad_pages > 0) {
        snprintf(part, sizeof part,
                 "%" PRIu64 " pages fail their checksum (the first at byte %" PRIu64 ")",
                 scan.bad_pages, scan.first_bad_byte);
        why += part;
    }
    if (decoded < promised) {
        snprintf(part, sizeof part,
                 "%s%" PRIu64 " of the %" PRIu64 " samples its pages promise were decoded",
                 why.empty() ? "" : "; ", decoded, promised);
        why += part;
    }
    if (cut) {
        snprintf(part, sizeof part, "%sit ends inside a page", why.empty() ? "" : "; ");
        why += part;
    }
    const bool go_on = frontend.ignore_input_errors;
    fprintf(
        stderr, "%s: \"%s\" is damaged: %s%s\n", go_on ? "Warning" : "Error", reader->name.c_str(),
        why.c_str(),
        go_on ? "; what was decoded is encoded" : " (--ignore-errors encodes what was decoded)");
    return go_on;
}

const char* open_error_text(int code) {
    switch (code) {
        case OV_EREAD:
            return "it could not be read";
        case OV_ENOTVORBIS:
            return "it is not an Ogg Vorbis stream";
        case OV_EVERSION:
            return "its Vorbis version is not supported";
        case OV_EBADHEADER:
            return "its Vorbis header is damaged";
        default:
            return "its Ogg structure is damaged";
    }
}

void release_file(ogg_reader* reader) {
    if (reader->open) ov_clear(&reader->file);
    reader->open = false;
}

// Opens the decoder on the bytes from reader->handed: one link.
int open_decoder(ogg_reader* reader) {
    ov_callbacks callbacks;
    callbacks.read_func = read_callback;
    callbacks.seek_func = nullptr;
    callbacks.close_func = nullptr;
    callbacks.tell_func = nullptr;
    return ov_open_callbacks(reader, &reader->file, nullptr, 0, callbacks);
}

// At the end of a link, the decoder opened on the next one; false at the
// end of the input, or after an error that ends the run.
bool next_link(ogg_reader* reader, bool* failed) {
    *failed = false;
    page_scan& scan = reader->scan;
    if (scan.link_starts.empty() || reader->handed != scan.link_starts.front()) return false;
    scan.link_starts.pop_front();
    release_file(reader);
    const int result = open_decoder(reader);
    if (result < 0) {
        fprintf(stderr, "Error: link %d of \"%s\" cannot be read as Ogg Vorbis: %s\n",
                reader->link + 2, reader->name.c_str(), open_error_text(result));
        *failed = true;
        return false;
    }
    reader->open = true;
    ++reader->link;
    vorbis_info* info = ov_info(&reader->file, -1);
    if (!info) {
        *failed = true;
        return false;
    }
    reader->dropping = !link_matches(reader, reader->link, info->rate, info->channels);
    if (reader->dropping && !frontend.ignore_input_errors) *failed = true;
    return !*failed;
}

}  // namespace

bool ogg_input_available() {
    return true;
}

namespace {

// The header of the stream into a fresh reader: 0, or -1 after printing why.
int start_reading(ogg_reader* reader, virn_config* cfg, FILE* stream, const char* name,
                  const unsigned char* prefix, size_t prefix_length) {
    reader->name = name ? name : "<stdin>";
    if (!cfg || !stream) return -1;
    input_stream_open(&reader->in, stream, prefix, prefix_length);
    forget_carried_tags(cfg);

    page_scan whole;
    if (reader->in.seekable) scan_whole_file(reader, &whole);
    int result = open_decoder(reader);
    if (result < 0) {
        fprintf(stderr, "Error: \"%s\" cannot be read as Ogg Vorbis: %s\n", reader->name.c_str(),
                open_error_text(result));
        return -1;
    }
    reader->open = true;
    vorbis_info* first = ov_info(&reader->file, -1);
    if (!first) {
        fprintf(stderr, "Error: \"%s\" cannot be read as Ogg Vorbis: %s\n", reader->name.c_str(),
                open_error_text(OV_EBADHEADER));
        release_file(reader);
        return -1;
    }
    reader->channels = first->channels;
    reader->rate = first->rate;
    if (reader->channels < 1 || reader->channels > 2) {
        fprintf(stderr,
                "Error: \"%s\" has %ld channels; only mono and stereo Ogg Vorbis can be encoded\n",
                reader->name.c_str(), reader->channels);
        release_file(reader);
        return -1;
    }
    // A file's links are all known now; a pipe's are checked as they come.
    for (size_t i = 1; i < whole.links.size() && !frontend.ignore_input_errors; ++i)
        if (!link_matches(reader, static_cast<int>(i), whole.links[i].rate,
                          whole.links[i].channels)) {
            release_file(reader);
            return -1;
        }
    for (const scanned_link& l : whole.links)
        if (l.last_granule > 0 && l.rate == reader->rate && l.channels == reader->channels)
            reader->total_samples += static_cast<uint64_t>(l.last_granule);
    virn_set_channel_count(cfg, static_cast<int>(reader->channels));
    virn_set_input_rate(cfg, static_cast<int>(reader->rate));
    bool count_known = reader->total_samples > 0 && reader->total_samples < UNKNOWN_SAMPLE_COUNT;
    virn_set_sample_count(
        cfg, count_known ? static_cast<uint32_t>(reader->total_samples) : UNKNOWN_SAMPLE_COUNT);

    if (vorbis_comment* vc = ov_comment(&reader->file, -1)) {
        std::vector<comment_entry> entries;
        for (int i = 0; i < vc->comments; ++i)
            if (vc->user_comments[i] && vc->comment_lengths[i] >= 0)
                entries.push_back(comment_entry{vc->user_comments[i],
                                                static_cast<size_t>(vc->comment_lengths[i])});
        copy_comment_tags(cfg, entries.data(), entries.size(), reader->name.c_str());
    }
    return 0;
}

}  // namespace

int open_ogg_input_with_prefix(ogg_reader** opened, virn_config* cfg, FILE* stream,
                               const char* name, const unsigned char* prefix,
                               size_t prefix_length) {
    ogg_reader* reader = new ogg_reader();
    if (start_reading(reader, cfg, stream, name, prefix, prefix_length) != 0) {
        release_file(reader);
        delete reader;
        *opened = nullptr;
        return -1;
    }
    *opened = reader;
    return 0;
}

int open_ogg_input(ogg_reader** opened, virn_config* cfg, FILE* stream, const char* name) {
    return open_ogg_input_with_prefix(opened, cfg, stream, name, nullptr, 0);
}

int read_ogg_samples(ogg_reader* reader, virn_config*, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    if (!reader) return -1;
    if (!reader->open) return reader->ended ? 0 : -1;
    for (;;) {
        if (reader->ended) return 0;
        float** pcm = nullptr;
        int link = 0;
        long count = ov_read_float(&reader->file, &pcm, SAMPLE_BUFFER_SAMPLES, &link);
        // A gap in the pages (also reported between the links of a chain)
        // is judged by the pages' granule positions at the end.
        if (count == OV_HOLE) continue;
        if (count < 0) {
            fprintf(stderr,
                    "Error: the Ogg Vorbis stream \"%s\" is damaged after sample %" PRIu64 "\n",
                    reader->name.c_str(), reader->delivered);
            return -1;
        }
        if (count == 0) {
            bool failed = false;
            if (next_link(reader, &failed)) continue;
            if (failed) return -1;
            reader->ended = true;
            if (reader->dropped_links > 0) report_dropped_links(reader);
            return check_pages_at_end(reader) ? 0 : -1;
        }
        if (reader->dropping) {
            reader->dropped_samples += static_cast<uint64_t>(count);
            continue;
        }
        int n = static_cast<int>(count);
        for (int ch = 0; ch < 2; ++ch) {
            if (ch >= reader->channels) {
                std::memset(buffer[ch], 0, sizeof(int32_t) * n);
                continue;
            }
            const float* in = pcm[ch];
            for (int i = 0; i < n; ++i) {
                double v = static_cast<double>(in[i]) * 2147483648.0;
                int32_t s;
                if (v >= 2147483647.0)
                    s = INT32_MAX;
                else if (v <= -2147483648.0)
                    s = INT32_MIN;
                else if (v == v)
                    s = static_cast<int32_t>(v);
                else
                    s = 0;  // not a number
                buffer[ch][i] = s;
            }
        }
        reader->delivered += static_cast<uint64_t>(n);
        return n;
    }
}

void close_ogg_input(ogg_reader* reader) {
    if (!reader) return;
    release_file(reader);
    delete reader;
}

#else  // no libvorbisfile

struct ogg_reader {};

bool ogg_input_available() {
    return false;
}

int open_ogg_input_with_prefix(ogg_reader** opened, virn_config*, FILE*, const char*,
                               const unsigned char*, size_t) {
    fprintf(stderr, "Error: virn was built without Ogg Vorbis support\n");
    *opened = nullptr;
    return -1;
}

int open_ogg_input(ogg_reader** opened, virn_config* cfg, FILE* stream, const char* name) {
    return open_ogg_input_with_prefix(opened, cfg, stream, name, nullptr, 0);
}

int read_ogg_samples(ogg_reader*, virn_config*, int32_t[2][SAMPLE_BUFFER_SAMPLES]) {
    return -1;
}

void close_ogg_input(ogg_reader*) {}

#endif
