// SPDX-License-Identifier: BSD-2-Clause
#include "histogram.h"

#include <cstdio>
#include <cstring>

#include "display.h"
#include "frontend.h"

namespace {

constexpr int BAR_TEXT_LENGTH = 512;
// Columns left of the bar (bitrate and count) and right of it.
constexpr int LABEL_COLUMNS = 14;

struct histogram_display {
    FILE* stream = nullptr;
    int lines = 0;                       // rows printed by the last show
    int kbps[14] = {};                   // bitrates of bitrate_index 1..14
    int first = 0, last = 0;             // positions of the VBR minimum and maximum
    char stars[BAR_TEXT_LENGTH + 1];     // bar of the mid/side (and one-channel) frames
    char percents[BAR_TEXT_LENGTH + 1];  // bar of the left/right frames
};

histogram_display display;

// Full buffering keeps a redraw from flickering; the buffer is set once,
// since the stream keeps it for the rest of the process.
char stream_buffer[1024];
bool stream_buffered = false;

int position_of(int kbps) {
    for (int i = 0; i < 14; ++i)
        if (display.kbps[i] == kbps) return i;
    return -1;
}

// Bar length of count frames when peak frames fill `columns` columns,
// rounded up, so that a single frame still shows.
int bar_length(long long count, long long peak, int columns) {
    if (peak <= 0 || count <= 0) return 0;
    long long length = (count * columns + peak - 1) / peak;
    return length > columns ? columns : static_cast<int>(length);
}

}  // namespace

int histogram_init(const virn_config* cfg, int min_kbps, int max_kbps) {
    display.lines = 0;
    display.stream = stderr;
    if (!stream_buffered) {
        fflush(stderr);
        setvbuf(stderr, stream_buffer, _IOFBF, sizeof stream_buffer);
        stream_buffered = true;
    }

    if (min_kbps > max_kbps) {
        fprintf(stderr, "virn internal error: VBR min %d kbps > VBR max %d kbps.\n", min_kbps,
                max_kbps);
        return -1;
    }
    if (min_kbps < 8 || max_kbps > 320) {
        fprintf(stderr, "virn internal error: VBR min %d kbps or VBR max %d kbps out of range.\n",
                min_kbps, max_kbps);
        return -1;
    }
    int version_flag = cfg ? virn_get_version_flag(cfg) : 1;
    for (int i = 0; i < 14; ++i) display.kbps[i] = virn_bitrate_kbps(version_flag, i + 1);
    display.first = position_of(min_kbps);
    display.last = position_of(max_kbps);
    if (display.first < 0 || display.last < 0) {
        fprintf(stderr, "virn internal error: VBR min %d kbps or VBR max %d kbps not allowed.\n",
                min_kbps, max_kbps);
        return -1;
    }
    memset(display.stars, '*', BAR_TEXT_LENGTH);
    memset(display.percents, '%', BAR_TEXT_LENGTH);
    display.stars[BAR_TEXT_LENGTH] = display.percents[BAR_TEXT_LENGTH] = '\0';
    return 0;
}

void histogram_start(const virn_config* cfg) {
    if (frontend.show_histogram) {
        if (histogram_init(cfg, virn_get_vbr_min_kbps(cfg), virn_get_vbr_max_kbps(cfg)) < 0)
            frontend.show_histogram = false;
    } else {
        histogram_init(cfg, 128, 128);
    }
}

namespace {

// The chart; on a terminal each row begins with a line end and is padded
// to overwrite the previous drawing, in a log each row is one plain line.
void draw_chart(const virn_config* cfg, bool terminal) {
    FILE* out = display.stream ? display.stream : stderr;
    display.lines = 0;
    int counts[14] = {};
    int modes[14][4] = {};
    virn_bitrate_histogram(cfg, counts);
    virn_bitrate_stereo_mode_histogram(cfg, modes);

    long long total = 0, peak = 0;
    for (int count : counts) {
        total += count;
        if (count > peak) peak = count;
    }
    int digits = 1;
    for (long long rest = total; rest >= 10; rest /= 10) ++digits;

    const int columns = DISPLAY_COLUMNS - LABEL_COLUMNS;
    for (int i = 0; i < 14; ++i) {
        if (counts[i] == 0 && (i < display.first || i > display.last)) continue;
        int all = bar_length(counts[i], peak, columns);
        int left_right = bar_length(modes[i][0], peak, columns);
        // The left/right frames are a part of the row's frames.
        if (left_right > all) left_right = all;
        char label[32];
        snprintf(label, sizeof label, " [%*i]", digits, counts[i]);
        if (terminal) {
            // The padding overwrites what is left of the previous drawing.
            fprintf(out, "\n%3d%s %.*s%.*s%*s", display.kbps[i], label, left_right,
                    display.percents, all - left_right, display.stars, columns - all, "");
        } else {
            fprintf(out, "%3d%s %.*s%.*s\n", display.kbps[i], label, left_right, display.percents,
                    all - left_right, display.stars);
        }
        display.lines += 1;
    }
    if (terminal) fputs("\r", out);
    fflush(out);
}

}  // namespace

void histogram_show(const virn_config* cfg) {
    // Off a terminal the chart is drawn once, by histogram_summary.
    if (!display_on_terminal()) return;
    draw_chart(cfg, true);
}

void histogram_rewind() {
    display_rewind(display.lines);
}

void histogram_summary(const virn_config* cfg) {
    FILE* out = display.stream ? display.stream : stderr;
    int modes[4] = {};
    int counts[14] = {};
    virn_stereo_mode_histogram(cfg, modes);
    virn_bitrate_histogram(cfg, counts);

    long long total = 0, weighted = 0;
    for (int i = 0; i < 14; ++i) {
        total += counts[i];
        weighted += static_cast<long long>(display.kbps[i]) * counts[i];
    }
    if (total <= 0) return;
    if (!display_on_terminal()) {
        // The end of a logged run: the last progress line, then the chart
        // once, then the summary on a line of its own.
        display_write_pending();
        if (frontend.show_histogram) draw_chart(cfg, false);
        fprintf(out, "average: %5.1f kbps", static_cast<double>(weighted) / total);
    } else {
        fprintf(out, "\naverage: %5.1f kbps", static_cast<double>(weighted) / total);
    }

    long long coded = static_cast<long long>(modes[0]) + modes[1] + modes[2] + modes[3];
    if (coded > 0) {
        if (modes[0] > 0)
            fprintf(out, "   LR: %d (%#5.4g%%)", modes[0], 100.0 * modes[0] / coded);
        else
            fputs("                 ", out);  // keeps the MS column in place
        if (modes[2] > 0) fprintf(out, "   MS: %d (%#5.4g%%)", modes[2], 100.0 * modes[2] / coded);
    }
    fputs("\n", out);
    fflush(out);
}
