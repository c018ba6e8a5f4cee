// SPDX-License-Identifier: BSD-2-Clause
// Terminal facts shared by the progress line and the bitrate histogram:
// whether standard error is a terminal, its width, moving back over a
// drawing, and the held line of the log written off a terminal.
#pragma once

// Columns the display fills on a terminal.
constexpr int DISPLAY_COLUMNS = 80;

// Whether standard error is a terminal: -1 (at start) asks isatty, 0 and 1
// force the answer (for tests). Off a terminal the display is a log of
// whole lines instead of a drawing redrawn in place.
void display_set_terminal(int mode);
bool display_on_terminal();

// On a terminal: moves the cursor of standard error to column 0 of the row
// `rows` rows above (nothing for rows not above 0). Off a terminal nothing.
void display_rewind(int rows);

// Off a terminal: keeps line, without its trailing blanks (they only wipe a
// longer line on a terminal) and with a newline, as the latest line not
// logged yet; it replaces the one held before.
void display_hold_line(const char* line);
// Writes the held line, if any, and forgets it, so that what follows comes
// after it.
void display_write_pending();
// Forgets the held line without writing it.
void display_drop_pending();
