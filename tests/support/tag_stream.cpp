// SPDX-License-Identifier: BSD-2-Clause
#include "tag_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "byte_order.h"
#include "state.h"

using namespace virn;

// Runs an encode into a temporary file and takes the finished file apart again, so that tests can
// compare its bytes with what the encoder reports. encode_tagged applies the settings, resolves
// them, feeds the signal, rewrites the header frame, and only then collects the counters and the
// bytes. The other functions work on plain bytes: parse_v2 splits a tag into frames, and
// v2_content and txxx_value search its result.
tagged_stream encode_tagged(const pcm_signal& in, const std::function<void(virn_config*)>& setup,
                            const tagged_hooks& hooks) {
    tagged_stream t;
    virn_config* cfg = virn_create();
    EXPECT_NE(cfg, nullptr);
    if (!cfg) return t;
    virn_set_input_rate(cfg, in.rate);
    virn_set_channel_count(cfg, in.channels);
    virn_set_quality_level(cfg, 5);
    if (setup) setup(cfg);
    int rc = virn_resolve_params(cfg);
    EXPECT_EQ(rc, 0);
    FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (rc != 0 || !file) {
        if (file) std::fclose(file);
        virn_destroy(cfg);
        return t;
    }
    std::vector<uint8_t> stream;
    bool failed = !encode_pcm(cfg, in, 1000, &stream);
    EXPECT_FALSE(failed);
    if (!stream.empty()) std::fwrite(stream.data(), 1, stream.size(), file);
    if (hooks.before_rewrite) hooks.before_rewrite(cfg);
    t.rewrite_result = virn_write_info_tag(cfg, file);
    if (hooks.after_rewrite) hooks.after_rewrite(file);

    // Read after the rewrite but before virn_destroy, which ends the use of cfg and its state.
    t.frames = virn_get_frames_encoded(cfg);
    t.delay = virn_get_encoder_delay(cfg);
    t.padding = virn_get_encoder_padding(cfg);
    t.info_frame_size = cfg->write_info_tag ? cfg->state->info_frame_size : 0;
    t.version_flag = virn_get_version_flag(cfg);
    t.channels_out = cfg->state->channels_out;
    EXPECT_EQ(virn_destroy(cfg), 0);

    std::fseek(file, 0, SEEK_END);
    long length = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    t.bytes.resize(length > 0 ? (size_t)length : 0);
    size_t got = std::fread(t.bytes.data(), 1, t.bytes.size(), file);
    std::fclose(file);
    t.ok = !failed && got == t.bytes.size();
    return t;
}

uint16_t reference_crc16(const uint8_t* data, size_t count, uint16_t crc) {
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        // The low bit goes first, so the polynomial is 0x8005 with its bits reversed, 0xA001.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

uint32_t read_be32(const uint8_t* p) {
    return get_be32(p);
}

v2_tag parse_v2(const std::vector<uint8_t>& b) {
    // Each early return leaves valid false, though size and the frames read so far may already be
    // set.
    v2_tag t;
    if (b.size() < 10 || std::memcmp(b.data(), "ID3", 3) != 0 || b[3] != 3 || b[4] != 0 ||
        b[5] != 0)
        return t;
    for (int i = 6; i < 10; ++i)
        if (b[i] & 0x80) return t;
    // Four groups of 7 bits, not counting the 10-byte header: bytes 0 0 2 1 give 2 * 128 + 1 + 10
    // = 267.
    t.size = 10 + ((size_t)b[6] << 21 | (size_t)b[7] << 14 | (size_t)b[8] << 7 | b[9]);
    if (t.size > b.size()) return t;
    size_t p = 10;
    while (p + 10 <= t.size && b[p] != 0) {
        // Unlike the tag size, a frame size in version 2.3 uses all 32 bits.
        size_t n = get_be32(&b[p + 4]);
        if (b[p + 8] || b[p + 9] || p + 10 + n > t.size) return t;
        t.frames.push_back(
            {std::string((const char*)&b[p], 4), std::string((const char*)&b[p + 10], n)});
        p += 10 + n;
    }
    for (size_t i = p; i < t.size; ++i)
        if (b[i] != 0) return t;
    t.padding = t.size - p;
    t.valid = true;
    return t;
}

std::string v2_content(const v2_tag& t, const std::string& id, bool* found) {
    for (const v2_frame& f : t.frames)
        if (f.id == id) {
            if (found) *found = true;
            return f.content;
        }
    if (found) *found = false;
    return "";
}

std::string txxx_value(const v2_tag& t, const std::string& description, bool* found) {
    // Encoding byte 0, the description and its terminator; matching the terminator too keeps "ab"
    // from finding "abc".
    const std::string head = std::string(1, '\0') + description + std::string(1, '\0');
    for (const v2_frame& f : t.frames)
        if (f.id == "TXXX" && f.content.compare(0, head.size(), head) == 0) {
            if (found) *found = true;
            return f.content.substr(head.size());
        }
    if (found) *found = false;
    return "";
}
