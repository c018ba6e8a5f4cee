// SPDX-License-Identifier: BSD-2-Clause
// Platform layer of the front end: processor affinity, priority, binary
// standard streams, console cursor movement.
#pragma once

#include <cstdio>

// Lets the process run on every online processor. Returns 0, or -1 when the
// system refused (which is no error for the caller).
int set_affinity_all_processors();

// Binary mode for a standard stream that carries audio; nothing to do on
// systems without a text mode.
void set_binary_mode(FILE* stream);

// Process priority: 1 high, 0 normal, -1 idle. Returns 0 or -1.
int set_priority(int level);

// Moves a terminal's cursor to column 0 of the row `rows` rows above the
// current one. Nothing happens when the stream is not a terminal (a pipe, a
// file) or rows is not above 0.
void move_cursor_up(FILE* stream, int rows);

// Temporary files that a signal or an early exit must not leave behind.
// Up to TEMPORARY_FILE_SLOTS paths are held at once; the handler of SIGINT,
// SIGTERM and SIGHUP removes them and then ends the process by the signal.
constexpr int TEMPORARY_FILE_SLOTS = 256;

// Installs that handler (a signal the caller ignores stays ignored), ignores
// SIGXFSZ so that passing a file-size limit is a failed write instead of
// death, and removes the held files at exit() too. Called once.
void install_cleanup_handlers();

// Creates a file of mkstemp's template (its last six characters X) and
// holds its path until release_temporary_file. Returns the descriptor, or -1
// with errno set; *slot receives the holding slot. Signals are held off
// meanwhile, so no file exists without its slot.
int create_temporary_file(char* path_template, int* slot);

// Stops holding the path of slot (after it was renamed or removed).
void release_temporary_file(int slot);

// Removes every held file (async-signal-safe).
void remove_temporary_files();
