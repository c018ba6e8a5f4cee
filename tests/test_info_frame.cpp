// SPDX-License-Identifier: BSD-2-Clause
// Xing/Info header frame and VIRN Tag: reservation, seek table, the written
// frame byte by byte, reading it back, and whole streams decoded with the
// independent decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream_reader.h"
#include "byte_order.h"
#include "mad_decode.h"
#include "record_helpers.h"
#include "signals.h"
#include "state.h"
#include "tag_stream.h"
#include "tags/tags.h"

using namespace virn;

namespace {

record_ptr resolved_record(int rate, int channels, int kbps, vbr_mode mode = vbr_off, int crc = 0) {
    record_ptr cfg(virn_create());
    virn_set_input_rate(cfg.get(), rate);
    virn_set_channel_count(cfg.get(), channels);
    if (channels == 1) virn_set_stereo_mode(cfg.get(), MONO);
    virn_set_cbr_kbps(cfg.get(), kbps);
    virn_set_rate_mode(cfg.get(), mode);
    virn_set_crc(cfg.get(), crc);
    EXPECT_EQ(virn_resolve_params(cfg.get()), 0);
    return cfg;
}

void record_frames(virn_config* cfg, int count, int bitrate_index) {
    for (int i = 0; i < count; ++i) {
        cfg->state->bitrate_index = bitrate_index;
        record_seek_frame(cfg);
    }
}

// A file as the encoder leaves it: the reserved zero frame, then a first
// audio frame header (padding bit set) and some bytes.
FILE* finished_file(int reserved, const uint8_t header[4],
                    const std::vector<uint8_t>& prefix = {}) {
    FILE* f = std::tmpfile();
    if (!f) return nullptr;
    if (!prefix.empty()) std::fwrite(prefix.data(), 1, prefix.size(), f);
    std::vector<uint8_t> zeros(reserved, 0);
    std::fwrite(zeros.data(), 1, zeros.size(), f);
    std::fwrite(header, 1, 4, f);
    std::vector<uint8_t> rest(300, 0x55);
    std::fwrite(rest.data(), 1, rest.size(), f);
    return f;
}

std::vector<uint8_t> file_bytes(FILE* f) {
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<uint8_t> b(n > 0 ? n : 0);
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
    return b;
}

// Writes the header frame of cfg into a fresh finished file and returns the
// file's bytes (empty on failure).
std::vector<uint8_t> written_frame(virn_config* cfg, const uint8_t header[4]) {
    FILE* f = finished_file(cfg->state->info_frame_size, header);
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    int rc = write_info_frame(cfg, f);
    EXPECT_EQ(rc, 0);
    std::vector<uint8_t> b = rc == 0 ? file_bytes(f) : std::vector<uint8_t>{};
    std::fclose(f);
    return b;
}

const uint8_t first_header_44100[4] = {0xFF, 0xFB, 0x92, 0x64};  // 128 kbit/s, padded, joint

}  // namespace

// The frame length of the reservation, its magic and offset, or no frame
// when it would not hold the tag.
TEST(InfoFrameReserve, SizeMagicAndOffset) {
    struct reserve_case {
        vbr_mode mode;
        int rate, channels, kbps;
        int size;  // 0: no header frame
        const char* magic;
        int offset;
    };
    const reserve_case cases[] = {
        {vbr_off, 44100, 2, 128, 417, "Info", 36},  {vbr_mtrh, 22050, 2, 0, 208, "Xing", 21},
        {vbr_off, 44100, 1, 64, 208, "Info", 21},   {vbr_off, 22050, 1, 32, 104, "Info", 13},
        {vbr_off, 8000, 2, 32, 288, "Info", 21},    {vbr_off, 16000, 1, 64, 288, "Info", 13},
        {vbr_off, 32000, 2, 320, 1440, "Info", 36},
    };
    for (const reserve_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " ch" + std::to_string(c.channels) + " " +
                     std::to_string(c.kbps) + "k mode " + std::to_string((int)c.mode));
        record_ptr cfg = resolved_record(c.rate, c.channels, c.kbps, c.mode);
        if (c.size == 0) {
            EXPECT_EQ(cfg->write_info_tag, 0);
            EXPECT_EQ(cfg->state->bs.byte_pos, -1);  // nothing reserved
            continue;
        }
        ASSERT_EQ(cfg->write_info_tag, 1);
        EXPECT_EQ(cfg->state->info_frame_size, c.size);
        EXPECT_EQ(cfg->state->bs.byte_pos, c.size - 1);
        EXPECT_EQ(xing_offset(cfg->version_flag, cfg->state->channels_out == 1), c.offset);
        // Whole streams of the constant-bitrate coder (the VBR frame is
        // written from a hand-made file below).
        if (c.mode != vbr_off) continue;

        pcm_signal in = make_signal(SIGNAL_MUSIC, c.channels, c.rate, 0.3, 3);
        tagged_stream t = encode_tagged(in, [&](virn_config* e) {
            if (c.channels == 1) virn_set_stereo_mode(e, MONO);
            virn_set_cbr_kbps(e, c.kbps);
            virn_set_rate_mode(e, c.mode);
        });
        ASSERT_TRUE(t.ok);
        ASSERT_EQ(t.info_frame_size, c.size);
        EXPECT_EQ(std::string((const char*)t.bytes.data() + c.offset, 4), c.magic);
    }
}

// The 400th frame fills the table and halves it at once; from then on every
// second frame adds an entry, and the sums stay those of the frames so far.
TEST(InfoFrameSeekTable, CompactsAtCapacity) {
    record_ptr cfg = resolved_record(44100, 2, 128);
    seek_table& t = cfg->state->seek;
    record_frames(cfg.get(), 399, 9);  // 128 kbit/s
    EXPECT_EQ(t.seek_count, 399);
    EXPECT_EQ(t.seek_step, 1);
    record_frames(cfg.get(), 1, 9);
    EXPECT_EQ(t.seek_count, 200);
    EXPECT_EQ(t.seek_step, 2);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(t.VbrFrames[i], 128 * 2 * (i + 1)) << i;
    record_frames(cfg.get(), 1, 9);
    EXPECT_EQ(t.seek_count, 200);
    record_frames(cfg.get(), 1, 9);
    EXPECT_EQ(t.seek_count, 201);
    EXPECT_EQ(t.VbrFrames[200], 128 * 402);
    EXPECT_EQ(t.seek_sum, 128 * 402);
    EXPECT_EQ(cfg->state->tag_frame_count, 402);
    // A long stream keeps thinning: never more than the capacity.
    record_frames(cfg.get(), 100000, 1);
    EXPECT_LT(t.seek_count, SEEK_TABLE_ENTRIES);
    EXPECT_EQ(cfg->state->tag_frame_count, 100402);
    EXPECT_EQ(t.seek_sum, 128 * 402 + 32 * 100000);
}

// CBR 128 kbit/s at 44100 Hz stereo: the header bytes, the magic, the Xing
// fields, a table of contents of 100 entries reading entry i - 1, and the tag
// CRC at 190-191. The frame reads back through read_info_frame.
TEST(InfoFrameWrite, LayoutOfTheFrame) {
    record_ptr cfg = resolved_record(44100, 2, 128);
    ASSERT_EQ(cfg->state->info_frame_size, 417);
    const int indices[] = {1, 9, 14, 5, 11, 3};
    for (int i = 0; i < 100; ++i) record_frames(cfg.get(), 1, indices[(i * 7) % 6]);
    const seek_table& t = cfg->state->seek;
    ASSERT_EQ(t.seek_count, 100);
    cfg->encoder_padding = 1000;

    std::vector<uint8_t> b = written_frame(cfg.get(), first_header_44100);
    ASSERT_EQ(b.size(), 417u + 304u);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xFB);
    EXPECT_EQ(b[2], 0x90);  // 128 kbit/s, padding cleared
    EXPECT_EQ(b[3], 0x64);
    for (int i = 4; i < 36; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(std::string((const char*)&b[36], 4), "Info");
    EXPECT_EQ(read_be32(&b[40]), 15u);
    EXPECT_EQ(read_be32(&b[44]), 100u);
    EXPECT_EQ(read_be32(&b[48]), b.size());
    EXPECT_EQ(b[52], 0);
    for (int i = 1; i < 100; ++i) {
        int expected = (int)std::nearbyint(256.0 * t.VbrFrames[i - 1] / t.seek_sum);
        if (expected > 255) expected = 255;
        ASSERT_EQ(b[52 + i], expected) << i;
    }
    EXPECT_EQ(std::string((const char*)&b[156], 9), "VIRN3.90.");
    EXPECT_EQ(b[165], 1);  // CBR method
    EXPECT_EQ(b[177], 576 >> 4);
    EXPECT_EQ(b[178], ((576 & 15) << 4) | (1000 >> 8));
    EXPECT_EQ(b[179], 1000 & 0xFF);
    EXPECT_EQ(read_be32(&b[184]), b.size());  // no ID3 tags
    uint16_t tag_crc = reference_crc16(b.data(), 190);
    EXPECT_EQ(b[190], tag_crc >> 8);
    EXPECT_EQ(b[191], tag_crc & 0xFF);
    for (int i = 192; i < 417; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[417], 0xFF);  // the audio frame is untouched
    EXPECT_EQ(b[419], 0x92);

    info_frame_data d{};
    ASSERT_EQ(read_info_frame(&d, b.data(), 417), 1);
    EXPECT_EQ(d.mpeg1, 1);
    EXPECT_EQ(d.sample_rate, 44100);
    EXPECT_EQ(d.flags, 15);
    EXPECT_EQ(d.frame_count, 100);
    EXPECT_EQ(d.byte_count, (int)b.size());
    EXPECT_EQ(0, std::memcmp(d.toc, &b[52], 100));
    EXPECT_EQ(d.vbr_scale, (int)read_be32(&b[152]));
    EXPECT_EQ(d.frame_size, 417);
    EXPECT_EQ(d.encoder_delay, 576);
    EXPECT_EQ(d.encoder_padding, 1000);
}

// The single bytes of the VIRN Tag that come from the settings.
TEST(InfoFrameWrite, SettingBytes) {
    struct setting_case {
        const char* name;
        void (*apply)(virn_config*);
        int offset;  // from the VIRN Tag's start (o + 116)
        int value;
    };
    const setting_case cases[] = {
        {"lowpass 19500", [](virn_config* c) { c->lowpass_hz = 19500; }, 14, 195},
        {"lowpass 16050", [](virn_config* c) { c->lowpass_hz = 16050; }, 14, 161},
        {"lowpass 30000", [](virn_config* c) { c->lowpass_hz = 30000; }, 14, 255},
        {"lowpass off", [](virn_config* c) { c->lowpass_hz = -1; }, 14, 0},
        {"quality", [](virn_config* c) { c->vbr_quality = 2, c->quality_level = 3; }, 3, 77},
        {"quality floor", [](virn_config* c) { c->vbr_quality = 9, c->quality_level = 20; }, 3, 0},
        {"method abr", [](virn_config* c) { c->rate_mode = vbr_abr; }, 13, 2},
        {"method mt", [](virn_config* c) { c->rate_mode = vbr_mt; }, 13, 5},
        {"method rh", [](virn_config* c) { c->rate_mode = vbr_rh; }, 13, 3},
        {"method mtrh", [](virn_config* c) { c->rate_mode = vbr_mtrh; }, 13, 4},
        {"method 5", [](virn_config* c) { c->rate_mode = (vbr_mode)5; }, 13, 0},
        {"method 6", [](virn_config* c) { c->rate_mode = (vbr_mode)6; }, 13, 3},
        {"flags", [](virn_config* c) { c->ath_type = 3, c->psy_tuning_bits = 3; }, 23, 0x33},
        {"bitrate abr", [](virn_config* c) { c->rate_mode = vbr_abr, c->abr_kbps = 300; }, 24, 255},
        {"bitrate cbr", [](virn_config* c) { c->cbr_kbps = 192; }, 24, 192},
        {"preset", [](virn_config* c) { c->preset_code = 1001; }, 31, 1001 & 0xFF},
        // misc: noise_shaping + 4 * stereo + 32 * unwise + 64 * source rate
        {"misc joint 44100",
         [](virn_config* c) { c->stereo_mode = JOINT_STEREO, c->state->noise_shaping = 1; }, 28,
         1 + 4 * 3 + 64 * 1},
        {"misc forced ms",
         [](virn_config* c) { c->force_mid_side = 1, c->state->noise_shaping = 0; }, 28,
         4 * 4 + 64},
        {"misc auto ms 48000", [](virn_config* c) { c->auto_mid_side = 1, c->input_rate = 48000; },
         28, 4 * 5 + 2 * 64},
        {"misc mono 96000", [](virn_config* c) { c->stereo_mode = MONO, c->input_rate = 96000; },
         28, 3 * 64},
        {"misc dual 32000 unwise",
         [](virn_config* c) { c->stereo_mode = DUAL_CHANNEL, c->input_rate = 32000; }, 28,
         4 * 2 + 32},
        {"misc unset", [](virn_config* c) { c->stereo_mode = NOT_SET; }, 28, 4 * 7 + 64},
        {"unwise no reservoir", [](virn_config* c) { c->no_reservoir = 1; }, 28, 4 * 3 + 32 + 64},
        {"unwise short blocks", [](virn_config* c) { c->short_block_mode = 3; }, 28,
         4 * 3 + 32 + 64},
        {"unwise filters off", [](virn_config* c) { c->lowpass_hz = -1, c->highpass_hz = -1; }, 28,
         4 * 3 + 32 + 64},
        {"unwise scales", [](virn_config* c) { c->input_scale_left = 2.0f; }, 28, 4 * 3 + 32 + 64},
        {"unwise ath type 0", [](virn_config* c) { c->ath_type = 0; }, 28, 4 * 3 + 32 + 64},
    };
    for (const setting_case& c : cases) {
        SCOPED_TRACE(c.name);
        record_ptr cfg = resolved_record(44100, 2, 128);
        record_frames(cfg.get(), 10, 9);
        // A plain base: joint stereo, no noise shaping, nothing unwise.
        cfg->stereo_mode = JOINT_STEREO;
        cfg->state->noise_shaping = 0;
        c.apply(cfg.get());
        std::vector<uint8_t> b = written_frame(cfg.get(), first_header_44100);
        ASSERT_GT(b.size(), 200u);
        const int tag = 36 + 116;
        EXPECT_EQ(b[tag + c.offset], c.value);
        EXPECT_EQ(std::string((const char*)&b[36], 4), cfg->rate_mode == vbr_off ? "Info" : "Xing");
        uint16_t crc = reference_crc16(b.data(), tag + 38);
        EXPECT_EQ(b[tag + 38] * 256 + b[tag + 39], crc);
    }
}

// With the CRC on the frame CRC covers the header frame too; the offsets stay.
TEST(InfoFrameWrite, FrameCrcAndMpeg2Header) {
    record_ptr cfg = resolved_record(44100, 2, 128, vbr_off, 1);
    record_frames(cfg.get(), 5, 9);
    const uint8_t protected_header[4] = {0xFF, 0xFA, 0x90, 0x64};
    std::vector<uint8_t> b = written_frame(cfg.get(), protected_header);
    ASSERT_GT(b.size(), 417u);
    EXPECT_EQ(b[1], 0xFA);
    EXPECT_EQ(std::string((const char*)&b[36], 4), "Info");
    // ISO frame CRC over bytes 2, 3 and 6 .. 37, MSB first, initial 0xFFFF.
    uint16_t crc = 0xFFFF;
    auto step = [&](uint8_t byte) {
        for (int k = 7; k >= 0; --k) {
            bool top = ((crc >> 15) ^ (byte >> k)) & 1;
            crc = (uint16_t)(crc << 1);
            if (top) crc ^= 0x8005;
        }
    };
    step(b[2]);
    step(b[3]);
    for (int i = 6; i < 38; ++i) step(b[i]);
    EXPECT_EQ(b[4] * 256 + b[5], crc);

    // VBR MPEG-2 at 22050 Hz: 64 kbit/s header (index 8), ID bit clear.
    record_ptr m2 = resolved_record(22050, 2, 0, vbr_mtrh);
    ASSERT_EQ(m2->state->info_frame_size, 208);
    record_frames(m2.get(), 3, 5);
    const uint8_t header[4] = {0xFF, 0xF3, 0x52, 0x44};
    std::vector<uint8_t> x = written_frame(m2.get(), header);
    ASSERT_GT(x.size(), 208u);
    EXPECT_EQ(x[1], 0xF3);
    EXPECT_EQ(x[2], 0x80);  // index 8, rate bits kept, padding cleared
    EXPECT_EQ(std::string((const char*)&x[21], 4), "Xing");
    info_frame_data d{};
    ASSERT_EQ(read_info_frame(&d, x.data(), 208), 1);
    EXPECT_EQ(d.mpeg1, 0);
    EXPECT_EQ(d.sample_rate, 22050);
    EXPECT_EQ(d.frame_size, 208);
    EXPECT_EQ(d.frame_count, 3);
}

// No frame is written for an empty seek table, an empty or short file; the
// file keeps its zero frame.
TEST(InfoFrameWrite, Failures) {
    record_ptr cfg = resolved_record(44100, 2, 128);
    FILE* f = finished_file(417, first_header_44100);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_info_frame(cfg.get(), f), -1);  // no frame recorded
    std::vector<uint8_t> b = file_bytes(f);
    for (int i = 0; i < 417; ++i) ASSERT_EQ(b[i], 0);
    std::fclose(f);

    record_frames(cfg.get(), 3, 9);
    FILE* empty = std::tmpfile();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(write_info_frame(cfg.get(), empty), -1);
    std::fclose(empty);

    FILE* shorter = std::tmpfile();
    ASSERT_NE(shorter, nullptr);
    std::vector<uint8_t> zeros(300, 0);
    std::fwrite(zeros.data(), 1, zeros.size(), shorter);
    EXPECT_EQ(write_info_frame(cfg.get(), shorter), -1);
    std::fclose(shorter);

    // virn_write_info_tag does nothing when the header frame is off.
    FILE* g = finished_file(417, first_header_44100);
    ASSERT_NE(g, nullptr);
    cfg->write_info_tag = 0;
    virn_write_info_tag(cfg.get(), g);
    b = file_bytes(g);
    for (int i = 0; i < 417; ++i) ASSERT_EQ(b[i], 0);
    std::fclose(g);
}

// Reading back: a delay field of 0xFFF reads -1; a frame without the magic
// or too short for its fields is not a header frame.
TEST(InfoFrameRead, DelayLimitsAndNonHeaderFrames) {
    std::vector<uint8_t> f(417, 0);
    const uint8_t h[4] = {0xFF, 0xFB, 0x90, 0x64};
    std::memcpy(f.data(), h, 4);
    std::memcpy(&f[36], "Xing", 4);
    f[43] = 3;  // frame and byte count only
    const int p = 36 + 8 + 8;
    f[p + 21] = 0xFF;
    f[p + 22] = 0xF0;
    f[p + 23] = 0x2A;
    info_frame_data d{};
    ASSERT_EQ(read_info_frame(&d, f.data(), (int)f.size()), 1);
    EXPECT_EQ(d.flags, 3);
    EXPECT_EQ(d.vbr_scale, -1);
    EXPECT_EQ(d.encoder_delay, -1);
    EXPECT_EQ(d.encoder_padding, 42);
    EXPECT_EQ(read_info_frame(&d, f.data(), p + 23), 0);  // last field cut off
    EXPECT_EQ(d.flags, 0);
    std::memcpy(&f[36], "Xinq", 4);
    EXPECT_EQ(read_info_frame(&d, f.data(), (int)f.size()), 0);
    EXPECT_EQ(read_info_frame(&d, nullptr, 0), 0);
    // MPEG-2.5 rates come from their own row.
    std::vector<uint8_t> g(200, 0);
    const uint8_t h25[4] = {0xFF, 0xE3, 0x88, 0xC4};  // MPEG-2.5, 64 kbit/s, 8000 Hz, mono
    std::memcpy(g.data(), h25, 4);
    std::memcpy(&g[13], "Info", 4);
    ASSERT_EQ(read_info_frame(&d, g.data(), (int)g.size()), 1);
    EXPECT_EQ(d.sample_rate, 8000);
    EXPECT_EQ(d.frame_size, 64 * 72000 / 8000);
}

// Whole streams: the decoder plays the header frame as one silent frame and
// reports no error; the frame describes the real stream exactly.
TEST(InfoFrameStream, DescribesTheStream) {
    struct stream_case {
        int rate, channels, kbps, crc;
    };
    const stream_case cases[] = {
        {44100, 2, 128, 0}, {44100, 2, 160, 1}, {22050, 1, 64, 0},
        {8000, 2, 32, 0},   {48000, 1, 96, 1},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " ch" + std::to_string(c.channels) + " " +
                     std::to_string(c.kbps) + "k crc" + std::to_string(c.crc));
        pcm_signal in = make_signal(SIGNAL_MUSIC, c.channels, c.rate, 1.2, 11);
        tagged_stream t = encode_tagged(in, [&](virn_config* cfg) {
            if (c.channels == 1) virn_set_stereo_mode(cfg, MONO);
            virn_set_cbr_kbps(cfg, c.kbps);
            virn_set_crc(cfg, c.crc);
        });
        ASSERT_TRUE(t.ok);
        ASSERT_GT(t.info_frame_size, 0);
        const std::vector<uint8_t>& b = t.bytes;

        mad_result m = mad_decode(b);
        EXPECT_EQ(m.errors, 0);
        EXPECT_EQ(m.frames, t.frames + 1);
        ASSERT_FALSE(m.frame_bytes.empty());
        EXPECT_EQ(m.frame_bytes[0], t.info_frame_size);
        const size_t silent = t.version_flag ? 1152 : 576;  // the header frame's samples
        for (size_t i = 0; i < std::min(m.pcm[0].size(), silent); ++i)
            ASSERT_EQ(m.pcm[0][i], 0.0f) << i;

        read_stream r = read_layer3_stream(b.data(), b.size(), t.info_frame_size);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ((int)r.frames.size(), t.frames);
        EXPECT_EQ(r.end_offset, b.size());

        info_frame_data d{};
        ASSERT_EQ(read_info_frame(&d, b.data(), t.info_frame_size), 1);
        EXPECT_EQ(d.frame_count, t.frames);
        EXPECT_EQ(d.byte_count, (int)b.size());
        EXPECT_EQ(t.delay, 576);
        EXPECT_EQ(d.encoder_delay, t.delay);
        EXPECT_EQ(d.encoder_padding, t.padding);
        EXPECT_EQ(d.toc[0], 0);
        for (int i = 1; i < 100; ++i) ASSERT_LE(d.toc[i - 1], d.toc[i]) << i;
        EXPECT_GT(d.toc[99], 240);

        const int o = xing_offset(t.version_flag, t.channels_out == 1);
        const uint8_t* tag = b.data() + o + 116;
        EXPECT_EQ(read_be32(tag + 32), b.size());  // music length, no ID3 tags
        uint16_t music =
            reference_crc16(b.data() + t.info_frame_size, b.size() - t.info_frame_size);
        EXPECT_EQ(tag[36] * 256 + tag[37], music);
        uint16_t crc = reference_crc16(b.data(), o + 154);
        EXPECT_EQ(tag[38] * 256 + tag[39], crc);
    }
}

namespace {

// ISO frame CRC (0x8005, initial 0xFFFF, most significant bit first) over
// bytes 2, 3 and 6 .. side_info_bytes - 1.
uint16_t reference_frame_crc(const uint8_t* frame, int side_info_bytes) {
    uint16_t crc = 0xFFFF;
    auto feed = [&crc](uint8_t byte) {
        for (int k = 7; k >= 0; --k) {
            bool bit = ((byte >> k) & 1) ^ ((crc >> 15) & 1);
            crc = (uint16_t)(crc << 1);
            if (bit) crc ^= 0x8005;
        }
    };
    feed(frame[2]);
    feed(frame[3]);
    for (int i = 6; i < side_info_bytes; ++i) feed(frame[i]);
    return crc;
}

float be_float(const uint8_t* p) {
    uint32_t bits = get_be32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

int be16(const uint8_t* p) {
    return (int)get_be16(p);
}

struct gain_case {
    const char* name;
    bool analysis;  // on at the stream's start
    bool info;      // header frame written
    bool id3v2;     // version 2 tag written
    bool measured;  // a track was measured
    float gain, peak;
    int radio;  // expected o + 135
    const char* gain_text;
    const char* peak_text;
};

// The header-frame rewrite leaves the stream where it found it: what the
// caller writes next (an APE tag here) follows the audio instead of
// overwriting the audio after the header frame.
TEST(InfoFrameWrite, StreamPositionIsKept) {
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 43);
    const auto setup = [](virn_config* cfg) { virn_set_cbr_kbps(cfg, 128); };
    const std::string ape = "APETAGEX-items-and-footer-32-byte";
    long position = -1;
    tagged_hooks hooks;
    hooks.after_rewrite = [&](FILE* f) {
        position = std::ftell(f);
        std::fwrite(ape.data(), 1, ape.size(), f);
    };
    tagged_stream plain = encode_tagged(in, setup);
    tagged_stream appended = encode_tagged(in, setup, hooks);
    ASSERT_TRUE(plain.ok && appended.ok);
    ASSERT_GT(plain.info_frame_size, 0);
    EXPECT_EQ(position, (long)plain.bytes.size());
    std::vector<uint8_t> expected = plain.bytes;
    expected.insert(expected.end(), ape.begin(), ape.end());
    EXPECT_TRUE(appended.bytes == expected);

    // A position inside the file is kept as well.
    record_ptr cfg(virn_create());
    virn_set_cbr_kbps(cfg.get(), 128);
    ASSERT_EQ(virn_resolve_params(cfg.get()), VIRN_OK);
    std::vector<uint8_t> stream;
    ASSERT_TRUE(encode_pcm(cfg.get(), in, 1152, &stream));
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fseek(f, 1000, SEEK_SET);
    EXPECT_EQ(virn_write_info_tag(cfg.get(), f), VIRN_OK);
    EXPECT_EQ(std::ftell(f), 1000);
    std::fclose(f);
}

// A file that ends before its header frame does (or holds nothing) is not a
// finished file of ours: the album rewrite gives -2 and writes nothing.
// Only a file that ends right after its version 2 tag (a --nogap output
// whose few samples went on into the next file) takes the tag's fields.
TEST(InfoFrameReplayGain, AlbumRewriteOfCutFiles) {
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 0.3, 47);
    tagged_stream t = encode_tagged(in, [](virn_config* cfg) {
        virn_set_cbr_kbps(cfg, 128);
        virn_tag_set_title(cfg, "Cut");
        virn_tag_add_v2(cfg);
    });
    ASSERT_TRUE(t.ok);
    const v2_tag v2 = parse_v2(t.bytes);
    ASSERT_TRUE(v2.valid);
    const size_t frame = t.info_frame_size;
    ASSERT_GT(frame, 200u);
    const struct {
        const char* name;
        size_t length;
        int result;
    } cases[] = {
        {"empty", 0, VIRN_ERR_NOT_OURS},
        {"inside the version 2 tag", v2.size / 2, VIRN_ERR_NOT_OURS},
        {"the tag alone", v2.size, VIRN_OK},
        {"inside the frame header", v2.size + 2, VIRN_ERR_NOT_OURS},
        {"inside the side information", v2.size + 20, VIRN_ERR_NOT_OURS},
        {"inside the seek table", v2.size + 100, VIRN_ERR_NOT_OURS},
        {"inside the VIRN Tag", v2.size + 36 + 130, VIRN_ERR_NOT_OURS},
        {"after the VIRN Tag, inside the frame", v2.size + frame - 1, VIRN_ERR_NOT_OURS},
        {"the header frame whole", v2.size + frame, VIRN_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes(t.bytes.begin(), t.bytes.begin() + c.length);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fseek(f, 0, SEEK_SET);
        std::fseek(f, (long)(c.length / 2), SEEK_SET);
        EXPECT_EQ(virn_write_album_gain(f, -1.0f, 0.5f, -4.0f, 0.9f), c.result);
        EXPECT_EQ(std::ftell(f), (long)(c.length / 2));  // whatever the outcome
        const std::vector<uint8_t> after = file_bytes(f);
        std::fclose(f);
        if (c.result == VIRN_OK) {
            EXPECT_EQ(after.size(), bytes.size());
        } else {
            EXPECT_TRUE(after == bytes);
        }
    }
}

}  // namespace

// The track's peak and radio gain go into the header frame (its CRC covers
// them) and into TXXX frames of the version 2 tag, filled in at the rewrite;
// without the analysis, a header frame or a measured track, nothing is.
TEST(InfoFrameReplayGain, TrackFieldsAndTxxxFrames) {
    const gain_case cases[] = {
        {"negative", true, true, true, true, -2.17f, 0.998657f, 0x2000 | 0xC00 | 0x200 | 22,
         "-2.17 dB", "0.998657"},
        {"positive", true, true, true, true, 5.04f, 0.25f, 0x2000 | 0xC00 | 50, "+5.04 dB",
         "0.250000"},
        {"beyond the field", true, true, true, true, -60.0f, 1.5f, 0x2000 | 0xC00 | 0x200 | 511,
         "-60.00 dB", "1.500000"},
        {"no version 2 tag", true, true, false, true, -1.0f, 0.5f, 0x2000 | 0xC00 | 0x200 | 10,
         nullptr, nullptr},
        {"analysis off", false, true, true, true, -2.17f, 0.9f, 0, nullptr, nullptr},
        {"nothing measured", true, true, true, false, -2.17f, 0.9f, 0, nullptr, nullptr},
        {"no header frame", true, false, true, true, -2.17f, 0.9f, 0, nullptr, nullptr},
    };
    for (const gain_case& c : cases) {
        SCOPED_TRACE(c.name);
        pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 29);
        tagged_hooks hooks;
        hooks.before_rewrite = [&](virn_config* cfg) {
            replaygain_results& rg = cfg->state->replaygain;
            rg.track_valid = c.measured ? 1 : 0;
            rg.track_gain_db = c.gain;
            rg.track_peak = c.peak;
        };
        tagged_stream t = encode_tagged(
            in,
            [&](virn_config* cfg) {
                virn_set_cbr_kbps(cfg, 128);
                virn_set_write_info_tag(cfg, c.info ? 1 : 0);
                virn_set_replaygain(cfg, c.analysis ? 1 : 0);
                virn_tag_set_title(cfg, "Gain");
                if (c.id3v2) virn_tag_add_v2(cfg);
            },
            hooks);
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(t.rewrite_result, 0);
        const std::vector<uint8_t>& b = t.bytes;
        v2_tag v2 = parse_v2(b);
        ASSERT_EQ(v2.valid, c.id3v2);
        bool found = true;
        if (c.id3v2) {
            std::string gain = txxx_value(v2, "REPLAYGAIN_TRACK_GAIN", &found);
            EXPECT_EQ(found, c.gain_text != nullptr);
            if (c.gain_text) {
                EXPECT_EQ(gain, c.gain_text);
            }
            std::string peak = txxx_value(v2, "REPLAYGAIN_TRACK_PEAK", &found);
            EXPECT_EQ(found, c.peak_text != nullptr);
            if (c.peak_text) {
                EXPECT_EQ(peak, c.peak_text);
            }
            // Room is kept whenever the analysis runs: the header frame's
            // rewrite or virn_write_album_gain fills it in.
            const bool room = c.analysis;
            EXPECT_EQ(v2.padding >= 84 || (c.gain_text && v2.padding >= 42), room) << v2.padding;
        }
        if (!c.info) continue;
        const uint8_t* frame = b.data() + (c.id3v2 ? v2.size : 0);
        const int o = 36;
        ASSERT_EQ(std::memcmp(frame + o, "Info", 4), 0);
        const bool fields = c.analysis && c.measured;
        EXPECT_EQ(be_float(frame + o + 131), fields ? c.peak : 0.0f);
        EXPECT_EQ(be16(frame + o + 135), c.radio);
        EXPECT_EQ(be16(frame + o + 137), 0);
        EXPECT_EQ(be16(frame + o + 154), reference_crc16(frame, o + 154));
        // libmad still reads the whole file.
        mad_result m = mad_decode(std::vector<uint8_t>(b.begin(), b.end() - 128));
        EXPECT_EQ(m.errors, 0);
    }
}

// virn_write_album_gain rewrites a finished file in place: the audiophile
// field (with both CRCs) and the album's TXXX frames next to the track's.
TEST(InfoFrameReplayGain, AlbumRewrite) {
    for (int crc : {0, 1}) {
        SCOPED_TRACE(crc ? "frame CRC" : "no frame CRC");
        pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 0.5, 31);
        int album_result = 1;
        tagged_hooks hooks;
        hooks.before_rewrite = [](virn_config* cfg) {
            replaygain_results& rg = cfg->state->replaygain;
            rg.track_valid = 1;
            rg.track_gain_db = -2.17f;
            rg.track_peak = 0.998657f;
        };
        hooks.after_rewrite = [&](FILE* f) {
            album_result = virn_write_album_gain(f, -2.17f, 0.998657f, -3.5f, 0.75f);
        };
        tagged_stream t = encode_tagged(
            in,
            [&](virn_config* cfg) {
                virn_set_cbr_kbps(cfg, 128);
                virn_set_crc(cfg, crc);
                virn_tag_set_title(cfg, "Album track");
                virn_tag_add_v2(cfg);
            },
            hooks);
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(album_result, 0);
        v2_tag v2 = parse_v2(t.bytes);
        ASSERT_TRUE(v2.valid);
        EXPECT_EQ(txxx_value(v2, "REPLAYGAIN_TRACK_GAIN"), "-2.17 dB");
        EXPECT_EQ(txxx_value(v2, "REPLAYGAIN_TRACK_PEAK"), "0.998657");
        EXPECT_EQ(txxx_value(v2, "REPLAYGAIN_ALBUM_GAIN"), "-3.50 dB");
        EXPECT_EQ(txxx_value(v2, "REPLAYGAIN_ALBUM_PEAK"), "0.750000");
        const uint8_t* frame = t.bytes.data() + v2.size;
        const int o = 36;
        EXPECT_EQ(be16(frame + o + 137), 0x4000 | 0xC00 | 0x200 | 35);
        EXPECT_EQ(be16(frame + o + 135), 0x2000 | 0xC00 | 0x200 | 22);  // kept
        EXPECT_EQ(be16(frame + o + 154), reference_crc16(frame, o + 154));
        if (crc) {
            EXPECT_EQ(be16(frame + 4), reference_frame_crc(frame, o + 2));
        }
        mad_result m = mad_decode(std::vector<uint8_t>(t.bytes.begin(), t.bytes.end() - 128));
        EXPECT_EQ(m.errors, 0);
    }

    // Not a file of this library, and no stream.
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> noise(2000, 0x5A);
    std::fwrite(noise.data(), 1, noise.size(), f);
    EXPECT_EQ(virn_write_album_gain(f, -1.0f, 0.5f, -1.0f, 0.5f), VIRN_ERR_NOT_OURS);
    EXPECT_EQ(file_bytes(f), noise);
    std::fclose(f);
    EXPECT_EQ(virn_write_album_gain(nullptr, -1.0f, 0.5f, -1.0f, 0.5f), VIRN_ERR_INVALID);
}

// Every failed seek, read or write of the rewrite is reported: a stream that
// cannot be read ("wb"), one that cannot be written ("rb"), and /dev/full.
TEST(InfoFrameWrite, StreamsThatFail) {
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 0.3, 37);
    record_ptr cfg(virn_create());
    virn_set_input_rate(cfg.get(), in.rate);
    virn_set_channel_count(cfg.get(), in.channels);
    virn_set_cbr_kbps(cfg.get(), 128);
    ASSERT_EQ(virn_resolve_params(cfg.get()), 0);
    std::vector<uint8_t> stream;
    ASSERT_TRUE(encode_pcm(cfg.get(), in, 1152, &stream));

    char path[] = "/tmp/virn_info_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE* w = std::fopen(path, "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), w), stream.size());
    EXPECT_EQ(virn_write_info_tag(cfg.get(), w), VIRN_ERR_INVALID);
    EXPECT_EQ(virn_write_album_gain(w, -1.0f, 0.5f, -1.0f, 0.5f), VIRN_ERR_INVALID);
    std::fclose(w);

    FILE* r = std::fopen(path, "rb");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(virn_write_info_tag(cfg.get(), r), VIRN_ERR_INVALID);
    std::fclose(r);

    // A good stream for comparison: the same bytes rewrite fine.
    FILE* rw = std::fopen(path, "r+b");
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(virn_write_info_tag(cfg.get(), rw), VIRN_OK);
    EXPECT_EQ(virn_write_album_gain(rw, -1.0f, 0.5f, -1.0f, 0.5f), VIRN_OK);
    std::fclose(rw);
    std::remove(path);

    FILE* full = std::fopen("/dev/full", "r+b");
    if (full) {
        std::fwrite(stream.data(), 1, stream.size(), full);
        EXPECT_EQ(virn_write_info_tag(cfg.get(), full), VIRN_ERR_INVALID);
        std::fclose(full);
    }
}

// Damaged files: a tag whose frame sizes run past its end or a header frame
// whose CRC does not match are not written into beyond what is checked.
TEST(InfoFrameReplayGain, AlbumRewriteOfDamagedFiles) {
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 0.3, 41);
    tagged_hooks hooks;
    hooks.before_rewrite = [](virn_config* cfg) {
        cfg->state->replaygain.track_valid = 1;
        cfg->state->replaygain.track_gain_db = -1.0f;
        cfg->state->replaygain.track_peak = 0.5f;
    };
    tagged_stream t = encode_tagged(
        in,
        [](virn_config* cfg) {
            virn_set_cbr_kbps(cfg, 128);
            virn_tag_set_title(cfg, "Damaged");
            virn_tag_add_v2(cfg);
        },
        hooks);
    ASSERT_TRUE(t.ok);
    const v2_tag v2 = parse_v2(t.bytes);
    ASSERT_TRUE(v2.valid);
    struct damage_case {
        const char* name;
        size_t offset;  // byte to change
        uint8_t value;
        int result;
        bool tag_written;    // the album TXXX frames appear
        bool frame_written;  // the audiophile field is filled in
    };
    const size_t first_frame_size = 10 + 4;  // the size field of the first frame
    const damage_case cases[] = {
        {"frame size past the tag", first_frame_size, 0x7F, 0, false, true},
        {"header frame CRC", v2.size + 36 + 154, 0x00, -2, false, false},
        // No magic: an audio frame, as a --nogap output starts with.
        {"magic", v2.size + 36, 'X', 0, true, false},
        {"not an MPEG frame", v2.size, 0x00, -2, false, false},
        {"intact", 0, 'I', 0, true, true},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = t.bytes;
        if (c.offset) bytes[c.offset] = c.value;
        if (c.offset == v2.size + 36 + 154 && t.bytes[c.offset] == c.value) bytes[c.offset] ^= 1;
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        EXPECT_EQ(virn_write_album_gain(f, -1.0f, 0.5f, -4.0f, 0.9f), c.result);
        std::vector<uint8_t> after = file_bytes(f);
        std::fclose(f);
        ASSERT_EQ(after.size(), bytes.size());
        if (c.result != 0) {
            EXPECT_TRUE(after == bytes);
            continue;
        }
        bytes[c.offset] = t.bytes[c.offset];  // read the tag as it was made
        after[c.offset] = t.bytes[c.offset];
        bool found = false;
        txxx_value(parse_v2(after), "REPLAYGAIN_ALBUM_GAIN", &found);
        EXPECT_EQ(found, c.tag_written);
        EXPECT_EQ(get_be16(after.data() + v2.size + 36 + 137),
                  c.frame_written ? 0x4000 | 0xC00 | 0x200 | 40 : 0);
    }
}
