// Stand-in for the decode progress line while the progress display is built
// on its own branch.
#include <cstdio>

#include "virn.h"

void decode_progress_show(const mp3_stream_info*) {}

void decode_progress_finish() {
    fputs("\n", stderr);
}
