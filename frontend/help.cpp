// SPDX-License-Identifier: BSD-2-Clause
#include "help.h"

#include <cstring>
#include <string>

#include "frontend.h"
#include "option_table.h"
#include "texts.h"

namespace {

// Opening shared by print_help and print_long_help. It ends with the "OPTIONS:" line, so whatever
// the caller prints next stands directly below it. The man page has its own synopsis.
void print_usage_head(FILE* out, const char* program_name) {
    // This text is a printf format: its two %s take program_name twice, and a literal percent sign
    // added here would have to be doubled.
    fprintf(out,
            "usage: %s [options] <infile> [outfile]\n\n"
            "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
            "RECOMMENDED:\n"
            "    %s -h input.wav output.mp3\n\n"
            "    Only file names, no option: VBR with --preset standard (about\n"
            "    190 kbit/s). Any option turns that off and the defaults below apply.\n\n"
            "OPTIONS:\n",
            program_name, program_name);
}

// The empty line between two pages of the long help; for the paging form
// also the wait for a key.
void section_break(FILE* out, bool pause) {
    fprintf(out, "\n");
    if (!pause) return;
    // out may be buffered, so without the flush the wait could begin before the page is visible.
    fflush(out);
    // One character ends the wait. On a terminal that delivers whole lines, plain Enter turns one
    // page, while further characters typed before it stay in stdin and answer the next breaks. At
    // the end of input getchar returns at once, so the help runs through.
    getchar();
}

// The option's names as the help shows them: "-?, --?", "--quiet, --silent",
// then the argument.
std::string option_names(const option_entry& e) {
    std::string names;
    // A zero letter means that the option has no short form.
    if (e.letter) names = std::string("-") + e.letter;
    if (e.long_names) {
        // Splits the names at '|' without changing the table's string. For "quiet|silent" the
        // first pass copies the 5 characters before the bar and moves at past it; the second finds
        // no bar, copies the rest and stops. Options without long names need a null pointer here:
        // an empty string would still add a bare "--".
        for (const char* at = e.long_names;;) {
            const char* end = strchr(at, '|');
            if (!names.empty()) names += ", ";
            names += "--";
            names.append(at, end ? static_cast<size_t>(end - at) : strlen(at));
            if (!end) break;
            at = end + 1;
        }
    }
    if (e.arg_name) names += std::string(" ") + e.arg_name;
    return names;
}

// The default as shown: "%V" is the configuration's current vbr_quality.
std::string default_text(const option_entry& e, const virn_config* cfg) {
    // An empty result tells print_option and print_man_page to show no default at all.
    if (!e.default_text) return "";
    // The marker counts only when it is the whole text; inside a longer default it would be
    // printed as it stands.
    if (strcmp(e.default_text, "%V") == 0) return std::to_string(virn_get_vbr_quality(cfg));
    return e.default_text;
}

constexpr size_t HELP_COLUMN = 20;  // where the help lines start
constexpr size_t HELP_WIDTH = 79;   // the last column a help line may reach

// One option of the help: names, then the help lines at HELP_COLUMN (below
// the names when they reach it), the default last.
void print_option(FILE* out, const option_entry& e, const char* help, const virn_config* cfg) {
    std::string left = "    " + option_names(e);
    // The +1 keeps at least one blank between names and help. With the 4 blanks of indentation,
    // names of 15 characters still share the line (19 + 1 = 20), while names of 16 push the help
    // to the next line.
    if (left.size() + 1 > HELP_COLUMN)
        left += "\n" + std::string(HELP_COLUMN, ' ');
    else
        left.resize(HELP_COLUMN, ' ');
    std::string text = help;
    std::string shown_default = default_text(e, cfg);
    // Compares pointers, not text: the default goes with the entry's main help and is left out
    // when also_help is passed. A caller must therefore hand over the table's own pointer, as a
    // copy of the string would lose the default.
    if (!shown_default.empty() && help == e.help) {
        std::string note = "(default " + shown_default + ")";
        size_t last_line = text.rfind('\n');
        // Only the last help line matters for the fit; without a line break, that is the whole
        // text.
        size_t last_length = text.size() - (last_line == std::string::npos ? 0 : last_line + 1);
        // The 1 is the blank before the note. "(default 4)" has 11 characters, so after a last
        // line of 47 it ends exactly at column 79 (20 + 47 + 1 + 11) and stays there; after 48 it
        // gets a line of its own.
        if (HELP_COLUMN + last_length + 1 + note.size() <= HELP_WIDTH)
            text += " " + note;
        else
            text += "\n" + note;
    }
    // Done after the default is added, so that a note on its own line is indented too. The first
    // line needs no blanks, because left already ends at HELP_COLUMN.
    std::string indented;
    for (char c : text) {
        indented += c;
        if (c == '\n') indented += std::string(HELP_COLUMN, ' ');
    }
    fprintf(out, "%s%s\n", left.c_str(), indented.c_str());
}

// Every option of a section of the long help, in table order: those that
// belong to it and those shown there a second time.
void print_group(FILE* out, option_group group, const virn_config* cfg) {
    size_t count = 0;
    const option_entry* table = option_table(&count);
    fprintf(out, "  %s:\n", option_group_title(group));
    for (size_t i = 0; i < count; ++i) {
        if (table[i].group == group) print_option(out, table[i], table[i].help, cfg);
        // Matching also_group is not enough: an entry without also_help has no text for a second
        // showing and is passed over.
        if (table[i].also_group == group && table[i].also_help)
            print_option(out, table[i], table[i].also_help, cfg);
    }
}

// Text for a roff text line: backslashes and minus signs escaped, a leading
// control character neutralised.
std::string roff(const std::string& text) {
    // Works on one line of plain text. Only the very first character is checked for a control
    // character, so text with line breaks has to be split before, as print_roff_lines does.
    // Escaping twice would spoil the result, since the backslashes added here would be escaped
    // again.
    std::string out;
    // roff reads a line starting with a dot or an apostrophe as a request; the zero-width \& in
    // front makes it ordinary text.
    if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out = "\\&";
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// The option's names in bold and its argument in italics, for .TP.
std::string roff_names(const option_entry& e) {
    std::string names;
    // The font codes are added outside roff(), which would otherwise escape their backslashes.
    // Each name gets its own pair, so the commas between names stay in the roman font: \fB\-q\fR,
    // \fB\-\-quiet\fR.
    auto add = [&names](const std::string& name) {
        if (!names.empty()) names += ", ";
        names += "\\fB" + roff(name) + "\\fR";
    };
    if (e.letter) add(std::string("-") + e.letter);
    if (e.long_names) {
        for (const char* at = e.long_names;;) {
            const char* end = strchr(at, '|');
            add("--" + std::string(at, end ? static_cast<size_t>(end - at) : strlen(at)));
            if (!end) break;
            at = end + 1;
        }
    }
    if (e.arg_name) {
        std::string arg;
        // Italics already mark the argument, so the angle brackets go, wherever they stand: "<n>"
        // becomes \fIn\fR.
        for (const char* c = e.arg_name; *c; ++c)
            if (*c != '<' && *c != '>') arg += *c;
        names += " \\fI" + roff(arg) + "\\fR";
    }
    return names;
}

// Help lines for roff: one output line each, joined by line breaks.
void print_roff_lines(FILE* out, const char* text) {
    std::string line;
    // The loop has no end condition because the terminating zero must still print the last line
    // before the break. "a\nb" gives the lines "a", ".br" and "b", with no .br after the last one.
    for (const char* c = text;; ++c) {
        if (*c == '\n' || *c == '\0') {
            // Escaping line by line protects a leading dot on every help line, not just on the
            // first.
            fprintf(out, "%s\n", roff(line).c_str());
            line.clear();
            if (*c == '\0') break;
            fputs(".br\n", out);
        } else {
            line += *c;
        }
    }
}

}  // namespace

void print_help(FILE* out, const virn_config* cfg, const char* program_name) {
    print_banner(out);
    print_usage_head(out, program_name);
    size_t count = 0;
    const option_entry* table = option_table(&count);
    // Searches the whole table for order 1, then 2, and so on, and stops at the first number no
    // entry has. The orders must thus run from 1 without a gap: with 1, 2 and 4 the last would not
    // be shown. An entry of order 0 stays out of the short help.
    for (int order = 1;; ++order) {
        const option_entry* found = nullptr;
        // The search does not stop at a match, so of two entries with the same order only the
        // later one is printed.
        for (size_t i = 0; i < count; ++i)
            if (table[i].short_help_order == order) found = &table[i];
        if (!found) break;
        print_option(out, *found, found->help, cfg);
    }
    fputs("\n", out);
}

void print_long_help(FILE* out, const virn_config* cfg, const char* program_name, bool pause) {
    print_banner(out);
    print_usage_head(out, program_name);
    // Relies on the groups being numbered from 0 without gaps, with GROUP_COUNT one past the last;
    // print_man_page does the same.
    for (int g = 0; g < GROUP_COUNT; ++g) {
        option_group group = static_cast<option_group>(g);
        // The first group follows the usage text directly, with neither an empty line nor a wait.
        if (g > 0) {
            if (option_group_starts_page(group))
                section_break(out, pause);
            else
                fputs("\n", out);
        }
        print_group(out, group, cfg);
        if (group == GROUP_ID3)
            fputs(
                "    A version 2 tag is added only when a field does not fit into a\n"
                "    version 1 tag, or with --add-id3v2, --id3v2-only, --ti or --pad-id3v2.\n",
                out);
    }
    // The bitrate table is a page of its own, and there is no wait after it.
    section_break(out, pause);
    show_bitrate_table(out);
}

void print_man_page(FILE* out) {
    // A configuration of its own makes the page show the library's initial values, independent of
    // options given in this run. It has to live until the option loop is done, because
    // default_text reads from it.
    virn_config* cfg = virn_create();  // for the defaults shown
    // The fixed text here is already written in roff, with its escapes typed by hand; only the
    // version string goes through roff().
    fprintf(out,
            ".TH VIRN 1 \"\" \"virn %s\" \"User Commands\"\n"
            ".SH NAME\n"
            "virn \\- MPEG audio Layer III encoder and MPEG audio decoder\n"
            ".SH SYNOPSIS\n"
            ".B virn\n"
            "[\\fIoptions\\fR] \\fIinfile\\fR [\\fIoutfile\\fR]\n"
            ".br\n"
            ".B virn\n"
            "[\\fIoptions\\fR] \\fB\\-\\-nogap\\fR \\fIfile\\fR ...\n"
            ".br\n"
            ".B virn \\-\\-decode\n"
            "[\\fIoptions\\fR] \\fIinfile\\fR [\\fIoutfile\\fR]\n"
            ".SH DESCRIPTION\n"
            ".B virn\n"
            "encodes WAVE, AIFF, raw PCM, FLAC and Ogg Vorbis audio into an MPEG\n"
            "audio Layer III stream, at a constant bitrate (CBR), an average bitrate\n"
            "(ABR) or a variable bitrate (VBR) chosen by a quality. With\n"
            ".B \\-\\-decode\n"
            "it decodes an MPEG audio stream of Layer I, II or III, or a FLAC or Ogg\n"
            "Vorbis file, into a WAVE file.\n"
            ".PP\n"
            "Either name may be \\fB\\-\\fR for standard input or standard output.\n"
            "Without an output name the output is the input name with \\fB.mp3\\fR\n"
            "(\\fB.wav\\fR when decoding) appended. A command line of only an input and\n"
            "an output name encodes with the preset \\fBstandard\\fR.\n"
            "Long options may be written in any case.\n"
            ".SH OPTIONS\n",
            roff(virn_version_long()).c_str());
    size_t count = 0;
    const option_entry* table = option_table(&count);
    for (int g = 0; g < GROUP_COUNT; ++g) {
        option_group group = static_cast<option_group>(g);
        fprintf(out, ".SS \"%s\"\n", option_group_title(group));
        for (size_t i = 0; i < count; ++i) {
            const option_entry& e = table[i];
            // The main help wins if both groups name this section. A null also_help gives null as
            // well, and the entry is then skipped.
            const char* help = e.group == group        ? e.help
                               : e.also_group == group ? e.also_help
                                                       : nullptr;
            if (!help) continue;
            // .TP takes the next output line as its tag, so all names and the argument must stay
            // on that one line.
            fprintf(out, ".TP\n%s\n", roff_names(e).c_str());
            print_roff_lines(out, help);
            std::string shown = default_text(e, cfg);
            // As in print_option, the default accompanies the main help only. The .br keeps it
            // from being joined to the last help line.
            if (help == e.help && !shown.empty())
                fprintf(out, ".br\nDefault: %s.\n", roff(shown).c_str());
        }
    }
    // Written with fputs, so percent signs need no doubling here, unlike in the fprintf texts
    // above. Minus signs and backslashes still need their roff escapes by hand.
    fputs(
        ".SH ENVIRONMENT\n"
        ".TP\n"
        ".B VIRNOPT\n"
        "Options read before those of the command line, which override them\n"
        "option by option. Words are separated by blanks; single and double quotes\n"
        "group words, and a backslash takes the next character as it is (no other\n"
        "shell syntax applies). VIRNOPT holds options only, no file names. An error\n"
        "in it ends the run like the same error on the command line, and the\n"
        "message says that it comes from VIRNOPT.\n"
        ".SH \"EXIT STATUS\"\n"
        "A run that fails leaves its output file as it was: the output is written\n"
        "to a temporary file beside it and moves into place only when complete\n"
        "(standard output, FIFOs and devices are written directly).\n"
        ".TP\n"
        ".B 0\n"
        "The run ended normally, or a help, version, licence or genre text was\n"
        "printed.\n"
        ".TP\n"
        ".B 1\n"
        "No argument was given; an option or its value was refused (a usage\n"
        "error); the encoder could not be set up; encoding failed; the output could\n"
        "not be written; the input was unreadable or damaged (without\n"
        "\\fB\\-\\-ignore\\-errors\\fR); a \\fB\\-\\-nogap\\fR input is missing, of\n"
        "another format than the first, or gives the same output name as another;\n"
        "or the stream of \\fB\\-\\-decode\\fR changed its sample rate or channel\n"
        "count (the WAVE file of the part before the change is kept).\n"
        ".TP\n"
        ".B 2\n"
        "The input file could not be closed.\n"
        ".TP\n"
        ".B 3\n"
        "The file of \\fB\\-\\-kzpsytune2\\fR could not be opened.\n"
        ".TP\n"
        ".B 254\n"
        "The encoder's memory could not be allocated.\n"
        ".TP\n"
        ".B 255\n"
        "The input and output are the same file (also for any file of\n"
        "\\fB\\-\\-nogap\\fR), the output could not be created, or no MPEG setting\n"
        "fits the sample rate and bitrate (the table of sample rates and bitrates\n"
        "is printed).\n"
        ".PP\n"
        "SIGINT, SIGTERM or SIGHUP removes the unfinished output, and the program\n"
        "then ends by that signal (a shell reports 128 plus its number).\n"
        ".SH FILES\n"
        ".TP\n"
        ".I infile.mp3\n"
        "The output of an encode when no output name is given.\n"
        ".TP\n"
        ".I infile.wav\n"
        "The output of \\fB\\-\\-decode\\fR when no output name is given.\n"
        ".SH EXAMPLES\n"
        "Constant bitrate of 192 kbps:\n"
        ".PP\n"
        ".RS\n"
        "virn \\-b 192 song.wav song.mp3\n"
        ".RE\n"
        ".PP\n"
        "Variable bitrate of quality 2:\n"
        ".PP\n"
        ".RS\n"
        "virn \\-V 2 song.wav song.mp3\n"
        ".RE\n"
        ".PP\n"
        "Decoding to a WAVE file, and from a pipe:\n"
        ".PP\n"
        ".RS\n"
        "virn \\-\\-decode song.mp3 song.wav\n"
        ".br\n"
        "cat song.mp3 | virn \\-\\-decode \\- song.wav\n"
        ".RE\n"
        ".PP\n"
        "A gapless album into the folder out:\n"
        ".PP\n"
        ".RS\n"
        "virn \\-V 2 \\-\\-nogapout out \\-\\-nogap 01.wav 02.wav 03.wav\n"
        ".RE\n"
        ".PP\n"
        "Tags and a cover picture, from a FLAC file:\n"
        ".PP\n"
        ".RS\n"
        "virn \\-V 2 \\-\\-tt \"My Song\" \\-\\-ta \"The Band\" \\-\\-tl \"The Album\" "
        "\\-\\-ty 2024 \\-\\-tn 3/12 \\-\\-ti cover.jpg song.flac song.mp3\n"
        ".RE\n"
        ".SH \"SEE ALSO\"\n"
        ".BR flac (1),\n"
        ".BR oggenc (1)\n",
        out);
    virn_destroy(cfg);
}
