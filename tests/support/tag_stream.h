// SPDX-License-Identifier: BSD-2-Clause
// Streams encoded into a real file and finished with the header-frame
// rewrite, for the tests of the Xing/Info frame and the ID3 tags.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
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
    int rewrite_result = 0;  // of virn_write_info_tag
    bool ok = false;
};

// Steps between the flush and reading the file back.
struct tagged_hooks {
    std::function<void(virn_config*)> before_rewrite;  // e.g. set ReplayGain results
    std::function<void(FILE*)> after_rewrite;          // e.g. virn_write_album_gain
};

// Encodes the signal (16-bit samples through virn_encode_int) with the
// settings applied by setup before resolution, writes every byte into a
// temporary file, rewrites the header frame and reads the file back.
tagged_stream encode_tagged(const pcm_signal& in, const std::function<void(virn_config*)>& setup,
                            const tagged_hooks& hooks = {});

// CRC-16/ARC (reflected 0x8005, initial 0), bit by bit.
uint16_t reference_crc16(const uint8_t* data, size_t count, uint16_t crc = 0);

uint32_t read_be32(const uint8_t* p);

// An independent reading of an ID3v2.3 tag at the start of b.
struct v2_frame {
    std::string id;
    std::string content;
};
struct v2_tag {
    bool valid = false;
    size_t size = 0;  // whole tag, header included
    std::vector<v2_frame> frames;
    size_t padding = 0;  // zero bytes after the last frame
};
v2_tag parse_v2(const std::vector<uint8_t>& b);
// Content of the frame with that identifier (and for TXXX that description),
// or "" with found false.
std::string v2_content(const v2_tag& t, const std::string& id, bool* found = nullptr);
std::string txxx_value(const v2_tag& t, const std::string& description, bool* found = nullptr);
