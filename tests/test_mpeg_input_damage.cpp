// SPDX-License-Identifier: BSD-2-Clause
// Damaged MPEG input, encoded from or decoded with --decode: the decoder
// conceals the damage (silence of the frames' length, the timeline kept)
// and the program names the file and the frames with damage at the end;
// without --ignore-errors that ends the run with status 1, as damage in
// FLAC or Ogg input does, with it the run goes on with a warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_files.h"
#include "mpeg_frames.h"
#include "signals.h"

namespace {

using bytes_t = std::vector<uint8_t>;

class MpegDamage : public ::testing::Test {
   protected:
    void SetUp() override { dir = make_temp_dir("virn_mpeg_damage"); }
    void TearDown() override { remove_tree(dir); }
    // Status and standard error of the program run in the fixture directory.
    int run(const std::string& args, std::string* err) {
        int status = run_shell("cd '" + dir + "' && env -u VIRNOPT '" VIRN_BINARY "' " + args +
                               " >/dev/null 2>.err");
        *err = shell_output("cat '" + dir + "/.err'");
        return status;
    }
    std::string dir;
};

}  // namespace

TEST_F(MpegDamage, DamageIsConcealedAndEndsTheRunWithoutIgnoreErrors) {
    if (!tool_available("shineenc")) GTEST_SKIP() << "shineenc not found";
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 3.0, 4);
    ASSERT_TRUE(write_file(dir + "/in.wav", wave_file_bytes(in)));
    ASSERT_EQ(run_shell("cd '" + dir + "' && shineenc -q -b 128 in.wav clean.mp3 >/dev/null 2>&1"),
              0);
    bytes_t damaged = read_file(dir + "/clean.mp3");
    std::vector<size_t> at = mpeg1_layer3_frame_offsets(damaged);
    ASSERT_GT(at.size(), 100u);
    int bodies = 0;
    for (size_t f = 5; f + 1 < at.size(); f += 10, ++bodies)
        std::fill(damaged.begin() + at[f] + 4, damaged.begin() + at[f + 1], 0xFF);
    ASSERT_TRUE(write_file(dir + "/d.mp3", damaged));

    std::string err;
    ASSERT_EQ(run("--decode clean.mp3 clean.wav", &err), 0);
    EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
    const size_t clean_bytes = read_file(dir + "/clean.wav").size();

    struct policy_case {
        std::string args;
        int status;
        const char* message;
    };
    const policy_case cases[] = {
        {"--decode d.mp3 o.wav", 1, "Error: \"d.mp3\" is damaged: "},
        {"--decode --ignore-errors d.mp3 o.wav", 0, "Warning: \"d.mp3\" is damaged: "},
        {"-b 128 d.mp3 o.mp3", 1, "Error: \"d.mp3\" is damaged: "},
        {"-b 128 --ignore-errors d.mp3 o.mp3", 0, "Warning: \"d.mp3\" is damaged: "},
        {"--decode - o.wav < d.mp3", 1, "Error: \"<stdin>\" is damaged: "},
    };
    for (const policy_case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(run(c.args, &err), c.status) << err;
        size_t at_message = err.find(c.message);
        ASSERT_NE(at_message, std::string::npos) << err;
        // The count: every frame with a body of 0xFF at least.
        int frames = atoi(err.c_str() + at_message + strlen(c.message));
        EXPECT_GE(frames, bodies);
        EXPECT_LE(frames, 3 * bodies);
        EXPECT_NE(err.find(" concealed with silence", at_message), std::string::npos) << err;
    }
    // Concealed, the decode keeps the clean decode's length.
    ASSERT_EQ(run("--decode --ignore-errors d.mp3 o.wav", &err), 0);
    EXPECT_EQ(read_file(dir + "/o.wav").size(), clean_bytes);
}
