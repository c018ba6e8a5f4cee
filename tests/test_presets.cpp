// SPDX-License-Identifier: BSD-2-Clause
// Presets by name (virn_apply_preset) and by code (virn_set_preset): the
// settings and the tuning record each one leaves, the average-bitrate rows,
// and the texts and results of refused names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "presets_cli.h"
#include "state.h"
#include "std_capture.h"

using namespace virn;

namespace {

// The unique_ptr calls this only for a non-null pointer. A failed ASSERT_ macro returns from the
// test body early, and the configuration is still destroyed on that path.
struct config_deleter {
    void operator()(virn_config* cfg) const { virn_destroy(cfg); }
};
using config_ptr = std::unique_ptr<virn_config, config_deleter>;

// Each table row takes its own configuration, because settings and tunings left by one preset
// would otherwise carry over into the next row's checks.
config_ptr fresh() {
    return config_ptr(virn_create());
}

// The result code and both captured streams of one call, kept together so that a test can check
// that the texts and the return value agree.
struct apply_run {
    int result;
    captured_streams text;
};

// Runs virn_apply_preset with both standard streams captured. The program name is fixed to "prog",
// which is why the expected usage texts below contain lines such as "prog --preset help".
apply_run apply(virn_config* cfg, int fast, int cbr, const char* name) {
    apply_run r{};
    // The lambda stores the result through its reference to r while the capture is running, and
    // the captured text is assigned once the call has returned.
    r.text =
        capture_std_streams([&] { r.result = virn_apply_preset(cfg, fast, cbr, name, "prog"); });
    return r;
}

// What a named preset leaves, from a fresh configuration.
struct named_row {
    const char* name;
    int fast;
    int preset_code;
    vbr_mode rate_mode;
    int vbr_quality;
    int lowpass_hz;
    int vbr_min_kbps;
    int experimental_z;
    int experimental_x;
    int ath_type;
    float ath_lower;
    float ms_fix;
    int psy_tuning_bits;
    // Expected tune_noise_kind and tune_noise_kind_alt, in that order.
    int noise_kind, noise_kind_alt;
    // Expected values of the tuning record, which holds them as doubles. They are compared
    // exactly, unlike the float settings above. Only the first loop offset has a column, since the
    // second is derived from it in the check.
    double loop_offset_a, vbr_offset, switch_scale, ath_level, ath_weight;
};

TEST(Presets, NamedPresetsTable) {
    // The fast form of a name is a preset of its own with its own code: standard is 1001 and fast
    // standard is 1004. The name "320" leaves the same state as insane, code 1003, while the
    // number 320 given to virn_set_preset selects an average-bitrate row instead.
    const named_row rows[] = {
        {"standard", 0,     1001,     vbr_rh, 2, 19000, 128, 2, 1,   4,
         -1.0f,      2.13f, 0xF00003, 3,      0, 600.0, 0,   0, 1.0, 0},
        {"standard", 1,     1004,     vbr_mtrh, 2, 19000, 128, 1,   1,   4,
         -2.0f,      2.13f, 0xF00003, 4,        0, 0,     9.0, 8.0, 1.0, 0},
        {"extreme", 0, 1002,     vbr_rh, 2, 19500, 128, 2, 3,   2,
         0,         0, 0xC00003, 3,      1, 600.0, 0,   0, 1.0, 2.13},
        {"extreme", 1, 1005,     vbr_mtrh, 2, 19500, 128, 1,   2,   2,
         0,         0, 0xC00003, 4,        0, 0,     9.0, 8.0, 1.0, 2.13},
        {"medium", 0,    1006,     vbr_rh, 3, 18000, 64, 1, 1,   4,
         -1.0f,    3.0f, 0xF00003, 3,      0, 600.0, 0,  0, 1.0, 0},
        {"medium", 1,    1007,     vbr_mtrh, 3, 18000, 64,  1,   1,   4,
         -2.0f,    3.0f, 0xF00003, 4,        0, 0,     9.0, 8.0, 1.0, 0},
        // insane leaves the rate mode and the VBR settings alone.
        {"insane", 0, 1003, vbr_off, 4, 20500, 0, 0, 3, 2, 0, 0, 3, 3, 3, 0, 0, 0, 2.0, 0},
        {"320", 0, 1003, vbr_off, 4, 20500, 0, 0, 3, 2, 0, 0, 3, 3, 3, 0, 0, 0, 2.0, 0},
    };
    for (const named_row& r : rows) {
        SCOPED_TRACE(std::string(r.fast ? "fast " : "") + r.name);
        config_ptr cfg = fresh();
        apply_run run = apply(cfg.get(), r.fast, 0, r.name);
        // A failure here ends the whole test, so the rows after it are not tried.
        ASSERT_EQ(run.result, 0);
        // Joining the two streams checks with one comparison that an accepted name prints nothing
        // on either of them.
        EXPECT_EQ(run.text.out + run.text.err, "");
        const virn_config& c = *cfg;
        // The tuning record is reached through the state pointer, so this reference is valid only
        // while cfg lives.
        const preset_tuning& t = c.state->tuning;
        EXPECT_EQ(c.preset_code, r.preset_code);
        EXPECT_EQ(c.rate_mode, r.rate_mode);
        EXPECT_EQ(c.vbr_quality, r.vbr_quality);
        // Settings compared with a literal instead of a column have the same value in all the
        // rows.
        EXPECT_EQ(c.quality_level, 2);
        EXPECT_EQ(c.lowpass_hz, r.lowpass_hz);
        EXPECT_EQ(c.stereo_mode, JOINT_STEREO);
        EXPECT_EQ(c.vbr_min_kbps, r.vbr_min_kbps);
        EXPECT_EQ(c.experimental_z, r.experimental_z);
        EXPECT_EQ(c.experimental_x, r.experimental_x);
        EXPECT_EQ(c.ath_type, r.ath_type);
        EXPECT_FLOAT_EQ(c.ath_lower, r.ath_lower);
        EXPECT_FLOAT_EQ(c.ms_fix, r.ms_fix);
        EXPECT_EQ(c.psy_tuning_bits, r.psy_tuning_bits);
        EXPECT_EQ(t.tunings_active, 1);
        EXPECT_EQ(t.tune_block_limit, 35);
        EXPECT_EQ(t.tune_block_limit_side, 150);
        EXPECT_EQ(t.tune_mask_factor, 0.5);
        EXPECT_EQ(t.tune_noise_kind, r.noise_kind);
        EXPECT_EQ(t.tune_noise_kind_alt, r.noise_kind_alt);
        EXPECT_EQ(t.tune_loop_offset_a, r.loop_offset_a);
        // The second offset goes with the first: a row with 600.0 expects 60.0 here, and a row
        // with 0 expects 0.0.
        EXPECT_EQ(t.tune_loop_offset_b, r.loop_offset_a > 0 ? 60.0 : 0.0);
        EXPECT_EQ(t.tune_vbr_offset, r.vbr_offset);
        EXPECT_EQ(t.tune_switch_scale, r.switch_scale);
        EXPECT_EQ(t.tune_switch_level, 0.0);
        EXPECT_EQ(t.tune_ath_level, r.ath_level);
        EXPECT_EQ(t.tune_ath_weight, r.ath_weight);
        EXPECT_EQ(t.tune_switch_flag, 0);
    }
}

TEST(Presets, InsaneKeepsAVbrModeThatResolutionTurnsIntoCbr) {
    config_ptr cfg = fresh();
    // The mode has to be set before the preset is applied; set afterwards, it would not show that
    // insane leaves it alone.
    virn_set_rate_mode(cfg.get(), vbr_mtrh);
    ASSERT_EQ(apply(cfg.get(), 0, 0, "insane").result, 0);
    EXPECT_EQ(cfg->rate_mode, vbr_mtrh);
    EXPECT_EQ(cfg->cbr_kbps, 320);
    // The bitrate of 320 is already stored at this point, but the rate mode changes only when the
    // parameters are resolved.
    ASSERT_EQ(virn_resolve_params(cfg.get()), 0);
    EXPECT_EQ(cfg->rate_mode, vbr_off);
}

TEST(Presets, MediumAndKestrelSpecifics) {
    config_ptr medium = fresh();
    ASSERT_EQ(apply(medium.get(), 0, 0, "medium").result, 0);
    EXPECT_FLOAT_EQ(medium->athaa_sensitivity, -11.0f);
    EXPECT_EQ(medium->experimental_y, 1);

    config_ptr kestrel = fresh();
    // This preset is chosen by its code. virn_set_preset returns the code it was given, not a zero
    // for success as virn_apply_preset does.
    EXPECT_EQ(virn_set_preset(kestrel.get(), 1000), 1000);
    EXPECT_EQ(kestrel->rate_mode, vbr_mtrh);
    EXPECT_EQ(kestrel->vbr_quality, 1);
    EXPECT_EQ(kestrel->quality_level, 2);
    EXPECT_EQ(kestrel->lowpass_hz, 19500);
    EXPECT_EQ(kestrel->stereo_mode, JOINT_STEREO);
    EXPECT_EQ(kestrel->ath_type, 3);
    EXPECT_EQ(kestrel->vbr_min_kbps, 96);
    // Bits 0 and 23, which is 0x800001.
    EXPECT_EQ(kestrel->psy_tuning_bits, 1 | (1 << 23));
    EXPECT_FLOAT_EQ(kestrel->input_scale, 0.98f);
    EXPECT_EQ(kestrel->experimental_z, 0);
    EXPECT_EQ(kestrel->state->tuning.tunings_active, 0);  // kestrel runs no tunings
}

// Average-bitrate presets by number: the nearest row of the table, ties to
// the higher row.
TEST(Presets, AverageBitrateRows) {
    struct row {
        int kbps;
        int lowpass_hz;
        int z;
        int x;
        int psy_tuning_bits;
        float ms_fix;
        float scale;
    };
    // Packs a bass value into bits 2 to 7 as a six-bit two's complement number of quarter steps.
    // For -3, -12 + 64 is 52, and shifted by 2 it gives 208; for -6 the result is 40 << 2, or 160.
    // Adding 64 keeps the masked operand from going negative down to -16, and the shift leaves
    // bits 0 and 1 free for the flags or-ed in beside it.
    const auto bass = [](int db) { return ((db * 4 + 64) & 63) << 2; };
    // The first column is the bitrate asked for, not that of the table row it selects. Both 185
    // and 200 land on the 192 row and so expect the same settings.
    const row rows[] = {
        {8, 2000, 1, 6, 1 | bass(-3), 0, 0.85f},        // the first row
        {11, 2000, 1, 6, 1 | bass(-3), 0, 0.85f},       // 3 against 5
        {12, 3700, 1, 6, 1 | bass(-3), 0, 0.85f},       // tie: upper
        {128, 17500, 1, 1, 1 | bass(-6), 0, 0.93f},     //
        {185, 19500, 1, 1, 3 | bass(-2), 1.7f, 0.97f},  // 25 against 7
        {200, 19500, 1, 1, 3 | bass(-2), 1.7f, 0.97f},  // 8 against 24
        {208, 20000, 1, 1, 3, 1.25f, 0.98f},            // tie: upper; bass 0 adds nothing
        {256, 20500, 0, 3, 3, 0, 0},                    // scale 1.0 is left alone
        {300, 21000, 0, 3, 3, 0, 0},                    // 44 against 20
        {320, 21000, 0, 3, 3, 0, 0},                    // the last row
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kbps);
        config_ptr cfg = fresh();
        EXPECT_EQ(virn_set_preset(cfg.get(), r.kbps), r.kbps);
        const virn_config& c = *cfg;
        EXPECT_EQ(c.preset_code, r.kbps);
        EXPECT_EQ(c.rate_mode, vbr_abr);
        // The requested bitrate is stored unrounded: 185 stays 185 although its lowpass and scale
        // come from the 192 row.
        EXPECT_EQ(c.abr_kbps, r.kbps);
        EXPECT_EQ(c.cbr_kbps, r.kbps);
        EXPECT_EQ(c.lowpass_hz, r.lowpass_hz);
        EXPECT_EQ(c.experimental_z, r.z);
        EXPECT_EQ(c.experimental_x, r.x);
        EXPECT_EQ(c.psy_tuning_bits, r.psy_tuning_bits);
        EXPECT_FLOAT_EQ(c.ms_fix, r.ms_fix);
        EXPECT_FLOAT_EQ(c.input_scale, r.scale);
        EXPECT_EQ(c.quality_level, 2);
        EXPECT_EQ(c.stereo_mode, JOINT_STEREO);
        EXPECT_EQ(c.ath_type, 2);
        EXPECT_EQ(c.state->tuning.tunings_active, 0);
    }
}

TEST(Presets, OtherCodesOnlyStoreTheCode) {
    // The codes sit just outside the accepted ranges: 7 and 321 around the bitrates 8 to 320, 999
    // and 1008 around the presets 1000 to 1007. 500 lies between the two ranges and -1 is
    // negative.
    for (int code : {500, 7, 321, 999, 1008, -1}) {
        config_ptr cfg = fresh();
        config_ptr untouched = fresh();
        EXPECT_EQ(virn_set_preset(cfg.get(), code), code);
        EXPECT_EQ(cfg->preset_code, code);
        // The code is the one field expected to differ, so it goes back to its fresh value before
        // the byte comparison. That comparison also covers padding, and it stops at
        // message_callback, so fields from there on are not checked by it.
        cfg->preset_code = 0;
        // Everything before the callbacks is the plain configuration.
        EXPECT_EQ(memcmp(cfg.get(), untouched.get(), offsetof(virn_config, message_callback)), 0)
            << code;
        // The tunings live behind the state pointer, where the byte comparison does not reach, so
        // they need a check of their own.
        EXPECT_EQ(cfg->state->tuning.tunings_active, 0);
    }
}

TEST(Presets, ByNameWithFlagsAndAliases) {
    struct row {
        const char* name;
        int cbr;
        vbr_mode rate_mode;
        int kbps;
        channel_mode stereo;
    };
    // Mono comes with the alias, not with a low bitrate: "phone" at 16 kbps is mono, while the
    // plain number "8" keeps joint stereo.
    const row rows[] = {
        {"128", 1, vbr_off, 128, JOINT_STEREO},  {"128", 0, vbr_abr, 128, JOINT_STEREO},
        {"185", 0, vbr_abr, 185, JOINT_STEREO},  {"phone", 0, vbr_abr, 16, MONO},
        {"phon+", 0, vbr_abr, 24, MONO},         {"lw", 0, vbr_abr, 24, MONO},
        {"mw-eu", 0, vbr_abr, 24, MONO},         {"sw", 0, vbr_abr, 24, MONO},
        {"mw-us", 0, vbr_abr, 40, MONO},         {"voice", 0, vbr_abr, 56, MONO},
        {"fm", 0, vbr_abr, 112, JOINT_STEREO},   {"radio", 0, vbr_abr, 112, JOINT_STEREO},
        {"tape", 0, vbr_abr, 112, JOINT_STEREO}, {"hifi", 0, vbr_abr, 160, JOINT_STEREO},
        {"cd", 0, vbr_abr, 192, JOINT_STEREO},   {"studio", 0, vbr_abr, 256, JOINT_STEREO},
        {"phone", 1, vbr_off, 16, MONO},         {"8", 0, vbr_abr, 8, JOINT_STEREO},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cbr ? "cbr " : "") + r.name);
        config_ptr cfg = fresh();
        ASSERT_EQ(apply(cfg.get(), 0, r.cbr, r.name).result, 0);
        EXPECT_EQ(cfg->rate_mode, r.rate_mode);
        // Both bitrate fields receive the number whichever mode is chosen, so a cbr row also
        // expects abr_kbps to be set.
        EXPECT_EQ(cfg->abr_kbps, r.kbps);
        EXPECT_EQ(cfg->cbr_kbps, r.kbps);
        EXPECT_EQ(cfg->stereo_mode, r.stereo);
    }
    // The phone row: 16 kbps with its scale and lowpass.
    config_ptr phone = fresh();
    apply(phone.get(), 0, 0, "phone");
    EXPECT_EQ(phone->lowpass_hz, 3700);
    EXPECT_FLOAT_EQ(phone->input_scale, 0.85f);
    // cbr with a named preset changes nothing about it.
    config_ptr cbr_standard = fresh();
    apply(cbr_standard.get(), 0, 1, "standard");
    EXPECT_EQ(cbr_standard->preset_code, 1001);
    EXPECT_EQ(cbr_standard->rate_mode, vbr_rh);
}

TEST(Presets, RefusedNamesAndTheirTexts) {
    // The end of the version banner. The text after its first occurrence is compared in full.
    const std::string banner_end = ")\n\n";
    const std::string invalid =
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
        " or \"prog --preset fast standard <input file> <output file>\"\n"
        " or \"prog --preset cbr 192 <input file> <output file>\"\n"
        " or \"prog --preset 172 <input file> <output file>\"\n"
        " or \"prog --preset extreme <input file> <output file>\"\n\n"
        "For further information try: \"prog --preset help\"\n";
    const std::string range =
        "Error: The bitrate specified is out of the valid range for this preset\n\n"
        "When using this mode you must enter a value between \"32\" and \"320\"\n\n"
        "For further information try: \"prog --preset help\"\n";
    struct row {
        const char* name;
        int fast;
        int cbr;
        // Points at one of the two strings above, which must therefore outlive the table.
        const std::string* text;
    };
    // Zero, negative numbers and unknown words get the general text, while positive numbers
    // outside the limits get the range text. The value 99999999999 does not fit a 32-bit int and
    // must still be refused as out of range. Names are case-sensitive, and fast is refused with
    // any name here that has no fast form, even "320" and "help".
    const row rows[] = {
        {"fast", 0, 0, &invalid},  // only the parser reads the flag words
        {"insane", 1, 0, &invalid},    {"320", 1, 0, &invalid},   {"128", 1, 0, &invalid},
        {"phone", 1, 0, &invalid},     {"bogus", 0, 0, &invalid}, {"", 0, 0, &invalid},
        {"0", 0, 0, &invalid},         {"-5", 0, 0, &invalid},    {"help", 1, 0, &invalid},
        {"Standard", 0, 0, &invalid},  {"7", 0, 0, &range},       {"321", 0, 0, &range},
        {"99999999999", 0, 1, &range},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        config_ptr cfg = fresh();
        apply_run run = apply(cfg.get(), r.fast, r.cbr, r.name);
        EXPECT_EQ(run.result, -1);
        EXPECT_EQ(run.text.out, "");
        // The banner, then the text, on standard error.
        ASSERT_EQ(run.text.err.rfind("VIRN version ", 0), 0u);
        // If the banner end were not found, npos plus its three characters would wrap around to 2,
        // and the comparison below would fail instead of substr throwing.
        size_t after_banner = run.text.err.find(banner_end) + banner_end.size();
        EXPECT_EQ(run.text.err.substr(after_banner), *r.text);
        // A refused name must leave the configuration without a preset code.
        EXPECT_EQ(cfg->preset_code, 0);
    }
}

TEST(Presets, HelpGoesToStandardOutput) {
    config_ptr cfg = fresh();
    apply_run run = apply(cfg.get(), 0, 0, "help");
    // Help returns -1 just as a refused name does, so the result alone does not tell them apart;
    // the stream that received the text does.
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.text.err, "");
    // A search with rfind from position 0 can match only at the very start, which makes this a
    // test for a prefix.
    EXPECT_EQ(run.text.out.rfind("VIRN version ", 0), 0u);
    for (const char* alias :
         {"phone => 16kbps/mono", "phon+/lw/mw-eu/sw => 24kbps/mono", "mw-us => 40kbps/mono",
          "voice => 56kbps/mono", "fm/radio/tape => 112kbps", "hifi => 160kbps", "cd => 192kbps",
          "studio => 256kbps"})
        EXPECT_NE(run.text.out.find(alias), std::string::npos) << alias;
    EXPECT_NE(run.text.out.find("\"prog --preset fast standard"), std::string::npos);
    EXPECT_EQ(cfg->preset_code, 0);
}

// Later settings overwrite a preset's; the tunings stay active once set.
TEST(Presets, TuningsStayActiveAndPresetsStack) {
    // One configuration is shared here on purpose, so that the second preset meets what the first
    // one left.
    config_ptr cfg = fresh();
    virn_set_preset(cfg.get(), 1001);
    virn_set_preset(cfg.get(), 128);
    EXPECT_EQ(cfg->state->tuning.tunings_active, 1);
    EXPECT_EQ(cfg->rate_mode, vbr_abr);
    EXPECT_EQ(cfg->experimental_z, 3);  // 2 from standard, 1 from the 128 row
    // The lowpass is replaced outright, 19000 from standard by 17500 from the 128 row, unlike the
    // two fields checked around it, which combine both presets.
    EXPECT_EQ(cfg->lowpass_hz, 17500);
    // The 40 << 2 is the bass value of -6 from the 128 row. Its bit 0 was already set by standard,
    // so the total is 0xF000A3.
    EXPECT_EQ(cfg->psy_tuning_bits, 0xF00003 | (40 << 2));  // bits are or-ed
}

}  // namespace
