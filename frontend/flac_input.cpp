// SPDX-License-Identifier: BSD-2-Clause
// FLAC input through libFLAC's stream decoder, over the caller's FILE* (a
// file or a pipe). Decoded frames are queued and handed out in pieces of up
// to SAMPLE_BUFFER_SAMPLES; samples are left-aligned into 32 bits.
#include "flac_input.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "input_stream.h"
#include "tag_copy.h"

#if VIRN_HAVE_FLAC
#include <FLAC/stream_decoder.h>

namespace {

constexpr uint32_t UNKNOWN_SAMPLE_COUNT = 0xFFFFFFFFu;
// Longest stretch of lost frames filled with silence in a stream of unknown
// length (about 16 of the largest blocks).
constexpr uint64_t MAX_UNCHECKED_GAP = 1u << 20;

}  // namespace

// The state of an open FLAC input.
struct flac_reader {
    FLAC__StreamDecoder* decoder = nullptr;
    virn_config* cfg = nullptr;
    input_stream in;
    std::string name;
    uint64_t position = 0;  // bytes handed to the decoder
    bool read_failed = false;
    // The bytes handed out while the metadata is read, kept for the
    // picture blocks.
    bool recording = false;
    std::vector<unsigned char> metadata;

    // Set once the STREAMINFO block has arrived. Opening fails without it, because the fields
    // below would be unset.
    bool have_info = false;
    // The layout announced by the header. write_callback holds every frame's channel count and
    // sample size against it.
    unsigned channels = 0, bits = 0, rate = 0;
    uint64_t total_samples = 0;  // 0: unknown

    // Queue of decoded samples, left-aligned; silence owed before them.
    std::vector<int32_t> queue[2];
    // Both channels share these indices. Samples from queue_start up to but not including
    // queue_end are waiting, and equal values mean an empty queue.
    size_t queue_start = 0, queue_end = 0;
    // Counted in samples per channel and handed out before anything in the queue.
    uint64_t silence_owed = 0;
    uint64_t next_sample = 0;  // stream position after the last sample queued

    bool error_pending = false;
    FLAC__StreamDecoderErrorStatus error_status = FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
    uint64_t error_byte = 0;
    uint64_t frame_end = 0;  // byte offset after the last frame decoded
    uint64_t error_sample = 0;
    bool damage_confirmed = false;  // a frame followed the error: not the end of a cut file
    bool crc_mismatch = false;      // the frame about to be written failed its CRC
    bool damaged = false;           // a damaged frame was met (so a gap is expected)
    // The first frame of another layout (rate, channel count or sample
    // size), and the samples of such frames dropped with --ignore-errors.
    bool format_changed = false;
    unsigned other_channels = 0, other_bits = 0, other_rate = 0;
    uint64_t other_sample = 0;
    uint64_t dropped_samples = 0, dropped_frames = 0;
    bool ended = false;
};

namespace {

FLAC__StreamDecoderReadStatus read_callback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                            size_t* bytes, void* client) {
    flac_reader* reader = static_cast<flac_reader*>(client);
    size_t got = input_stream_read(&reader->in, buffer, *bytes);
    *bytes = got;
    reader->position += got;
    if (reader->recording) reader->metadata.insert(reader->metadata.end(), buffer, buffer + got);
    if (got == 0) {
        if (ferror(reader->in.stream)) {
            reader->read_failed = true;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus seek_callback(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                            void* client) {
    flac_reader* reader = static_cast<flac_reader*>(client);
    // The decoder seeks back into a frame that failed its CRC to find the
    // next one: a pipe serves that from the bytes it keeps.
    if (input_stream_seek(&reader->in, static_cast<long long>(offset), SEEK_SET) != 0)
        return reader->in.seekable ? FLAC__STREAM_DECODER_SEEK_STATUS_ERROR
                                   : FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
    reader->position = offset;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

// The position counts the bytes delivered, so it also works on a pipe (for
// the positions in the damaged-frame messages).
FLAC__StreamDecoderTellStatus tell_callback(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                            void* client) {
    flac_reader* reader = static_cast<flac_reader*>(client);
    *offset = reader->position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus length_callback(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                void* client) {
    flac_reader* reader = static_cast<flac_reader*>(client);
    long long bytes = input_stream_length(&reader->in);
    if (bytes < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    *length = static_cast<FLAC__uint64>(bytes);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool eof_callback(const FLAC__StreamDecoder*, void* client) {
    flac_reader* reader = static_cast<flac_reader*>(client);
    return input_stream_at_end(&reader->in);
}

// Room for block samples per channel after the samples still queued.
void make_room(flac_reader* reader, size_t block) {
    size_t held = reader->queue_end - reader->queue_start;
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<int32_t>& q = reader->queue[ch];
        if (reader->queue_start > 0 && held > 0)
            std::memmove(q.data(), q.data() + reader->queue_start, held * sizeof(int32_t));
        if (q.size() < held + block) q.resize(held + block);
    }
    reader->queue_start = 0;
    reader->queue_end = held;
}

FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* client) {
    flac_reader* reader = static_cast<flac_reader*>(client);
    const unsigned block = frame->header.blocksize;
    if (frame->header.channels != reader->channels ||
        frame->header.bits_per_sample != reader->bits ||
        frame->header.sample_rate != reader->rate) {
        // A frame of another layout cannot join this stream: encoded at
        // this stream's rate, it would play at the wrong speed.
        if (reader->dropped_frames == 0) {
            reader->other_channels = frame->header.channels;
            reader->other_bits = frame->header.bits_per_sample;
            reader->other_rate = frame->header.sample_rate;
            reader->other_sample = reader->next_sample;
        }
        if (!frontend.ignore_input_errors) {
            reader->format_changed = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        reader->dropped_samples += block;
        ++reader->dropped_frames;
        reader->crc_mismatch = false;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    uint64_t first = frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                         ? frame->header.number.sample_number
                         : reader->next_sample;
    // Frames lost to damage leave a gap in the sample numbers: silence of the
    // same length stands in for them (bounded by the stream's length).
    if (reader->damaged && first > reader->next_sample) {
        uint64_t gap = first - reader->next_sample;
        if (reader->total_samples && first > reader->total_samples) gap = 0;
        // Without a length to check against, a forged sample number must
        // not turn into hours of silence.
        if (!reader->total_samples && gap > MAX_UNCHECKED_GAP) gap = 0;
        reader->silence_owed += gap;
        reader->next_sample += gap;
    }
    if (reader->error_pending) reader->damage_confirmed = true;
    make_room(reader, block);
    const unsigned shift = 32 - reader->bits;
    for (unsigned ch = 0; ch < 2; ++ch) {
        int32_t* out = reader->queue[ch].data() + reader->queue_end;
        if (ch < reader->channels && !reader->crc_mismatch) {
            const FLAC__int32* in = buffer[ch];
            for (unsigned i = 0; i < block; ++i)
                out[i] = static_cast<int32_t>(static_cast<uint32_t>(in[i]) << shift);
        } else {
            std::memset(out, 0, block * sizeof(int32_t));
        }
    }
    reader->crc_mismatch = false;
    reader->queue_end += block;
    reader->next_sample += block;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata_callback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                       void* client) {
    flac_reader* reader = static_cast<flac_reader*>(client);
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
        reader->have_info = true;
        reader->channels = info.channels;
        reader->bits = info.bits_per_sample;
        reader->rate = info.sample_rate;
        reader->total_samples = info.total_samples;
    } else if (metadata->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const FLAC__StreamMetadata_VorbisComment& vc = metadata->data.vorbis_comment;
        std::vector<comment_entry> entries(vc.num_comments);
        for (FLAC__uint32 i = 0; i < vc.num_comments; ++i)
            entries[i] = comment_entry{reinterpret_cast<const char*>(vc.comments[i].entry),
                                       vc.comments[i].length};
        copy_comment_tags(reader->cfg, entries.data(), entries.size(), reader->name.c_str());
    }
}

// The picture blocks of the recorded metadata. They are parsed here, not by
// the decoder, which refuses the whole stream for one damaged picture: such
// a block is skipped with a warning, and the audio is encoded.
void copy_pictures(flac_reader* reader) {
    const std::vector<unsigned char>& m = reader->metadata;
    size_t pos = 0;
    if (m.size() >= ID3V2_HEADER_BYTES && std::memcmp(m.data(), "ID3", 3) == 0) {
        const uint64_t tag = id3v2_tag_length(m.data());
        if (tag < m.size()) pos = static_cast<size_t>(tag);
    }
    static const unsigned char magic[4] = {'f', 'L', 'a', 'C'};
    while (pos + 4 <= m.size() && std::memcmp(m.data() + pos, magic, 4) != 0) ++pos;
    pos += 4;
    constexpr unsigned PICTURE_BLOCK = 6;
    bool last = false;
    while (!last && pos + 4 <= m.size()) {
        last = (m[pos] & 0x80) != 0;
        const unsigned type = m[pos] & 0x7Fu;
        const size_t length = (size_t{m[pos + 1]} << 16) | (size_t{m[pos + 2]} << 8) | m[pos + 3];
        const size_t start = pos;
        pos += 4;
        if (length > m.size() - pos) return;
        if (type == PICTURE_BLOCK &&
            !copy_flac_picture_block(reader->cfg, m.data() + pos, length, reader->name.c_str()))
            fprintf(stderr,
                    "Warning: the PICTURE block at byte %zu of \"%s\" is damaged (its fields run "
                    "past its %zu bytes); the picture is skipped\n",
                    start, reader->name.c_str(), length);
        pos += length;
    }
}

void error_callback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                    void* client) {
    flac_reader* reader = static_cast<flac_reader*>(client);
    // A frame that fails its CRC is still written: it becomes silence.
    if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH) reader->crc_mismatch = true;
    if (reader->error_pending) return;  // the first error of a frame names it
    reader->error_pending = true;
    reader->damaged = true;
    reader->error_status = status;
    reader->error_sample = reader->next_sample;
    reader->error_byte = reader->frame_end;
}

// Byte offset after the last frame decoded: where damage starts.
void note_frame_end(flac_reader* reader) {
    FLAC__uint64 byte = 0;
    if (FLAC__stream_decoder_get_decode_position(reader->decoder, &byte)) reader->frame_end = byte;
}

const char* error_text(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
        case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
            return "lost synchronisation";
        case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
            return "bad frame header";
        case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
            return "frame CRC mismatch";
        default:
            return "unreadable frame";
    }
}

void release_decoder(flac_reader* reader) {
    if (reader->decoder) {
        FLAC__stream_decoder_finish(reader->decoder);
        FLAC__stream_decoder_delete(reader->decoder);
    }
    reader->decoder = nullptr;
}

// Reports the pending damaged frame. True when the run goes on.
bool report_damage(flac_reader* reader) {
    reader->error_pending = false;
    reader->damage_confirmed = false;
    if (frontend.ignore_input_errors) {
        fprintf(stderr,
                "Warning: damaged FLAC frame in \"%s\" at sample %" PRIu64 " (byte %" PRIu64
                "): %s; replaced by silence\n",
                reader->name.c_str(), reader->error_sample, reader->error_byte,
                error_text(reader->error_status));
        return true;
    }
    fprintf(stderr,
            "Error: damaged FLAC frame in \"%s\" at sample %" PRIu64 " (byte %" PRIu64
            "): %s (--ignore-errors replaces it by silence)\n",
            reader->name.c_str(), reader->error_sample, reader->error_byte,
            error_text(reader->error_status));
    return false;
}

// Frames of another layout left out with --ignore-errors.
void report_dropped_frames(flac_reader* reader) {
    fprintf(stderr,
            "Warning: \"%s\" changes its format mid-stream: %" PRIu64
            " frames of %u Hz, %u channels, %u bits (%" PRIu64
            " samples, %.2f s) were dropped, from sample %" PRIu64
            " of its %u Hz, %u channels, %u bits\n",
            reader->name.c_str(), reader->dropped_frames, reader->other_rate,
            reader->other_channels, reader->other_bits, reader->dropped_samples,
            reader->other_rate ? static_cast<double>(reader->dropped_samples) / reader->other_rate
                               : 0.0,
            reader->other_sample, reader->rate, reader->channels, reader->bits);
}

// A stream that ends before its STREAMINFO length is damaged input: the
// run ends, unless --ignore-errors keeps what was decoded. True when the run
// goes on.
bool report_cut_short(flac_reader* reader) {
    const bool go_on = frontend.ignore_input_errors;
    fprintf(stderr,
            "%s: \"%s\" is cut short: it ends after %" PRIu64 " of its %" PRIu64 " samples%s\n",
            go_on ? "Warning" : "Error", reader->name.c_str(),
            reader->next_sample + reader->dropped_samples, reader->total_samples,
            go_on ? "" : " (--ignore-errors encodes what is there)");
    return go_on;
}

}  // namespace

bool flac_input_available() {
    return true;
}

namespace {

// The header of the stream into a fresh reader: 0, or -1 after printing why.
int start_reading(flac_reader* reader, virn_config* cfg, FILE* stream, const char* name,
                  const unsigned char* prefix, size_t prefix_length) {
    reader->cfg = cfg;
    reader->name = name ? name : "<stdin>";
    if (!cfg || !stream) return -1;
    input_stream_open(&reader->in, stream, prefix, prefix_length);
    forget_carried_tags(cfg);

    reader->decoder = FLAC__stream_decoder_new();
    if (!reader->decoder) {
        fprintf(stderr, "Error: no memory for the FLAC decoder\n");
        return -1;
    }
    FLAC__stream_decoder_set_metadata_respond(reader->decoder, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (FLAC__stream_decoder_init_stream(reader->decoder, read_callback, seek_callback,
                                         tell_callback, length_callback, eof_callback,
                                         write_callback, metadata_callback, error_callback,
                                         reader) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        fprintf(stderr, "Error: could not start the FLAC decoder for \"%s\"\n",
                reader->name.c_str());
        release_decoder(reader);
        return -1;
    }
    reader->recording = frontend.copy_input_tags;
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(reader->decoder);
    reader->recording = false;
    if (ok && reader->have_info) copy_pictures(reader);
    std::vector<unsigned char>().swap(reader->metadata);
    if (reader->read_failed) {
        fprintf(stderr, "Error reading input file\n");
        release_decoder(reader);
        return -1;
    }
    if (!ok || !reader->have_info) {
        fprintf(stderr, "Error: \"%s\" is not a FLAC stream, or its header is damaged\n",
                reader->name.c_str());
        release_decoder(reader);
        return -1;
    }
    note_frame_end(reader);
    reader->error_pending = false;  // damage before the first frame ends up in it
    reader->damaged = false;
    reader->crc_mismatch = false;
    if (reader->channels < 1 || reader->channels > 2) {
        fprintf(stderr, "Error: \"%s\" has %u channels; only mono and stereo FLAC can be encoded\n",
                reader->name.c_str(), reader->channels);
        release_decoder(reader);
        return -1;
    }
    if (reader->bits < 8 || reader->bits > 24) {
        fprintf(stderr, "Error: \"%s\" has %u-bit samples; FLAC input of 8 to 24 bits is read\n",
                reader->name.c_str(), reader->bits);
        release_decoder(reader);
        return -1;
    }
    if (reader->rate == 0) {
        fprintf(stderr,
                "Error: \"%s\" gives a sample rate of 0 Hz in its STREAMINFO block; it cannot be "
                "encoded\n",
                reader->name.c_str());
        release_decoder(reader);
        return -1;
    }
    virn_set_channel_count(cfg, static_cast<int>(reader->channels));
    virn_set_input_rate(cfg, static_cast<int>(reader->rate));
    bool count_known = reader->total_samples > 0 && reader->total_samples < UNKNOWN_SAMPLE_COUNT;
    virn_set_sample_count(
        cfg, count_known ? static_cast<uint32_t>(reader->total_samples) : UNKNOWN_SAMPLE_COUNT);
    return 0;
}

}  // namespace

int open_flac_input_with_prefix(flac_reader** opened, virn_config* cfg, FILE* stream,
                                const char* name, const unsigned char* prefix,
                                size_t prefix_length) {
    flac_reader* reader = new flac_reader;
    if (start_reading(reader, cfg, stream, name, prefix, prefix_length) != 0) {
        delete reader;
        *opened = nullptr;
        return -1;
    }
    *opened = reader;
    return 0;
}

int open_flac_input(flac_reader** opened, virn_config* cfg, FILE* stream, const char* name) {
    return open_flac_input_with_prefix(opened, cfg, stream, name, nullptr, 0);
}

int read_flac_samples(flac_reader* reader, virn_config*, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    if (!reader) return -1;
    if (!reader->decoder) return reader->ended ? 0 : -1;
    while (reader->silence_owed == 0 && reader->queue_start == reader->queue_end) {
        if (reader->ended) return 0;
        bool ok = FLAC__stream_decoder_process_single(reader->decoder);
        if (!reader->error_pending) note_frame_end(reader);
        // An error followed by a frame is a damaged frame; one followed by
        // the end is the end of a cut file.
        if (reader->error_pending && reader->damage_confirmed && !report_damage(reader)) return -1;
        if (reader->read_failed) {
            fprintf(stderr, "Error reading input file\n");
            return -1;
        }
        if (reader->format_changed) {
            fprintf(stderr,
                    "Error: \"%s\" changes its format mid-stream: after %" PRIu64
                    " samples of %u Hz, %u channels, %u bits come frames of %u Hz, %u channels, "
                    "%u bits (--ignore-errors drops such frames)\n",
                    reader->name.c_str(), reader->other_sample, reader->rate, reader->channels,
                    reader->bits, reader->other_rate, reader->other_channels, reader->other_bits);
            return -1;
        }
        FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(reader->decoder);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
            reader->ended = true;
            // Bytes that are no frame at the end: after the whole STREAMINFO
            // length they are trailing data (an ID3v1 tag, say); without a
            // length they may be a cut frame or such data, so only a warning.
            if (reader->error_pending && !reader->total_samples)
                fprintf(stderr,
                        "Warning: \"%s\" is cut short: it ends inside a frame after %" PRIu64
                        " samples\n",
                        reader->name.c_str(), reader->next_sample);
            reader->error_pending = false;
            if (reader->dropped_frames > 0) report_dropped_frames(reader);
            // The STREAMINFO length counts dropped frames too.
            if (reader->total_samples &&
                reader->next_sample + reader->dropped_samples < reader->total_samples &&
                !report_cut_short(reader))
                return -1;
        } else if (!ok) {
            fprintf(stderr, "Error: the FLAC decoder stopped in \"%s\" at sample %" PRIu64 "\n",
                    reader->name.c_str(), reader->next_sample);
            return -1;
        }
    }
    int count = 0;
    if (reader->silence_owed > 0) {
        count = reader->silence_owed < SAMPLE_BUFFER_SAMPLES
                    ? static_cast<int>(reader->silence_owed)
                    : SAMPLE_BUFFER_SAMPLES;
        std::memset(buffer[0], 0, sizeof(int32_t) * count);
        std::memset(buffer[1], 0, sizeof(int32_t) * count);
        reader->silence_owed -= static_cast<uint64_t>(count);
        return count;
    }
    size_t held = reader->queue_end - reader->queue_start;
    count = held < SAMPLE_BUFFER_SAMPLES ? static_cast<int>(held) : SAMPLE_BUFFER_SAMPLES;
    for (int ch = 0; ch < 2; ++ch)
        std::memcpy(buffer[ch], reader->queue[ch].data() + reader->queue_start,
                    sizeof(int32_t) * count);
    reader->queue_start += static_cast<size_t>(count);
    return count;
}

int flac_bits_per_sample(const flac_reader* reader) {
    return static_cast<int>(reader->bits);
}

void close_flac_input(flac_reader* reader) {
    if (!reader) return;
    release_decoder(reader);
    delete reader;
}

#else  // no libFLAC

struct flac_reader {};

// Without libFLAC the same functions exist as stubs, so callers need no conditional code of their
// own.
bool flac_input_available() {
    return false;
}

int open_flac_input_with_prefix(flac_reader** opened, virn_config*, FILE*, const char*,
                                const unsigned char*, size_t) {
    fprintf(stderr, "Error: virn was built without FLAC support\n");
    *opened = nullptr;
    return -1;
}

int open_flac_input(flac_reader** opened, virn_config* cfg, FILE* stream, const char* name) {
    return open_flac_input_with_prefix(opened, cfg, stream, name, nullptr, 0);
}

int read_flac_samples(flac_reader*, virn_config*, int32_t[2][SAMPLE_BUFFER_SAMPLES]) {
    return -1;
}

int flac_bits_per_sample(const flac_reader*) {
    return 16;
}

void close_flac_input(flac_reader*) {}

#endif
