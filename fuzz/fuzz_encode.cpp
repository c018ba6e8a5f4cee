// SPDX-License-Identifier: BSD-2-Clause
// The whole encoder on arbitrary settings and samples: the first bytes choose
// the configuration (rate control, bitrate limits, free format and the header
// frame among them), the rest are the samples (raw 32-bit floats through the
// float entry, which lets NaN, infinities and huge values in, or 32-bit
// integers through the integer entry), fed in blocks of varying size. No
// call may return more bytes than virn_max_output_bytes promised.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "virn.h"

namespace {

constexpr size_t SETTINGS_BYTES = 12;
constexpr size_t MAX_SAMPLES = 24000;  // per channel, to keep one run short

// Output bound check: a call past the promised size is a fault of the bound.
void check_bound(int bytes, int bound) {
    if (bytes > bound) {
        std::fprintf(stderr, "call returned %d bytes, bound %d\n", bytes, bound);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < SETTINGS_BYTES) return 0;
    static const int input_rates[16] = {44100, 48000, 32000, 22050, 24000, 16000,  11025, 12000,
                                        8000,  44101, 96000, 7999,  1,     192000, 37800, 0};
    static const int output_rates[16] = {0,     0,     0,     0,     8000,  11025, 12000, 16000,
                                         22050, 24000, 32000, 44100, 48000, 0,     0,     0};
    static const int bitrates[16] = {0,   8,   16,  32,  40,  56,  64,  96,
                                     112, 128, 160, 192, 256, 320, 144, 24};
    static const int free_bitrates[8] = {8, 33, 100, 250, 320, 400, 512, 640};
    const uint8_t* s = data;

    virn_config* cfg = virn_create();
    if (!cfg) return 0;
    virn_set_input_rate(cfg, input_rates[s[0] & 15]);
    virn_set_output_rate(cfg, output_rates[s[0] >> 4]);
    int channels = (s[1] & 1) + 1;
    virn_set_channel_count(cfg, channels);
    virn_set_stereo_mode(cfg, (channel_mode)((s[1] >> 1) % 5));
    virn_set_cbr_kbps(cfg, bitrates[s[2] & 15]);
    virn_set_quality_level(cfg, (s[2] >> 4) % 10);
    virn_set_crc(cfg, s[3] & 1);
    virn_set_no_reservoir(cfg, (s[3] >> 1) & 1);
    virn_set_strict_iso(cfg, (s[3] >> 2) & 1);
    virn_set_padding_mode(cfg, (s[3] >> 3) & 3);
    virn_set_force_mid_side(cfg, (s[3] >> 5) & 1);
    virn_set_auto_mid_side(cfg, (s[3] >> 6) & 1);
    const bool use_float = s[3] >> 7;
    if (s[4] & 1) virn_set_scale(cfg, (float)(s[4] >> 1) * 0.25f);
    if (s[5] & 1) virn_set_lowpass_hz(cfg, (s[5] >> 1) * 200);
    if (s[5] & 2) virn_set_highpass_hz(cfg, (s[5] >> 2) * 50);
    if (s[6] & 1) virn_set_no_short_blocks(cfg, 1);
    if (s[6] & 2) virn_set_force_short_blocks(cfg, 1);
    virn_set_experimental_x(cfg, (s[6] >> 2) & 7);
    const bool unlimited = s[7] & 1;
    // Rate control: CBR, the VBR kinds or ABR, its quality and target.
    virn_set_rate_mode(cfg, (vbr_mode)((s[8] & 7) % 5));
    virn_set_vbr_quality(cfg, (s[8] >> 3) % 10);
    if (s[8] & 0x80) virn_set_abr_kbps(cfg, bitrates[s[9] & 15] ? bitrates[s[9] & 15] : 8);
    // Bitrate limits.
    virn_set_vbr_min_kbps(cfg, bitrates[s[9] >> 4]);
    virn_set_vbr_max_kbps(cfg, bitrates[s[10] & 15]);
    virn_set_vbr_strict_min(cfg, (s[10] >> 4) & 1);
    // Free format at a bitrate outside the table, and the header frame.
    if (s[10] & 0x20) {
        virn_set_free_format(cfg, 1);
        virn_set_cbr_kbps(cfg, free_bitrates[s[11] & 7]);
    }
    const bool header_frame = (s[10] >> 6) & 1;
    virn_set_write_info_tag(cfg, header_frame ? 1 : 0);
    virn_set_emphasis(cfg, (s[11] >> 3) & 3);
    virn_set_experimental_y(cfg, (s[11] >> 5) & 1);

    if (virn_resolve_params(cfg) == 0) {
        const uint8_t* samples = data + SETTINGS_BYTES;
        size_t count = (size - SETTINGS_BYTES) / (4 * channels);
        if (count > MAX_SAMPLES) count = MAX_SAMPLES;
        std::vector<float> fl(count), fr(count);
        std::vector<int32_t> il(count), ir(count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = samples + 4 * channels * i;
            std::memcpy(&fl[i], p, 4);
            std::memcpy(&il[i], p, 4);
            std::memcpy(&fr[i], p + 4 * (channels - 1), 4);
            std::memcpy(&ir[i], p + 4 * (channels - 1), 4);
        }
        const size_t block = 1 + (s[7] >> 1) * 37;
        // The buffer is exactly the promised size, so that ASan sees any
        // write past it; "unlimited" passes 0 as the size.
        int bound = virn_max_output_bytes(cfg, static_cast<int>(block));
        int flush_bound = virn_max_output_bytes(cfg, 0);
        if (flush_bound > bound) bound = flush_bound;
        std::vector<unsigned char> out(static_cast<size_t>(bound > 0 ? bound : 1));
        std::vector<unsigned char> stream;
        const int out_size = unlimited ? 0 : bound;
        size_t pos = 0;
        while (pos < count) {
            int n = (int)(count - pos < block ? count - pos : block);
            int bytes = use_float
                            ? virn_encode_float(cfg, &fl[pos], &fr[pos], n, out.data(), out_size)
                            : virn_encode_int(cfg, &il[pos], &ir[pos], n, out.data(), out_size);
            if (bytes < 0) break;
            check_bound(bytes, bound);
            stream.insert(stream.end(), out.begin(), out.begin() + bytes);
            pos += n;
        }
        int bytes = virn_flush(cfg, out.data(), out_size);
        if (bytes >= 0) {
            check_bound(bytes, bound);
            stream.insert(stream.end(), out.begin(), out.begin() + bytes);
        }
        if (header_frame && !stream.empty()) {
            FILE* file = fmemopen(stream.data(), stream.size(), "r+");
            if (file) {
                virn_write_info_tag(cfg, file);
                std::fclose(file);
            }
        }
    }
    virn_destroy(cfg);
    return 0;
}
