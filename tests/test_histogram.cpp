// SPDX-License-Identifier: BSD-2-Clause
// Bitrate histogram: the statistics queries over the frame counters, the
// chart's rows and scaling, the cursor rewind on a terminal, the summary,
// and the range checks of the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>

#include "display.h"
#include "frontend.h"
#include "histogram.h"
#include "platform.h"
#include "state.h"

using namespace virn;

namespace {

// The chart as a terminal shows it, unless a test says otherwise.
const bool terminal_forced = (display_set_terminal(1), true);

// GoogleTest puts a temporary file behind standard error while action runs, so code that asks the
// descriptor itself sees no terminal; the chart behaves as on one because of the setting forced
// above. Captures do not nest: action must not call captured again.
std::string captured(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// n must not be negative, as the cast to size_t would turn it into a huge length.
std::string repeat(char c, int n) {
    return std::string(static_cast<size_t>(n), c);
}

// A record whose frame counters a test sets directly; MPEG-1 bitrates
// unless told otherwise.
struct counted_config {
    // Created by its member initializer, so the record and its state exist before the constructor
    // body writes version_flag. The struct owns it; a copy would destroy the same record twice, so
    // tests keep it in place.
    virn_config* cfg = virn_create();
    explicit counted_config(int version_flag = 1) { cfg->version_flag = version_flag; }
    ~counted_config() { virn_destroy(cfg); }
    // frames at bitrate_index, of which left_right are left/right and
    // mid_side mid/side (the rest one-channel).
    void count(int bitrate_index, int frames, int left_right = 0, int mid_side = 0) {
        // Column 4 holds the total, column 0 left/right and column 2 mid/side. The counts are
        // added, so repeated calls pile up, and columns 1 and 3 have to be set directly by a test
        // that needs them.
        int* row = cfg->state->bitrate_mode_histogram[bitrate_index];
        row[4] += frames;
        row[0] += left_right;
        row[2] += mid_side;
    }
};

// MPEG-1 bitrate_index of 128 and 160 kbit/s.
constexpr int INDEX_128 = 9, INDEX_160 = 10;

// Fills rows 1, 7 and 14 plus the two rows outside the queries' range, then checks that result i
// comes from row i + 1. The large counts in rows 0 and 15 would show at once in a sum that
// included them.
TEST(histogram_queries, read_the_counters_of_bitrate_index_1_to_14) {
    counted_config c;
    // Points at the rows inside the state, so direct writes here and calls of count reach the same
    // counters.
    int(*counters)[5] = c.cfg->state->bitrate_mode_histogram;
    counters[0][4] = counters[0][0] = 50;    // free format: not a table bitrate
    counters[15][4] = counters[15][2] = 60;  // the forbidden index
    c.count(1, 3, 1, 2);
    c.count(14, 4, 4, 0);
    counters[7][1] = 2;
    counters[7][3] = 5;

    int bitrates[14], modes[4], both[14][4];
    virn_bitrate_histogram(c.cfg, bitrates);
    virn_stereo_mode_histogram(c.cfg, modes);
    virn_bitrate_stereo_mode_histogram(c.cfg, both);
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(bitrates[i], counters[i + 1][4]) << i;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(both[i][k], counters[i + 1][k]) << i << " " << k;
    }
    // Column sums over rows 1 to 14: 1 + 4 left/right frames from the two count calls, 2 in column
    // 1 from row 7, 2 mid/side from row 1, and 5 in column 3 from row 7.
    EXPECT_EQ(modes[0], 5);
    EXPECT_EQ(modes[1], 2);
    EXPECT_EQ(modes[2], 2);
    EXPECT_EQ(modes[3], 5);
}

TEST(histogram_queries, missing_record_state_or_output_leaves_everything) {
    int bitrates[14], modes[4], both[14][4];
    // A value that neither an empty counter nor a cleared array would give, so a write by a
    // refused query shows.
    for (int& v : bitrates) v = -7;
    for (int& v : modes) v = -7;
    virn_bitrate_histogram(nullptr, bitrates);
    virn_stereo_mode_histogram(nullptr, modes);
    virn_bitrate_stereo_mode_histogram(nullptr, both);
    virn_config bare{};  // no state
    virn_bitrate_histogram(&bare, bitrates);
    virn_stereo_mode_histogram(&bare, modes);
    virn_bitrate_stereo_mode_histogram(&bare, both);
    for (int v : bitrates) EXPECT_EQ(v, -7);
    for (int v : modes) EXPECT_EQ(v, -7);
    counted_config c;
    // The record is complete here and the output pointer is null; returning without a crash is the
    // whole check.
    virn_bitrate_histogram(c.cfg, nullptr);
    virn_stereo_mode_histogram(c.cfg, nullptr);
    virn_bitrate_stereo_mode_histogram(c.cfg, nullptr);
}

// The cases separate the three refusals. 96 and 80 are both table bitrates, so their order is what
// is wrong; 0 and 384 lie beyond the table's ends; 100 lies between two entries; and 320 is a
// bitrate of MPEG-1 but not of MPEG-2.
TEST(histogram_init, refuses_ranges_outside_the_table) {
    counted_config mpeg1, mpeg2(0);
    struct {
        virn_config* cfg;
        int min, max;
        const char* message;
    } cases[] = {
        {mpeg1.cfg, 96, 80, "virn internal error: VBR min 96 kbps > VBR max 80 kbps.\n"},
        {mpeg1.cfg, 0, 320,
         "virn internal error: VBR min 0 kbps or VBR max 320 kbps out of range.\n"},
        {mpeg1.cfg, 32, 384,
         "virn internal error: VBR min 32 kbps or VBR max 384 kbps out of range.\n"},
        {mpeg1.cfg, 100, 320,
         "virn internal error: VBR min 100 kbps or VBR max 320 kbps not allowed.\n"},
        {mpeg2.cfg, 8, 320,
         "virn internal error: VBR min 8 kbps or VBR max 320 kbps not allowed.\n"},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected result, so a call that did not assign it could
        // not pass. The accepted ranges below start from -1 for the same reason.
        int result = 0;
        EXPECT_EQ(captured([&] { result = histogram_init(c.cfg, c.min, c.max); }), c.message);
        EXPECT_EQ(result, -1);
    }
    // The last range has equal ends, which is allowed. std::apply spreads the tuple over the three
    // parameters of histogram_init.
    for (const auto& range : {std::tuple{mpeg1.cfg, 32, 320}, std::tuple{mpeg2.cfg, 8, 160},
                              std::tuple{mpeg1.cfg, 128, 128}}) {
        int result = -1;
        EXPECT_EQ(captured([&] { result = std::apply(histogram_init, range); }), "");
        EXPECT_EQ(result, 0);
    }
}

TEST(histogram_show, before_the_first_frame_shows_the_range_with_empty_bars) {
    counted_config c;
    ASSERT_EQ(histogram_init(c.cfg, 112, 160), 0);
    // Rows begin with a line feed and the chart ends with a carriage return, so three rows leave
    // the cursor three lines below where it was. That is the distance histogram_rewind has to go
    // back.
    EXPECT_EQ(captured([&] { histogram_show(c.cfg); }), "\n112 [0] " + repeat(' ', 66) +
                                                            "\n128 [0] " + repeat(' ', 66) +
                                                            "\n160 [0] " + repeat(' ', 66) + "\r");
}

TEST(histogram_show, most_used_bitrate_fills_66_columns) {
    counted_config c;
    c.count(INDEX_128, 5, 5);
    c.count(INDEX_160, 10, 10);
    ASSERT_EQ(histogram_init(c.cfg, 128, 160), 0);
    // The bar of 128 is 5 * 66 / 10 = 33 columns, filled up with blanks to 66 so that a redraw
    // covers what was there. The counts are padded to a common width of two digits.
    EXPECT_EQ(
        captured([&] { histogram_show(c.cfg); }),
        "\n128 [ 5] " + repeat('%', 33) + repeat(' ', 33) + "\n160 [10] " + repeat('%', 66) + "\r");
}

TEST(histogram_show, bars_round_up_and_split_left_right_from_the_rest) {
    counted_config c;
    c.count(INDEX_128, 1000, 0, 1000);
    c.count(INDEX_160, 1, 0, 1);
    c.count(3, 4, 3, 1);  // 48 kbit/s, outside the range but used
    ASSERT_EQ(histogram_init(c.cfg, 128, 160), 0);
    std::string out = captured([&] { histogram_show(c.cfg); });
    // Total 1005: four digits. Both the 4 frames and their 3 left/right ones
    // round up to one column, which goes to the left/right part.
    EXPECT_EQ(out, "\n 48 [   4] %" + repeat(' ', 65) + "\n128 [1000] " + repeat('*', 66) +
                       "\n160 [   1] *" + repeat(' ', 65) + "\r");
}

TEST(histogram_show, one_channel_stream_is_all_stars) {
    counted_config c;
    c.count(INDEX_128, 3);
    c.count(INDEX_160, 4);
    // The range is 128 alone; the row of 160 appears because it has frames. With no left/right
    // frames counted, no part of a bar is drawn with percent signs.
    ASSERT_EQ(histogram_init(c.cfg, 128, 128), 0);
    // ceil(3 * 66 / 4) = 50.
    EXPECT_EQ(
        captured([&] { histogram_show(c.cfg); }),
        "\n128 [3] " + repeat('*', 50) + repeat(' ', 16) + "\n160 [4] " + repeat('*', 66) + "\r");
}

TEST(histogram_show, inconsistent_mode_counts_never_overrun_the_bar) {
    // More left/right frames than frames, and negative counters: the bar
    // stays within its 66 columns.
    counted_config c;
    // Scaled like the frames, 9 left/right frames against a largest count of 2 would come to 297
    // columns.
    c.count(INDEX_128, 2, 9);
    c.count(INDEX_160, -3, -3);
    ASSERT_EQ(histogram_init(c.cfg, 128, 160), 0);
    EXPECT_EQ(captured([&] { histogram_show(c.cfg); }),
              "\n128 [2] " + repeat('%', 66) + "\n160 [-3] " + repeat(' ', 66) + "\r");
}

// Returned by on_terminal in place of output when no pseudo-terminal can be opened;
// SKIP_WITHOUT_TERMINAL compares against this text.
const char no_terminal[] = "<no pseudo-terminal>";

// Runs action with standard error on a pseudo-terminal; returns what
// reached the terminal.
std::string on_terminal(const std::function<void()>& action) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The slave can be opened only after grantpt and unlockpt.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return no_terminal;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        close(master);
        return no_terminal;
    }
    // Raw mode turns output processing off; otherwise the terminal could turn a line feed into
    // carriage return and line feed, and the text read back would differ from what was written.
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Flushed before the switch, so that text still buffered goes to the old standard error, and
    // again after action, so that its output goes to the terminal.
    fflush(stderr);
    int saved = dup(2);
    dup2(slave, 2);
    action();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    // The master reports no end of file while the slave is open, so 20 ms without data count as
    // the end. Reading starts after action has returned, so its output must fit in the terminal's
    // buffer.
    pollfd p{master, POLLIN, 0};
    char buffer[256];
    while (poll(&p, 1, 20) > 0) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(slave);
    close(master);
    return text;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and let the test go on.
#define SKIP_WITHOUT_TERMINAL() \
    if (on_terminal([] {}) == no_terminal) GTEST_SKIP() << no_terminal

TEST(histogram_rewind, moves_a_terminal_cursor_up_by_the_rows_drawn) {
    SKIP_WITHOUT_TERMINAL();
    counted_config c;
    ASSERT_EQ(histogram_init(c.cfg, 112, 160), 0);
    // Where earlier tests have drawn charts in the same process, this also shows that
    // histogram_init forgets their rows.
    EXPECT_EQ(on_terminal(histogram_rewind), "");  // nothing drawn yet
    // The rows are counted although this output goes to the capture file, as the display is forced
    // to terminal mode.
    captured([&] { histogram_show(c.cfg); });      // three rows
    EXPECT_EQ(on_terminal(histogram_rewind), "\033[3A\r");
    // Not a terminal: nothing is written.
    EXPECT_EQ(captured(histogram_rewind), "");
}

TEST(histogram_rewind, cursor_movement_needs_a_terminal_and_rows) {
    SKIP_WITHOUT_TERMINAL();
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // A temporary file is no terminal, so the file position must stay at 0.
    move_cursor_up(file, 4);
    EXPECT_EQ(ftell(file), 0L);
    fclose(file);
    // Terminals commonly take a movement of 0 as 1, so zero rows must write nothing at all.
    EXPECT_EQ(on_terminal([] { move_cursor_up(stderr, 0); }), "");
    EXPECT_EQ(on_terminal([] { move_cursor_up(stderr, -2); }), "");
    EXPECT_EQ(on_terminal([] { move_cursor_up(stderr, 12); }), "\033[12A\r");
}

// The average weights bitrates by frames, as in (128 + 2 * 160) / 3 = 149.3. The shares are taken
// of the left/right and mid/side frames together, not of the total: in the second case 5 mid/side
// frames out of 10 frames still give 100%, as the other 5 have no mode.
TEST(histogram_summary, average_and_stereo_shares) {
    struct {
        int left_right, mid_side, frames_128, frames_160;
        std::string text;
    } cases[] = {
        {3, 1, 4, 0, "\naverage: 128.0 kbps   LR: 3 (75.00%)   MS: 1 (25.00%)\n"},
        // No left/right frame: 17 blanks keep the MS column.
        {0, 5, 5, 5, "\naverage: 144.0 kbps" + repeat(' ', 17) + "   MS: 5 (100.0%)\n"},
        {0, 0, 1, 2, "\naverage: 149.3 kbps\n"},  // one channel
        {7, 0, 7, 0, "\naverage: 128.0 kbps   LR: 7 (100.0%)\n"},
    };
    for (const auto& t : cases) {
        counted_config c;
        c.count(INDEX_128, t.frames_128, t.left_right, t.mid_side);
        c.count(INDEX_160, t.frames_160);
        ASSERT_EQ(histogram_init(c.cfg, 128, 128), 0);
        EXPECT_EQ(captured([&] { histogram_summary(c.cfg); }), t.text);
    }
}

TEST(histogram_summary, stream_without_frames_prints_nothing) {
    counted_config c;
    ASSERT_EQ(histogram_init(c.cfg, 32, 320), 0);
    EXPECT_EQ(captured([&] { histogram_summary(c.cfg); }), "");
    EXPECT_EQ(captured([] { histogram_summary(nullptr); }), "");
}

TEST(histogram_start, refused_vbr_range_switches_the_display_off) {
    counted_config c;
    struct {
        bool shown;
        int min, max;
        bool shown_after;
    } cases[] = {{true, 32, 320, true}, {true, 100, 320, false}, {false, 100, 320, false}};
    for (const auto& t : cases) {
        // The setting is global and outlives the test, so it is put back to false at the end.
        frontend.show_histogram = t.shown;
        c.cfg->vbr_min_kbps = t.min;
        c.cfg->vbr_max_kbps = t.max;
        std::string out = captured([&] { histogram_start(c.cfg); });
        EXPECT_EQ(frontend.show_histogram, t.shown_after);
        // Switched off from the start, the fixed range 128..128 is taken
        // without complaint.
        EXPECT_EQ(out.empty(), t.shown == t.shown_after) << out;
    }
    // The last start was made with the display off, yet the summary still works from the counters,
    // for a bitrate outside the fixed range as well.
    c.count(INDEX_160, 2, 2);
    EXPECT_EQ(captured([&] { histogram_summary(c.cfg); }),
              "\naverage: 160.0 kbps   LR: 2 (100.0%)\n");
    frontend.show_histogram = false;
}

// Off a terminal: no redraws and no cursor movement; the chart once, at the
// end, as plain lines before the summary.
TEST(histogram_log, chart_once_at_the_end) {
    counted_config c;
    c.count(INDEX_128, 5, 5);
    c.count(INDEX_160, 10, 10);
    ASSERT_EQ(histogram_init(c.cfg, 128, 160), 0);
    // terminal_forced is set once, at program start, so this test has to restore the terminal mode
    // itself before it ends.
    display_set_terminal(0);
    frontend.show_histogram = true;
    EXPECT_EQ(captured([&] { histogram_show(c.cfg); }), "");
    EXPECT_EQ(captured(histogram_rewind), "");
    // As plain lines the bars have no trailing blanks, and rows end with the line feed instead of
    // starting with it. The average is (5 * 128 + 10 * 160) / 15 = 149.3.
    EXPECT_EQ(captured([&] { histogram_summary(c.cfg); }),
              "128 [ 5] " + repeat('%', 33) + "\n160 [10] " + repeat('%', 66) +
                  "\naverage: 149.3 kbps   LR: 15 (100.0%)\n");
    frontend.show_histogram = false;
    // With the display off the chart is left out, and so is the line feed before the average.
    EXPECT_EQ(captured([&] { histogram_summary(c.cfg); }),
              "average: 149.3 kbps   LR: 15 (100.0%)\n");
    display_set_terminal(1);
}

}  // namespace
