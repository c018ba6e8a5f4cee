// SPDX-License-Identifier: BSD-2-Clause
// Main-data writer: the accumulating writer against a byte-by-byte writer
// kept here as the reference, over writes of 0..32 bits that run into header
// insertion points and the end of the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "bitstream/crc.h"
#include "bitstream/writer.h"
#include "mpeg/huffman_tables.h"

using namespace virn;

namespace {

// The reference: opens each byte on its own and inserts the due slot there.
struct reference_writer {
    bit_buffer* bs;
    int header_bytes;
    bool allow_insert;
    int bits;
    bool full;
    int inserted;  // header slots inserted
};

bool reference_open_byte(reference_writer& w) {
    bit_buffer& bs = *w.bs;
    header_slot& slot = bs.header[bs.header_write_index];
    const bool insert = w.allow_insert && slot.insert_at_bit == bs.total_bits;
    const int need = 1 + (insert ? w.header_bytes : 0);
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
        ++w.inserted;
    }
    bs.buf[bs.byte_pos] = 0;
    bs.free_bits = 8;
    return true;
}

// Low n bits of value, most significant first, a byte chunk per turn.
void reference_put_bits(reference_writer& w, uint32_t value, int n) {
    if (w.full) return;
    bit_buffer& bs = *w.bs;
    while (n > 0) {
        if (bs.free_bits == 0 && !reference_open_byte(w)) return;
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

struct writer_case {
    const char* name;
    int buf_size;
    int header_bytes;
    int first_header;        // insert_at_bit of the first slot
    int header_spacing;      // bits from one slot's position to the next one's
    int lead_bits;           // bits in buf before the writer starts
    int min_bits, max_bits;  // code lengths of the writes
    int writes;
    int sync_every;  // writes between syncs (and reloads) of the writer; 0: at the end only
    bool allow_insert;
    bool ends_full;   // the case runs into the end of the buffer
    int min_headers;  // slots the case inserts at least
};

// Both buffers start alike: a lead of known bits, slots with distinct bytes.
void set_up(bit_buffer& bs, std::vector<uint8_t>& storage, const writer_case& c) {
    bs = bit_buffer{};
    storage.assign(static_cast<size_t>(c.buf_size), 0xEE);
    bs.buf = storage.data();
    bs.buf_size = c.buf_size;
    bs.byte_pos = -1;
    for (int i = 0; i < MAX_HEADER_BUF; ++i) {
        bs.header[i].insert_at_bit = c.first_header + i * c.header_spacing;
        for (int k = 0; k < 40; ++k) bs.header[i].bytes[k] = static_cast<uint8_t>(0x80 + i * 7 + k);
    }
    reference_writer lead{&bs, c.header_bytes, false, 0, false, 0};
    for (int i = 0; i < c.lead_bits; ++i) reference_put_bits(lead, (i * 5 + 1) % 3 == 0, 1);
}

void PrintTo(const writer_case& c, std::ostream* os) {
    *os << c.name;
}

class AccumulatingWriter : public ::testing::TestWithParam<writer_case> {};

TEST_P(AccumulatingWriter, SameBytesAsTheByteByByteWriter) {
    const writer_case& c = GetParam();
    bit_buffer fast_bs, ref_bs;
    std::vector<uint8_t> fast_storage, ref_storage;
    set_up(fast_bs, fast_storage, c);
    set_up(ref_bs, ref_storage, c);

    main_writer fast = start_main_writer(&fast_bs, c.header_bytes, c.allow_insert);
    reference_writer ref{&ref_bs, c.header_bytes, c.allow_insert, 0, false, 0};
    std::mt19937 rng(static_cast<uint32_t>(c.buf_size * 31 + c.first_header));
    for (int i = 0; i < c.writes; ++i) {
        const int span = c.max_bits - c.min_bits + 1;
        const int n = c.min_bits + static_cast<int>(rng() % static_cast<uint32_t>(span));
        // Bits above the low n are set too: the writers must ignore them.
        const uint32_t value = static_cast<uint32_t>(rng());
        put_main_bits(fast, value, n);
        reference_put_bits(ref, value, n);
        if (c.sync_every && (i + 1) % c.sync_every == 0) {
            sync_main_writer(fast);
            load_main_writer(fast);
        }
    }
    sync_main_writer(fast);

    EXPECT_EQ(ref.full, c.ends_full);
    EXPECT_GE(ref.inserted, c.min_headers);
    EXPECT_EQ(fast.full, ref.full);
    EXPECT_EQ(fast_bs.byte_pos, ref_bs.byte_pos);
    EXPECT_EQ(fast_bs.free_bits, ref_bs.free_bits);
    EXPECT_EQ(fast_bs.header_write_index, ref_bs.header_write_index);
    if (!ref.full) {
        EXPECT_EQ(fast_bs.total_bits, ref_bs.total_bits);
        EXPECT_EQ(fast.bits, ref.bits);
    }
    ASSERT_GE(ref_bs.byte_pos, 0);
    const size_t used = static_cast<size_t>(ref_bs.byte_pos + 1);
    EXPECT_EQ(std::vector<uint8_t>(fast_storage.begin(), fast_storage.begin() + used),
              std::vector<uint8_t>(ref_storage.begin(), ref_storage.begin() + used));
}

// Slot spacings (header bytes included) are whole bytes as frames are,
// except where noted.
const writer_case writer_cases[] = {
    // Every code length, a header every 60 bytes of main data: writes
    // straddle each insertion point.
    {"all_lengths_headers", 16384, 32, 96, 8 * (32 + 60), 0, 0, 32, 4000, 0, true, false, 130},
    {"all_lengths_open_byte", 16384, 17, 8 * 21, 8 * (17 + 45), 5, 1, 32, 4000, 0, true, false,
     180},
    {"short_codes_dense_headers", 16384, 36, 8 * 3, 8 * (36 + 5), 3, 1, 4, 3000, 0, true, false,
     180},
    {"long_codes_synced", 16384, 21, 8 * 7, 8 * (21 + 70), 0, 24, 32, 3000, 7, true, false, 150},
    {"header_at_start", 8192, 13, 0, 8 * (13 + 50), 0, 1, 19, 3000, 3, true, false, 75},
    // More slots inserted than the ring holds: the write index wraps to a
    // slot whose point has passed.
    {"ring_wraps", 16384, 4, 8 * 2, 8 * (4 + 2), 0, 1, 32, 3000, 0, true, false, 256},
    // The end of the buffer: bytes stop where one does not fit.
    {"end_of_buffer", 300, 32, 8 * 1000, 8 * 100, 0, 1, 32, 400, 0, true, true, 0},
    {"end_of_buffer_open_byte", 301, 17, 8 * 5000, 8 * 100, 3, 1, 13, 600, 5, true, true, 0},
    // A header due close to the end that no longer fits with its byte.
    {"header_does_not_fit", 256, 36, 8 * 230, 8 * 400, 0, 1, 32, 300, 0, true, true, 0},
    {"header_fits_exactly", 256, 36, 8 * 219, 8 * 400, 0, 8, 8, 300, 0, true, true, 1},
    // Points the writer has passed, or reaches off a byte boundary, insert nothing.
    {"point_passed", 4096, 32, 4, 8 * 40, 12, 1, 32, 800, 0, true, false, 0},
    {"point_off_boundary", 4096, 32, 8 * 10 + 3, 8 * 40 + 3, 0, 1, 32, 800, 0, true, false, 0},
    {"no_insertion", 4096, 32, 16, 8 * 40, 0, 1, 32, 800, 9, false, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Writes, AccumulatingWriter, ::testing::ValuesIn(writer_cases),
                         [](const ::testing::TestParamInfo<writer_case>& info) {
                             return std::string(info.param.name);
                         });

// The pair and count1 writers hand over codes unmasked with their length:
// every code fits its length.
TEST(HuffmanCodes, FitTheirLengths) {
    for (int t = 1; t < 34; ++t) {
        const huffman_code_table& h = huffman_code_tables[t];
        const int entries = t >= 32 ? 16 : h.xlen * h.xlen;
        for (int i = 0; i < entries; ++i)
            EXPECT_LT(uint64_t{h.codes[i]}, uint64_t{1} << h.lengths[i]) << t << " " << i;
    }
}

// The music CRC takes four bytes a step: every length and start against the
// reflected CRC-16 (polynomial 0x8005) bit by bit.
TEST(MusicCrc, FourBytesAStepOverEveryLengthAndStart) {
    std::mt19937 rng(43);
    std::vector<unsigned char> data(64);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (int start = 0; start < 4; ++start)
        for (int count = 0; count <= 40; ++count) {
            uint16_t slow = 0x5A17;
            for (int i = start; i < start + count; ++i) {
                slow ^= data[i];
                for (int k = 0; k < 8; ++k)
                    slow = (slow & 1) ? static_cast<uint16_t>((slow >> 1) ^ 0xA001) : slow >> 1;
            }
            EXPECT_EQ(crc16_update(0x5A17, data.data() + start, count), slow)
                << start << " " << count;
        }
}

}  // namespace
