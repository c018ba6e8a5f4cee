// SPDX-License-Identifier: BSD-2-Clause
// The command-line vocabulary as one table: every option's names, its
// argument, what it sets and its help line. The parser, --help, --longhelp
// and the manual page all read this table.
#pragma once

#include <cstddef>
#include <string>

#include "frontend.h"

// What an option takes from the argument list.
enum option_arg {
    ARG_NONE,   // a flag
    ARG_INT,    // a decimal integer
    ARG_FLOAT,  // a floating-point number
    ARG_TEXT,   // any text (a name, a file, a mode letter)
    ARG_WORDS   // --preset: "fast"/"cbr" words, then a name
};

// Sections of the long help, in their order.
enum option_group {
    GROUP_INPUT,
    GROUP_OPERATIONAL,
    GROUP_VERBOSITY,
    GROUP_NOISE,
    GROUP_CBR,
    GROUP_ABR,
    GROUP_VBR,
    GROUP_ATH,
    GROUP_PSY,
    GROUP_EXPERIMENTAL,
    GROUP_HEADER,
    GROUP_FILTER,
    GROUP_ID3,
    GROUP_WINDOWS,
    GROUP_COUNT,
    GROUP_HIDDEN = GROUP_COUNT  // parsed, not listed (deprecated spellings)
};

// A help screen an option asks for. The screens are drawn from this table,
// so its handlers only name one; the parser prints it as the handler
// returns.
enum help_screen {
    HELP_SCREEN_NONE,
    HELP_SCREEN_SHORT,           // --help on standard output
    HELP_SCREEN_LONG,            // --longhelp on standard output
    HELP_SCREEN_LONG_PAGED,      // --? on standard output, waiting between pages
    HELP_SCREEN_LONG_ON_ERRORS,  // -? on standard error
};

// State of one pass over an argument list.
struct parse_pass {
    virn_config* cfg = nullptr;
    const char* program = "";
    std::string* input_name = nullptr;
    std::string* output_name = nullptr;
    std::string* nogap_names = nullptr;
    int nogap_capacity = 0;
    int nogap_filled = 0;
    bool nogap_overflow = false;  // a name found the list missing or full
    bool usage_error = false;
    bool input_given = false;
    bool gapless = false;
    bool downmix = false;           // -a
    bool preset_given = false;      // a preset other than a CBR preset; -b then applies none
    bool option_seen = false;       // any argument other than a file name
    bool from_environment = false;  // the words being read come from VIRNOPT
    int user_min_kbps = 0;          // the minimum -b set last (0: none)
    // The option being handled: its spelling for messages ("-q", "--tt"),
    // whether it was given by its letter, and for ARG_WORDS the arguments
    // that follow it and how many of them it used.
    std::string option_name;
    bool as_short = false;
    const char* const* words = nullptr;
    int words_available = 0;
    int words_used = 0;
    help_screen screen = HELP_SCREEN_NONE;  // set by a handler, cleared once printed
};

// An option's argument: the text, and for numbers its value (the integer
// clamped to the int range).
struct option_value {
    const char* text;
    int whole;
    double real;
};

// Sets what the option sets. Returns 0 to go on, -1 after a message when the
// pass fails, -2 after an informational text (printed, or named in
// parse_pass::screen).
typedef int (*option_handler)(parse_pass& p, const option_value& v);

struct option_entry {
    char letter;             // short name, 0 when none
    const char* long_names;  // '|'-separated long names without dashes, or null
    option_arg arg;
    const char* arg_name;  // argument as shown in the help ("<bitrate>")
    option_handler handler;
    option_group group;
    // Help line; '\n' starts a continuation line. "%V" stands for the
    // configuration's current vbr_quality.
    const char* help;
    const char* default_text;  // the default as shown in the help, or null
    int short_help_order;      // position in --help (1 first), 0: not there
    // A second place in the long help (GROUP_HIDDEN: none) with its own line.
    option_group also_group;
    const char* also_help;
};

// The table and its length.
const option_entry* option_table(size_t* count);

// The entry whose long name is name (without regard to case), or null.
const option_entry* find_long_option(const char* name);
// The entry of a short option letter (case matters), or null.
const option_entry* find_short_option(char letter);

// Title of a long-help section.
const char* option_group_title(option_group group);
// True when the section begins a new page of the long help (an empty line
// and, for the paged form, a wait for a key before it).
bool option_group_starts_page(option_group group);

// A usage error for the current option's value: names the option, what it
// takes and the value.
void refuse_option_value(parse_pass& p, const char* value, const char* what);

// Largest --decode-mp3delay, in samples.
constexpr int MAX_DECODER_DELAY = 100000;
