// SPDX-License-Identifier: BSD-2-Clause
// The header frame at every rate and bitrate: where a frame of the stream's
// bitrate cannot hold it, the seek table is left out (the flags say so), and
// where even that does not fit, it is a frame of its own at a higher
// bitrate. Independent decoders and virn's own read such streams, and the
// byte count is the MPEG stream's length, tags aside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "byte_order.h"
#include "mad_decode.h"
#include "mpg123_decode.h"
#include "signals.h"
#include "tag_stream.h"
#include "tags/tags.h"
#include "virn.h"

using namespace virn;

namespace {

using bytes_t = std::vector<uint8_t>;

const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

int version_of(int rate) {
    return rate >= 32000 ? 1 : 0;
}

// Length of the MPEG audio frame (Layer III) whose header is at p, from the
// header alone; 0 when p holds no frame header.
int frame_length(const uint8_t* p, size_t left) {
    if (left < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || ((p[1] >> 1) & 3) != 1) return 0;
    const int id = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    static const int base[3] = {44100, 48000, 32000};
    const int rate_index = (p[2] >> 2) & 3;
    if (id == 1 || rate_index == 3) return 0;
    const int rate = base[rate_index] / (id == 3 ? 1 : id == 2 ? 2 : 4);
    const int kbps = virn_bitrate_kbps(id == 3 ? 1 : 0, p[2] >> 4);
    if (kbps <= 0) return 0;
    return (id == 3 ? 144000 : 72000) * kbps / rate + ((p[2] >> 1) & 1);
}

struct layout {
    bool ok = false;  // frames from the header frame to exactly the end
    size_t header_frame = 0;
    size_t mpeg_bytes = 0;
    int frames = 0;  // audio frames after the header frame
};

// Walks the frames from the header frame at start to end (where the tags at
// the end begin).
layout walk(const bytes_t& b, size_t start, size_t end) {
    layout l;
    size_t p = start;
    int n = 0;
    while (p < end) {
        const int length = frame_length(b.data() + p, end - p);
        if (length == 0 || p + length > end) return l;
        if (n == 0) l.header_frame = length;
        p += length;
        ++n;
    }
    l.ok = n > 1;
    l.mpeg_bytes = p - start;
    l.frames = n - 1;
    return l;
}

struct header_fields {
    bool found = false;
    uint32_t flags = 0, frames = 0, bytes = 0;
};

header_fields fields_of(const bytes_t& b, size_t at, int version_flag, int channels_out) {
    header_fields h;
    const int o = xing_offset(version_flag, channels_out == 1);
    if (b.size() < at + o + 16) return h;
    const uint8_t* f = b.data() + at;
    const std::string magic((const char*)f + o, 4);
    h.found = magic == "Info" || magic == "Xing";
    h.flags = get_be32(f + o + 4);
    h.frames = get_be32(f + o + 8);
    h.bytes = get_be32(f + o + 12);
    return h;
}

// Samples virn's own decoder gives for the stream, and what it read from
// the header frame.
struct own_decode {
    long samples = 0;
    int delay = -1, padding = -1, total_frames = 0;
    bool error = false;
};

own_decode decode_own(const bytes_t& b) {
    own_decode r;
    virn_decoder* dec = virn_decoder_create();
    if (!dec) return r;
    std::vector<int16_t> l(1152), rr(1152);
    mp3_stream_info info{};
    int n = virn_decoder_decode_delay(dec, b.data(), (int)b.size(), l.data(), rr.data(), &info,
                                      &r.delay, &r.padding);
    virn_decoder_end_input(dec);
    for (;;) {
        if (n < 0) r.error = true;
        if (n < 0) break;
        r.samples += n;
        n = virn_decoder_decode_delay(dec, nullptr, 0, l.data(), rr.data(), &info, &r.delay,
                                      &r.padding);
        if (n == 0) break;
    }
    r.total_frames = info.total_frames;
    virn_decoder_destroy(dec);
    return r;
}

// Every rate with every bitrate of its version, mono and stereo: a header
// frame is written; its flags hold the seek table exactly when a frame of
// the stream's bitrate has room for it; libmpg123 gives the input's length,
// libmad decodes without error, and virn's decoder reads the header frame
// and skips it.
TEST(HeaderFrame, EveryRateAndBitrate) {
    for (int rate : rates) {
        const int version = version_of(rate);
        for (int index = 1; index <= 14; ++index) {
            const int kbps = virn_bitrate_kbps(version, index);
            for (int channels : {1, 2}) {
                const std::string name = std::to_string(rate) + " Hz " + std::to_string(kbps) +
                                         " kbit/s, " + std::to_string(channels) + " ch";
                SCOPED_TRACE(name);
                const pcm_signal in =
                    make_signal(SIGNAL_MUSIC, channels, rate, 0.25, (uint32_t)(rate + kbps));
                tagged_stream t = encode_tagged(in, [&](virn_config* c) {
                    virn_set_cbr_kbps(c, kbps);
                    virn_set_output_rate(c, rate);
                    virn_set_replaygain(c, 0);
                });
                ASSERT_TRUE(t.ok);
                ASSERT_GT(t.info_frame_size, 0);
                const bytes_t& b = t.bytes;
                const layout l = walk(b, 0, b.size());
                ASSERT_TRUE(l.ok);
                EXPECT_EQ(l.header_frame, (size_t)t.info_frame_size);
                EXPECT_EQ(l.frames, t.frames);
                const header_fields h = fields_of(b, 0, t.version_flag, t.channels_out);
                ASSERT_TRUE(h.found);
                EXPECT_EQ(h.frames, (uint32_t)t.frames);
                EXPECT_EQ(h.bytes, (uint32_t)b.size());
                // The stream's own frame size (without padding) decides: the
                // whole header frame, the one without its seek table, or the
                // whole one in a frame of a higher bitrate.
                const int side =
                    (version ? (t.channels_out == 1 ? 17 : 32) : (t.channels_out == 1 ? 9 : 17)) +
                    4;
                const int own = (version ? 144000 : 72000) * kbps / rate;
                const bool toc = own >= side + 156 || own < side + 56;
                EXPECT_EQ(h.flags, toc ? 15u : 11u);
                if (own >= side + 56) {
                    EXPECT_EQ(t.info_frame_size, own);
                } else {
                    EXPECT_GT(t.info_frame_size, own);
                }

                const mpg123_result g = mpg123_decode(b);
                ASSERT_TRUE(g.ok);
                EXPECT_EQ(g.pcm[0].size(), in.frames());
                const mad_result m = mad_decode(b);
                EXPECT_EQ(m.errors, 0);
                EXPECT_EQ(m.frames, t.frames + 1);
                const own_decode d = decode_own(b);
                EXPECT_FALSE(d.error);
                EXPECT_EQ(d.delay, t.delay);
                EXPECT_EQ(d.padding, t.padding);
                EXPECT_EQ(d.total_frames, t.frames);
                EXPECT_EQ(d.samples, (long)t.frames * (version ? 1152 : 576));
            }
        }
    }
}

// The rate-varying modes at the lowest rates keep their header frame as
// well, with the exact length through libmpg123.
TEST(HeaderFrame, VariableRatesAtLowRates) {
    for (int rate : {8000, 11025, 16000}) {
        for (vbr_mode mode : {vbr_mtrh, vbr_abr}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz mode " + std::to_string((int)mode));
            const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, rate, 0.5, 7);
            tagged_stream t = encode_tagged(in, [&](virn_config* c) {
                virn_set_rate_mode(c, mode);
                if (mode == vbr_abr) virn_set_abr_kbps(c, 8);
                virn_set_vbr_max_kbps(c, 32);
                virn_set_output_rate(c, rate);
            });
            ASSERT_TRUE(t.ok);
            ASSERT_GT(t.info_frame_size, 0);
            EXPECT_TRUE(walk(t.bytes, 0, t.bytes.size()).ok);
            const mpg123_result g = mpg123_decode(t.bytes);
            ASSERT_TRUE(g.ok);
            EXPECT_EQ(g.pcm[0].size(), in.frames());
            EXPECT_EQ(mad_decode(t.bytes).errors, 0);
        }
    }
}

// The byte count is the MPEG stream from the header frame to the end of the
// last frame: the same with tags, a cover and the version 1 tag around it
// as without, and equal to the VIRN Tag's music length.
TEST(HeaderFrame, ByteCountIsTheMpegStream) {
    std::vector<uint8_t> cover(20000);
    for (size_t i = 0; i < cover.size(); ++i) cover[i] = (uint8_t)(i * 7 + 3);
    cover[0] = 0xFF, cover[1] = 0xD8, cover[2] = 0xFF;
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 1.0, 21);
    struct tag_case {
        const char* name;
        bool v2, cover, v1;
    };
    const tag_case cases[] = {
        {"no tags", false, false, false},
        {"version 1", false, false, true},
        {"version 2", true, false, false},
        {"version 2 with a cover and version 1", true, true, true},
    };
    uint32_t untagged = 0;
    for (const tag_case& c : cases) {
        SCOPED_TRACE(c.name);
        tagged_stream t = encode_tagged(in, [&](virn_config* cfg) {
            virn_set_rate_mode(cfg, vbr_mtrh);
            virn_set_replaygain(cfg, 0);
            if (c.v2 || c.v1) virn_tag_set_title(cfg, "Byte count");
            if (c.v2 && !c.v1) virn_tag_v2_only(cfg);
            if (!c.v2 && c.v1) virn_tag_v1_only(cfg);
            if (c.v2 && c.v1) virn_tag_add_v2(cfg);
            if (c.cover) virn_tag_set_album_art(cfg, cover.data(), cover.size());
        });
        ASSERT_TRUE(t.ok);
        const bytes_t& b = t.bytes;
        size_t start = 0;
        if (b.size() > 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3')
            start = 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 |
                          (b[9] & 0x7F));
        EXPECT_EQ(start > 0, c.v2);
        if (c.cover) {
            EXPECT_GT(start, cover.size());
        }
        size_t end = b.size();
        if (end >= 128 && b[end - 128] == 'T' && b[end - 127] == 'A' && b[end - 126] == 'G')
            end -= 128;
        EXPECT_EQ(end < b.size(), c.v1);
        const layout l = walk(b, start, end);
        ASSERT_TRUE(l.ok);
        const header_fields h = fields_of(b, start, t.version_flag, t.channels_out);
        ASSERT_TRUE(h.found);
        EXPECT_EQ(h.bytes, (uint32_t)l.mpeg_bytes);
        EXPECT_EQ(h.bytes, (uint32_t)(end - start));
        const int o = xing_offset(t.version_flag, t.channels_out == 1);
        EXPECT_EQ(get_be32(b.data() + start + o + 116 + 32), h.bytes);  // the music length
        if (!untagged) untagged = h.bytes;
        EXPECT_EQ(h.bytes, untagged);
    }
}

// The program's --decode reads such a stream: the header frame at a bitrate
// of its own is not decoded as audio.
TEST(HeaderFrame, ProgramDecodesAFrameOfItsOwn) {
    char dir[] = "/tmp/virn_header_frame_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string mp3 = std::string(dir) + "/low.mp3", wav = std::string(dir) + "/low.wav";
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 8000, 1.0, 5);
    tagged_stream t = encode_tagged(in, [](virn_config* c) {
        virn_set_cbr_kbps(c, 8);
        virn_set_output_rate(c, 8000);
    });
    ASSERT_TRUE(t.ok);
    ASSERT_GT(t.info_frame_size, 72);  // more than a frame of 8 kbit/s
    ASSERT_TRUE(write_file(mp3, t.bytes));
    const std::string command = "'" VIRN_BINARY "' --quiet --decode '" + mp3 + "' '" + wav + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const bytes_t w = read_file(wav);
    ASSERT_GT(w.size(), 44u);
    const long samples = (long)(w.size() - 44) / 4;
    // At most the audio frames, never the header frame as well; at least the
    // input less the fixed start trim.
    EXPECT_LE(samples, (long)t.frames * 576);
    EXPECT_GE(samples, (long)in.frames() - 1105);
    std::remove(mp3.c_str());
    std::remove(wav.c_str());
    rmdir(dir);
}

// The album rewrite finds the VIRN Tag of a header frame without a seek
// table by its flags: the audiophile field and the tag's CRC, nothing else.
TEST(HeaderFrame, AlbumGainWithoutSeekTable) {
    const pcm_signal in = make_signal(SIGNAL_MUSIC, 1, 22050, 0.5, 13);
    int album = 1;
    tagged_hooks hooks;
    bytes_t before;
    hooks.after_rewrite = [&](FILE* f) {
        std::fseek(f, 0, SEEK_END);
        before.resize((size_t)std::ftell(f));
        std::fseek(f, 0, SEEK_SET);
        ASSERT_EQ(std::fread(before.data(), 1, before.size(), f), before.size());
        album = virn_write_album_gain(f, -1.0f, 0.5f, -3.5f, 0.75f);
    };
    tagged_stream t = encode_tagged(
        in,
        [](virn_config* c) {
            virn_set_cbr_kbps(c, 32);
            virn_set_output_rate(c, 22050);
        },
        hooks);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(album, VIRN_OK);
    const header_fields h = fields_of(t.bytes, 0, t.version_flag, t.channels_out);
    ASSERT_TRUE(h.found);
    ASSERT_EQ(h.flags, 11u);
    const int tag_at = xing_offset(t.version_flag, true) + 16;
    const uint8_t* frame = t.bytes.data();
    EXPECT_EQ(get_be16(frame + tag_at + 21), 0x4000u | 0xC00 | 0x200 | 35);
    EXPECT_EQ(get_be16(frame + tag_at + 38), reference_crc16(frame, tag_at + 38));
    ASSERT_EQ(before.size(), t.bytes.size());
    for (size_t i = 0; i < before.size(); ++i) {
        const bool field = i == (size_t)tag_at + 21 || i == (size_t)tag_at + 22 ||
                           i == (size_t)tag_at + 38 || i == (size_t)tag_at + 39;
        if (!field) {
            ASSERT_EQ(t.bytes[i], before[i]) << "byte " << i;
        }
    }
}

}  // namespace
