// Temporary stand-ins for the message and version functions used by the
// frame writer, until the library interface lands.
#include <cstdarg>
#include <cstdio>

#include "state.h"

void virn_report_error(const virn_state* state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (state && state->error_callback) {
        state->error_callback(format, args);
    } else {
        std::vfprintf(stderr, format, args);
        std::fflush(stderr);
    }
    va_end(args);
}

const char* virn_version_short(void) {
    return "3.90.3";
}
