// Ogg Vorbis input (not yet built in).
#include "ogg_input.h"

bool ogg_input_available() { return false; }

int open_ogg_input(virn_config*, FILE*, const char*) {
    fprintf(stderr, "Error: virn was built without Ogg Vorbis support\n");
    return -1;
}

int read_ogg_samples(virn_config*, int32_t[2][SAMPLE_BUFFER_SAMPLES]) { return -1; }

void close_ogg_input() {}
