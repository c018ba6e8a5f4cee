// SPDX-License-Identifier: BSD-2-Clause
#include "presets_cli.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "texts.h"

namespace {

// Turns the preset name from the command line into encoder settings. A name is tried in a fixed
// order: the help request, the bitrate aliases, the quality names, and last a leading number taken
// as kbps. Aliases and numbers then share one path, so both pass the same range check before cbr
// and mono are applied. A name that fits nowhere ends in one of two error texts on standard error,
// with the configuration untouched.
struct preset_alias {
    const char* name;
    int kbps;
    bool mono;
};

// Names that stand for an average bitrate (compared exactly).
const preset_alias aliases[] = {
    {"phone", 16, true},    {"phon+", 24, true},  {"lw", 24, true},     {"mw-eu", 24, true},
    {"sw", 24, true},       {"mw-us", 40, true},  {"voice", 56, true},  {"fm", 112, false},
    {"radio", 112, false},  {"tape", 112, false}, {"hifi", 160, false}, {"cd", 192, false},
    {"studio", 256, false},
};

// Leading decimal number of text, 0 when there is none; clamped to the int
// range.
int leading_number(const char* text) {
    // Text after the digits is ignored, so "192k" gives 192. Where long is wider than int, a plain
    // cast could turn 4294967488 into 192; the clamp makes it INT_MAX, which the range check then
    // refuses.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// p is the program name. It is passed five times because the text holds five %s conversions; an
// example line added to the text needs one more argument.
void print_invalid_profile(const char* p) {
    print_banner(stderr);
    fprintf(stderr,
            "Error: You did not enter a valid profile and/or options with --preset\n\n"
            "Available profiles are:\n\n"
            "   <fast>        standard\n"
            "   <fast>        extreme\n"
            "                 insane\n"
            "          <cbr> (ABR Mode) - The ABR Mode is implied. To use it,\n"
            "                             simply specify a bitrate. For example:\n"
            "                             \"--preset 185\" activates this\n"
            "                             preset and uses 185 as an average kbps.\n\n"
            "    Some examples:\n\n"
            " or \"%s --preset fast standard <input file> <output file>\"\n"
            " or \"%s --preset cbr 192 <input file> <output file>\"\n"
            " or \"%s --preset 172 <input file> <output file>\"\n"
            " or \"%s --preset extreme <input file> <output file>\"\n\n"
            "For further information try: \"%s --preset help\"\n",
            p, p, p, p, p);
}

void print_out_of_range(const char* p) {
    print_banner(stderr);
    fprintf(stderr,
            "Error: The bitrate specified is out of the valid range for this preset\n\n"
            "When using this mode you must enter a value between \"32\" and \"320\"\n\n"
            "For further information try: \"%s --preset help\"\n",
            p);
}

}  // namespace

int virn_apply_preset(virn_config* cfg, int fast, int cbr, const char* name,
                      const char* program_name) {
    // With fast or cbr set, "help" falls through: it is neither an alias nor a number, so it ends
    // as 0 kbps in the invalid-profile text.
    if (strcmp(name, "help") == 0 && !fast && !cbr) {
        print_banner(stdout);
        print_preset_help(stdout, program_name);
        return VIRN_ERR_INVALID;
    }

    int alias_kbps = 0;
    bool mono = false;
    for (const preset_alias& a : aliases) {
        if (strcmp(name, a.name) == 0) {
            alias_kbps = a.kbps;
            mono = a.mono;
            break;
        }
    }

    // A code of 0 means that no quality name matched. A match returns at once, so cbr has no
    // effect on these names. With fast, "insane" and "320" stay at 0 and are refused below.
    if (alias_kbps == 0) {
        int code = 0;
        if (strcmp(name, "medium") == 0)
            code = fast ? 1007 : 1006;
        else if (strcmp(name, "standard") == 0)
            code = fast ? 1004 : 1001;
        else if (strcmp(name, "extreme") == 0)
            code = fast ? 1005 : 1002;
        else if (!fast && (strcmp(name, "insane") == 0 || strcmp(name, "320") == 0))
            code = 1003;
        if (code != 0) {
            virn_set_preset(cfg, code);
            return VIRN_OK;
        }
    }

    int kbps = alias_kbps != 0 ? alias_kbps : leading_number(name);
    // No alias or number can be combined with fast: "cd" with fast has 192 kbps here and is still
    // refused.
    if (kbps <= 0 || fast) {
        print_invalid_profile(program_name);
        return VIRN_ERR_INVALID;
    }
    if (kbps < 8 || kbps > 320) {
        // The text names 32 as the floor; 8 to 320 are accepted.
        print_out_of_range(program_name);
        return VIRN_ERR_INVALID;
    }
    virn_set_preset(cfg, kbps);
    // These follow the preset so that its own choices cannot replace them.
    if (cbr) virn_set_rate_mode(cfg, vbr_off);
    if (mono) virn_set_stereo_mode(cfg, MONO);
    return VIRN_OK;
}
