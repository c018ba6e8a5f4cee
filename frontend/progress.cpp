#include "progress.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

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

void progress_reset() {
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

void print_duration(uint32_t seconds, char separator) {
    unsigned hours = seconds / 3600;
    unsigned minutes = (seconds / 60) % 60;
    unsigned secs = seconds % 60;
    if (hours == 0)
        fprintf(stderr, "   %2u:%02u%c", minutes, secs, separator);
    else if (hours < 100)
        fprintf(stderr, "%2lu:%02u:%02u%c", static_cast<unsigned long>(hours), minutes, secs,
                separator);
    else
        fprintf(stderr, "%6lu h%c", static_cast<unsigned long>(hours), separator);
}

void progress_show(int output_rate, int frame, int total, int frame_samples) {
    if (frame == 0) {
        real_timer.start = read_real();
        cpu_timer.start = read_cpu();
    }
    real_timer.elapsed = read_real() - real_timer.start;
    cpu_timer.elapsed = read_cpu() - cpu_timer.start;

    if (frame == 0 && header_shown == 0) {
        // The second line stands as the empty first row under the header.
        fputs(
            "\r    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA \n"
            "     0/       ( 0%)|    0:00/     :  |    0:00/     :  |         x|     :  \r",
            stderr);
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

    fprintf(stderr, "\r%6i/%-6i", frame, total);
    if (percent < 100)
        fprintf(stderr, " (%2d%%)|", percent);
    else
        fprintf(stderr, "(%3.3d%%)|", percent);
    print_duration(whole_seconds(cpu_timer.elapsed), '/');
    print_duration(whole_seconds(cpu_timer.estimated), '|');
    print_duration(whole_seconds(real_timer.elapsed), '/');
    print_duration(whole_seconds(real_timer.estimated), '|');
    if (cpu_timer.speed > 1.0)
        fprintf(stderr, "%#9.5gx|", cpu_timer.speed);
    else
        fprintf(stderr, "%9.4fx|", cpu_timer.speed);
    // Past the estimated total the time to go would be negative: it shows 0,
    // as it does when the real clock went back (nothing to project from).
    double to_go = real_timer.elapsed < 0.0 ? 0.0 : real_timer.estimated - real_timer.elapsed;
    print_duration(whole_seconds(to_go), ' ');
    fflush(stderr);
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
    histogram_rewind();
    progress_show(virn_get_output_rate(cfg), frame, virn_estimated_frames(cfg),
                  virn_get_frame_samples(cfg));
    if (frontend.show_histogram) histogram_show(cfg);
    last_display_time = read_real();
}

void progress_finish() {
    fputs("\n", stderr);
    fflush(stderr);
}

void decode_progress_show(const mp3_stream_info* info) {
    if (!info) return;
    fprintf(stderr, "\rFrame#%6i/%-6i %3i kbps", info->frame_number, info->total_frames,
            info->bitrate_kbps);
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
        fprintf(stderr, "  %s  %c", text, intensity);
        previous_mode_extension = now;
    } else {
        fputs("         ", stderr);
        previous_mode_extension = 0;
    }
    // Blanks wipe the rest of a longer earlier line; the backspaces bring
    // the cursor back.
    fputs("        \b\b\b\b\b\b\b\b", stderr);
    fflush(stderr);
}

void decode_progress_finish() {
    fputs("\n", stderr);
}
