// A compact option parser: the input and output names, the --nogap list and
// the common encoding switches.
#include "options.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "mpeg_input.h"
#include "pcm_input.h"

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
};

void print_help(FILE* out, const char* program) {
    print_banner(out);
    fprintf(out,
            "usage: %s [options] <infile> [outfile]\n\n"
            "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
            "Options:\n"
            "    -b <bitrate>    constant bitrate in kbps (default 128)\n"
            "    -m <mode>       (s)tereo, (j)oint, (f)orced mid/side, (d)ual, (m)ono\n"
            "    -q <0..9>       quality: 0 best and slowest, 9 fastest (default 5)\n"
            "    -h              same as -q 2\n"
            "    -f              same as -q 7\n"
            "    -p              add a CRC to every frame\n"
            "    -t              no Xing/Info header frame\n"
            "    -r              raw PCM input; -s <kHz> its rate, -x swap its bytes,\n"
            "                    --bitwidth <n> its sample width\n"
            "    --resample <kHz> output sample rate\n"
            "    --nogap <files> gapless encoding of several files, --nogapout <dir>\n"
            "    -S, --silent    fewer or no messages\n",
            program);
}

// kHz (or Hz at 1000 and above) to the nearest supported output rate, or 0.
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

// Decode mode: --decode, --decode-mp3delay <samples>. True when name is one
// of them. (-t, which also drops the WAVE header, is a short option.)
bool decode_option(parse_pass& p, const char* name, const char* arg, bool* used) {
    if (strcasecmp(name, "decode") == 0) {
        virn_set_decode_mode(p.cfg, 1);
        return true;
    }
    if (strcasecmp(name, "decode-mp3delay") == 0) {
        *used = true;
        frontend.decoder_delay = atoi(arg);
        frontend.decoder_delay_given = true;
        return true;
    }
    return false;
}

// One long option (text after the dashes) with the following argument.
// Sets *used when it consumed that argument. Returns 0, -1 or -2.
int long_option(parse_pass& p, const char* name, const char* arg, bool* used) {
    virn_config* cfg = p.cfg;
    auto is = [name](const char* option) { return strcasecmp(name, option) == 0; };
    if (is("resample")) {
        *used = true;
        virn_set_output_rate(cfg, resample_rate(atof(arg)));
    } else if (is("bitwidth")) {
        *used = true;
        frontend.raw_bit_width = atoi(arg);
    } else if (is("mp1input")) {
        frontend.kind = INPUT_MP1;
    } else if (is("mp2input")) {
        frontend.kind = INPUT_MP2;
    } else if (is("mp3input")) {
        frontend.kind = INPUT_MP3;
    } else if (decode_option(p, name, arg, used)) {
    } else if (is("nores")) {
        virn_set_no_reservoir(cfg, 1);
        virn_set_padding_mode(cfg, 0);
    } else if (is("strictly-enforce-ISO")) {
        virn_set_strict_iso(cfg, 1);
    } else if (is("quiet") || is("silent")) {
        frontend.quiet_level = 10;
    } else if (is("help") || is("usage") || is("?")) {
        print_help(stdout, p.program);
        return -2;
    } else if (is("nogapout")) {
        *used = true;
        *p.output_name = arg;
    } else if (is("nogap")) {
        p.gapless = true;
    } else {
        fprintf(stderr, "%s: unrec option --%s\n", p.program, name);
    }
    return 0;
}

// Short option letter with its argument. Sets *used when it consumed the
// argument. Returns 0, -1 or -2.
int short_option(parse_pass& p, char letter, const char* arg, bool* used) {
    virn_config* cfg = p.cfg;
    switch (letter) {
        case 'b':
            *used = true;
            virn_set_cbr_kbps(cfg, atoi(arg));
            // The CBR preset of the same name is applied here once presets exist.
            virn_set_vbr_min_kbps(cfg, virn_get_cbr_kbps(cfg));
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
        case 'q': {
            *used = true;
            int quality = atoi(arg);
            virn_set_quality_level(cfg, quality < 0 ? 0 : quality > 9 ? 9 : quality);
            break;
        }
        case 's': {
            *used = true;
            double rate = atof(arg);
            rate = rate <= 192 ? rate * 1000 + 0.5 : rate + 0.5;
            // Text beyond the int range gives 0, which resolution refuses.
            bool fits = rate > -2147483648.0 && rate < 2147483648.0;
            virn_set_input_rate(cfg, fits ? static_cast<int>(rate) : 0);
            break;
        }
        case 'h':
            virn_set_quality_level(cfg, 2);
            break;
        case 'f':
            virn_set_quality_level(cfg, 7);
            break;
        case 'r':
            frontend.kind = INPUT_RAW;
            break;
        case 'x':
            frontend.swap_input_bytes = true;
            break;
        case 'p':
            virn_set_crc(cfg, 1);
            break;
        case 't':
            virn_set_write_info_tag(cfg, 0);
            frontend.no_wave_header = true;
            break;
        case 'S':
            frontend.quiet_level = 1;
            break;
        case '?':
            print_help(stderr, p.program);
            return -1;
        default:
            fprintf(stderr, "%s: unrec option %c\n", p.program, letter);
            p.usage_error = true;
            break;
    }
    return 0;
}

}  // namespace

int parse_command_line(virn_config* cfg, int argc, char** argv, std::string* input_name,
                       std::string* output_name, std::string* nogap_names, int* nogap_count) {
    parse_pass p{cfg,         argc > 0 ? argv[0] : "",
                 input_name,  output_name,
                 nogap_names, nogap_names && nogap_count ? *nogap_count : 0};

    // Every pass starts from these.
    frontend.quiet_level = 0;
    frontend.show_histogram = true;
    frontend.decoder_delay = 0;
    frontend.decoder_delay_given = false;
    frontend.no_wave_header = false;
    input_encoder_delay = -1;
    input_encoder_padding = -1;
    input_name->clear();
    output_name->clear();
    // The ID3 fields are reset here once tags exist.

    for (int i = 1; i < argc && !p.usage_error; ++i) {
        const char* arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "";
        if (arg[0] != '-' || arg[1] == '\0') {
            if (take_file_name(p, arg, arg[0] == '-') != 0) {
                if (nogap_count) *nogap_count = -1;
                return -1;
            }
        } else if (arg[1] == '-') {
            bool used = false;
            int result = long_option(p, arg + 2, next, &used);
            if (result != 0) return result;
            if (used) ++i;
        } else {
            for (const char* letter = arg + 1; *letter; ++letter) {
                const char* rest = letter + 1;
                bool rest_is_argument = *rest != '\0';
                bool used = false;
                int result = short_option(p, *letter, rest_is_argument ? rest : next, &used);
                if (result != 0) return result;
                if (used) {
                    if (!rest_is_argument) ++i;
                    break;
                }
                if (p.usage_error) break;
            }
        }
    }

    // A bare command line (input and at most an output) applies the
    // "standard" preset here once presets exist.
    if (p.usage_error || !p.input_given) {
        print_banner(stderr);
        print_short_usage(stderr, p.program);
        return -1;
    }
    if ((*input_name)[0] == '-' && frontend.quiet_level < 1) frontend.quiet_level = 1;
    if (output_name->empty() && p.nogap_filled == 0) {
        if ((*input_name)[0] == '-')
            *output_name = "-";
        else
            *output_name = *input_name + (virn_get_decode_mode(cfg) ? ".wav" : ".mp3");
    }
    if (!output_name->empty() && (*output_name)[0] == '-') virn_set_write_info_tag(cfg, 0);
    if (frontend.kind == INPUT_UNKNOWN) frontend.kind = input_kind_from_name(input_name->c_str());
    virn_set_channel_count(cfg, virn_get_stereo_mode(cfg) == MONO ? 1 : 2);
    if (nogap_count) *nogap_count = p.nogap_filled;
    return 0;
}
