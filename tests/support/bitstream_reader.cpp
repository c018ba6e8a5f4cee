// SPDX-License-Identifier: BSD-2-Clause
#include "bitstream_reader.h"

#include <cstring>
#include <map>

#include "bitstream/tables.h"
#include "mpeg/frame.h"
#include "mpeg/huffman_tables.h"

using namespace virn;

namespace {

// Parses a Layer III stream back into headers, side information, scalefactors and quantized lines,
// and checks its structure on the way. read_layer3_stream works in two passes: the first splits
// the input into frames and joins their main data into one buffer, the second decodes each granule
// from that buffer. Two passes are needed because a frame's main data may begin in the area of
// earlier frames. Within a granule, read_scalefactors must run before read_huffman, as both
// advance the same bit_reader. The first error found is kept as text in the result.
const int bitrates[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                             {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
// Rows are indexed by version_flag, so MPEG-2 comes first and MPEG-1 second; row 2 is reached only
// for MPEG-2.5.
const int rates[3][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}, {11025, 12000, 8000}};
// Maps scalefac_compress to two bit widths, one for the lower bands and one for the upper: 4 gives
// widths 3 and 0.
const int mpeg1_slen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                               {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};
// MPEG-2 scalefactor partitions without intensity stereo: [table][long, short][partition].
const int mpeg2_partitions[3][2][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}}, {{6, 5, 7, 3}, {9, 9, 12, 6}}, {{11, 10, 0, 0}, {18, 18, 0, 0}}};

// Cursor over the joined main data. Reading past the end yields zero bits, so damaged lengths show
// up later as errors in the checks.
struct bit_reader {
    const std::vector<uint8_t>* bytes;
    long pos;
    uint32_t get(int n) {
        uint32_t v = read_bits_at(*bytes, pos, n);
        pos += n;
        return v;
    }
};

// Header fields read straight from the bytes of a frame.
struct byte_reader {
    // Reads carry no bounds check; callers make sure that the header or the whole frame is present
    // first.
    const uint8_t* p;
    long pos;
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

// CRC-16 with polynomial 0x8005, most significant bit first, started at 0xFFFF. It covers the last
// two header bytes and the side information, skipping bytes 4 and 5, which hold the stored CRC
// itself. side_info_bytes is the end offset counted from the frame start.
uint16_t iso_crc(const uint8_t* frame, int side_info_bytes) {
    uint16_t crc = 0xFFFF;
    auto feed = [&crc](uint8_t byte) {
        for (int i = 7; i >= 0; --i) {
            int bit = ((byte >> i) & 1) ^ ((crc >> 15) & 1);
            crc = static_cast<uint16_t>(crc << 1);
            if (bit) crc ^= 0x8005;
        }
    };
    feed(frame[2]);
    feed(frame[3]);
    for (int i = 6; i < side_info_bytes; ++i) feed(frame[i]);
    return crc;
}

// Code lookup of one table: (length << 24 | code) -> index.
const std::map<uint32_t, int>& code_map(int table) {
    static std::map<uint32_t, int> maps[34];
    static bool built[34];
    // Built on first use. The length is part of the key because codes of different lengths can
    // have equal values: a 1-bit code 1 becomes 0x01000001 and a 3-bit code 001 becomes
    // 0x03000001.
    if (!built[table]) {
        const huffman_code_table& h = huffman_code_tables[table];
        int size = table >= 32 ? 16 : h.xlen * h.xlen;
        for (int i = 0; i < size; ++i)
            maps[table][(static_cast<uint32_t>(h.lengths[i]) << 24) | h.codes[i]] = i;
        built[table] = true;
    }
    return maps[table];
}

// One codeword, bit by bit; -1 when no codeword of up to 19 bits matches.
int decode_symbol(bit_reader& r, int table) {
    const std::map<uint32_t, int>& m = code_map(table);
    uint32_t code = 0;
    for (int len = 1; len <= 19; ++len) {
        code = (code << 1) | r.get(1);
        auto it = m.find((static_cast<uint32_t>(len) << 24) | code);
        if (it != m.end()) return it->second;
    }
    return -1;
}

// Fills the header fields and the sizes derived from them. Bytes FF FB 90 00 give MPEG-1, bitrate
// index 9 and rate index 0, hence 128 kbit/s at 44100 Hz in two channels.
bool parse_header(const uint8_t* p, size_t avail, read_frame& f) {
    if (avail < 4) return false;
    byte_reader h{p, 0};
    uint32_t sync = h.get(11);
    if (sync != 0x7FF) return false;
    int version_bits = h.get(2);  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    if (version_bits == 1) return false;
    f.mpeg25 = version_bits == 0;
    f.version_flag = version_bits == 3;
    f.layer = h.get(2);
    f.protection_bit = h.get(1);
    f.bitrate_index = h.get(4);
    f.sampling_frequency = h.get(2);
    f.padding_bit = h.get(1);
    f.private_bit = h.get(1);
    f.mode = h.get(2);
    f.mode_extension = h.get(2);
    f.copyright = h.get(1);
    f.original = h.get(1);
    f.emphasis = h.get(2);
    // Layer bits 01 mean Layer III. Index 0 (free format) gives no frame size to step by, and 15
    // and rate index 3 are outside the tables.
    if (f.layer != 1 || f.bitrate_index == 0 || f.bitrate_index == 15 || f.sampling_frequency == 3)
        return false;
    f.sample_rate = rates[f.mpeg25 ? 2 : f.version_flag][f.sampling_frequency];
    f.bitrate_kbps = bitrates[f.version_flag][f.bitrate_index];
    f.frame_bytes = static_cast<int>(
        mpeg_frame_bytes(3, !f.version_flag, f.bitrate_kbps, f.sample_rate, f.padding_bit));
    f.channels = f.mode == 3 ? 1 : 2;
    f.granules = f.version_flag ? 2 : 1;
    f.side_info_bytes =
        4 + layer3_side_info_bytes(!f.version_flag, f.channels) + (f.protection_bit ? 0 : 2);
    return true;
}

// Field widths and order follow the bitstream, so each read must stay in place even if its value
// is unused. An MPEG-1 stereo frame takes 9 + 3 + 8 + 4 * 59 = 256 bits, or 32 bytes.
void parse_side_info(const uint8_t* p, read_frame& f) {
    byte_reader r{p, 32};
    if (!f.protection_bit) {
        f.crc_stored = static_cast<uint16_t>(r.get(16));
        f.crc_computed = iso_crc(p, f.side_info_bytes);
    }
    const bool mpeg1 = f.version_flag == 1;
    f.main_data_begin = r.get(mpeg1 ? 9 : 8);
    f.private_bits = r.get(mpeg1 ? (f.channels == 2 ? 3 : 5) : f.channels);
    if (mpeg1)
        for (int ch = 0; ch < f.channels; ++ch)
            for (int g = 0; g < 4; ++g) f.scfsi[ch][g] = r.get(1);
    for (int gr = 0; gr < f.granules; ++gr) {
        for (int ch = 0; ch < f.channels; ++ch) {
            read_granule& g = f.gr[gr][ch];
            g.part2_3_length = r.get(12);
            // The stream counts pairs; the stored value counts lines, so it can reach 1022 and is
            // checked in read_huffman.
            g.big_values = 2 * r.get(9);
            g.global_gain = r.get(8);
            g.scalefac_compress = r.get(mpeg1 ? 4 : 9);
            g.window_switching_flag = r.get(1);
            // Both branches consume 22 bits. With window switching the region counts are not sent,
            // and read_huffman uses fixed borders.
            if (g.window_switching_flag) {
                g.block_type = r.get(2);
                g.mixed_block_flag = r.get(1);
                g.table_select[0] = r.get(5);
                g.table_select[1] = r.get(5);
                for (int w = 0; w < 3; ++w) g.subblock_gain[w] = r.get(3);
            } else {
                for (int t = 0; t < 3; ++t) g.table_select[t] = r.get(5);
                g.region0_count = r.get(4);
                g.region1_count = r.get(3);
            }
            g.preflag = mpeg1 ? static_cast<int>(r.get(1)) : 0;
            g.scalefac_scale = r.get(1);
            g.count1table_select = r.get(1);
        }
    }
}

bool read_scalefactors(bit_reader& r, read_frame& f, int gr, int ch, std::string& error) {
    read_granule& g = f.gr[gr][ch];
    const bool short_block = g.window_switching_flag && g.block_type == 2;
    if (g.window_switching_flag && g.mixed_block_flag) {
        error = "mixed blocks are not supported by the reader";
        return false;
    }
    if (f.version_flag) {
        int s1 = mpeg1_slen[0][g.scalefac_compress], s2 = mpeg1_slen[1][g.scalefac_compress];
        g.slen[0] = s1;
        g.slen[1] = s2;
        if (short_block) {
            for (int b = 0; b < 12; ++b)
                for (int w = 0; w < 3; ++w) g.scalefac_s[b][w] = r.get(b < 6 ? s1 : s2);
            return true;
        }
        const int groups[5] = {0, 6, 11, 16, 21};
        for (int k = 0; k < 4; ++k) {
            // A set scfsi bit means that granule 1 sends no bits for this band group and takes the
            // values of granule 0, which must therefore be decoded first.
            bool reuse = gr == 1 && f.scfsi[ch][k];
            for (int b = groups[k]; b < groups[k + 1]; ++b)
                g.scalefac_l[b] = reuse ? f.gr[0][ch].scalefac_l[b] : r.get(b < 11 ? s1 : s2);
        }
        return true;
    }
    if ((f.mode_extension & 1) && ch == 1) {
        error = "intensity stereo scalefactors are not supported by the reader";
        return false;
    }
    int sfc = g.scalefac_compress, table;
    // MPEG-2 packs four widths into one number, in three ranges. For 213: 213 >> 4 is 13, giving 2
    // and 3, and 213 % 16 is 5, giving 1 and 1. The last range also implies preflag, which has no
    // bit of its own in MPEG-2.
    if (sfc < 400) {
        g.slen[0] = (sfc >> 4) / 5;
        g.slen[1] = (sfc >> 4) % 5;
        g.slen[2] = (sfc % 16) >> 2;
        g.slen[3] = sfc % 4;
        table = 0;
    } else if (sfc < 500) {
        sfc -= 400;
        g.slen[0] = (sfc >> 2) / 5;
        g.slen[1] = (sfc >> 2) % 5;
        g.slen[2] = sfc % 4;
        g.slen[3] = 0;
        table = 1;
    } else {
        sfc -= 500;
        g.slen[0] = sfc / 3;
        g.slen[1] = sfc % 3;
        g.slen[2] = g.slen[3] = 0;
        g.preflag = 1;
        table = 2;
    }
    int band = 0;
    for (int part = 0; part < 4; ++part) {
        int count = mpeg2_partitions[table][short_block][part];
        // Short partitions count all three windows: {9, 9, 12, 6} becomes 3, 3, 4 and 2 bands, 12
        // in total.
        if (short_block) count /= 3;
        for (int k = 0; k < count; ++k, ++band) {
            if (short_block)
                for (int w = 0; w < 3; ++w) g.scalefac_s[band][w] = r.get(g.slen[part]);
            else
                g.scalefac_l[band] = r.get(g.slen[part]);
        }
    }
    return true;
}

bool read_huffman(bit_reader& r, const read_frame& f, read_granule& g, long end,
                  std::string& error) {
    const sfb_bounds& sfb =
        sfb_table[3 * f.version_flag + (f.mpeg25 ? 6 : 0) + f.sampling_frequency];
    int r1, r2;
    if (g.window_switching_flag) {
        r1 = g.block_type == 2 ? 3 * sfb.s[3] : sfb.l[8];
        r2 = 576;
    } else {
        // The counts are stored less one. Their sum can reach 15 + 7 + 2 = 24, so the index is
        // held at 22, the upper edge of the last long band.
        int a = g.region0_count + 1, b = g.region0_count + g.region1_count + 2;
        r1 = sfb.l[a > 22 ? 22 : a];
        r2 = sfb.l[b > 22 ? 22 : b];
    }
    if (g.big_values > 576) {
        error = "big_values beyond 576 lines";
        return false;
    }
    for (int i = 0; i < g.big_values; i += 2) {
        int region = i < r1 ? 0 : i < r2 ? 1 : 2;
        int table = g.table_select[region];
        // Table 0 spends no bits: both lines are zero.
        if (table == 0) {
            g.values[i] = g.values[i + 1] = 0;
            continue;
        }
        const huffman_code_table& h = huffman_code_tables[table];
        if (h.xlen == 0) {
            error = "table_select names an undefined table " + std::to_string(table);
            return false;
        }
        int index = decode_symbol(r, table);
        if (index < 0) {
            error = "no codeword of table " + std::to_string(table) + " matches";
            return false;
        }
        // One symbol codes two lines: with xlen 16, index 37 is x = 2, y = 5.
        int xy[2] = {index / h.xlen, index % h.xlen};
        for (int k = 0; k < 2; ++k) {
            int v = xy[k];
            // The order is fixed: extra bits of x, sign of x, then the same for y. A 15 followed
            // by extra bits worth 3 is 18; a zero has no sign bit.
            if (h.linbits && v == 15) v += static_cast<int>(r.get(h.linbits));
            if (v && r.get(1)) v = -v;
            g.values[i + k] = v;
        }
    }
    int line = g.big_values;
    const int table = g.count1table_select ? HUFFMAN_COUNT1_B : HUFFMAN_COUNT1_A;
    // The count1 region has no length of its own and runs until the granule's bits are used up. A
    // codeword may cross end; the caller then sees a bit count that is too high.
    while (r.pos < end) {
        if (line + 4 > 576) {
            error = "count1 region runs past line 576";
            return false;
        }
        int pattern = decode_symbol(r, table);
        if (pattern < 0) {
            error = "no count1 codeword matches";
            return false;
        }
        // Pattern 5 (0101) makes the second and fourth lines nonzero, each 1 or -1 by its sign
        // bit.
        for (int k = 0; k < 4; ++k) {
            int v = (pattern >> (3 - k)) & 1;
            if (v && r.get(1)) v = -v;
            g.values[line + k] = v;
        }
        line += 4;
    }
    g.count1_end = line;
    return true;
}

}  // namespace

// Most significant bit first. Positions before the start or beyond the end read as 0.
uint32_t read_bits_at(const std::vector<uint8_t>& bytes, long bit, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++bit) {
        uint32_t b = 0;
        if (bit >= 0 && static_cast<size_t>(bit >> 3) < bytes.size())
            b = (bytes[bit >> 3] >> (7 - (bit & 7))) & 1;
        v = (v << 1) | b;
    }
    return v;
}

read_stream read_layer3_stream(const uint8_t* data, size_t size, size_t start) {
    read_stream out;
    size_t pos = start;
    while (pos + 4 <= size) {
        read_frame f;
        // Lines above count1_end and fields that are not sent rely on this zeroing. It also
        // requires read_frame to hold plain data only.
        std::memset(&f, 0, sizeof f);
        // Bytes that are not a valid header end the walk without an error; end_offset shows the
        // caller where it stopped.
        if (!parse_header(data + pos, size - pos, f)) break;
        f.offset = pos;
        if (pos + f.frame_bytes > size) {
            out.error = "frame at " + std::to_string(pos) + " is cut short";
            break;
        }
        parse_side_info(data + pos, f);
        f.slot_start_bit = 8 * static_cast<long>(out.main_data.size());
        out.main_data.insert(out.main_data.end(), data + pos + f.side_info_bytes,
                             data + pos + f.frame_bytes);
        f.slot_end_bit = 8 * static_cast<long>(out.main_data.size());
        out.frames.push_back(f);
        pos += f.frame_bytes;
    }
    out.end_offset = pos;

    for (size_t n = 0; n < out.frames.size(); ++n) {
        read_frame& f = out.frames[n];
        std::string error;
        if (!f.protection_bit && f.crc_stored != f.crc_computed) error = "CRC mismatch";
        // main_data_begin counts bytes back over main data alone, without headers and side
        // information. A slot starting at bit 3200 with a value of 100 starts decoding at bit
        // 2400.
        f.main_data_start_bit = f.slot_start_bit - 8L * f.main_data_begin;
        if (error.empty() && f.main_data_start_bit < 0)
            error = "main_data_begin reaches before the first frame";
        bit_reader r{&out.main_data, f.main_data_start_bit};
        for (int gr = 0; gr < f.granules && error.empty(); ++gr) {
            for (int ch = 0; ch < f.channels && error.empty(); ++ch) {
                read_granule& g = f.gr[gr][ch];
                long begin = r.pos, end = begin + g.part2_3_length;
                if (!read_scalefactors(r, f, gr, ch, error)) break;
                g.part2_bits = static_cast<int>(r.pos - begin);
                if (!read_huffman(r, f, g, end, error)) break;
                g.bits_used = static_cast<int>(r.pos - begin);
                // read_huffman succeeds only at or past end, so a mismatch here means the granule
                // used too many bits.
                if (g.bits_used != g.part2_3_length)
                    error = "granule " + std::to_string(gr) + " channel " + std::to_string(ch) +
                            " used " + std::to_string(g.bits_used) + " bits, part2_3_length " +
                            std::to_string(g.part2_3_length);
            }
        }
        f.main_data_end_bit = r.pos;
        if (error.empty() && f.main_data_end_bit > f.slot_end_bit)
            error = "main data runs past the frame's own area";
        // A gap before the next frame's main data is accepted; only an overlap is an error.
        if (error.empty() && n + 1 < out.frames.size()) {
            const read_frame& next = out.frames[n + 1];
            if (f.main_data_end_bit > next.slot_start_bit - 8L * next.main_data_begin)
                error = "main data overlaps the next frame's main data";
        }
        // Later frames are still decoded after an error, but their messages do not replace the
        // first one.
        if (!error.empty() && out.error.empty())
            out.error =
                "frame " + std::to_string(n) + " at " + std::to_string(f.offset) + ": " + error;
    }
    return out;
}
