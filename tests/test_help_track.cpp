// SPDX-License-Identifier: BSD-2-Clause
// The --tn entry of the long help: a track number above 255 is accepted
// (the version 2 tag keeps it), so the help names 255 as the limit of the
// version 1.1 tag only, not of the option.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "help.h"
#include "std_capture.h"
#include "virn.h"

namespace {

TEST(help_track, the_limit_of_255_belongs_to_the_version_1_tag) {
    virn_config* cfg = virn_create();
    const std::string text =
        capture_std_streams([cfg] { print_long_help(stdout, cfg, "virn", false); }).out;
    virn_destroy(cfg);
    const size_t at = text.find("    --tn <track>");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find("    --tg", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(at, end - at),
              "    --tn <track>    track number from 1, or \"n/total\" (a version 1.1\n"
              "                    tag holds 1 to 255)\n");
}

}  // namespace
