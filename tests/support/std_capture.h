// SPDX-License-Identifier: BSD-2-Clause
// Captures what the code under test writes to standard output and standard
// error (both the C streams and the file descriptors) while a callable runs.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

struct captured_streams {
    std::string out;
    std::string err;
};

namespace std_capture_detail {

inline std::string read_all(FILE* file) {
    std::string text;
    rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    return text;
}

}  // namespace std_capture_detail

// Runs f() with descriptors 1 and 2 sent to temporary files.
template <typename F>
captured_streams capture_std_streams(F&& f) {
    fflush(stdout);
    fflush(stderr);
    FILE* out_file = tmpfile();
    FILE* err_file = tmpfile();
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out_file), 1);
    dup2(fileno(err_file), 2);
    f();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    captured_streams c{std_capture_detail::read_all(out_file),
                       std_capture_detail::read_all(err_file)};
    fclose(out_file);
    fclose(err_file);
    return c;
}
