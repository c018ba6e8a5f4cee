// SPDX-License-Identifier: BSD-2-Clause
// PCM input files: WAVE, AIFF/AIFC and raw PCM.
#include "pcm_input.h"

#include <cmath>
#include <cstring>

#include "byte_order.h"
#include "input_reader.h"

namespace {

// Chunk identifiers as big-endian 32-bit words.
constexpr uint32_t ID_RIFF = 0x52494646;  // "RIFF"
constexpr uint32_t ID_WAVE = 0x57415645;  // "WAVE"
constexpr uint32_t ID_FMT = 0x666d7420;   // "fmt "
constexpr uint32_t ID_DATA = 0x64617461;  // "data"
constexpr uint32_t ID_FORM = 0x464f524d;  // "FORM"
constexpr uint32_t ID_AIFF = 0x41494646;  // "AIFF"
constexpr uint32_t ID_AIFC = 0x41494643;  // "AIFC"
constexpr uint32_t ID_COMM = 0x434f4d4d;  // "COMM"
constexpr uint32_t ID_SSND = 0x53534e44;  // "SSND"
constexpr uint32_t ID_NONE = 0x4e4f4e45;  // "NONE"
constexpr uint32_t ID_TWOS = 0x74776f73;  // "twos"
constexpr uint32_t ID_SOWT = 0x736f7774;  // "sowt"

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_FLOAT = 3;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Bytes 2..15 of the extensible sub-format identifier; bytes 0..1 hold the
// plain format tag (1 PCM, 3 float).
constexpr unsigned char SUBFORMAT_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// HEADER_BAD lets parse_file_header fall back to reading the file as raw samples; HEADER_FATAL
// makes it return -1 instead.
enum header_result { HEADER_OK, HEADER_BAD, HEADER_FATAL };

// All or nothing: a short read gives false, but the bytes it did get are consumed from the stream.
bool read_bytes(FILE* stream, unsigned char* bytes, size_t count) {
    return fread(bytes, 1, count, stream) == count;
}

// Skips length bytes forward: a seek, or, where the stream cannot seek (a
// pipe), reading and discarding in pieces. false when the stream ends first.
bool skip_bytes(FILE* stream, uint64_t length) {
    if (length == 0) return true;
    // The bound keeps the cast to a signed off_t in range. On a regular file a seek past the end
    // succeeds, so a truncated file only shows at the next read.
    if (length <= static_cast<uint64_t>(INT64_MAX) &&
        fseeko(stream, static_cast<off_t>(length), SEEK_CUR) == 0)
        return true;
    // Reached when the seek was refused. A skip of 10000 bytes reads 4096, 4096 and 1808.
    unsigned char piece[4096];
    while (length > 0) {
        size_t want = length < sizeof piece ? static_cast<size_t>(length) : sizeof piece;
        if (fread(piece, 1, want, stream) != want) return false;
        length -= want;
    }
    return true;
}

// A skip backwards would re-read header bytes; it is refused.
void report_negative_skip() {
    input_report(
        "fskip problem: Mostly the return status of functions is not evaluate so it is "
        "more secure to polute <stderr>.\n");
}

// Lets a parser end with input_fatal and its own result in a single return statement.
header_result fail_fatal(int status) {
    input_fatal(status);
    return HEADER_FATAL;
}

bool supported_width(int bits) {
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// channels is the count as the header holds it (an unsigned 16-bit field in
// WAVE and AIFF).
header_result report_channels(int channels) {
    input_report("Unsupported number of channels: %d\n", channels);
    return fail_fatal(1);
}

// After "RIFF".
header_result parse_wave_header(input_reader* in, virn_config* cfg, FILE* stream) {
    // Collects the fields in locals and writes to cfg and in only after the chunk walk has
    // succeeded, so HEADER_BAD leaves both as they were. On success the stream stands at the first
    // byte of the data chunk, where read_pcm_samples starts.
    uint32_t word = 0;
    if (!read_le32(stream, &word)) return HEADER_BAD;  // RIFF length, not used
    if (!read_be32(stream, &word) || word != ID_WAVE) return HEADER_BAD;

    bool fmt_found = false;
    bool data_found = false;
    uint16_t format_tag = 0;
    uint16_t sub_format = 0;
    bool sub_format_known = false;
    int16_t channels = 0;
    uint32_t sample_rate = 0;
    int16_t bits = 0;
    uint32_t data_length = 0;

    // The walk stops at the data chunk without skipping its body, so fmt has to come before data.
    // The limit of 20 chunks ends the search in a file that never shows one.
    for (int chunk = 0; chunk < 20 && !data_found; ++chunk) {
        uint32_t id = 0;
        uint32_t length = 0;
        // The identifier is read big-endian to match the ID_ constants, which spell the letters in
        // file order; the length is little-endian like the other WAVE numbers.
        if (!read_be32(stream, &id) || !read_le32(stream, &length)) return HEADER_BAD;
        // A chunk of odd length is followed by one pad byte.
        uint64_t padded = static_cast<uint64_t>(length) + (length & 1u);
        if (id == ID_FMT) {
            // The six fields read below take 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes, so a shorter chunk
            // would make them run into the next one and would make rest wrap below zero.
            if (length < 16) return HEADER_BAD;
            int16_t tag = 0, align = 0;
            uint32_t bytes_per_second = 0;
            if (!read_le16(stream, &tag) || !read_le16(stream, &channels) ||
                !read_le32(stream, &sample_rate) || !read_le32(stream, &bytes_per_second) ||
                !read_le16(stream, &align) || !read_le16(stream, &bits))
                return HEADER_BAD;
            format_tag = static_cast<uint16_t>(tag);
            fmt_found = true;
            // Counted from the padded length, so the pad byte goes with the rest: a length of 17
            // gives 18 - 16 = 2 bytes to skip.
            uint64_t rest = padded - 16;
            // Extensible format: extension size, valid bits, channel mask,
            // then the 16-byte sub-format identifier.
            if (format_tag == WAVE_FORMAT_EXTENSIBLE && length >= 40) {
                // Within these 24 bytes the sub-format identifier starts at 8: its first two bytes
                // are the format tag, and the 14 from byte 10 on must equal SUBFORMAT_TAIL for the
                // tag to count.
                unsigned char extension[24];
                if (!read_bytes(stream, extension, sizeof extension)) return HEADER_BAD;
                rest -= sizeof extension;
                sub_format = static_cast<uint16_t>(extension[8] | (extension[9] << 8));
                sub_format_known =
                    memcmp(extension + 10, SUBFORMAT_TAIL, sizeof SUBFORMAT_TAIL) == 0;
            }
            if (!skip_bytes(stream, rest)) return HEADER_BAD;
        } else if (id == ID_DATA) {
            data_length = length;
            data_found = true;
        } else if (!skip_bytes(stream, padded)) {
            return HEADER_BAD;
        }
    }
    if (!data_found || !fmt_found) return HEADER_BAD;

    // An extensible header counts as PCM or float only when its identifier tail was recognised;
    // otherwise both flags stay false and the header is refused.
    bool is_pcm =
        format_tag == WAVE_FORMAT_PCM ||
        (format_tag == WAVE_FORMAT_EXTENSIBLE && sub_format_known && sub_format == WAVE_FORMAT_PCM);
    bool is_float =
        format_tag == WAVE_FORMAT_FLOAT || (format_tag == WAVE_FORMAT_EXTENSIBLE &&
                                            sub_format_known && sub_format == WAVE_FORMAT_FLOAT);
    // Float is taken at 32 bits only. A PCM width such as 12 passes here and is refused further
    // down as fatal, not read as raw.
    if (!is_pcm && !(is_float && bits == 32)) return HEADER_BAD;
    // A rate of 0 or one beyond the signed range is a corrupt header.
    if (sample_rate == 0 || sample_rate > static_cast<uint32_t>(INT32_MAX)) return HEADER_BAD;

    // A count the configuration refuses is fatal. The field was read as signed, so the cast
    // restores what the header holds: 0x8001 is reported as 32769, not as a negative number.
    if (virn_set_channel_count(cfg, channels) != VIRN_OK)
        return report_channels(static_cast<uint16_t>(channels));
    virn_set_input_rate(cfg, static_cast<int>(sample_rate));
    if (!supported_width(bits)) {
        input_report("Only 8, 16, 24 and 32 bit input files supported \n");
        return fail_fatal(1);
    }
    in->bit_width = bits;
    in->is_float = is_float;
    // Bytes for one sample of every channel: stereo at 16 bits gives 2 * 2 = 4, so 176400 data
    // bytes are 44100 samples per channel. The width check has to come first, as a width of 0
    // would make this divisor 0.
    uint32_t frame_bytes = static_cast<uint32_t>(channels) * ((bits + 7) / 8);
    virn_set_sample_count(cfg, data_length / frame_bytes);
    return HEADER_OK;
}

// After "FORM". Every chunk must fit in what remains of the form.
header_result parse_aiff_header(input_reader* in, virn_config* cfg, FILE* stream) {
    // Succeeds only from the SSND branch, which needs the values COMM left in the locals. With
    // SSND first, sample_size is still 0 and the 16-bit check refuses the file.
    uint32_t form_size = 0;
    uint32_t form_type = 0;
    if (!read_be32(stream, &form_size) || !read_be32(stream, &form_type)) return HEADER_BAD;
    if (form_type != ID_AIFF && form_type != ID_AIFC) return HEADER_BAD;
    bool is_aifc = form_type == ID_AIFC;
    // Signed and 64 bits wide, so any 32-bit form size fits and the subtractions below can go
    // negative instead of wrapping.
    int64_t remaining = form_size;
    if (remaining < 1) return HEADER_BAD;

    int16_t channels = 0;
    uint32_t sample_frames = 0;
    int16_t sample_size = 0;
    double sample_rate = 0;

    while (remaining >= 1) {
        uint32_t id = 0;
        uint32_t length = 0;
        if (!read_be32(stream, &id) || !read_be32(stream, &length)) return HEADER_BAD;
        remaining -= 4;
        if (static_cast<int64_t>(length) > remaining) return HEADER_BAD;
        remaining -= length;
        if (id == ID_COMM) {
            if (!read_be16(stream, &channels) || !read_be32(stream, &sample_frames) ||
                !read_be16(stream, &sample_size) || !read_ieee_extended(stream, &sample_rate))
                return HEADER_BAD;
            // COMM has 2 + 4 + 2 + 10 = 18 bytes of fixed fields; AIFC adds a 4-byte compression
            // type, which makes 22.
            uint32_t consumed = 18;
            if (is_aifc) {
                uint32_t compression = 0;
                if (!read_be32(stream, &compression)) return HEADER_BAD;
                // The accepted types all hold plain PCM; "sowt" differs in being little-endian.
                if (compression != ID_NONE && compression != ID_TWOS && compression != ID_SOWT)
                    return HEADER_BAD;
                // Toggled rather than set, so that -x still reverses the result. Without -x the
                // flag becomes true and read_pcm_samples takes AIFF data as little-endian; with -x
                // it becomes false and the data is read big-endian.
                if (sample_size == 16 && compression == ID_SOWT)
                    frontend.swap_input_bytes = !frontend.swap_input_bytes;
                consumed = 22;
            }
            // The subtraction below is unsigned: a length of 18 with 22 bytes consumed would wrap
            // to 4294967292 bytes to skip.
            if (length < consumed) {
                report_negative_skip();
                return HEADER_BAD;
            }
            if (!skip_bytes(stream, length - consumed)) return HEADER_BAD;
        } else if (id == ID_SSND) {
            uint32_t offset = 0;
            uint32_t block_size = 0;
            if (!read_be32(stream, &offset) || !read_be32(stream, &block_size)) return HEADER_BAD;
            // The offset lies between these two fields and the first sample, so after this skip
            // the stream stands where read_pcm_samples has to start.
            if (!skip_bytes(stream, offset)) return HEADER_BAD;
            if (sample_size != 16) {
                input_report("Sound data is not %i bits in '%s'\n", 16, "name");
                return HEADER_BAD;
            }
            if (channels != 1 && channels != 2) {
                input_report("Sound data is not mono or stereo in '%s'\n", "name");
                return HEADER_BAD;
            }
            if (block_size != 0) {
                input_report("Block size is not 0 bytes in '%s'\n", "name");
                return HEADER_BAD;
            }
            // Infinite, not-a-number, zero or out-of-range rates are corrupt.
            if (!(sample_rate >= 1.0 && sample_rate < 2147483648.0)) return HEADER_BAD;
            if (virn_set_channel_count(cfg, channels) != VIRN_OK)
                return report_channels(static_cast<uint16_t>(channels));
            // The cast drops any fraction: 22254.54 becomes 22254. The range check above keeps the
            // value within int.
            virn_set_input_rate(cfg, static_cast<int>(sample_rate));
            in->bit_width = 16;
            in->is_float = false;
            virn_set_sample_count(cfg, sample_frames);
            return HEADER_OK;
        } else if (!skip_bytes(stream, length)) {
            return HEADER_BAD;
        }
    }
    // The form ended without a sound data chunk.
    return HEADER_BAD;
}

// Maps -1.0..1.0 to the full 32-bit range: 0.5 becomes 1073741824, while 1.0 and above give
// INT32_MAX. The limits are tested in double because converting an out-of-range value to an
// integer is undefined; NaN needs its own test, as it would fail both comparisons and reach the
// cast.
int32_t float_to_sample(float value) {
    double scaled = static_cast<double>(value) * 2147483648.0;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 2147483647.0) return INT32_MAX;
    if (scaled <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(scaled);
}

// One item of bytes bytes, b[0] first in the file, left-aligned into 32 bits.
int32_t convert_item(const unsigned char* b, int bytes, bool big_endian, bool is_float) {
    // Assembled unsigned, so that a byte of 0x80 or more can be shifted into the top bit without
    // signed overflow.
    uint32_t v = 0;
    switch (bytes) {
        // Flipping the top bit turns unsigned 8-bit data into signed, and the added constant fills
        // in just under half a step. So 0x00 becomes 0x807F0000, 0x80 becomes 0x007F0000 and 0xFF
        // becomes 0x7F7F0000.
        case 1:
            return static_cast<int32_t>((static_cast<uint32_t>(b[0] ^ 0x80u) << 24) + 0x7F0000u);
        case 2:
            // The low 16 bits stay zero: the bytes 34 12 read little-endian give 0x12340000.
            v = big_endian ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16)
                           : (uint32_t{b[1]} << 24) | (uint32_t{b[0]} << 16);
            break;
        case 3:
            v = big_endian
                    ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8)
                    : (uint32_t{b[2]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[0]} << 8);
            break;
        default:
            v = big_endian
                    ? (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]
                    : (uint32_t{b[3]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) |
                          b[0];
            // v now holds the float's bit pattern in the machine's order; memcpy reinterprets it
            // without breaking the aliasing rules.
            if (is_float) {
                float f;
                memcpy(&f, &v, sizeof f);
                return float_to_sample(f);
            }
            break;
    }
    return static_cast<int32_t>(v);
}

}  // namespace

// Like its siblings below, it clears the result first, so a short read leaves 0 and returns false.
bool read_be16(FILE* stream, int16_t* value) {
    unsigned char b[2];
    *value = 0;
    if (!read_bytes(stream, b, 2)) return false;
    *value = static_cast<int16_t>(get_be16(b));
    return true;
}

// The result is signed: a field of 0xFFFE arrives as -2, which is why parse_wave_header casts the
// format tag back to uint16_t before comparing it.
bool read_le16(FILE* stream, int16_t* value) {
    unsigned char b[2];
    *value = 0;
    if (!read_bytes(stream, b, 2)) return false;
    *value = static_cast<int16_t>(get_le16(b));
    return true;
}

bool read_be32(FILE* stream, uint32_t* value) {
    unsigned char b[4];
    *value = 0;
    if (!read_bytes(stream, b, 4)) return false;
    *value = get_be32(b);
    return true;
}

bool read_le32(FILE* stream, uint32_t* value) {
    unsigned char b[4];
    *value = 0;
    if (!read_bytes(stream, b, 4)) return false;
    *value = get_le32(b);
    return true;
}

// The 64-bit mantissa carries its integer bit explicitly, hence the extra 63 in the scaling. For
// 44100 the bytes are 40 0E AC 44 and six zeros: the exponent is 16398 - 16383 = 15, and 0xAC44 *
// 2^48 * 2^(15 - 63) = 44100.
double ieee_extended_to_double(const unsigned char bytes[10]) {
    int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
    uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | bytes[i];
    double value;
    if (exponent == 0 && mantissa == 0) {
        value = 0;
    } else if (exponent == 0x7FFF) {
        // Infinity and not-a-number both end up here; the rate check in parse_aiff_header refuses
        // either.
        value = HUGE_VAL;
    } else {
        value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    }
    return (bytes[0] & 0x80) ? -value : value;
}

bool read_ieee_extended(FILE* stream, double* value) {
    unsigned char bytes[10];
    *value = 0;
    if (!read_bytes(stream, bytes, sizeof bytes)) return false;
    *value = ieee_extended_to_double(bytes);
    return true;
}

int parse_file_header(input_reader* in, virn_config* cfg, FILE* stream) {
    uint32_t id = 0;
    // The first four bytes choose the parser, which goes on reading right after them. A file
    // shorter than that is treated as raw.
    bool have_id = read_be32(stream, &id);
    // Raw is the state to fall back to; only a parser that returns HEADER_OK changes the kind.
    // Without an exact count, read_pcm_frame reads until the stream ends.
    in->count_exact_samples = false;
    frontend.kind = INPUT_RAW;
    header_result result = HEADER_BAD;
    if (have_id && id == ID_RIFF) {
        result = parse_wave_header(in, cfg, stream);
        if (result == HEADER_OK) {
            frontend.kind = INPUT_WAVE;
            in->count_exact_samples = true;
        } else if (result == HEADER_BAD) {
            input_report("Warning: corrupt or unsupported WAVE format\n");
        }
    } else if (have_id && id == ID_FORM) {
        result = parse_aiff_header(in, cfg, stream);
        if (result == HEADER_OK) {
            frontend.kind = INPUT_AIFF;
            in->count_exact_samples = true;
        }
    }
    // Must come before the raw test, because the kind is still INPUT_RAW after a fatal header.
    if (result == HEADER_FATAL) return -1;
    if (frontend.kind == INPUT_RAW) {
        // Read the whole file, header bytes included, as samples. A stream
        // that cannot seek goes on after the bytes already consumed.
        in->is_float = false;
        // On failure clearerr drops the end and error marks the header reading may have left; a
        // stale error mark would make read_pcm_samples report a read error.
        if (fseek(stream, 0, SEEK_SET) != 0) clearerr(stream);
    }
    return 0;
}

// count is in single items, not in samples per channel. Returns the number stored, fewer than
// count at the end of the input, or -1 after an error.
int read_pcm_samples(const input_reader* in, int32_t* buffer, int count) {
    FILE* stream = in->stream;
    int bits = in->bit_width;
    // Checked here too, since the width of raw input does not come from the header parsers.
    if (!supported_width(bits)) {
        input_report("Only 8, 16, 24 and 32 bit input files supported \n");
        input_fatal(1);
        return -1;
    }
    int bytes = bits / 8;
    // WAVE is little-endian, AIFF big-endian; -x reverses either. Raw input
    // follows --big-endian / --little-endian, and -x (the same as
    // --little-endian) reads it little-endian.
    bool big_endian = (frontend.kind != INPUT_WAVE) != frontend.swap_input_bytes;
    if (frontend.kind == INPUT_RAW)
        big_endian = frontend.raw_big_endian != 0 && !frontend.swap_input_bytes;
    bool is_float = in->is_float && bits == 32;
    // Unsigned raw samples of 16 bits and more have their midpoint at the top
    // bit; 8-bit samples are unsigned in every kind.
    const uint32_t sign_flip =
        frontend.kind == INPUT_RAW && !frontend.raw_signed && bytes > 1 ? 0x80000000u : 0u;

    unsigned char piece[4096];
    // Whole items only: at 3 bytes each, 1365 items use 4095 of the 4096 bytes, so no item is
    // split between two pieces.
    const int piece_items = static_cast<int>(sizeof piece) / bytes;
    int total = 0;
    while (total < count) {
        int want = count - total < piece_items ? count - total : piece_items;
        // fread counts complete items, so a truncated item at the end of the file is left out.
        size_t got = fread(piece, static_cast<size_t>(bytes), static_cast<size_t>(want), stream);
        if (bytes == 2 && !big_endian) {
            // The common 16-bit little-endian case, in a loop the compiler
            // vectorises: the same values as convert_item's.
            int32_t* out = buffer + total;
            for (size_t i = 0; i < got; ++i)
                out[i] = static_cast<int32_t>(
                    ((uint32_t{piece[2 * i + 1]} << 24) | (uint32_t{piece[2 * i]} << 16)) ^
                    sign_flip);
            total += static_cast<int>(got);
            // A short count means end of input or an error; ferror after the loop tells them
            // apart.
            if (static_cast<int>(got) < want) break;
            continue;
        }
        for (size_t i = 0; i < got; ++i)
            buffer[total + static_cast<int>(i)] = static_cast<int32_t>(
                static_cast<uint32_t>(convert_item(piece + i * static_cast<size_t>(bytes), bytes,
                                                   big_endian, is_float)) ^
                sign_flip);
        total += static_cast<int>(got);
        if (static_cast<int>(got) < want) break;
    }
    if (ferror(stream)) {
        input_report("Error reading input file\n");
        input_fatal(1);
        return -1;
    }
    return total;
}

int read_pcm_frame(input_reader* in, virn_config* cfg, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    int wanted = virn_get_frame_samples(cfg);
    if (wanted < 0) wanted = 0;
    // Keeps the frame within both rows of buffer and within interleaved, which is sized for two
    // channels of this many samples.
    if (wanted > SAMPLE_BUFFER_SAMPLES) wanted = SAMPLE_BUFFER_SAMPLES;
    uint32_t sample_count = virn_get_sample_count(cfg);
    if (in->count_exact_samples) {
        // Capped at sample_count so the unsigned subtraction cannot wrap. Stopping at the header's
        // count keeps chunks that follow the sound data from being read as samples: with 2500
        // samples and frames of 1152, the calls return 1152, 1152 and 196.
        uint32_t done =
            in->samples_read_total < sample_count ? in->samples_read_total : sample_count;
        uint32_t remaining = sample_count - done;
        if (remaining < static_cast<uint32_t>(wanted)) wanted = static_cast<int>(remaining);
    }
    int channels = virn_get_channel_count(cfg) == 1 ? 1 : 2;
    int32_t interleaved[2 * SAMPLE_BUFFER_SAMPLES];
    int count = read_pcm_samples(in, interleaved, channels * wanted);
    if (count < 0) return -1;
    // From items to samples per channel; an unpaired last item is dropped, so 2303 stereo items
    // give 1151.
    count /= channels;
    if (channels == 2) {
        for (int i = 0; i < count; ++i) {
            buffer[0][i] = interleaved[2 * i];
            buffer[1][i] = interleaved[2 * i + 1];
        }
    } else {
        for (int i = 0; i < count; ++i) {
            buffer[0][i] = interleaved[i];
            // The second row is silenced for mono, so it holds nothing from an earlier frame in
            // the part that counts.
            buffer[1][i] = 0;
        }
    }
    // With an unknown length the running total stands still, so the limit computed above does not
    // shrink from call to call.
    if (sample_count != UNKNOWN_SAMPLE_COUNT)
        in->samples_read_total += static_cast<uint32_t>(count);
    return count;
}
