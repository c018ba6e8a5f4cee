// The whole encoder on arbitrary settings and samples: the first bytes choose
// the configuration, the rest are the samples (raw 32-bit floats through the
// float entry, which lets NaN, infinities and huge values in, or 32-bit
// integers through the integer entry), fed in blocks of varying size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "virn.h"

namespace {

constexpr size_t SETTINGS_BYTES = 8;
constexpr size_t MAX_SAMPLES = 24000;  // per channel, to keep one run short

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < SETTINGS_BYTES) return 0;
    static const int input_rates[16] = {44100, 48000, 32000, 22050, 24000, 16000,  11025, 12000,
                                        8000,  44101, 96000, 7999,  1,     192000, 37800, 0};
    static const int output_rates[16] = {0,     0,     0,     0,     8000,  11025, 12000, 16000,
                                         22050, 24000, 32000, 44100, 48000, 0,     0,     0};
    static const int bitrates[16] = {0,   8,   16,  32,  40,  56,  64,  96,
                                     112, 128, 160, 192, 256, 320, 144, 24};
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
    virn_set_write_info_tag(cfg, 0);
    const int out_size = (s[7] & 1) ? 0 : 16384;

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
        std::vector<unsigned char> out(16384);
        size_t pos = 0, block = 1 + (s[7] >> 1) * 37;
        while (pos < count) {
            int n = (int)(count - pos < block ? count - pos : block);
            int bytes = use_float
                            ? virn_encode_float(cfg, &fl[pos], &fr[pos], n, out.data(), out_size)
                            : virn_encode_int(cfg, &il[pos], &ir[pos], n, out.data(), out_size);
            if (bytes < 0) break;
            pos += n;
        }
        virn_flush(cfg, out.data(), out_size);
    }
    virn_destroy(cfg);
    return 0;
}
