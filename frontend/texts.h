// SPDX-License-Identifier: BSD-2-Clause
// Fixed texts of the front end: banner, short usage, licence notice and the
// preset guide. Each writes to the stream it is given. They need nothing of
// the option table, so the presets and the option handlers can print them.
#pragma once

#include <cstdio>

// "VIRN version ..." with the project's address.
void print_banner(FILE* out);

// The short usage shown on usage errors and without arguments.
void print_short_usage(FILE* out, const char* program_name);

// Banner and the notice on using the library in other programs.
void print_license(FILE* out);

// The guide to the presets (without the banner).
void print_preset_help(FILE* out, const char* program_name);
