// Decoder stream side: input queue, header search and parsing, Xing/Info
// frame recognition, the two frame buffers with the reservoir front area,
// and the frame loop that hands complete frames to the layer decoders.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/tables.h"
#include "decoder.h"
#include "tags/tags.h"

decoder_state decoder;
bit_reader bits;

namespace {

// Layers I and II bitrates, kbit/s, by [MPEG-2/2.5 (1) or MPEG-1 (0)][layer - 1].
const int16_t layer12_bitrates[2][2][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};

const int32_t sample_rates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

unsigned char* front_end(decoder_state* d, int select) {
    return d->frame_buffers[select] + FRONT_AREA;
}

// Bytes past the header (or -1) at which the buffered input holds a header
// word that passes the check; strict also asks for the current stream's
// channel count, version and rate.
int find_header(decoder_state* d, bool strict) {
    const frame_header& h = d->header;
    int layer = strict ? h.layer : 0;
    uint32_t word = 0;
    int seen = 0;
    for (input_chunk* c = d->oldest_chunk; c; c = c->next) {
        for (int i = c->pos; i < c->size; ++i) {
            word = word << 8 | c->data[i];
            if (++seen < 4 || !header_plausible(word, layer)) continue;
            if (strict) {
                int mono = ((word >> 6) & 3) == 3;
                int mpeg2_5 = !((word >> 20) & 1);
                int reduced = mpeg2_5 || !((word >> 19) & 1);
                int sf = (int)((word >> 10) & 3) + (mpeg2_5 ? 6 : 3 * reduced);
                if (mono != (h.channels == 1) || reduced != h.reduced_rate ||
                    mpeg2_5 != h.is_mpeg2_5 || sf != h.sampling_frequency)
                    continue;
            }
            return seen - 4;
        }
    }
    return -1;
}

void drop_used_chunks(decoder_state* d) {
    while (d->oldest_chunk && d->oldest_chunk->pos >= d->oldest_chunk->size) {
        input_chunk* c = d->oldest_chunk;
        d->oldest_chunk = c->next;
        if (d->oldest_chunk)
            d->oldest_chunk->prev = nullptr;
        else
            d->newest_chunk = nullptr;
        free(c->data);
        free(c);
    }
}

int read_input_byte(decoder_state* d) {
    drop_used_chunks(d);
    if (!d->oldest_chunk) {
        fprintf(stderr, "Fatal error! tried to read past mp buffer\n");
        exit(1);
    }
    --d->buffered_bytes;
    return d->oldest_chunk->data[d->oldest_chunk->pos++];
}

// Moves n queued bytes to dest, or drops them when dest is null.
void copy_input(decoder_state* d, unsigned char* dest, int n) {
    while (n > 0) {
        drop_used_chunks(d);
        if (!d->oldest_chunk) {
            fprintf(stderr, "Fatal error! tried to read past mp buffer\n");
            exit(1);
        }
        input_chunk* c = d->oldest_chunk;
        int take = c->size - c->pos < n ? c->size - c->pos : n;
        if (dest) {
            memcpy(dest, c->data + c->pos, (size_t)take);
            dest += take;
        }
        c->pos += take;
        d->buffered_bytes -= take;
        n -= take;
    }
    drop_used_chunks(d);
}

// Copies n bytes from the queue head without consuming them.
void peek_input(const decoder_state* d, int skip, unsigned char* dest, int n) {
    for (const input_chunk* c = d->oldest_chunk; c && n > 0; c = c->next) {
        int avail = c->size - c->pos;
        if (skip >= avail) {
            skip -= avail;
            continue;
        }
        int take = avail - skip < n ? avail - skip : n;
        memcpy(dest, c->data + c->pos + skip, (size_t)take);
        dest += take;
        n -= take;
        skip = 0;
    }
}

bool append_input(decoder_state* d, const unsigned char* in, int size) {
    input_chunk* c = (input_chunk*)malloc(sizeof(input_chunk));
    if (!c) {
        fprintf(stderr, "Out of memory!\n");
        return false;
    }
    c->data = (unsigned char*)malloc((size_t)size);
    if (!c->data) {
        free(c);
        return false;
    }
    memcpy(c->data, in, (size_t)size);
    c->size = size;
    c->pos = 0;
    c->next = nullptr;
    c->prev = d->newest_chunk;
    if (d->newest_chunk)
        d->newest_chunk->next = c;
    else
        d->oldest_chunk = c;
    d->newest_chunk = c;
    d->buffered_bytes += size;
    return true;
}

// Queued bytes without a header among them: all but the last three (which
// may begin one) are dropped so that garbage does not pile up in the queue.
void drop_headerless_input(decoder_state* d) {
    if (d->buffered_bytes <= 3) return;
    copy_input(d, nullptr, d->buffered_bytes - 3);
    d->resync_pending = 1;
    d->was_free_format = 0;
}

// Moves n bytes of junk in front of a header behind the data of the current
// frame buffer, where the next frame's main data may reach back to them.
void keep_junk(decoder_state* d, int n) {
    unsigned char* base = front_end(d, d->buffer_select);
    int s = (int)(bits.wordpointer - base);
    if (s > MAXFRAMESIZE || s < 0) {
        fprintf(stderr, "sonolib: wordpointer trashed.  size=%i (%i)  bytes=%i \n", s, MAXFRAMESIZE,
                n);
        bits.wordpointer = base;
        s = 0;
    }
    int drop = s + n - MAXFRAMESIZE;
    if (drop > 0) {
        copy_input(d, nullptr, drop);
        n -= drop;
    }
    copy_input(d, bits.wordpointer, n);
    bits.wordpointer += n;
    d->previous_frame_bytes += n;
}

// Bytes of the frame after its header for Layers I and II in free format:
// from the stored length, or up to the next header (-1 while none is queued).
int free_format_payload(decoder_state* d) {
    if (d->was_free_format) return d->previous_frame_bytes_unpadded + d->header.padding_bit;
    return find_header(d, true);
}

// Main data of a Layer III frame never extends past its own frame, nor past
// the frame buffer for free format.
int limit_main_data(const decoder_state* d, int size) {
    int room = d->is_free_format ? MAXFRAMESIZE : d->frame_bytes;
    room -= d->side_info_size;
    if (size > room) size = room;
    return size < 0 ? 0 : size;
}

}  // namespace

int decoder_sample_rate(int sampling_frequency) {
    return sample_rates[sampling_frequency];
}

bool header_plausible(uint32_t w, int layer) {
    if (w <= 0xFFDFFFFFu) return false;
    int layer_code = (w >> 17) & 3;
    if (layer_code == 0) return false;
    if (layer != 0 && 4 - layer_code != layer) return false;
    if (((w >> 12) & 15) == 15) return false;
    if (((w >> 10) & 3) == 3) return false;
    return true;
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
    int rate = sample_rates[h->sampling_frequency];
    int payload = 0;
    if (h->bitrate_index != 0) {
        if (h->layer == 3) {
            int kbps = bitrate_table[1 - h->reduced_rate][h->bitrate_index];
            payload = kbps * 144000 / (rate << h->reduced_rate) + h->padding_bit - 4;
        } else {
            int kbps = layer12_bitrates[h->reduced_rate][h->layer - 1][h->bitrate_index];
            if (h->layer == 1)
                payload = (kbps * 12000 / rate + h->padding_bit) * 4 - 4;
            else
                payload = kbps * 144000 / rate + h->padding_bit - 4;
        }
    }
    h->payload_bytes = payload;
}

int layer_bitrate_kbps(const frame_header* h) {
    if (h->layer == 3) return bitrate_table[1 - h->reduced_rate][h->bitrate_index];
    return layer12_bitrates[h->reduced_rate][h->layer - 1][h->bitrate_index];
}

int back_up_main_data(decoder_state* d, int main_data_begin) {
    if (main_data_begin > 0 && d->previous_frame_bytes < 0) {
        fprintf(stderr, "Can't step back %ld!\n", (long)main_data_begin);
        return -1;
    }
    // The previous frame's data end, kept within its buffer; the front area
    // is larger than any main_data_begin, so the source stays in the buffer.
    int end = d->previous_frame_bytes < MAXFRAMESIZE ? d->previous_frame_bytes : MAXFRAMESIZE;
    if (end < 0) end = 0;
    const unsigned char* src = front_end(d, 1 - d->buffer_select) + end - main_data_begin;
    bits.wordpointer -= main_data_begin;
    if (main_data_begin > 0) memcpy(bits.wordpointer, src, (size_t)main_data_begin);
    bits.bit_position = 0;
    return 0;
}

void free_decoder_input(decoder_state* d) {
    while (d->oldest_chunk) {
        input_chunk* c = d->oldest_chunk;
        d->oldest_chunk = c->next;
        free(c->data);
        free(c);
    }
    d->newest_chunk = nullptr;
    d->buffered_bytes = 0;
}

int init_decoder(decoder_state* d) {
    memset(d, 0, sizeof(*d));
    d->tag_delay = d->tag_padding = -1;
    d->previous_frame_bytes = -1;
    d->header.channel_select = -1;
    d->buffer_select = 0;
    d->resync_pending = 1;
    bits.wordpointer = front_end(d, 0);
    bits.bit_position = 0;
    init_synthesis_tables(32767.0);
    init_layer3_tables();
    init_layer2_tables();
    reset_synthesis_state();
    reset_layer3_state();
    return 1;
}

int decode_frame(decoder_state* d, const unsigned char* in, int in_size, unsigned char* out,
                 int out_size, int* out_bytes) {
    int result = DECODE_NEED_MORE;
    if (out_size < MIN_OUTPUT_BYTES) {
        fprintf(stderr, "To less out space\n");
        return DECODE_ERROR;
    }
    if (in && in_size > 0 && !append_input(d, in, in_size)) return DECODE_ERROR;

    if (!d->have_header) {
        int n;
        if (d->previous_frame_bytes == -1 || d->resync_pending) {
            n = find_header(d, false);
            if (n < 0) {
                drop_headerless_input(d);
                return DECODE_NEED_MORE;
            }
            if (d->buffered_bytes < n + INFO_PROBE_BYTES) return DECODE_NEED_MORE;
            d->resync_pending = 0;
            unsigned char probe[INFO_PROBE_BYTES];
            peek_input(d, n, probe, INFO_PROBE_BYTES);
            info_frame_data info;
            int found = read_info_frame(&info, probe, INFO_PROBE_BYTES);
            // A frame size that cannot hold the tag (free format) is no
            // header frame that could be skipped.
            if (found && info.frame_size < 4 + 32) found = 0;
            if (found) {
                d->info_frame_found = 1;
                d->tag_frames = info.frame_count;
                d->tag_delay = info.encoder_delay;
                d->tag_padding = info.encoder_padding;
                if (d->buffered_bytes < n + info.frame_size) return DECODE_NEED_MORE;
                copy_input(d, nullptr, n + info.frame_size);
                return DECODE_NEED_MORE;
            }
        } else {
            n = find_header(d, true);
            if (n < 0) {
                drop_headerless_input(d);
                return DECODE_NEED_MORE;
            }
        }
        if (n > 0) {
            fprintf(stderr, "bitstream problem: resyncing...\n");
            d->resync_pending = 1;
            d->was_free_format = 0;
            keep_junk(d, n);
        }
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = w << 8 | (uint32_t)read_input_byte(d);
        d->header_word = w;
        parse_header(w, &d->header);
        d->have_header = 1;
        d->frame_bytes = d->header.payload_bytes;
        d->is_free_format = d->frame_bytes == 0;
        const frame_header& h = d->header;
        if (h.reduced_rate)
            d->side_info_size = h.channels == 1 ? 9 : 17;
        else
            d->side_info_size = h.channels == 1 ? 17 : 32;
        if (h.crc_present) d->side_info_size += 2;
        d->buffer_select = 1 - d->buffer_select;
        bits.wordpointer = front_end(d, d->buffer_select);
        bits.bit_position = 0;
        if (d->previous_frame_bytes == -1) return DECODE_NEED_MORE;
    }

    const frame_header& h = d->header;
    unsigned char* base = front_end(d, d->buffer_select);
    if (!d->have_side_info) {
        if (h.layer == 3) {
            if (d->buffered_bytes < d->side_info_size) return DECODE_NEED_MORE;
            copy_input(d, bits.wordpointer, d->side_info_size);
            if (h.crc_present) skip_bits(16);
            int need = parse_side_info(&h);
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
            bits.wordpointer = base;
            bits.bit_position = 0;
            if (h.crc_present) skip_bits(16);
            if (h.layer == 1)
                decode_layer1(d, out, out_bytes);
            else
                decode_layer2(d, out, out_bytes);
        }
        bits.wordpointer = base + d->side_info_size + d->main_data_size;
        bits.bit_position = 0;
        d->have_main_data = 1;
        result = DECODE_OK;
    }

    if (d->is_free_format) {
        if (d->was_free_format) {
            d->frame_bytes = d->previous_frame_bytes_unpadded + h.padding_bit;
        } else {
            int n = find_header(d, true);
            if (n < 0) return result;
            d->frame_bytes = n + d->side_info_size + d->main_data_size;
            d->previous_frame_bytes_unpadded = d->frame_bytes - h.padding_bit;
        }
    }

    int n = d->frame_bytes - d->side_info_size - d->main_data_size;
    if (n > d->buffered_bytes) return result;
    if (n > 0) {
        int room = MAXFRAMESIZE - (int)(bits.wordpointer - base);
        if (room < 0) room = 0;
        int keep = n < room ? n : room;
        copy_input(d, bits.wordpointer, keep);
        bits.wordpointer += keep;
        if (keep < n) {
            fprintf(stderr, "fatal error.  MAXFRAMESIZE not large enough.\n");
            copy_input(d, nullptr, n - keep);
        }
    }
    d->previous_frame_bytes = d->frame_bytes;
    d->was_free_format = d->is_free_format;
    d->frame_bytes = 0;
    d->have_header = d->have_side_info = d->have_main_data = 0;
    return result;
}
