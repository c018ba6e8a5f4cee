// SPDX-License-Identifier: BSD-2-Clause
// The front end's MPEG input and decode mode on arbitrary bytes: the first
// frame search with its Album ID and ID3v2 skips, the header frame, and
// decode_file with the delay options, writing to /dev/null. The first byte
// chooses the settings; the rest is the file.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "input.h"
#include "mpeg_input.h"

namespace {

void ignore_message(const char*) {}
void ignore_fatal(int) {}

// --decode-mp3delay values, the extremes included: decode_file must stay
// inside its arrays whatever it is given.
const int given_delays[8] = {0, 100, 2000, 100000, -1, -100000, INT_MIN, INT_MAX};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t settings = data[0];
    std::vector<uint8_t> file(data + 1, data + size);

    set_input_hooks({ignore_message, ignore_fatal});
    frontend = frontend_settings{};
    static const input_kind kinds[4] = {INPUT_MP3, INPUT_MP2, INPUT_MP1, INPUT_MP3};
    frontend.kind = kinds[settings & 3];
    frontend.no_wave_header = (settings >> 2) & 1;
    frontend.swap_input_bytes = (settings >> 3) & 1;
    frontend.quiet_level = 10;
    const int delay = given_delays[(settings >> 4) & 7];

    virn_config* cfg = virn_create();
    if (!cfg) return 0;
    FILE* stream = fmemopen(file.data(), file.size(), "rb");
    if (stream) {
        mpeg_reader reader;
        const mp3_stream_info& mpeg_info = reader.info;
        if (open_mpeg_input(&reader, stream) == 0 &&
            virn_set_channel_count(cfg, mpeg_info.channels) == 0) {
            // The decoder's messages are only counted from here on.
            virn_decoder_set_message_callback(virn_decoder_default(), nullptr, nullptr);
            virn_set_input_rate(cfg, mpeg_info.sample_rate);
            virn_set_decode_mode(cfg, 1);
            FILE* out = fopen("/dev/null", "wb");
            input_reader in;
            in.functions = input_functions_of(frontend.kind);
            in.state = &reader;
            in.stream = stream;
            if (out) decode_file(cfg, &in, out, delay, "in.mp3", "/dev/null");
        }
        close_mpeg_input(&reader);
        fclose(stream);
    }
    virn_destroy(cfg);
    return 0;
}
