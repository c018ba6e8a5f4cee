// SPDX-License-Identifier: BSD-2-Clause
// Encoding driver of the program: opening the files of one encoding run and
// the loop that feeds the encoder and writes its bytes.
#pragma once

#include <cstdio>
#include <string>

#include "frontend.h"

// An output file in the making. A regular file (or a name not yet taken)
// is written to a temporary file beside its destination and renamed over
// it only by output_commit, so that a failed run leaves the destination as
// it was; standard output, FIFOs and devices are written directly.
struct output_file {
    std::string name;         // as given ("-" is standard output)
    std::string destination;  // the path renamed over: a symbolic link's target
    std::string temporary;    // empty when written directly
    int slot = -1;            // the temporary file's cleanup slot
    FILE* stream = nullptr;   // open for update; null once closed
};

// Opens out for name. false after "Can't init outfile '<name>'" when the
// destination cannot be written (a directory, a file without write
// permission, no temporary file possible in its directory).
bool output_open(output_file* out, const std::string& name);

// Flushes and closes the stream (standard output is flushed only). 0, or -1
// when a write had failed or the close fails.
int output_close(output_file* out);

// Closes the stream if open and moves the temporary file into place. 0, or
// 1 after "Error writing <name>".
int output_commit(output_file* out);

// Closes the stream if open and removes the temporary file: the destination
// keeps its old bytes, or stays absent.
void output_discard(output_file* out);

// Opens the input for output_name (refusing an output that is the input
// under any name). false after printing why.
bool open_input_for(virn_config* cfg, const std::string& input_name,
                    const std::string& output_name);

// True when both names are one file (same name, or same device and inode).
bool same_file(const std::string& a, const std::string& b);

// Names in messages: "<stdout>" and "<stdin>" for "-".
const char* output_display_name(const std::string& output_name);
const char* input_display_name(const std::string& input_name);

// Closes the input; a failure ends the process with status 2.
void close_input_file();

// Encodes the open input into output. With more_files_follow the stream ends
// without its final flush so that the next file carries on, after
// virn_start_stream. 0, or 1 after an
// encoding or write error ("Error writing <name>" for a short write).
int encode_file(virn_config* cfg, FILE* output, bool more_files_follow,
                const std::string& input_name, const std::string& output_name);

// "Encoding as ..." settings lines to standard error.
void print_encoding_banner(const virn_config* cfg, const std::string& input_name,
                           const std::string& output_name);
