// SPDX-License-Identifier: BSD-2-Clause
#include "texts.h"

#include <cstring>

#include "virn.h"

// Writes the front end's fixed messages with fprintf straight to the caller's stream; results are
// not checked, so a failed write goes unreported. The functions keep no state and can be called in
// any order. The banner is laid out from the lengths of the version and address strings, and the
// licence notice starts by calling it. The two usage texts only insert the program name.
void print_banner(FILE* out) {
    const char* version = virn_version_long();
    const char* address = virn_project_address();
    // Both lengths are int because the "*" width in the format takes an int. strlen needs non-null
    // strings here.
    int version_length = static_cast<int>(strlen(version));
    // The 16 below counts the fixed characters of the one-line form: 13 for "VIRN version ", 2 for
    // " (" and 1 for ")". With lengths 30 and 40 the line would take 86 columns, so the address
    // moves down behind 78 - 40 = 38 spaces, and its 42 characters with parentheses end in column
    // 80. A total of exactly 80 stays on one line. An address over 78 characters also does, which
    // keeps the width from going negative.
    int address_length = static_cast<int>(strlen(address));
    // A line that would pass column 80 puts the address on its own line,
    // ending in column 80.
    if (version_length + address_length + 16 > 80 && address_length + 2 <= 80)
        fprintf(out, "VIRN version %s\n%*s(%s)\n\n", version, 78 - address_length, "", address);
    else
        fprintf(out, "VIRN version %s (%s)\n\n", version, address);
}

void print_short_usage(FILE* out, const char* program_name) {
    const char* p = program_name;
    // Each of the five %s takes one p, so adding or removing a command line here means changing
    // the argument list too.
    fprintf(out,
            "usage: %s [options] <infile> [outfile]\n\n"
            "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
            "Try:\n"
            "     \"%s --help\"           for general usage information\n"
            " or:\n"
            "     \"%s --preset help\"    for information on suggested predefined settings\n"
            " or:\n"
            "     \"%s --longhelp\"\n"
            "  or \"%s -?\"              for a complete options list\n\n",
            p, p, p, p, p);
}

void print_license(FILE* out) {
    // The banner ends with an empty line, which sets the notice apart.
    print_banner(out);
    // The notice is itself the format string, so a percent sign added to it must be written as %%.
    fprintf(out,
            "This encoding library may be built into other programs. A program that\n"
            "uses it should say so in its documentation and keep this notice with the\n"
            "library. The library comes without any warranty, to the extent permitted\n"
            "by law; it is offered in the hope that it is useful.\n\n");
}

// The preset names and bitrates are plain text here, so a changed preset needs a matching edit by
// hand. The three %s in the examples use up the three p arguments.
void print_preset_help(FILE* out, const char* program_name) {
    const char* p = program_name;
    fprintf(out,
            "A preset sets a tested group of options at once: the rate mode and\n"
            "bitrate or VBR quality, the quality level, the lowpass, the stereo mode\n"
            "and tunings of the psychoacoustic model and the quantizer.\n\n"
            "VBR presets:\n\n"
            "   \"--preset standard\"  transparent for most listeners on most music;\n"
            "                        the recommended setting\n\n"
            "   \"--preset extreme\"   for very good hearing and equipment; larger files\n\n"
            "   \"--preset medium\"    a little below standard; smaller files\n\n"
            "CBR preset:\n\n"
            "   \"--preset insane\"    320 kbps throughout, for the rare case where file\n"
            "                        size does not matter at all\n\n"
            "ABR presets:\n\n"
            "   \"--preset <kbps>\"    an average bitrate of <kbps> (8 to 320) with the\n"
            "                        tunings fitted to it; for example \"--preset 185\"\n\n"
            "   \"fast\" before standard, extreme or medium uses the new VBR quantizer:\n"
            "   faster, at a slightly different quality.\n"
            "   \"cbr\" before a bitrate codes that bitrate as a constant bitrate with\n"
            "   the tunings of the average-bitrate preset.\n\n"
            "   Examples:\n"
            "       \"%s --preset fast standard <input file> <output file>\"\n"
            "       \"%s --preset cbr 192 <input file> <output file>\"\n"
            "       \"%s --preset 172 <input file> <output file>\"\n\n"
            "   These names stand for average bitrates:\n"
            "       phone => 16kbps/mono        phon+/lw/mw-eu/sw => 24kbps/mono\n"
            "       mw-us => 40kbps/mono        voice => 56kbps/mono\n"
            "       fm/radio/tape => 112kbps    hifi => 160kbps\n"
            "       cd => 192kbps               studio => 256kbps\n\n",
            p, p, p);
}
