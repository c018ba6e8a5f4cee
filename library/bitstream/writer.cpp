// SPDX-License-Identifier: BSD-2-Clause
// Frame writer. Main data (scalefactors, Huffman codes, ancillary fill) goes
// into one continuous bit buffer; each frame's header and side information is
// assembled in a slot of a ring that remembers the stream position where it
// belongs, and the main-data writer inserts the slot when it opens the byte at
// that position. That lets a frame's main data start main_data_begin bytes
// before its own header.
//
// The writers never write past buf: a byte is opened only when it (and a
// header due there) fits. A frame or flush that runs out of room is rolled
// back to the state before the call and fails with WRITER_BUFFER_FULL.
#include "writer.h"

#include <cstdlib>
#include <cstring>

#include "../mpeg/huffman_tables.h"
#include "../virn.h"
#include "crc.h"
#include "tables.h"

namespace virn {

namespace {

// Stream positions are rebased once they pass this either way (raw bytes
// move them down), long before int32 overflow.
constexpr int32_t POSITION_WRAP = 1000000000;

// Opens the next byte of buf, inserting the header slot that is due at the
// current position first. False (and nothing changed) when it does not fit.
bool open_byte(main_writer& w) {
    bit_buffer& bs = *w.bs;
    header_slot& slot = bs.header[bs.header_write_index];
    bool insert = w.allow_insert && slot.insert_at_bit == bs.total_bits;
    int need = 1 + (insert ? w.header_bytes : 0);
    if (bs.byte_pos + need >= bs.buf_size) {
        w.full = true;
        return false;
    }
    ++bs.byte_pos;
    if (insert) {
        std::memcpy(bs.buf + bs.byte_pos, slot.bytes, w.header_bytes);
        bs.byte_pos += w.header_bytes;
        bs.total_bits += 8 * w.header_bytes;
        bs.header_write_index = (bs.header_write_index + 1) % MAX_HEADER_BUF;
    }
    bs.buf[bs.byte_pos] = 0;
    bs.free_bits = 8;
    return true;
}

// Low n bits of value (n <= 32), most significant first, a byte at a time,
// straight into bs (whose position must be in sync with the writer).
void put_bits_bytewise(main_writer& w, uint32_t value, int n) {
    if (w.full) return;
    bit_buffer& bs = *w.bs;
    while (n > 0) {
        if (bs.free_bits == 0 && !open_byte(w)) return;
        int k = n < bs.free_bits ? n : bs.free_bits;
        n -= k;
        uint32_t chunk = (value >> n) & ((1u << k) - 1);
        bs.buf[bs.byte_pos] =
            static_cast<uint8_t>(bs.buf[bs.byte_pos] | (chunk << (bs.free_bits - k)));
        bs.free_bits -= k;
        bs.total_bits += k;
        w.bits += k;
    }
}

// Largest room, far beyond a frame; the writer reloads when it runs out.
constexpr int64_t ROOM_MAX = int64_t{1} << 30;

// Header and side-information bits into a slot (zeroed first), through an
// accumulator that stores four bytes at a time; finish_slot stores the rest.
struct slot_writer {
    header_slot* slot;
    uint64_t acc;
    int acc_bits;
};

void put_slot_bits(slot_writer& w, uint32_t value, int n) {
    w.acc = (w.acc << n) | (value & ((uint64_t{1} << n) - 1));
    w.acc_bits += n;
    if (w.acc_bits >= 32) {
        w.acc_bits -= 32;
        store_be32(w.slot->bytes + w.slot->fill_bits / 8,
                   static_cast<uint32_t>(w.acc >> w.acc_bits));
        w.slot->fill_bits += 32;
    }
}

void finish_slot(slot_writer& w) {
    header_slot& s = *w.slot;
    for (; w.acc_bits >= 8; s.fill_bits += 8) {
        w.acc_bits -= 8;
        s.bytes[s.fill_bits / 8] = static_cast<uint8_t>(w.acc >> w.acc_bits);
    }
    if (w.acc_bits > 0) {
        s.bytes[s.fill_bits / 8] = static_cast<uint8_t>(w.acc << (8 - w.acc_bits));
        s.fill_bits += w.acc_bits;
        w.acc_bits = 0;
    }
}

// n bits of ancillary fill: "VIRN", the short version string when at least 32
// bits remain after the letters, then alternating toggle bits that carry on
// from the previous fill.
void write_ancillary_fill(main_writer& w, int n) {
    static const char letters[] = "VIRN";
    int letter = 0;
    for (; letter < 4 && n >= 8; ++letter, n -= 8) put_main_bits(w, letters[letter], 8);
    if (letter == 4 && n >= 32) {
        const char* version = virn_version_short();
        for (int i = 0; version[i] && (i == 0 || n >= 8); ++i, n -= 8)
            put_main_bits(w, static_cast<uint8_t>(version[i]), 8);
    }
    int& toggle = w.bs->ancillary_toggle;
    while (n > 0) {
        // Up to 8 toggle bits at once: 0x55 is 01010101, 0xAA is 10101010.
        int k = n < 8 ? n : 8;
        put_main_bits(w, (toggle ? 0xAAu : 0x55u) >> (8 - k), k);
        if (k & 1) toggle ^= 1;
        n -= k;
    }
}

// put_main_bits of a value below 2^n (codes fit their lengths) on a copy of
// the writer, local so that the compiler keeps it in registers across the
// stores into buf; w gets it back for the byte-by-byte path and must get it
// back at the end.
inline void put_held_bits(main_writer& held, main_writer& w, uint32_t value, int n) {
    if (n > held.room) {
        w = held;
        put_main_bits_near(w, value, n);
        held = w;
    } else {
        put_clean_bits_in_room(held, value, n);
    }
}

// Big-value lines [begin, end) in pairs with one table. Without linbits
// every magnitude is below xlen (at most 16) and a pair is one write; with
// them magnitudes from 15 up have 15 in the code and the rest in linbits bits
// before the sign.
template <bool with_linbits>
void write_pairs(main_writer& w, const huffman_code_table& h, int begin, int end,
                 const int32_t* q) {
    const uint32_t xlen = static_cast<uint32_t>(h.xlen);
    const int linbits = h.linbits;
    // Largest magnitude the table can code, plus one.
    const uint32_t limit = with_linbits ? 15u + (1u << linbits) : xlen;
    const uint32_t* codes = h.codes;
    const uint8_t* lengths = h.lengths;
    main_writer held = w;
    for (int i = begin; i < end; i += 2) {
        const int32_t x = q[i], y = q[i + 1];
        const uint32_t ax = x < 0 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x);
        const uint32_t ay = y < 0 ? 0u - static_cast<uint32_t>(y) : static_cast<uint32_t>(y);
        if ((ax >= limit) | (ay >= limit)) {
            held.bad_value = true;
            break;
        }
        // The signs of the non-zero values follow the code (x's after its
        // linbits); a zero value's sign bit is 0 and shifted out of the count.
        const int nzx = x != 0, nzy = y != 0;
        const uint32_t sx = static_cast<uint32_t>(x) >> 31, sy = static_cast<uint32_t>(y) >> 31;
        if constexpr (!with_linbits) {
            const uint32_t index = ax * xlen + ay;
            const uint32_t ext = (sx << nzy) | sy;
            const int ext_bits = nzx + nzy;
            put_held_bits(held, w, (codes[index] << ext_bits) | ext, lengths[index] + ext_bits);
        } else {
            const bool bx = ax >= 15, by = ay >= 15;
            const uint32_t index = (bx ? 15 : ax) * 16 + (by ? 15 : ay);
            const int lx = bx ? linbits : 0, ly = by ? linbits : 0;
            uint32_t ext = bx ? ax - 15 : 0;
            ext = (ext << nzx) | sx;
            ext = (ext << ly) | (by ? ay - 15 : 0);
            ext = (ext << nzy) | sy;
            const int ext_bits = lx + nzx + ly + nzy;
            const uint32_t code = codes[index];
            const int code_bits = lengths[index];
            // The code and its extension bits as one write when they fit in 32.
            if (code_bits + ext_bits <= 32) {
                put_held_bits(held, w, static_cast<uint32_t>((uint64_t{code} << ext_bits) | ext),
                              code_bits + ext_bits);
            } else {
                put_held_bits(held, w, code, code_bits);
                put_held_bits(held, w, ext, ext_bits);
            }
        }
    }
    w = held;
}

// Big-value lines [begin, end) in pairs with one table; table 0 writes nothing.
void write_pair_region(main_writer& w, int table, int begin, int end, const int32_t* q) {
    if (table == 0 || begin >= end) return;
    const huffman_code_table& h = huffman_code_tables[table];
    if (table >= 16)
        write_pairs<true>(w, h, begin, end, q);
    else
        write_pairs<false>(w, h, begin, end, q);
}

// Quadruples of values -1, 0 or 1: the code of the non-zero pattern and the
// signs of the non-zero values, as one write.
void write_count1_region(main_writer& w, const granule_info& gi, const int32_t* q) {
    const huffman_code_table& h =
        huffman_code_tables[gi.count1table_select ? HUFFMAN_COUNT1_B : HUFFMAN_COUNT1_A];
    const uint32_t* codes = h.codes;
    const uint8_t* lengths = h.lengths;
    main_writer held = w;
    for (int i = gi.big_values; i < gi.count1_end; i += 4) {
        const int32_t v0 = q[i], v1 = q[i + 1], v2 = q[i + 2], v3 = q[i + 3];
        const auto off = [](int32_t v) {
            return static_cast<int>(static_cast<uint32_t>(v) + 1u > 2u);
        };
        if (off(v0) | off(v1) | off(v2) | off(v3)) {
            held.bad_value = true;
            break;
        }
        const int n0 = v0 != 0, n1 = v1 != 0, n2 = v2 != 0, n3 = v3 != 0;
        const int pattern = n0 << 3 | n1 << 2 | n2 << 1 | n3;
        // A zero value adds no sign bit: its 0 is shifted out of the count.
        uint32_t signs = static_cast<uint32_t>(v0) >> 31;
        signs = (signs << n1) | (static_cast<uint32_t>(v1) >> 31);
        signs = (signs << n2) | (static_cast<uint32_t>(v2) >> 31);
        signs = (signs << n3) | (static_cast<uint32_t>(v3) >> 31);
        const int sign_bits = n0 + n1 + n2 + n3;
        put_held_bits(held, w, (codes[pattern] << sign_bits) | signs, lengths[pattern] + sign_bits);
    }
    w = held;
}

void write_huffman_data(main_writer& w, const sfb_bounds& sfb, const granule_info& gi,
                        const int32_t* q) {
    int r1, r2;
    if (gi.block_type == 2) {
        r1 = 3 * sfb.s[3];
        r2 = GRANULE_LINES;
    } else if (gi.window_switching_flag) {
        // Start and stop blocks: region 1 starts at long band 8 and region 2
        // is empty, as the decoder derives it (table_select[2] is not sent).
        r1 = sfb.l[8];
        r2 = GRANULE_LINES;
    } else {
        int a = gi.region0_count + 1;
        int b = gi.region0_count + gi.region1_count + 2;
        r1 = sfb.l[a < 0 ? 0 : a > 22 ? 22 : a];
        r2 = sfb.l[b < 0 ? 0 : b > 22 ? 22 : b];
    }
    const int bv = gi.big_values;
    if (r1 > bv) r1 = bv;
    if (r2 > bv) r2 = bv;
    if (r2 < r1) r2 = r1;
    write_pair_region(w, gi.table_select[0], 0, r1, q);
    write_pair_region(w, gi.table_select[1], r1, r2, q);
    write_pair_region(w, gi.table_select[2], r2, bv, q);
    write_count1_region(w, gi, q);
}

void write_scalefactors_mpeg1(main_writer& w, const side_info& side, int gr, int ch,
                              const scalefactors& sf) {
    const granule_info& gi = side.granules[gr][ch];
    const int slen1 = slen1_table[gi.scalefac_compress];
    const int slen2 = slen2_table[gi.scalefac_compress];
    if (gi.block_type == 2) {
        for (int band = 0; band < 12; ++band)
            for (int win = 0; win < 3; ++win)
                put_main_bits(w, static_cast<uint32_t>(sf.s[band][win]), band < 6 ? slen1 : slen2);
        return;
    }
    static const int group_start[5] = {0, 6, 11, 16, 21};
    for (int g = 0; g < 4; ++g) {
        if (gr == 1 && side.scfsi[ch][g]) continue;
        for (int band = group_start[g]; band < group_start[g + 1]; ++band)
            put_main_bits(w, static_cast<uint32_t>(sf.l[band]), band < 11 ? slen1 : slen2);
    }
}

void write_scalefactors_mpeg2(main_writer& w, const granule_info& gi, const scalefactors& sf) {
    const bool short_block = gi.block_type == 2;
    int band = 0;
    for (int part = 0; part < 4; ++part) {
        int count =
            short_block ? gi.partition_band_counts[part] / 3 : gi.partition_band_counts[part];
        for (int k = 0; k < count; ++k, ++band) {
            if (short_block) {
                for (int win = 0; win < 3; ++win)
                    put_main_bits(w, static_cast<uint32_t>(sf.s[band][win]), gi.slen[part]);
            } else {
                put_main_bits(w, static_cast<uint32_t>(sf.l[band]), gi.slen[part]);
            }
        }
    }
}

// A granule record that would make the writer read out of bounds or write a
// stream the decoder cannot follow. Also rewrites table_select 14 to 16.
bool granule_writable(granule_info& gi, bool mpeg1) {
    for (int& t : gi.table_select)
        if (t == 14) t = 16;
    if (gi.big_values < 0 || gi.big_values > GRANULE_LINES || (gi.big_values & 1)) return false;
    if (gi.count1_end < gi.big_values || gi.count1_end > GRANULE_LINES ||
        ((gi.count1_end - gi.big_values) & 3))
        return false;
    if (gi.block_type < 0 || gi.block_type > 3) return false;
    if ((gi.window_switching_flag != 0) != (gi.block_type != 0)) return false;
    int regions = gi.window_switching_flag ? 2 : 3;
    for (int r = 0; r < regions; ++r) {
        int t = gi.table_select[r];
        if (t < 0 || t > 31 || (t != 0 && huffman_code_tables[t].xlen == 0)) return false;
    }
    if (mpeg1) return gi.scalefac_compress >= 0 && gi.scalefac_compress < 16;
    if (!gi.partition_band_counts) return false;
    int bands = 0;
    for (int part = 0; part < 4; ++part) {
        int c = gi.partition_band_counts[part];
        if (c < 0) return false;
        bands += gi.block_type == 2 ? c / 3 : c;
    }
    return bands <= (gi.block_type == 2 ? SHORT_BANDS : LONG_BANDS);
}

void write_header_and_side_info(const frame_format& f, const side_info& side, header_slot& slot) {
    const bool mpeg1 = f.size.version_flag == 1;
    const int channels = f.channels_out;
    slot_writer w{&slot, 0, 0};
    put_slot_bits(w, f.size.output_rate < 16000 ? 0xFFE : 0xFFF, 12);
    put_slot_bits(w, f.size.version_flag, 1);
    put_slot_bits(w, 1, 2);  // Layer III
    put_slot_bits(w, f.crc_protection ? 0 : 1, 1);
    put_slot_bits(w, f.size.bitrate_index, 4);
    put_slot_bits(w, f.sampling_frequency, 2);
    put_slot_bits(w, f.size.padding_bit, 1);
    put_slot_bits(w, 0, 1);  // private_bit
    put_slot_bits(w, f.stereo_mode, 2);
    put_slot_bits(w, f.mode_extension, 2);
    put_slot_bits(w, f.copy_bit, 1);
    put_slot_bits(w, f.original_bit, 1);
    put_slot_bits(w, f.emphasis, 2);
    if (f.crc_protection) put_slot_bits(w, 0, 16);

    if (mpeg1) {
        put_slot_bits(w, side.main_data_begin, 9);
        put_slot_bits(w, side.private_bits, channels == 2 ? 3 : 5);
        for (int ch = 0; ch < channels; ++ch)
            for (int g = 0; g < 4; ++g) put_slot_bits(w, side.scfsi[ch][g], 1);
    } else {
        put_slot_bits(w, side.main_data_begin, 8);
        put_slot_bits(w, side.private_bits, channels);
    }
    const int granules = mpeg1 ? 2 : 1;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            const granule_info& gi = side.granules[gr][ch];
            put_slot_bits(w, gi.part2_3_length, 12);
            put_slot_bits(w, gi.big_values / 2, 9);
            put_slot_bits(w, gi.global_gain, 8);
            put_slot_bits(w, gi.scalefac_compress, mpeg1 ? 4 : 9);
            put_slot_bits(w, gi.window_switching_flag, 1);
            if (gi.window_switching_flag) {
                put_slot_bits(w, gi.block_type, 2);
                put_slot_bits(w, gi.mixed_block_flag, 1);
                put_slot_bits(w, gi.table_select[0], 5);
                put_slot_bits(w, gi.table_select[1], 5);
                for (int win = 0; win < 3; ++win) put_slot_bits(w, gi.subblock_gain[win], 3);
            } else {
                for (int r = 0; r < 3; ++r) put_slot_bits(w, gi.table_select[r], 5);
                put_slot_bits(w, gi.region0_count, 4);
                put_slot_bits(w, gi.region1_count, 3);
            }
            if (mpeg1) put_slot_bits(w, gi.preflag, 1);
            put_slot_bits(w, gi.scalefac_scale, 1);
            put_slot_bits(w, gi.count1table_select, 1);
        }
    }
    finish_slot(w);
}

// What a frame or flush may change in the writer, for rolling it back.
struct writer_snapshot {
    int32_t total_bits, byte_pos, free_bits;
    int header_fill_index, header_write_index, ancillary_toggle;
    uint8_t open_byte;
};

writer_snapshot take_snapshot(const bit_buffer& bs) {
    writer_snapshot s{bs.total_bits,
                      bs.byte_pos,
                      bs.free_bits,
                      bs.header_fill_index,
                      bs.header_write_index,
                      bs.ancillary_toggle,
                      0};
    if (bs.byte_pos >= 0) s.open_byte = bs.buf[bs.byte_pos];
    return s;
}

void restore_snapshot(bit_buffer& bs, const writer_snapshot& s) {
    bs.total_bits = s.total_bits;
    bs.byte_pos = s.byte_pos;
    bs.free_bits = s.free_bits;
    bs.header_fill_index = s.header_fill_index;
    bs.header_write_index = s.header_write_index;
    bs.ancillary_toggle = s.ancillary_toggle;
    if (bs.byte_pos >= 0) bs.buf[bs.byte_pos] = s.open_byte;
}

void rebase_positions(bit_buffer& bs) {
    if (bs.total_bits <= POSITION_WRAP && bs.total_bits >= -POSITION_WRAP) return;
    for (header_slot& slot : bs.header) slot.insert_at_bit -= bs.total_bits;
    bs.total_bits = 0;
}

const char buffer_full_message[] = "Error: bit buffer full, %s not written \n";

// Largest buf that bytes queued behind a lead may grow to.
constexpr int32_t GROWN_BUFFER_MAX = 1 << 28;

bool lead_pending(const bit_buffer& bs) {
    return bs.lead_taken < bs.lead_size;
}

// Makes room for bytes more bytes in buf, growing it (doubling) while bytes
// queue behind a lead. Without a lead buf keeps its size and the writers'
// own checks refuse what does not fit.
void ensure_room(bit_buffer& bs, long bytes) {
    if (!bs.buf || !(lead_pending(bs) || bs.pieces)) return;
    const long needed = bs.byte_pos + 1 + bytes + 1;
    if (needed <= bs.buf_size) return;
    long size = bs.buf_size;
    while (size < needed && size < GROWN_BUFFER_MAX) size *= 2;
    if (size > GROWN_BUFFER_MAX) size = GROWN_BUFFER_MAX;
    if (size <= bs.buf_size) return;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(bs.buf, static_cast<size_t>(size)));
    if (!grown) return;  // the writers then report the full buffer
    bs.buf = grown;
    bs.buf_size = static_cast<int32_t>(size);
}

// Notes that the byte at absolute output position pos is raw.
void mark_raw(bit_buffer& bs, int64_t pos) {
    if (bs.raw_count > 0 && bs.raw[bs.raw_count - 1].end == pos) {
        bs.raw[bs.raw_count - 1].end = pos + 1;
        return;
    }
    if (bs.raw_count == RAW_RUNS) {
        // Out of entries (never with the tags of a stream): the last run
        // takes in the bytes between, which only leaves them out of the CRC.
        bs.raw[RAW_RUNS - 1].end = pos + 1;
        return;
    }
    bs.raw[bs.raw_count++] = {pos, pos + 1};
}

// Runs the music CRC over the count bytes just handed out from buf (held in
// dest) except the raw ones, when crc is set, and forgets the runs passed.
void account_handed(bit_buffer& bs, const uint8_t* dest, int count, bool crc) {
    const int64_t begin = bs.handed, end = bs.handed + count;
    int64_t p = begin;
    for (int i = 0; i < bs.raw_count && p < end; ++i) {
        const raw_run& r = bs.raw[i];
        if (r.end <= p) continue;
        if (r.begin >= end) break;
        if (crc && r.begin > p)
            bs.music_crc =
                crc16_update(bs.music_crc, dest + (p - begin), static_cast<int>(r.begin - p));
        p = r.end < end ? r.end : end;
    }
    if (crc && p < end)
        bs.music_crc = crc16_update(bs.music_crc, dest + (p - begin), static_cast<int>(end - p));
    bs.handed = end;
    int kept = 0;
    for (int i = 0; i < bs.raw_count; ++i)
        if (bs.raw[i].end > end) bs.raw[kept++] = bs.raw[i];
    bs.raw_count = kept;
}

}  // namespace

main_writer start_main_writer(bit_buffer* bs, int header_bytes, bool allow_insert) {
    main_writer w{};
    w.bs = bs;
    w.header_bytes = header_bytes;
    w.allow_insert = allow_insert;
    load_main_writer(w);
    return w;
}

void load_main_writer(main_writer& w) {
    const bit_buffer& bs = *w.bs;
    if (bs.byte_pos >= 0 && bs.free_bits > 0) {
        // The open byte's bits go back into the accumulator; its free low
        // bits are zero.
        w.out = bs.byte_pos;
        w.acc_bits = 8 - bs.free_bits;
        w.acc = bs.buf[bs.byte_pos] >> bs.free_bits;
    } else {
        w.out = bs.byte_pos + 1;
        w.acc_bits = 0;
        w.acc = 0;
    }
    int64_t room = 8 * (static_cast<int64_t>(bs.buf_size) - w.out) - w.acc_bits;
    if (w.allow_insert) {
        // Up to the insertion point the writes open no byte there; a slot
        // whose point has passed is never inserted by this writer.
        const int64_t to_header =
            static_cast<int64_t>(bs.header[bs.header_write_index].insert_at_bit) - bs.total_bits;
        if (to_header >= 0 && to_header < room) room = to_header;
    }
    if (room > ROOM_MAX) room = ROOM_MAX;
    if (room < 0) room = 0;
    if (w.full) room = -1;
    w.room = w.room_at_load = static_cast<int32_t>(room);
}

void sync_main_writer(main_writer& w) {
    if (w.full) return;
    const int32_t written = w.room_at_load - w.room;
    if (written == 0) return;
    bit_buffer& bs = *w.bs;
    bs.total_bits += written;
    w.bits += written;
    w.room_at_load = w.room;
    while (w.acc_bits >= 8) {
        w.acc_bits -= 8;
        bs.buf[w.out++] = static_cast<uint8_t>(w.acc >> w.acc_bits);
    }
    if (w.acc_bits > 0) {
        // The partial byte stays in the accumulator too: later writes
        // complete it and store it again.
        bs.buf[w.out] = static_cast<uint8_t>(w.acc << (8 - w.acc_bits));
        bs.byte_pos = w.out;
        bs.free_bits = 8 - w.acc_bits;
    } else {
        bs.byte_pos = w.out - 1;
        bs.free_bits = 0;
    }
}

void put_main_bits_near(main_writer& w, uint32_t value, int n) {
    if (w.full) return;
    sync_main_writer(w);
    put_bits_bytewise(w, value, n);
    load_main_writer(w);
}

int init_bit_buffer(bit_buffer* buffer) {
    bit_buffer& bs = *buffer;
    std::free(bs.buf);
    std::free(bs.lead);
    bs = bit_buffer{};
    bs.buf = static_cast<uint8_t*>(std::calloc(BIT_BUFFER_SIZE, 1));
    if (!bs.buf) return -2;
    bs.buf_size = BIT_BUFFER_SIZE;
    bs.total_bits = 0;
    bs.byte_pos = -1;
    bs.free_bits = 0;
    bs.header[0].insert_at_bit = 0;
    bs.header_fill_index = 0;
    bs.header_write_index = 0;
    return 0;
}

void free_bit_buffer(bit_buffer* bs) {
    std::free(bs->buf);
    bs->buf = nullptr;
    std::free(bs->lead);
    bs->lead = nullptr;
    bs->lead_size = bs->lead_taken = 0;
}

int format_frame(bit_buffer* buffer, const writer_context& c, int bits_per_frame,
                 int32_t quantized_spectrum[2][2][576], scalefactors sf[2][2]) {
    bit_buffer& bs = *buffer;
    side_info& side = *c.side;
    const virn_state* st = c.report_to;
    const bool mpeg1 = c.format.size.version_flag == 1;
    const int granules = mpeg1 ? 2 : 1;
    const int channels = c.format.channels_out;
    const int header_bytes = c.format.size.side_info_bytes;
    if (!bs.buf || channels < 1 || channels > 2 || header_bytes < 4 ||
        header_bytes > static_cast<int>(sizeof bs.header[0].bytes))
        return -1;

    const int old_index = bs.header_fill_index;
    const int new_index = (old_index + 1) % MAX_HEADER_BUF;
    if (new_index == bs.header_write_index) {
        // Every slot holds a header still waiting for its position; the next
        // one would overwrite the oldest.
        virn_report_error(st, "Error: MAX_HEADER_BUF too small in bitstream \n");
        return -1;
    }
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch)
            if (!granule_writable(side.granules[gr][ch], mpeg1)) {
                virn_report_error(st, "Error: granule record cannot be coded in bitstream \n");
                return -1;
            }

    ensure_room(bs, bits_per_frame / 8 + side.resv_drain_pre / 8 + side.resv_drain_post / 8 +
                        2 * header_bytes + 4096);
    const writer_snapshot before = take_snapshot(bs);
    main_writer w = start_main_writer(&bs, header_bytes, true);

    write_ancillary_fill(w, side.resv_drain_pre);
    sync_main_writer(w);

    header_slot& slot = bs.header[old_index];
    slot.fill_bits = 0;
    std::memset(slot.bytes, 0, header_bytes);
    write_header_and_side_info(c.format, side, slot);
    if (c.format.crc_protection) stamp_frame_crc(slot.bytes, header_bytes);
    const int32_t next_insert_before = bs.header[new_index].insert_at_bit;
    bs.header_fill_index = new_index;
    bs.header[new_index].insert_at_bit = slot.insert_at_bit + bits_per_frame;

    load_main_writer(w);  // the insertion point of the next slot was just set
    const int data_start = w.bits;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            const granule_info& gi = side.granules[gr][ch];
            if (mpeg1)
                write_scalefactors_mpeg1(w, side, gr, ch, sf[gr][ch]);
            else
                write_scalefactors_mpeg2(w, gi, sf[gr][ch]);
            write_huffman_data(w, *c.sfb, gi, quantized_spectrum[gr][ch]);
        }
    }
    sync_main_writer(w);
    const int data_bits = w.bits - data_start;
    write_ancillary_fill(w, side.resv_drain_post);
    sync_main_writer(w);

    if (w.full || w.bad_value) {
        restore_snapshot(bs, before);
        bs.header[new_index].insert_at_bit = next_insert_before;
        if (w.full) {
            virn_report_error(st, buffer_full_message, "frame");
            return WRITER_BUFFER_FULL;
        }
        virn_report_error(st, "Error: value out of range of its Huffman table in bitstream \n");
        return -1;
    }

    bs.finished = 0;
    const int frame_bits = data_bits + 8 * header_bytes + side.resv_drain_post;
    side.main_data_begin += (bits_per_frame - frame_bits) / 8;

    int total_bytes;
    if (bits_to_flush(bs, c, &total_bytes) != *c.reservoir_bits)
        virn_report_error(st, "Internal buffer inconsistency. flushbits <> ResvSize");
    if (8 * side.main_data_begin != *c.reservoir_bits) {
        virn_report_error(st,
                          "bit reservoir error: \n"
                          "l3_side->main_data_begin: %i \n"
                          "Resvoir size:             %i \n"
                          "resv drain (post)         %i \n"
                          "resv drain (pre)          %i \n"
                          "header and sideinfo:      %i \n"
                          "data bits:                %i \n"
                          "total bits:               %i (remainder: %i) \n"
                          "bitsperframe:             %i \n",
                          8 * side.main_data_begin, *c.reservoir_bits, side.resv_drain_post,
                          side.resv_drain_pre, 8 * header_bytes,
                          frame_bits - 8 * header_bytes - side.resv_drain_post, frame_bits,
                          frame_bits % 8, bits_per_frame);
        *c.reservoir_bits = 8 * side.main_data_begin;
    }
    rebase_positions(bs);
    return 0;
}

int bits_to_flush(const bit_buffer& bs, const writer_context& c, int* total_bytes) {
    int last = bs.header_fill_index - 1;
    if (last < 0) last = MAX_HEADER_BUF - 1;
    const int first = bs.header_write_index;

    int flush = bs.header[last].insert_at_bit - bs.total_bits;
    int total = flush;
    if (flush >= 0) {
        // Headers from first to last are still waiting to be inserted.
        int pending = last - first + 1;
        if (last < first) pending += MAX_HEADER_BUF;
        flush -= pending * 8 * c.format.size.side_info_bytes;
    }
    int bits_per_frame, mean_bits;
    frame_bit_budget(c.format.size, &bits_per_frame, &mean_bits);
    flush += bits_per_frame;
    total += bits_per_frame;
    if (total_bytes) {
        int bytes = total >= 0 ? (total + 7) / 8 : -(-total / 8);
        *total_bytes = bytes + bs.byte_pos + 1;
    }
    if (flush < 0) virn_report_error(c.report_to, "strange error flushing buffer ... \n");
    return flush;
}

int finish_bit_buffer(bit_buffer* buffer, const writer_context& c) {
    bit_buffer& bs = *buffer;
    if (!bs.buf) return -1;
    int total_bytes;
    const int flush = bits_to_flush(bs, c, &total_bytes);
    if (flush < 0) return -1;
    ensure_room(bs, total_bytes - (bs.byte_pos + 1) + 64);
    const writer_snapshot before = take_snapshot(bs);
    main_writer w = start_main_writer(&bs, c.format.size.side_info_bytes, true);
    write_ancillary_fill(w, flush);
    sync_main_writer(w);
    if (w.full) {
        restore_snapshot(bs, before);
        virn_report_error(c.report_to, buffer_full_message, "end of stream");
        return WRITER_BUFFER_FULL;
    }
    c.side->main_data_begin = 0;
    *c.reservoir_bits = 0;
    bs.finished = 1;
    rebase_positions(bs);
    return 0;
}

void reserve_before_next_header(bit_buffer* buffer, const writer_context& c, int bytes) {
    bit_buffer& bs = *buffer;
    bs.header[bs.header_fill_index].insert_at_bit = bs.total_bits + 8 * bytes;
    c.side->main_data_begin = bytes;
    *c.reservoir_bits = 8 * bytes;
}

int take_output_bytes(bit_buffer* buffer, unsigned char* dest, int dest_size, int update_crc) {
    bit_buffer& bs = *buffer;
    const int count = bs.byte_pos + 1;
    const size_t lead_left = bs.lead_size - bs.lead_taken;
    if (count <= 0 && lead_left == 0) return 0;
    if (!dest) return -1;
    const bool crc = update_crc != 0;

    // Everything at once: the usual case, and after the end of a stream the
    // only one (a flush leaves nothing behind).
    const size_t total = lead_left + static_cast<size_t>(count > 0 ? count : 0);
    // While a lead is involved one byte of the room stays free, so that the
    // frame copy that follows in the same call finds room (and returns 0)
    // instead of failing after bytes were already handed out.
    const size_t spare = (bs.pieces || lead_left > 0) && !bs.finished ? 1 : 0;
    const bool fits =
        dest_size == 0 || (dest_size > 0 && total + spare <= static_cast<size_t>(dest_size));
    if (!fits && (bs.finished || (!bs.pieces && lead_left == 0) || dest_size < 0)) return -1;

    size_t room = fits ? total : static_cast<size_t>(dest_size - 1);
    if (!fits) bs.pieces = 1;
    size_t from_lead = lead_left < room ? lead_left : room;
    if (from_lead) {
        std::memcpy(dest, bs.lead + bs.lead_taken, from_lead);
        bs.lead_taken += from_lead;
        if (!lead_pending(bs)) {
            std::free(bs.lead);
            bs.lead = nullptr;
            bs.lead_size = bs.lead_taken = 0;
        }
    }
    int from_buf = 0;
    if (!lead_pending(bs) && count > 0) {
        size_t left = room - from_lead;
        from_buf = left < static_cast<size_t>(count) ? static_cast<int>(left) : count;
    }
    if (from_buf > 0) {
        unsigned char* out = dest + from_lead;
        std::memcpy(out, bs.buf, from_buf);
        if (from_buf == count) {
            bs.byte_pos = -1;
            bs.free_bits = 0;
        } else {
            // Frames end on byte boundaries, so only whole bytes go; the open
            // byte (if any) stays open at its new place.
            std::memmove(bs.buf, bs.buf + from_buf, static_cast<size_t>(count - from_buf));
            bs.byte_pos -= from_buf;
        }
        if (bs.pieces) {
            account_handed(bs, out, from_buf, true);
        } else {
            if (crc) bs.music_crc = crc16_update(bs.music_crc, out, from_buf);
            account_handed(bs, out, from_buf, false);
        }
    }
    return static_cast<int>(from_lead) + from_buf;
}

int append_raw_byte(bit_buffer* buffer, int side_info_bytes, int byte,
                    const virn_state* report_to) {
    bit_buffer& bs = *buffer;
    if (!bs.buf) return -1;
    ensure_room(bs, 1);
    main_writer w{};
    w.bs = &bs;
    w.header_bytes = side_info_bytes;
    // Eight bits always open one new byte (or fill a fresh one).
    if (bs.byte_pos + 1 >= bs.buf_size) {
        virn_report_error(report_to, buffer_full_message, "byte");
        return WRITER_BUFFER_FULL;
    }
    mark_raw(bs, bs.handed + bs.byte_pos + 1);
    put_bits_bytewise(w, static_cast<uint32_t>(byte) & 0xFF, 8);
    // A raw byte is not a stream position: the header slots keep theirs.
    bs.total_bits -= 8;
    rebase_positions(bs);
    return 0;
}

int set_output_lead(bit_buffer* buffer, uint8_t* bytes, size_t size) {
    bit_buffer& bs = *buffer;
    if (bs.byte_pos >= 0 || lead_pending(bs)) return -1;
    std::free(bs.lead);
    bs.lead = bytes;
    bs.lead_size = bytes ? size : 0;
    bs.lead_taken = 0;
    return 0;
}

size_t pending_lead_bytes(const bit_buffer* buffer) {
    const bit_buffer& bs = *buffer;
    size_t left = bs.lead_size - bs.lead_taken;
    if ((left || bs.pieces) && bs.byte_pos >= 0) left += static_cast<size_t>(bs.byte_pos + 1);
    return left;
}

}  // namespace virn
