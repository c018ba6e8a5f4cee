// The --tn entry of the long help: a track number above 255 is accepted
// (the version 2 tag keeps it), so the help names 255 as the limit of the
// version 1.1 tag only, not of the option.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "help.h"
#include "virn.h"

namespace {

std::string long_help() {
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    if (!file) return "";
    virn_config* cfg = virn_create();
    print_long_help(file, cfg, "virn", false);
    virn_destroy(cfg);
    std::string text;
    rewind(file);
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, file)) > 0) text.append(piece, n);
    fclose(file);
    return text;
}

TEST(help_track, the_limit_of_255_belongs_to_the_version_1_tag) {
    const std::string text = long_help();
    const size_t at = text.find("    --tn <track>");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find("    --tg", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(at, end - at),
              "    --tn <track>    track number from 1, or \"n/total\" (a version 1.1\n"
              "                    tag holds 1 to 255)\n");
}

}  // namespace
