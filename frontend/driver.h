// Encoding driver of the program: opening the files of one encoding run and
// the loop that feeds the encoder and writes its bytes.
#pragma once

#include <cstdio>
#include <string>

#include "frontend.h"

// Opens the input (header read, configuration told its length, channels and
// rate) and then the output. Returns the output stream, or null after
// printing why ("-" output is standard output).
FILE* open_io_files(virn_config* cfg, const std::string& input_name,
                    const std::string& output_name);

// Opens the input for output_name (refusing an output that is the input
// under any name). false after printing why.
bool open_input_for(virn_config* cfg, const std::string& input_name,
                    const std::string& output_name);

// "-" is standard output; any other name is created for update, truncated.
FILE* open_output_file(const std::string& output_name);

// Removes the output last opened when this run created it and it is still
// empty; a file that existed before the run is never removed.
void remove_output_if_unwritten(const std::string& output_name);

// True when both names are one file (same name, or same device and inode).
bool same_file(const std::string& a, const std::string& b);

// The output's name in messages: "<stdout>" for "-".
const char* output_display_name(const std::string& output_name);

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
