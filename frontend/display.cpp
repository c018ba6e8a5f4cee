// SPDX-License-Identifier: BSD-2-Clause
#include "display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

// -1: ask isatty; 0 or 1: forced.
int terminal_mode = -1;

// Fixed storage: the display allocates nothing, whatever the frame rate.
char pending_line[160];

}  // namespace

void display_set_terminal(int mode) {
    terminal_mode = mode;
}

bool display_on_terminal() {
    // Any negative mode falls through to isatty, asked anew on each call.
    if (terminal_mode >= 0) return terminal_mode != 0;
    return isatty(fileno(stderr)) != 0;
}

void display_rewind(int rows) {
    if (!display_on_terminal()) return;
    move_cursor_up(stderr, rows);
}

void display_hold_line(const char* line) {
    size_t length = strlen(line);
    while (length > 0 && line[length - 1] == ' ') --length;
    // Two bytes stay reserved for the newline and the terminator, so at most 158 of the 160 bytes
    // hold text and a longer line is cut.
    if (length > sizeof pending_line - 2) length = sizeof pending_line - 2;
    memcpy(pending_line, line, length);
    pending_line[length] = '\n';
    pending_line[length + 1] = '\0';
}

void display_write_pending() {
    // An empty first byte means nothing is held; an all-blank line is held as "\n" and still gets
    // written.
    if (!pending_line[0]) return;
    fputs(pending_line, stderr);
    pending_line[0] = '\0';
    fflush(stderr);
}

void display_drop_pending() {
    pending_line[0] = '\0';
}
