// The option parser: options into configuration fields and front-end
// settings, file names and the --nogap list, messages and results, the help
// texts and the streams they go to.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frontend.h"
#include "options.h"
#include "std_capture.h"

namespace {

struct config_deleter {
    void operator()(virn_config* cfg) const { virn_destroy(cfg); }
};
using config_ptr = std::unique_ptr<virn_config, config_deleter>;

struct parse_run {
    config_ptr cfg;
    int result = 0;
    std::string input, output;
    std::vector<std::string> nogap;
    int nogap_count = 0;
    std::string out, err;  // standard output and standard error of the pass
};

// One pass over "virn" followed by args, from a fresh configuration and
// fresh front-end settings; nogap_capacity < 0 passes no list.
parse_run parse(const std::vector<std::string>& args, int nogap_capacity = 8) {
    parse_run r;
    r.cfg.reset(virn_create());
    frontend = frontend_settings{};
    std::vector<std::string> words{"virn"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    r.nogap.resize(nogap_capacity > 0 ? nogap_capacity : 0);
    r.nogap_count = nogap_capacity;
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

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

const char kUsageHead[] = "usage: virn [options] <infile> [outfile]\n";

// Integer fields after one pass; every row also names an input file.
TEST(Options, IntegerFieldsTable) {
    struct row {
        std::vector<std::string> args;
        int virn_config::*field;
        int expected;
    };
    using C = virn_config;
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
        args.push_back("a.wav");
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        parse_run p = parse(args);
        ASSERT_EQ(p.result, 0) << p.err;
        EXPECT_EQ(p.cfg.get()->*r.field, r.expected);
        EXPECT_EQ(p.input, "a.wav");
    }
}

TEST(Options, RateModes) {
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
    const row rows[] = {
        {{"--athlower", "3.5"}, &C::ath_lower, 3.5f},
        {{"--athaa-sensitivity", "-4.5"}, &C::athaa_sensitivity, -4.5f},
        {{"--scale", "0.5"}, &C::input_scale, 0.5f},
        {{"--scale-l", "0.25"}, &C::input_scale_left, 0.25f},
        {{"--scale-r", "2"}, &C::input_scale_right, 2.0f},
        {{"--scale", "nan"}, &C::input_scale, 0.0f},  // not a number reads as 0
        {{"--scale", "1e999"}, &C::input_scale, 0.0f},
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
        EXPECT_EQ(p.err, "");
    }
}

TEST(Options, StereoModes) {
    struct row {
        const char* arg;
        channel_mode mode;
        int channels;
    };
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
    parse_run dual = parse({"-md", "a.wav"});
    EXPECT_EQ(dual.err,
              "virn: dual channel is not supported yet, the result (perhaps stereo)\n  may not be "
              "what you expect\n");
    // Downmix: stereo input, mono stream.
    parse_run down = parse({"-a", "a.wav"});
    EXPECT_EQ(down.cfg->stereo_mode, MONO);
    EXPECT_EQ(down.cfg->channel_count, 2);
}

TEST(Options, FrontEndSettings) {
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
    EXPECT_TRUE(frontend.no_wave_header);
    EXPECT_EQ(frontend.input_encoder_delay, -1);
    EXPECT_EQ(frontend.input_encoder_padding, -1);

    parse_run back = parse({"--signed", "--little-endian", "a.pcm"});
    EXPECT_EQ(frontend.raw_signed, 1);
    EXPECT_EQ(frontend.raw_big_endian, 0);
    EXPECT_TRUE(frontend.show_histogram);

    const struct {
        const char* option;
        input_kind kind;
    } kinds[] = {{"--mp1input", INPUT_MP1}, {"--mp2input", INPUT_MP2}, {"--mp3input", INPUT_MP3}};
    for (const auto& k : kinds) {
        parse_run m = parse({k.option, "a.wav"});
        EXPECT_EQ(frontend.kind, k.kind) << k.option;
    }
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
    EXPECT_EQ(run({"-f", "a.wav"}), 0);
    EXPECT_EQ(frontend.quiet_level, 0);
    EXPECT_TRUE(frontend.show_histogram);
    EXPECT_EQ(frontend.decoder_delay, 0);
    EXPECT_FALSE(frontend.decoder_delay_given);
    EXPECT_FALSE(frontend.no_wave_header);
    EXPECT_EQ(in, "a.wav");
    EXPECT_EQ(out, "a.wav.mp3");
    // Kept: the configuration and the settings a pass does not reset.
    EXPECT_EQ(frontend.progress_interval, 3.0f);
    EXPECT_TRUE(frontend.swap_input_bytes);
    EXPECT_EQ(cfg->write_info_tag, 0);
    EXPECT_EQ(cfg->quality_level, 7);
}

TEST(Options, FileNames) {
    parse_run two = parse({"-h", "in.wav", "out.mp3"});
    EXPECT_EQ(two.input, "in.wav");
    EXPECT_EQ(two.output, "out.mp3");
    EXPECT_EQ(two.nogap_count, 0);

    parse_run derived = parse({"-h", "in.wav"});
    EXPECT_EQ(derived.output, "in.wav.mp3");  // appended, not substituted
    parse_run decoded = parse({"--decode", "in.mp3"});
    EXPECT_EQ(decoded.output, "in.mp3.wav");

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
    EXPECT_EQ(frontend.quiet_level, 0);

    // Names are kept whole, however long.
    std::string long_name(1500, 'n');
    parse_run longer = parse({"-h", long_name});
    EXPECT_EQ(longer.input, long_name);
    EXPECT_EQ(longer.output, long_name + ".mp3");

    parse_run excess = parse({"a.wav", "b.mp3", "c.mp3", "d.mp3"});
    EXPECT_EQ(excess.result, -1);
    EXPECT_EQ(excess.err.substr(0, 23), "virn: excess arg c.mp3\n");
    EXPECT_TRUE(contains(excess.err, kUsageHead));
    EXPECT_FALSE(contains(excess.err, "d.mp3"));  // the loop ended at the error
}

TEST(Options, NogapList) {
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
    parse_run full = parse({"--nogap", "a.wav", "b.wav", "c.wav"}, 2);
    EXPECT_EQ(full.result, -1);
    EXPECT_EQ(full.nogap_count, -1);
    EXPECT_EQ(full.err, kNogapError);
    parse_run none = parse({"--nogap", "a.wav"}, -1);
    EXPECT_EQ(none.result, -1);
    EXPECT_EQ(none.err, kNogapError);
}

// A command line of only an input (and an output) uses the "standard"
// preset; any option turns that off, even with three arguments in all.
TEST(Options, BareCommandLineUsesStandard) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"a.wav"}, {"a.wav", "b.mp3"}, {"-", "-"}}) {
        parse_run p = parse(args);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.cfg->rate_mode, vbr_rh) << args[0];
        EXPECT_EQ(p.cfg->preset_code, 1001);
        EXPECT_EQ(p.cfg->lowpass_hz, 19000);
    }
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
    for (parse_run* p : {&joined, &apart}) {
        ASSERT_EQ(p->result, 0);
        EXPECT_EQ(p->cfg->rate_mode, vbr_rh);
        EXPECT_EQ(p->cfg->vbr_quality, 2);
        EXPECT_EQ(p->cfg->preset_code, 1001);
    }
    const struct {
        const char* quality;
        int preset_code;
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
    EXPECT_EQ(then_v.cfg->cbr_kbps, 320);
    EXPECT_EQ(then_v.cfg->vbr_min_kbps, 128);
    EXPECT_EQ(then_v.cfg->lowpass_hz, 19000);

    // -V 2 -b 320: a preset was given, so -b applies none.
    parse_run v_then = parse({"-V", "2", "-b", "320", "a.wav"});
    EXPECT_EQ(v_then.cfg->rate_mode, vbr_rh);
    EXPECT_EQ(v_then.cfg->cbr_kbps, 320);
    EXPECT_EQ(v_then.cfg->vbr_min_kbps, 320);
    EXPECT_EQ(v_then.cfg->lowpass_hz, 19000);

    // A CBR preset does not count as a preset given.
    parse_run cbr_preset = parse({"--preset", "cbr", "192", "-b", "128", "a.wav"});
    EXPECT_EQ(cbr_preset.cfg->lowpass_hz, 17500);

    parse_run bad = parse({"-b", "abc", "a.wav"});
    EXPECT_EQ(bad.result, -1);
    EXPECT_TRUE(contains(bad.err, "Error: You did not enter a valid profile"));
    parse_run low = parse({"-b", "7", "a.wav"});
    EXPECT_EQ(low.result, -1);
    EXPECT_TRUE(contains(low.err, "Error: The bitrate specified is out of the valid range"));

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

    parse_run missing = parse({"--preset"});
    EXPECT_EQ(missing.result, -1);
    EXPECT_TRUE(contains(missing.err, "Error: You did not enter a valid profile"));

    parse_run help = parse({"--preset", "help"});
    EXPECT_EQ(help.result, -1);
    EXPECT_TRUE(contains(help.out, "phone => 16kbps/mono"));
    EXPECT_EQ(help.err, "");

    parse_run deprecated = parse({"--phone", "a.wav"});
    ASSERT_EQ(deprecated.result, 0);
    EXPECT_EQ(deprecated.err, "Warning: --phone is deprecated, use --preset phone instead!");
    EXPECT_EQ(deprecated.cfg->abr_kbps, 16);
    EXPECT_EQ(deprecated.cfg->stereo_mode, MONO);
    EXPECT_EQ(deprecated.cfg->channel_count, 1);
    // It counts as a preset given: -b then applies none.
    parse_run then_b = parse({"--cd", "-b", "128", "a.wav"});
    EXPECT_EQ(then_b.cfg->abr_kbps, 192);
    EXPECT_EQ(then_b.cfg->lowpass_hz, 19500);
    EXPECT_EQ(parse({"--STUDIO", "a.wav"}).cfg->abr_kbps, 256);
}

TEST(Options, RefusedValuesAndTheirMessages) {
    struct row {
        std::vector<std::string> args;
        int result;
        const char* message;
    };
    const row rows[] = {
        {{"--lowpass", "0"}, -1, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass", "50001"},
         -1,
         "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass", "nan"}, -1, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        {{"--lowpass-width", "-1"},
         -1,
         "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"},
        {{"--highpass", "x"},
         -1,
         "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n"},
        {{"--highpass-width", "-0.1"},
         -1,
         "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n"},
        {{"--cwlimit", "0"}, -1, "Must specify cwlimit with --cwlimit freq, freq >= 0.001 kHz\n"},
        {{"--cwlimit", "0.0005"},
         -1,
         "Must specify cwlimit with --cwlimit freq, freq >= 0.001 kHz\n"},
        {{"--comp", "0.5"}, -1, "Must specify compression ratio >= 1.0\n"},
        {{"--ogginput"}, -1, "Error: VIRN not compiled with Vorbis support\n"},
        {{"--ogg"}, -1, "Error: VIRN not compiled with Vorbis Encoder support\n"},
        {{"--tg", "999"}, -1, "Unknown genre: 999.  Specify genre name or number\n"},
        {{"--tg", "nosuchgenre"},
         -1,
         "Unknown genre: nosuchgenre.  Specify genre name or number\n"},
        // These do not fail the pass.
        {{"--resample", "96"}, 0, "Illegal resample frequency: 96.000 kHz\n"},
        {{"--frobnicate"}, 0, "virn: unrec option --frobnicate\n"},
        {{"-d"}, 0, "WARNING: -d is obsolete.\n"},
        {{"--tg", "17"}, 0, ""},
        {{"--tg", "blues"}, 0, ""},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = r.args;
        args.push_back("a.wav");
        parse_run p = parse(args);
        EXPECT_EQ(p.result, r.result) << r.args[0];
        EXPECT_EQ(p.err, r.message) << r.args[0];
    }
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
        EXPECT_EQ(p.err.substr(0, strlen(r.message)), r.message);
        // Then the banner and the short usage with the program name.
        EXPECT_TRUE(contains(p.err, "VIRN version "));
        EXPECT_TRUE(contains(p.err, kUsageHead));
        EXPECT_TRUE(contains(p.err, "  or \"virn -?\"              for a complete options list\n"));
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
        {"--help", "    -V n            variable bitrate of quality n, 0 best .. 9 smallest\n"},
        {"--usage", "RECOMMENDED:\n    virn -h input.wav output.mp3\n"},
        {"--longhelp", "  MS-Windows-specific options:\n"},
        {"--version", "VIRN version "},
        {"--license", "This encoding library may be built into other programs."},
        {"--genre-list", "  0 Blues\n"},
    };
    for (const auto& r : rows) {
        parse_run p = parse({r.option, "a.wav"});
        EXPECT_EQ(p.result, -2) << r.option;
        EXPECT_TRUE(contains(p.out, r.piece)) << r.option << "\n" << p.out;
        EXPECT_EQ(p.err, "") << r.option;
    }
    // The -V default shown is the current vbr_quality.
    EXPECT_TRUE(contains(parse({"--help"}).out, "(default n=4)"));
    EXPECT_TRUE(contains(parse({"-V", "6", "--help"}).out, "(default n=6)"));

    // Long help: every section in order, the bitrate table last.
    parse_run longhelp = parse({"--longhelp"});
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
    EXPECT_EQ(question.result, -1);
    EXPECT_EQ(question.out, "");
    EXPECT_TRUE(contains(question.err, "  MS-Windows-specific options:\n"));
}

// --? waits for a character before each later section; at the end of
// standard input it goes straight on.
TEST(Options, PagedLongHelpReadsStandardInput) {
    std::string command =
        std::string("printf 'abcdefghij' | '") + VIRN_BINARY + "' '--?' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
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
        {"1", "==> Priority set to Low.\n"}, {"x", "==> Priority set to Low.\n"}, {"3", ""}};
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
    parse_run p = parse({"--kzpsytune2", path, "a.wav"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.cfg->psy_tuning_bits, 1);
    EXPECT_EQ(p.input, "a.wav");
    unlink(path);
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

}  // namespace
