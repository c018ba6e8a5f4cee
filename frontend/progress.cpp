// SPDX-License-Identifier: BSD-2-Clause
#include "progress.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "display.h"
#include "frontend.h"
#include "histogram.h"

namespace {

progress_timer real_timer;
progress_timer cpu_timer;
// The table header has been written and no line for a frame above 0 has
// followed yet.
int header_shown = 0;
// real_seconds() right after the last time-driven progress line.
double last_display_time = 0.0;
// Mode extension of the previous decode line; 0 after a frame that was not
// joint stereo.
int previous_mode_extension = 0;

// The log written off a terminal: the percentage and the real-clock
// reading of the last logged line.
int logged_percent = 0;
double logged_time = 0.0;

progress_clock_fn real_clock = nullptr;
progress_clock_fn cpu_clock = nullptr;

double read_real() {
    return real_clock ? real_clock() : real_seconds();
}

double read_cpu() {
    return cpu_clock ? cpu_clock() : cpu_seconds();
}

// Truncates a clock value to whole seconds for the duration printer. A
// negative value (a clock that went back, a stream longer than estimated)
// shows as 0, a value past the printer's range as its largest value.
uint32_t whole_seconds(double seconds) {
    if (!(seconds > 0.0)) return 0;
    if (seconds >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(seconds);
}

}  // namespace

double cpu_seconds() {
    std::clock_t ticks = std::clock();
    if (ticks == static_cast<std::clock_t>(-1)) return 0.0;
    return static_cast<double>(ticks) / CLOCKS_PER_SEC;
}

double real_seconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + (now.tv_usec / 1000) * 0.001;
}

void progress_set_clocks(progress_clock_fn real, progress_clock_fn cpu) {
    real_clock = real;
    cpu_clock = cpu;
}

namespace {

// Off a terminal: logs line now when a due point is reached (10% more
// than the last logged line and LOG_MIN_SECONDS later; only the time when
// the percentage is unknown, below 0), else keeps it as the pending line.
void log_line(const char* line, int percent, bool due_by_time) {
    double now = read_real();
    bool due = now - logged_time >= LOG_MIN_SECONDS &&
               (due_by_time || percent < 0 || percent >= logged_percent + 10);
    display_hold_line(line);
    if (!due) return;
    logged_time = now;
    if (percent >= 0) logged_percent = percent - percent % 10;
    display_write_pending();
}

// The line progress_show writes, without the leading carriage return.
constexpr size_t PROGRESS_LINE_BYTES = 128;
void format_progress_line(char line[PROGRESS_LINE_BYTES], int frame, int total, int percent);

bool line_due_by_time = false;  // set by progress_by_time around its call
bool decode_logging = false;    // a decode's first line was logged, its finish not yet

}  // namespace

void progress_reset() {
    logged_percent = 0;
    logged_time = 0.0;
    display_drop_pending();
    decode_logging = false;
    real_timer = progress_timer{};
    cpu_timer = progress_timer{};
    header_shown = 0;
    last_display_time = 0.0;
    previous_mode_extension = 0;
}

void update_timer(progress_timer* timer, int output_rate, int frame, int total, int frame_samples) {
    // Without a frame and a positive elapsed time there is nothing to
    // project from (nor a speed without a rate); 0 keeps every quotient
    // defined.
    timer->estimated = 0.0;
    timer->speed = 0.0;
    if (frame > 0 && timer->elapsed > 0.0) {
        timer->estimated = timer->elapsed * total / frame;
        if (output_rate > 0)
            timer->speed =
                static_cast<double>(frame) * frame_samples / (output_rate * timer->elapsed);
    }
}

namespace {

// Writes the duration into text (at least 16 bytes); returns text.
const char* duration_text(char* text, size_t size, uint32_t seconds, char separator) {
    unsigned hours = seconds / 3600;
    unsigned minutes = (seconds / 60) % 60;
    unsigned secs = seconds % 60;
    if (hours == 0)
        snprintf(text, size, "   %2u:%02u%c", minutes, secs, separator);
    else if (hours < 100)
        snprintf(text, size, "%2lu:%02u:%02u%c", static_cast<unsigned long>(hours), minutes, secs,
                 separator);
    else
        snprintf(text, size, "%6lu h%c", static_cast<unsigned long>(hours), separator);
    return text;
}

void format_progress_line(char line[PROGRESS_LINE_BYTES], int frame, int total, int percent) {
    char cpu[2][16], real[2][16], to_go_text[16], speed[24];
    if (cpu_timer.speed > 1.0)
        snprintf(speed, sizeof speed, "%#9.5gx|", cpu_timer.speed);
    else
        snprintf(speed, sizeof speed, "%9.4fx|", cpu_timer.speed);
    // Past the estimated total the time to go would be negative: it shows 0,
    // as it does when the real clock went back (nothing to project from).
    double to_go = real_timer.elapsed < 0.0 ? 0.0 : real_timer.estimated - real_timer.elapsed;
    snprintf(line, PROGRESS_LINE_BYTES,
             percent < 100 ? "%6i/%-6i (%2d%%)|%s%s%s%s%s%s" : "%6i/%-6i(%3.3d%%)|%s%s%s%s%s%s",
             frame, total, percent,
             duration_text(cpu[0], sizeof cpu[0], whole_seconds(cpu_timer.elapsed), '/'),
             duration_text(cpu[1], sizeof cpu[1], whole_seconds(cpu_timer.estimated), '|'),
             duration_text(real[0], sizeof real[0], whole_seconds(real_timer.elapsed), '/'),
             duration_text(real[1], sizeof real[1], whole_seconds(real_timer.estimated), '|'),
             speed, duration_text(to_go_text, sizeof to_go_text, whole_seconds(to_go), ' '));
}

}  // namespace

void print_duration(uint32_t seconds, char separator) {
    char text[16];
    fputs(duration_text(text, sizeof text, seconds, separator), stderr);
}

void progress_show(int output_rate, int frame, int total, int frame_samples) {
    if (frame == 0) {
        real_timer.start = read_real();
        cpu_timer.start = read_cpu();
    }
    real_timer.elapsed = read_real() - real_timer.start;
    cpu_timer.elapsed = read_cpu() - cpu_timer.start;

    const bool log = !display_on_terminal();
    if (frame == 0 && header_shown == 0) {
        if (log) {
            // One header line per file; lines follow as they are due.
            fputs("    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA\n",
                  stderr);
            logged_percent = 0;
            logged_time = read_real();
            display_drop_pending();
        } else {
            // The second line stands as the empty first row under the header.
            fputs(
                "\r    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA \n"
                "     0/       ( 0%)|    0:00/     :  |    0:00/     :  |         x|     :  \r",
                stderr);
        }
        header_shown = 1;
        return;
    }
    // The next frame-0 call (the next file of a --nogap run) writes the
    // header again.
    if (frame > 0) header_shown = 0;

    update_timer(&real_timer, output_rate, frame, total, frame_samples);
    update_timer(&cpu_timer, output_rate, frame, total, frame_samples);

    // A total of 0 or less, or a frame at or past it, is complete.
    int percent = 100;
    if (frame < total) {
        percent = static_cast<int>(frame * 100.0 / total + 0.5);
        if (percent < 0) percent = 0;
        if (percent > 100) percent = 100;
    }
    char line[PROGRESS_LINE_BYTES];
    format_progress_line(line, frame, total, percent);
    if (log) {
        log_line(line, percent, line_due_by_time);
        return;
    }
    fputc('\r', stderr);
    fputs(line, stderr);
    fflush(stderr);
}

void progress_redraw(const virn_config* cfg, int frame) {
    histogram_rewind();
    progress_show(virn_get_output_rate(cfg), frame, virn_estimated_frames(cfg),
                  virn_get_frame_samples(cfg));
    if (frontend.show_histogram) histogram_show(cfg);
}

void progress_by_time(const virn_config* cfg) {
    if (frontend.quiet_level > 0 || !cfg) return;
    int frame = virn_get_frames_encoded(cfg);
    if (frame != 0 && frame != 9) {
        double since = read_real() - last_display_time;
        if (since < frontend.progress_interval) {
            // Not due yet, unless the clock went back since the last line.
            since = read_real() - last_display_time;
            if (since >= 0.0) return;
        }
    }
    // Off a terminal the interval alone decides (frames 0 and 9 aside).
    line_due_by_time = frame != 0 && frame != 9;
    progress_redraw(cfg, frame);
    line_due_by_time = false;
    last_display_time = read_real();
}

void progress_finish() {
    if (!display_on_terminal()) {
        display_write_pending();
        return;
    }
    fputs("\n", stderr);
    fflush(stderr);
}

void decode_progress_show(const mp3_stream_info* info) {
    if (!info) return;
    char line[96];
    int at = snprintf(line, sizeof line, "Frame#%6i/%-6i %3i kbps", info->frame_number,
                      info->total_frames, info->bitrate_kbps);
    if (info->mode == JOINT_STEREO) {
        int now = info->mode_extension;
        int before = previous_mode_extension;
        // " MS " mid/side here and before, "L  R" left/right in both, "LMSR"
        // a change between the two; 'I'/'i' likewise for intensity stereo.
        const char* text;
        if (now & 2)
            text = (before & 2) ? " MS " : "LMSR";
        else
            text = (before & 2) ? "LMSR" : "L  R";
        char intensity;
        if (now & 1)
            intensity = (before & 1) ? 'I' : 'i';
        else
            intensity = (before & 1) ? 'i' : ' ';
        snprintf(line + at, sizeof line - at, "  %s  %c", text, intensity);
        previous_mode_extension = now;
    } else {
        snprintf(line + at, sizeof line - at, "         ");
        previous_mode_extension = 0;
    }
    if (!display_on_terminal()) {
        // The percentage of the frames, when the stream told their number.
        int percent = -1;
        if (info->total_frames > 0) {
            double share = 100.0 * info->frame_number / info->total_frames;
            percent = share >= 100.0 ? 100 : share <= 0.0 ? 0 : static_cast<int>(share);
        }
        if (!decode_logging) {
            decode_logging = true;
            logged_percent = 0;
            logged_time = read_real();
        }
        log_line(line, percent, false);
        return;
    }
    fputc('\r', stderr);
    fputs(line, stderr);
    // Blanks wipe the rest of a longer earlier line; the backspaces bring
    // the cursor back.
    fputs("        \b\b\b\b\b\b\b\b", stderr);
    fflush(stderr);
}

void decode_progress_finish() {
    decode_logging = false;
    if (!display_on_terminal()) {
        display_write_pending();
        return;
    }
    fputs("\n", stderr);
}
