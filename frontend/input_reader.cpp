// SPDX-License-Identifier: BSD-2-Clause
// Where the input readers' messages and fatal errors go.
#include "input_reader.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

namespace {

void default_message(const char* text) {
    fputs(text, stderr);
    fflush(stderr);
}

[[noreturn]] void default_fatal(int status) {
    exit(status);
}

input_hooks hooks_in_use = {default_message, default_fatal};

}  // namespace

// A null member selects the default, so hooks_in_use never holds a null pointer and input_report
// and input_fatal call through it unchecked.
input_hooks set_input_hooks(input_hooks hooks) {
    input_hooks previous = hooks_in_use;
    hooks_in_use.message = hooks.message ? hooks.message : default_message;
    hooks_in_use.fatal = hooks.fatal ? hooks.fatal : default_fatal;
    return previous;
}

void input_report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass consumes its argument list, so it works on a copy and args stays whole
    // for the formatting pass.
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra byte is the string's own terminator; a failed or empty format leaves text empty.
    if (length > 0) vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
    hooks_in_use.message(text.c_str());
}

void input_fatal(int status) {
    hooks_in_use.fatal(status);
}
