// SPDX-License-Identifier: BSD-2-Clause
// Call sequences on one record: the bytes choose the settings, then a
// sequence of calls with their sizes (setters, resolution, encode calls with
// any count and output buffer, the flushes, a new stream, the header-frame
// and album rewrites on a temporary file). The call contracts are checked
// as it goes: a refused call took nothing and wrote nothing, a second
// resolution once encoding began is refused and leaves the record as it
// was, no call writes past its buffer, and every stream decodes (with the
// library's own decoder) to as many samples as were fed, plus the encoder
// delay and padding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "virn.h"

namespace {

constexpr int MAX_CALLS = 64;
constexpr long MAX_STREAM_SAMPLES = 40000;  // per channel and stream, to keep a run short
constexpr unsigned char GUARD = 0xA5;

[[noreturn]] void fail(const char* what, long a, long b) {
    std::fprintf(stderr, "contract broken: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

void expect(bool holds, const char* what, long a = 0, long b = 0) {
    if (!holds) fail(what, a, b);
}

struct reader {
    const uint8_t* data;
    size_t size, pos = 0;
    bool done() const { return pos >= size; }
    unsigned byte() { return pos < size ? data[pos++] : 0; }
    unsigned word() { return byte() | byte() << 8; }
};

// What the harness knows of the record.
struct model {
    bool resolved = false;
    bool began = false;        // an encode or flush call took samples
    bool ended = false;        // virn_flush ended the stream
    bool after_nogap = false;  // the last flush was the gapless one
    bool chained = false;      // the stream carries on from a gapless flush
    long fed = 0;              // samples per channel given to this stream
    std::vector<uint8_t> stream;
};

// Samples per channel virn's own decoder gives for a whole file, or -1 on a
// decoding error; the header frame's delay and padding into *delay, *padding.
long decode_length(const std::vector<uint8_t>& file, int* delay, int* padding) {
    virn_decoder* dec = virn_decoder_create();
    if (!dec) return -1;
    static int16_t left[1152], right[1152];
    mp3_stream_info info;
    long total = 0;
    // The end recipe: all the input, the end of input, then calls until 0
    // (a short file may give nothing before its end is known).
    int n = virn_decoder_decode_delay(dec, file.data(), (int)file.size(), left, right, &info, delay,
                                      padding);
    virn_decoder_end_input(dec);
    while (n >= 0) {
        total += n;
        n = virn_decoder_decode_delay(dec, nullptr, 0, left, right, &info, delay, padding);
        if (n == 0) break;
    }
    virn_decoder_destroy(dec);
    return n < 0 ? -1 : total;
}

std::vector<uint8_t> file_bytes(FILE* f) {
    std::vector<uint8_t> bytes;
    if (std::fseek(f, 0, SEEK_END) != 0) return bytes;
    long length = std::ftell(f);
    if (length <= 0 || std::fseek(f, 0, SEEK_SET) != 0) return bytes;
    bytes.resize((size_t)length);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    return bytes;
}

// The finished stream: into a temporary file, the header frame rewritten
// there (the position kept), then the album rewrite, and the file decoded.
void check_finished_stream(virn_config* cfg, const model& m, unsigned how) {
    FILE* f = std::tmpfile();
    if (!f) return;
    if (!m.stream.empty()) std::fwrite(m.stream.data(), 1, m.stream.size(), f);
    const long end = std::ftell(f);
    int r = virn_write_info_tag(cfg, f);
    expect(r == VIRN_OK, "header-frame rewrite", r);
    expect(std::ftell(f) == end, "header-frame rewrite keeps the position", std::ftell(f), end);
    if (how & 1) {
        r = virn_write_album_gain(f, -3.0f, 0.5f, -4.0f, 0.75f);
        expect(r == VIRN_OK || (m.stream.empty() && r == VIRN_ERR_NOT_OURS), "album rewrite", r);
        expect(std::ftell(f) == end, "album rewrite keeps the position", std::ftell(f), end);
    }
    const std::vector<uint8_t> file = file_bytes(f);
    std::fclose(f);
    // The first frames of a gapless successor may reach into the stream
    // before it.
    if (m.chained) return;

    const long frames = virn_get_frames_encoded(cfg);
    const long fs = virn_get_frame_samples(cfg);
    const long delay = virn_get_encoder_delay(cfg);
    const long padding = virn_get_encoder_padding(cfg);
    const long coded = frames * fs - delay - padding;
    const double ratio = (double)virn_get_output_rate(cfg) / virn_get_input_rate(cfg);
    const double outputs = m.fed * ratio;
    expect(std::fabs(coded - outputs) <= (ratio == 1.0 ? 0.0 : 2.0), "coded length", coded, m.fed);
    int tag_delay = -1, tag_padding = -1;
    const long decoded = decode_length(file, &tag_delay, &tag_padding);
    expect(decoded == frames * fs, "decoded length", decoded, frames * fs);
    if (virn_get_write_info_tag(cfg)) {
        expect(tag_delay == delay, "header frame's delay", tag_delay, delay);
        expect(tag_padding == padding, "header frame's padding", tag_padding, padding);
    }
}

void set_up(virn_config* cfg, reader& in) {
    static const int rates[8] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 8000};
    static const int kbps[8] = {0, 8, 32, 64, 128, 160, 256, 320};
    const unsigned a = in.byte(), b = in.byte(), c = in.byte();
    virn_set_input_rate(cfg, rates[a & 7]);
    if (a & 8) virn_set_output_rate(cfg, rates[(a >> 4) & 7]);
    virn_set_channel_count(cfg, (b & 1) + 1);
    // Out-of-range enum values are refused like any other.
    virn_set_stereo_mode(cfg, (channel_mode)((int)((b >> 1) & 7) - 1));
    switch ((b >> 4) & 3) {
        case 0:
            virn_set_cbr_kbps(cfg, kbps[c & 7]);
            break;
        case 1:
            virn_set_rate_mode(cfg, vbr_mtrh);
            virn_set_vbr_quality(cfg, (c & 7) + 2);
            break;
        case 2:
            virn_set_rate_mode(cfg, vbr_abr);
            virn_set_abr_kbps(cfg, kbps[c & 7] ? kbps[c & 7] : 96);
            break;
        default:
            virn_set_rate_mode(cfg, (vbr_mode)((int)(c & 15) + 90));
            break;
    }
    virn_set_quality_level(cfg, 5 + ((c >> 3) & 3));
    virn_set_write_info_tag(cfg, (b >> 6) & 1);
    virn_set_replaygain(cfg, (b >> 7) & 1);
    virn_set_crc(cfg, (c >> 5) & 1);
    if ((c >> 6) & 1) {
        virn_tag_set_title(cfg, "title");
        virn_tag_set_artist(cfg, "artist");
    }
    if ((c >> 7) & 1) virn_tag_add_v2(cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    virn_config* cfg = virn_create();
    if (!cfg) return 0;
    set_up(cfg, in);
    model m;
    std::vector<int32_t> left, right;
    std::vector<float> left_f, right_f;
    std::vector<unsigned char> out;
    uint32_t noise = 0x9E3779B9u;

    for (int call = 0; call < MAX_CALLS && !in.done(); ++call) {
        const unsigned op = in.byte();
        if (m.after_nogap && (op & 15) != 7)
            continue;  // a gapless flush is followed by a new stream
        switch (op & 15) {
            case 0:
            case 1: {  // resolution
                const virn_config before = *cfg;
                int r = virn_resolve_params(cfg);
                if (m.began && m.resolved) {
                    expect(r == VIRN_ERR_ENCODING_BEGAN, "second resolution refused", r);
                    expect(std::memcmp(&before, cfg, sizeof before) == 0,
                           "second resolution leaves the record");
                } else {
                    expect(r == VIRN_OK || r == VIRN_ERR_INVALID, "resolution", r);
                    m = model();
                    m.resolved = r == VIRN_OK;
                }
                break;
            }
            case 2:
            case 3:
            case 4:
            case 5: {  // an encode call with its count and its buffer
                int count = (int)(in.word() % 5000);
                if (m.fed + count > MAX_STREAM_SAMPLES) count = (int)(MAX_STREAM_SAMPLES - m.fed);
                const unsigned kind = in.byte();
                const int bound = virn_max_output_bytes(cfg, count);
                int out_size = 0;
                if (bound > 0) {
                    switch (kind & 3) {
                        case 0:
                            out_size = 0;
                            break;
                        case 1:
                            out_size = bound;
                            break;
                        case 2:
                            out_size = 1 + (int)(in.word() % (unsigned)bound);
                            break;
                        default:
                            out_size = 1 + (int)(in.byte() % 200);
                            break;
                    }
                }
                const size_t room = (size_t)(bound > 0 ? bound : 0) + 64;
                out.assign(room > (size_t)out_size + 64 ? room : (size_t)out_size + 64, GUARD);
                left.resize(count > 0 ? count : 1);
                right.resize(left.size());
                left_f.resize(left.size());
                right_f.resize(left.size());
                for (int i = 0; i < count; ++i) {
                    noise = noise * 1664525u + 1013904223u;
                    const int32_t v = (int32_t)(std::sin(0.05 * (m.fed + i)) * 8000.0) +
                                      (int32_t)(noise >> 22) - 512;
                    left[i] = v * 65536;
                    right[i] = (v / 2) * 65536;
                    left_f[i] = (float)v;
                    right_f[i] = (float)(v / 2);
                }
                const int frames = m.resolved ? virn_get_frames_encoded(cfg) : 0;
                int r = (kind & 4) ? virn_encode_float(cfg, left_f.data(), right_f.data(), count,
                                                       out.data(), out_size)
                                   : virn_encode_int(cfg, left.data(), right.data(), count,
                                                     out.data(), out_size);
                const size_t limit = out_size > 0 ? (size_t)out_size : (size_t)bound;
                for (size_t i = limit; i < out.size(); ++i)
                    expect(out[i] == GUARD, "written past the buffer", (long)i, (long)limit);
                if (!m.resolved) {
                    expect(r == VIRN_ERR_NOT_RESOLVED, "encode on an unresolved record", r);
                    break;
                }
                if (count <= 0) {
                    expect(r == 0, "an empty encode call", r);
                    break;
                }
                if (m.ended) {
                    expect(r == VIRN_ERR_STREAM_ENDED, "encode after the flush", r);
                    break;
                }
                if (r == VIRN_ERR_OUT_TOO_SMALL) {
                    expect(out_size > 0, "refused with room unlimited");
                    expect(virn_get_frames_encoded(cfg) == frames, "a refused call encoded");
                    for (size_t i = 0; i < out.size(); ++i)
                        expect(out[i] == GUARD, "a refused call wrote", (long)i);
                    break;
                }
                expect(r >= 0, "encode", r);
                expect(out_size == 0 || r <= out_size, "more than the buffer", r, out_size);
                expect(r <= bound, "more than the bound", r, bound);
                m.stream.insert(m.stream.end(), out.begin(), out.begin() + r);
                m.fed += count;
                m.began = true;
                break;
            }
            case 6:
            case 8: {  // the flush, with a short buffer first when asked
                const unsigned kind = in.byte();
                const int bound = virn_max_output_bytes(cfg, 0);
                if (!m.resolved) {
                    unsigned char one[1];
                    int r = virn_flush(cfg, one, 1);
                    expect(r == VIRN_ERR_NOT_RESOLVED, "flush on an unresolved record", r);
                    break;
                }
                out.assign((size_t)bound + 64, GUARD);
                if (kind & 1) {
                    int r = virn_flush(cfg, nullptr, 0);
                    expect(r == (m.ended ? VIRN_ERR_STREAM_ENDED : VIRN_ERR_NULL_ARRAY),
                           "flush without an array", r);
                }
                if ((kind & 2) && bound > 1) {
                    const int frames = virn_get_frames_encoded(cfg);
                    int r = virn_flush(cfg, out.data(), 1 + (int)(kind >> 2) % (bound - 1));
                    expect(r == (m.ended ? VIRN_ERR_STREAM_ENDED : VIRN_ERR_OUT_TOO_SMALL),
                           "short flush", r);
                    expect(virn_get_frames_encoded(cfg) == frames, "a refused flush encoded");
                    for (unsigned char c : out) expect(c == GUARD, "a refused flush wrote");
                }
                int r = virn_flush(cfg, out.data(), (kind & 4) ? bound : 0);
                if (m.ended) {
                    expect(r == VIRN_ERR_STREAM_ENDED, "second flush", r);
                    break;
                }
                expect(r >= 0 && r <= bound, "flush", r, bound);
                for (size_t i = (size_t)bound; i < out.size(); ++i)
                    expect(out[i] == GUARD, "flush wrote past the bound", (long)i);
                m.stream.insert(m.stream.end(), out.begin(), out.begin() + r);
                m.ended = true;
                m.began = true;
                check_finished_stream(cfg, m, kind >> 4);
                break;
            }
            case 7: {  // a new stream
                int r = virn_start_stream(cfg);
                if (!m.resolved) {
                    expect(r == VIRN_ERR_NOT_RESOLVED, "new stream on an unresolved record", r);
                    break;
                }
                if (!m.ended && !m.after_nogap) {
                    expect(r == VIRN_ERR_STREAM_OPEN, "new stream amid one", r);
                    break;
                }
                expect(r == VIRN_OK, "new stream", r);
                const bool chained = m.after_nogap;
                m.stream.clear();
                m.fed = 0;
                m.ended = m.after_nogap = false;
                m.chained = chained;
                break;
            }
            case 9: {  // the gapless flush
                if (!m.resolved || m.ended) {
                    out.assign(1 << 16, GUARD);
                    int r = virn_flush_nogap(cfg, out.data(), 0);
                    expect(r == (m.resolved ? VIRN_ERR_STREAM_ENDED : VIRN_ERR_NOT_RESOLVED),
                           "gapless flush", r);
                    break;
                }
                const int bound = virn_max_output_bytes(cfg, 0);
                out.assign((size_t)bound + 64, GUARD);
                int r = virn_flush_nogap(cfg, out.data(), bound);
                expect(r >= 0 && r <= bound, "gapless flush", r, bound);
                m.began = true;
                m.after_nogap = true;
                break;
            }
            case 10: {  // setters between calls
                const virn_config before = *cfg;
                const int r[4] = {
                    virn_set_stereo_mode(cfg, (channel_mode)((int)in.byte() - 128)),
                    virn_set_rate_mode(cfg, (vbr_mode)((int)in.byte() - 128)),
                    virn_set_cbr_kbps(cfg, (int)in.word() - 100),
                    virn_set_threads(cfg, (int)(in.byte() % 4)),
                };
                for (int result : r)
                    expect(result == VIRN_OK || result == VIRN_ERR_INVALID ||
                               (m.began && m.resolved && result == VIRN_ERR_ENCODING_BEGAN),
                           "setter", result);
                if (m.began && m.resolved) {
                    // Once encoding began the set-up is fixed.
                    expect(std::memcmp(&before, cfg, sizeof before) == 0,
                           "a setter changed a record that is encoding");
                } else if (m.resolved && virn_max_output_bytes(cfg, 0) == VIRN_ERR_NOT_RESOLVED) {
                    // A changed setting asks for a new resolution.
                    m.resolved = false;
                }
                break;
            }
            case 11: {  // the header-frame rewrite mid-stream, on a copy
                if (!m.resolved) break;
                FILE* f = std::tmpfile();
                if (!f) break;
                if (!m.stream.empty()) std::fwrite(m.stream.data(), 1, m.stream.size(), f);
                const long end = std::ftell(f);
                virn_write_info_tag(cfg, f);
                expect(std::ftell(f) == end, "header-frame rewrite keeps the position");
                std::fclose(f);
                break;
            }
            case 12: {  // the album rewrite of a cut copy writes nothing
                if (m.stream.empty()) break;
                FILE* f = std::tmpfile();
                if (!f) break;
                const size_t cut = in.word() % m.stream.size();
                if (cut) std::fwrite(m.stream.data(), 1, cut, f);
                const std::vector<uint8_t> before = file_bytes(f);
                int r = virn_write_album_gain(f, -1.0f, 0.5f, -2.0f, 0.5f);
                if (r != VIRN_OK)
                    expect(file_bytes(f) == before, "a refused album rewrite wrote", r);
                std::fclose(f);
                break;
            }
            default:
                break;
        }
    }
    virn_destroy(cfg);
    return 0;
}
