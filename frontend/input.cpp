// SPDX-License-Identifier: BSD-2-Clause
// The kind of an input and the dispatch to its reader.
#include "input.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "flac_input.h"
#include "input_stream.h"
#include "mpeg_input.h"
#include "ogg_input.h"
#include "pcm_input.h"
#include "platform.h"

namespace {

bool is_mpeg_kind(input_kind kind) {
    return kind == INPUT_MP1 || kind == INPUT_MP2 || kind == INPUT_MP3;
}

// 16-bit samples from a reader of wider ones: the top 16 bits.
int read_wide_as16(input_reader* in, virn_config* cfg, int16_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    int32_t wide[2][SAMPLE_BUFFER_SAMPLES];
    int count = in->functions->read(in, cfg, wide);
    for (int i = 0; i < count; ++i) {
        buffer[0][i] = static_cast<int16_t>(wide[0][i] >> 16);
        buffer[1][i] = static_cast<int16_t>(wide[1][i] >> 16);
    }
    return count;
}

void close_nothing(input_reader*) {}

int read_pcm(input_reader* in, virn_config* cfg, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    return read_pcm_frame(in, cfg, buffer);
}

// A FLAC or Ogg read counted; those readers report their errors
// themselves, and the run ends here.
int counted(input_reader* in, int count) {
    if (count < 0) {
        input_fatal(1);
        return -1;
    }
    in->samples_read_total += static_cast<uint32_t>(count);
    return count;
}

int read_flac(input_reader* in, virn_config* cfg, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    return counted(in, read_flac_samples(static_cast<flac_reader*>(in->state), cfg, buffer));
}

int read_ogg(input_reader* in, virn_config* cfg, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    return counted(in, read_ogg_samples(static_cast<ogg_reader*>(in->state), cfg, buffer));
}

void close_flac(input_reader* in) {
    close_flac_input(static_cast<flac_reader*>(in->state));
    in->state = nullptr;
}

void close_ogg(input_reader* in) {
    close_ogg_input(static_cast<ogg_reader*>(in->state));
    in->state = nullptr;
}

// One decoded frame of 16-bit samples.
int read_mpeg16(input_reader* in, virn_config* cfg, int16_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    int count = read_mpeg_samples(static_cast<mpeg_reader*>(in->state), cfg, in->stream, buffer[0],
                                  buffer[1]);
    if (count < 0) return -1;
    if (virn_get_sample_count(cfg) != UNKNOWN_SAMPLE_COUNT)
        in->samples_read_total += static_cast<uint32_t>(count);
    return count;
}

// The same frame's samples at the top of 32 bits.
int read_mpeg(input_reader* in, virn_config* cfg, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    int16_t samples[2][SAMPLE_BUFFER_SAMPLES];
    int count = read_mpeg16(in, cfg, samples);
    for (int i = 0; i < count; ++i) {
        buffer[0][i] = samples[0][i] * 65536;
        buffer[1][i] = samples[1][i] * 65536;
    }
    return count;
}

void close_mpeg(input_reader* in) {
    mpeg_reader* reader = static_cast<mpeg_reader*>(in->state);
    close_mpeg_input(reader);
    delete reader;
    in->state = nullptr;
}

constexpr input_reader_functions PCM_READER = {read_pcm, read_wide_as16, close_nothing};
constexpr input_reader_functions MPEG_READER = {read_mpeg, read_mpeg16, close_mpeg};
constexpr input_reader_functions FLAC_READER = {read_flac, read_wide_as16, close_flac};
constexpr input_reader_functions OGG_READER = {read_ogg, read_wide_as16, close_ogg};

}  // namespace

const input_reader_functions* input_functions_of(input_kind kind) {
    if (is_mpeg_kind(kind)) return &MPEG_READER;
    if (kind == INPUT_FLAC) return &FLAC_READER;
    if (kind == INPUT_OGG) return &OGG_READER;
    return &PCM_READER;
}

namespace {

// The program reads one input at a time.
input_reader the_input;

}  // namespace

input_kind input_kind_from_name(const char* name) {
    size_t length = strlen(name);
    if (length > 5 && strcasecmp(name + length - 5, ".flac") == 0) return INPUT_FLAC;
    if (length <= 3) return INPUT_UNKNOWN;
    const char* ext = name + length - 4;
    if (strcasecmp(ext, ".mpg") == 0 || strcasecmp(ext, ".mp1") == 0) return INPUT_MP1;
    if (strcasecmp(ext, ".mp2") == 0) return INPUT_MP2;
    if (strcasecmp(ext, ".mp3") == 0) return INPUT_MP3;
    if (strcasecmp(ext, ".wav") == 0) return INPUT_WAVE;
    if (strcasecmp(ext, ".aif") == 0) return INPUT_AIFF;
    if (strcasecmp(ext, ".raw") == 0) return INPUT_RAW;
    if (strcasecmp(ext, ".ogg") == 0 || strcasecmp(ext, ".oga") == 0) return INPUT_OGG;
    return INPUT_UNKNOWN;
}

namespace {

// Bytes of the kind detection: enough for a WAVE header's format tag.
constexpr size_t HEAD_BYTES = 22;

// The kind the first got bytes of an input give (after: the 4 bytes that
// follow an ID3v2 tag at its start, when head holds one), else the kind of
// its name.
input_kind kind_of_bytes(const unsigned char* head, size_t got, const unsigned char after[4],
                         input_kind by_name) {
    if (got >= 4 && (memcmp(head, "RIFF", 4) == 0 || memcmp(head, "FORM", 4) == 0)) {
        // The header parser takes it from here, except for MPEG audio in a
        // RIFF wrapper (format tag 0x50 or 0x55 first), which the MPEG
        // reader finds by its frame headers.
        bool mpeg_in_riff = got >= HEAD_BYTES && memcmp(head + 8, "WAVEfmt ", 8) == 0 &&
                            (head[20] == 0x50 || head[20] == 0x55) && head[21] == 0;
        if (mpeg_in_riff) return is_mpeg_kind(by_name) ? by_name : INPUT_MP3;
        return INPUT_UNKNOWN;
    }
    if (got >= 4 && memcmp(head, "fLaC", 4) == 0) return INPUT_FLAC;
    if (got >= 4 && memcmp(head, "OggS", 4) == 0) return INPUT_OGG;
    if (got >= ID3V2_HEADER_BYTES && memcmp(head, "ID3", 3) == 0) {
        // An ID3v2 tag: FLAC or MPEG audio follows.
        if (memcmp(after, "fLaC", 4) == 0) return INPUT_FLAC;
        if (plausible_mpeg_header(after)) return mpeg_kind_of_header(after);
        return by_name == INPUT_MP1 || by_name == INPUT_MP2 ? by_name : INPUT_MP3;
    }
    if (got >= 4 && plausible_mpeg_header(head)) return mpeg_kind_of_header(head);
    return by_name != INPUT_WAVE && by_name != INPUT_AIFF ? by_name : INPUT_UNKNOWN;
}

// The kind of a stream that cannot seek (a pipe), judged as detect_input_kind
// judges a file: the bytes looked at (an ID3v2 tag at the start included)
// are kept in *taken, for a replay stream to hand back.
input_kind detect_pipe_kind(FILE* stream, const char* name, std::vector<unsigned char>* taken) {
    const input_kind by_name = input_kind_from_name(name);
    taken->assign(HEAD_BYTES, 0);
    taken->resize(fread(taken->data(), 1, HEAD_BYTES, stream));
    if (by_name == INPUT_RAW) return INPUT_RAW;
    unsigned char after[4] = {};
    const size_t got = taken->size();
    if (got >= ID3V2_HEADER_BYTES && memcmp(taken->data(), "ID3", 3) == 0) {
        const uint64_t tag = id3v2_tag_length(taken->data());
        // Read up to the tag's end and 4 bytes further, in pieces, so that
        // a forged size costs no more memory than the pipe holds.
        while (taken->size() < tag + sizeof after) {
            const size_t have = taken->size();
            const uint64_t left = tag + sizeof after - have;
            const size_t piece = left < 65536 ? static_cast<size_t>(left) : 65536;
            taken->resize(have + piece);
            const size_t read = fread(taken->data() + have, 1, piece, stream);
            taken->resize(have + read);
            if (read < piece) break;
        }
        if (taken->size() >= tag + sizeof after) memcpy(after, taken->data() + tag, sizeof after);
    }
    clearerr(stream);
    return kind_of_bytes(taken->data(), got, after, by_name);
}

}  // namespace

input_kind detect_input_kind(FILE* stream, const char* name) {
    const input_kind by_name = input_kind_from_name(name);
    if (by_name == INPUT_RAW) return INPUT_RAW;  // a .raw file is raw, whatever its bytes
    long start = ftell(stream);
    if (start < 0) {
        clearerr(stream);
        return by_name == INPUT_FLAC || by_name == INPUT_OGG ? by_name : INPUT_UNKNOWN;
    }
    unsigned char head[HEAD_BYTES] = {};
    size_t got = fread(head, 1, sizeof head, stream);
    unsigned char after[4] = {};
    if (got >= ID3V2_HEADER_BYTES && memcmp(head, "ID3", 3) == 0) {
        const uint64_t tag = id3v2_tag_length(head);
        if (fseeko(stream, static_cast<off_t>(start) + static_cast<off_t>(tag), SEEK_SET) != 0 ||
            fread(after, 1, sizeof after, stream) != sizeof after)
            memset(after, 0, sizeof after);
    }
    input_kind kind = kind_of_bytes(head, got, after, by_name);
    clearerr(stream);
    if (fseek(stream, start, SEEK_SET) != 0) clearerr(stream);
    return kind;
}

FILE* open_input_file(virn_config* cfg, const char* name) {
    // A reader left open by an earlier input is released (its stream is
    // its owner's).
    if (the_input.functions) the_input.functions->close(&the_input);
    the_input.functions = nullptr;
    the_input.count_exact_samples = false;
    the_input.samples_read_total = 0;
    the_input.bit_width = frontend.raw_bit_width;
    the_input.is_float = false;
    virn_set_sample_count(cfg, UNKNOWN_SAMPLE_COUNT);
    bool from_stdin = strcmp(name, "-") == 0;
    // The name the messages give the input.
    const char* shown = from_stdin ? "<stdin>" : name;
    FILE* stream = nullptr;
    if (from_stdin) {
        stream = stdin;
        set_binary_mode(stdin);
    } else {
        stream = fopen(name, "rb");
        if (!stream) {
            input_report("Could not find \"%s\".\n", name);
            input_fatal(1);
            return nullptr;
        }
    }
    auto give_up = [&]() -> FILE* {
        if (the_input.functions) the_input.functions->close(&the_input);
        the_input.functions = nullptr;
        if (stream != stdin) fclose(stream);
        the_input.stream = nullptr;
        return nullptr;
    };
    struct stat opened;
    if (fstat(fileno(stream), &opened) == 0 && S_ISDIR(opened.st_mode)) {
        input_report("Error: \"%s\" is a directory, not an audio file\n", shown);
        input_fatal(1);
        return give_up();
    }
    the_input.stream = stream;
    // No forced kind: the file's own first bytes, then its name, decide. A
    // pipe cannot be read twice: the bytes looked at are handed back by a
    // replay stream, which every reader then reads as the pipe itself.
    if (frontend.kind == INPUT_UNKNOWN) {
        if (ftell(stream) >= 0) {
            frontend.kind = detect_input_kind(stream, name);
        } else {
            clearerr(stream);
            std::vector<unsigned char> taken;
            frontend.kind = detect_pipe_kind(stream, name, &taken);
            FILE* replay = open_replay_stream(stream, taken.data(), taken.size(), !from_stdin);
            if (!replay) {
                input_report("Error: no memory to read \"%s\"\n", shown);
                input_fatal(1);
                return give_up();
            }
            stream = replay;
            the_input.stream = stream;
        }
    }

    switch (frontend.kind) {
        case INPUT_MP1:
        case INPUT_MP2:
        case INPUT_MP3: {
            mpeg_reader* mpeg = new mpeg_reader;
            the_input.state = mpeg;
            the_input.functions = &MPEG_READER;  // so that give_up releases it
            const mp3_stream_info& mpeg_info = mpeg->info;
            if (open_mpeg_input(mpeg, stream, shown) != 0) {
                input_report("%s: no MPEG audio found\n", shown);
                input_report("Error reading headers in mp3 input file %s.\n", shown);
                input_fatal(1);
                return give_up();
            }
            if (virn_set_channel_count(cfg, mpeg_info.channels) != VIRN_OK) {
                input_report("Unsupported number of channels: %d\n", mpeg_info.channels);
                input_fatal(1);
                return give_up();
            }
            virn_set_input_rate(cfg, mpeg_info.sample_rate);
            virn_set_sample_count(cfg, static_cast<uint32_t>(mpeg_info.total_samples));
            break;
        }
        case INPUT_FLAC: {
            flac_reader* flac = nullptr;
            if (open_flac_input(&flac, cfg, stream, shown) != 0) {
                input_fatal(1);
                return give_up();
            }
            the_input.state = flac;
            the_input.bit_width = flac_bits_per_sample(flac);
            break;
        }
        case INPUT_OGG: {
            ogg_reader* ogg = nullptr;
            if (open_ogg_input(&ogg, cfg, stream, shown) != 0) {
                input_fatal(1);
                return give_up();
            }
            the_input.state = ogg;
            the_input.bit_width = 32;
            break;
        }
        case INPUT_RAW:
            break;
        default:
            if (parse_file_header(&the_input, cfg, stream) != 0) return give_up();
            break;
    }
    if (frontend.kind == INPUT_RAW)
        input_report("Assuming raw pcm input file%s",
                     frontend.swap_input_bytes ? " : Forcing byte-swapping\n" : "\n");

    if (virn_get_sample_count(cfg) == UNKNOWN_SAMPLE_COUNT && !from_stdin &&
        frontend.kind != INPUT_FLAC && frontend.kind != INPUT_OGG) {
        // Estimate from the file size, assuming 16-bit samples.
        struct stat info;
        if (fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode)) {
            uint64_t size = static_cast<uint64_t>(info.st_size);
            if (is_mpeg_kind(frontend.kind)) {
                mp3_stream_info& mpeg_info = static_cast<mpeg_reader*>(the_input.state)->info;
                // From the bitrate: bytes to seconds to samples.
                if (mpeg_info.bitrate_kbps >= 1) {
                    double seconds = static_cast<double>(size) * 8.0 /
                                     (1000.0 * static_cast<double>(mpeg_info.bitrate_kbps));
                    double count = seconds * virn_get_input_rate(cfg);
                    uint32_t estimate =
                        count < 4294967295.0 ? static_cast<uint32_t>(count) : UNKNOWN_SAMPLE_COUNT;
                    virn_set_sample_count(cfg, estimate);
                    mpeg_info.total_samples = static_cast<int>(estimate);
                }
            } else {
                uint64_t count = size / (2u * static_cast<unsigned>(virn_get_channel_count(cfg)));
                virn_set_sample_count(cfg, static_cast<uint32_t>(count));
            }
        }
    }
    the_input.functions = input_functions_of(frontend.kind);
    return stream;
}

input_reader* open_input() {
    return &the_input;
}

mpeg_reader* open_mpeg_reader() {
    return the_input.functions == &MPEG_READER ? static_cast<mpeg_reader*>(the_input.state)
                                               : nullptr;
}

int close_input() {
    if (the_input.functions) the_input.functions->close(&the_input);
    the_input.functions = nullptr;
    FILE* stream = the_input.stream;
    the_input.stream = nullptr;
    return stream ? fclose(stream) : 0;
}

int read_frame_samples(input_reader* in, virn_config* cfg,
                       int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    if (!in->stream || !in->functions) return 0;
    return in->functions->read(in, cfg, buffer);
}
