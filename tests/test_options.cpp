// SPDX-License-Identifier: BSD-2-Clause
// The option parser: options into configuration fields and front-end
// settings, file names and the --nogap list, messages and results, the help
// texts and the streams they go to.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend.h"
#include "help.h"
#include "option_table.h"
#include "options.h"
#include "state.h"
#include "std_capture.h"

using namespace virn;

namespace {

// Each test feeds option words to the parser and compares the resulting configuration, the global
// `frontend` settings, the file names, the return code and the captured output with fixed
// expectations. Most go through parse(), which builds an argument vector, resets `frontend`, runs
// one pass and returns a parse_run owning the configuration. Because `frontend` is global and
// rewritten by each parse() call, its checks must come before the next call.
// parse_with_environment() puts a VIRNOPT reading in front of such a pass. Where the exit status,
// files on disk, process priority or standard input matter, the built program is run through a
// shell instead.
struct config_deleter {
    void operator()(virn_config* cfg) const { virn_destroy(cfg); }
};
using config_ptr = std::unique_ptr<virn_config, config_deleter>;

// Holds what one pass leaves behind, except for the global `frontend`. The configuration is owned
// through config_ptr, so a parse_run can be returned and kept while later passes run, and several
// results can be compared side by side.
struct parse_run {
    config_ptr cfg;
    int result = 0;
    std::string input, output;
    std::vector<std::string> nogap;
    // Works in both directions: it carries the list capacity into the parser and comes back as the
    // number of names stored. A pass without --nogap brings it to 0, and an overflowing list
    // brings it to -1.
    int nogap_count = 0;
    std::string out, err;  // standard output and standard error of the pass
};

// One pass over "virn" followed by args, from a fresh configuration and
// fresh front-end settings; nogap_capacity < 0 passes no list.
parse_run parse(const std::vector<std::string>& args, int nogap_capacity = 8) {
    parse_run r;
    r.cfg.reset(virn_create());
    // Without this reset, settings that a pass leaves alone, such as progress_interval and
    // swap_input_bytes, would leak from one test into the next.
    frontend = frontend_settings{};
    // The words outlive the pass, as a program's arguments do: the ID3
    // fields keep pointers to them.
    static std::list<std::string> kept;
    // The pointers refer to strings inside a std::list, whose elements never move when more are
    // added. With a vector of strings, growth could relocate short strings and leave earlier
    // entries of argv dangling.
    std::vector<char*> argv;
    kept.push_back("virn");
    argv.push_back(&kept.back()[0]);
    for (const std::string& w : args) {
        kept.push_back(w);
        argv.push_back(&kept.back()[0]);
    }
    // Only the size of this vector is used, as the argument count: the program name plus the given
    // words. The null pointer appended to argv next is not counted, so for {"-h", "a.wav"} the
    // parser receives 3.
    std::vector<std::string> words(args.size() + 1);
    argv.push_back(nullptr);
    // The vector must have its full size before the pass, since the parser gets only a raw pointer
    // and the capacity. A negative capacity gives an empty vector here, and null is passed for
    // both the list and the count.
    r.nogap.resize(nogap_capacity > 0 ? nogap_capacity : 0);
    r.nogap_count = nogap_capacity;
    // Capturing covers just the parser call, so the messages of a pass can be compared without
    // test framework output mixed in. Each stream is kept apart because the stream a text goes to
    // is itself under test.
    captured_streams c = capture_std_streams([&] {
        r.result =
            parse_command_line(r.cfg.get(), static_cast<int>(words.size()), argv.data(), &r.input,
                               &r.output, nogap_capacity >= 0 ? r.nogap.data() : nullptr,
                               nogap_capacity >= 0 ? &r.nogap_count : nullptr);
    });
    r.out = c.out;
    r.err = c.err;
    return r;
}

// An empty piece is found in any text, so a table row with an empty message passes this check
// whatever was printed. Such rows rely on their other expectations.
bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// The program name in this line follows argv[0], which parse() sets to "virn". A run through the
// real binary shows a different name here.
const char kUsageHead[] = "usage: virn [options] <infile> [outfile]\n";

// Integer fields after one pass; every row also names an input file.
TEST(Options, IntegerFieldsTable) {
    struct row {
        std::vector<std::string> args;
        // A pointer to member lets one table check different integer fields. Options that change
        // several fields, such as -k or --kzpsytune, take one row for each field.
        int virn_config::*field;
        int expected;
    };
    using C = virn_config;
    // Several rows pin unit rules. A --lowpass below 50 is read as kHz and from 50 on as Hz, so
    // 49.9 gives 49900 and 50 gives 50. The --kz values are quarter decibels in six-bit two's
    // complement fields starting at bits 2, 8, 14 and 20: -1 dB becomes -4, stored as 64 - 4 = 60.
    // They are limited to -32..31, so 100 dB (400 quarters) is stored as 31. Repeating an option
    // ors the bits: 4 | 8 = 12.
    const row rows[] = {
        {{"-B", "256"}, &C::vbr_max_kbps, 256},
        {{"-F"}, &C::vbr_strict_min, 1},
        {{"-X", "3"}, &C::experimental_x, 3},
        {{"-Y"}, &C::experimental_y, 1},
        {{"-c"}, &C::copy_bit, 1},
        {{"-en"}, &C::emphasis, 0},
        {{"-e", "5"}, &C::emphasis, 1},
        {{"-e", "c"}, &C::emphasis, 3},
        {{"-f"}, &C::quality_level, 7},
        {{"-h"}, &C::quality_level, 2},
        {{"-hq5"}, &C::quality_level, 5},  // -h, then -q with the rest of the group
        {{"-q", "12"}, &C::quality_level, 9},
        {{"-q", "-3"}, &C::quality_level, 0},
        {{"-k"}, &C::lowpass_hz, -1},
        {{"-k"}, &C::highpass_hz, -1},
        {{"-mf"}, &C::force_mid_side, 1},
        {{"-m", "a"}, &C::auto_mid_side, 1},
        {{"-o"}, &C::original_bit, 0},
        {{"-p"}, &C::crc_protection, 1},
        {{"-s", "48"}, &C::input_rate, 48000},
        {{"-s", "44.1"}, &C::input_rate, 44100},
        {{"-s", "22050"}, &C::input_rate, 22050},
        {{"-s", "1e300"}, &C::input_rate, 2147483647},  // clamped, refused by resolution
        {{"-t"}, &C::write_info_tag, 0},
        {{"--resample", "44100"}, &C::output_rate, 44100},
        {{"--resample", "44.1"}, &C::output_rate, 44100},
        {{"--resample", "11"}, &C::output_rate, 11025},
        {{"--noshort"}, &C::short_block_mode, 2},
        {{"--short"}, &C::short_block_mode, 0},
        {{"--allshort"}, &C::short_block_mode, 3},
        {{"--decode"}, &C::decode_mode, 1},
        {{"--noath"}, &C::no_ath, 1},
        {{"--nores"}, &C::no_reservoir, 1},
        {{"--nores"}, &C::padding_mode, 0},
        {{"--strictly-enforce-iso"}, &C::strict_iso, 1},
        {{"--athonly"}, &C::ath_only, 1},
        {{"--athshort"}, &C::ath_only_short, 1},
        {{"--athtype", "5"}, &C::ath_type, 5},
        {{"--athaa-type", "2"}, &C::athaa_type, 2},
        {{"--athaa-loudapprox", "1"}, &C::athaa_loudness, 1},
        {{"--freeformat", "-b", "500"}, &C::use_free_format, 1},
        {{"--freeformat", "-b", "500"}, &C::lowpass_hz, 0},  // no CBR preset
        {{"--lowpass", "16"}, &C::lowpass_hz, 16000},
        {{"--LOWPASS", "16"}, &C::lowpass_hz, 16000},
        {{"--lowpass", "16000"}, &C::lowpass_hz, 16000},
        {{"--lowpass", "49.9"}, &C::lowpass_hz, 49900},
        {{"--lowpass", "50"}, &C::lowpass_hz, 50},
        {{"--lowpass-width", "2"}, &C::lowpass_width_hz, 2000},
        {{"--lowpass-width", "0"}, &C::lowpass_width_hz, 0},
        {{"--highpass", "0.1"}, &C::highpass_hz, 100},
        {{"--highpass", "16"}, &C::highpass_hz, 16},  // 16 and more are Hz
        {{"--highpass-width", "0.5"}, &C::highpass_width_hz, 500},
        {{"--cwlimit", "8.8717"}, &C::tonality_limit_hz, 8871},
        {{"--cwlimit", "60"}, &C::tonality_limit_hz, 60},
        {{"--notemp"}, &C::temporal_masking, 0},
        {{"--temporal-masking", "1"}, &C::temporal_masking, 1},
        {{"--temporal-masking", "7"}, &C::temporal_masking, -1},  // refused, unchanged
        {{"--kzsafejoint"}, &C::psy_tuning_bits, 2},
        {{"--kzpsytune"}, &C::psy_tuning_bits, 1},
        {{"--kzpsytune"}, &C::experimental_z, 1},
        {{"--kzpsytune"}, &C::experimental_x, 1},
        {{"--kz-bass", "-1"}, &C::psy_tuning_bits, 60 << 2},       // -4 quarter dB
        {{"--kz-alto", "0.3"}, &C::psy_tuning_bits, 1 << 8},       // trunc(1.2)
        {{"--kz-treble", "-100"}, &C::psy_tuning_bits, 32 << 14},  // limited to -32
        {{"--kz-sfb21", "100"}, &C::psy_tuning_bits, 31 << 20},    // limited to 31
        {{"--kz-bass", "1", "--kz-bass", "2"}, &C::psy_tuning_bits, (4 | 8) << 2},  // or-ed
        {{"--abr", "160"}, &C::abr_kbps, 160},
        {{"--kestrel"}, &C::preset_code, 1000},
        {{"--noasm", "mmx"}, &C::preset_code, 0},  // the argument is used, not a file
    };
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        // An input name is needed even for rows about unrelated fields, because a pass without one
        // ends as a usage error with result -1.
        args.push_back("a.wav");
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        parse_run p = parse(args);
        // A failed pass stops the whole table here, since field values after an error say nothing
        // about the option. The captured error text is printed to show why it was refused.
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(p.cfg.get()->*r.field, r.expected);
        // Checking the input name also proves that the option consumed exactly its own arguments.
        // If --noasm did not take "mmx", that word would become the input and a.wav the output.
        EXPECT_EQ(p.input, "a.wav");
    }
}

TEST(Options, RateModes) {
    // Options act from left to right on the same configuration, so rows with two options test
    // order: --cbr after -v returns to vbr_off, while -v after --vbr-new finds a VBR mode already
    // set and leaves it.
    const struct {
        std::vector<std::string> args;
        vbr_mode mode;
    } rows[] = {
        {{"--vbr-old"}, vbr_rh},     {{"--vbr-new"}, vbr_mtrh},
        {{"--vbr-mtrh"}, vbr_mtrh},  {{"-v"}, vbr_rh},
        {{"-v", "--cbr"}, vbr_off},  {{"--vbr-new", "-v"}, vbr_mtrh},  // -v only leaves CBR
        {{"--abr", "160"}, vbr_abr}, {{"--kestrel"}, vbr_mtrh},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back("a.wav");
        parse_run p = parse(args);
        ASSERT_EQ(p.result, 0) << r.args[0];
        EXPECT_EQ(p.cfg->rate_mode, r.mode) << r.args[0];
    }
}

TEST(Options, FloatFieldsTable) {
    struct row {
        std::vector<std::string> args;
        float virn_config::*field;
        float expected;
    };
    using C = virn_config;
    // Exact comparison works because the inputs are binary fractions such as 3.5 or 0.25 that a
    // float holds without rounding. The exception is 1e300, which fits a double but not a float
    // and is limited to the largest finite float.
    const row rows[] = {
        {{"--athlower", "3.5"}, &C::ath_lower, 3.5f},
        {{"--athaa-sensitivity", "-4.5"}, &C::athaa_sensitivity, -4.5f},
        {{"--scale", "0.5"}, &C::input_scale, 0.5f},
        {{"--scale-l", "0.25"}, &C::input_scale_left, 0.25f},
        {{"--scale-r", "2"}, &C::input_scale_right, 2.0f},
        {{"--scale", "1e300"}, &C::input_scale, 3.40282347e38f},
        {{"--comp", "10"}, &C::target_ratio, 10.0f},
        {{"--interch", "0.5"}, &C::interchannel_ratio, 0.5f},
        {{"--interch", "2"}, &C::interchannel_ratio, 0.0f},  // refused without a message
        {{"--kzmsfix", "1.5"}, &C::ms_fix, 1.5f},
        {{"--tune", "-2.5"}, &C::tune_value, -2.5f},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back("a.wav");
        SCOPED_TRACE(args[0] + " " + args[1]);
        parse_run p = parse(args);
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(p.cfg.get()->*r.field, r.expected);
        // Nothing may be printed for any row, including the refused --interch 2, where the field
        // simply reads 0 and the pass still succeeds.
        EXPECT_EQ(p.err, "");
    }
}

TEST(Options, StereoModes) {
    struct row {
        const char* arg;
        channel_mode mode;
        int channels;
    };
    // The channel count follows the mode: 1 for mono and 2 for the others. The letter and the full
    // word "stereo" are both accepted, and f gives joint stereo just as j does, with
    // force_mid_side as the difference.
    const row rows[] = {
        {"s", STEREO, 2},       {"stereo", STEREO, 2}, {"j", JOINT_STEREO, 2},
        {"f", JOINT_STEREO, 2}, {"m", MONO, 1},        {"d", DUAL_CHANNEL, 2},
    };
    for (const row& r : rows) {
        parse_run p = parse({"-m", r.arg, "a.wav"});
        ASSERT_EQ(p.result, 0) << r.arg;
        EXPECT_EQ(p.cfg->stereo_mode, r.mode) << r.arg;
        EXPECT_EQ(p.cfg->channel_count, r.channels) << r.arg;
    }
    // The letter is joined to -m here, so this also covers a value taken from the rest of the same
    // word. Dual channel is only warned about: the table above shows that the pass succeeds and
    // the mode is set.
    parse_run dual = parse({"-md", "a.wav"});
    EXPECT_EQ(dual.err,
              "virn: dual channel is not supported yet, the result (perhaps stereo)\n  may not be "
              "what you expect\n");
    // Downmix: stereo input, mono stream.
    parse_run down = parse({"-a", "a.wav"});
    EXPECT_EQ(down.cfg->stereo_mode, MONO);
    // This is what separates -a from -m m: both end in MONO, but -a keeps two input channels to
    // mix down, whereas -m m sets the count to 1.
    EXPECT_EQ(down.cfg->channel_count, 2);
}

TEST(Options, FrontEndSettings) {
    // Many independent options share one pass, which also shows that each takes the right number
    // of words. If one took a word too many or too few, the following settings or the input name
    // would shift.
    parse_run p = parse({"-r", "-x", "--bitwidth", "24", "--unsigned", "--big-endian", "--nohist",
                         "--disptime", "5", "--decode-mp3delay", "529", "-t", "a.pcm"});
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(frontend.kind, INPUT_RAW);
    EXPECT_TRUE(frontend.swap_input_bytes);
    EXPECT_EQ(frontend.raw_bit_width, 24);
    EXPECT_EQ(frontend.raw_signed, 0);
    EXPECT_EQ(frontend.raw_big_endian, 1);
    EXPECT_FALSE(frontend.show_histogram);
    EXPECT_EQ(frontend.progress_interval, 5.0f);
    EXPECT_EQ(frontend.decoder_delay, 529);
    EXPECT_TRUE(frontend.decoder_delay_given);
    // -t reaches two places: this front-end flag and write_info_tag in the configuration. Only the
    // flag is cleared by a later pass, as EveryPassStartsFromTheResetSettings shows.
    EXPECT_TRUE(frontend.no_wave_header);
    // The -1 values stay in place although --decode-mp3delay was given, so the decoder delay
    // option does not touch the delay and padding of the input's encoder.
    EXPECT_EQ(frontend.input_encoder_delay, -1);
    EXPECT_EQ(frontend.input_encoder_padding, -1);

    parse_run back = parse({"--signed", "--little-endian", "a.pcm"});
    EXPECT_EQ(frontend.raw_signed, 1);
    EXPECT_EQ(frontend.raw_big_endian, 0);
    // The previous pass had --nohist, so the histogram being on again shows that nothing carried
    // over between the two parse() calls.
    EXPECT_TRUE(frontend.show_histogram);

    const struct {
        const char* option;
        input_kind kind;
    } kinds[] = {{"--mp1input", INPUT_MP1}, {"--mp2input", INPUT_MP2}, {"--mp3input", INPUT_MP3}};
    // The name ends in .wav in each case, so these rows also show that an explicit input option
    // wins over the file name extension.
    for (const auto& k : kinds) {
        parse_run m = parse({k.option, "a.wav"});
        EXPECT_EQ(frontend.kind, k.kind) << k.option;
    }
    // With no input option the extension decides, and upper case is accepted.
    parse_run by_name = parse({"song.MP2"});
    EXPECT_EQ(frontend.kind, INPUT_MP2);
}

TEST(Options, QuietLevels) {
    const struct {
        std::vector<std::string> args;
        int level;
    } rows[] = {
        {{"-S", "a.wav"}, 1},          {{"--quiet", "a.wav"}, 10},
        {{"--silent", "a.wav"}, 10},   {{"--brief", "a.wav"}, -5},
        {{"--verbose", "a.wav"}, -10}, {{"--verbose", "-"}, 1},
        {{"--quiet", "-"}, 10},        {{"a.wav"}, 0},
    };
    for (const auto& r : rows) {
        parse_run p = parse(r.args);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(frontend.quiet_level, r.level) << r.args[0];
    }
}

// What each pass resets, and what survives from an earlier pass.
TEST(Options, EveryPassStartsFromTheResetSettings) {
    config_ptr cfg(virn_create());
    frontend = frontend_settings{};
    std::string in, out;
    // Unlike parse(), this keeps one configuration and does not reset `frontend`, so the second
    // run shows the parser's own resets. The words die when the lambda returns, so options whose
    // text the configuration keeps by pointer, such as the ID3 ones, must not be used here.
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), "virn");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        int result = 0;
        capture_std_streams([&] {
            result = parse_command_line(cfg.get(), static_cast<int>(words.size()), argv.data(), &in,
                                        &out, nullptr, nullptr);
        });
        return result;
    };
    EXPECT_EQ(run({"--verbose", "--nohist", "--disptime", "3", "-x", "--decode-mp3delay", "9", "-t",
                   "-h", "x.wav", "y.mp3"}),
              0);
    // -f keeps this from being a bare command line, so the "standard" preset is not applied and
    // the configuration fields checked below come from the options alone.
    EXPECT_EQ(run({"-f", "a.wav"}), 0);
    EXPECT_EQ(frontend.quiet_level, 0);
    EXPECT_TRUE(frontend.show_histogram);
    EXPECT_EQ(frontend.decoder_delay, 0);
    EXPECT_FALSE(frontend.decoder_delay_given);
    EXPECT_FALSE(frontend.no_wave_header);
    EXPECT_EQ(in, "a.wav");
    // The first pass left y.mp3 in `out`. A fresh derived name here shows that the old output name
    // is cleared rather than taken as already given.
    EXPECT_EQ(out, "a.wav.mp3");
    // Kept: the configuration and the settings a pass does not reset.
    EXPECT_EQ(frontend.progress_interval, 3.0f);
    EXPECT_TRUE(frontend.swap_input_bytes);
    EXPECT_EQ(cfg->write_info_tag, 0);
    // -h in the first pass set 2 and -f in the second sets 7. write_info_tag above comes from the
    // first pass's -t, which the second never mentions.
    EXPECT_EQ(cfg->quality_level, 7);
}

TEST(Options, FileNames) {
    parse_run two = parse({"-h", "in.wav", "out.mp3"});
    EXPECT_EQ(two.input, "in.wav");
    EXPECT_EQ(two.output, "out.mp3");
    // The count went in as 8, so 0 means the parser wrote it even though --nogap was absent.
    EXPECT_EQ(two.nogap_count, 0);

    parse_run derived = parse({"-h", "in.wav"});
    EXPECT_EQ(derived.output, "in.wav.mp3");  // appended, not substituted
    parse_run decoded = parse({"--decode", "in.mp3"});
    EXPECT_EQ(decoded.output, "in.mp3.wav");

    // A lone "-" is both input and output: with no second name the output becomes "-" as well, not
    // "-.mp3". The info tag is switched off along with it.
    parse_run dash = parse({"-"});
    ASSERT_EQ(dash.result, 0);
    EXPECT_EQ(dash.input, "-");
    EXPECT_EQ(dash.output, "-");
    EXPECT_EQ(dash.cfg->write_info_tag, 0);
    EXPECT_EQ(frontend.quiet_level, 1);

    parse_run dashes = parse({"-h", "-", "-", "-"});  // a third "-" is ignored
    ASSERT_EQ(dashes.result, 0);
    EXPECT_EQ(dashes.input, "-");
    EXPECT_EQ(dashes.output, "-");

    parse_run to_stdout = parse({"-h", "in.wav", "-"});
    EXPECT_EQ(to_stdout.cfg->write_info_tag, 0);
    // Quiet level 1 belongs to reading from "-". Writing to "-" from a named input turns off the
    // info tag but leaves the quiet level at 0.
    EXPECT_EQ(frontend.quiet_level, 0);

    // Names are kept whole, however long.
    std::string long_name(1500, 'n');
    parse_run longer = parse({"-h", long_name});
    EXPECT_EQ(longer.input, long_name);
    EXPECT_EQ(longer.output, long_name + ".mp3");

    // The first two names fill input and output, so the third is the first one too many. Its
    // message is 23 characters long with the newline, and the usage text follows it.
    parse_run excess = parse({"a.wav", "b.mp3", "c.mp3", "d.mp3"});
    EXPECT_EQ(excess.result, -1);
    EXPECT_EQ(excess.err.substr(0, 23), "virn: excess arg c.mp3\n");
    EXPECT_TRUE(contains(excess.err, kUsageHead));
    EXPECT_FALSE(contains(excess.err, "d.mp3"));  // the loop ended at the error
}

TEST(Options, NogapList) {
    // All words after --nogap go to the list, so `input` stays empty, and `output` carries the
    // --nogapout directory instead of a file name.
    parse_run p = parse({"--nogapout", "out", "--nogap", "a.wav", "b.wav", "c.wav"});
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_EQ(p.nogap_count, 3);
    EXPECT_EQ(p.nogap[0], "a.wav");
    EXPECT_EQ(p.nogap[2], "c.wav");
    EXPECT_EQ(p.input, "");
    EXPECT_EQ(p.output, "out");

    parse_run no_dir = parse({"--nogap", "a.wav", "b.wav"});
    EXPECT_EQ(no_dir.nogap_count, 2);
    EXPECT_EQ(no_dir.output, "");  // derived per file by the driver

    const char kNogapError[] =
        "Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
        "you have exceeded maximum number of input files for the nogap option\n";
    // Capacity 2 is exceeded by the third name. The parser then sets the count to -1, so a caller
    // cannot mistake the partly filled list for a valid one.
    parse_run full = parse({"--nogap", "a.wav", "b.wav", "c.wav"}, 2);
    EXPECT_EQ(full.result, -1);
    EXPECT_EQ(full.nogap_count, -1);
    EXPECT_EQ(full.err, kNogapError);
    // With null pointers for list and count, even the first --nogap file is refused, with the same
    // text as an overflow. The exact comparison also shows that no usage text follows.
    parse_run none = parse({"--nogap", "a.wav"}, -1);
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(none.err, kNogapError);
}

// A command line of only an input (and an output) uses the "standard"
// preset; any option turns that off, even with three arguments in all.
TEST(Options, BareCommandLineUsesStandard) {
    // Only the first list spells out its type, which is enough to fix the element type for the
    // other braced lists. In {"-", "-"} the words count as file names, not as options, so the
    // preset still applies.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"a.wav"}, {"a.wav", "b.mp3"}, {"-", "-"}}) {
        parse_run p = parse(args);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.cfg->rate_mode, vbr_rh) << args[0];
        EXPECT_EQ(p.cfg->preset_code, 1001);
        EXPECT_EQ(p.cfg->lowpass_hz, 19000);
    }
    // {"a.wav", "-p"} has as many words as {"a.wav", "b.mp3"}, so a test on the argument count
    // alone would wrongly pick the preset. An option after the file names counts just like one
    // before them.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h", "a.wav"},
                                                 {"-b", "320", "a.wav"},
                                                 {"a.wav", "-p"},
                                                 {"a.wav", "b.mp3", "-p"}}) {
        parse_run p = parse(args);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.cfg->preset_code == 1001, false) << args[0] << " " << args[1];
    }
    EXPECT_EQ(parse({"-b", "320", "a.wav"}).cfg->rate_mode, vbr_off);
}

TEST(Options, VbrQualityAndPresets) {
    parse_run joined = parse({"-V2", "a.wav"});
    parse_run apart = parse({"-V", "2", "a.wav"});
    // Both spellings must give the same result. They differ only in whether the value is the rest
    // of the option word or the next word.
    for (parse_run* p : {&joined, &apart}) {
        ASSERT_EQ(p->result, 0);
        EXPECT_EQ(p->cfg->rate_mode, vbr_rh);
        EXPECT_EQ(p->cfg->vbr_quality, 2);
        EXPECT_EQ(p->cfg->preset_code, 1001);
    }
    const struct {
        const char* quality;
        int preset_code;
        // The quality after the pass can differ from the one asked for, because an applied preset
        // writes its own. -V 0 ends as 2 and -V 4 as 3, while -V 6 has no preset and keeps 6.
        // Values outside 0..9 are limited first: 12 becomes 9, and -4 becomes 0, which then
        // selects preset 1002.
        int vbr_quality;
    } rows[] = {{"0", 1002, 2}, {"1", 1002, 2}, {"3", 1001, 2}, {"4", 1006, 3},
                {"5", 1006, 3}, {"6", 0, 6},    {"12", 0, 9},   {"-4", 1002, 2}};
    for (const auto& r : rows) {
        parse_run p = parse({"-V", r.quality, "a.wav"});
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.cfg->preset_code, r.preset_code) << r.quality;
        EXPECT_EQ(p.cfg->vbr_quality, r.vbr_quality) << r.quality;
        EXPECT_EQ(p.cfg->rate_mode, vbr_rh) << r.quality;
    }
    // -V keeps a VBR mode given before it only until its preset sets one.
    EXPECT_EQ(parse({"--vbr-new", "-V", "7", "a.wav"}).cfg->rate_mode, vbr_mtrh);
}

TEST(Options, BitrateAndItsPreset) {
    // -b applies the CBR preset named by its text, then sets the minimum.
    parse_run cbr = parse({"-b", "128", "a.wav"});
    ASSERT_EQ(cbr.result, 0);
    EXPECT_EQ(cbr.cfg->rate_mode, vbr_off);
    EXPECT_EQ(cbr.cfg->cbr_kbps, 128);
    EXPECT_EQ(cbr.cfg->vbr_min_kbps, 128);
    EXPECT_EQ(cbr.cfg->lowpass_hz, 17500);
    EXPECT_FLOAT_EQ(cbr.cfg->input_scale, 0.93f);

    // -b 320 -V 2: the insane preset first, then "standard".
    parse_run then_v = parse({"-b", "320", "-V", "2", "a.wav"});
    EXPECT_EQ(then_v.cfg->rate_mode, vbr_rh);
    // The bitrate from -b 320 survives because the later preset does not write it. The minimum
    // does not: the preset replaces 320 with 128.
    EXPECT_EQ(then_v.cfg->cbr_kbps, 320);
    EXPECT_EQ(then_v.cfg->vbr_min_kbps, 128);
    EXPECT_EQ(then_v.cfg->lowpass_hz, 19000);

    // -V 2 -b 320: a preset was given, so -b applies none.
    parse_run v_then = parse({"-V", "2", "-b", "320", "a.wav"});
    EXPECT_EQ(v_then.cfg->rate_mode, vbr_rh);
    EXPECT_EQ(v_then.cfg->cbr_kbps, 320);
    // Here -b comes last, so its minimum of 320 replaces the preset's 128. The lowpass stays at
    // 19000 because -b applied no preset of its own.
    EXPECT_EQ(v_then.cfg->vbr_min_kbps, 320);
    EXPECT_EQ(v_then.cfg->lowpass_hz, 19000);

    // A CBR preset does not count as a preset given.
    parse_run cbr_preset = parse({"--preset", "cbr", "192", "-b", "128", "a.wav"});
    // 17500 is the lowpass that a plain -b 128 gives above. Finding it here shows that -b applied
    // its own preset over the one for 192.
    EXPECT_EQ(cbr_preset.cfg->lowpass_hz, 17500);

    parse_run bad = parse({"-b", "abc", "a.wav"});
    EXPECT_EQ(bad.result, -1);
    // The 45 characters end at the opening quote, before the refused text. NumbersMustBeNumbers
    // checks the message with the value in it.
    EXPECT_EQ(bad.err.substr(0, 45), "virn: option '-b' takes a whole number, not '");
    parse_run low = parse({"-b", "7", "a.wav"});
    EXPECT_EQ(low.result, -1);
    EXPECT_TRUE(contains(low.err, "Error: The bitrate specified is out of the valid range"));

    // --freeformat raises the upper limit to 640 rather than removing it. 640 itself is accepted
    // and 700 is not, and the exact comparison shows that no usage text is added.
    parse_run free_high = parse({"--freeformat", "-b", "700", "a.wav"});
    EXPECT_EQ(free_high.result, -1);
    EXPECT_EQ(free_high.err,
              "For free format, specify a bitrate between 8 and 640 kbps\n"
              "with the -b <bitrate> option\n");
    EXPECT_EQ(parse({"--freeformat", "-b", "640", "a.wav"}).result, 0);
}

TEST(Options, PresetWords) {
    parse_run standard = parse({"--preset", "standard", "a.wav"});
    ASSERT_EQ(standard.result, 0);
    EXPECT_EQ(standard.cfg->preset_code, 1001);
    EXPECT_EQ(standard.input, "a.wav");

    // "fast" is read as a flag in front of the name, so this option uses two words. The input
    // check proves that "extreme" was not taken as a file name.
    parse_run fast = parse({"--alt-preset", "fast", "extreme", "a.wav"});
    EXPECT_EQ(fast.cfg->preset_code, 1005);
    EXPECT_EQ(fast.input, "a.wav");

    parse_run cbr = parse({"--preset", "cbr", "128", "a.wav"});
    EXPECT_EQ(cbr.cfg->rate_mode, vbr_off);
    EXPECT_EQ(cbr.cfg->cbr_kbps, 128);

    // fast and cbr both read, 192 the name: fast with a bitrate is refused.
    parse_run both = parse({"--preset", "fast", "cbr", "192", "a.wav"});
    EXPECT_EQ(both.result, -1);
    EXPECT_TRUE(contains(both.err, "Error: You did not enter a valid profile"));

    // "FAST" is no flag word: it is the (unknown) preset name.
    parse_run upper = parse({"--preset", "FAST", "standard", "a.wav"});
    EXPECT_EQ(upper.result, -1);

    // No word is left for the name. The pass fails with a message and does not read past the end
    // of the arguments.
    parse_run missing = parse({"--preset"});
    EXPECT_EQ(missing.result, -1);
    EXPECT_TRUE(contains(missing.err, "Error: You did not enter a valid profile"));

    // The preset help goes to standard output with nothing on standard error, yet the result is
    // -1, not the -2 that the general help options return.
    parse_run help = parse({"--preset", "help"});
    EXPECT_EQ(help.result, -1);
    EXPECT_TRUE(contains(help.out, "phone => 16kbps/mono"));
    EXPECT_EQ(help.err, "");

    parse_run deprecated = parse({"--phone", "a.wav"});
    ASSERT_EQ(deprecated.result, 0);
    // The whole text is compared, so the warning has no newline at its end and nothing comes after
    // it.
    EXPECT_EQ(deprecated.err, "Warning: --phone is deprecated, use --preset phone instead!");
    EXPECT_EQ(deprecated.cfg->abr_kbps, 16);
    EXPECT_EQ(deprecated.cfg->stereo_mode, MONO);
    EXPECT_EQ(deprecated.cfg->channel_count, 1);
    // It counts as a preset given: -b then applies none.
    parse_run then_b = parse({"--cd", "-b", "128", "a.wav"});
    EXPECT_EQ(then_b.cfg->abr_kbps, 192);
    // With a CBR preset applied, -b 128 would have set a lowpass of 17500. 19500 shows that the
    // value from --cd was left alone.
    EXPECT_EQ(then_b.cfg->lowpass_hz, 19500);
    EXPECT_EQ(parse({"--STUDIO", "a.wav"}).cfg->abr_kbps, 256);
}

TEST(Options, RefusedValuesAndTheirMessages) {
    struct row {
        std::vector<std::string> args;
        // This result decides what a message means: with -1 the value is refused and the pass
        // fails, with 0 the text is just a warning and parsing goes on.
        int result;
        const char* message;
    };
    const row rows[] = {
        {{"--lowpass", "0"}, -1, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass", "50001"},
         -1,
         "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass-width", "-1"},
         -1,
         "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"},
        {{"--highpass-width", "-0.1"},
         -1,
         "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n"},
        {{"--cwlimit", "0"}, -1, "Must specify cwlimit with --cwlimit freq, freq >= 0.001 kHz\n"},
        {{"--cwlimit", "0.0005"},
         -1,
         "Must specify cwlimit with --cwlimit freq, freq >= 0.001 kHz\n"},
        {{"--comp", "0.5"}, -1, "Must specify compression ratio >= 1.0\n"},
        {{"--ogg"}, -1, "Error: VIRN not compiled with Vorbis Encoder support\n"},
        {{"--tg", "999"}, -1, "Unknown genre: 999.  Specify genre name or number\n"},
        {{"--tg", "nosuchgenre"},
         -1,
         "Unknown genre: nosuchgenre.  Specify genre name or number\n"},
        // These do not fail the pass.
        {{"--resample", "96"}, 0, "Illegal resample frequency: 96.000 kHz\n"},
        {{"-d"}, 0, "WARNING: -d is obsolete.\n"},
        {{"--tg", "17"}, 0, ""},
        {{"--tg", "blues"}, 0, ""},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back("a.wav");
        parse_run p = parse(args);
        EXPECT_EQ(p.result, r.result) << r.args[0];
        // The full text is compared, so these refusals print one message and no usage text, unlike
        // the cases in UsageErrors. For the accepted genres the empty string means that nothing
        // may be printed.
        EXPECT_EQ(p.err, r.message) << r.args[0];
    }
    // The refused rate must not reach the configuration: output_rate stays 0 although the pass
    // succeeds.
    EXPECT_EQ(parse({"--resample", "96", "a.wav"}).cfg->output_rate, 0);
}

TEST(Options, UsageErrors) {
    struct row {
        std::vector<std::string> args;
        const char* message;
    };
    const row rows[] = {
        {{"-z", "a.wav"}, "virn: unrec option z\n"},
        {{"-m", "x", "a.wav"}, "virn: -m mode must be s/d/j/f/m not x\n"},
        {{"-e", "q", "a.wav"}, "virn: -e emp must be n/5/c not q\n"},
        {{"-h"}, ""},  // no input
        {{}, ""},
    };
    for (const row& r : rows) {
        parse_run p = parse(r.args);
        EXPECT_EQ(p.result, -1);
        // Compares only as many characters as the expected message has, because the banner and
        // usage follow. For the rows with no message this compares two empty strings, and the
        // checks below do the work.
        EXPECT_EQ(p.err.substr(0, strlen(r.message)), r.message);
        // Then the banner and the short usage with the program name.
        EXPECT_TRUE(contains(p.err, "VIRN version "));
        EXPECT_TRUE(contains(p.err, kUsageHead));
        EXPECT_TRUE(contains(p.err, "  or \"virn -?\"              for a complete options list\n"));
        // Usage after an error belongs on standard error only, so that an encoder writing its
        // stream to standard output does not mix text into it.
        EXPECT_EQ(p.out, "");
    }
    // A usage error ends the loop: the input after it is never taken.
    parse_run stopped = parse({"-z", "a.wav"});
    EXPECT_EQ(stopped.input, "");
}

TEST(Options, InformationalTexts) {
    const struct {
        const char* option;
        const char* piece;
    } rows[] = {
        {"--help", "    -V <n>          variable bitrate of quality n, 0 best .. 9 smallest\n"},
        {"--usage", "RECOMMENDED:\n    virn -h input.wav output.mp3\n"},
        {"--longhelp", "  MS-Windows-specific options:\n"},
        {"--version", "VIRN version "},
        {"--license", "This encoding library may be built into other programs."},
        {"--genre-list", "  0 Blues\n"},
    };
    for (const auto& r : rows) {
        parse_run p = parse({r.option, "a.wav"});
        // -2 tells the caller that the requested text was printed and there is nothing to encode.
        // It is distinct from 0 and from -1 for errors, and the named input makes no difference.
        EXPECT_EQ(p.result, -2) << r.option;
        EXPECT_TRUE(contains(p.out, r.piece)) << r.option << "\n" << p.out;
        EXPECT_EQ(p.err, "") << r.option;
    }
    // The -V default shown is the current vbr_quality.
    EXPECT_TRUE(contains(parse({"--help"}).out, "9 smallest\n                    (default 4)\n"));
    // -V has to come before --help, since the text is written with the value in force when --help
    // is reached. The line above shows that a fresh configuration gives 4.
    EXPECT_TRUE(contains(parse({"-V", "6", "--help"}).out, "(default 6)"));

    // Long help: every section in order, the bitrate table last.
    parse_run longhelp = parse({"--longhelp"});
    // Each search starts where the previous heading was found, so a heading that has moved ahead
    // of its predecessor is not found and the test fails. This checks order as well as presence.
    size_t at = 0;
    for (const char* section :
         {"Input options:", "Operational options:", "Verbosity:",
          "Noise shaping & psycho acoustic algorithms:",
          "CBR (constant bitrate, the default) options:", "ABR options:", "VBR options:",
          "ATH related:", "PSY related:", "experimental switches:", "MP3 header/stream options:",
          "Filter options:", "ID3 tag options:", "MS-Windows-specific options:",
          "\nMPEG-1   layer III sample frequencies (kHz):  32  48  44.1\n"}) {
        size_t found = longhelp.out.find(section, at);
        ASSERT_NE(found, std::string::npos) << section;
        at = found;
    }
    EXPECT_TRUE(contains(longhelp.out, "8.8717 kHz"));
    EXPECT_TRUE(contains(longhelp.out, "experimental PSY tunings by Tovrin"));

    // -? writes the long help to standard error and fails.
    parse_run question = parse({"-?", "a.wav"});
    // The same text as --longhelp, but treated as an error: result -1 instead of -2, and standard
    // output left empty.
    EXPECT_EQ(question.result, -1);
    EXPECT_EQ(question.out, "");
    EXPECT_TRUE(contains(question.err, "  MS-Windows-specific options:\n"));
}

// --? waits for a character before each later section; at the end of
// standard input it goes straight on.
TEST(Options, PagedLongHelpReadsStandardInput) {
    // The ten characters answer the first pauses, and after them the pipe is at its end, so the
    // remaining sections must appear without waiting. A program that kept waiting for a key there
    // would hang this test.
    std::string command =
        std::string("printf 'abcdefghij' | '") + VIRN_BINARY + "' '--?' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    // The status of a pipeline is that of its last command, so this is the exit code of the
    // program and not of printf.
    int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(contains(text, "MPEG-2.5 layer III sample frequencies"));
    // The same text as without pauses (the usage head names the program
    // differently).
    const std::string unpaged = parse({"--longhelp"}).out;
    const char first[] = "  Input options:\n";
    ASSERT_NE(text.find(first), std::string::npos);
    EXPECT_EQ(text.substr(text.find(first)), unpaged.substr(unpaged.find(first)));
}

// Run as a process, so that the test process keeps its own priority.
TEST(Options, PriorityMessages) {
    const struct {
        const char* value;
        const char* message;
    } rows[] = {
        {"1", "==> Priority set to Low.\n"}, {"0", "==> Priority set to Low.\n"}, {"3", ""}};
    // --priority is placed before --version so that its message is the first text on standard
    // output. The version line follows directly, and for value 3 it must be the very first thing
    // printed.
    for (const auto& r : rows) {
        std::string command =
            std::string("'") + VIRN_BINARY + "' --priority " + r.value + " --version 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
        pclose(pipe);
        EXPECT_EQ(text.substr(0, strlen(r.message)), r.message) << r.value;
        EXPECT_EQ(text.substr(strlen(r.message), 13), "VIRN version ") << r.value;
    }
}

TEST(Options, KzPsytune2NeedsAReadableFile) {
    char path[] = "/tmp/virn_kz_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp leaves an empty file, so the option needs a file it can open but no content in it.
    // The bits become 1, the same value that --kzpsytune sets.
    parse_run p = parse({"--kzpsytune2", path, "a.wav"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.cfg->psy_tuning_bits, 1);
    EXPECT_EQ(p.input, "a.wav");
    unlink(path);
    // An unreadable file ends the process with exit(3) instead of returning -1, so the call must
    // run in a death test child. It calls the parser directly because parse() captures the
    // standard error text that EXPECT_EXIT has to match. The count of 4 leaves out the closing
    // null.
    auto missing = [] {
        config_ptr cfg(virn_create());
        std::string in, out;
        char* argv[] = {const_cast<char*>("virn"), const_cast<char*>("--kzpsytune2"),
                        const_cast<char*>("/nonexistent/kz"), const_cast<char*>("a.wav"), nullptr};
        parse_command_line(cfg.get(), 4, argv, &in, &out, nullptr, nullptr);
    };
    EXPECT_EXIT(missing(), ::testing::ExitedWithCode(3),
                "kzpsytune2 : error opening /nonexistent/kz\n");
}

// A value that is not a number is a usage error naming the option and the
// value; numbers the parser limits stay limited.
TEST(Options, NumbersMustBeNumbers) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"-q", "abc"}, "virn: option '-q' takes a whole number, not 'abc'\n"},
        {{"-qabc"}, "virn: option '-q' takes a whole number, not 'abc'\n"},
        {{"-V", "2.5"}, "virn: option '-V' takes a whole number, not '2.5'\n"},
        {{"-b", "128k"}, "virn: option '-b' takes a whole number, not '128k'\n"},
        {{"-s", "44,1"}, "virn: option '-s' takes a number, not '44,1'\n"},
        {{"--resample", "abc"}, "virn: option '--resample' takes a number, not 'abc'\n"},
        {{"--scale", "nan"}, "virn: option '--scale' takes a number, not 'nan'\n"},
        {{"--scale", "1e999"}, "virn: option '--scale' takes a number, not '1e999'\n"},
        {{"--lowpass", "inf"}, "virn: option '--lowpass' takes a number, not 'inf'\n"},
        {{"--priority", "x"}, "virn: option '--priority' takes a whole number, not 'x'\n"},
        {{"--athtype", ""}, "virn: option '--athtype' takes a whole number, not ''\n"},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back("a.wav");
        parse_run p = parse(args);
        SCOPED_TRACE(r.args[0]);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.err.substr(0, strlen(r.message)), r.message) << p.err;
        EXPECT_TRUE(contains(p.err, kUsageHead));
        EXPECT_EQ(p.input, "");  // the loop ended at the error
    }
    // A missing value at the end reads as empty, also refused.
    parse_run last = parse({"a.wav", "-q"});
    EXPECT_EQ(last.result, -1);
    EXPECT_EQ(last.err.substr(0, 47), "virn: option '-q' takes a whole number, not ''\n");
    // Blanks around a number are fine; limits stay.
    parse_run spaced = parse({"-q", " 3 ", "-V", "12", "--scale", "1e300", "a.wav"});
    ASSERT_EQ(spaced.result, 0) << spaced.err;
    EXPECT_EQ(spaced.cfg->quality_level, 3);
    EXPECT_EQ(spaced.cfg->vbr_quality, 9);
    EXPECT_EQ(spaced.cfg->input_scale, 3.40282347e38f);
}

// An unknown long option is a usage error before anything is opened, and
// its following word is no file name.
TEST(Options, UnknownLongOptionIsAUsageError) {
    parse_run p = parse({"--tx", "cover.jpg", "song.wav"});
    EXPECT_EQ(p.result, -1);
    // The 33 characters cover the whole first line with its newline, so the option word must be
    // quoted exactly as typed.
    EXPECT_EQ(p.err.substr(0, 33), "virn: unrecognized option '--tx'\n");
    EXPECT_TRUE(contains(p.err, kUsageHead));
    // If the unknown option were merely skipped, cover.jpg would become the input and song.wav the
    // output, and the encoder would overwrite the song.
    EXPECT_EQ(p.input, "");
    EXPECT_EQ(p.output, "");
}

// Through the program: the name as called, exit 1, no file touched.
TEST(Options, UnknownLongOptionLeavesTheFilesAlone) {
    char pattern[] = "/tmp/virn_unknown_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    // The program runs after the cd, so VIRN_BINARY must work from another directory. VIRNOPT is
    // removed so that the caller's environment cannot add options. The program's exit status goes
    // into the file rc, because the echo makes the shell itself end with 0.
    std::string command = "cd '" + dir + "' && printf 'RIFF' > song.wav && env -u VIRNOPT '" +
                          VIRN_BINARY + "' --frobnicate cover.jpg song.wav 2>err; echo $? > rc";
    ASSERT_EQ(system(command.c_str()), 0);
    auto slurp = [&](const char* name) {
        std::string text;
        FILE* f = fopen((dir + "/" + name).c_str(), "rb");
        // A marker distinguishes an absent file from an empty one, which reads as "".
        if (!f) return std::string("<missing>");
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
        fclose(f);
        return text;
    };
    EXPECT_EQ(slurp("rc"), "1\n");
    // 37 is the length of the text after the program name, from the colon to the newline. The name
    // is shown as it was called, here the full VIRN_BINARY.
    EXPECT_EQ(slurp("err").substr(0, strlen(VIRN_BINARY) + 37),
              std::string(VIRN_BINARY) + ": unrecognized option '--frobnicate'\n");
    // The four bytes written by the shell must still be there. cover.jpg was never created, so
    // "<missing>" shows that it was not made as an output either.
    EXPECT_EQ(slurp("song.wav"), "RIFF");
    EXPECT_EQ(slurp("cover.jpg"), "<missing>");
    EXPECT_EQ(slurp("song.wav.mp3"), "<missing>");
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

// Values that become a count or a size are checked against their range.
TEST(Options, CountsAndSizesAreBounded) {
    const struct {
        std::vector<std::string> args;
        bool accepted;
    } rows[] = {
        {{"--decode-mp3delay", "0"}, true},
        {{"--decode-mp3delay", "100000"}, true},
        {{"--decode-mp3delay", "100001"}, false},
        {{"--decode-mp3delay", "-1"}, false},
        {{"--decode-mp3delay", "-100000"}, false},
        {{"--decode-mp3delay", "99999999999999"}, false},
        {{"--bitwidth", "8"}, true},
        {{"--bitwidth", "24"}, true},
        {{"--bitwidth", "12"}, false},
        {{"--bitwidth", "0"}, false},
        {{"--bitwidth", "-16"}, false},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back("a.mp3");
        parse_run p = parse(args);
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        EXPECT_EQ(p.result, r.accepted ? 0 : -1) << p.err;
        if (!r.accepted) {
            const std::string head = "virn: option '" + r.args[0] + "' takes";
            EXPECT_EQ(p.err.substr(0, head.size()), head) << p.err;
            // The message must repeat the value as typed, which also shows that the huge number
            // was not altered before being reported.
            EXPECT_TRUE(contains(p.err, "not '" + r.args[1] + "'")) << p.err;
            // A refused delay must not leave the flag set, or later code would treat a delay of 0
            // as the user's choice. parse() starts from fresh settings, so an earlier accepted row
            // cannot disturb this.
            EXPECT_FALSE(frontend.decoder_delay_given);
        }
    }
    EXPECT_EQ(parse({"--decode-mp3delay", "100000", "a.mp3"}).result, 0);
    EXPECT_EQ(frontend.decoder_delay, 100000);
    // The help states the limit.
    EXPECT_TRUE(contains(parse({"--longhelp"}).out, "0 to 100000"));
}

// Raw input is big-endian and signed unless an option says otherwise.
TEST(Options, RawDefaultsAreBigEndianAndSigned) {
    parse_run p = parse({"-r", "a.pcm"});
    EXPECT_EQ(frontend.raw_big_endian, 1);
    EXPECT_EQ(frontend.raw_signed, 1);
    EXPECT_TRUE(contains(parse({"--longhelp"}).out,
                         "--little-endian raw input is little-endian (for raw input the same as "
                         "-x)\n                    (default big-endian)\n"));
}

TEST(Options, DecodeReadsMpegUnlessTheNameSaysOtherwise) {
    const struct {
        std::vector<std::string> args;
        input_kind kind;
    } rows[] = {
        {{"--decode", "-"}, INPUT_MP3},
        {{"--decode", "song"}, INPUT_MP3},
        {{"--decode", "song.mp2"}, INPUT_MP2},
        {{"--decode", "song.wav"}, INPUT_WAVE},
        {{"--decode", "--mp1input", "-"}, INPUT_MP1},
        {{"-"}, INPUT_UNKNOWN},  // encoding: the header decides
    };
    for (const auto& r : rows) {
        parse_run p = parse(r.args);
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(frontend.kind, r.kind) << r.args.back();
    }
}

TEST(Options, NewInputAndTagOptions) {
    parse_run flac = parse({"--flacinput", "-"});
    EXPECT_EQ(frontend.kind, INPUT_FLAC);
    parse_run ogg = parse({"--ogginput", "-"});
    ASSERT_EQ(ogg.result, 0) << ogg.err;
    EXPECT_EQ(ogg.err, "");
    EXPECT_EQ(frontend.kind, INPUT_OGG);

    parse_run p = parse({"--no-tag-copy", "--ignore-errors", "--noreplaygain", "--id3v2-utf16",
                         "--id3v2-latin1", "a.flac"});
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_FALSE(frontend.copy_input_tags);
    EXPECT_TRUE(frontend.ignore_input_errors);
    EXPECT_EQ(virn_get_replaygain(p.cfg.get()), 0);
    // The two --id3v2 encoding options change how tags are written, not which ones were given, so
    // no field bit may be set.
    EXPECT_EQ(frontend.user_tag_fields, 0u);
    parse_run plain = parse({"a.flac"});
    EXPECT_TRUE(frontend.copy_input_tags);
    EXPECT_EQ(virn_get_replaygain(plain.cfg.get()), 1);

    const struct {
        const char* option;
        const char* value;
        unsigned bit;
    } tags[] = {{"--tt", "T", USER_TAG_TITLE},    {"--ta", "A", USER_TAG_ARTIST},
                {"--tl", "L", USER_TAG_ALBUM},    {"--ty", "1999", USER_TAG_YEAR},
                {"--tc", "C", USER_TAG_COMMENT},  {"--tn", "3/12", USER_TAG_TRACK},
                {"--tg", "Blues", USER_TAG_GENRE}};
    // Each tag option is first tried alone and must set exactly its own bit. The bits and words
    // are gathered on the way, and a last pass with all options must give the union, so no option
    // clears another's bit.
    unsigned all = 0;
    std::vector<std::string> every;
    for (const auto& t : tags) {
        parse_run one = parse({t.option, t.value, "a.flac"});
        ASSERT_EQ(one.result, 0) << t.option;
        EXPECT_EQ(frontend.user_tag_fields, t.bit) << t.option;
        all |= t.bit;
        every.push_back(t.option);
        every.push_back(t.value);
    }
    every.push_back("a.flac");
    EXPECT_EQ(parse(every).result, 0);
    EXPECT_EQ(frontend.user_tag_fields, all);
    // A refused genre sets no bit.
    EXPECT_EQ(parse({"--tg", "nosuchgenre", "a.flac"}).result, -1);
    // parse() cleared the settings beforehand, so 0 shows that the refused genre itself set no
    // bit, rather than that an old bit was removed.
    EXPECT_EQ(frontend.user_tag_fields, 0u);
}

// --ti reads the picture now: a readable JPEG, PNG or GIF up to the cap.
TEST(Options, AlbumArtIsCheckedAtParseTime) {
    char pattern[] = "/tmp/virn_art_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    // Writes a file of exactly `size` bytes: the given signature, then 0x55 filler. For a.jpg that
    // is 4 signature bytes and 96 of filler. The rows need no real picture, since the check
    // concerns the first bytes and the size.
    auto make = [&](const std::string& name, std::vector<unsigned char> head, size_t size) {
        head.resize(size, 0x55);
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        if (f) {
            if (!head.empty()) fwrite(head.data(), 1, head.size(), f);
            fclose(f);
        }
        return dir + "/" + name;
    };
    const struct {
        std::string path;
        bool accepted;
        const char* message;
    } rows[] = {
        {make("a.jpg", {0xff, 0xd8, 0xff, 0xe0}, 100), true, ""},
        {make("a.png", {0x89, 0x50, 0x4e, 0x47, 0x0d}, 100), true, ""},
        {make("a.gif", {0x47, 0x49, 0x46, 0x38, 0x39}, 100), true, ""},
        {make("cap.jpg", {0xff, 0xd8, 0xff}, VIRN_MAX_ALBUM_ART_BYTES), true, ""},
        {make("big.jpg", {0xff, 0xd8, 0xff}, VIRN_MAX_ALBUM_ART_BYTES + 1), false,
         "is larger than 16777216 bytes"},
        {make("a.txt", {'h', 'e', 'l', 'l', 'o'}, 5), false, "is not a JPEG, PNG or GIF picture"},
        {make("short.jpg", {0xff, 0xd8}, 2), false, "is not a JPEG, PNG or GIF picture"},
        {make("empty.jpg", {}, 0), false, "is not a JPEG, PNG or GIF picture"},
        {dir + "/missing.jpg", false, "cannot read the picture"},
        {dir, false, "cannot read the picture"},  // a directory
    };
    for (const auto& r : rows) {
        parse_run p = parse({"--ti", r.path, "a.wav"});
        SCOPED_TRACE(r.path);
        EXPECT_EQ(p.result, r.accepted ? 0 : -1) << p.err;
        EXPECT_TRUE(contains(p.err, r.message)) << p.err;
        // The art bit must follow the outcome, so a refused picture is not recorded as a tag the
        // user gave.
        EXPECT_EQ(frontend.user_tag_fields, r.accepted ? USER_TAG_ART : 0u);
        if (r.accepted) {
            EXPECT_EQ(p.input, "a.wav");
        }
    }
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

// -V 0 -B 64: the user's maximum lowers the preset's minimum; a minimum the
// user set above the maximum is refused.
TEST(Options, MaximumBelowThePresetMinimum) {
    parse_run lowered = parse({"-V", "0", "-B", "64", "a.wav"});
    ASSERT_EQ(lowered.result, 0) << lowered.err;
    EXPECT_EQ(lowered.cfg->vbr_min_kbps, 64);
    EXPECT_EQ(lowered.cfg->vbr_max_kbps, 64);
    // The order does not matter: with -B first, the preset's later minimum of 128 is still brought
    // down to 96. With -B 256 below, 128 already fits and stays.
    parse_run before = parse({"-B", "96", "--preset", "standard", "a.wav"});
    EXPECT_EQ(before.cfg->vbr_min_kbps, 96);
    parse_run fits = parse({"-V", "2", "-B", "256", "a.wav"});
    EXPECT_EQ(fits.cfg->vbr_min_kbps, 128);
    parse_run cbr = parse({"-b", "128", "-B", "64", "a.wav"});  // CBR: no range
    EXPECT_EQ(cbr.result, 0);
    // -b 128 makes 128 the user's own minimum, and -v then selects VBR, so the range counts and
    // conflicts with 64. The pass above has the same numbers without -v and is accepted.
    parse_run user = parse({"-b", "128", "-v", "-B", "64", "a.wav"});
    EXPECT_EQ(user.result, -1);
    EXPECT_EQ(user.err, "virn: the minimum bitrate -b 128 is above the maximum -B 64\n");
}

TEST(Options, VbrRangeFromPresetEncodesThroughTheProgram) {
    char pattern[] = "/tmp/virn_range_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    // The range has to be usable by the encoder as well as accepted by the parser, so a real file
    // is encoded and the exit status checked. VIRN_SOURCE_DIR must be a string literal, since it
    // is joined to its neighbours at compile time.
    std::string command = "cd '" + dir + "' && env -u VIRNOPT '" + VIRN_BINARY +
                          "' -V 0 -B 64 --quiet '" VIRN_SOURCE_DIR
                          "/samples/sample.wav' out.mp3 2>err";
    EXPECT_EQ(system(command.c_str()), 0);
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

TEST(Options, SplitOptionWords) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } rows[] = {
        {"-b 192", {"-b", "192"}},
        {"-b  192 ", {"-b", "192"}},
        {"  \t-h\n", {"-h"}},
        {"--tt 'My Song'", {"--tt", "My Song"}},
        {"--tt \"My Song\"", {"--tt", "My Song"}},
        {"--tt My\\ Song", {"--tt", "My Song"}},
        {"--tt 'it''s'", {"--tt", "its"}},
        {"--tt \"it's\"", {"--tt", "it's"}},
        {"--tt 'a\\b'", {"--tt", "a\\b"}},          // no escape inside single quotes
        {"--tt \"a\\\"b\"", {"--tt", "a\"b"}},      // an escaped double quote
        {"--tt ''", {"--tt", ""}},                  // an empty word
        {"--tt $HOME`x`*", {"--tt", "$HOME`x`*"}},  // nothing else of a shell
        {"", {}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> words;
        std::string problem;
        EXPECT_EQ(split_option_words(r.text, &words, &problem), 0) << r.text;
        EXPECT_EQ(words, r.words) << r.text;
    }
    // An open quote of either kind and a backslash with nothing after it leave the last word
    // unfinished. The splitter must then return -1 and give a reason in `problem`.
    for (const char* bad : {"--tt 'open", "--tt \"open", "--tt end\\"}) {
        std::vector<std::string> words;
        std::string problem;
        EXPECT_EQ(split_option_words(bad, &words, &problem), -1) << bad;
        EXPECT_FALSE(problem.empty()) << bad;
    }
}

// One pass as the program runs it: VIRNOPT read, then the command line.
parse_run parse_with_environment(const char* environment, const std::vector<std::string>& args) {
    setenv("VIRNOPT", environment, 1);
    config_ptr scratch(virn_create());
    std::string in, out;
    parse_environment_options(scratch.get(), &in, &out);
    unsetenv("VIRNOPT");
    return parse(args);
}

TEST(Options, EnvironmentOptions) {
    // Quoted words, and settings a pass resets survive.
    parse_run tagged = parse_with_environment("--tt 'My Song' --quiet --nohist", {"a.wav"});
    ASSERT_EQ(tagged.result, 0) << tagged.err;
    EXPECT_EQ(tagged.err, "");  // nothing printed without an error
    ASSERT_NE(tagged.cfg->state->tag.title, nullptr);
    EXPECT_STREQ(tagged.cfg->state->tag.title, "My Song");
    EXPECT_EQ(frontend.user_tag_fields, USER_TAG_TITLE);
    EXPECT_EQ(frontend.quiet_level, 10);
    EXPECT_FALSE(frontend.show_histogram);
    // Two spaces are one separator.
    parse_run spaced = parse_with_environment("-b  192", {"a.wav"});
    ASSERT_EQ(spaced.result, 0) << spaced.err;
    EXPECT_EQ(spaced.cfg->cbr_kbps, 192);
    // The options from VIRNOPT count as options given, although the command line itself has just a
    // file name. Otherwise the "standard" preset would switch the mode to vbr_rh.
    EXPECT_EQ(spaced.cfg->rate_mode, vbr_off);  // not the bare command line's preset
    // The command line overrides option by option.
    parse_run over =
        parse_with_environment("-f --tt Env --ta Artist", {"-h", "--tt", "Cmd", "a.wav"});
    ASSERT_EQ(over.result, 0) << over.err;
    // VIRNOPT words act first and the command line after them: -f sets 7, then -h sets 2. The
    // title is replaced in the same way, while the artist, which the command line does not
    // mention, remains.
    EXPECT_EQ(over.cfg->quality_level, 2);
    EXPECT_STREQ(over.cfg->state->tag.title, "Cmd");
    EXPECT_STREQ(over.cfg->state->tag.artist, "Artist");
    // Read once: the next pass has no VIRNOPT words.
    parse_run next = parse({"a.wav"});
    EXPECT_EQ(next.cfg->state->tag.title, nullptr);
}

TEST(Options, EnvironmentErrorsAreReportedAsFromVirnopt) {
    const char kFrom[] = "virn: the error above is in the environment variable VIRNOPT\n";
    const struct {
        const char* environment;
        const char* message;
    } rows[] = {
        {"-q abc", "virn: option '-q' takes a whole number, not 'abc'\n"},
        {"--frobnicate", "virn: unrecognized option '--frobnicate'\n"},
        {"-z", "virn: unrec option z\n"},
        {"--lowpass 0", "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {"song.wav", "virn: VIRNOPT holds options only, not the file name 'song.wav'\n"},
    };
    for (const auto& r : rows) {
        parse_run p = parse_with_environment(r.environment, {"a.wav"});
        SCOPED_TRACE(r.environment);
        EXPECT_EQ(p.result, -1);
        // The usual message for the mistake comes first and the line naming VIRNOPT directly after
        // it, with nothing between. The total length of both is compared because usage text may
        // follow.
        EXPECT_EQ(p.err.substr(0, strlen(r.message) + strlen(kFrom)),
                  std::string(r.message) + kFrom)
            << p.err;
        EXPECT_EQ(p.input, "");  // the command line is not read
    }
    parse_run open = parse_with_environment("--tt 'open", {"a.wav"});
    EXPECT_EQ(open.result, -1);
    // Text that cannot be split into words gets a message of its own, which already names VIRNOPT,
    // so the extra line from kFrom is not added.
    EXPECT_EQ(open.err, "virn: VIRNOPT: the quote ' is not closed\n");
}

// Everything the option table lists is in the manual page, which groff
// renders without a warning.
TEST(Options, ManPageCoversTheLongHelp) {
    std::string page = capture_std_streams([] { print_man_page(stdout); }).out;
    ASSERT_FALSE(page.empty());
    for (const char* section :
         {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS", ".SH ENVIRONMENT",
          ".SH \"EXIT STATUS\"", ".SH FILES", ".SH EXAMPLES", ".SH \"SEE ALSO\"", "VIRNOPT"})
        EXPECT_TRUE(contains(page, section)) << section;
    // Every long option word of --longhelp, in roff spelling.
    std::string longhelp = parse({"--longhelp"}).out;
    std::set<std::string> options;
    // Collects the words that follow four spaces and begin with two dashes. Each runs up to a
    // blank, comma or newline, so "    --little-endian raw input" yields "--little-endian". The
    // set removes repeats.
    for (size_t at = longhelp.find("    --"); at != std::string::npos;
         at = longhelp.find("    --", at + 1)) {
        size_t end = longhelp.find_first_of(" ,\n", at + 4);
        options.insert(longhelp.substr(at + 4, end - at - 4));
    }
    // Guards the loop below: if the layout of the help changed and the search found few or no
    // options, that loop would pass without checking much.
    EXPECT_GT(options.size(), 80u);
    for (const std::string& option : options) {
        std::string roff;
        // Roff needs a backslash before a dash to print a real minus sign, so --nogap is looked
        // for as \-\-nogap between the bold and roman font marks. The closing mark stops a shorter
        // name from matching inside a longer one.
        for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_TRUE(contains(page, "\\fB" + roff + "\\fR")) << option;
    }
    for (const char* title : {"Input options", "ID3 tag options", "MS-Windows-specific options"})
        EXPECT_TRUE(contains(page, std::string(".SS \"") + title + "\"")) << title;

    // The content checks above have already run at this point, so a machine without groff skips
    // just the rendering.
    if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is absent";
    char path[] = "/tmp/virn_man_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w");
    ASSERT_NE(file, nullptr);
    print_man_page(file);
    // Closing writes out the buffered text and must come before groff starts, or it could read an
    // incomplete page.
    fclose(file);
    // The order of the redirections matters: standard error is first pointed at the pipe, then
    // standard output alone is discarded. The pipe thus carries the warnings and not the rendered
    // page.
    std::string command = std::string("groff -ww -man -Tutf8 '") + path + "' 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string warnings;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) warnings.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(warnings, "");
    unlink(path);
}

// The table: every long name and letter once, every listed option with a
// help line.
TEST(Options, TableNamesAreUnique) {
    size_t count = 0;
    const option_entry* table = option_table(&count);
    // Letters go in with one dash and long names with two, so a single set serves both kinds
    // without mixing up a letter and a one-letter long name. insert() reports false for a name
    // already present.
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        const option_entry& e = table[i];
        EXPECT_NE(e.handler, nullptr);
        EXPECT_NE(e.help, nullptr);
        if (e.letter) {
            EXPECT_TRUE(names.insert(std::string("-") + e.letter).second) << e.letter;
        }
        if (!e.long_names) continue;
        std::string list = e.long_names;
        // Walks the names separated by '|'. For "a|bc" it takes [0,1), then [2,4), and stops with
        // `at` at 5, past the size of 4. Since `at` may equal the size, a trailing '|' would show
        // up as an empty name.
        for (size_t at = 0; at <= list.size();) {
            size_t end = list.find('|', at);
            if (end == std::string::npos) end = list.size();
            std::string name = list.substr(at, end - at);
            std::string lower;
            for (char c : name) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            // Names are compared in lower case because long options are matched without regard to
            // case, so two that differ only in case would collide.
            EXPECT_TRUE(names.insert("--" + lower).second) << name;
            // Compares addresses: the lookup must return this very entry for each of its names,
            // not just some entry with a similar one.
            EXPECT_EQ(find_long_option(name.c_str()), &e) << name;
            at = end + 1;
        }
    }
}

// Through the program: a shell line in the fixture directory, its exit
// status and standard error.
struct shell_result {
    // Remains -1 when the command did not exit normally, for example when a signal ended it, so it
    // cannot be confused with a real exit code.
    int status = -1;
    std::string err;
};

shell_result run_in(const std::string& dir, const std::string& line) {
    // The parentheses make the redirection cover the whole line, so for a pipeline the messages of
    // all its commands land in `err`. Each call overwrites the file of the previous one in the
    // same directory.
    std::string command = "cd '" + dir + "' && (" + line + ") 2>err";
    int raw = system(command.c_str());
    shell_result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    FILE* f = fopen((dir + "/err").c_str(), "rb");
    if (f) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) r.err.append(chunk, n);
        fclose(f);
    }
    return r;
}

// Returns the content byte for byte, or "<missing>" if the file cannot be opened, which lets a
// test check that an output was never created.
std::string file_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    return text;
}

// `--decode -` reads MPEG from a pipe: the same WAVE as from the file.
TEST(Options, DecodeFromAPipeReadsMpeg) {
    char pattern[] = "/tmp/virn_pipe_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    const std::string virn = std::string("env -u VIRNOPT '") + VIRN_BINARY + "'";
    // The MP3 used below is made here from the sample, so the later steps depend on it and an
    // ASSERT stops the test if encoding fails.
    ASSERT_EQ(
        run_in(dir, virn + " --quiet -b 128 '" VIRN_SOURCE_DIR "/samples/sample.wav' a.mp3").status,
        0);
    ASSERT_EQ(run_in(dir, virn + " --decode --quiet a.mp3 file.wav").status, 0);
    shell_result piped = run_in(dir, "cat a.mp3 | " + virn + " --decode --quiet - pipe.wav");
    EXPECT_EQ(piped.status, 0) << piped.err;
    std::string from_file = file_text(dir + "/file.wav");
    // Keeps the comparison below from passing on two empty or two missing files, which would also
    // be equal.
    EXPECT_GT(from_file.size(), 100000u);
    // Compared inside EXPECT_TRUE so that a failure does not print the binary content of both
    // files.
    EXPECT_TRUE(file_text(dir + "/pipe.wav") == from_file);
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

// VIRNOPT through the program: silent when it holds no error, the exit
// status of the command line when it does.
TEST(Options, EnvironmentThroughTheProgram) {
    char pattern[] = "/tmp/virn_env_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    const std::string input = "'" VIRN_SOURCE_DIR "/samples/sample.wav'";
    // VIRNOPT is not removed here as in the other program tests, because each line sets its own
    // value in front of the command.
    const std::string virn = std::string("'") + VIRN_BINARY + "'";
    shell_result quiet = run_in(dir, "VIRNOPT='--quiet' " + virn + " " + input + " a.mp3");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");  // neither banner nor usage, and --quiet holds
    shell_result spaced =
        run_in(dir, "VIRNOPT='-b  192 --quiet --tt \"My Song\"' " + virn + " " + input + " b.mp3");
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    EXPECT_NE(file_text(dir + "/b.mp3").find("My Song"), std::string::npos);
    shell_result bad = run_in(dir, "VIRNOPT='-q abc' " + virn + " " + input + " c.mp3");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("option '-q' takes a whole number, not 'abc'\n"), std::string::npos)
        << bad.err;
    EXPECT_NE(bad.err.find("VIRNOPT"), std::string::npos) << bad.err;
    // The error in VIRNOPT stops the run before any output is opened, although the command line
    // itself is valid.
    EXPECT_EQ(file_text(dir + "/c.mp3"), "<missing>");
    std::string remove = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

}  // namespace
