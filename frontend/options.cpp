// SPDX-License-Identifier: BSD-2-Clause
// The option parser: file names, short option groups and long options, each
// looked up in the option table, into the configuration, the front-end
// settings and the ID3 fields; and the words of VIRNOPT.
#include "options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "help.h"
#include "option_table.h"
#include "input.h"
#include "presets_cli.h"
#include "texts.h"

namespace {

constexpr int GO_ON = 0;

// VIRNOPT as read by parse_environment_options, waiting for the next pass,
// which reads its words before its own arguments.
std::string pending_environment;
bool environment_pending = false;
// The words of the last VIRNOPT read. They live on after the pass: the ID3
// fields keep pointers to their option arguments.
std::vector<std::string> environment_words;

// A decimal integer, whole text (blanks around it allowed); values beyond
// int are clamped.
bool read_int(const char* text, int* out) {
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text) return false;
    while (isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0') return false;
    *out = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
    return true;
}

// A finite floating-point number, whole text (blanks around it allowed).
bool read_real(const char* text, double* out) {
    char* end = nullptr;
    double value = strtod(text, &end);
    if (end == text) return false;
    while (isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0' || !std::isfinite(value)) return false;
    *out = value;
    return true;
}

// File names are case-sensitive on this platform: the name as typed is the
// name of the file, so there is no spelling to take from the file system.
void fix_input_name_case(std::string*) {}

// A file name (or "-" when is_dash). Returns -1 when the --nogap list
// cannot take it.
int take_file_name(parse_pass& p, const char* name, bool is_dash) {
    if (p.from_environment) {
        fprintf(stderr, "%s: VIRNOPT holds options only, not the file name '%s'\n", p.program,
                name);
        p.usage_error = true;
        return 0;
    }
    if (is_dash) {
        p.input_given = true;
        if (p.input_name->empty())
            *p.input_name = name;
        else if (p.output_name->empty())
            *p.output_name = name;
        return 0;
    }
    if (p.gapless) {
        if (!p.nogap_names || p.nogap_filled >= p.nogap_capacity) {
            fprintf(stderr,
                    "Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
                    "you have exceeded maximum number of input files for the nogap option\n");
            p.nogap_overflow = true;
            return -1;
        }
        p.nogap_names[p.nogap_filled++] = name;
        p.input_given = true;
    } else if (p.input_name->empty()) {
        *p.input_name = name;
        p.input_given = true;
    } else if (p.output_name->empty()) {
        *p.output_name = name;
    } else {
        fprintf(stderr, "%s: excess arg %s\n", p.program, name);
        p.usage_error = true;
    }
    return 0;
}

// Prints the help screen the last handler asked for, if any.
void print_screen(parse_pass& p) {
    switch (p.screen) {
        case HELP_SCREEN_NONE:
            break;
        case HELP_SCREEN_SHORT:
            print_help(stdout, p.cfg, p.program);
            break;
        case HELP_SCREEN_LONG:
            print_long_help(stdout, p.cfg, p.program, false);
            break;
        case HELP_SCREEN_LONG_PAGED:
            print_long_help(stdout, p.cfg, p.program, true);
            break;
        case HELP_SCREEN_LONG_ON_ERRORS:
            print_long_help(stderr, p.cfg, p.program, false);
            break;
    }
    p.screen = HELP_SCREEN_NONE;
}

// Runs the entry's handler with arg as its argument (when it takes one).
// following and available are the arguments after the option, for
// ARG_WORDS. Sets *used to the number of following arguments consumed.
int run_option(parse_pass& p, const option_entry& e, const char* arg, const char* const* following,
               int available) {
    option_value value{arg, 0, 0.0};
    switch (e.arg) {
        case ARG_INT:
            if (!read_int(arg, &value.whole)) {
                refuse_option_value(p, arg, "a whole number");
                return GO_ON;
            }
            value.real = value.whole;
            break;
        case ARG_FLOAT:
            if (!read_real(arg, &value.real)) {
                refuse_option_value(p, arg, "a number");
                return GO_ON;
            }
            break;
        case ARG_WORDS:
            p.words = following;
            p.words_available = available;
            p.words_used = 0;
            break;
        default:
            break;
    }
    int result = e.handler(p, value);
    print_screen(p);
    return result;
}

// The words of one argument list (file names and options) from first to
// count - 1. Returns GO_ON, or the pass's result when an option ended it.
int read_words(parse_pass& p, int count, char* const* words) {
    for (int i = 0; i < count && !p.usage_error; ++i) {
        const char* arg = words[i];
        if (arg[0] != '-' || arg[1] == '\0') {
            if (take_file_name(p, arg, arg[0] == '-') != 0) return -1;
            continue;
        }
        p.option_seen = true;
        if (arg[1] == '-') {
            const char* name = arg + 2;
            const option_entry* e = find_long_option(name);
            if (!e) {
                fprintf(stderr, "%s: unrecognized option '--%s'\n", p.program, name);
                p.usage_error = true;
                break;
            }
            p.option_name = arg;
            p.as_short = false;
            const char* const* following = words + i + 1;
            int available = count - i - 1;
            int result = run_option(p, *e, available > 0 ? following[0] : "", following, available);
            if (result != GO_ON) return result;
            if (e->arg == ARG_WORDS)
                i += p.words_used;
            else if (e->arg != ARG_NONE && available > 0)
                ++i;
            continue;
        }
        const char* next = i + 1 < count ? words[i + 1] : "";
        for (const char* letter = arg + 1; *letter && !p.usage_error; ++letter) {
            const option_entry* e = find_short_option(*letter);
            if (!e) {
                fprintf(stderr, "%s: unrec option %c\n", p.program, *letter);
                p.usage_error = true;
                break;
            }
            p.option_name = std::string("-") + *letter;
            p.as_short = true;
            const char* rest = letter + 1;
            bool rest_is_argument = *rest != '\0';
            bool takes = e->arg != ARG_NONE;
            int result = run_option(p, *e, rest_is_argument ? rest : next, nullptr, 0);
            if (result != GO_ON) return result;
            if (takes) {
                if (!rest_is_argument && i + 1 < count) ++i;
                break;
            }
        }
    }
    return GO_ON;
}

// The settings every pass starts from.
void start_pass(virn_config* cfg, std::string* input_name, std::string* output_name) {
    frontend.quiet_level = 0;
    frontend.show_histogram = true;
    frontend.decoder_delay = 0;
    frontend.decoder_delay_given = false;
    frontend.no_wave_header = false;
    frontend.input_encoder_delay = -1;
    frontend.input_encoder_padding = -1;
    // Raw input is big-endian and signed unless an option says otherwise.
    frontend.raw_big_endian = 1;
    frontend.raw_signed = 1;
    frontend.user_tag_fields = 0;
    input_name->clear();
    output_name->clear();
    virn_tag_init(cfg);
}

// The words of VIRNOPT, read from the environment pass.
int read_environment_words(parse_pass& p, const std::string& text) {
    std::string problem;
    if (split_option_words(text.c_str(), &environment_words, &problem) != 0) {
        fprintf(stderr, "%s: VIRNOPT: %s\n", p.program, problem.c_str());
        return -1;
    }
    std::vector<char*> words;
    for (std::string& piece : environment_words) words.push_back(&piece[0]);
    p.from_environment = true;
    int result = read_words(p, static_cast<int>(words.size()), words.data());
    p.from_environment = false;
    if (result == -1 || p.usage_error)
        fprintf(stderr, "%s: the error above is in the environment variable VIRNOPT\n", p.program);
    return result;
}

// -V with -B below the preset's minimum: the user's maximum lowers a
// minimum that a preset set; a minimum the user set with -b above the
// maximum is refused.
int reconcile_vbr_range(parse_pass& p) {
    virn_config* cfg = p.cfg;
    int max_kbps = virn_get_vbr_max_kbps(cfg);
    int min_kbps = virn_get_vbr_min_kbps(cfg);
    if (virn_get_rate_mode(cfg) == vbr_off || max_kbps <= 0 || min_kbps <= max_kbps) return GO_ON;
    if (p.user_min_kbps != 0 && p.user_min_kbps == min_kbps) {
        fprintf(stderr, "%s: the minimum bitrate -b %d is above the maximum -B %d\n", p.program,
                min_kbps, max_kbps);
        return -1;
    }
    virn_set_vbr_min_kbps(cfg, max_kbps);
    return GO_ON;
}

}  // namespace

void refuse_option_value(parse_pass& p, const char* value, const char* what) {
    fprintf(stderr, "%s: option '%s' takes %s, not '%s'\n", p.program, p.option_name.c_str(), what,
            value);
    p.usage_error = true;
}

int split_option_words(const char* text, std::vector<std::string>* words, std::string* problem) {
    words->clear();
    std::string word;
    bool in_word = false;
    char quote = 0;  // the open quote, 0 outside quotes
    for (const char* c = text; *c; ++c) {
        if (quote == '\'') {
            if (*c == '\'')
                quote = 0;
            else
                word += *c;
            continue;
        }
        if (*c == '\\') {
            if (c[1] == '\0') {
                *problem = "a backslash at the end escapes nothing";
                return -1;
            }
            word += *++c;
            in_word = true;
            continue;
        }
        if (quote == '"') {
            if (*c == '"')
                quote = 0;
            else
                word += *c;
            continue;
        }
        if (*c == '\'' || *c == '"') {
            quote = *c;
            in_word = true;
        } else if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += *c;
            in_word = true;
        }
    }
    if (quote) {
        *problem = std::string("the quote ") + quote + " is not closed";
        return -1;
    }
    if (in_word) words->push_back(word);
    return 0;
}

int parse_command_line(virn_config* cfg, int argc, char** argv, std::string* input_name,
                       std::string* output_name, std::string* nogap_names, int* nogap_count) {
    parse_pass p;
    p.cfg = cfg;
    p.program = argc > 0 && argv[0] ? argv[0] : "";
    p.input_name = input_name;
    p.output_name = output_name;
    p.nogap_names = nogap_names;
    p.nogap_capacity = nogap_names && nogap_count ? *nogap_count : 0;
    start_pass(cfg, input_name, output_name);

    int result = GO_ON;
    if (environment_pending) {
        environment_pending = false;
        std::string text;
        text.swap(pending_environment);
        result = read_environment_words(p, text);
    }
    if (result == GO_ON && !p.usage_error && argc > 1) result = read_words(p, argc - 1, argv + 1);
    if (result != GO_ON) {
        if (p.nogap_overflow && nogap_count) *nogap_count = -1;
        return result;
    }

    // Only an input name and at most an output name: the "standard" preset.
    // Any option given alongside (VIRNOPT's too) turns it off.
    if (!p.usage_error && p.input_given && argc <= 3 && !p.option_seen &&
        virn_apply_preset(cfg, 0, 0, "standard", p.program) < 0)
        return -1;

    if (p.usage_error || !p.input_given) {
        print_banner(stderr);
        print_short_usage(stderr, p.program);
        return -1;
    }

    bool input_is_stdin = (*input_name)[0] == '-';
    if (input_is_stdin) {
        if (frontend.quiet_level < 1) frontend.quiet_level = 1;
    } else {
        fix_input_name_case(input_name);
    }
    if (output_name->empty() && p.nogap_filled == 0) {
        if (input_is_stdin)
            *output_name = "-";
        else
            *output_name = *input_name + (virn_get_decode_mode(cfg) ? ".wav" : ".mp3");
    }
    if ((*output_name)[0] == '-') virn_set_write_info_tag(cfg, 0);
    if (frontend.kind == INPUT_UNKNOWN) {
        input_kind named = input_kind_from_name(input_name->c_str());
        // Decoding reads MPEG when the name tells no kind (a pipe, a name
        // without a known extension); a .wav or .mp2 name still counts.
        if (virn_get_decode_mode(cfg) && named == INPUT_UNKNOWN) named = INPUT_MP3;
        frontend.kind = named;
    }
    virn_set_channel_count(cfg, p.downmix ? 2 : virn_get_stereo_mode(cfg) == MONO ? 1 : 2);

    int cbr = virn_get_cbr_kbps(cfg);
    if (virn_get_free_format(cfg) && (cbr < 8 || cbr > 640)) {
        fprintf(stderr,
                "For free format, specify a bitrate between 8 and 640 kbps\n"
                "with the -b <bitrate> option\n");
        return -1;
    }
    if (reconcile_vbr_range(p) != GO_ON) return -1;
    if (nogap_count) *nogap_count = p.nogap_filled;
    return 0;
}

void parse_environment_options(virn_config*, std::string*, std::string*) {
    const char* text = getenv("VIRNOPT");
    environment_pending = text && *text;
    pending_environment = environment_pending ? text : "";
}
