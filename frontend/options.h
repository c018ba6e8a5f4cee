// Command-line option parser.
#pragma once

#include <string>

#include "frontend.h"

// Reads one argument vector (argv[0] is the program name used in messages)
// into the configuration and the front-end settings. File names go to
// input_name and output_name, or, after --nogap, into nogap_names, whose
// capacity *nogap_count holds on entry and which receives the number filled
// (both may be null). Returns 0; -2 when an informational text was printed
// and the run should end without error; -1 on a usage error after its
// message.
int parse_command_line(virn_config* cfg, int argc, char** argv, std::string* input_name,
                       std::string* output_name, std::string* nogap_names, int* nogap_count);

// Options from the VIRNOPT environment variable, read before the command
// line.
void parse_environment_options(virn_config* cfg, std::string* input_name,
                               std::string* output_name);
