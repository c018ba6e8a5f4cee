// SPDX-License-Identifier: BSD-2-Clause
// The option table: what each option sets, and its help line.
#include "option_table.h"

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform.h"
#include "presets_cli.h"
#include "texts.h"

namespace {

// Turns command-line options into settings. A table pairs each option's spellings with an argument
// kind, a handler and its help text; the lookups at the end find an entry by letter or by long
// name. A handler takes the parse pass and the converted value and writes to the library
// configuration, the shared frontend settings or the pass itself. It returns GO_ON to continue, -1
// to fail the pass, or -2 after printing or choosing an information screen. Several handlers read
// what earlier ones left, such as the rate mode, the free-format flag or preset_given, so the
// order of the calls matters.
constexpr int GO_ON = 0;

// For 32-bit float fields.
float to_float(double value) {
    // A double outside the float range has no defined conversion, so it is limited first: 1e300
    // becomes FLT_MAX. A NaN fails both tests and stays a NaN.
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(value);
}

// Truncation toward zero, clamped to the int range.
int trunc_to_int(double value) {
    // The negated comparison lets a NaN into this branch too, where it becomes 0; INT_MIN and
    // everything below it become INT_MIN.
    if (!(value > static_cast<double>(INT_MIN))) return std::isnan(value) ? 0 : INT_MIN;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    // The cast is defined only because both ends and NaN were dealt with above. It drops the
    // fraction, so callers that want rounding add 0.5 first: 44100.5 gives 44100.
    return static_cast<int>(value);
}

// kHz (or Hz at 1000 and above) to a supported output rate, or 0 (chosen
// by resolution) after a message.
int resample_rate(double value) {
    // From here on the value is in kHz: 44100 becomes 44.1. The message below prints this scaled
    // value, so 1234 is reported as 1.234 kHz.
    if (value >= 1000) value /= 1000;
    // The range test keeps the cast defined; a NaN or a huge value becomes 0 and ends in the
    // default case. Only the whole kHz count, so 22.05 and 22 both select 22050, and 44.9 still
    // selects 44100.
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

// Applies a preset by name with the fast and cbr switches off. Any result of 0 or above becomes
// GO_ON, so a handler can return this value directly without passing a library number on to the
// parser.
int named_preset(parse_pass& p, const char* name) {
    return virn_apply_preset(p.cfg, 0, 0, name, p.program) < 0 ? -1 : GO_ON;
}

// Frequency option in kHz (or Hz from hz_from on) into Hz; refused below
// 0.001 and above 50000.
bool frequency_hz(double x, double hz_from, int* hz) {
    // On refusal *hz stays unwritten. Otherwise hz_from decides the unit: with 50, an input of
    // 49.9 means 49900 Hz while 50 means 50 Hz. Adding 0.5 makes the truncation round to the
    // nearest Hz, and the smallest accepted input, 0.001, gives 1.5 and so 1 Hz.
    if (x < 0.001 || x > 50000) return false;
    *hz = trunc_to_int(x < hz_from ? x * 1000 + 0.5 : x + 0.5);
    return true;
}

// A gain in dB as a 6-bit quarter-dB field of psy_tuning_bits at shift.
void or_gain_field(virn_config* cfg, double db, int shift) {
    // Steps of a quarter dB, truncated toward zero: -1.6 dB gives -6.4 and so -6. The next line
    // limits the result to -32..31, the range of six signed bits, which is -8 to 7.75 dB.
    double quarter = std::trunc(db * 4);
    int v = quarter < -32 ? -32 : quarter > 31 ? 31 : static_cast<int>(quarter);
    // Two's complement in six bits: -6 becomes 58. Without this step the sign bits of a negative
    // number would spill over every field above this one.
    if (v < 0) v += 64;
    // The OR leaves the neighbouring gain fields alone, and also bits 0 and 1, which kz_psytune
    // and --kzsafejoint set.
    virn_set_psy_tuning(cfg, virn_get_psy_tuning(cfg) | (v << shift));
}

// The common part of --kzpsytune and --kzpsytune2. Bit 0 is ORed into the tuning word, so gain
// fields and the --kzsafejoint bit stored there earlier survive.
void kz_psytune(virn_config* cfg) {
    virn_set_psy_tuning(cfg, virn_get_psy_tuning(cfg) | 1);
    virn_set_experimental_z(cfg, 1);  // adds one
    virn_set_experimental_x(cfg, 1);
}

// Callback for virn_tag_genre_list, called with one genre at a time. The last parameter is the
// caller's data pointer, which --genre-list passes as null and which is not needed here.
void print_genre(int index, const char* name, void*) {
    printf("%3d %s\n", index, name);
}

// Serves --lowpass-width and --highpass-width; low picks the setter and the message. Unlike the
// cut-off options, a width is in kHz whatever its size, so 50 means 50000 Hz.
int width_option(parse_pass& p, const option_value& v, bool low) {
    double width = v.real * 1000 + 0.5;
    // The test comes after the 0.5 for rounding was added, so a value that rounds to zero still
    // passes: -0.0004 kHz gives 0.1 and then 0 Hz, while -0.001 kHz gives -0.5 and is refused. A
    // width of 0 is accepted.
    if (width < 0) {
        fputs(low ? "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"
                  : "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n",
              stderr);
        return -1;
    }
    if (low)
        virn_set_lowpass_width_hz(p.cfg, trunc_to_int(width));
    else
        virn_set_highpass_width_hz(p.cfg, trunc_to_int(width));
    return GO_ON;
}

// A tag text option: the library setter and the field's USER_TAG_* bit.
template <void (*setter)(virn_config*, const char*), unsigned field>
int tag_text(parse_pass& p, const option_value& v) {
    // Setter and bit are template arguments, so each instance is a plain function that fits the
    // table's handler column. The bit marks the field as given by the user, which keeps a comment
    // carried over from the input from replacing it.
    setter(p.cfg, v.text);
    frontend.user_tag_fields |= field;
    return GO_ON;
}

// Digits only, at least one, as a positive number (saturating); 0 when the
// text is not that.
long positive_number(const char* begin, const char* end) {
    // An empty range has to be refused by itself, since the loop would not run at all. Callers
    // rely on this for "/12" and "7/", where one side of the slash is empty.
    if (begin == end) return 0;
    long value = 0;
    for (const char* c = begin; c < end; ++c) {
        if (*c < '0' || *c > '9') return 0;
        // Digits stop being added once the value has six of them, so it never exceeds 999999 and
        // cannot overflow. Later characters are still checked: "1234567" gives 123456, but
        // "1234567x" gives 0. The result is exact up to 999999 and merely large beyond.
        if (value < 100000) value = value * 10 + (*c - '0');
    }
    return value;
}

// --tn: "n" or "n/total", positive whole numbers. A number above 255 goes
// into the version 2 tag; the version 1 tag's track byte cannot hold it.
int track_number(parse_pass& p, const option_value& v) {
    // Only the first slash separates the two numbers. In "3/4/5" the second part is "4/5", which
    // is not all digits and so is refused. Without a slash the track runs to the end of the text
    // and no total is checked.
    const char* slash = strchr(v.text, '/');
    const char* end = v.text + strlen(v.text);
    const long track = positive_number(v.text, slash ? slash : end);
    if (track <= 0 || (slash && positive_number(slash + 1, end) <= 0)) {
        // Returns GO_ON after the refusal, as the other users of refuse_option_value do, but
        // before the setter, so that neither the tag nor user_tag_fields changes.
        refuse_option_value(p, v.text, "a track number from 1, or \"n/total\"");
        return GO_ON;
    }
    // Only a warning: the value is still stored below. The total is not compared with 255, so
    // "12/300" passes without a message.
    if (track > 255)
        fprintf(stderr,
                "Warning: an ID3v1 tag holds track numbers 1 to 255, not %ld: only the "
                "version 2 tag carries it\n",
                track);
    // Hands on the whole text, total included, and not the number parsed above, which served only
    // for the checks.
    return tag_text<virn_tag_set_track, USER_TAG_TRACK>(p, v);
}

// The template argument is the lowest bit of the field in the tuning word. The table uses 2, 8, 14
// and 20, so the four six-bit fields lie side by side in bits 2 to 25, just above the two flag
// bits. A new field must not overlap them.
template <int kbps_shift>
int gain_field(parse_pass& p, const option_value& v) {
    or_gain_field(p.cfg, v.real, kbps_shift);
    return GO_ON;
}

// One instance for each option that names an input kind. All write the same two fields, so the
// last one given wins; kind_forced records that the kind came from an option and not from the
// file's name or header.
template <input_kind kind>
int force_kind(parse_pass&, const option_value&) {
    frontend.kind = kind;
    frontend.kind_forced = true;
    return GO_ON;
}

// Whether data starts like a JPEG, PNG or GIF file.
bool is_picture(const std::vector<unsigned char>& data) {
    static const unsigned char jpeg[] = {0xff, 0xd8, 0xff};
    static const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47};
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38};
    // The size is compared first, so memcmp never reads past the end of a short file. An empty
    // file therefore matches nothing.
    auto starts = [&data](const unsigned char* magic, size_t n) {
        return data.size() >= n && memcmp(data.data(), magic, n) == 0;
    };
    return starts(jpeg, sizeof jpeg) || starts(png, sizeof png) || starts(gif, sizeof gif);
}

// virn_tag_set_album_art's code for a failed copy: its codes are its own,
// and this one is not VIRN_ERR_NO_MEMORY.
constexpr int ALBUM_ART_NO_MEMORY = -3;

// --ti: the picture file read whole now, so that a bad one stops the run
// before any output exists.
int album_art(parse_pass& p, const option_value& v) {
    // An empty name is caught here because the messages further down quote the file name and would
    // have nothing to show.
    if (!*v.text) {
        fprintf(stderr, "%s: option '--ti' needs a file name: the picture to put in the tag\n",
                p.program);
        return -1;
    }
    FILE* file = fopen(v.text, "rb");
    if (!file) {
        fprintf(stderr, "%s: cannot read the picture '%s' of --ti: %s\n", p.program, v.text,
                strerror(errno));
        return -1;
    }
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t n;
    bool too_large = false;
    // Reads in pieces, so the size need not be known beforehand and a pipe works too. The limit is
    // tested after each piece, so an endless source ends the loop with at most one piece too much
    // in memory; a file of exactly the limit is accepted.
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) {
        data.insert(data.end(), chunk, chunk + n);
        if (data.size() > VIRN_MAX_ALBUM_ART_BYTES) {
            too_large = true;
            break;
        }
    }
    // fread returns 0 both at the end of the file and on an error, and ferror tells the two apart.
    // After the break for size there is no read error to look for.
    bool failed = !too_large && ferror(file);
    // Saved before fclose, which may change errno and so spoil the reason printed below.
    int saved_errno = errno;
    fclose(file);
    if (failed) {
        fprintf(stderr, "%s: cannot read the picture '%s' of --ti: %s\n", p.program, v.text,
                strerror(saved_errno));
        return -1;
    }
    if (too_large) {
        fprintf(stderr, "%s: the picture '%s' of --ti is larger than %d bytes\n", p.program, v.text,
                VIRN_MAX_ALBUM_ART_BYTES);
        return -1;
    }
    // Also stops an empty file, so the library is only handed data that begins with one of the
    // known signatures.
    if (!is_picture(data)) {
        fprintf(stderr, "%s: the file '%s' of --ti is not a JPEG, PNG or GIF picture\n", p.program,
                v.text);
        return -1;
    }
    int result = virn_tag_set_album_art(p.cfg, data.data(), data.size());
    // Tested before the general case below, since this code is negative too and would otherwise be
    // reported as a refused picture.
    if (result == ALBUM_ART_NO_MEMORY) {
        fprintf(stderr, "%s: no memory for the picture '%s' of --ti\n", p.program, v.text);
        return -1;
    }
    if (result < 0) {
        fprintf(stderr, "%s: the picture '%s' of --ti was refused\n", p.program, v.text);
        return -1;
    }
    // Set only after the library has accepted the picture; every failure above returns before this
    // point.
    frontend.user_tag_fields |= USER_TAG_ART;
    return GO_ON;
}

// Takes its words straight from the pass instead of from the option value. Any mix of "fast" and
// "cbr" comes first, then one name: for "fast cbr 192 song.wav" the loop stops at n = 2, "192"
// becomes the preset and words_used is 3, which leaves song.wav unconsumed. The two switches are
// matched with regard to case.
int preset_words(parse_pass& p, const option_value&) {
    int fast = 0, cbr = 0, n = 0;
    for (; n < p.words_available; ++n) {
        if (strcmp(p.words[n], "fast") == 0)
            fast = 1;
        else if (strcmp(p.words[n], "cbr") == 0)
            cbr = 1;
        else
            break;
    }
    // With no word left the name is empty, and virn_apply_preset decides what to make of it; n
    // then stays within words_available.
    const char* preset = n < p.words_available ? p.words[n++] : "";
    p.words_used = n;
    if (virn_apply_preset(p.cfg, fast, cbr, preset, p.program) < 0) return -1;
    // A cbr preset leaves preset_given as it was, so a later -b may still apply the
    // constant-bitrate preset of its own bitrate. After any other preset, -b must not do that.
    if (!cbr) p.preset_given = true;
    return GO_ON;
}

// Limits the quality to 0..9, then applies the named preset that belongs to it: 0 and 1 extreme, 2
// and 3 standard, 4 and 5 medium. From 6 to 9 no preset is applied, only the quality itself. So -V
// 12 acts as -V 9.
int vbr_quality(parse_pass& p, const option_value& v) {
    int quality = v.whole < 0 ? 0 : v.whole > 9 ? 9 : v.whole;
    // Switches the mode only when variable bitrate is off, so that a quantizer chosen earlier, for
    // example by --vbr-new, is kept.
    if (virn_get_rate_mode(p.cfg) == vbr_off) virn_set_rate_mode(p.cfg, vbr_rh);
    virn_set_vbr_quality(p.cfg, quality);
    const char* preset = quality <= 1   ? "extreme"
                         : quality <= 3 ? "standard"
                         : quality <= 5 ? "medium"
                                        : nullptr;
    if (preset && named_preset(p, preset) < 0) return -1;
    // Set even for qualities 6 to 9, where no preset was applied: a later -b must then act as a
    // minimum bitrate and not bring in a constant-bitrate preset.
    p.preset_given = true;
    return GO_ON;
}

// Means two things, depending on what came before. Alone, -b 192 applies the constant-bitrate
// preset "192". After -V 2, preset_given is true and the preset is skipped, so the number only
// sets the bitrate and the variable-bitrate minimum. Free format skips the preset as well, but
// only if --freeformat came before -b.
int bitrate(parse_pass& p, const option_value& v) {
    virn_set_cbr_kbps(p.cfg, v.whole);
    if (!p.preset_given && !virn_get_free_format(p.cfg) &&
        virn_apply_preset(p.cfg, 0, 1, v.text, p.program) < 0)
        return -1;
    // Read back from the configuration and not taken from v.whole, because the setter or the
    // preset may have settled on another number. The order matters: the minimum has to be set
    // after the preset was applied.
    virn_set_vbr_min_kbps(p.cfg, virn_get_cbr_kbps(p.cfg));
    // Keeps the user's minimum in the pass as well, apart from the one in the configuration, which
    // a later preset could overwrite.
    p.user_min_kbps = virn_get_cbr_kbps(p.cfg);
    return GO_ON;
}

// Only the first character counts. The numbers are the codes of the MPEG audio header's emphasis
// field, where 2 is reserved and so has no letter here. A wrong letter sets usage_error and still
// returns GO_ON, so the pass continues with the mistake recorded.
int emphasis(parse_pass& p, const option_value& v) {
    switch (v.text[0]) {
        case 'n':
            virn_set_emphasis(p.cfg, 0);
            break;
        case '5':
            virn_set_emphasis(p.cfg, 1);
            break;
        case 'c':
            virn_set_emphasis(p.cfg, 3);
            break;
        default:
            fprintf(stderr, "%s: -e emp must be n/5/c not %s\n", p.program, v.text);
            p.usage_error = true;
            break;
    }
    return GO_ON;
}

// Only the first character counts, so "joint" works like "j". A wrong letter leaves the
// configuration alone and sets usage_error, while the pass goes on.
int stereo_mode(parse_pass& p, const option_value& v) {
    virn_config* cfg = p.cfg;
    switch (v.text[0]) {
        case 's':
            virn_set_stereo_mode(cfg, STEREO);
            break;
        case 'd':
            virn_set_stereo_mode(cfg, DUAL_CHANNEL);
            fprintf(stderr,
                    "%s: dual channel is not supported yet, the result (perhaps stereo)\n"
                    "  may not be what you expect\n",
                    p.program);
            break;
        case 'j':
            virn_set_stereo_mode(cfg, JOINT_STEREO);
            break;
        case 'f':
            // Forced mid/side is a form of joint stereo, so both the flag and the mode are set.
            virn_set_force_mid_side(cfg, 1);
            virn_set_stereo_mode(cfg, JOINT_STEREO);
            break;
        case 'm':
            // Sets the mode alone; -a sets p.downmix in addition.
            virn_set_stereo_mode(cfg, MONO);
            break;
        case 'a':
            // Leaves the stereo mode untouched: this is a separate switch, not another mode.
            virn_set_auto_mid_side(cfg, 1);
            break;
        default:
            fprintf(stderr, "%s: -m mode must be s/d/j/f/m not %s\n", p.program, v.text);
            p.usage_error = true;
            break;
    }
    return GO_ON;
}

// 4 and above raises the priority, 2 and below, negative numbers included, lowers it, and 3
// matches neither branch and changes nothing. A failed set_priority does not stop the run.
int priority(parse_pass&, const option_value& v) {
    if (v.whole >= 4) {
        // Raising the priority needs privileges here; say so only when done.
        if (set_priority(1) == 0) printf("==> Priority set to High.\n");
    } else if (v.whole <= 2) {
        if (set_priority(-1) == 0) printf("==> Priority set to Low.\n");
    }
    return GO_ON;
}

// One table entry covers both spellings, since '?' is its letter and also its long name; as_short
// tells which of them was typed.
int long_help_option(parse_pass& p, const option_value&) {
    // -? goes to standard error and fails the pass; --? pages on standard
    // output.
    if (p.as_short) {
        p.screen = HELP_SCREEN_LONG_ON_ERRORS;
        return -1;
    }
    p.screen = HELP_SCREEN_LONG_PAGED;
    return -2;
}

// Reached through a single table entry with six long names, so the handler has to look at the
// typed option to know which preset is meant. The list below must hold the same words as that
// entry: a name found only in the table would fail here with -1.
int deprecated_preset(parse_pass& p, const option_value&) {
    // The preset's own spelling, whatever the case of the option.
    static const char* const names[] = {"phone", "voice", "radio", "tape", "cd", "studio"};
    const char* alias = nullptr;
    // The + 2 skips the two dashes that option_name still carries. Since long options match in any
    // case, the typed text cannot serve as the preset name: "--CD" has to become "cd".
    for (const char* name : names)
        if (strcasecmp(p.option_name.c_str() + 2, name) == 0) alias = name;
    if (!alias || named_preset(p, alias) < 0) return -1;
    fprintf(stderr, "Warning: --%s is deprecated, use --preset %s instead!", alias, alias);
    p.preset_given = true;
    return GO_ON;
}

using P = parse_pass;
using V = option_value;

// In the order of the long help within each section; the parser finds an
// option by name wherever it stands.
const option_entry table[] = {
    // Input options.
    {'r', nullptr, ARG_NONE, nullptr, force_kind<INPUT_RAW>, GROUP_INPUT, "input is raw PCM",
     nullptr, 0, GROUP_HIDDEN, nullptr},
    {'x', nullptr, ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.swap_input_bytes = true;
         return GO_ON;
     },
     GROUP_INPUT, "swap the bytes of the input samples\n(raw input then reads little-endian)",
     nullptr, 0, GROUP_HIDDEN, nullptr},
    {'s', nullptr, ARG_FLOAT, "<sfreq>",
     [](P& p, const V& v) {
         // Up to and including 192 the number is kHz, above that Hz: 44.1 and 44100 both give
         // 44100. The added 0.5 rounds, so a product that lands just below a whole number, as
         // decimal fractions can in binary, does not lose 1 Hz.
         double rate = v.real;
         virn_set_input_rate(p.cfg,
                             trunc_to_int(rate <= 192 ? rate * 1000 + 0.5 : rate + 0.5));
         return GO_ON;
     },
     GROUP_INPUT, "sample rate of raw input, in kHz (or Hz above 192)", "44.1 kHz", 0,
     GROUP_HIDDEN, nullptr},
    {0, "bitwidth", ARG_INT, "<w>",
     [](P& p, const V& v) {
         // A refused width leaves raw_bit_width as it was.
         if (v.whole != 8 && v.whole != 16 && v.whole != 24 && v.whole != 32) {
             refuse_option_value(p, v.text, "8, 16, 24 or 32");
             return GO_ON;
         }
         frontend.raw_bit_width = v.whole;
         return GO_ON;
     },
     GROUP_INPUT, "bits per sample of raw input: 8, 16, 24 or 32", "16", 0, GROUP_HIDDEN, nullptr},
    {0, "signed", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.raw_signed = 1;
         return GO_ON;
     },
     GROUP_INPUT, "raw input samples are signed", "signed", 0, GROUP_HIDDEN, nullptr},
    {0, "unsigned", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.raw_signed = 0;
         return GO_ON;
     },
     GROUP_INPUT, "raw input samples are unsigned", "signed", 0, GROUP_HIDDEN, nullptr},
    {0, "little-endian", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.raw_big_endian = 0;
         return GO_ON;
     },
     GROUP_INPUT, "raw input is little-endian (for raw input the same as -x)", "big-endian", 0,
     GROUP_HIDDEN, nullptr},
    {0, "big-endian", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.raw_big_endian = 1;
         return GO_ON;
     },
     GROUP_INPUT, "raw input is big-endian", "big-endian", 0, GROUP_HIDDEN, nullptr},
    {0, "mp1input", ARG_NONE, nullptr, force_kind<INPUT_MP1>, GROUP_INPUT,
     "input is an MPEG Layer I file", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "mp2input", ARG_NONE, nullptr, force_kind<INPUT_MP2>, GROUP_INPUT,
     "input is an MPEG Layer II file", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "mp3input", ARG_NONE, nullptr, force_kind<INPUT_MP3>, GROUP_INPUT,
     "input is an MPEG Layer III file", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "flacinput", ARG_NONE, nullptr, force_kind<INPUT_FLAC>, GROUP_INPUT,
     "input is FLAC (else found by the name or the header)", nullptr, 0, GROUP_HIDDEN,
     nullptr},
    {0, "ogginput", ARG_NONE, nullptr, force_kind<INPUT_OGG>, GROUP_INPUT,
     "input is Ogg Vorbis (else found by the name or the header)", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "ignore-errors", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.ignore_input_errors = true;
         return GO_ON;
     },
     GROUP_INPUT,
     "go on past damage in FLAC, Ogg Vorbis or MPEG input:\n"
     "damaged parts become silence or are dropped, with a\n"
     "warning (without it, damaged input ends the run with\n"
     "exit status 1)",
     nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "nogap", ARG_NONE, "<file1> <file2> <...>",
     [](P& p, const V&) {
         // Declared with ARG_NONE although the help shows file names: the handler only switches
         // the mode, and the names are not consumed by this option.
         p.gapless = true;
         return GO_ON;
     },
     GROUP_INPUT, "encode several contiguous files without gaps", nullptr, 0, GROUP_HIDDEN,
     nullptr},
    {0, "nogapout", ARG_TEXT, "<dir>",
     [](P& p, const V& v) {
         *p.output_name = v.text;
         return GO_ON;
     },
     GROUP_INPUT, "directory for the output files of --nogap", "beside each input", 0,
     GROUP_HIDDEN, nullptr},

    // Operational options.
    {'a', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         // Mono output alone does not record that the input is to be mixed down, so both the pass
         // and the configuration are told.
         p.downmix = true;
         virn_set_stereo_mode(p.cfg, MONO);
         return GO_ON;
     },
     GROUP_OPERATIONAL, "mix stereo input down to a mono stream", nullptr, 0, GROUP_HIDDEN,
     nullptr},
    {'m', nullptr, ARG_TEXT, "<mode>", stereo_mode, GROUP_OPERATIONAL,
     "(s)tereo, (j)oint stereo, (f)orced mid/side, (d)ual\nchannel, (m)ono, (a)uto mid/side;"
     " joint stereo chooses\nleft/right or mid/side per frame",
     "joint or simple stereo by bitrate", 5, GROUP_HIDDEN, nullptr},
    {'d', nullptr, ARG_NONE, nullptr,
     [](P&, const V&) {
         fprintf(stderr, "WARNING: -d is obsolete.\n");
         return GO_ON;
     },
     GROUP_OPERATIONAL, "obsolete, without effect", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "preset|alt-preset", ARG_WORDS, "<name>", preset_words, GROUP_OPERATIONAL,
     "a tested group of settings: \"medium\", \"standard\",\n\"extreme\", \"insane\", or an "
     "average bitrate in kbps;\n\"fast\" and \"cbr\" may come before the name;\n"
     "\"--preset help\" explains them",
     nullptr, 7, GROUP_HIDDEN, nullptr},
    {0, "decode", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_decode_mode(p.cfg, 1);
         return GO_ON;
     },
     GROUP_OPERATIONAL, "decode an MPEG file (Layer I, II or III) into a WAVE file", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "decode-mp3delay", ARG_INT, "<n>",
     [](P& p, const V& v) {
         // The refusal text spells the limit out as 100000, so it has to change together with
         // MAX_DECODER_DELAY.
         if (v.whole < 0 || v.whole > MAX_DECODER_DELAY) {
             refuse_option_value(p, v.text, "0 to 100000 samples");
             return GO_ON;
         }
         frontend.decoder_delay = v.whole;
         // Needed beside the number, because an explicit 0 is valid and could not be told from an
         // option that was not given.
         frontend.decoder_delay_given = true;
         return GO_ON;
     },
     GROUP_OPERATIONAL,
     "encoder delay in samples, 0 to 100000, for --decode to skip\n(plus the decoder's 529)",
     "the input's VIRN Tag, else 576", 0, GROUP_HIDDEN, nullptr},
    {'j', "threads", ARG_INT, "<n>",
     [](P& p, const V& v) {
         // The order of the tests keeps numbers outside 0 to 256 from reaching the library. A
         // nonzero result from the setter is reported in the same way.
         if (v.whole < 0 || v.whole > 256 || virn_set_threads(p.cfg, v.whole) != 0)
             refuse_option_value(p, v.text, "0 to 256 threads");
         return GO_ON;
     },
     GROUP_OPERATIONAL,
     "encode on n threads; 0: one per processor (any n but 1 gives\nthe same stream on every machine)",
     "1", 0, GROUP_HIDDEN, nullptr},
    {'t', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         // One letter with two effects, which is why the entry has a second group and help line:
         // the first call drops the info frame when encoding, the flag drops the WAVE header when
         // decoding.
         virn_set_write_info_tag(p.cfg, 0);
         frontend.no_wave_header = true;
         return GO_ON;
     },
     GROUP_OPERATIONAL, "with --decode: headerless PCM output", nullptr, 0, GROUP_VBR,
     "no Xing/Info header frame (no VIRN Tag)"},
    {0, "scale", ARG_FLOAT, "<x>",
     [](P& p, const V& v) {
         virn_set_scale(p.cfg, to_float(v.real));
         return GO_ON;
     },
     GROUP_OPERATIONAL, "multiply the input samples by x", "1", 0, GROUP_HIDDEN, nullptr},
    {0, "scale-l", ARG_FLOAT, "<x>",
     [](P& p, const V& v) {
         virn_set_scale_left(p.cfg, to_float(v.real));
         return GO_ON;
     },
     GROUP_OPERATIONAL, "multiply the left (first) channel by x", "1", 0, GROUP_HIDDEN, nullptr},
    {0, "scale-r", ARG_FLOAT, "<x>",
     [](P& p, const V& v) {
         virn_set_scale_right(p.cfg, to_float(v.real));
         return GO_ON;
     },
     GROUP_OPERATIONAL, "multiply the right (second) channel by x", "1", 0, GROUP_HIDDEN,
     nullptr},
    {0, "noreplaygain", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_replaygain(p.cfg, 0);
         return GO_ON;
     },
     GROUP_OPERATIONAL, "no ReplayGain analysis (the gain fields stay 0)", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "noasm", ARG_TEXT, "<kind>", [](P&, const V&) { return GO_ON; }, GROUP_OPERATIONAL,
     "accepted (mmx, 3dnow, sse) and without effect:\nthe processor probe chooses", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "ogg", ARG_NONE, nullptr,
     [](P&, const V&) {
         fprintf(stderr, "Error: VIRN not compiled with Vorbis Encoder support\n");
         return -1;
     },
     GROUP_OPERATIONAL, "Ogg Vorbis output (not available in this build)", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "help|usage", ARG_NONE, nullptr,
     [](P& p, const V&) {
         // Only names the screen and leaves the printing to the caller, unlike --version and
         // --genre-list, which print here and then return -2.
         p.screen = HELP_SCREEN_SHORT;
         return -2;
     },
     GROUP_OPERATIONAL, "short help", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "longhelp", ARG_NONE, nullptr,
     [](P& p, const V&) {
         p.screen = HELP_SCREEN_LONG;
         return -2;
     },
     GROUP_OPERATIONAL, "every option", nullptr, 9, GROUP_HIDDEN, nullptr},
    {'?', "?", ARG_NONE, nullptr, long_help_option, GROUP_OPERATIONAL,
     "every option (--? pauses between sections)", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "version|license", ARG_NONE, nullptr,
     [](P&, const V&) {
         print_license(stdout);
         return -2;
     },
     GROUP_OPERATIONAL, "version and licence notice", nullptr, 0, GROUP_HIDDEN, nullptr},

    // Verbosity.
    {0, "disptime", ARG_FLOAT, "<s>",
     [](P&, const V& v) {
         frontend.progress_interval = to_float(v.real);
         return GO_ON;
     },
     GROUP_VERBOSITY, "a progress line every s seconds (below 0: every 2 s)", "every 50 frames",
     0, GROUP_HIDDEN, nullptr},
    {'S', nullptr, ARG_NONE, nullptr,
     [](P&, const V&) {
         // One scale for all the message options: higher is quieter. -S sets 1, --quiet 10,
         // --brief -5 and --verbose -10, and each overwrites the one before, so the last given
         // wins.
         frontend.quiet_level = 1;
         return GO_ON;
     },
     GROUP_VERBOSITY, "no progress lines and no VBR histogram", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "nohist", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.show_histogram = false;
         return GO_ON;
     },
     GROUP_VERBOSITY, "no VBR histogram", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "quiet|silent", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.quiet_level = 10;
         return GO_ON;
     },
     GROUP_VERBOSITY, "no messages at all", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "brief", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.quiet_level = -5;
         return GO_ON;
     },
     GROUP_VERBOSITY, "a few more messages", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "verbose", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.quiet_level = -10;
         return GO_ON;
     },
     GROUP_VERBOSITY, "many more messages, the encoder's internal settings too", nullptr, 0,
     GROUP_HIDDEN, nullptr},

    // Noise shaping & psycho acoustic algorithms.
    {'q', nullptr, ARG_INT, "<n>",
     [](P& p, const V& v) {
         // Out-of-range numbers are limited, not refused: -q 12 acts as -q 9. -h and -f write the
         // same setting, so whichever of the three comes last decides.
         virn_set_quality_level(p.cfg, v.whole < 0 ? 0 : v.whole > 9 ? 9 : v.whole);
         return GO_ON;
     },
     GROUP_NOISE, "quality n = 0..9 (limited to that range)\n-q 0: highest quality, very slow\n"
                  "-q 9: poor quality, but fast",
     "5", 0, GROUP_HIDDEN, nullptr},
    {'h', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_quality_level(p.cfg, 2);
         return GO_ON;
     },
     GROUP_NOISE, "same as -q 2 (Recommended): better quality, a little slower", nullptr, 3,
     GROUP_HIDDEN, nullptr},
    {'f', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_quality_level(p.cfg, 7);
         return GO_ON;
     },
     GROUP_NOISE, "same as -q 7: faster, at some cost in quality", nullptr, 2, GROUP_HIDDEN,
     nullptr},

    // CBR options.
    {'b', nullptr, ARG_INT, "<bitrate>", bitrate, GROUP_CBR, "bitrate in kbps", "128 kbps", 1,
     GROUP_VBR, "minimum bitrate in kbps (default 32 kbps)"},
    {0, "cbr", ARG_NONE, nullptr,
     [](P& p, const V&) {
         // Resets only the rate mode; other values that a VBR option or its preset stored stay in
         // the configuration. A later -v or -V turns variable bitrate on again.
         virn_set_rate_mode(p.cfg, vbr_off);
         return GO_ON;
     },
     GROUP_CBR, "constant bitrate even after a VBR option", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "freeformat", ARG_NONE, nullptr,
     [](P& p, const V&) {
         // bitrate() reads this flag at the moment it runs, so the option has to come before -b to
         // keep the constant-bitrate preset from being applied.
         virn_set_free_format(p.cfg, 1);
         return GO_ON;
     },
     GROUP_CBR, "free-format stream (-b from 8 to 640 kbps)", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "comp", ARG_FLOAT, "<ratio>",
     [](P& p, const V& v) {
         if (v.real < 1.0) {
             fprintf(stderr, "Must specify compression ratio >= 1.0\n");
             return -1;
         }
         virn_set_target_ratio(p.cfg, to_float(v.real));
         return GO_ON;
     },
     GROUP_CBR, "the bitrate that gives this compression ratio (>= 1.0)", nullptr, 0,
     GROUP_HIDDEN, nullptr},

    // ABR options.
    {0, "abr", ARG_TEXT, "<bitrate>",
     [](P& p, const V& v) { return named_preset(p, v.text); }, GROUP_ABR,
     "average bitrate in kbps (8 to 320) instead of a quality", nullptr, 0, GROUP_HIDDEN,
     nullptr},

    // VBR options.
    {'v', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         // Leaves an active variable mode alone, so --vbr-new followed by -v keeps the new
         // quantizer. --vbr-old, by contrast, sets its mode in every case.
         if (virn_get_rate_mode(p.cfg) == vbr_off) virn_set_rate_mode(p.cfg, vbr_rh);
         return GO_ON;
     },
     GROUP_VBR, "variable bitrate (the old quantizer, as --vbr-old)", nullptr, 0, GROUP_HIDDEN,
     nullptr},
    {0, "vbr-old", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_rate_mode(p.cfg, vbr_rh);
         return GO_ON;
     },
     GROUP_VBR, "variable bitrate with the old quantizer", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "vbr-new|vbr-mtrh", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_rate_mode(p.cfg, vbr_mtrh);
         return GO_ON;
     },
     GROUP_VBR, "variable bitrate with the new quantizer", nullptr, 0, GROUP_HIDDEN, nullptr},
    {'V', nullptr, ARG_INT, "<n>", vbr_quality, GROUP_VBR,
     "variable bitrate of quality n, 0 best .. 9 smallest", "%V", 6, GROUP_HIDDEN, nullptr},
    {'B', nullptr, ARG_INT, "<bitrate>",
     [](P& p, const V& v) {
         virn_set_vbr_max_kbps(p.cfg, v.whole);
         return GO_ON;
     },
     GROUP_VBR, "maximum bitrate in kbps; lowers a preset's minimum\nthat lies above it",
     "320 kbps", 0, GROUP_HIDDEN, nullptr},
    {'F', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_vbr_strict_min(p.cfg, 1);
         return GO_ON;
     },
     GROUP_VBR, "keep the minimum of -b even in digital silence", nullptr, 0, GROUP_HIDDEN,
     nullptr},
    {0, "tune", ARG_FLOAT, "<dB>",
     [](P& p, const V& v) {
         virn_set_tune(p.cfg, to_float(v.real));
         return GO_ON;
     },
     GROUP_VBR, "masking adjustment of VBR in dB", nullptr, 0, GROUP_HIDDEN, nullptr},

    // ATH related.
    {0, "noath", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_no_ath(p.cfg, 1);
         return GO_ON;
     },
     GROUP_ATH, "no absolute threshold of hearing", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "athshort", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_ath_only_short(p.cfg, 1);
         return GO_ON;
     },
     GROUP_ATH, "ignore AURALIS, the ATH alone for short blocks", nullptr, 0, GROUP_HIDDEN,
     nullptr},
    {0, "athonly", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_ath_only(p.cfg, 1);
         return GO_ON;
     },
     GROUP_ATH, "ignore AURALIS, the ATH alone", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "athtype", ARG_INT, "<n>",
     [](P& p, const V& v) {
         virn_set_ath_type(p.cfg, v.whole);
         return GO_ON;
     },
     GROUP_ATH, "ATH formula, 0 to 5", "chosen by the rate mode", 0, GROUP_HIDDEN, nullptr},
    {0, "athlower", ARG_FLOAT, "<x>",
     [](P& p, const V& v) {
         virn_set_ath_lower(p.cfg, to_float(v.real));
         return GO_ON;
     },
     GROUP_ATH, "lower the ATH by x dB", "0", 0, GROUP_HIDDEN, nullptr},
    {0, "athaa-type", ARG_INT, "<n>",
     [](P& p, const V& v) {
         virn_set_athaa_type(p.cfg, v.whole);
         return GO_ON;
     },
     GROUP_ATH, "ATH adjustment by loudness: 1 to 3, others none", "chosen by the rate mode", 0,
     GROUP_HIDDEN, nullptr},
    {0, "athaa-loudapprox", ARG_INT, "<n>",
     [](P& p, const V& v) {
         virn_set_athaa_loudness(p.cfg, v.whole);
         return GO_ON;
     },
     GROUP_ATH, "loudness by 1 total energy, 2 equal loudness", "2", 0, GROUP_HIDDEN, nullptr},
    {0, "athaa-sensitivity", ARG_FLOAT, "<x>",
     [](P& p, const V& v) {
         virn_set_athaa_sensitivity(p.cfg, to_float(v.real));
         return GO_ON;
     },
     GROUP_ATH, "offset of the ATH adjustment in dB", "0", 0, GROUP_HIDDEN, nullptr},

    // PSY related.
    {0, "short", ARG_NONE, nullptr,
     [](P& p, const V&) {
         // The library setting is a negative, so "short" clears it and --noshort sets it; the
         // later of the two wins. --allshort uses a setting of its own.
         virn_set_no_short_blocks(p.cfg, 0);
         return GO_ON;
     },
     GROUP_PSY, "short blocks where the signal asks for them", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "noshort", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_no_short_blocks(p.cfg, 1);
         return GO_ON;
     },
     GROUP_PSY, "no short blocks", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "allshort", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_force_short_blocks(p.cfg, 1);
         return GO_ON;
     },
     GROUP_PSY, "short blocks only", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "cwlimit", ARG_FLOAT, "<freq>",
     [](P& p, const V& v) {
         // Here 50 itself still means kHz, while --lowpass takes 50 as Hz. The result is
         // truncated, not rounded: 8.8717 gives 8871. That makes 0.0005 kHz come out as 0, which
         // the next test refuses together with negative numbers.
         int hz = trunc_to_int(v.real <= 50 ? v.real * 1000 : v.real);
         if (hz <= 0) {
             fprintf(stderr, "Must specify cwlimit with --cwlimit freq, freq >= 0.001 kHz\n");
             return -1;
         }
         virn_set_tonality_limit(p.cfg, hz);
         return GO_ON;
     },
     GROUP_PSY, "tonality up to freq kHz", "8.8717 kHz", 0, GROUP_HIDDEN, nullptr},
    {0, "notemp", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_temporal_masking(p.cfg, 0);
         return GO_ON;
     },
     GROUP_PSY, "no temporal masking", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "temporal-masking", ARG_INT, "<n>",
     [](P& p, const V& v) {
         virn_set_temporal_masking(p.cfg, v.whole);
         return GO_ON;
     },
     GROUP_PSY, "0 off, 1 on", "chosen by the rate mode", 0, GROUP_HIDDEN, nullptr},
    {0, "interch", ARG_FLOAT, "<x>",
     [](P& p, const V& v) {
         virn_set_interchannel_ratio(p.cfg, to_float(v.real));  // refusal is silent
         return GO_ON;
     },
     GROUP_PSY, "inter-channel masking ratio, 0 to 1", "0", 0, GROUP_HIDDEN, nullptr},

    // Experimental switches.
    {'X', nullptr, ARG_INT, "<n>",
     [](P& p, const V& v) {
         virn_set_experimental_x(p.cfg, v.whole);
         return GO_ON;
     },
     GROUP_EXPERIMENTAL, "noise measure selection", "0", 0, GROUP_HIDDEN, nullptr},
    {'Y', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_experimental_y(p.cfg, 1);
         return GO_ON;
     },
     GROUP_EXPERIMENTAL, "ignore the noise above the last scalefactor band", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "kestrel", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_preset(p.cfg, 1000);
         return GO_ON;
     },
     GROUP_EXPERIMENTAL, "a VBR tuning of the new quantizer", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "kzpsytune", ARG_NONE, nullptr,
     [](P& p, const V&) {
         kz_psytune(p.cfg);
         return GO_ON;
     },
     GROUP_EXPERIMENTAL, "experimental PSY tunings by Tovrin", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "kzpsytune2", ARG_TEXT, "<file>",
     [](P& p, const V& v) {
         // The file only has to be readable; its content is not used.
         FILE* file = fopen(v.text, "r");
         // Ends the process at once with status 3, where the other handlers return -1 and leave
         // the ending to their caller.
         if (!file) {
             fprintf(stderr, "kzpsytune2 : error opening %s\n", v.text);
             exit(3);
         }
         fclose(file);
         kz_psytune(p.cfg);
         return GO_ON;
     },
     GROUP_EXPERIMENTAL, "the same; the file must be readable", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "kzsafejoint", ARG_NONE, nullptr,
     [](P& p, const V&) {
         // Bit 1 of the tuning word; the OR keeps bit 0 and the gain fields, so this combines with
         // the other experimental options in any order.
         virn_set_psy_tuning(p.cfg, virn_get_psy_tuning(p.cfg) | 2);
         return GO_ON;
     },
     GROUP_EXPERIMENTAL, "safe joint stereo of the experimental PSY tunings", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "kzmsfix", ARG_FLOAT, "<x>",
     [](P& p, const V& v) {
         virn_set_ms_fix(p.cfg, v.real);
         return GO_ON;
     },
     GROUP_EXPERIMENTAL, "mid/side masking adjustment, effective from 0 to 3.5", "0", 0,
     GROUP_HIDDEN, nullptr},
    {0, "kz-bass", ARG_FLOAT, "<x>", gain_field<2>, GROUP_EXPERIMENTAL,
     "gain of the bass bands in dB (quarter dB steps)", "0", 0, GROUP_HIDDEN, nullptr},
    {0, "kz-alto", ARG_FLOAT, "<x>", gain_field<8>, GROUP_EXPERIMENTAL,
     "gain of the middle bands in dB", "0", 0, GROUP_HIDDEN, nullptr},
    {0, "kz-treble", ARG_FLOAT, "<x>", gain_field<14>, GROUP_EXPERIMENTAL,
     "gain of the treble bands in dB", "0", 0, GROUP_HIDDEN, nullptr},
    {0, "kz-sfb21", ARG_FLOAT, "<x>", gain_field<20>, GROUP_EXPERIMENTAL,
     "gain of the top band in dB", "0", 0, GROUP_HIDDEN, nullptr},

    // MP3 header/stream options.
    {'e', nullptr, ARG_TEXT, "<emp>", emphasis, GROUP_HEADER,
     "emphasis: n none, 5 50/15 microseconds, c CCITT J.17", "n", 0, GROUP_HIDDEN, nullptr},
    {'c', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_copy_bit(p.cfg, 1);
         return GO_ON;
     },
     GROUP_HEADER, "set the copyright bit", nullptr, 0, GROUP_HIDDEN, nullptr},
    {'o', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_original(p.cfg, 0);
         return GO_ON;
     },
     GROUP_HEADER, "clear the original bit", nullptr, 0, GROUP_HIDDEN, nullptr},
    {'p', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_crc(p.cfg, 1);
         return GO_ON;
     },
     GROUP_HEADER, "a 16-bit CRC in every frame", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "nores", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_no_reservoir(p.cfg, 1);
         virn_set_padding_mode(p.cfg, 0);
         return GO_ON;
     },
     GROUP_HEADER, "no bit reservoir", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "strictly-enforce-ISO", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_set_strict_iso(p.cfg, 1);
         return GO_ON;
     },
     GROUP_HEADER, "keep every frame within the ISO limits", nullptr, 0, GROUP_HIDDEN, nullptr},

    // Filter options.
    {0, "lowpass", ARG_FLOAT, "<freq>",
     [](P& p, const V& v) {
         // Only a starting value: frequency_hz fills hz when it returns true, and a refused value
         // leaves before hz is used. With the limit of 50, both 16 and 16000 give 16000 Hz.
         int hz = 0;
         if (!frequency_hz(v.real, 50, &hz)) {
             fprintf(stderr, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n");
             return -1;
         }
         virn_set_lowpass_hz(p.cfg, hz);
         return GO_ON;
     },
     GROUP_FILTER, "lowpass cut-off in kHz (or Hz from 50 on)", "chosen by the bitrate", 0,
     GROUP_HIDDEN, nullptr},
    {0, "lowpass-width", ARG_FLOAT, "<freq>",
     [](P& p, const V& v) { return width_option(p, v, true); }, GROUP_FILTER,
     "width of the lowpass transition in kHz", "chosen with the cut-off", 0, GROUP_HIDDEN, nullptr},
    {0, "highpass", ARG_FLOAT, "<freq>",
     [](P& p, const V& v) {
         int hz = 0;
         // The unit changes at 16 here and not at 50, so that low cut-offs can be typed in Hz: 15
         // means 15000 Hz, but 16 means 16 Hz and 80 means 80 Hz.
         if (!frequency_hz(v.real, 16, &hz)) {
             fprintf(stderr, "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n");
             return -1;
         }
         virn_set_highpass_hz(p.cfg, hz);
         return GO_ON;
     },
     GROUP_FILTER, "highpass cut-off in kHz (or Hz from 16 on)", "none", 0, GROUP_HIDDEN,
     nullptr},
    {0, "highpass-width", ARG_FLOAT, "<freq>",
     [](P& p, const V& v) { return width_option(p, v, false); }, GROUP_FILTER,
     "width of the highpass transition in kHz", "chosen with the cut-off", 0, GROUP_HIDDEN, nullptr},
    {0, "resample", ARG_FLOAT, "<sfreq>",
     [](P& p, const V& v) {
         // An unsupported rate does not fail the pass. resample_rate prints its message and
         // returns 0, which replaces any rate set earlier.
         virn_set_output_rate(p.cfg, resample_rate(v.real));
         return GO_ON;
     },
     GROUP_FILTER, "output sample rate in kHz: 8, 11.025, 12, 16, 22.05,\n24, 32, 44.1 or 48",
     "chosen by the bitrate", 0, GROUP_HIDDEN, nullptr},
    {'k', nullptr, ARG_NONE, nullptr,
     [](P& p, const V&) {
         // -1 stands for no filter, a value frequency_hz does not produce. Both cut-offs share
         // their settings with --lowpass and --highpass, so the later option wins for each filter.
         virn_set_lowpass_hz(p.cfg, -1);
         virn_set_highpass_hz(p.cfg, -1);
         return GO_ON;
     },
     GROUP_FILTER, "keep every frequency: no lowpass or highpass filter\n(may add audible "
                   "artefacts)",
     nullptr, 4, GROUP_HIDDEN, nullptr},

    // ID3 tag options.
    {0, "tt", ARG_TEXT, "<title>", tag_text<virn_tag_set_title, USER_TAG_TITLE>, GROUP_ID3,
     "title (at most 30 characters in a version 1 tag)", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "ta", ARG_TEXT, "<artist>", tag_text<virn_tag_set_artist, USER_TAG_ARTIST>, GROUP_ID3,
     "artist (at most 30 characters in a version 1 tag)", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "tl", ARG_TEXT, "<album>", tag_text<virn_tag_set_album, USER_TAG_ALBUM>, GROUP_ID3,
     "album (at most 30 characters in a version 1 tag)", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "ty", ARG_TEXT, "<year>", tag_text<virn_tag_set_year, USER_TAG_YEAR>, GROUP_ID3,
     "year, 1 to 9999", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "tc", ARG_TEXT, "<comment>", tag_text<virn_tag_set_comment, USER_TAG_COMMENT>, GROUP_ID3,
     "comment (at most 30 characters in a version 1 tag,\n28 in a version 1.1 tag)", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "tn", ARG_TEXT, "<track>", track_number, GROUP_ID3,
     "track number from 1, or \"n/total\" (a version 1.1\ntag holds 1 to 255)", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "tg", ARG_TEXT, "<genre>",
     [](P& p, const V& v) {
         // Not done through tag_text, whose setters return nothing: a genre can be unknown, and
         // then the run must stop and USER_TAG_GENRE must stay unset.
         if (virn_tag_set_genre(p.cfg, v.text) != VIRN_OK) {
             fprintf(stderr, "Unknown genre: %s.  Specify genre name or number\n", v.text);
             return -1;
         }
         frontend.user_tag_fields |= USER_TAG_GENRE;
         return GO_ON;
     },
     GROUP_ID3, "genre by name or number", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "ti", ARG_TEXT, "<file>", album_art, GROUP_ID3,
     "front-cover picture (JPEG, PNG or GIF, at most 16 MiB)\nin the version 2 tag", nullptr, 0,
     GROUP_HIDDEN, nullptr},
    {0, "genre-list", ARG_NONE, nullptr,
     [](P&, const V&) {
         virn_tag_genre_list(print_genre, nullptr);
         return -2;
     },
     GROUP_ID3, "the genres with their numbers", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "add-id3v2", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_tag_add_v2(p.cfg);
         return GO_ON;
     },
     GROUP_ID3, "add a version 2 tag as well", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "id3v1-only", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_tag_v1_only(p.cfg);
         return GO_ON;
     },
     GROUP_ID3, "a version 1 tag only", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "id3v2-only", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_tag_v2_only(p.cfg);
         return GO_ON;
     },
     GROUP_ID3, "a version 2 tag only", nullptr, 0, GROUP_HIDDEN, nullptr},
    {0, "id3v2-latin1", ARG_NONE, nullptr,
     [](P& p, const V&) {
         // --id3v2-utf16 writes the same setting, so the last of the two decides; with neither,
         // the encoding is chosen by whether the characters fit.
         virn_tag_set_text_encoding(p.cfg, virn_tag_encoding_latin1);
         return GO_ON;
     },
     GROUP_ID3, "version 2 text always as ISO-8859-1 ('?' for what\ndoes not fit)",
     "ISO-8859-1 when every character fits, else UTF-16", 0, GROUP_HIDDEN, nullptr},
    {0, "id3v2-utf16", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_tag_set_text_encoding(p.cfg, virn_tag_encoding_utf16);
         return GO_ON;
     },
     GROUP_ID3, "version 2 text always as UTF-16",
     "ISO-8859-1 when every character fits, else UTF-16", 0, GROUP_HIDDEN, nullptr},
    {0, "space-id3v1", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_tag_space_v1(p.cfg);
         return GO_ON;
     },
     GROUP_ID3, "pad the version 1 fields with spaces, not zeros", nullptr, 0, GROUP_HIDDEN,
     nullptr},
    {0, "pad-id3v2", ARG_NONE, nullptr,
     [](P& p, const V&) {
         virn_tag_pad_v2(p.cfg);
         return GO_ON;
     },
     GROUP_ID3, "128 bytes of padding after the version 2 tag", nullptr, 0, GROUP_HIDDEN,
     nullptr},
    {0, "no-tag-copy", ARG_NONE, nullptr,
     [](P&, const V&) {
         frontend.copy_input_tags = false;
         return GO_ON;
     },
     GROUP_ID3, "do not carry the tags of a FLAC or Ogg input over", nullptr, 0, GROUP_HIDDEN,
     nullptr},

    // MS-Windows-specific options.
    {0, "priority", ARG_INT, "<n>", priority, GROUP_WINDOWS,
     "process priority: 0, 1 or 2 low, 3 unchanged, 4 high", "3", 8, GROUP_HIDDEN, nullptr},

    // Deprecated spellings of presets.
    {0, "phone|voice|radio|tape|cd|studio", ARG_NONE, nullptr, deprecated_preset, GROUP_HIDDEN,
     "the preset of the same name", nullptr, 0, GROUP_HIDDEN, nullptr},
};

// Whether name is one of the '|'-separated names, without regard to case.
bool has_long_name(const char* names, const char* name) {
    // Entries that have only a letter carry a null here and never match a long name.
    if (!names) return false;
    size_t length = strlen(name);
    for (const char* at = names;;) {
        const char* end = strchr(at, '|');
        size_t n = end ? static_cast<size_t>(end - at) : strlen(at);
        // The lengths must agree before the text is compared. That rules out abbreviations, since
        // "he" does not match "help", and keeps the comparison from running into the '|'. For
        // "usage" against "help|usage", the first piece has 4 characters instead of 5, so the
        // search moves past the bar and matches the second.
        if (n == length && strncasecmp(at, name, n) == 0) return true;
        if (!end) return false;
        at = end + 1;
    }
}

}  // namespace

// Gives the whole table for the help screens and its length through count, which must not be null.
// The array has no end marker, so callers need the count; it is constant, lives as long as the
// program and must not be freed.
const option_entry* option_table(size_t* count) {
    *count = sizeof table / sizeof table[0];
    return table;
}

// Expects the name without its leading dashes. The first entry with a matching name wins, so a
// spelling used twice would hide the later entry. Null means that no option has this name.
const option_entry* find_long_option(const char* name) {
    for (const option_entry& e : table)
        if (has_long_name(e.long_names, name)) return &e;
    return nullptr;
}

// Case matters here, unlike for long names, since -v and -V, -b and -B, -f and -F or -x and -X are
// different options. Null means that no option has this letter.
const option_entry* find_short_option(char letter) {
    // Entries without a letter hold 0 in that field, so a search for 0 would wrongly return the
    // first of them, --bitwidth.
    if (letter == 0) return nullptr;
    for (const option_entry& e : table)
        if (e.letter == letter) return &e;
    return nullptr;
}

// The titles stand in the order of the option_group values, so a group added to the enumeration
// needs its title at the same position. A missing one at the end would leave a null pointer there,
// not an empty text.
const char* option_group_title(option_group group) {
    static const char* const titles[GROUP_COUNT] = {
        "Input options",
        "Operational options",
        "Verbosity",
        "Noise shaping & psycho acoustic algorithms",
        "CBR (constant bitrate, the default) options",
        "ABR options",
        "VBR options",
        "ATH related",
        "PSY related",
        "experimental switches",
        "MP3 header/stream options",
        "Filter options",
        "ID3 tag options",
        "MS-Windows-specific options",
    };
    // Checked as a plain number, so that a value outside the list, below or above, gives an empty
    // title and not a read past the array.
    const int index = static_cast<int>(group);
    return index >= 0 && index < GROUP_COUNT ? titles[index] : "";
}

// The groups listed here continue the page of the section before them. Everything else starts a
// new page, so a group added later does so too unless it is listed.
bool option_group_starts_page(option_group group) {
    switch (group) {
        case GROUP_NOISE:
        case GROUP_ABR:
        case GROUP_VBR:
        case GROUP_PSY:
        case GROUP_FILTER:
        case GROUP_WINDOWS:
            return false;
        default:
            return true;
    }
}
