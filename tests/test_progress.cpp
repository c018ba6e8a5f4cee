// SPDX-License-Identifier: BSD-2-Clause
// Progress display: the exact encode and decode lines on known clock
// readings, the duration printer, the time-driven refresh, and the odd
// values (no frames, no elapsed time, a stream longer than estimated).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "display.h"
#include "frontend.h"
#include "progress.h"
#include "signals.h"

namespace {

// The display takes its clocks as plain functions without arguments, so the readings they return
// are kept in these globals, which the tests move by hand.
double fake_real = 0.0;
double fake_cpu = 0.0;
double read_fake_real() {
    return fake_real;
}
double read_fake_cpu() {
    return fake_cpu;
}

// Runs the action and returns what it wrote to standard error. Google Test allows one capture of a
// stream at a time, so an action must not call captured itself.
std::string captured(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// The title line ends with a newline, but the empty line below it ends with a carriage return, so
// the first real progress line is drawn over it.
const char header[] =
    "\r    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA \n"
    "     0/       ( 0%)|    0:00/     :  |    0:00/     :  |         x|     :  \r";

struct progress_test : testing::Test {
    void SetUp() override {
        progress_reset();
        display_set_terminal(1);  // the display of a terminal, unless a test says otherwise
        progress_set_clocks(read_fake_real, read_fake_cpu);
        fake_real = 1000.0;
        fake_cpu = 10.0;
        frontend.quiet_level = 0;
        frontend.progress_interval = 0;
        frontend.show_histogram = false;
    }
    void TearDown() override {
        progress_set_clocks(nullptr, nullptr);
        progress_reset();
    }
    // A line for frame after the clocks ran real_s and cpu_s seconds since
    // frame 0 (whose header is consumed here).
    std::string line_after(int frame, int total, double real_s, double cpu_s, int rate = 44100,
                           int frame_samples = 1152) {
        captured([&] { progress_show(rate, 0, total, frame_samples); });
        fake_real += real_s;
        fake_cpu += cpu_s;
        return captured([&] { progress_show(rate, frame, total, frame_samples); });
    }
};

TEST_F(progress_test, first_frame_zero_call_writes_only_the_header) {
    EXPECT_EQ(captured([] { progress_show(44100, 0, 117, 1152); }), header);
}

// The header appears once, so another call at frame 0 moves on to an ordinary line. With no time
// elapsed and no frames done, the estimates and the speed are all zero.
TEST_F(progress_test, second_frame_zero_call_writes_a_line_of_zeros) {
    captured([] { progress_show(44100, 0, 117, 1152); });
    EXPECT_EQ(captured([] { progress_show(44100, 0, 117, 1152); }),
              "\r     0/117    ( 0%)|    0:00/    0:00|    0:00/    0:00|   0.0000x|    0:00 ");
}

TEST_F(progress_test, line_projects_both_clocks_and_the_time_to_go) {
    // A quarter of the frames is done, so the times are multiplied by four: 9.8 s becomes 39.2 and
    // 10.4 s becomes 41.6, both shown without their fractions. The time to go is 41.6 - 10.4 =
    // 31.2 s. The speed is 1000 * 1152 / 44100 = 26.12 s of audio over 9.8 s of CPU time.
    EXPECT_EQ(line_after(1000, 4000, 10.4, 9.8),
              "\r  1000/4000   (25%)|    0:09/    0:39|    0:10/    0:41|   2.6656x|    0:31 ");
}

TEST_F(progress_test, speed_uses_the_fixed_form_up_to_one) {
    // At 1152 Hz with 1152-sample frames, 100 frames are 100 s of audio.
    struct {
        double cpu_s;
        const char* field;
    } cases[] = {{100.0, "   1.0000x|"}, {8.0, "   12.500x|"}, {400.0, "   0.2500x|"}};
    for (const auto& c : cases) {
        // Without the reset, the header and the timers would carry over from the case before.
        progress_reset();
        // The real time stays at 1 s while the CPU time changes, which shows that the speed is
        // taken from the CPU clock: 100 s of audio in 8 s gives 12.5.
        std::string line = line_after(100, 200, 1.0, c.cpu_s, 1152, 1152);
        EXPECT_NE(line.find(c.field), std::string::npos) << line;
    }
}

TEST_F(progress_test, percentage_rounds_and_caps_at_100) {
    struct {
        int frame, total;
        const char* field;
    } cases[] = {
        {1, 200, " ( 1%)|"},   {199, 200, "(100%)|"}, {100, 200, " (50%)|"},
        {300, 200, "(100%)|"}, {5, 0, "(100%)|"},     {5, -3, "(100%)|"},
    };
    for (const auto& c : cases) {
        progress_reset();
        std::string line = line_after(c.frame, c.total, 1.0, 1.0);
        EXPECT_NE(line.find(c.field), std::string::npos) << c.frame << "/" << c.total << line;
    }
}

TEST_F(progress_test, durations_keep_eight_columns) {
    struct {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "    0:00|"},
        {59, "    0:59|"},
        {3599, "   59:59|"},
        {3600, " 1:00:00|"},
        {359999, "99:59:59|"},
        {360000, "   100 h|"},
        {4294967295u, "1193046 h|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(captured([&] { print_duration(c.seconds, '|'); }), c.text) << c.seconds;
}

TEST_F(progress_test, timer_without_frames_time_or_rate_projects_nothing) {
    struct {
        double elapsed;
        int rate, frame;
    } cases[] = {{0.0, 44100, 10}, {-2.0, 44100, 10}, {3.0, 44100, 0}};
    for (const auto& c : cases) {
        // The last two values are leftovers from an imaginary earlier update. They must come out
        // as 0, so update_timer has to write them even when it has nothing to project.
        progress_timer t{0.0, c.elapsed, 99.0, 99.0};
        update_timer(&t, c.rate, c.frame, 100, 1152);
        EXPECT_EQ(t.estimated, 0.0);
        EXPECT_EQ(t.speed, 0.0);
    }
    progress_timer t{0.0, 2.0, 0.0, 0.0};
    // 50 of 200 frames took 2 s, so the whole takes 8 s. Those frames hold 50 * 1000 / 1000 = 50 s
    // of audio, which is 25 times the elapsed time.
    update_timer(&t, 1000, 50, 200, 1000);
    EXPECT_DOUBLE_EQ(t.estimated, 8.0);
    EXPECT_DOUBLE_EQ(t.speed, 25.0);
    // Without a rate the estimate stands; the speed is 0.
    update_timer(&t, 0, 50, 200, 1000);
    EXPECT_DOUBLE_EQ(t.estimated, 8.0);
    EXPECT_EQ(t.speed, 0.0);
}

TEST_F(progress_test, no_elapsed_time_or_no_rate_divides_nothing_by_zero) {
    // No elapsed time at all, and no output rate: nothing is divided by zero.
    EXPECT_EQ(line_after(50, 100, 0.0, 0.0),
              "\r    50/100    (50%)|    0:00/    0:00|    0:00/    0:00|   0.0000x|    0:00 ");
    progress_reset();
    // The rate is needed for the speed only, so the projection still works without it: 4 s for
    // half the frames gives 8 s in total and 4 s to go.
    EXPECT_EQ(line_after(50, 100, 4.0, 4.0, 0),
              "\r    50/100    (50%)|    0:04/    0:08|    0:04/    0:08|   0.0000x|    0:04 ");
}

TEST_F(progress_test, time_to_go_never_shows_negative) {
    // Past the estimated total: 40 s for 300 of 100 frames projects 13.3 s.
    EXPECT_EQ(line_after(300, 100, 40.0, 40.0),
              "\r   300/100   (100%)|    0:40/    0:13|    0:40/    0:13|   0.1959x|    0:00 ");
    // The real clock went back 10 s since frame 0.
    progress_reset();
    // A clock that went back gives a negative elapsed time, which is shown as zero with no
    // projection.
    std::string line = line_after(50, 100, -10.0, 1.0);
    // The last nine characters are the time to go and the space that follows it.
    EXPECT_EQ(line.substr(line.size() - 9), "    0:00 ");
    // The CPU clock did advance by 1 s and shows 0:01 of 0:02, so this pair of zeros can only be
    // the real-time column.
    EXPECT_NE(line.find("|    0:00/    0:00|"), std::string::npos) << line;
}

TEST_F(progress_test, unknown_length_gives_a_huge_total_in_hours) {
    // An unknown sample count makes the estimated total very large.
    std::string line = line_after(1, 2147483647, 1000.0, 1000.0);
    EXPECT_EQ(
        line,
        "\r     1/2147483647 ( 0%)|   16:40/1193046 h|   16:40/1193046 h|   0.0000x|1193046 h ");
}

TEST_F(progress_test, header_returns_for_the_next_file) {
    captured([] { progress_show(44100, 0, 10, 1152); });
    EXPECT_EQ(captured([] { progress_show(44100, 0, 10, 1152); }).find("Frame"), std::string::npos);
    // Any frame after 0 makes the display ready for a new header, so the next call at frame 0 is
    // taken as the start of another file.
    captured([] { progress_show(44100, 5, 10, 1152); });
    EXPECT_EQ(captured([] { progress_show(44100, 0, 10, 1152); }), header);
}

TEST_F(progress_test, timers_restart_at_every_frame_zero_call) {
    captured([] { progress_show(44100, 0, 100, 1152); });
    fake_real += 30.0;
    fake_cpu += 30.0;
    captured([] { progress_show(44100, 0, 100, 1152); });  // the start moves here
    fake_real += 2.0;
    fake_cpu += 2.0;
    std::string line = captured([] { progress_show(44100, 50, 100, 1152); });
    // Counted from the second call, 2 s for half the frames projects 4 s. Had the first start been
    // kept, the column would read 0:32 of 1:04.
    EXPECT_NE(line.find("|    0:02/    0:04|    0:02/    0:04|"), std::string::npos) << line;
}

TEST_F(progress_test, finish_ends_the_line) {
    // Lines on a terminal end without a newline, so finishing has to supply one before other text
    // is written.
    EXPECT_EQ(captured(progress_finish), "\n");
    EXPECT_EQ(captured(decode_progress_finish), "\n");
}

// The mode follows standard error unless a test forces it.
TEST_F(progress_test, terminal_is_asked_of_standard_error) {
    display_set_terminal(-1);
    EXPECT_EQ(display_on_terminal(), isatty(fileno(stderr)) != 0);
    display_set_terminal(0);
    EXPECT_FALSE(display_on_terminal());
    display_set_terminal(1);
    EXPECT_TRUE(display_on_terminal());
}

// Sets by hand the fields the time-driven display works with, so no encoding is needed. It owns
// the configuration and must not be copied, since both copies would destroy it.
struct frames_config {
    virn_config* cfg = virn_create();
    frames_config() {
        cfg->output_rate = 44100;
        cfg->frame_samples = 1152;
        cfg->sample_count = 1152 * 100;
    }
    ~frames_config() { virn_destroy(cfg); }
};

TEST_F(progress_test, time_driven_lines_at_frames_0_and_9_and_then_by_interval) {
    frames_config fc;
    frontend.progress_interval = 5.0f;
    struct {
        int frame;
        double now;
        bool line;
    } steps[] = {
        {0, 1000.0, true},                        // the first call at frame 0 (the header)
        {0, 1000.5, true},                        // frame 0 always
        {3, 1001.0, false},  {9, 1002.0, true},   // frame 9 always
        {10, 1006.9, false}, {11, 1007.0, true},  // 5 s after the last line
        {12, 1003.0, true},                       // the clock went back
        {13, 1004.0, false},
    };
    for (const auto& step : steps) {
        fc.cfg->frames_encoded = step.frame;
        fake_real = step.now;
        std::string out = captured([&] { progress_by_time(fc.cfg); });
        EXPECT_EQ(!out.empty(), step.line) << "frame " << step.frame << " at " << step.now;
    }
}

TEST_F(progress_test, time_driven_line_shows_the_estimated_total) {
    frames_config fc;
    frontend.progress_interval = 2.0f;
    fc.cfg->frames_encoded = 0;
    captured([&] { progress_by_time(fc.cfg); });
    fc.cfg->frames_encoded = 9;
    std::string out = captured([&] { progress_by_time(fc.cfg); });
    // The samples fill 100 frames, but the estimated total is 102. That makes frame 9 8.8% of the
    // whole, which rounds to 9%.
    EXPECT_EQ(out.rfind("\r     9/102    ( 9%)|", 0), 0u) << out;
}

TEST_F(progress_test, time_driven_mode_is_silent_when_quiet) {
    frames_config fc;
    frontend.progress_interval = 1.0f;
    frontend.quiet_level = 1;
    EXPECT_EQ(captured([&] { progress_by_time(fc.cfg); }), "");
}

// The mode and its extension are the raw values of an MPEG audio header: mode 1 is joint stereo,
// where bit 1 of value 2 in the extension means mid-side and bit 0 means intensity coding.
mp3_stream_info decode_info(int frame, int mode, int mode_extension) {
    mp3_stream_info info{};
    info.frame_number = frame;
    info.total_frames = 100;
    info.bitrate_kbps = 128;
    info.mode = mode;
    info.mode_extension = mode_extension;
    return info;
}

TEST_F(progress_test, decode_line_of_a_mid_side_frame_after_a_mid_side_frame) {
    mp3_stream_info first = decode_info(9, 1, 2), info = decode_info(10, 1, 2);
    // The first of the two frames is shown only to set the previous state, since the stereo column
    // depends on whether the coding changed.
    captured([&] { decode_progress_show(&first); });
    EXPECT_EQ(captured([&] { decode_progress_show(&info); }),
              "\rFrame#    10/100    128 kbps   MS            \b\b\b\b\b\b\b\b");
}

TEST_F(progress_test, decode_stereo_column_follows_the_change_of_coding) {
    struct {
        int mode, mode_extension;
        const char* column;
    } frames[] = {
        {1, 0, "  L  R   "}, {1, 2, "  LMSR   "}, {1, 2, "   MS    "},
        {1, 3, "   MS   i"}, {1, 3, "   MS   I"}, {1, 0, "  LMSR  i"},
        {0, 0, "         "}, {1, 2, "  LMSR   "}, {3, 0, "         "},
    };
    for (const auto& f : frames) {
        mp3_stream_info info = decode_info(1, f.mode, f.mode_extension);
        std::string line = captured([&] { decode_progress_show(&info); });
        // Eight spaces wipe what a longer line may have left behind, and eight backspaces return
        // the cursor to the end of the text.
        std::string expected =
            std::string("\rFrame#     1/100    128 kbps") + f.column + "        \b\b\b\b\b\b\b\b";
        EXPECT_EQ(line, expected) << f.mode << " " << f.mode_extension;
    }
}

TEST_F(progress_test, clocks_count_forward) {
    progress_set_clocks(nullptr, nullptr);
    double real = real_seconds(), cpu = cpu_seconds();
    EXPECT_GT(real, 1.0e9);  // seconds since 1970
    EXPECT_GE(cpu, 0.0);
    // Millisecond resolution: no fraction finer than 1 ms.
    double ms = (real - static_cast<double>(static_cast<long long>(real))) * 1000.0;
    // A double near 1.7e9 has steps of about 2.4e-7 s, or 0.00024 ms, so the tolerance must be
    // wider than that and still far below a millisecond.
    EXPECT_NEAR(ms, std::round(ms), 1e-3);
}

// Off a terminal: what the log holds, checked line by line.
bool has_cursor_movement(const std::string& text) {
    return text.find_first_of("\r\b\033") != std::string::npos;
}

size_t line_count(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// An encode of total frames, progress_show every 50 frames as the driver
// calls it, with the real clock advancing seconds_per_call between calls;
// then the final line and the finish.
std::string logged_encode(int total, double seconds_per_call) {
    // The loop stops short of the total, so the call at the full count is made once, after it. No
    // time passes for real; only the fake clocks move.
    return captured([&] {
        progress_show(44100, 0, total, 1152);
        for (int frame = 50; frame < total; frame += 50) {
            fake_real += seconds_per_call;
            fake_cpu += seconds_per_call;
            progress_show(44100, frame, total, 1152);
        }
        fake_real += seconds_per_call;
        progress_show(44100, total, total, 1152);
        progress_finish();
    });
}

const char log_header[] =
    "    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA\n";

TEST_F(progress_test, log_of_a_fast_encode_is_the_header_and_the_last_line) {
    display_set_terminal(0);
    std::string log = logged_encode(1150, 0.01);  // 30 s of audio in a quarter second
    EXPECT_FALSE(has_cursor_movement(log)) << log;
    EXPECT_EQ(log.substr(0, strlen(log_header)), log_header);
    EXPECT_EQ(line_count(log), 2u) << log;
    EXPECT_NE(log.find("  1150/1150  (100%)|"), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
}

TEST_F(progress_test, log_of_a_slow_encode_has_a_line_every_ten_percent) {
    display_set_terminal(0);
    std::string log = logged_encode(2000, 3.0);  // two minutes of clock
    EXPECT_FALSE(has_cursor_movement(log)) << log;
    // The header, one line per 10% from 10% on (the last one at 100%).
    EXPECT_EQ(line_count(log), 11u) << log;
    for (const char* percent : {"(10%)", "(50%)", "(90%)", "(100%)"})
        EXPECT_NE(log.find(percent), std::string::npos) << percent << "\n" << log;
    EXPECT_EQ(log.find("(15%)"), std::string::npos) << log;
}

TEST_F(progress_test, log_lines_are_at_least_a_few_seconds_apart) {
    display_set_terminal(0);
    // Every 50 frames is 10% here, but only 1 s of clock passes per call.
    std::string log = logged_encode(500, 1.0);
    EXPECT_EQ(line_count(log), 3u) << log;  // header, 50% (after 5 s), 100%
    EXPECT_NE(log.find("(50%)"), std::string::npos) << log;
}

TEST_F(progress_test, log_of_a_decode_has_plain_lines) {
    display_set_terminal(0);
    auto decode = [](int total_frames, double seconds_per_frame) {
        return captured([&] {
            mp3_stream_info info{};
            info.bitrate_kbps = 128;
            info.mode = JOINT_STEREO;
            info.mode_extension = 2;
            info.total_frames = total_frames;
            for (int frame = 1; frame <= 1000; ++frame) {
                info.frame_number = frame;
                fake_real += seconds_per_frame;
                decode_progress_show(&info);
            }
            decode_progress_finish();
        });
    };
    std::string slow = decode(1000, 0.1);
    EXPECT_FALSE(has_cursor_movement(slow)) << slow;
    EXPECT_EQ(line_count(slow), 10u) << slow;
    EXPECT_NE(slow.find("Frame#  1000/1000   128 kbps   MS\n"), std::string::npos) << slow;
    // Without a frame count only the clock decides: every 5 s of 100 s.
    std::string unknown = decode(0, 0.1);
    EXPECT_EQ(line_count(unknown), 20u) << unknown;
    // A fast decode: the last line alone.
    std::string fast = decode(1000, 0.0001);
    EXPECT_EQ(fast, "Frame#  1000/1000   128 kbps   MS\n");
}

TEST_F(progress_test, log_of_a_quiet_decode_is_empty) {
    display_set_terminal(0);
    EXPECT_EQ(captured(decode_progress_finish), "");
    display_set_terminal(1);
    EXPECT_EQ(captured(decode_progress_finish), "\n");
}

// The program's stderr when it encodes input (the sample file by default)
// with extra options.
std::string program_stderr(const std::string& options,
                           const std::string& input = VIRN_SOURCE_DIR "/samples/sample.wav",
                           const std::string& output_name = "out.mp3") {
    // mkdtemp writes the final name into this text, so it has to be an array that can be changed.
    char pattern[] = "/tmp/virn_progress_XXXXXX";
    if (!mkdtemp(pattern)) return "<no directory>";
    std::string dir = pattern;
    // VIRNOPT is removed from the environment so that the settings of whoever runs the tests
    // cannot change the output.
    std::string command = "env -u VIRNOPT '" VIRN_BINARY "' " + options + " '" + input + "' '" +
                          dir + "/" + output_name + "' 2>'" + dir + "/err' </dev/null";
    int status = system(command.c_str());
    // The text is read before the directory goes, and the exit status is judged only after that,
    // so a failed run is tidied up as well.
    std::ifstream in(dir + "/err", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string remove = "rm -rf '" + dir + "'";
    if (system(remove.c_str()) != 0) return "<not removed>";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<failed>";
    return text.str();
}

// Standard error is a file here: the log form.
TEST(progress_in_the_program, report_progress_and_summary_around_the_encode) {
    std::string err = program_stderr("-b 128");
    size_t version = err.find("VIRN version ");
    size_t banner = err.find("Encoding as 44.1 kHz 128 kbps");
    size_t header_at = err.find(log_header);
    // The speed column is the only one that ends in "x|", so this finds the first progress line
    // after the header.
    size_t last_line = header_at == std::string::npos ? header_at : err.find("x|", header_at);
    size_t average = err.find("\naverage: 128.0 kbps");
    ASSERT_NE(average, std::string::npos) << err;
    // A piece that is not found has the position npos, the largest value, so the chain of
    // comparisons fails at that piece as well as on a wrong order.
    EXPECT_LT(version, banner);
    EXPECT_LT(banner, header_at);
    EXPECT_LT(header_at, last_line);
    EXPECT_LT(last_line, average);
    EXPECT_FALSE(has_cursor_movement(err)) << err;
    EXPECT_NE(err.find("\nWriting VIRN Tag...done\n", average), std::string::npos) << err;
}

// 30 s of VBR encode and of decode each log at most about 2 KB to a file,
// the histogram once.
TEST(progress_in_the_program, thirty_seconds_log_about_two_kilobytes) {
    char pattern[] = "/tmp/virn_log_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    ASSERT_TRUE(
        write_file(dir + "/in.wav", wave_file_bytes(make_signal(SIGNAL_MUSIC, 2, 44100, 30.0, 7))));
    // The decode reads the file the encode has just written, so the two are joined with && and a
    // failed encode fails the whole command.
    std::string command =
        "cd '" + dir +
        "' && env -u VIRNOPT '" VIRN_BINARY
        "' -V 2 in.wav in.mp3 2>enc.log </dev/null && env -u VIRNOPT '" VIRN_BINARY
        "' --decode in.mp3 out.wav 2>dec.log </dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
    std::vector<uint8_t> enc = read_file(dir + "/enc.log");
    std::vector<uint8_t> dec = read_file(dir + "/dec.log");
    std::string enc_text(enc.begin(), enc.end()), dec_text(dec.begin(), dec.end());
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
    EXPECT_LE(enc.size(), 2048u) << enc_text;
    EXPECT_LE(dec.size(), 2048u) << dec_text;
    EXPECT_FALSE(has_cursor_movement(enc_text)) << enc_text;
    // The decode report starts with a carriage return of its own (not the
    // progress display's); the progress lines have none.
    EXPECT_EQ(dec_text.find_first_of("\b\033"), std::string::npos) << dec_text;
    // The search starts at the second character, which allows a carriage return at the very
    // beginning and nowhere else.
    EXPECT_EQ(dec_text.find('\r', 1), std::string::npos) << dec_text;
    EXPECT_NE(dec_text.find("Frame#"), std::string::npos) << dec_text;
    // One chart (the row of the preset's minimum, 128 kbit/s, once) and one
    // summary.
    auto count = [&enc_text](const std::string& piece) {
        size_t n = 0;
        for (size_t at = enc_text.find(piece); at != std::string::npos;
             at = enc_text.find(piece, at + 1))
            ++n;
        return n;
    };
    // The newline in front ties the match to the start of a line, so the number 128 elsewhere in
    // the log is not counted.
    EXPECT_EQ(count("\n128 ["), 1u) << enc_text;
    EXPECT_EQ(count("average: "), 1u) << enc_text;
}

TEST(progress_in_the_program, silent_below_quiet_level_1) {
    std::string err = program_stderr("-S -b 128");
    // This has to be found first to show that the program ran. The checks below only look for
    // missing text and would also pass on a failure marker.
    EXPECT_NE(err.find("Encoding as"), std::string::npos) << err;
    EXPECT_EQ(err.find("Frame"), std::string::npos) << err;
    EXPECT_EQ(err.find("\r"), std::string::npos) << err;
    EXPECT_EQ(err.find("average:"), std::string::npos) << err;
}

}  // namespace
