// SPDX-License-Identifier: BSD-2-Clause
// CRC-16 helpers: the reflected CRC-16/ARC (polynomial 0x8005 reflected to
// 0xA001, initial value supplied by the caller) for the music and tag CRCs,
// and the MSB-first frame CRC (polynomial 0x8005, initial value 0xFFFF).
#include "crc.h"

namespace virn {

namespace {

struct crc_table {
    uint16_t entry[256];
};

// entry[k][v]: the reflected CRC of byte v entering the register (otherwise
// zero) followed by k zero bytes, so that four bytes take one step each
// instead of one after the other.
struct reflected_tables {
    uint16_t entry[4][256];
};

constexpr reflected_tables make_reflected_tables() {
    reflected_tables t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
        t.entry[0][i] = c;
    }
    for (int k = 1; k < 4; ++k)
        for (int i = 0; i < 256; ++i) {
            const uint16_t c = t.entry[k - 1][i];
            t.entry[k][i] = static_cast<uint16_t>((c >> 8) ^ t.entry[0][c & 0xFF]);
        }
    return t;
}

constexpr crc_table make_msb_first_table() {
    crc_table t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k)
            c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x8005)
                             : static_cast<uint16_t>(c << 1);
        t.entry[i] = c;
    }
    return t;
}

constexpr reflected_tables reflected = make_reflected_tables();
constexpr crc_table msb_first_table = make_msb_first_table();

inline uint16_t msb_first_step(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc << 8) ^ msb_first_table.entry[((crc >> 8) ^ byte) & 0xFF]);
}

}  // namespace

uint16_t crc16_update(uint16_t crc, const unsigned char* data, int count) {
    const auto& t = reflected.entry;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint32_t x = crc ^ (data[i] | static_cast<uint32_t>(data[i + 1]) << 8);
        crc = static_cast<uint16_t>(t[3][x & 0xFF] ^ t[2][x >> 8] ^ t[1][data[i + 2]] ^
                                    t[0][data[i + 3]]);
    }
    for (; i < count; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t frame_crc(const unsigned char* frame, int side_info_bytes) {
    uint16_t crc = 0xFFFF;
    crc = msb_first_step(crc, frame[2]);
    crc = msb_first_step(crc, frame[3]);
    for (int i = 6; i < side_info_bytes; ++i) crc = msb_first_step(crc, frame[i]);
    return crc;
}

void stamp_frame_crc(unsigned char* frame, int side_info_bytes) {
    uint16_t crc = frame_crc(frame, side_info_bytes);
    frame[4] = static_cast<uint8_t>(crc >> 8);
    frame[5] = static_cast<uint8_t>(crc & 0xFF);
}

}  // namespace virn
