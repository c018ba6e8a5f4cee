// Fixed texts of the front end: banner, usage, help screens, licence notice
// and the preset guide. Each writes to the stream it is given.
#pragma once

#include <cstdio>

#include "virn.h"

// "VIRN version ..." with the project's address.
void print_banner(FILE* out);

// The short usage shown on usage errors and without arguments.
void print_short_usage(FILE* out, const char* program_name);

// Banner and the short help of --help and --usage; the -V default is the
// configuration's current vbr_quality.
void print_help(FILE* out, const virn_config* cfg, const char* program_name);

// Banner and every option by section, then the sample-rate and bitrate
// table. With pause, waits for a character from standard input before each
// section after the first and before the table.
void print_long_help(FILE* out, const virn_config* cfg, const char* program_name, bool pause);

// The manual page virn.1 in man(7) roff, its options from the option table.
void print_man_page(FILE* out);

// Banner and the notice on using the library in other programs.
void print_license(FILE* out);

// The guide to the presets (without the banner).
void print_preset_help(FILE* out, const char* program_name);
