// SPDX-License-Identifier: BSD-2-Clause
// Decoder stream side: input queue, header search and parsing, Xing/Info
// frame recognition, the two frame buffers with the reservoir front area,
// and the frame loop that hands complete frames to the layer decoders.
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder.h"
#include "mpeg/frame.h"
#include "tags/tags.h"

namespace virn {

namespace {

const int32_t sample_rates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

// Reservoir bytes counted beyond what any main_data_begin reaches.
constexpr int RESERVOIR_LIMIT = 4096;
// Most frames one stretch of junk is taken to replace.
constexpr int MAX_LOST_FRAMES = 8;

unsigned char* front_end(decoder_state* d, int select) {
    return d->frame_buffers[select] + FRONT_AREA;
}

// The queued byte at offset i from the oldest one (the caller checks i).
inline unsigned char queued(const decoder_state* d, int i) {
    return d->in_data[d->in_start + i];
}

inline uint32_t queued_word(const decoder_state* d, int i) {
    const unsigned char* p = d->in_data + d->in_start + i;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Whether word w matches the current stream's channel count, version and
// rate (and layer).
bool matches_stream(const frame_header& h, uint32_t w) {
    if (!header_plausible(w, h.layer)) return false;
    int mono = ((w >> 6) & 3) == 3;
    int mpeg2_5 = !((w >> 20) & 1);
    int reduced = mpeg2_5 || !((w >> 19) & 1);
    int sf = (int)((w >> 10) & 3) + (mpeg2_5 ? 6 : 3 * reduced);
    return mono == (h.channels == 1) && reduced == h.reduced_rate && mpeg2_5 == h.is_mpeg2_5 &&
           sf == h.sampling_frequency;
}

// Two header words of one stream: the same layer, version, rate and channel
// count (a header frame may differ in bitrate, also from free format).
bool same_stream(uint32_t a, uint32_t b) {
    const uint32_t fixed = 0xFFFE0C00u;  // sync, version, layer, rate
    if ((a & fixed) != (b & fixed)) return false;
    if (!mpeg_header_plausible(b)) return false;
    return (((a >> 6) & 3) == 3) == (((b >> 6) & 3) == 3);
}

const char APE_PREAMBLE[] = "APETAGEX";
// Most bytes of an APE tag that a last frame cut short can have taken.
constexpr int APE_BYTES_TAKEN = 5;

// Size of the APE tag whose header or footer is at p (32 bytes readable):
// a header is followed by the items and a footer, which its size counts.
long ape_tag_size(const unsigned char* p) {
    const uint32_t size = p[12] | p[13] << 8 | p[14] << 16 | (uint32_t)p[15] << 24;
    const uint32_t flags = p[20] | p[21] << 8 | p[22] << 16 | (uint32_t)p[23] << 24;
    return (flags & (1u << 29)) ? 32L + (long)size : 32L;
}

// Whether the bytes at p hold an APE tag version (1000 or 2000).
bool ape_version_at(const unsigned char* p) {
    return (p[0] == 0xE8 && p[1] == 0x03 && p[2] == 0 && p[3] == 0) ||
           (p[0] == 0xD0 && p[1] == 0x07 && p[2] == 0 && p[3] == 0);
}

// Bytes of a trailing tag that starts at offset i ("TAG" of 128 bytes, an
// APE tag from its header), 0 when none; -1 while too few bytes are queued
// to tell. A last frame cut short takes the first bytes of an APE tag
// behind it as its own: the rest of the tag, from up to five bytes into its
// preamble, still counts as the tag (its version field confirms it).
int trailing_tag_size(const decoder_state* d, int i) {
    const int avail = d->buffered_bytes - i;
    const unsigned char* p = d->in_data + d->in_start + i;
    for (int taken = 1; taken <= APE_BYTES_TAKEN; ++taken) {
        const int rest = 8 - taken;
        const int k = std::min(avail, rest);
        if (k <= 0 || memcmp(p, APE_PREAMBLE + taken, (size_t)k) != 0) continue;
        if (avail < 32 - taken) {
            if (!d->end_of_input) return -1;
            continue;
        }
        if (!ape_version_at(p + rest)) continue;
        unsigned char whole[32];
        memcpy(whole, APE_PREAMBLE, (size_t)taken);
        memcpy(whole + taken, p, (size_t)(32 - taken));
        return (int)std::min<long>(ape_tag_size(whole) - taken, INT32_MAX / 2);
    }
    if (avail >= 3 && p[0] == 'T' && p[1] == 'A' && p[2] == 'G') return 128;
    int k = 0;
    while (k < 8 && k < avail && p[k] == (unsigned char)APE_PREAMBLE[k]) ++k;
    if (k < 8) return k == avail && k > 0 && !d->end_of_input ? -1 : 0;
    if (avail < 32) return d->end_of_input ? avail : -1;
    return (int)std::min<long>(ape_tag_size(p), INT32_MAX / 2);
}

// At the end of the input: the tags at its end (an ID3v1 tag, an APE tag
// by its footer before it or at the very end) are no audio, even where a
// last frame cut short reaches into them; the queue ends before them.
void drop_tags_at_end(decoder_state* d) {
    const unsigned char* q = d->in_data + d->in_start;
    int end = d->buffered_bytes;
    if (end >= 128 && q[end - 128] == 'T' && q[end - 127] == 'A' && q[end - 126] == 'G') end -= 128;
    if (end >= 32 && memcmp(q + end - 32, APE_PREAMBLE, 8) == 0 && ape_version_at(q + end - 24)) {
        const uint32_t size =
            q[end - 20] | q[end - 19] << 8 | q[end - 18] << 16 | (uint32_t)q[end - 17] << 24;
        const uint32_t flags =
            q[end - 12] | q[end - 11] << 8 | q[end - 10] << 16 | (uint32_t)q[end - 9] << 24;
        // A footer: the size counts the items and the footer; a header
        // (bit 31) comes in front of them.
        if (!(flags & (1u << 29))) {
            const long start = (long)end - (long)size - ((flags & (1u << 31)) ? 32 : 0);
            end = start > 0 ? (int)start : 0;
        }
    }
    d->in_end -= d->buffered_bytes - end;
    d->buffered_bytes = end;
}

enum search_result { SEARCH_NONE, SEARCH_FOUND, SEARCH_TAG, SEARCH_WAIT };

struct search_hit {
    int pos;     // bytes before the header or tag
    int length;  // the frame's length with its header, or the tag's size
};

// Length with its header of the free-format frame at offset p: the distance
// to the next header of the same stream, -1 when none is queued within the
// longest frame kept (-2 when more input could still hold one).
int free_format_length(const decoder_state* d, int p, uint32_t w) {
    const int shortest = 4 + 9;
    int last = p + 4 + MAXFRAMESIZE;
    for (int q = p + shortest; q + 4 <= d->buffered_bytes && q <= last; ++q) {
        if (queued(d, q) != 0xFF || !same_stream(w, queued_word(d, q))) continue;
        // A third header at about the same distance (the padding byte may
        // differ) confirms the length.
        const int length = q - p;
        const int third = q + length - 1;
        if (third + 2 + 4 > d->buffered_bytes) {
            if (!d->end_of_input) return -2;
            return length;
        }
        for (int r = third; r <= third + 2; ++r)
            if (queued(d, r) == 0xFF && same_stream(w, queued_word(d, r))) return length;
    }
    return d->buffered_bytes - 4 < last && !d->end_of_input ? -2 : -1;
}

// The confirmed search: a header counts only when another header of the
// same stream follows at its computed length (at the end of the input, when
// the frame ends there or at a trailing tag). ID3v2 tags on the way are
// reported by their size so that their bytes are never taken for audio.
search_result find_confirmed(const decoder_state* d, search_hit* hit) {
    const int end = d->buffered_bytes;
    for (int p = 0; p + 3 < end || (p + 2 < end && queued(d, p) == 'I'); ++p) {
        unsigned char b0 = queued(d, p);
        if (b0 == 'I') {
            if (end - p < 10) {
                if (queued(d, p + 1) == 'D' && queued(d, p + 2) == '3' && !d->end_of_input) {
                    hit->pos = p;
                    return SEARCH_WAIT;
                }
                continue;
            }
            long size = id3v2_tag_bytes(d->in_data + d->in_start + p);
            if (size > 0) {
                hit->pos = p;
                hit->length = size > INT32_MAX / 2 ? INT32_MAX / 2 : (int)size;
                return SEARCH_TAG;
            }
            continue;
        }
        if (b0 != 0xFF || p + 4 > end) continue;
        uint32_t w = queued_word(d, p);
        if (!header_plausible(w, 0)) continue;
        frame_header h;
        parse_header(w, &h);
        int length = h.payload_bytes + 4;
        if (h.payload_bytes == 0) {
            length = free_format_length(d, p, w);
            if (length == -2) {
                hit->pos = p;
                return SEARCH_WAIT;
            }
            if (length < 0) continue;
        }
        int next = p + length;
        if (next + 4 <= end) {
            if (same_stream(w, queued_word(d, next))) {
                hit->pos = p;
                hit->length = length;
                return SEARCH_FOUND;
            }
            continue;
        }
        if (!d->end_of_input) {
            hit->pos = p;
            return SEARCH_WAIT;
        }
        // The last frame: it ends at the end of the input or at a tag.
        if (next <= end) {
            int tag = next < end ? trailing_tag_size(d, next) : 0;
            if (next == end || tag > 0) {
                hit->pos = p;
                hit->length = length;
                return SEARCH_FOUND;
            }
        }
    }
    return SEARCH_NONE;
}

// Bytes past the header (or -1) at which the buffered input holds a header
// word of the current stream.
int find_header_strict(decoder_state* d) {
    for (int i = 0; i + 4 <= d->buffered_bytes; ++i)
        if (queued(d, i) == 0xFF && matches_stream(d->header, queued_word(d, i))) return i;
    return -1;
}

// Moves n queued bytes to dest, or drops them when dest is null; the callers
// only ask for what is queued.
void copy_input(decoder_state* d, unsigned char* dest, int n) {
    if (n > d->buffered_bytes) n = d->buffered_bytes;
    if (n <= 0) return;
    if (dest) memcpy(dest, d->in_data + d->in_start, (size_t)n);
    d->in_start += n;
    d->buffered_bytes -= n;
}

// Copies n bytes from offset skip of the queue without consuming them; zeros
// past its end.
void peek_input(const decoder_state* d, int skip, unsigned char* dest, int n) {
    int avail = d->buffered_bytes - skip;
    if (avail < 0) avail = 0;
    int take = avail < n ? avail : n;
    if (take > 0) memcpy(dest, d->in_data + d->in_start + skip, (size_t)take);
    if (take < n) memset(dest + take, 0, (size_t)(n - take));
}

bool append_input(decoder_state* d, const unsigned char* in, int size) {
    // Used bytes at the front make room first; the queue grows only when
    // the unused input does not fit.
    if (d->in_start > 0 && d->in_end + size > d->in_capacity) {
        memmove(d->in_data, d->in_data + d->in_start, (size_t)d->buffered_bytes);
        d->in_end = d->buffered_bytes;
        d->in_start = 0;
    }
    if (d->in_end + size > d->in_capacity) {
        long want = (long)d->in_end + size;
        long capacity = d->in_capacity ? d->in_capacity : 16384;
        while (capacity < want) capacity *= 2;
        if (capacity > INT32_MAX) {
            decoder_message(d, "Out of memory!\n");
            return false;
        }
        unsigned char* grown = (unsigned char*)realloc(d->in_data, (size_t)capacity);
        if (!grown) {
            decoder_message(d, "Out of memory!\n");
            return false;
        }
        d->in_data = grown;
        d->in_capacity = (int32_t)capacity;
    }
    memcpy(d->in_data + d->in_end, in, (size_t)size);
    d->in_end += size;
    d->buffered_bytes += size;
    return true;
}

// Drops n bytes of junk in front of the next header while it is searched.
// Behind a decoded frame they are counted, with their first word, so that
// the frames lost in them are known when the header is found, however the
// input came in pieces.
void drop_junk(decoder_state* d, int n) {
    if (n <= 0) return;
    if (d->previous_frame_bytes >= 0) {
        if (d->junk_dropped == 0)
            d->junk_first_word = d->buffered_bytes >= 4 ? queued_word(d, 0) : 0;
        d->junk_dropped = std::min(d->junk_dropped + n, INT32_MAX / 2);
    }
    copy_input(d, nullptr, n);
}

// Drops the queued bytes that cannot begin a header: all but the last
// three.
void drop_headerless_input(decoder_state* d) {
    if (d->buffered_bytes <= 3) return;
    drop_junk(d, d->buffered_bytes - 3);
}

// Drops n bytes of a tag: what is queued now, the rest as it arrives.
void skip_tag(decoder_state* d, long n) {
    int now = n < d->buffered_bytes ? (int)n : d->buffered_bytes;
    copy_input(d, nullptr, now);
    d->skip_pending = n - now;
}

// Moves n bytes of junk in front of a header behind the data of the current
// frame buffer, where the next frame's main data may reach back to them.
// Behind a decoded frame they may be the rest of a damaged one and count as
// reservoir; in front of the first frame they do not.
void keep_junk(decoder_state* d, int n) {
    const bool after_frame = d->previous_frame_bytes >= 0;
    if (!after_frame) d->previous_frame_bytes = 0;
    unsigned char* base = front_end(d, d->buffer_select);
    int s = (int)(d->bits.wordpointer - base);
    if (s > MAXFRAMESIZE || s < 0) {
        decoder_message(d, "sonolib: wordpointer trashed.  size=%i (%i)  bytes=%i \n", s,
                        MAXFRAMESIZE, n);
        d->bits.wordpointer = base;
        s = 0;
    }
    int drop = s + n - MAXFRAMESIZE;
    if (drop > 0) {
        copy_input(d, nullptr, drop);
        n -= drop;
    }
    copy_input(d, d->bits.wordpointer, n);
    d->bits.wordpointer += n;
    d->previous_frame_bytes += n;
    if (after_frame) d->l3.reservoir_bytes = std::min(d->l3.reservoir_bytes + n, RESERVOIR_LIMIT);
}

// Bytes of the frame after its header for Layers I and II in free format:
// from the stored length, or up to the next header (-1 while none is queued).
int free_format_payload(decoder_state* d) {
    if (d->was_free_format) return d->previous_frame_bytes_unpadded + d->header.padding_bit;
    return find_header_strict(d);
}

// Main data of a Layer III frame never extends past its own frame, nor past
// the frame buffer for free format.
int limit_main_data(const decoder_state* d, int size) {
    int room = d->is_free_format ? MAXFRAMESIZE : d->frame_bytes;
    room -= d->side_info_size;
    if (size > room) size = room;
    return size < 0 ? 0 : size;
}

// At a frame boundary: tags are dropped, and a header of the current stream
// right there is taken as it is. Anything else falls back to the confirmed
// search, which also finds a change of layer, rate or channel count.
// DECODE_OK when the queue starts with a header to take, DECODE_NEED_MORE to
// wait, DECODE_ERROR when the confirmed search has to decide.
int next_frame_in_stream(decoder_state* d) {
    for (;;) {
        if (d->buffered_bytes < 4) return DECODE_NEED_MORE;
        uint32_t w = queued_word(d, 0);
        if (matches_stream(d->header, w)) return DECODE_OK;
        int tag = trailing_tag_size(d, 0);
        if (tag < 0) return DECODE_NEED_MORE;
        if (tag == 0 && queued(d, 0) == 'I') {
            if (d->buffered_bytes < 10) return DECODE_NEED_MORE;
            tag = (int)std::min<long>(id3v2_tag_bytes(d->in_data + d->in_start), INT32_MAX / 2);
        }
        if (tag == 0) return DECODE_ERROR;  // not the stream's header: search
        skip_tag(d, tag);
        if (d->skip_pending > 0) return DECODE_NEED_MORE;
    }
}

}  // namespace

int decoder_sample_rate(int sampling_frequency) {
    return sample_rates[sampling_frequency];
}

bool header_plausible(uint32_t w, int layer) {
    return mpeg_header_plausible(w) && (layer == 0 || mpeg_layer(w) == layer);
}

void parse_header(uint32_t w, frame_header* h) {
    if ((w >> 20) & 1) {
        h->is_mpeg2_5 = 0;
        h->reduced_rate = 1 - (int)((w >> 19) & 1);
    } else {
        h->is_mpeg2_5 = 1;
        h->reduced_rate = 1;
    }
    h->layer = 4 - (int)((w >> 17) & 3);
    int code = (w >> 10) & 3;
    h->sampling_frequency = h->is_mpeg2_5 ? code + 6 : code + 3 * h->reduced_rate;
    h->crc_present = 1 - (int)((w >> 16) & 1);
    h->bitrate_index = (w >> 12) & 15;
    h->padding_bit = (w >> 9) & 1;
    h->private_bit = (w >> 8) & 1;
    h->mode = (w >> 6) & 3;
    h->mode_extension = (w >> 4) & 3;
    h->copyright = (w >> 3) & 1;
    h->original = (w >> 2) & 1;
    h->emphasis = w & 3;
    h->channels = h->mode == 3 ? 1 : 2;
    h->channel_select = -1;
    h->payload_bytes = h->bitrate_index != 0 ? mpeg_header_frame_bytes(w) - 4 : 0;
}

int layer_bitrate_kbps(const frame_header* h) {
    return MPEG_BITRATES[h->reduced_rate][h->layer - 1][h->bitrate_index];
}

int back_up_main_data(decoder_state* d, int main_data_begin) {
    if (main_data_begin > 0 && d->previous_frame_bytes < 0) {
        decoder_message(d, "Can't step back %ld!\n", (long)main_data_begin);
        return -1;
    }
    // The previous frame's data end, kept within its buffer; the front area
    // is larger than any main_data_begin, so the source stays in the buffer.
    int end = d->previous_frame_bytes < MAXFRAMESIZE ? d->previous_frame_bytes : MAXFRAMESIZE;
    if (end < 0) end = 0;
    const unsigned char* src = front_end(d, 1 - d->buffer_select) + end - main_data_begin;
    d->bits.wordpointer -= main_data_begin;
    if (main_data_begin > 0) memcpy(d->bits.wordpointer, src, (size_t)main_data_begin);
    d->bits.bit_position = 0;
    return 0;
}

void free_decoder_input(decoder_state* d) {
    free(d->in_data);
    d->in_data = nullptr;
    d->in_start = d->in_end = d->in_capacity = 0;
    d->buffered_bytes = 0;
}

void decoder_message(decoder_state* d, const char* format, ...) {
    ++d->message_count;
    if (!d->message_fn) return;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    d->message_fn(d->message_user, text);
}

int init_decoder(decoder_state* d) {
    // The queue's storage, the callback and the message count outlive a
    // restart.
    unsigned char* in_data = d->in_data;
    int32_t capacity = d->in_capacity;
    decoder_message_fn fn = d->message_fn;
    void* user = d->message_user;
    long count = d->message_count;
    memset(d, 0, sizeof(*d));
    d->in_data = in_data;
    d->in_capacity = capacity;
    d->message_fn = fn;
    d->message_user = user;
    d->message_count = count;
    d->tag_delay = d->tag_padding = -1;
    d->previous_frame_bytes = -1;
    d->header.channel_select = -1;
    d->buffer_select = 0;
    d->resync_pending = 1;
    d->bits.wordpointer = front_end(d, 0);
    d->bits.bit_position = 0;
    build_decoder_tables();
    reset_synthesis_state(&d->synth);
    reset_layer3_state(&d->l3);
    d->initialised = 1;
    return 1;
}

namespace {

pthread_once_t tables_once = PTHREAD_ONCE_INIT;

void build_all_tables() {
    init_synthesis_tables(32768.0);
    init_layer3_tables();
    init_layer2_tables();
}

// Takes the header at the queue's start as the current frame's.
void start_frame(decoder_state* d) {
    uint32_t w = queued_word(d, 0);
    copy_input(d, nullptr, 4);
    d->header_word = w;
    parse_header(w, &d->header);
    d->have_header = 1;
    d->frame_bytes = d->header.payload_bytes;
    d->is_free_format = d->frame_bytes == 0;
    const frame_header& h = d->header;
    d->side_info_size = layer3_side_info_bytes(h.reduced_rate, h.channels) + 2 * h.crc_present;
    d->buffer_select = 1 - d->buffer_select;
    d->bits.wordpointer = front_end(d, d->buffer_select);
    d->bits.bit_position = 0;
}

// Frames of the current Layer III stream in n bytes of junk in front of one
// of its headers: junk that starts where a frame was due with a header of
// the stream in all but one of its fixed bits (sync, version, layer,
// protection, rate, mode) holds frames whose headers were damaged; each
// such whole frame is output as silence, so that the timeline stays.
// Other junk (inserted garbage) holds none.
// The junk may have been dropped in part while the header was searched.
int lost_frames_in_junk(const decoder_state* d, int n) {
    const int frame_length = d->previous_frame_bytes + 4;
    const long junk = (long)d->junk_dropped + n;
    if (d->header.layer != 3 || d->previous_frame_bytes <= 0 || d->is_free_format || junk < 4)
        return 0;
    if (!matches_stream(d->header, queued_word(d, n))) return 0;
    const uint32_t first = d->junk_dropped > 0 ? d->junk_first_word : queued_word(d, 0);
    const uint32_t fixed = 0xFFFF0CC0u;
    if (__builtin_popcount((first ^ d->header_word) & fixed) > 1) return 0;
    // A padding byte more or less than the last frame's.
    return (int)std::min<long>((junk + 1) / frame_length, MAX_LOST_FRAMES);
}

// Finds the next frame header: DECODE_OK when the queue starts with it (its
// junk in front is kept as reservoir), DECODE_NEED_MORE otherwise.
int find_next_header(decoder_state* d) {
    if (d->skip_pending > 0) {
        int now = d->skip_pending < d->buffered_bytes ? (int)d->skip_pending : d->buffered_bytes;
        copy_input(d, nullptr, now);
        d->skip_pending -= now;
        if (d->skip_pending > 0) return DECODE_NEED_MORE;
    }
    if (d->previous_frame_bytes >= 0 && !d->resync_pending) {
        int r = next_frame_in_stream(d);
        if (r != DECODE_ERROR) return r;
        d->resync_pending = 1;
    }
    search_hit hit{0, 0};
    for (;;) {
        search_result r = find_confirmed(d, &hit);
        if (r == SEARCH_NONE) {
            drop_headerless_input(d);
            return DECODE_NEED_MORE;
        }
        if (r == SEARCH_WAIT) {
            drop_junk(d, hit.pos);
            return DECODE_NEED_MORE;
        }
        if (r == SEARCH_FOUND) break;
        drop_junk(d, hit.pos);
        skip_tag(d, hit.length);
        if (d->skip_pending > 0) return DECODE_NEED_MORE;
    }
    const int n = hit.pos;
    if (d->buffered_bytes < n + INFO_PROBE_BYTES && !d->end_of_input) return DECODE_NEED_MORE;
    d->resync_pending = 0;
    unsigned char probe[INFO_PROBE_BYTES];
    peek_input(d, n, probe, INFO_PROBE_BYTES);
    int probe_size =
        d->buffered_bytes - n < INFO_PROBE_BYTES ? d->buffered_bytes - n : INFO_PROBE_BYTES;
    info_frame_data info;
    // The header frame's length is the confirmed one, whatever its header
    // says (free format has none).
    if (read_info_frame(&info, probe, probe_size)) {
        d->info_frame_found = 1;
        d->tag_frames = info.frame_count;
        d->tag_delay = info.encoder_delay;
        d->tag_padding = info.encoder_padding;
        copy_input(d, nullptr, n + hit.length);
        d->junk_dropped = 0;
        d->resync_pending = 1;  // the audio's first header is searched afresh
        return DECODE_NEED_MORE;
    }
    if (n > 0 || d->junk_dropped > 0) {
        decoder_message(d, "bitstream problem: resyncing...\n");
        d->lost_frames = lost_frames_in_junk(d, n);
        d->junk_dropped = 0;
        d->resync_pending = 1;
        d->was_free_format = 0;
        if (n > 0) keep_junk(d, n);
    }
    return DECODE_OK;
}

}  // namespace

void build_decoder_tables() {
    pthread_once(&tables_once, build_all_tables);
}

int decode_frame(decoder_state* d, const unsigned char* in, int in_size, unsigned char* out,
                 int out_size, int* out_bytes) {
    int result = DECODE_NEED_MORE;
    if (out_size < MIN_OUTPUT_BYTES) {
        decoder_message(d, "To less out space\n");
        return DECODE_ERROR;
    }
    if (in && in_size > 0 && !append_input(d, in, in_size)) return DECODE_ERROR;
    if (d->end_of_input && !d->end_tags_dropped) {
        drop_tags_at_end(d);
        d->end_tags_dropped = 1;
    }

    if (!d->have_header) {
        if (d->lost_frames == 0) {
            int r = find_next_header(d);
            if (r != DECODE_OK) return r;
        }
        if (d->lost_frames > 0) {
            --d->lost_frames;
            *out_bytes = 0;
            conceal_layer3_frame(d, out, out_bytes);
            return DECODE_OK;
        }
        bool first = d->previous_frame_bytes == -1;
        start_frame(d);
        if (first) return DECODE_NEED_MORE;
    }

    const frame_header& h = d->header;
    unsigned char* base = front_end(d, d->buffer_select);
    if (!d->have_side_info) {
        if (h.layer == 3) {
            if (d->buffered_bytes < d->side_info_size) return DECODE_NEED_MORE;
            copy_input(d, d->bits.wordpointer, d->side_info_size);
            if (h.crc_present) skip_bits(&d->bits, 16);
            int need = parse_side_info(d, &h);
            d->main_data_size = limit_main_data(d, need > 0 ? (need + 7) / 8 : 0);
        } else {
            int payload = h.payload_bytes;
            if (d->is_free_format) {
                payload = free_format_payload(d);
                if (payload < 0) return DECODE_NEED_MORE;
                if (payload > MAXFRAMESIZE) payload = MAXFRAMESIZE;
            }
            if (d->buffered_bytes < payload) return DECODE_NEED_MORE;
            d->main_data_size = payload;
            d->side_info_size = 0;
        }
        d->have_side_info = 1;
    }

    if (!d->have_main_data) {
        if (d->buffered_bytes < d->main_data_size) return DECODE_NEED_MORE;
        copy_input(d, base + d->side_info_size, d->main_data_size);
        *out_bytes = 0;
        if (h.layer == 3) {
            decode_layer3(d, out, out_bytes);
        } else {
            d->bits.wordpointer = base;
            d->bits.bit_position = 0;
            if (h.crc_present) skip_bits(&d->bits, 16);
            if (h.layer == 1)
                decode_layer1(d, out, out_bytes);
            else
                decode_layer2(d, out, out_bytes);
        }
        d->bits.wordpointer = base + d->side_info_size + d->main_data_size;
        d->bits.bit_position = 0;
        d->have_main_data = 1;
        result = DECODE_OK;
    }

    if (d->is_free_format) {
        if (d->was_free_format) {
            d->frame_bytes = d->previous_frame_bytes_unpadded + h.padding_bit;
        } else {
            int n = find_header_strict(d);
            if (n < 0) {
                // The last frame of the input: its rest is ancillary.
                if (!d->end_of_input) return result;
                n = d->buffered_bytes;
            }
            d->frame_bytes = n + d->side_info_size + d->main_data_size;
            d->previous_frame_bytes_unpadded = d->frame_bytes - h.padding_bit;
        }
    }

    int n = d->frame_bytes - d->side_info_size - d->main_data_size;
    if (n > d->buffered_bytes) {
        if (!d->end_of_input) return result;
        n = d->buffered_bytes;  // a cut last frame
    }
    if (n > 0) {
        int room = MAXFRAMESIZE - (int)(d->bits.wordpointer - base);
        if (room < 0) room = 0;
        int keep = n < room ? n : room;
        copy_input(d, d->bits.wordpointer, keep);
        d->bits.wordpointer += keep;
        if (keep < n) {
            decoder_message(d, "Warning: frame longer than %i bytes; its last %i bytes dropped.\n",
                            MAXFRAMESIZE + 4, n - keep);
            copy_input(d, nullptr, n - keep);
        }
    }
    // The stream's main data that ends with this frame's: its own bytes and
    // what it carried of the reservoir.
    layer3_state& L = d->l3;
    const int own = (int)(d->bits.wordpointer - base) - d->side_info_size;
    if (h.layer != 3 || L.carried_bytes < 0)
        L.reservoir_bytes = 0;
    else
        L.reservoir_bytes = std::min(std::max(own, 0) + L.carried_bytes, RESERVOIR_LIMIT);
    d->previous_frame_bytes = d->frame_bytes;
    d->was_free_format = d->is_free_format;
    d->frame_bytes = 0;
    d->have_header = d->have_side_info = d->have_main_data = 0;
    return result;
}

}  // namespace virn
