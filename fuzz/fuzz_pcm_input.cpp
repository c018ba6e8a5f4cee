// SPDX-License-Identifier: BSD-2-Clause
// Header recognition and sample reading of PCM input on arbitrary bytes.
// The first byte chooses the reader's settings; the rest is the file, whose
// kind is detected from its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "input.h"
#include "pcm_input.h"

namespace {

void ignore_message(const char*) {}
void ignore_fatal(int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int widths[8] = {16, 8, 24, 32, 0, 12, 16, 64};
    uint8_t settings = data[0];
    std::vector<uint8_t> file(data + 1, data + size);

    set_input_hooks({ignore_message, ignore_fatal});
    frontend = frontend_settings{};
    frontend.swap_input_bytes = settings & 1;
    frontend.kind = (settings & 2) ? INPUT_RAW : INPUT_UNKNOWN;
    frontend.raw_bit_width = widths[(settings >> 2) & 7];
    // Unsigned little-endian raw samples.
    if (settings & 0x80) {
        frontend.raw_signed = 0;
        frontend.raw_big_endian = 0;
    }

    virn_config* cfg = virn_create();
    if (!cfg) return 0;
    cfg->frame_samples = (settings & 0x20) ? 576 : 1152;
    if (settings & 0x40) virn_set_channel_count(cfg, 1);

    FILE* stream = fmemopen(file.data(), file.size(), "rb");
    if (stream) {
        input_reader in;
        in.functions = input_functions_of(INPUT_RAW);
        in.stream = stream;
        in.bit_width = frontend.raw_bit_width;
        // Kind detection first; the kinds of other readers end the run here.
        if (frontend.kind == INPUT_UNKNOWN) frontend.kind = detect_input_kind(stream, "input");
        int status = frontend.kind == INPUT_RAW       ? 0
                     : frontend.kind == INPUT_UNKNOWN ? parse_file_header(&in, cfg, stream)
                                                      : -1;
        if (status == 0) {
            static int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
            // Each round reads at least one byte or ends, so this is bounded.
            for (size_t round = 0; round <= file.size(); ++round)
                if (read_frame_samples(&in, cfg, buffer) <= 0) break;
        }
        fclose(stream);
    }
    virn_destroy(cfg);
    return 0;
}
