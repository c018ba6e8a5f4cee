// FLAC input (not yet built in).
#include "flac_input.h"

bool flac_input_available() { return false; }

int open_flac_input(virn_config*, FILE*, const char*) {
    fprintf(stderr, "Error: virn was built without FLAC support\n");
    return -1;
}

int read_flac_samples(virn_config*, int32_t[2][SAMPLE_BUFFER_SAMPLES]) { return -1; }

void close_flac_input() {}
