// SPDX-License-Identifier: BSD-2-Clause
// The Xing/Info header frame with the VIRN Tag: reserved as zero bytes at the
// start of a stream, fed one bitrate per frame for the seek table, and written
// over the reserved bytes once the output file is complete.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "../bitstream/crc.h"
#include "../bitstream/tables.h"
#include "../bitstream/writer.h"
#include "../byte_order.h"
#include "../mpeg/frame.h"
#include "../state.h"
#include "tags.h"

namespace virn {

namespace {

int32_t get_be32_signed(const uint8_t* p) {
    return static_cast<int32_t>(get_be32(p));
}

// Offsets in the VIRN Tag (40 bytes from o + 116).
constexpr int TAG_PEAK = 15;             // o + 131: peak, big-endian IEEE-754 single
constexpr int TAG_RADIO_GAIN = 19;       // o + 135
constexpr int TAG_AUDIOPHILE_GAIN = 21;  // o + 137
constexpr int TAG_CRC = 38;              // o + 154

// A replay gain field: name code (1 radio, 2 audiophile) in the top 3 bits,
// originator 3 (set automatically) in the next 3, the sign, and the
// magnitude in 0.1 dB in the low 9 bits.
uint32_t gain_field(int name_code, float gain_db) {
    double v = gain_db;
    if (!(v == v)) v = 0.0;
    const uint32_t sign = v < 0.0 ? 1 : 0;
    double tenths = std::floor(std::fabs(v) * 10.0 + 0.5);
    if (tenths > 511.0) tenths = 511.0;
    return static_cast<uint32_t>(name_code) << 13 | 3u << 10 | sign << 9 |
           static_cast<uint32_t>(tenths);
}

void put_be_float(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_be32(p, bits);
}

// Stream I/O that fails on any short read or write.
bool read_at(FILE* stream, long offset, void* dest, size_t size) {
    return std::fseek(stream, offset, SEEK_SET) == 0 && std::fread(dest, 1, size, stream) == size;
}

bool write_at(FILE* stream, long offset, const void* src, size_t size) {
    return std::fseek(stream, offset, SEEK_SET) == 0 && std::fwrite(src, 1, size, stream) == size;
}

// Length of the ID3v2 tag at the start of the stream (0 without one), or -1
// when the stream cannot be read.
long leading_tag_length(FILE* stream) {
    uint8_t head[10] = {0};
    if (std::fseek(stream, 0, SEEK_SET) != 0) return -1;
    size_t got = std::fread(head, 1, sizeof head, stream);
    if (got != sizeof head && std::ferror(stream)) return -1;
    if (got != sizeof head) return 0;
    return id3v2_tag_bytes(head);
}

// Offset of the VIRN Tag in a header frame whose magic is at o: after the
// magic, the flags and the fields the flags say are present. The tag begins
// with the scale field.
int virn_tag_offset(int o, uint32_t flags) {
    return o + 8 + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0);
}

// Bytes of the MPEG stream, from the header frame to the end of the last
// frame: the file without its tags.
uint32_t mpeg_stream_length(const virn_config* cfg, long file_length, long id3v2_length) {
    const long length =
        file_length - id3v2_length - (id3v1_tag_due(cfg->state->tag) ? ID3V1_SIZE : 0);
    return static_cast<uint32_t>(length < 0 ? 0 : length);
}

// Room the header frame needs after its header and side information: the
// magic, the flags, the frame and byte counts, the seek table when it is
// written, and the VIRN Tag (which begins with the scale field).
constexpr int INFO_FIELDS_BYTES = 8 + 4 + 4 + 100 + VIRN_TAG_SIZE;
constexpr int INFO_FIELDS_NO_TOC_BYTES = INFO_FIELDS_BYTES - 100;
constexpr uint32_t XING_FLAGS_NO_TOC = XING_FLAGS_ALL & ~4u;

// Bytes of a frame of kbps without padding.
long frame_bytes_at(const virn_config* cfg, int kbps) {
    return static_cast<long>(
        mpeg_frame_bytes(3, cfg->version_flag == 0, kbps, cfg->output_rate, 0));
}

// Flags of the header frame a reserved frame of size bytes holds: the seek
// table is left out when it does not fit.
uint32_t info_frame_flags(const virn_state* s, long size) {
    return size >= s->side_info_bytes + INFO_FIELDS_BYTES ? XING_FLAGS_ALL : XING_FLAGS_NO_TOC;
}

int clamp_int(long v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : static_cast<int>(v));
}

// kbit/s of the header frame: the stream's own bitrate for CBR; for VBR and
// ABR a mid bitrate of the version, which any frame length allows.
int info_frame_kbps(const virn_config* cfg) {
    if (cfg->rate_mode == vbr_off) return cfg->cbr_kbps;
    if (cfg->version_flag) return 128;
    return cfg->output_rate < 16000 ? 32 : 64;
}

// Method nibble of the rate mode.
int method_code(int rate_mode) {
    switch (rate_mode) {
        case vbr_off:
            return 1;
        case vbr_mt:
            return 5;
        case vbr_rh:
            return 3;
        case vbr_abr:
            return 2;
        case vbr_mtrh:
            return 4;
        case 6:
            return 3;
        default:
            return 0;
    }
}

int stereo_code(const virn_config* cfg) {
    if (cfg->auto_mid_side) return 5;
    switch (cfg->stereo_mode) {
        case MONO:
            return 0;
        case STEREO:
            return 1;
        case DUAL_CHANNEL:
            return 2;
        case JOINT_STEREO:
            return cfg->force_mid_side ? 4 : 3;
        default:
            return 7;
    }
}

int source_rate_code(int input_rate) {
    if (input_rate <= 32000) return 0;
    if (input_rate == 48000) return 2;
    if (input_rate > 48000) return 3;
    return 1;
}

// Settings that leave the tuned ground of the encoder.
bool unwise_settings(const virn_config* cfg) {
    return cfg->short_block_mode == 2 || cfg->short_block_mode == 3 ||
           (cfg->lowpass_hz == -1 && cfg->highpass_hz == -1) ||
           cfg->input_scale_left != cfg->input_scale_right || cfg->no_reservoir || cfg->no_ath ||
           cfg->ath_only || cfg->ath_type == 0 || cfg->input_rate <= 32000;
}

// The 40 bytes of the VIRN Tag at tag; crc runs on from the bytes before it
// and its final value closes the tag. Returns 40.
int build_virn_tag(const virn_config* cfg, uint8_t* tag, long file_length, long id3v2_length,
                   uint16_t crc) {
    const virn_state* s = cfg->state;
    std::memset(tag, 0, VIRN_TAG_SIZE);

    int quality = 100 - 10 * cfg->vbr_quality - cfg->quality_level;
    put_be32(tag + 0, static_cast<uint32_t>(quality < 0 ? 0 : quality));

    const char* name = virn_version_tag();
    size_t name_length = std::strlen(name);
    std::memcpy(tag + 4, name, name_length < 9 ? name_length : 9);

    tag[13] = static_cast<uint8_t>(method_code(cfg->rate_mode));  // revision 0
    // Hundreds of Hz, halves upward.
    long lowpass = static_cast<long>(std::floor(cfg->lowpass_hz / 100.0 + 0.5));
    tag[14] = static_cast<uint8_t>(clamp_int(lowpass, 0, 255));
    // The track's peak and radio gain when the analysis measured a track;
    // the audiophile (album) gain is written by virn_write_album_gain.
    const replaygain_results& rg = s->replaygain;
    if (!rg.disabled && rg.track_valid) {
        put_be_float(tag + TAG_PEAK, rg.track_peak);
        put_be16(tag + TAG_RADIO_GAIN, gain_field(1, rg.track_gain_db));
    }

    int flags = cfg->ath_type & 0x0F;
    if (cfg->psy_tuning_bits & 1) flags += 0x10;
    if (cfg->psy_tuning_bits & 2) flags += 0x20;
    tag[23] = static_cast<uint8_t>(flags);

    int kbps = cfg->rate_mode == vbr_abr ? cfg->abr_kbps : cfg->cbr_kbps;
    tag[24] = static_cast<uint8_t>(clamp_int(kbps, 0, 255));

    int delay = clamp_int(cfg->encoder_delay, 0, 0xFFF);
    int padding = clamp_int(cfg->encoder_padding, 0, 0xFFF);
    tag[25] = static_cast<uint8_t>(delay >> 4);
    tag[26] = static_cast<uint8_t>(((delay & 0x0F) << 4) | (padding >> 8));
    tag[27] = static_cast<uint8_t>(padding & 0xFF);

    tag[28] = static_cast<uint8_t>((s->noise_shaping & 3) + 4 * stereo_code(cfg) +
                                   32 * (unwise_settings(cfg) ? 1 : 0) +
                                   64 * source_rate_code(cfg->input_rate));
    // Byte 29: MP3 gain, 0.
    put_be16(tag + 30, static_cast<uint32_t>(cfg->preset_code) & 0xFFFF);

    put_be32(tag + 32, mpeg_stream_length(cfg, file_length, id3v2_length));
    put_be16(tag + 36, s->bs.music_crc);

    crc = crc16_update(crc, tag, TAG_CRC);
    put_be16(tag + TAG_CRC, crc);
    return VIRN_TAG_SIZE;
}

}  // namespace

int xing_offset(int mpeg1, int mono) {
    if (mpeg1) return mono ? 4 + 17 : 4 + 32;
    return mono ? 4 + 9 : 4 + 17;
}

int reserve_info_frame(virn_config* cfg) {
    virn_state* s = cfg->state;
    s->tag_frame_count = 0;
    // The seek table describes the stream that starts here.
    s->seek.seek_sum = 0;
    s->seek.seek_seen = 0;
    s->seek.seek_step = 1;
    s->seek.seek_count = 0;

    int kbps = info_frame_kbps(cfg);
    long size = frame_bytes_at(cfg, kbps);
    // A frame of the stream's bitrate too small even without the seek table:
    // the header frame becomes a frame of its own, at the smallest bitrate
    // that holds all of it (decoders skip it whatever its bitrate). Free
    // format has no other bitrate to take.
    if (size < s->side_info_bytes + INFO_FIELDS_NO_TOC_BYTES && !cfg->use_free_format) {
        for (int index = 1; index < 15; ++index) {
            const int k = bitrate_table[cfg->version_flag][index];
            if (frame_bytes_at(cfg, k) >= s->side_info_bytes + INFO_FIELDS_BYTES) {
                kbps = k;
                size = frame_bytes_at(cfg, k);
                break;
            }
        }
    }
    s->info_frame_kbps = kbps;
    s->info_frame_size = static_cast<int32_t>(size);
    if (size < s->side_info_bytes + INFO_FIELDS_NO_TOC_BYTES || size > INFO_FRAME_MAX) {
        cfg->write_info_tag = 0;
        return 0;
    }
    // All or nothing: a partly reserved frame would shift every header.
    if (s->bs.byte_pos + 1 + size > s->bs.buf_size) {
        cfg->write_info_tag = 0;
        return WRITER_BUFFER_FULL;
    }
    for (long i = 0; i < size; ++i) append_raw_byte(&s->bs, s->side_info_bytes, 0, s);
    return 0;
}

void record_seek_frame(virn_config* cfg) {
    virn_state* s = cfg->state;
    seek_table& t = s->seek;
    if (!t.started) {
        t.started = 1;
        t.seek_step = 1;
        t.seek_count = 0;
        t.seek_seen = 0;
        t.seek_sum = 0;
        t.VbrFrames = static_cast<int32_t*>(std::calloc(SEEK_TABLE_ENTRIES, sizeof(int32_t)));
        if (!t.VbrFrames) {
            t.seek_capacity = 0;
            virn_report_error(s, "Error: can't allocate VbrFrames buffer\n");
            return;
        }
        t.seek_capacity = SEEK_TABLE_ENTRIES;
    }
    // Without storage no frame is counted (reported once, at the first frame).
    if (!t.VbrFrames) return;

    const int index = s->bitrate_index;
    int kbps = index >= 0 && index < 16 ? bitrate_table[cfg->version_flag ? 1 : 0][index] : 0;
    if (kbps < 0) kbps = 0;
    t.seek_sum += kbps;
    t.seek_seen += 1;
    if (t.seek_seen >= t.seek_step) {
        if (t.seek_count < t.seek_capacity) {
            t.VbrFrames[t.seek_count] = t.seek_sum;
            t.seek_count += 1;
            t.seek_seen = 0;
        }
        if (t.seek_count == t.seek_capacity) {
            for (int i = 1; i < t.seek_capacity; i += 2) t.VbrFrames[i / 2] = t.VbrFrames[i];
            t.seek_step *= 2;
            t.seek_count /= 2;
        }
    }
    s->tag_frame_count += 1;
}

int write_info_frame(virn_config* cfg, FILE* stream) {
    virn_state* s = cfg->state;
    const seek_table& t = s->seek;
    if (t.seek_count <= 0 || !t.VbrFrames || !stream) return -1;
    const int size = s->info_frame_size;
    if (size <= 0 || size > INFO_FRAME_MAX) return -1;
    uint8_t frame[INFO_FRAME_MAX];
    std::memset(frame, 0, sizeof frame);

    if (std::fseek(stream, 0, SEEK_END) != 0) return -1;
    const long file_length = std::ftell(stream);
    if (file_length <= 0) return -1;

    const long id3v2_length = leading_tag_length(stream);
    if (id3v2_length < 0) return -1;

    // The first audio frame's header gives rate, mode and the other fields.
    if (!read_at(stream, id3v2_length + size, frame, 4)) return -1;
    if (frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return -1;

    int bitrate_index = 0;
    if (!cfg->use_free_format) {
        bitrate_index = lookup_bitrate_index(s->info_frame_kbps, cfg->version_flag);
        if (bitrate_index < 0) bitrate_index = 0;
    }
    frame[0] = 0xFF;
    frame[1] = static_cast<uint8_t>((frame[1] & 0xF1) | (cfg->version_flag ? 0x0A : 0x02));
    frame[2] = static_cast<uint8_t>((bitrate_index << 4) | (frame[2] & 0x0D));

    // Table of contents: 100 seek points on the running bitrate sum. 0.01 is
    // the single-precision constant; i * 0.01f * count is exact in double.
    uint8_t points[100];
    points[0] = 0;
    const double step = static_cast<double>(0.01f);
    for (int i = 1; i < 100; ++i) {
        int index = static_cast<int>(std::floor(i * step * t.seek_count));
        if (index > t.seek_count - 1) index = t.seek_count - 1;
        int point = 0;
        if (t.seek_sum > 0) {
            double v = std::nearbyint(256.0 * t.VbrFrames[index] / t.seek_sum);
            point = v > 255.0 ? 255 : static_cast<int>(v);
        }
        points[i] = static_cast<uint8_t>(point);
    }

    const int o = xing_offset(cfg->version_flag, s->channels_out == 1);
    const uint32_t flags = info_frame_flags(s, size);
    std::memcpy(frame + o, cfg->rate_mode == vbr_off ? "Info" : "Xing", 4);
    put_be32(frame + o + 4, flags);
    put_be32(frame + o + 8, static_cast<uint32_t>(s->tag_frame_count));
    // Readers scale the seek table by the byte count and take the average
    // bitrate from it: the MPEG stream alone, as the table is.
    put_be32(frame + o + 12, mpeg_stream_length(cfg, file_length, id3v2_length));
    if (flags & 4) std::memcpy(frame + o + 16, points, sizeof points);

    if (cfg->crc_protection) stamp_frame_crc(frame, s->side_info_bytes);

    const int tag_at = virn_tag_offset(o, flags);
    uint16_t crc = crc16_update(0, frame, tag_at);
    build_virn_tag(cfg, frame + tag_at, file_length, id3v2_length, crc);

    if (!write_at(stream, id3v2_length, frame, static_cast<size_t>(size))) return -1;

    // The TXXX frames of the track into the room the version 2 tag keeps.
    const id3_tag_state& tag = s->tag;
    const replaygain_results& rg = s->replaygain;
    if (tag.gain_size > 0 && !rg.disabled && rg.track_valid &&
        tag.gain_offset + tag.gain_size <= id3v2_length) {
        char gain[16], peak[16];
        format_gain_text(gain, rg.track_gain_db);
        format_peak_text(peak, rg.track_peak);
        uint8_t room[256];
        const size_t room_size = static_cast<size_t>(tag.gain_size);
        if (room_size <= sizeof room &&
            layout_gain_frames(room, room_size, {gain, peak, nullptr, nullptr}) &&
            !write_at(stream, tag.gain_offset, room, room_size))
            return -1;
    }
    if (std::fflush(stream) != 0) return -1;
    return 0;
}

int read_info_frame(info_frame_data* data, const unsigned char* frame, int size) {
    data->flags = 0;
    if (!frame || size < 4) return 0;
    const int mpeg1 = (frame[1] >> 3) & 1;
    const int rate_index = (frame[2] >> 2) & 3;
    const int kbps = bitrate_table[mpeg1][frame[2] >> 4];
    int sample_rate = -1;
    if ((frame[1] >> 4) == 0xE) {
        static const int32_t mpeg25_rates[4] = {11025, 12000, 8000, -1};
        sample_rate = mpeg25_rates[rate_index];
    } else if (rate_index < 3) {
        sample_rate = samplerate_table[mpeg1][rate_index];
    }
    const int o = xing_offset(mpeg1, (frame[3] >> 6) == 3);
    if (size < o + 8) return 0;
    static const char xing[] = "Xing", info[] = "Info";
    for (int i = 0; i < 4; ++i)
        if (frame[o + i] != static_cast<uint8_t>(xing[i]) &&
            frame[o + i] != static_cast<uint8_t>(info[i]))
            return 0;

    const int32_t flags = get_be32_signed(frame + o + 4);
    int p = o + 8;
    const int needed = p + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
                       ((flags & 8) ? 4 : 0) + 24;
    if (size < needed) return 0;

    data->mpeg1 = mpeg1;
    data->sample_rate = sample_rate;
    data->flags = flags;
    if (flags & 1) {
        data->frame_count = get_be32_signed(frame + p);
        p += 4;
    }
    if (flags & 2) {
        data->byte_count = get_be32_signed(frame + p);
        p += 4;
    }
    if (flags & 4) {
        std::memcpy(data->toc, frame + p, 100);
        p += 100;
    }
    data->vbr_scale = -1;
    if (flags & 8) {
        data->vbr_scale = get_be32_signed(frame + p);
        p += 4;
    }
    data->frame_size = static_cast<int>(mpeg_frame_bytes(3, !mpeg1, kbps, sample_rate, 0));
    int delay = frame[p + 21] * 16 + frame[p + 22] / 16;
    int padding = (frame[p + 22] & 15) * 256 + frame[p + 23];
    data->encoder_delay = delay > 3000 ? -1 : delay;
    data->encoder_padding = padding > 3000 ? -1 : padding;
    return 1;
}

void free_tag_state(virn_config* cfg) {
    if (!cfg || !cfg->state) return;
    free_id3_settings(cfg);
    seek_table& t = cfg->state->seek;
    std::free(t.VbrFrames);
    t.VbrFrames = nullptr;
    t.seek_capacity = 0;
    t.seek_count = 0;
    t.started = 0;
}

namespace {

// The ReplayGain room of a finished file's version 2 tag: from its first
// REPLAYGAIN_ TXXX frame, else from its padding, to the tag's end. False
// when the tag has no such room.
struct gain_room {
    long offset;
    size_t size;
};

bool find_gain_room(FILE* stream, long tag_length, gain_room* room, bool* io_error) {
    *io_error = false;
    room->offset = 0;
    long p = 10;
    while (p + 10 <= tag_length) {
        uint8_t head[10];
        if (!read_at(stream, p, head, sizeof head)) {
            *io_error = true;
            return false;
        }
        if (head[0] == 0) break;  // padding
        const long size = static_cast<long>(get_be32(head + 4));
        if (size < 0 || p + 10 + size > tag_length) return false;
        char content[12] = {0};
        bool gain_frame = false;
        if (std::memcmp(head, "TXXX", 4) == 0 && size >= static_cast<long>(sizeof content)) {
            if (!read_at(stream, p + 10, content, sizeof content)) {
                *io_error = true;
                return false;
            }
            gain_frame = content[0] == 0 && std::memcmp(content + 1, "REPLAYGAIN_", 11) == 0;
        }
        if (gain_frame) {
            if (!room->offset) room->offset = p;
        } else if (room->offset) {
            return false;  // another frame after them: not a room of ours
        }
        p += 10 + size;
    }
    if (!room->offset) room->offset = p;
    if (room->offset >= tag_length) return false;
    room->size = static_cast<size_t>(tag_length - room->offset);
    return true;
}

// 0 when it wrote what the file has room for (also nothing); -1 when the
// stream cannot be sought, read or written; -2 when the file is empty or cut
// inside its tag or its first frame, does not start (after its ID3v2 tag)
// with an MPEG audio frame, or its header frame fails its CRC. Every check
// comes before the first write.
int write_album_gain(FILE* stream, float track_gain_db, float track_peak, float album_gain_db,
                     float album_peak) {
    if (std::fseek(stream, 0, SEEK_END) != 0) return VIRN_ERR_INVALID;
    const long file_length = std::ftell(stream);
    if (file_length < 0) return VIRN_ERR_INVALID;
    const long id3v2_length = leading_tag_length(stream);
    if (id3v2_length < 0) return VIRN_ERR_INVALID;
    // An empty file, or one cut inside its tag, was not finished by us.
    if (file_length == 0 || file_length < id3v2_length) return VIRN_ERR_NOT_OURS;

    // The first frame: a header frame of ours is known by its magic and
    // checked by its tag CRC; any other audio frame, or none (a --nogap
    // output whose few samples went on into the next file), means there is
    // no header frame. A file that ends inside its first frame is cut.
    uint8_t frame[4 + 32 + 8 + 112 + VIRN_TAG_SIZE] = {0};
    const long after_tag = file_length - id3v2_length;
    const size_t got =
        after_tag < static_cast<long>(sizeof frame) ? static_cast<size_t>(after_tag) : sizeof frame;
    if (got > 0 && !read_at(stream, id3v2_length, frame, got)) return VIRN_ERR_INVALID;
    bool header_frame = false;
    int tag_at = 0;
    if (got > 0) {
        if (got < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return VIRN_ERR_NOT_OURS;
        const int mpeg1 = (frame[1] >> 3) & 1;
        const int o = xing_offset(mpeg1, (frame[3] >> 6) == 3);
        // No frame is shorter than its side information and 4 bytes more.
        if (got < static_cast<size_t>(o + 8)) return VIRN_ERR_NOT_OURS;
        header_frame =
            std::memcmp(frame + o, "Xing", 4) == 0 || std::memcmp(frame + o, "Info", 4) == 0;
        if (header_frame) {
            tag_at = virn_tag_offset(o, get_be32(frame + o + 4));
            info_frame_data data;
            if (got < static_cast<size_t>(tag_at + VIRN_TAG_SIZE) ||
                !read_info_frame(&data, frame, static_cast<int>(got)) ||
                after_tag < data.frame_size + ((frame[2] >> 1) & 1))
                return VIRN_ERR_NOT_OURS;
            if (get_be16(frame + tag_at + TAG_CRC) != crc16_update(0, frame, tag_at + TAG_CRC))
                return VIRN_ERR_NOT_OURS;
        }
    }

    // The tag's ReplayGain room, when it has one.
    gain_room room;
    bool have_room = false;
    if (id3v2_length > 0) {
        bool io_error = false;
        have_room = find_gain_room(stream, id3v2_length, &room, &io_error);
        if (io_error) return -1;
    }

    if (header_frame) {
        put_be16(frame + tag_at + TAG_AUDIOPHILE_GAIN, gain_field(2, album_gain_db));
        if (!(frame[1] & 1)) {  // protection bit 0: the frame carries a CRC
            const int o = xing_offset((frame[1] >> 3) & 1, (frame[3] >> 6) == 3);
            const uint16_t crc = frame_crc(frame, o + 2);
            frame[4] = static_cast<uint8_t>(crc >> 8);
            frame[5] = static_cast<uint8_t>(crc);
        }
        put_be16(frame + tag_at + TAG_CRC, crc16_update(0, frame, tag_at + TAG_CRC));
        if (!write_at(stream, id3v2_length, frame, static_cast<size_t>(tag_at + VIRN_TAG_SIZE)))
            return VIRN_ERR_INVALID;
    }
    if (have_room) {
        char texts[4][16];
        format_gain_text(texts[0], track_gain_db);
        format_peak_text(texts[1], track_peak);
        format_gain_text(texts[2], album_gain_db);
        format_peak_text(texts[3], album_peak);
        const gain_texts values = {texts[0], texts[1], texts[2], texts[3]};
        uint8_t bytes[512];
        const size_t size = room.size < sizeof bytes ? room.size : sizeof bytes;
        if (layout_gain_frames(bytes, size, values) && !write_at(stream, room.offset, bytes, size))
            return VIRN_ERR_INVALID;
    }
    return std::fflush(stream) == 0 ? VIRN_OK : VIRN_ERR_INVALID;
}

}  // namespace

extern "C" VIRN_EXPORT int virn_write_album_gain(FILE* stream, float track_gain_db,
                                                 float track_peak, float album_gain_db,
                                                 float album_peak) {
    if (!stream) return VIRN_ERR_INVALID;
    // Back where it was found, whatever the outcome.
    const long position = std::ftell(stream);
    if (position < 0) return VIRN_ERR_INVALID;
    int result = write_album_gain(stream, track_gain_db, track_peak, album_gain_db, album_peak);
    if (std::fseek(stream, position, SEEK_SET) != 0) result = VIRN_ERR_INVALID;
    return result;
}

}  // namespace virn
