// SPDX-License-Identifier: BSD-2-Clause
// CRC-16 helpers: the reflected CRC-16/ARC of the music and tag CRCs, and the
// ISO 11172-3 frame CRC.
#pragma once
#include <cstdint>

namespace virn {

uint16_t crc16_update(uint16_t crc, const unsigned char* data, int count);
// Frame CRC over bytes 2, 3 and 6 .. side_info_bytes - 1, stored in bytes 4 and 5.
void stamp_frame_crc(unsigned char* frame, int side_info_bytes);
// The same over an explicit side-information length (header bytes included).
uint16_t frame_crc(const unsigned char* frame, int side_info_bytes);

}  // namespace virn
