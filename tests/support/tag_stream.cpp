#include "tag_stream.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "state.h"

tagged_stream encode_tagged(const pcm_signal& in, const std::function<void(virn_config*)>& setup) {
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
    virn_write_info_tag(cfg, file);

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
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

uint32_t read_be32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
