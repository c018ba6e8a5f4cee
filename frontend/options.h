// SPDX-License-Identifier: BSD-2-Clause
// Command-line option parser.
#pragma once

#include <string>
#include <vector>

#include "frontend.h"

// Reads one argument vector (argv[0] is the program name used in messages)
// into the configuration and the front-end settings, after the words of
// VIRNOPT when parse_environment_options found some since the last pass.
// File names go to input_name and output_name, or, after --nogap, into
// nogap_names, whose capacity *nogap_count holds on entry and which receives
// the number filled (both may be null). Returns 0; -2 when an informational
// text was printed and the run should end without error; -1 on a usage
// error or a refused value after its message.
int parse_command_line(virn_config* cfg, int argc, char** argv, std::string* input_name,
                       std::string* output_name, std::string* nogap_names, int* nogap_count);

// Reads the VIRNOPT environment variable. Its words are parsed by the next
// parse_command_line before the command line, so that the command line
// overrides them option by option and nothing a pass resets is lost; an
// error in them is reported by that pass as coming from VIRNOPT.
void parse_environment_options(virn_config* cfg, std::string* input_name, std::string* output_name);

// Splits text into words at blanks. Single and double quotes group words
// (no escape inside single quotes); a backslash elsewhere takes the next
// character as it is. Returns 0, or -1 with a description in *problem for
// an open quote or a final backslash.
int split_option_words(const char* text, std::vector<std::string>* words, std::string* problem);
