// SPDX-License-Identifier: BSD-2-Clause
// Bitrate histogram of a VBR or ABR encode: a bar chart on standard error
// below the progress line, redrawn in place, and its closing summary.
#pragma once

#include "virn.h"

// Prepares the display for the bitrate range min_kbps..max_kbps of the
// current MPEG version. 0, or -1 after printing why the range is refused.
int histogram_init(const virn_config* cfg, int min_kbps, int max_kbps);
// The start of each encoded file: the VBR range when the histogram is shown
// (a refused range switches it off), else the fixed range 128..128 that the
// summary needs.
void histogram_start(const virn_config* cfg);
// Draws the chart: one row per bitrate used or inside the range.
void histogram_show(const virn_config* cfg);
// Moves the cursor back to where the last chart's first row began.
void histogram_rewind();
// Average bitrate and the left/right and mid/side frame counts.
void histogram_summary(const virn_config* cfg);
