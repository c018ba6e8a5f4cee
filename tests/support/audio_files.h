// SPDX-License-Identifier: BSD-2-Clause
// FLAC fixtures made with libFLAC's encoder, and the shell helpers the tests
// and benchmarks use to run the independent command-line tools (flac,
// metaflac, oggenc, shineenc).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A picture block of a FLAC fixture.
struct flac_picture {
    uint32_t type = 3;  // 3: front cover
    std::string mime = "image/jpeg";
    std::vector<uint8_t> data;
};

struct flac_fixture {
    int bits = 16;  // 8 to 24
    int channels = 2;
    int rate = 44100;
    bool write_total = true;  // false: STREAMINFO says "unknown length"
    unsigned blocksize = 4096;
    std::vector<std::string> comments;  // "NAME=value", UTF-8
    std::vector<flac_picture> pictures;
};

// Interleaved samples at fixture.bits (right-aligned, signed) to a FLAC file in
// memory; empty when libFLAC is not built in or the encoder fails.
std::vector<uint8_t> make_flac(const std::vector<int32_t>& interleaved,
                               const flac_fixture& fixture);

// Byte offsets of the frames of a FLAC stream made by make_flac (found by the
// frame sync code after the metadata), so that tests can damage one frame.
std::vector<size_t> flac_frame_offsets(const std::vector<uint8_t>& flac);

// A fresh directory under /tmp, removed by remove_tree.
std::string make_temp_dir(const char* tag);
void remove_tree(const std::string& dir);

// The exit status of a shell command (-1 when it could not run).
int run_shell(const std::string& command);
// Its standard output (empty when it could not run).
std::string shell_output(const std::string& command);
// Whether a program of that name runs: an executable file when the name has
// a '/', otherwise one in a directory of PATH.
bool tool_available(const std::string& program);
