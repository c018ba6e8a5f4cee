// SPDX-License-Identifier: BSD-2-Clause
// The FLAC and Ogg Vorbis readers on arbitrary bytes, with the tag copy and
// the picture parsing behind them: FLAC metadata blocks, Vorbis comments,
// METADATA_BLOCK_PICTURE comments and an ID3v2 tag before "fLaC". The first
// byte chooses the settings; the rest is the file.
//   bit 0: --ignore-errors
//   bit 1: read as a pipe (not seekable), else as a regular file
//   bit 2: --no-tag-copy
//   bit 3: as a pipe, the Ogg reader, else the FLAC reader (a file's kind is
//          detected from its bytes, as the program does)
//   bit 4: a title given on the command line (so the copy keeps it)
//   bit 5: a mono encoder setting before the open
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "flac_input.h"
#include "input.h"
#include "ogg_input.h"

#if VIRN_HAVE_FLAC || VIRN_HAVE_VORBIS

namespace {

void ignore_message(const char*) {}
void ignore_fatal(int) {}

// Pieces read at most per input: enough for every sample a 64 KB input can
// hold in long constant frames, and a bound on any loop the reader allows.
constexpr int MAX_ROUNDS = 1 << 16;

// A regular file in memory, made once and rewritten for every input.
int memory_file() {
    static int fd = memfd_create("fuzz_flac_ogg", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t settings = data[0];
    const uint8_t* file = data + 1;
    const size_t file_size = size - 1;

    set_input_hooks({ignore_message, ignore_fatal});
    frontend = frontend_settings{};
    frontend.quiet_level = 10;
    frontend.ignore_input_errors = settings & 1;
    const bool piped = (settings >> 1) & 1;
    frontend.copy_input_tags = !((settings >> 2) & 1);
    const bool ogg_reader = (settings >> 3) & 1;

    virn_config* cfg = virn_create();
    if (!cfg) return 0;
    if ((settings >> 4) & 1) {
        virn_tag_set_title(cfg, "given");
        frontend.user_tag_fields |= USER_TAG_TITLE;
    }
    if ((settings >> 5) & 1) virn_set_channel_count(cfg, 1);

    static int32_t buffer[2][SAMPLE_BUFFER_SAMPLES];
    if (piped) {
        // fmemopen has no descriptor: the readers take it as a pipe.
        FILE* stream = fmemopen(const_cast<uint8_t*>(file), file_size, "rb");
        if (stream) {
            ::ogg_reader* ogg = nullptr;
            flac_reader* flac = nullptr;
            const bool open = ogg_reader ? open_ogg_input(&ogg, cfg, stream, "in") == 0
                                         : open_flac_input(&flac, cfg, stream, "in") == 0;
            for (int round = 0; open && round < MAX_ROUNDS; ++round)
                if ((ogg_reader ? read_ogg_samples(ogg, cfg, buffer)
                                : read_flac_samples(flac, cfg, buffer)) <= 0)
                    break;
            close_ogg_input(ogg);
            close_flac_input(flac);
            fclose(stream);
        }
    } else {
        const int fd = memory_file();
        if (fd >= 0 && ftruncate(fd, 0) == 0 &&
            pwrite(fd, file, file_size, 0) == (ssize_t)file_size) {
            // The program's own open: kind detection, then the reader.
            const std::string name = "/dev/fd/" + std::to_string(fd);
            frontend.kind = INPUT_UNKNOWN;
            FILE* stream = open_input_file(cfg, name.c_str());
            for (int round = 0; stream && round < MAX_ROUNDS; ++round)
                if (read_frame_samples(open_input(), cfg, buffer) <= 0) break;
            close_input();
        }
    }
    virn_destroy(cfg);
    return 0;
}

#else  // neither library built in: nothing to reach

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) {
    return 0;
}

#endif
