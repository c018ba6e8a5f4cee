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
