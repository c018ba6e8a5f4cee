// SPDX-License-Identifier: BSD-2-Clause
// Display module: the held log line (trailing blanks dropped, a newline
// added, bounded storage), its single write, and the rewind off a terminal.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "display.h"

namespace {

std::string captured(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

TEST(display_hold_line, keeps_the_line_without_trailing_blanks_and_with_a_newline) {
    struct {
        std::string line, logged;
    } cases[] = {
        {"", "\n"},
        {"   ", "\n"},
        {"  12/100 ( 12%)|  ", "  12/100 ( 12%)|\n"},
        {"a b\tc", "a b\tc\n"},
        // Storage for 158 characters and the newline: a longer line is cut.
        {std::string(400, 'x'), std::string(158, 'x') + "\n"},
        {std::string(158, 'y') + "   ", std::string(158, 'y') + "\n"},
    };
    for (const auto& c : cases) {
        display_hold_line(c.line.c_str());
        EXPECT_EQ(captured(display_write_pending), c.logged) << '"' << c.line << '"';
    }
}

TEST(display_hold_line, the_latest_line_is_written_once_and_a_dropped_one_never) {
    display_hold_line("first");
    display_hold_line("second");
    EXPECT_EQ(captured(display_write_pending), "second\n");
    EXPECT_EQ(captured(display_write_pending), "");
    display_hold_line("third");
    display_drop_pending();
    EXPECT_EQ(captured(display_write_pending), "");
}

TEST(display_rewind, writes_nothing_off_a_terminal_or_into_a_captured_stream) {
    // Forced terminal or not, a captured standard error is no terminal, so
    // no cursor movement may land in it.
    for (int mode : {0, 1}) {
        display_set_terminal(mode);
        EXPECT_EQ(captured([] { display_rewind(3); }), "") << mode;
    }
    display_set_terminal(-1);
}

}  // namespace
