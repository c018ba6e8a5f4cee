// SPDX-License-Identifier: BSD-2-Clause
// Progress display of the front end: the encode progress line with its
// processor and real-time clocks, the time-driven refresh, and the decode
// progress line. Everything is written to standard error.
#pragma once

#include <cstdint>

#include "virn.h"

// One clock's view of the run; all in seconds except speed.
struct progress_timer {
    double start;      // clock reading at the last call for frame 0
    double elapsed;    // reading at the latest call minus start
    double estimated;  // projected clock time for the whole stream
    double speed;      // seconds of audio per second of this clock
};

// Processor time used by the process, seconds.
double cpu_seconds();
// Time of day, seconds, with millisecond resolution.
double real_seconds();

// The table header (first call for frame 0 of a file) or one progress line
// for frame of total estimated frames.
void progress_show(int output_rate, int frame, int total, int frame_samples);
// The progress line of frame, with the histogram redrawn around it.
void progress_redraw(const virn_config* cfg, int frame);
// A progress line, with the histogram redrawn around it, when one is due by
// the progress interval (and always at frames 0 and 9).
void progress_by_time(const virn_config* cfg);
// Ends the progress display with a newline; flushes standard error.
void progress_finish();

// One decode progress line: frame, bitrate and stereo coding.
void decode_progress_show(const mp3_stream_info* info);
void decode_progress_finish();

// Recomputes estimated and speed from elapsed; both 0 when frame or elapsed
// is not above 0.
void update_timer(progress_timer* timer, int output_rate, int frame, int total, int frame_samples);
// Writes an 8-character duration and the separator to standard error.
void print_duration(uint32_t seconds, char separator);

// Clock sources of the display; a null pointer selects the system clock.
// Lets a caller (a test) feed known times.
typedef double (*progress_clock_fn)();
void progress_set_clocks(progress_clock_fn real_clock, progress_clock_fn cpu_clock);
// Off a terminal the display logs: a progress line at every 10% (and at
// most one per LOG_MIN_SECONDS), each ending in a newline, and the
// histogram once at the end.
// Seconds between two logged progress lines at the least.
constexpr double LOG_MIN_SECONDS = 5.0;

// Returns the display to its state at program start (timers, header flag,
// last display time, previous mode extension, the log's state); the
// terminal mode stays as set.
void progress_reset();
