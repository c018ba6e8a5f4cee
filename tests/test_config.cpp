// SPDX-License-Identifier: BSD-2-Clause
// Configuration record: defaults, setters, lifecycle, messages, probes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpu.h"
#include "record_helpers.h"
#include "state.h"
#include "virn.h"

using namespace virn;

namespace {

// Checks the configuration record from creation to release, partly through its public calls and
// partly by reading the fields of the record and of the state it points to. A record gets its
// state when it is made, setters then write single fields, and virn_resolve_params turns the
// settings into a state that virn_destroy accepts with 0. Tests that need a record make their own,
// so they can run in any order. The message tests share the string `captured`, which has to be
// cleared before each check. The last parts compare the processor probe with the kernel's list and
// pass null records to the whole interface.
TEST(ConfigRecord, FreshDefaults) {
    record_ptr cfg(virn_create());
    ASSERT_TRUE(cfg);
    virn_config* c = cfg.get();
    EXPECT_EQ(virn_get_quality_level(c), -1);
    EXPECT_EQ(virn_get_stereo_mode(c), NOT_SET);
    EXPECT_EQ(virn_get_vbr_quality(c), 4);
    EXPECT_EQ(virn_get_abr_kbps(c), 128);
    EXPECT_EQ(virn_get_input_rate(c), 44100);
    EXPECT_EQ(virn_get_channel_count(c), 2);
    // This is the largest 32-bit unsigned value and stands for an unknown length.
    // virn_estimated_frames still uses it as an ordinary number, as the FrameCount test shows.
    EXPECT_EQ(virn_get_sample_count(c), 0xFFFFFFFFu);
    EXPECT_EQ(virn_get_write_info_tag(c), 1);
    EXPECT_EQ(virn_get_output_rate(c), 0);
    EXPECT_EQ(virn_get_rate_mode(c), vbr_off);
    EXPECT_EQ(virn_get_cbr_kbps(c), 0);
    EXPECT_EQ(virn_get_vorbis_output(c), 0);
    EXPECT_EQ(virn_get_decode_mode(c), 0);
    EXPECT_EQ(virn_get_free_format(c), 0);
    EXPECT_EQ(virn_get_psy_tuning(c), 0);
    EXPECT_EQ(virn_get_vbr_min_kbps(c), 0);
    EXPECT_EQ(virn_get_vbr_max_kbps(c), 0);
    EXPECT_EQ(virn_get_target_ratio(c), 0.0f);
    // From here on the fields are read straight from the record, so these checks depend on the
    // field names and not on getters.
    EXPECT_EQ(c->original_bit, 1);
    EXPECT_EQ(c->copy_bit, 0);
    EXPECT_EQ(c->padding_mode, 2);
    EXPECT_EQ(c->lowpass_hz, 0);
    EXPECT_EQ(c->highpass_hz, 0);
    EXPECT_EQ(c->lowpass_width_hz, -1);
    EXPECT_EQ(c->highpass_width_hz, -1);
    EXPECT_EQ(c->ath_type, -1);
    EXPECT_EQ(c->athaa_type, -1);
    EXPECT_EQ(c->athaa_loudness, -1);
    EXPECT_EQ(c->short_block_mode, -1);
    EXPECT_EQ(c->temporal_masking, -1);
    EXPECT_EQ(c->preset_code, 0);
    EXPECT_EQ(c->encoder_padding, 0);
    EXPECT_EQ(c->library_owned, 1);
    EXPECT_EQ(c->message_callback, nullptr);

    // The state exists as soon as the record does, before any resolution, so messages can be
    // reported and callbacks set on an unresolved record.
    const virn_state* s = c->state;
    ASSERT_NE(s, nullptr);
    // Zero marks a state that has not been resolved. Successful resolution replaces it with
    // VIRN_CHECK_VALUE, and virn_destroy decides by this field what it returns and whether it
    // releases the state.
    EXPECT_EQ(s->check_value, 0);
    EXPECT_EQ(s->masking_adjust, 1.0);
    EXPECT_EQ(s->reservoir.last_global_gain[0], 180);
    EXPECT_EQ(s->reservoir.last_global_gain[1], 180);
    EXPECT_EQ(s->reservoir.gain_search_step, 4);
    EXPECT_EQ(s->vbr_min_index, 1);
    EXPECT_EQ(s->vbr_max_index, 13);
    EXPECT_EQ(s->lowpass_band, 32);
    EXPECT_EQ(s->highpass_band, -1);
    EXPECT_EQ(s->resample_ratio, 1.0f);
    EXPECT_EQ(s->samples_owed, 1728);
    EXPECT_EQ(s->samples_buffered, 528);
    EXPECT_EQ(s->l3_side.main_data_begin, 0);
    EXPECT_EQ(s->ath, nullptr);
    EXPECT_EQ(s->bs.buf, nullptr);
}

TEST(ConfigRecord, SetupRecordClearsCallerRecord) {
    virn_config own;
    // The record is filled with a nonzero pattern so that a field the setup forgets to write shows
    // up. A 4-byte cbr_kbps left alone would read 0x5A5A5A5A, which is 1515870810, and not 0.
    memset(&own, 0x5A, sizeof own);
    ASSERT_EQ(virn_setup_record(&own), 0);
    // virn_create leaves 1 here. The 0 tells virn_destroy that the record's memory belongs to the
    // caller, in this case the stack.
    EXPECT_EQ(own.library_owned, 0);
    EXPECT_EQ(own.cbr_kbps, 0);
    EXPECT_EQ(own.message_callback, nullptr);
    EXPECT_EQ(own.vbr_quality, 4);
    ASSERT_NE(own.state, nullptr);
    // A caller-owned record is destroyed without freeing the record itself.
    ASSERT_EQ(virn_resolve_params(&own), 0);
    // The 0 depends on the resolution just before it; without that step the same call would return
    // -3.
    EXPECT_EQ(virn_destroy(&own), 0);
    // Reading the record after its destruction works only because the caller owns it. The cleared
    // pointer is what lets the second call return -3 and not release the same state twice.
    EXPECT_EQ(own.state, nullptr);
    EXPECT_EQ(virn_destroy(&own), -3);
}

// An unresolved record reports -3 but is still released (under the leak
// checker a leak fails this test); a state this library did not make is left
// alone.
TEST(ConfigRecord, DestroyOfUnresolvedRecordReportsAndReleases) {
    virn_config own;
    ASSERT_EQ(virn_setup_record(&own), 0);
    // Setup alone leaves check_value at 0, so the call reports -3, yet the null state afterwards
    // shows that the release took place. The return value therefore does not tell whether memory
    // was freed.
    EXPECT_EQ(virn_destroy(&own), -3);
    EXPECT_EQ(own.state, nullptr);
    EXPECT_EQ(virn_destroy(&own), -3);

    // A plain pointer is used here, not record_ptr, so that the test makes the destroy call itself
    // and sees its result.
    virn_config* failed = virn_create();
    ASSERT_NE(failed, nullptr);
    // The setter stores any integer; whether a bitrate exists is judged only at resolution, which
    // is why the failure appears one call later.
    virn_set_cbr_kbps(failed, 100);  // no MPEG-1 bitrate: resolution fails
    EXPECT_EQ(virn_resolve_params(failed), -1);
    // The failed resolution still counts as unresolved, hence -3. The library owns this record, so
    // `failed` must not be read after this line, unlike `own` above.
    EXPECT_EQ(virn_destroy(failed), -3);

    virn_config foreign;
    ASSERT_EQ(virn_setup_record(&foreign), 0);
    // The pointer is kept so that the test can show that the refused destroy left it in place.
    virn_state* state = foreign.state;
    // A value that is neither 0 nor VIRN_CHECK_VALUE makes the state look like one from elsewhere,
    // and virn_destroy then refuses to touch it.
    state->check_value = 12345;
    EXPECT_EQ(virn_destroy(&foreign), -3);
    EXPECT_EQ(foreign.state, state);
    // Putting 0 back makes the state an unresolved one again, so the next call releases it.
    // Without this line the state would leak.
    state->check_value = 0;
    EXPECT_EQ(virn_destroy(&foreign), -3);

    virn_config* cfg = virn_create();
    ASSERT_NE(cfg, nullptr);
    ASSERT_EQ(virn_resolve_params(cfg), 0);
    EXPECT_EQ(cfg->state->check_value, VIRN_CHECK_VALUE);
    EXPECT_EQ(virn_destroy(cfg), 0);
    EXPECT_EQ(virn_destroy(nullptr), -3);
}

// One setter over an integer field: the values it takes and refuses.
struct int_setter_case {
    // Goes into the failure trace, since all cases run through the same loop.
    const char* name;
    // A std::function takes both the plain setters and the lambdas that convert an int to an enum
    // argument.
    std::function<int(virn_config*, int)> set;
    // Reads the stored field directly, so that a faulty getter cannot hide a faulty setter.
    std::function<int(const virn_config*)> field;
    // Must not be empty, and its order matters: the last value is the one the field has to keep
    // while the refused values are tried.
    std::vector<int> accepted;
    // Each of these must return -1. The list is empty for setters that take every integer tried.
    std::vector<int> refused;
};

TEST(ConfigSetters, IntegerRanges) {
    const std::vector<int> flag_ok = {0, 1};
    const std::vector<int> flag_bad = {-1, 2, 100};
    // Negative values and the largest 32-bit int are included because the setters using this list
    // do no range check of their own.
    const std::vector<int> any = {-100000, -1, 0, 1, 7, 44100, 2147483647};
    const std::vector<int> none = {};
// Builds a captureless lambda that reads one named field. The cast to int lets enum fields and
// integer fields share one signature.
#define FIELD(f) [](const virn_config* c) { return static_cast<int>(c->f); }
    const std::vector<int_setter_case> cases = {
        {"input_rate", virn_set_input_rate, FIELD(input_rate), any, none},
        {"channel_count", virn_set_channel_count, FIELD(channel_count), {1, 2}, {0, 3, -1}},
        {"output_rate", virn_set_output_rate, FIELD(output_rate), any, none},
        {"write_info_tag", virn_set_write_info_tag, FIELD(write_info_tag), flag_ok, flag_bad},
        {"decode_mode", virn_set_decode_mode, FIELD(decode_mode), flag_ok, flag_bad},
        {"quality_level", virn_set_quality_level, FIELD(quality_level), any, none},
        {"stereo_mode",
         [](virn_config* c, int v) {
             // The cast turns the table's plain integers into the enum argument, including -1 and
             // 5, which the setter has to refuse.
             return virn_set_stereo_mode(c, static_cast<channel_mode>(v));
         },
         FIELD(stereo_mode),
         {0, 1, 2, 3, 4},
         {-1, 5}},
        {"auto_mid_side", virn_set_auto_mid_side, FIELD(auto_mid_side), flag_ok, flag_bad},
        {"force_mid_side", virn_set_force_mid_side, FIELD(force_mid_side), flag_ok, flag_bad},
        {"free_format", virn_set_free_format, FIELD(use_free_format), flag_ok, flag_bad},
        {"cbr_kbps", virn_set_cbr_kbps, FIELD(cbr_kbps), any, none},
        {"copy_bit", virn_set_copy_bit, FIELD(copy_bit), flag_ok, flag_bad},
        {"original", virn_set_original, FIELD(original_bit), flag_ok, flag_bad},
        {"crc", virn_set_crc, FIELD(crc_protection), flag_ok, flag_bad},
        {"padding_mode", virn_set_padding_mode, FIELD(padding_mode), {0, 1, 2, 3}, {-1, 4}},
        {"strict_iso", virn_set_strict_iso, FIELD(strict_iso), flag_ok, flag_bad},
        {"no_reservoir", virn_set_no_reservoir, FIELD(no_reservoir), flag_ok, flag_bad},
        {"experimental_x", virn_set_experimental_x, FIELD(experimental_x), any, none},
        {"experimental_y", virn_set_experimental_y, FIELD(experimental_y), any, none},
        {"psy_tuning", virn_set_psy_tuning, FIELD(psy_tuning_bits), any, none},
        {"rate_mode",
         [](virn_config* c, int v) { return virn_set_rate_mode(c, static_cast<vbr_mode>(v)); },
         FIELD(rate_mode),
         {0, 1, 2, 3, 4},
         {-1, 5}},
        {"vbr_quality", virn_set_vbr_quality, FIELD(vbr_quality), {0, 5, 9}, {-1, 10}},
        {"abr_kbps", virn_set_abr_kbps, FIELD(abr_kbps), any, none},
        {"vbr_min_kbps", virn_set_vbr_min_kbps, FIELD(vbr_min_kbps), any, none},
        {"vbr_max_kbps", virn_set_vbr_max_kbps, FIELD(vbr_max_kbps), any, none},
        {"vbr_strict_min", virn_set_vbr_strict_min, FIELD(vbr_strict_min), flag_ok, flag_bad},
        {"lowpass_hz", virn_set_lowpass_hz, FIELD(lowpass_hz), any, none},
        {"lowpass_width_hz", virn_set_lowpass_width_hz, FIELD(lowpass_width_hz), any, none},
        {"highpass_hz", virn_set_highpass_hz, FIELD(highpass_hz), any, none},
        {"highpass_width_hz", virn_set_highpass_width_hz, FIELD(highpass_width_hz), any, none},
        {"ath_only", virn_set_ath_only, FIELD(ath_only), any, none},
        {"ath_only_short", virn_set_ath_only_short, FIELD(ath_only_short), any, none},
        {"no_ath", virn_set_no_ath, FIELD(no_ath), any, none},
        {"ath_type", virn_set_ath_type, FIELD(ath_type), any, none},
        {"athaa_type", virn_set_athaa_type, FIELD(athaa_type), any, none},
        {"athaa_loudness", virn_set_athaa_loudness, FIELD(athaa_loudness), any, none},
        {"tonality_limit", virn_set_tonality_limit, FIELD(tonality_limit_hz), any, none},
        {"temporal_masking", virn_set_temporal_masking, FIELD(temporal_masking), flag_ok, flag_bad},
        {"emphasis", virn_set_emphasis, FIELD(emphasis), {0, 1, 2, 3}, {-1, 4}},
    };
#undef FIELD
    for (const int_setter_case& t : cases) {
        SCOPED_TRACE(t.name);
        // A new record for each case keeps one setter's values from affecting the next case.
        record_ptr cfg(virn_create());
        for (int v : t.accepted) {
            EXPECT_EQ(t.set(cfg.get(), v), 0) << v;
            EXPECT_EQ(t.field(cfg.get()), v);
        }
        // This is the last accepted value. For channel_count it is 2, after 1 and 2 were taken;
        // then 0, 3 and -1 must each return -1 and leave the 2 in place.
        int before = t.field(cfg.get());
        for (int v : t.refused) {
            EXPECT_EQ(t.set(cfg.get(), v), -1) << v;
            EXPECT_EQ(t.field(cfg.get()), before) << "changed by refused " << v;
        }
    }
}

TEST(ConfigSetters, FloatFieldsAndInterchannelRange) {
    record_ptr cfg(virn_create());
    virn_config* c = cfg.get();
    EXPECT_EQ(virn_set_scale(c, 2.5f), 0);
    EXPECT_EQ(virn_set_scale_left(c, -1.0f), 0);
    EXPECT_EQ(virn_set_scale_right(c, 0.25f), 0);
    EXPECT_EQ(virn_set_target_ratio(c, 9.5f), 0);
    EXPECT_EQ(virn_set_ath_lower(c, -3.0f), 0);
    EXPECT_EQ(virn_set_athaa_sensitivity(c, 4.5f), 0);
    // Exact comparison is sound here because 2.5, -1, 0.25 and the other values used have exact
    // binary forms.
    EXPECT_EQ(c->input_scale, 2.5f);
    EXPECT_EQ(c->input_scale_left, -1.0f);
    EXPECT_EQ(c->input_scale_right, 0.25f);
    EXPECT_EQ(virn_get_target_ratio(c), 9.5f);
    EXPECT_EQ(c->ath_lower, -3.0f);
    EXPECT_EQ(c->athaa_sensitivity, 4.5f);

    // Both ends of the range from 0 to 1 are accepted. The 0.5 comes last so that the refusals
    // below have a value to preserve that differs from both ends.
    EXPECT_EQ(virn_set_interchannel_ratio(c, 1.0f), 0);
    EXPECT_EQ(c->interchannel_ratio, 1.0f);
    EXPECT_EQ(virn_set_interchannel_ratio(c, 0.0f), 0);
    EXPECT_EQ(virn_set_interchannel_ratio(c, 0.5f), 0);
    // NaN compares false with everything, so a check written as "below 0 or above 1" would let it
    // in. The setter has to refuse whatever is not inside the range.
    for (float bad : {1.01f, -0.1f, std::nanf("")}) {
        EXPECT_EQ(virn_set_interchannel_ratio(c, bad), -1) << bad;
        EXPECT_EQ(c->interchannel_ratio, 0.5f);
    }

    EXPECT_EQ(virn_set_ms_fix(c, 2.13), 0);
    // 2.13 has no exact binary form, so the field, which has float precision, equals 2.13f and not
    // the double that was passed.
    EXPECT_EQ(c->ms_fix, 2.13f);

    // The setter writes two fields: the value, and a flag that tells a given value from an
    // untouched one.
    EXPECT_EQ(c->tune_given, 0);
    EXPECT_EQ(virn_set_tune(c, -1.5f), 0);
    EXPECT_EQ(c->tune_given, 1);
    EXPECT_EQ(c->tune_value, -1.5f);

    EXPECT_EQ(virn_set_sample_count(c, 132300), 0);
    EXPECT_EQ(virn_get_sample_count(c), 132300u);
}

TEST(ConfigSetters, ExperimentalZAdds) {
    record_ptr cfg(virn_create());
    // This setter adds to the field and does not replace it: 1 and 1 give 2, and -5 then gives -3.
    // Calling it twice with the same value is not the same as calling it once, so it would not fit
    // the set-and-read-back table above.
    EXPECT_EQ(virn_set_experimental_z(cfg.get(), 1), 0);
    EXPECT_EQ(virn_set_experimental_z(cfg.get(), 1), 0);
    EXPECT_EQ(cfg->experimental_z, 2);
    EXPECT_EQ(virn_set_experimental_z(cfg.get(), -5), 0);
    EXPECT_EQ(cfg->experimental_z, -3);
}

TEST(ConfigSetters, ShortBlockSwitches) {
    record_ptr cfg(virn_create());
    virn_config* c = cfg.get();
    // Two setters share the one field short_block_mode, which starts at -1. Switching short blocks
    // off stores 2, forcing them stores 3, and the later call wins.
    EXPECT_EQ(virn_set_no_short_blocks(c, 1), 0);
    EXPECT_EQ(c->short_block_mode, 2);
    EXPECT_EQ(virn_set_force_short_blocks(c, 0), 0);
    EXPECT_EQ(c->short_block_mode, 2);  // only a forced mode is undone
    EXPECT_EQ(virn_set_force_short_blocks(c, 1), 0);
    EXPECT_EQ(c->short_block_mode, 3);
    // The field is 3 now, so withdrawing the force resets it to 0. The same call a few lines
    // earlier found 2 and left it alone.
    EXPECT_EQ(virn_set_force_short_blocks(c, 0), 0);
    EXPECT_EQ(c->short_block_mode, 0);
    EXPECT_EQ(virn_set_no_short_blocks(c, 0), 0);
    EXPECT_EQ(c->short_block_mode, 0);
    // Both setters take only 0 and 1, and a refused value leaves the shared field as it was.
    EXPECT_EQ(virn_set_no_short_blocks(c, 2), -1);
    EXPECT_EQ(virn_set_force_short_blocks(c, -1), -1);
    EXPECT_EQ(c->short_block_mode, 0);
}

TEST(ConfigEstimate, FrameCount) {
    record_ptr cfg(virn_create());
    virn_config* c = cfg.get();
    EXPECT_EQ(virn_estimated_frames(c), 0);  // no frame length before resolution
    ASSERT_EQ(virn_resolve_params(c), 0);
    // Unknown length: 2 + 4294967295 / 1152.
    EXPECT_EQ(virn_estimated_frames(c), 3728272);
    // Three seconds of input at 44100 Hz. The length may change after resolution, and the estimate
    // follows without resolving again.
    virn_set_sample_count(c, 3 * 44100);
    EXPECT_EQ(virn_estimated_frames(c), 117);  // 2 + 114.84
    // An empty input still counts the 2 frames that are added to every estimate once the frame
    // length is known.
    virn_set_sample_count(c, 0);
    EXPECT_EQ(virn_estimated_frames(c), 2);
    // Resampling: 48000 Hz in, 44100 out.
    c->input_rate = 48000;
    // One second of input becomes 44100 output samples. Dividing the 48000 input samples by 1152
    // without the rate conversion would give 2 + 41.67, thus 43 and not 40.
    virn_set_sample_count(c, 48000);
    EXPECT_EQ(virn_estimated_frames(c), 40);  // 2 + 38.28
}

TEST(ConfigMessages, CallbacksReceiveTextAsGiven) {
    record_ptr cfg(virn_create());
    virn_state* s = cfg->state;
    // The callback is put straight into the state because that is where virn_report looks. The
    // record's own callback fields reach the state only through resolution, which this test does
    // not run.
    s->message_callback = capture;
    captured.clear();
    virn_report(s, "a %d %s\n", 7, "b");
    EXPECT_EQ(captured, "a 7 b\n");

    // Messages, errors and debug text each have a callback of their own, so each has to be set
    // before its report call.
    s->error_callback = capture;
    captured.clear();
    virn_report_error(s, "err %g", 0.5);
    EXPECT_EQ(captured, "err 0.5");

    s->debug_callback = capture;
    captured.clear();
    virn_report_debug(s, "dbg %x", 255);
    EXPECT_EQ(captured, "dbg ff");
}

TEST(ConfigMessages, WithoutCallbacksToStandardError) {
    record_ptr cfg(virn_create());
    // Capturing must start before the first report; GetCapturedStderr below ends it and returns
    // the text.
    testing::internal::CaptureStderr();
    virn_report(cfg->state, "one %d\n", 1);
    virn_report_error(cfg->state, "two %s\n", "2");
    virn_report_debug(cfg->state, "three\n");
    // A null state is allowed and goes to standard error like a state without callbacks. The
    // expected string also shows that no prefix or line end is added.
    virn_report(nullptr, "four\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "one 1\ntwo 2\nthree\nfour\n");
}

TEST(ConfigMessages, ResolutionCopiesCallbacks) {
    record_ptr cfg(virn_create());
    cfg->message_callback = capture;
    cfg->error_callback = capture;
    ASSERT_EQ(virn_resolve_params(cfg.get()), 0);
    EXPECT_EQ(cfg->state->message_callback, capture);
    EXPECT_EQ(cfg->state->error_callback, capture);
    // The record's debug callback was left unset, and its null is what the state holds after
    // resolution.
    EXPECT_EQ(cfg->state->debug_callback, nullptr);
    // The state points back to its record, so the record must stay at the same address while the
    // state is in use.
    EXPECT_EQ(cfg->state->config, cfg.get());

    // Drops anything that resolution itself may have reported through the callbacks just copied.
    captured.clear();
    // The announcement comes in two halves, one call with 1 at the start and one with 0 at the
    // end, and the text is checked as a single line.
    virn_tag_message(cfg.get(), 1);
    virn_tag_message(cfg.get(), 0);
    EXPECT_EQ(captured, "Writing VIRN Tag...done\n");
    // With the tag switched off the call prints nothing, even though the callback is still in
    // place.
    cfg->write_info_tag = 0;
    captured.clear();
    virn_tag_message(cfg.get(), 1);
    EXPECT_EQ(captured, "");
}

// The flags of the first processor in /proc/cpuinfo, space-separated with
// a space at each end; empty when the file cannot be read.
std::string cpuinfo_flags() {
    // If the file cannot be opened, the first getline fails and the loop is skipped, which leads
    // to the empty result.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 5, "flags") == 0) {
            size_t colon = line.find(':');
            // The added spaces let a caller search for a name with a space on both sides, even
            // when it is the first or last on the line.
            if (colon != std::string::npos) return " " + line.substr(colon + 1) + " ";
        }
    // Also reached on processors whose cpuinfo has no line starting with "flags"; the test below
    // then skips itself.
    return "";
}

TEST(ConfigProbes, FeaturesAgreeWithTheKernelsFlags) {
    const std::string flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags here";
    auto has = [&](const char* name) {
        // The surrounding spaces make this a whole-word match, so "sse" is not found inside "sse2"
        // or "ssse3".
        return flags.find(std::string(" ") + name + " ") != std::string::npos;
    };
    record_ptr cfg(virn_create());
    ASSERT_EQ(virn_resolve_params(cfg.get()), 0);
    // Read after resolution, so that the bits are those an encoder run would work with.
    const int bits = cfg->state->cpu_features;
    // Comparing two booleans checks both directions: a bit set without the kernel's flag fails
    // just as a missing bit does.
    EXPECT_EQ((bits & CPU_MMX) != 0, has("mmx")) << flags;
    EXPECT_EQ((bits & CPU_SSE) != 0, has("sse")) << flags;
    EXPECT_EQ((bits & CPU_SSE2) != 0, has("sse2")) << flags;
    EXPECT_EQ((bits & CPU_AVX2) != 0, has("avx2")) << flags;
    EXPECT_EQ((bits & CPU_3DNOW) != 0, has("3dnow")) << flags;
}

TEST(ConfigProbes, Versions) {
    EXPECT_STREQ(virn_version_long(), "3.90.3");
    EXPECT_STREQ(virn_version_short(), "3.90.3");
    // The tag form is the version with "VIRN" in front and one space behind, 11 characters in all.
    // The trailing space is part of the expected text.
    EXPECT_STREQ(virn_version_tag(), "VIRN3.90.3 ");
    EXPECT_GT(strlen(virn_project_address()), 0u);
}

TEST(ConfigNullRecord, SettersRefuseAndGettersGiveZero) {
    virn_config* none = nullptr;
    // Filling an array runs every call once and collects the results, so one loop can check them
    // all against -3.
    const int setters[] = {
        virn_set_sample_count(none, 5),
        virn_set_input_rate(none, 8000),
        virn_set_channel_count(none, 1),
        virn_set_scale(none, 1.0f),
        virn_set_scale_left(none, 1.0f),
        virn_set_scale_right(none, 1.0f),
        virn_set_output_rate(none, 8000),
        virn_set_write_info_tag(none, 0),
        virn_set_decode_mode(none, 1),
        virn_set_quality_level(none, 3),
        virn_set_stereo_mode(none, MONO),
        virn_set_auto_mid_side(none, 1),
        virn_set_force_mid_side(none, 1),
        virn_set_free_format(none, 1),
        virn_set_cbr_kbps(none, 128),
        virn_set_target_ratio(none, 11.0f),
        virn_set_copy_bit(none, 1),
        virn_set_original(none, 0),
        virn_set_crc(none, 1),
        virn_set_padding_mode(none, 1),
        virn_set_strict_iso(none, 1),
        virn_set_no_reservoir(none, 1),
        virn_set_experimental_x(none, 1),
        virn_set_experimental_y(none, 1),
        virn_set_experimental_z(none, 1),
        virn_set_psy_tuning(none, 1),
        virn_set_rate_mode(none, vbr_abr),
        virn_set_vbr_quality(none, 2),
        virn_set_abr_kbps(none, 96),
        virn_set_vbr_min_kbps(none, 32),
        virn_set_vbr_max_kbps(none, 256),
        virn_set_vbr_strict_min(none, 1),
        virn_set_lowpass_hz(none, 9000),
        virn_set_lowpass_width_hz(none, 100),
        virn_set_highpass_hz(none, 90),
        virn_set_highpass_width_hz(none, 10),
        virn_set_ath_only(none, 1),
        virn_set_ath_only_short(none, 1),
        virn_set_no_ath(none, 1),
        virn_set_ath_type(none, 2),
        virn_set_athaa_type(none, 1),
        virn_set_athaa_loudness(none, 1),
        virn_set_ath_lower(none, 1.0f),
        virn_set_athaa_sensitivity(none, 1.0f),
        virn_set_tonality_limit(none, 100),
        virn_set_temporal_masking(none, 1),
        virn_set_interchannel_ratio(none, 0.5f),
        virn_set_no_short_blocks(none, 1),
        virn_set_force_short_blocks(none, 1),
        virn_set_emphasis(none, 1),
        virn_set_ms_fix(none, 1.0),
        virn_set_tune(none, 1.0f),
        virn_set_preset(none, 1001),
        virn_setup_record(none),
        virn_resolve_params(none),
        virn_start_stream(none),
        virn_flush(none, nullptr, 0),
        virn_flush_nogap(none, nullptr, 0),
        virn_write_info_tag(none, nullptr),
        virn_max_output_bytes(none, 0),
        virn_destroy(none),
    };
    // A failure names only the index, counted from 0 in the order above; entry 3, for example, is
    // virn_set_scale.
    for (size_t i = 0; i < sizeof setters / sizeof setters[0]; ++i)
        EXPECT_EQ(setters[i], -3) << "entry " << i;

    const virn_config* cnone = nullptr;
    // Zero for a null record differs from a fresh record, whose sample count is 0xFFFFFFFF, so the
    // getters do not fall back on defaults.
    EXPECT_EQ(virn_get_sample_count(cnone), 0u);
    // The getters return integers, enums and a float. A double holds these small values exactly,
    // so one array serves for all of them.
    const double getters[] = {
        double(virn_get_input_rate(cnone)),      double(virn_get_channel_count(cnone)),
        double(virn_get_output_rate(cnone)),     double(virn_get_write_info_tag(cnone)),
        double(virn_get_decode_mode(cnone)),     double(virn_get_vorbis_output(cnone)),
        double(virn_get_quality_level(cnone)),   double(virn_get_stereo_mode(cnone)),
        double(virn_get_force_mid_side(cnone)),  double(virn_get_free_format(cnone)),
        double(virn_get_cbr_kbps(cnone)),        double(virn_get_target_ratio(cnone)),
        double(virn_get_psy_tuning(cnone)),      double(virn_get_rate_mode(cnone)),
        double(virn_get_vbr_quality(cnone)),     double(virn_get_abr_kbps(cnone)),
        double(virn_get_vbr_min_kbps(cnone)),    double(virn_get_vbr_max_kbps(cnone)),
        double(virn_get_version_flag(cnone)),    double(virn_get_encoder_delay(cnone)),
        double(virn_get_encoder_padding(cnone)), double(virn_get_frame_samples(cnone)),
        double(virn_get_frames_encoded(cnone)),  double(virn_estimated_frames(cnone)),
    };
    for (size_t i = 0; i < sizeof getters / sizeof getters[0]; ++i)
        EXPECT_EQ(getters[i], 0.0) << "getter " << i;
    // The reports and statistics of no record print and change nothing.
    virn_report_config(cnone);
    virn_report_internals(cnone);
    // The first element is 7 and the rest are 0. A call that cleared or filled the array would
    // overwrite the 7.
    int histogram[14] = {7};
    virn_bitrate_histogram(cnone, histogram);
    EXPECT_EQ(histogram[0], 7);
}

TEST(ConfigSetters, OutOfRangeEnumValuesLeaveTheFieldUnchanged) {
    record_ptr cfg(virn_create());
    // Both starting values differ from the defaults, NOT_SET and vbr_off, so a refused call that
    // reset the field would be noticed as well.
    ASSERT_EQ(virn_set_stereo_mode(cfg.get(), JOINT_STEREO), 0);
    ASSERT_EQ(virn_set_rate_mode(cfg.get(), vbr_abr), 0);
    // 5 is the first value past the accepted 0 to 4. The two settings are tried in turn on one
    // record, so a refusal of one that disturbed the other would show on the next pass.
    for (int v : {-1, 5, 1000}) {
        EXPECT_EQ(virn_set_stereo_mode(cfg.get(), static_cast<channel_mode>(v)), -1) << v;
        EXPECT_EQ(virn_get_stereo_mode(cfg.get()), JOINT_STEREO);
        EXPECT_EQ(virn_set_rate_mode(cfg.get(), static_cast<vbr_mode>(v)), -1) << v;
        EXPECT_EQ(virn_get_rate_mode(cfg.get()), vbr_abr);
    }
}

}  // namespace
