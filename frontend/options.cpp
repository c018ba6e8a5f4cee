// The option parser: file names, short option groups and long options into
// the configuration, the front-end settings and the ID3 fields.
#include "options.h"

#include <strings.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "help.h"
#include "pcm_input.h"
#include "platform.h"
#include "presets_cli.h"

namespace {

// State of one pass over an argument list.
struct parse_pass {
    virn_config* cfg;
    const char* program;
    std::string* input_name;
    std::string* output_name;
    std::string* nogap_names;
    int nogap_capacity;
    int nogap_filled = 0;
    bool usage_error = false;
    bool input_given = false;
    bool gapless = false;
    bool downmix = false;       // -a
    bool preset_given = false;  // a preset other than a CBR preset; -b then applies none
    bool option_seen = false;   // any argument other than a file name
};

// Result of one option: go on, or end the pass with this value.
constexpr int GO_ON = 0;

// Decimal integer with lenient conversion: leading blanks and digits, no
// number reads as 0; values beyond int are clamped.
int lenient_int(const char* text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Floating-point number with lenient conversion. Texts that are not finite
// numbers ("nan", "inf", overflowing exponents) read as 0 like any other
// non-number, so that no setting receives a value nothing can compute with.
double lenient_float(const char* text) {
    double value = strtod(text, nullptr);
    return std::isfinite(value) ? value : 0.0;
}

// For 32-bit float fields.
float to_float(double value) {
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(value);
}

// Truncation toward zero, clamped to the int range.
int trunc_to_int(double value) {
    if (!(value > static_cast<double>(INT_MIN))) return std::isnan(value) ? 0 : INT_MIN;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(value);
}

// kHz (or Hz at 1000 and above) to a supported output rate, or 0 (chosen
// by resolution) after a message.
int resample_rate(double value) {
    if (value >= 1000) value /= 1000;
    int whole = value > -1000 && value < 1000 ? static_cast<int>(value) : 0;
    switch (whole) {
        case 8:
            return 8000;
        case 11:
            return 11025;
        case 12:
            return 12000;
        case 16:
            return 16000;
        case 22:
            return 22050;
        case 24:
            return 24000;
        case 32:
            return 32000;
        case 44:
            return 44100;
        case 48:
            return 48000;
        default:
            fprintf(stderr, "Illegal resample frequency: %.3f kHz\n", value);
            return 0;
    }
}

// File names are case-sensitive on this platform: the name as typed is the
// name of the file, so there is no spelling to take from the file system.
void fix_input_name_case(std::string*) {}

// A file name (or "-" when is_dash). Returns -1 when the --nogap list
// cannot take it.
int take_file_name(parse_pass& p, const char* name, bool is_dash) {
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

// Applies a preset by name with fast and cbr off.
int named_preset(parse_pass& p, const char* name) {
    if (virn_apply_preset(p.cfg, 0, 0, name, p.program) < 0) return -1;
    return GO_ON;
}

// The preset named by a deprecated long option ("--phone" for "--preset
// phone"), spelt as the preset table has it; null for other names.
const char* deprecated_alias(const char* name) {
    static const char* const names[] = {"phone", "voice", "radio", "tape", "cd", "studio"};
    for (const char* alias : names)
        if (strcasecmp(name, alias) == 0) return alias;
    return nullptr;
}

// Frequency option in kHz (or Hz from hz_from on) into Hz; refused below
// 0.001 and above 50000.
bool frequency_hz(double x, double hz_from, int* hz) {
    if (x < 0.001 || x > 50000) return false;
    *hz = trunc_to_int(x < hz_from ? x * 1000 + 0.5 : x + 0.5);
    return true;
}

// A gain in dB as a 6-bit quarter-dB field of psy_tuning_bits at shift.
void or_gain_field(virn_config* cfg, double db, int shift) {
    double quarter = std::trunc(db * 4);
    int v = quarter < -32 ? -32 : quarter > 31 ? 31 : static_cast<int>(quarter);
    if (v < 0) v += 64;
    virn_set_psy_tuning(cfg, virn_get_psy_tuning(cfg) | (v << shift));
}

void kz_psytune(virn_config* cfg) {
    virn_set_psy_tuning(cfg, virn_get_psy_tuning(cfg) | 1);
    virn_set_experimental_z(cfg, 1);  // adds one
    virn_set_experimental_x(cfg, 1);
}

void print_genre(int index, const char* name, void*) {
    printf("%3d %s\n", index, name);
}

void set_priority_option(const char* arg) {
    int level = lenient_int(arg);
    if (level >= 4) {
        // Raising the priority needs privileges here; say so only when done.
        if (set_priority(1) == 0) printf("==> Priority set to High.\n");
    } else if (level <= 2) {
        if (set_priority(-1) == 0) printf("==> Priority set to Low.\n");
    }
}

// One long option (the text after the dashes). args[0] is the option's
// argument (empty when there is none); *used receives how many of the
// following arguments it consumed. Returns GO_ON, -1 or -2.
int long_option(parse_pass& p, const char* name, const char* const* args, int available,
                int* used) {
    virn_config* cfg = p.cfg;
    const char* arg = available > 0 ? args[0] : "";
    auto is = [name](const char* option) { return strcasecmp(name, option) == 0; };
    auto takes = [&]() { *used = 1; };

    if (is("resample")) {
        takes();
        virn_set_output_rate(cfg, resample_rate(lenient_float(arg)));
    } else if (is("vbr-old")) {
        virn_set_rate_mode(cfg, vbr_rh);
    } else if (is("vbr-new") || is("vbr-mtrh")) {
        virn_set_rate_mode(cfg, vbr_mtrh);
    } else if (is("cbr")) {
        virn_set_rate_mode(cfg, vbr_off);
    } else if (is("kestrel")) {
        virn_set_preset(cfg, 1000);
    } else if (is("tune")) {
        takes();
        virn_set_tune(cfg, to_float(lenient_float(arg)));
    } else if (is("abr")) {
        takes();
        if (named_preset(p, arg) < 0) return -1;
    } else if (is("bitwidth")) {
        takes();
        frontend.raw_bit_width = lenient_int(arg);
    } else if (is("signed")) {
        frontend.raw_signed = 1;
    } else if (is("unsigned")) {
        frontend.raw_signed = 0;
    } else if (is("little-endian")) {
        frontend.raw_big_endian = 0;
    } else if (is("big-endian")) {
        frontend.raw_big_endian = 1;
    } else if (is("mp1input")) {
        frontend.kind = INPUT_MP1;
    } else if (is("mp2input")) {
        frontend.kind = INPUT_MP2;
    } else if (is("mp3input")) {
        frontend.kind = INPUT_MP3;
    } else if (is("ogginput")) {
        fprintf(stderr, "Error: VIRN not compiled with Vorbis support\n");
        return -1;
    } else if (is("ogg")) {
        fprintf(stderr, "Error: VIRN not compiled with Vorbis Encoder support\n");
        return -1;
    } else if (const char* alias = deprecated_alias(name)) {
        if (named_preset(p, alias) < 0) return -1;
        fprintf(stderr, "Warning: --%s is deprecated, use --preset %s instead!", alias, alias);
        p.preset_given = true;
    } else if (is("noshort")) {
        virn_set_no_short_blocks(cfg, 1);
    } else if (is("short")) {
        virn_set_no_short_blocks(cfg, 0);
    } else if (is("allshort")) {
        virn_set_force_short_blocks(cfg, 1);
    } else if (is("decode")) {
        virn_set_decode_mode(cfg, 1);
    } else if (is("decode-mp3delay")) {
        takes();
        frontend.decoder_delay = lenient_int(arg);
        frontend.decoder_delay_given = true;
    } else if (is("noath")) {
        virn_set_no_ath(cfg, 1);
    } else if (is("nores")) {
        virn_set_no_reservoir(cfg, 1);
        virn_set_padding_mode(cfg, 0);
    } else if (is("strictly-enforce-ISO")) {
        virn_set_strict_iso(cfg, 1);
    } else if (is("athonly")) {
        virn_set_ath_only(cfg, 1);
    } else if (is("athlower")) {
        takes();
        virn_set_ath_lower(cfg, to_float(lenient_float(arg)));
    } else if (is("athtype")) {
        takes();
        virn_set_ath_type(cfg, lenient_int(arg));
    } else if (is("athaa-type")) {
        takes();
        virn_set_athaa_type(cfg, lenient_int(arg));
    } else if (is("athaa-loudapprox")) {
        takes();
        virn_set_athaa_loudness(cfg, lenient_int(arg));
    } else if (is("athaa-sensitivity")) {
        takes();
        virn_set_athaa_sensitivity(cfg, to_float(lenient_float(arg)));
    } else if (is("scale")) {
        takes();
        virn_set_scale(cfg, to_float(lenient_float(arg)));
    } else if (is("noasm")) {
        // The optimised routines follow the processor probes alone.
        takes();
    } else if (is("scale-l")) {
        takes();
        virn_set_scale_left(cfg, to_float(lenient_float(arg)));
    } else if (is("scale-r")) {
        takes();
        virn_set_scale_right(cfg, to_float(lenient_float(arg)));
    } else if (is("freeformat")) {
        virn_set_free_format(cfg, 1);
    } else if (is("athshort")) {
        virn_set_ath_only_short(cfg, 1);
    } else if (is("nohist")) {
        frontend.show_histogram = false;
    } else if (is("priority")) {
        takes();
        set_priority_option(arg);
    } else if (is("tt")) {
        takes();
        virn_tag_set_title(cfg, arg);
    } else if (is("ta")) {
        takes();
        virn_tag_set_artist(cfg, arg);
    } else if (is("tl")) {
        takes();
        virn_tag_set_album(cfg, arg);
    } else if (is("ty")) {
        takes();
        virn_tag_set_year(cfg, arg);
    } else if (is("tc")) {
        takes();
        virn_tag_set_comment(cfg, arg);
    } else if (is("tn")) {
        takes();
        virn_tag_set_track(cfg, arg);
    } else if (is("tg")) {
        takes();
        if (virn_tag_set_genre(cfg, arg) != 0) {
            fprintf(stderr, "Unknown genre: %s.  Specify genre name or number\n", arg);
            return -1;
        }
    } else if (is("add-id3v2")) {
        virn_tag_add_v2(cfg);
    } else if (is("id3v1-only")) {
        virn_tag_v1_only(cfg);
    } else if (is("id3v2-only")) {
        virn_tag_v2_only(cfg);
    } else if (is("space-id3v1")) {
        virn_tag_space_v1(cfg);
    } else if (is("pad-id3v2")) {
        virn_tag_pad_v2(cfg);
    } else if (is("genre-list")) {
        virn_tag_genre_list(print_genre, nullptr);
        return -2;
    } else if (is("lowpass")) {
        takes();
        int hz = 0;
        if (!frequency_hz(lenient_float(arg), 50, &hz)) {
            fprintf(stderr, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n");
            return -1;
        }
        virn_set_lowpass_hz(cfg, hz);
    } else if (is("lowpass-width") || is("highpass-width")) {
        takes();
        bool low = is("lowpass-width");
        double width = lenient_float(arg) * 1000 + 0.5;
        if (width < 0) {
            fprintf(stderr,
                    low ? "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"
                        : "Must specify highpass width with --highpass-width freq, freq >= 0 "
                          "kHz\n");
            return -1;
        }
        if (low)
            virn_set_lowpass_width_hz(cfg, trunc_to_int(width));
        else
            virn_set_highpass_width_hz(cfg, trunc_to_int(width));
    } else if (is("highpass")) {
        takes();
        int hz = 0;
        if (!frequency_hz(lenient_float(arg), 16, &hz)) {
            fprintf(stderr, "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n");
            return -1;
        }
        virn_set_highpass_hz(cfg, hz);
    } else if (is("cwlimit")) {
        takes();
        double x = lenient_float(arg);
        int hz = trunc_to_int(x <= 50 ? x * 1000 : x);
        if (hz <= 0) {
            fprintf(stderr, "Must specify cwlimit with --cwlimit freq, freq >= 0.001 kHz\n");
            return -1;
        }
        virn_set_tonality_limit(cfg, hz);
    } else if (is("comp")) {
        takes();
        double ratio = lenient_float(arg);
        if (ratio < 1.0) {
            fprintf(stderr, "Must specify compression ratio >= 1.0\n");
            return -1;
        }
        virn_set_target_ratio(cfg, to_float(ratio));
    } else if (is("notemp")) {
        virn_set_temporal_masking(cfg, 0);
    } else if (is("interch")) {
        takes();
        virn_set_interchannel_ratio(cfg, to_float(lenient_float(arg)));  // refusal is silent
    } else if (is("temporal-masking")) {
        takes();
        virn_set_temporal_masking(cfg, lenient_int(arg));
    } else if (is("kzpsytune")) {
        kz_psytune(cfg);
    } else if (is("kzsafejoint")) {
        virn_set_psy_tuning(cfg, virn_get_psy_tuning(cfg) | 2);
    } else if (is("kzmsfix")) {
        takes();
        virn_set_ms_fix(cfg, lenient_float(arg));
    } else if (is("kz-bass")) {
        takes();
        or_gain_field(cfg, lenient_float(arg), 2);
    } else if (is("kz-alto")) {
        takes();
        or_gain_field(cfg, lenient_float(arg), 8);
    } else if (is("kz-treble")) {
        takes();
        or_gain_field(cfg, lenient_float(arg), 14);
    } else if (is("kz-sfb21")) {
        takes();
        or_gain_field(cfg, lenient_float(arg), 20);
    } else if (is("kzpsytune2")) {
        takes();
        // The file only has to be readable; its content is not used.
        FILE* file = fopen(arg, "r");
        if (!file) {
            fprintf(stderr, "kzpsytune2 : error opening %s\n", arg);
            exit(3);
        }
        fclose(file);
        kz_psytune(cfg);
    } else if (is("quiet") || is("silent")) {
        frontend.quiet_level = 10;
    } else if (is("brief")) {
        frontend.quiet_level = -5;
    } else if (is("verbose")) {
        frontend.quiet_level = -10;
    } else if (is("version") || is("license")) {
        print_license(stdout);
        return -2;
    } else if (is("help") || is("usage")) {
        print_help(stdout, cfg, p.program);
        return -2;
    } else if (is("longhelp")) {
        print_long_help(stdout, cfg, p.program, false);
        return -2;
    } else if (is("?")) {
        print_long_help(stdout, cfg, p.program, true);
        return -2;
    } else if (is("preset") || is("alt-preset")) {
        int fast = 0, cbr = 0, n = 0;
        for (; n < available; ++n) {
            if (strcmp(args[n], "fast") == 0)
                fast = 1;
            else if (strcmp(args[n], "cbr") == 0)
                cbr = 1;
            else
                break;
        }
        const char* preset = n < available ? args[n++] : "";
        *used = n;
        if (virn_apply_preset(cfg, fast, cbr, preset, p.program) < 0) return -1;
        if (!cbr) p.preset_given = true;
    } else if (is("disptime")) {
        takes();
        frontend.progress_interval = to_float(lenient_float(arg));
    } else if (is("nogapout")) {
        takes();
        *p.output_name = arg;
    } else if (is("nogap")) {
        p.gapless = true;
    } else {
        fprintf(stderr, "%s: unrec option --%s\n", p.program, name);
    }
    return GO_ON;
}

// Short option letter with its argument. Sets *used when it consumed the
// argument. Returns GO_ON or -1.
int short_option(parse_pass& p, char letter, const char* arg, bool* used) {
    virn_config* cfg = p.cfg;
    switch (letter) {
        case '?':
            print_long_help(stderr, cfg, p.program, false);
            return -1;
        case 'B':
            *used = true;
            virn_set_vbr_max_kbps(cfg, lenient_int(arg));
            break;
        case 'F':
            virn_set_vbr_strict_min(cfg, 1);
            break;
        case 'S':
            frontend.quiet_level = 1;
            break;
        case 'V': {
            *used = true;
            int quality = lenient_int(arg);
            quality = quality < 0 ? 0 : quality > 9 ? 9 : quality;
            if (virn_get_rate_mode(cfg) == vbr_off) virn_set_rate_mode(cfg, vbr_rh);
            virn_set_vbr_quality(cfg, quality);
            const char* preset = quality <= 1   ? "extreme"
                                 : quality <= 3 ? "standard"
                                 : quality <= 5 ? "medium"
                                                : nullptr;
            if (preset && named_preset(p, preset) < 0) return -1;
            p.preset_given = true;
            break;
        }
        case 'X':
            *used = true;
            virn_set_experimental_x(cfg, lenient_int(arg));
            break;
        case 'Y':
            virn_set_experimental_y(cfg, 1);
            break;
        case 'a':
            p.downmix = true;
            virn_set_stereo_mode(cfg, MONO);
            break;
        case 'b':
            *used = true;
            virn_set_cbr_kbps(cfg, lenient_int(arg));
            if (!p.preset_given && !virn_get_free_format(cfg) &&
                virn_apply_preset(cfg, 0, 1, arg, p.program) < 0)
                return -1;
            virn_set_vbr_min_kbps(cfg, virn_get_cbr_kbps(cfg));
            break;
        case 'c':
            virn_set_copy_bit(cfg, 1);
            break;
        case 'd':
            fprintf(stderr, "WARNING: -d is obsolete.\n");
            break;
        case 'e':
            *used = true;
            switch (arg[0]) {
                case 'n':
                    virn_set_emphasis(cfg, 0);
                    break;
                case '5':
                    virn_set_emphasis(cfg, 1);
                    break;
                case 'c':
                    virn_set_emphasis(cfg, 3);
                    break;
                default:
                    fprintf(stderr, "%s: -e emp must be n/5/c not %s\n", p.program, arg);
                    p.usage_error = true;
                    break;
            }
            break;
        case 'f':
            virn_set_quality_level(cfg, 7);
            break;
        case 'h':
            virn_set_quality_level(cfg, 2);
            break;
        case 'k':
            virn_set_lowpass_hz(cfg, -1);
            virn_set_highpass_hz(cfg, -1);
            break;
        case 'm':
            *used = true;
            switch (arg[0]) {
                case 's':
                    virn_set_stereo_mode(cfg, STEREO);
                    break;
                case 'd':
                    virn_set_stereo_mode(cfg, DUAL_CHANNEL);
                    fprintf(stderr,
                            "%s: dual channel is not supported yet, the result (perhaps "
                            "stereo)\n  may not be what you expect\n",
                            p.program);
                    break;
                case 'j':
                    virn_set_stereo_mode(cfg, JOINT_STEREO);
                    break;
                case 'f':
                    virn_set_force_mid_side(cfg, 1);
                    virn_set_stereo_mode(cfg, JOINT_STEREO);
                    break;
                case 'm':
                    virn_set_stereo_mode(cfg, MONO);
                    break;
                case 'a':
                    virn_set_auto_mid_side(cfg, 1);
                    break;
                default:
                    fprintf(stderr, "%s: -m mode must be s/d/j/f/m not %s\n", p.program, arg);
                    p.usage_error = true;
                    break;
            }
            break;
        case 'o':
            virn_set_original(cfg, 0);
            break;
        case 'p':
            virn_set_crc(cfg, 1);
            break;
        case 'q': {
            *used = true;
            int quality = lenient_int(arg);
            virn_set_quality_level(cfg, quality < 0 ? 0 : quality > 9 ? 9 : quality);
            break;
        }
        case 'r':
            frontend.kind = INPUT_RAW;
            break;
        case 's': {
            *used = true;
            double rate = lenient_float(arg);
            virn_set_input_rate(cfg, trunc_to_int(rate <= 192 ? rate * 1000 + 0.5 : rate + 0.5));
            break;
        }
        case 't':
            virn_set_write_info_tag(cfg, 0);
            frontend.no_wave_header = true;
            break;
        case 'v':
            if (virn_get_rate_mode(cfg) == vbr_off) virn_set_rate_mode(cfg, vbr_rh);
            break;
        case 'x':
            frontend.swap_input_bytes = true;
            break;
        default:
            fprintf(stderr, "%s: unrec option %c\n", p.program, letter);
            p.usage_error = true;
            break;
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
    input_name->clear();
    output_name->clear();
    virn_tag_init(cfg);
}

}  // namespace

int parse_command_line(virn_config* cfg, int argc, char** argv, std::string* input_name,
                       std::string* output_name, std::string* nogap_names, int* nogap_count) {
    parse_pass p{cfg,         argc > 0 && argv[0] ? argv[0] : "",           input_name, output_name,
                 nogap_names, nogap_names && nogap_count ? *nogap_count : 0};
    start_pass(cfg, input_name, output_name);

    for (int i = 1; i < argc && !p.usage_error; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') {
            if (take_file_name(p, arg, arg[0] == '-') != 0) {
                if (nogap_count) *nogap_count = -1;
                return -1;
            }
            continue;
        }
        p.option_seen = true;
        if (arg[1] == '-') {
            int used = 0;
            int result = long_option(p, arg + 2, argv + i + 1, argc - i - 1, &used);
            if (result != GO_ON) return result;
            i += used;
            continue;
        }
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        for (const char* letter = arg + 1; *letter; ++letter) {
            const char* rest = letter + 1;
            bool rest_is_argument = *rest != '\0';
            bool used = false;
            int result = short_option(p, *letter, rest_is_argument ? rest : next, &used);
            if (result != GO_ON) return result;
            if (used) {
                if (!rest_is_argument) ++i;
                break;
            }
        }
    }

    // Only an input name and at most an output name: the "standard" preset.
    // Any option given alongside turns it off.
    if (p.input_given && argc <= 3 && !p.option_seen &&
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
    if (frontend.kind == INPUT_UNKNOWN) frontend.kind = input_kind_from_name(input_name->c_str());
    virn_set_channel_count(cfg, p.downmix ? 2 : virn_get_stereo_mode(cfg) == MONO ? 1 : 2);

    int cbr = virn_get_cbr_kbps(cfg);
    if (virn_get_free_format(cfg) && (cbr < 8 || cbr > 640)) {
        fprintf(stderr,
                "For free format, specify a bitrate between 8 and 640 kbps\n"
                "with the -b <bitrate> option\n");
        return -1;
    }
    if (nogap_count) *nogap_count = p.nogap_filled;
    return 0;
}

// Program name shown in the messages of the VIRNOPT pass.
static const char env_program_name[] = "envopt";

// Options from VIRNOPT, cut at every single space (two spaces in a row give
// an empty argument). The pass's result is ignored: what it set stays in the
// configuration and the settings a pass does not reset.
void parse_environment_options(virn_config* cfg, std::string* input_name,
                               std::string* output_name) {
    const char* text = getenv("VIRNOPT");
    if (!text || !*text) return;
    std::vector<std::string> pieces(1);
    for (const char* c = text; *c; ++c) {
        if (*c == ' ')
            pieces.emplace_back();
        else
            pieces.back() += *c;
    }
    std::vector<char*> args;
    args.push_back(const_cast<char*>(env_program_name));
    for (std::string& piece : pieces) args.push_back(&piece[0]);
    args.push_back(nullptr);
    parse_command_line(cfg, static_cast<int>(args.size()) - 1, args.data(), input_name, output_name,
                       nullptr, nullptr);
}
