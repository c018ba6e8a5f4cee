// SPDX-License-Identifier: BSD-2-Clause
// MPEG audio input and the decode mode with its WAVE writer.
#include "mpeg_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "byte_order.h"
#include "input_reader.h"
#include "mpeg/frame.h"
#include "progress.h"

namespace {

// Samples the decoder adds in front of the audio: the Layer III synthesis and
// hybrid filterbank delay, and the Layer I/II synthesis delay.
constexpr int LAYER3_DECODER_DELAY = 529;
constexpr int LAYER12_DECODER_DELAY = 241;

// Bytes read from the input per decode call while reading frames, and while
// looking for the first header.
constexpr int READ_PIECE_BYTES = 1024;
constexpr int HEADER_PIECE_BYTES = 100;

// Largest data length a WAVE header can carry with its RIFF length.
constexpr uint32_t WAVE_DATA_LIMIT = 0xFFFFFFD0u;
// Data length of the first header, before the real length is known.
constexpr uint32_t WAVE_DATA_PLACEHOLDER = 0x7FFFFFFFu;

}  // namespace

bool plausible_mpeg_header(const unsigned char b[4]) {
    return virn::mpeg_header_plausible(virn::mpeg_header_word(b));
}

namespace {

// Skips length bytes: a seek, or reading and discarding in pieces where the
// stream cannot seek. A negative length can only be a seek.
void skip_stream_bytes(FILE* stream, long length) {
    if (fseek(stream, length, SEEK_CUR) == 0) return;
    clearerr(stream);
    if (length < 0) {
        fprintf(stderr,
                "fskip problem: Mostly the return status of functions is not evaluate so it is "
                "more secure to polute <stderr>.\n");
        return;
    }
    unsigned char piece[4096];
    while (length > 0) {
        size_t want =
            length < static_cast<long>(sizeof piece) ? static_cast<size_t>(length) : sizeof piece;
        size_t got = fread(piece, 1, want, stream);
        if (got != want) return;
        length -= static_cast<long>(got);
    }
}

bool host_is_little_endian() {
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

const char* input_description(const virn_config* cfg, char* text, size_t size) {
    switch (frontend.kind) {
        case INPUT_MP1:
        case INPUT_MP2:
        case INPUT_MP3: {
            const char* layer = frontend.kind == INPUT_MP3   ? "III"
                                : frontend.kind == INPUT_MP2 ? "II"
                                                             : "I";
            snprintf(text, size, "MPEG-%u%s Layer %s",
                     static_cast<unsigned>(2 - virn_get_version_flag(cfg)),
                     virn_get_output_rate(cfg) < 16000 ? ".5" : "", layer);
            return text;
        }
        case INPUT_RAW:
            return "raw PCM data";
        case INPUT_WAVE:
            return "Microsoft WAVE";
        case INPUT_AIFF:
            return "SGI/Apple AIFF";
        default:
            return "unknown";
    }
}

// A delay plus the decoder's own, within 0..INT_MAX whatever is given.
int bounded_skip(int given, int decoder_delay) {
    long long skip = static_cast<long long>(given) + decoder_delay;
    if (skip < 0) return 0;
    return skip > INT_MAX ? INT_MAX : static_cast<int>(skip);
}

// Samples at the start of the decoded audio that are delay, not signal.
// The layer is the first decoded frame's (frontend.kind is set from it).
int samples_to_skip(const virn_config* cfg, int skip_given) {
    switch (frontend.kind) {
        case INPUT_MP3:
            // A given 0 counts as none.
            if (skip_given != 0) return bounded_skip(skip_given, LAYER3_DECODER_DELAY);
            if (frontend.input_encoder_delay >= 0)
                return bounded_skip(frontend.input_encoder_delay, LAYER3_DECODER_DELAY);
            return bounded_skip(virn_get_encoder_delay(cfg), LAYER3_DECODER_DELAY);
        case INPUT_MP2:
        case INPUT_MP1:
            return bounded_skip(skip_given, LAYER12_DECODER_DELAY);
        default:
            return 0;
    }
}

// Where the signal ends in the decoded audio, counted from its first
// sample, -1 when unknown: a header frame with the frame count and padding
// gives it; the decoder's delay shifts it as it shifts the start.
long long decoded_signal_end(const mpeg_reader& reader) {
    const bool mpeg =
        frontend.kind == INPUT_MP1 || frontend.kind == INPUT_MP2 || frontend.kind == INPUT_MP3;
    if (!mpeg || reader.tag_frame_count < 1 || frontend.input_encoder_padding < 0) return -1;
    const int decoder_delay =
        frontend.kind == INPUT_MP3 ? LAYER3_DECODER_DELAY : LAYER12_DECODER_DELAY;
    const long long end =
        static_cast<long long>(reader.tag_frame_count) * reader.tag_frame_samples -
        frontend.input_encoder_padding + decoder_delay;
    return end > 0 ? end : 0;
}

// The decoder's messages, printed as they come; each reports damage that
// it concealed.
void print_decoder_message(void* reader, const char* message) {
    fputs(message, stderr);
    static_cast<mpeg_reader*>(reader)->damage_pending = true;
}

// At the end of the input: the frames with damage, concealed by the decoder
// with silence of their length. They end the run unless --ignore-errors is
// given, as damage in any input does. False when the run ends.
bool report_concealed_damage(const mpeg_reader* reader) {
    const int damaged_frames = reader->damaged_frames;
    if (damaged_frames == 0) return true;
    const char* name = reader->name.c_str();
    if (frontend.ignore_input_errors) {
        fprintf(stderr, "Warning: \"%s\" is damaged: %d frame%s concealed with silence\n", name,
                damaged_frames, damaged_frames == 1 ? "" : "s");
        return true;
    }
    fprintf(stderr,
            "Error: \"%s\" is damaged: %d frame%s concealed with silence (--ignore-errors "
            "keeps the output)\n",
            name, damaged_frames, damaged_frames == 1 ? "" : "s");
    return false;
}

// Two headers of one stream: the same version, layer, rate and channel count.
bool same_mpeg_stream(const unsigned char* a, const unsigned char* b) {
    if (!plausible_mpeg_header(b)) return false;
    if ((a[1] & 0xFE) != (b[1] & 0xFE) || (a[2] & 0x0C) != (b[2] & 0x0C)) return false;
    return ((a[3] >> 6) == 3) == ((b[3] >> 6) == 3);
}

// The decoded samples on their way out: interleaved 16-bit PCM gathered
// into pieces of 64 KiB, so that a file takes one write per piece rather
// than one per frame.
struct pcm_writer {
    FILE* output;
    bool swap;  // the file's byte order is not the machine's
    size_t used;
    int16_t pcm[32768];
};

bool flush_pcm(pcm_writer* w) {
    const size_t bytes = w->used * sizeof w->pcm[0];
    w->used = 0;
    return bytes == 0 || fwrite(w->pcm, 1, bytes, w->output) == bytes;
}

// Samples [first, last) of each channel, interleaved; false on a failed write.
bool write_pcm(pcm_writer* w, const int16_t samples[2][SAMPLE_BUFFER_SAMPLES], int first, int last,
               int channels) {
    const size_t room = sizeof w->pcm / sizeof w->pcm[0];
    while (first < last) {
        if (w->used + static_cast<size_t>(channels) > room && !flush_pcm(w)) return false;
        const int n = std::min(last - first, static_cast<int>((room - w->used) / channels));
        int16_t* to = w->pcm + w->used;
        if (channels == 2) {
            for (int i = 0; i < n; ++i) {
                to[2 * i] = samples[0][first + i];
                to[2 * i + 1] = samples[1][first + i];
            }
        } else {
            memcpy(to, samples[0] + first, static_cast<size_t>(n) * sizeof to[0]);
        }
        if (w->swap)
            for (int i = 0; i < n * channels; ++i)
                to[i] = static_cast<int16_t>(__builtin_bswap16(static_cast<uint16_t>(to[i])));
        w->used += static_cast<size_t>(n * channels);
        first += n;
    }
    return true;
}

}  // namespace

input_kind mpeg_kind_of_header(const unsigned char header[4]) {
    switch ((header[1] >> 1) & 3) {
        case 3:
            return INPUT_MP1;
        case 2:
            return INPUT_MP2;
        default:
            return INPUT_MP3;
    }
}

int open_mpeg_input(mpeg_reader* reader, FILE* stream, const char* name) {
    *reader = mpeg_reader{};
    mp3_stream_info* info = &reader->info;
    reader->name = !name || strcmp(name, "-") == 0 ? "<stdin>" : name;
    // For decode calls whose samples are not kept (the header search
    // returns none).
    int16_t scratch_left[SAMPLE_BUFFER_SAMPLES];
    int16_t scratch_right[SAMPLE_BUFFER_SAMPLES];
    frontend.input_encoder_delay = -1;
    frontend.input_encoder_padding = -1;
    virn_decode_init();
    virn_decoder_set_message_callback(virn_decoder_default(), print_decoder_message, reader);

    std::vector<unsigned char> window;
    size_t at = 0;  // first byte of window still to be searched
    bool at_end = false;
    // Makes at least want bytes available from at; false at the end.
    auto fill = [&](size_t want) {
        while (window.size() - at < want && !at_end) {
            unsigned char piece[HEADER_PIECE_BYTES];
            size_t got = fread(piece, 1, sizeof piece, stream);
            if (got == 0) at_end = true;
            window.insert(window.end(), piece, piece + got);
        }
        return window.size() - at >= want;
    };

    if (!fill(4)) return -1;
    if (window[0] == 'A' && window[1] == 'i' && window[2] == 'D' && window[3] == 1) {
        if (!fill(6)) return -1;
        int length = window[4] | (window[5] << 8);
        fprintf(stderr, "Album ID found.  length=%i \n", length);
        // The length counts the block's six bytes.
        if (static_cast<size_t>(length) <= window.size()) {
            at = static_cast<size_t>(length);
        } else {
            skip_stream_bytes(stream, static_cast<long>(length - window.size()));
            window.clear();
        }
    }
    // ID3v2 tags in front, one after the other, by their size.
    for (;;) {
        if (!fill(10)) break;
        long size = virn::id3v2_tag_bytes(&window[at]);
        if (size <= 0) break;
        long queued = static_cast<long>(window.size() - at);
        if (size <= queued) {
            at += static_cast<size_t>(size);
        } else {
            skip_stream_bytes(stream, size - queued);
            window.clear();
            at = 0;
        }
    }

    // The first header that another header of the stream confirms.
    for (;;) {
        if (!fill(4)) return -1;
        if (!plausible_mpeg_header(&window[at])) {
            ++at;
            if (at > 65536) {
                window.erase(window.begin(), window.begin() + static_cast<long>(at));
                at = 0;
            }
            continue;
        }
        int length = virn::mpeg_header_frame_bytes(virn::mpeg_header_word(&window[at]));
        if (length > 0 && fill(static_cast<size_t>(length) + 4) &&
            same_mpeg_stream(&window[at], &window[at + static_cast<size_t>(length)]))
            break;
        // Free format: the decoder finds the length by the next header.
        if (length == 0) break;
        // The last frame of a short input ends at the end.
        if (length > 0 && at_end && window.size() - at == static_cast<size_t>(length)) break;
        ++at;
    }

    // The first frame decides the layer, and so the delays: junk in front
    // or the file's name may have said another.
    frontend.kind = mpeg_kind_of_header(&window[at]);
    virn_decoder* dec = virn_decoder_default();
    int r = virn_decode_frame_headers_delay(
        &window[at], static_cast<int>(window.size() - at), scratch_left, scratch_right, info,
        &frontend.input_encoder_delay, &frontend.input_encoder_padding);
    if (r == VIRN_ERR_INVALID) return -1;
    while (!info->header_seen) {
        unsigned char piece[HEADER_PIECE_BYTES];
        size_t got = fread(piece, 1, sizeof piece, stream);
        if (got == 0) {
            virn_decoder_end_input(dec);
            r = virn_decode_frame_headers_delay(nullptr, 0, scratch_left, scratch_right, info,
                                                &frontend.input_encoder_delay,
                                                &frontend.input_encoder_padding);
            if (!info->header_seen) return -1;
            break;
        }
        if (virn_decode_frame_headers_delay(piece, static_cast<int>(got), scratch_left,
                                            scratch_right, info, &frontend.input_encoder_delay,
                                            &frontend.input_encoder_padding) == VIRN_ERR_INVALID)
            return -1;
    }

    if (info->bitrate_kbps == 0) fprintf(stderr, "Input file is freeformat.\n");
    reader->tag_frame_count = info->total_frames > 0 ? info->total_frames : 0;
    reader->tag_frame_samples = info->samples_per_frame;
    if (info->total_frames < 1) info->total_samples = -1;  // 0xFFFFFFFF: unknown
    return 0;
}

int read_mpeg_samples(mpeg_reader* reader, virn_config* cfg, FILE* stream,
                      int16_t left[SAMPLE_BUFFER_SAMPLES], int16_t right[SAMPLE_BUFFER_SAMPLES]) {
    unsigned char piece[READ_PIECE_BYTES];
    int count = reader->format_changed
                    ? -1
                    : virn_decode_frame_headers(nullptr, 0, left, right, &reader->info);
    while (count == 0) {
        size_t got = reader->ended ? 0 : fread(piece, 1, sizeof piece, stream);
        if (got == 0) {
            // End of the file: what is still queued may hold more frames,
            // the last one confirmed by the end.
            reader->ended = true;
            virn_decoder_end_input(virn_decoder_default());
            count = virn_decode_frame_headers(nullptr, 0, left, right, &reader->info);
            if (count < 1) {
                if (!report_concealed_damage(reader)) {
                    reader->damaged_frames = 0;  // reported once
                    return -1;
                }
                reader->damaged_frames = 0;
                count = -1;
            }
            break;
        }
        count = virn_decode_frame_headers(piece, static_cast<int>(got), left, right, &reader->info);
    }
    if (count > 0 && reader->damage_pending) {
        reader->damage_pending = false;
        ++reader->damaged_frames;
    }
    if (count < 0) {
        memset(left, 0, SAMPLE_BUFFER_SAMPLES * sizeof left[0]);
        memset(right, 0, SAMPLE_BUFFER_SAMPLES * sizeof right[0]);
        return 0;
    }
    if (count > SAMPLE_BUFFER_SAMPLES) count = SAMPLE_BUFFER_SAMPLES;
    // The decoder fills only the left array for a mono frame; a right array
    // left over from an earlier stereo frame must not pass as audio.
    if (reader->info.channels == 1) memset(right, 0, static_cast<size_t>(count) * sizeof right[0]);

    const bool channels_changed = reader->info.channels != virn_get_channel_count(cfg);
    const bool rate_changed = reader->info.sample_rate != virn_get_input_rate(cfg);
    if (virn_get_decode_mode(cfg) && (channels_changed || rate_changed)) {
        // The WAVE header holds the first format: the file ends before the
        // frames of another one.
        fprintf(stderr, "Error: %s has changed in %s - the output ends before the change\n",
                channels_changed ? "number of channels" : "sample frequency", "MP3 file");
        reader->format_changed = true;
        memset(left, 0, SAMPLE_BUFFER_SAMPLES * sizeof left[0]);
        memset(right, 0, SAMPLE_BUFFER_SAMPLES * sizeof right[0]);
        return 0;
    }
    if (channels_changed)
        fprintf(stderr, "Error: number of channels has changed in %s - not supported\n",
                "MP3 file");
    if (rate_changed)
        fprintf(stderr, "Error: sample frequency has changed in %s - not supported\n", "MP3 file");
    return count;
}

int write_wave_header(FILE* stream, uint32_t data_length, int sample_rate, int channels, int bits) {
    const uint32_t bytes_per_sample = static_cast<uint32_t>((bits + 7) / 8);
    unsigned char h[WAVE_HEADER_BYTES];
    memcpy(h, "RIFF", 4);
    put_le32(h + 4, data_length + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_le32(h + 16, 16);
    put_le16(h + 20, 1);  // PCM
    put_le16(h + 22, static_cast<uint32_t>(channels));
    put_le32(h + 24, static_cast<uint32_t>(sample_rate));
    put_le32(h + 28, static_cast<uint32_t>(sample_rate) * static_cast<uint32_t>(channels) *
                         bytes_per_sample);
    put_le16(h + 32, static_cast<uint32_t>(channels) * bytes_per_sample);
    put_le16(h + 34, static_cast<uint32_t>(bits));
    memcpy(h + 36, "data", 4);
    put_le32(h + 40, data_length);
    if (fwrite(h, 1, sizeof h, stream) != sizeof h) return -1;
    return ferror(stream) ? -1 : 0;
}

int decode_file(virn_config* cfg, input_reader* in, FILE* output, int skip_given,
                const std::string& input_name, const std::string& output_name) {
    int16_t samples[2][SAMPLE_BUFFER_SAMPLES];

    const int channels = virn_get_channel_count(cfg) == 1 ? 1 : 2;
    const bool talk = frontend.quiet_level < 10;
    const char* out_text = output_name == "-" ? "<stdout>" : output_name.c_str();
    if (talk) {
        const char* in = input_name == "-" ? "<stdin>" : input_name.c_str();
        fprintf(stderr, "\rinput:  %s%s(%g kHz, %i channel%s, ", in,
                strlen(in) > 26 ? "\n\t" : "  ", virn_get_input_rate(cfg) * 0.001,
                virn_get_channel_count(cfg), virn_get_channel_count(cfg) == 1 ? "" : "s");
    }

    int skip = samples_to_skip(cfg, skip_given);
    // The MPEG input's description gives the progress line; another input's
    // is made up here.
    const bool mpeg_input =
        frontend.kind == INPUT_MP1 || frontend.kind == INPUT_MP2 || frontend.kind == INPUT_MP3;
    mpeg_reader other;
    mpeg_reader* reader = mpeg_input && in->state ? static_cast<mpeg_reader*>(in->state) : &other;
    mp3_stream_info& mpeg_info = reader->info;
    if (!mpeg_input) {
        mpeg_info.total_samples = static_cast<int>(virn_get_sample_count(cfg));
        mpeg_info.samples_per_frame = SAMPLE_BUFFER_SAMPLES;
    }
    if (talk) {
        char text[64];
        fputs(input_description(cfg, text, sizeof text), stderr);
        fprintf(stderr, ")\noutput: %s%s(16 bit, Microsoft WAVE)\n", out_text,
                strlen(out_text) > 45 ? "\n\t" : "  ");
        if (skip > 0)
            fprintf(stderr, "skipping initial %i samples (encoder+decoder delay)\n", skip);
    }

    bool failed = false;
    if (!frontend.no_wave_header && write_wave_header(output, WAVE_DATA_PLACEHOLDER,
                                                      virn_get_input_rate(cfg), channels, 16) != 0)
        failed = true;

    // Samples written, and where in the decoded audio the signal ends.
    double total = 0;
    const long long signal_end = decoded_signal_end(*reader);
    long long decoded = 0;
    const unsigned frame_size =
        mpeg_info.samples_per_frame > 0 ? static_cast<unsigned>(mpeg_info.samples_per_frame) : 1u;
    mpeg_info.total_frames =
        static_cast<int>(static_cast<unsigned>(mpeg_info.total_samples) / frame_size);

    // With a WAVE header the samples are little-endian; headerless they go
    // out in the machine's order, or the other one with -x.
    const bool little_endian =
        frontend.no_wave_header ? host_is_little_endian() != frontend.swap_input_bytes : true;
    pcm_writer writer;
    writer.output = output;
    writer.swap = little_endian != host_is_little_endian();
    writer.used = 0;
    bool input_failed = false;
    while (!failed) {
        int n = input_read16(in, cfg, samples);
        input_failed = n < 0;
        if (n <= 0) break;
        if (n > SAMPLE_BUFFER_SAMPLES) n = SAMPLE_BUFFER_SAMPLES;
        mpeg_info.frame_number += static_cast<int>(static_cast<unsigned>(n) / frame_size);
        if (frontend.quiet_level <= 0) decode_progress_show(&mpeg_info);

        int first = skip < n ? skip : n;
        skip -= first;
        // The encoder's padding at the end is no signal either.
        int last = n;
        if (signal_end >= 0 && decoded + n > signal_end)
            last = static_cast<int>(std::max<long long>(signal_end - decoded, first));
        decoded += n;
        total += last - first;
        if (!write_pcm(&writer, samples, first, last, channels)) failed = true;
    }
    if (!failed && !flush_pcm(&writer)) failed = true;

    uint32_t data_length;
    if (total <= 0) {
        if (talk && !failed) fprintf(stderr, "WAVE file contains 0 PCM samples\n");
        data_length = 0;
    } else if (total > WAVE_DATA_LIMIT / (2u * static_cast<unsigned>(channels))) {
        if (talk && !failed)
            fprintf(stderr, "Very huge WAVE file, can't set filesize accordingly\n");
        data_length = WAVE_DATA_LIMIT;
    } else {
        data_length = static_cast<uint32_t>(total * channels * 2);
    }
    if (!failed && fflush(output) != 0) failed = true;
    if (!failed && !frontend.no_wave_header) {
        // A pipe cannot be rewound and keeps the placeholder length; a file
        // that cannot be is a failure.
        struct stat info;
        bool regular = fstat(fileno(output), &info) == 0 && S_ISREG(info.st_mode);
        if (fseek(output, 0, SEEK_SET) == 0) {
            if (write_wave_header(output, data_length, virn_get_input_rate(cfg), channels, 16) != 0)
                failed = true;
        } else if (regular) {
            failed = true;
        }
        clearerr(output);
    }
    if (output == stdout) {
        if (fflush(output) != 0) failed = true;
    } else if (fclose(output) != 0) {
        failed = true;
    }
    decode_progress_finish();
    if (failed) {
        fprintf(stderr, "Error writing %s\n", out_text);
        return 1;
    }
    if (input_failed) return 1;
    if (reader->format_changed) {
        fprintf(stderr, "%s is kept: a complete WAVE file of the audio before the change\n",
                out_text);
        return DECODE_ENDED_EARLY;
    }
    return 0;
}

void close_mpeg_input(mpeg_reader*) {
    virn_decoder_set_message_callback(virn_decoder_default(), nullptr, nullptr);
}
