// SPDX-License-Identifier: BSD-2-Clause
// Output identity: a table of inputs and settings is encoded through the
// library, and a hash of each stream is compared with the committed one in
// tests/data/identity_checksums.txt. Work that must leave every output byte
// as it was (speed work) is checked by this test rather than assumed.
//
// The streams carry no header frame and no tags, so that changes to those
// leave the checksums alone. When a change is meant to alter the encoded
// audio, regenerate the file in the same commit:
//   VIRN_IDENTITY_WRITE=tests/data/identity_checksums.txt build/rel/tests/test_identity
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"
#include "record_helpers.h"
#include "signals.h"
#include "virn.h"

namespace {

struct identity_case {
    const char* name;
    signal_kind kind;
    int channels;
    int rate;
    double seconds;
    const char* options;  // as on the command line
};

const identity_case kCases[] = {
    {"cbr128_music", SIGNAL_MUSIC, 2, 44100, 3.0, "-b 128"},
    {"cbr128_q5_noise", SIGNAL_NOISE, 2, 44100, 2.0, "-b 128 -q 5"},
    {"cbr128_noise", SIGNAL_NOISE, 2, 44100, 2.0, "-b 128"},
    {"cbr128_q7_music", SIGNAL_MUSIC, 2, 44100, 2.0, "-b 128 -q 7"},
    {"cbr320_q0_music", SIGNAL_MUSIC, 2, 44100, 2.0, "-b 320 -q 0"},
    {"cbr192_q3_clicks", SIGNAL_CLICKS, 2, 44100, 2.0, "-b 192 -q 3"},
    {"cbr128_stereo_uncorrelated", SIGNAL_UNCORRELATED, 2, 44100, 2.0, "-b 128 -m s"},
    {"cbr160_forced_ms_music", SIGNAL_MUSIC, 2, 48000, 2.0, "-b 160 -m f"},
    {"vbr2_music", SIGNAL_MUSIC, 2, 44100, 3.0, "-V 2"},
    {"vbr5_music", SIGNAL_MUSIC, 2, 44100, 3.0, "-V 5"},
    {"vbr2_clicks", SIGNAL_CLICKS, 2, 44100, 2.0, "-V 2"},
    {"vbr_new4_music", SIGNAL_MUSIC, 2, 44100, 2.0, "--vbr-new -V 4"},
    {"preset_extreme_music", SIGNAL_MUSIC, 2, 44100, 2.0, "--preset extreme"},
    {"abr160_music", SIGNAL_MUSIC, 2, 44100, 2.0, "--abr 160"},
    {"mono64_music", SIGNAL_MUSIC, 1, 44100, 2.0, "-b 64"},
    {"mono_vbr4_sine", SIGNAL_SINE, 1, 32000, 2.0, "-V 4"},
    {"mpeg2_64_music", SIGNAL_MUSIC, 2, 22050, 2.0, "-b 64"},
    {"mpeg2_vbr3_noise", SIGNAL_NOISE, 2, 24000, 2.0, "-V 3"},
    {"mpeg25_32_music", SIGNAL_MUSIC, 2, 11025, 2.0, "-b 32"},
    {"mpeg25_mono_vbr6_music", SIGNAL_MUSIC, 1, 8000, 2.0, "-V 6"},
    {"resampled_32k_music", SIGNAL_MUSIC, 2, 44100, 2.0, "--resample 32 -b 96"},
    {"resampled_auto_b64_music", SIGNAL_MUSIC, 2, 44100, 2.0, "-b 64"},
};

// 64-bit FNV-1a.
uint64_t stream_hash(const std::vector<uint8_t>& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

std::string checksum_line(const identity_case& c, const std::vector<uint8_t>& stream) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %016llx %zu", c.name,
                  static_cast<unsigned long long>(stream_hash(stream)), stream.size());
    return text;
}

// name -> "hash size"
std::map<std::string, std::string> committed_checksums() {
    std::map<std::string, std::string> table;
    std::ifstream file(std::string(VIRN_SOURCE_DIR) + "/tests/data/identity_checksums.txt");
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name, hash, size;
        if (words >> name >> hash >> size) table[name] = hash + " " + size;
    }
    return table;
}

// Configures a record as the command line would, then takes the input's
// description from the signal; no header frame, no tags.
bool encode_case(const identity_case& c, const pcm_signal& in, std::vector<uint8_t>* stream) {
    record_ptr cfg(virn_create());
    if (!cfg) return false;
    std::vector<std::string> words{"virn"};
    std::istringstream split(c.options);
    for (std::string w; split >> w;) words.push_back(w);
    words.push_back("in.wav");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::string input, output;
    if (parse_command_line(cfg.get(), static_cast<int>(words.size()), argv.data(), &input, &output,
                           nullptr, nullptr) != 0)
        return false;
    virn_set_input_rate(cfg.get(), in.rate);
    virn_set_channel_count(cfg.get(), in.channels);
    virn_set_sample_count(cfg.get(), static_cast<uint32_t>(in.frames()));
    virn_set_write_info_tag(cfg.get(), 0);
    if (virn_resolve_params(cfg.get()) < 0) return false;
    return encode_pcm(cfg.get(), in, 1152, stream);
}

TEST(Identity, StreamsMatchCommittedChecksums) {
    const char* write_path = std::getenv("VIRN_IDENTITY_WRITE");
    std::map<std::string, std::string> committed = committed_checksums();
    std::string lines = "# name fnv1a64 bytes; made by tests/test_identity.cpp\n";
    for (const identity_case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.options + ", signal seed 7)");
        pcm_signal in = make_signal(c.kind, c.channels, c.rate, c.seconds, 7);
        std::vector<uint8_t> stream;
        ASSERT_TRUE(encode_case(c, in, &stream));
        std::string line = checksum_line(c, stream);
        lines += line + "\n";
        if (write_path) continue;
        auto it = committed.find(c.name);
        ASSERT_NE(it, committed.end()) << "no committed checksum for " << c.name;
        EXPECT_EQ(std::string(c.name) + " " + it->second, line);
    }
    if (write_path) {
        std::FILE* file = std::fopen(write_path, "w");
        ASSERT_NE(file, nullptr) << write_path;
        std::fputs(lines.c_str(), file);
        ASSERT_EQ(std::fclose(file), 0);
    }
}

// Two encodings of one input in one process give one stream: the checksums
// depend on the input and the settings only, not on earlier records.
TEST(Identity, RepeatedEncodingIsIdentical) {
    const identity_case& c = kCases[7];
    pcm_signal in = make_signal(c.kind, c.channels, c.rate, c.seconds, 7);
    std::vector<uint8_t> first, second;
    ASSERT_TRUE(encode_case(c, in, &first));
    ASSERT_TRUE(encode_case(c, in, &second));
    EXPECT_EQ(first, second);
}

}  // namespace
