// SPDX-License-Identifier: BSD-2-Clause
// Walking the frames of a test stream by their headers, so that tests can
// damage chosen frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Offsets of the frames of a CBR MPEG-1 Layer III stream at 44.1 kHz, up to
// the first byte that is no such header.
std::vector<size_t> mpeg1_layer3_frame_offsets(const std::vector<uint8_t>& stream);
