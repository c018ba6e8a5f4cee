// SPDX-License-Identifier: BSD-2-Clause
// Help screens drawn from the option table: --help, --longhelp and the
// manual page. Each writes to the stream it is given.
#pragma once

#include <cstdio>

#include "virn.h"

// Banner and the short help of --help and --usage; the -V default is the
// configuration's current vbr_quality.
void print_help(FILE* out, const virn_config* cfg, const char* program_name);

// Banner and every option by section, then the sample-rate and bitrate
// table. With pause, waits for a character from standard input before each
// section after the first and before the table.
void print_long_help(FILE* out, const virn_config* cfg, const char* program_name, bool pause);

// The manual page virn.1 in man(7) roff, its options from the option table.
void print_man_page(FILE* out);
