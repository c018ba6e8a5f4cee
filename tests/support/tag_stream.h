// Streams encoded into a real file and finished with the header-frame
// rewrite, for the tests of the Xing/Info frame and the ID3 tags.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "signals.h"
#include "virn.h"

struct tagged_stream {
    std::vector<uint8_t> bytes;  // the whole file
    int frames = 0;              // audio frames encoded
    int delay = 0;
    int padding = 0;
    int info_frame_size = 0;  // 0 when no header frame was made
    int version_flag = 0;
    int channels_out = 0;
    bool ok = false;
};

// Encodes the signal (16-bit samples through virn_encode_int) with the
// settings applied by setup before resolution, writes every byte into a
// temporary file, rewrites the header frame and reads the file back.
tagged_stream encode_tagged(const pcm_signal& in, const std::function<void(virn_config*)>& setup);

// CRC-16/ARC (reflected 0x8005, initial 0), bit by bit.
uint16_t reference_crc16(const uint8_t* data, size_t count, uint16_t crc = 0);

uint32_t read_be32(const uint8_t* p);
