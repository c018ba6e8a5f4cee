// SPDX-License-Identifier: BSD-2-Clause
// Parameter resolution: rates, bitrates, stereo mode, filters, knobs, tunings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/tables.h"
#include "record_helpers.h"
#include "resolve.h"
#include "state.h"
#include "virn.h"

using namespace virn;

namespace {

// Exercises parameter resolution from outside: each test changes a few settings of a fresh record,
// has virn_resolve_params fill in the rest, and compares the settings and derived state with fixed
// numbers. The helper resolved() does the create, set and resolve steps and routes messages into
// captured, so a test looks there before resolving again. Tables of cases cover accepted and
// refused settings, stream parameters and VBR tunings; single tests cover bounds, quality knobs,
// defaults and bandwidth. The last group follows the filter edges from Hz to subband positions, in
// units of 1/31, and to the gains of the subbands.
constexpr double PI = 3.14159265358979323846;

using setup_fn = std::function<void(virn_config*)>;

// A record with the given settings, resolved; result holds the return value.
record_ptr resolved(const setup_fn& setup, int* result = nullptr) {
    // Callbacks go in before setup runs, so a setup can replace them, as NewVbrNeedsPsymodel does.
    // captured is cleared after setup and right before resolving: what a test finds there comes
    // from this one call, and text from an earlier record is gone.
    record_ptr cfg(virn_create());
    cfg->message_callback = capture;
    cfg->error_callback = capture;
    if (setup) setup(cfg.get());
    captured.clear();
    int r = virn_resolve_params(cfg.get());
    if (result) *result = r;
    return cfg;
}

// Marks a column that a case leaves open. It lies outside the possible ratios and cutoffs, and
// -999 is exact as a double, so comparing the ratio column with != is reliable.
constexpr int ANY = -999;

// The expected columns follow each other in this order in the brace lists below, and most are
// plain ints, so a swapped pair would still compile. For CBR the ratio is output rate x 16 bits x
// output channels / bitrate: 44100 x 32 / 128000 = 11.025, and 44100 x 16 / 64000 gives the same
// for mono.
struct resolve_case {
    const char* name;
    setup_fn setup;
    int output_rate;
    int cbr_kbps;
    int stereo_mode;
    int quality_level;
    int version_flag;
    int frame_samples;
    int rate_mode;
    double ratio;  // ANY: not checked
    int lowpass_hz;
};

TEST(Resolve, ConfigurationTable) {
    const std::vector<resolve_case> cases = {
        {"defaults", nullptr, 44100, 128, JOINT_STEREO, 5, 1, 1152, vbr_off, 11.025, 15402},
        {"22050 Hz in, 32 kbit/s lowers the rate",
         [](virn_config* c) {
             // Keeping 22050 Hz at 32 kbit/s would mean a ratio of 22.05. Halving the rate brings
             // it to 11025 x 32 / 32000 = 11.025, and the low rate also means version flag 0 and
             // 576 samples per frame.
             c->input_rate = 22050;
             c->cbr_kbps = 32;
         },
         11025, 32, JOINT_STEREO, 5, 0, 576, vbr_off, 11.025, 5269},
        {"VBR at 320 kbit/s becomes CBR",
         [](virn_config* c) {
             c->rate_mode = vbr_rh;
             c->cbr_kbps = 320;
         },
         44100, 320, STEREO, 5, 1, 1152, vbr_off, 4.41, ANY},
        {"vbr_rh quality 0 is plain stereo",
         [](virn_config* c) {
             // VBR quality 0 is what turns joint stereo off here: the vbr_rh case at 16000 Hz
             // further down leaves the VBR quality alone and stays JOINT_STEREO.
             c->rate_mode = vbr_rh;
             c->vbr_quality = 0;
         },
         44100, 0, STEREO, 2, 1, 1152, vbr_rh, 5.7, ANY},
        {"auto mid/side at 256 kbit/s",
         [](virn_config* c) {
             // This case and the next differ in the bitrate alone, so together they show that
             // automatic mid/side gives up joint stereo at 256 kbit/s but keeps it at 160.
             c->stereo_mode = JOINT_STEREO;
             c->auto_mid_side = 1;
             c->cbr_kbps = 256;
         },
         44100, 256, STEREO, 5, 1, 1152, vbr_off, 5.5125, ANY},
        {"auto mid/side at 160 kbit/s",
         [](virn_config* c) {
             c->stereo_mode = JOINT_STEREO;
             c->auto_mid_side = 1;
             c->cbr_kbps = 160;
         },
         44100, 160, JOINT_STEREO, 5, 1, 1152, vbr_off, 8.82, ANY},
        {"quality 4 stored as 3", [](virn_config* c) { c->quality_level = 4; }, 44100, 128,
         JOINT_STEREO, 3, 1, 1152, vbr_off, ANY, ANY},
        {"quality 8 stored as 7", [](virn_config* c) { c->quality_level = 8; }, 44100, 128,
         JOINT_STEREO, 7, 1, 1152, vbr_off, ANY, ANY},
        {"vbr_mtrh quality 9 becomes 7",
         [](virn_config* c) {
             c->rate_mode = vbr_mtrh;
             c->quality_level = 9;
         },
         44100, 0, JOINT_STEREO, 7, 1, 1152, vbr_mtrh, 9.1, ANY},
        {"vbr_mt becomes vbr_mtrh", [](virn_config* c) { c->rate_mode = vbr_mt; }, 44100, 0,
         JOINT_STEREO, 2, 1, 1152, vbr_mtrh, 9.1, ANY},
        {"mono input", [](virn_config* c) { c->channel_count = 1; }, 44100, 64, MONO, 5, 1, 1152,
         vbr_off, 11.025, ANY},
        {"ABR 24 kbit/s lowers the rate",
         [](virn_config* c) {
             c->rate_mode = vbr_abr;
             c->abr_kbps = 24;
         },
         8000, 0, JOINT_STEREO, 5, 0, 576, vbr_abr, 8000 * 32 / 24000.0, ANY},
        {"48000 Hz in picks the nearest table bitrate",
         [](virn_config* c) { c->input_rate = 48000; }, 48000, 128, JOINT_STEREO, 5, 1, 1152,
         vbr_off, 12.0, ANY},
        {"requested ratio 20", [](virn_config* c) { c->target_ratio = 20.0f; }, 44100, 64,
         JOINT_STEREO, 5, 1, 1152, vbr_off, 22.05, ANY},
        {"free format at 500 kbit/s",
         [](virn_config* c) {
             // 500 kbit/s is above the 320 that ends the MPEG-1 table, so it is accepted because
             // of free format. The ratio is 1411.2 / 500 = 2.8224.
             c->use_free_format = 1;
             c->cbr_kbps = 500;
         },
         44100, 500, STEREO, 5, 1, 1152, vbr_off, 2.8224, ANY},
        {"given output rate 16000",
         [](virn_config* c) {
             c->rate_mode = vbr_rh;
             c->output_rate = 16000;
         },
         16000, 0, JOINT_STEREO, 2, 0, 576, vbr_rh, 9.1, ANY},
    };
    for (const resolve_case& t : cases) {
        SCOPED_TRACE(t.name);
        int result = 0;
        record_ptr cfg = resolved(t.setup, &result);
        // Stops the whole test at the first refused case, since the fields compared below have
        // their final values only after a successful resolve.
        ASSERT_EQ(result, 0);
        const virn_config* c = cfg.get();
        // The check value marks a record as resolved; RefusedConfigurations tests the opposite,
        // that a failure leaves it unset.
        EXPECT_EQ(c->state->check_value, VIRN_CHECK_VALUE);
        EXPECT_EQ(virn_get_output_rate(c), t.output_rate);
        EXPECT_EQ(virn_get_cbr_kbps(c), t.cbr_kbps);
        EXPECT_EQ(virn_get_stereo_mode(c), t.stereo_mode);
        EXPECT_EQ(virn_get_quality_level(c), t.quality_level);
        EXPECT_EQ(virn_get_version_flag(c), t.version_flag);
        EXPECT_EQ(virn_get_frame_samples(c), t.frame_samples);
        EXPECT_EQ(virn_get_encoder_delay(c), 576);
        EXPECT_EQ(virn_get_rate_mode(c), t.rate_mode);
        if (t.ratio != ANY) {
            EXPECT_NEAR(virn_get_target_ratio(c), t.ratio, 1e-5);
        }
        if (t.lowpass_hz != ANY) {
            EXPECT_EQ(c->lowpass_hz, t.lowpass_hz);
        }
        EXPECT_EQ(c->state->frame_length_copy, t.frame_samples);
        // A granule is 576 samples, so 1152 gives two granules per frame and 576 gives one.
        EXPECT_EQ(c->state->granules_per_frame, t.frame_samples / 576);
    }
}

TEST(Resolve, RefusedConfigurations) {
    const std::vector<std::pair<const char*, setup_fn>> cases = {
        {"output rate 96000", [](virn_config* c) { c->output_rate = 96000; }},
        {"output rate 44000", [](virn_config* c) { c->output_rate = 44000; }},
        {"negative output rate", [](virn_config* c) { c->output_rate = -44100; }},
        {"input rate 0", [](virn_config* c) { c->input_rate = 0; }},
        {"negative input rate", [](virn_config* c) { c->input_rate = -5; }},
        {"144 kbit/s is not MPEG-1", [](virn_config* c) { c->cbr_kbps = 144; }},
        {"negative bitrate", [](virn_config* c) { c->cbr_kbps = -128; }},
        {"ratio that gives no bitrate", [](virn_config* c) { c->target_ratio = 1e30f; }},
        {"negative ratio and no bitrate", [](virn_config* c) { c->target_ratio = -1.0f; }},
        {"VBR minimum above maximum",
         [](virn_config* c) {
             // Both bounds are valid MPEG-1 bitrates, so their order is the one reason for the
             // refusal.
             c->rate_mode = vbr_rh;
             c->vbr_min_kbps = 256;
             c->vbr_max_kbps = 128;
         }},
        {"VBR maximum not in the table",
         [](virn_config* c) {
             // 144 kbit/s is in the MPEG-2 table but not in the MPEG-1 one used at 44100 Hz, so
             // this also shows that bounds are looked up in the table of the output rate.
             c->rate_mode = vbr_rh;
             c->vbr_max_kbps = 144;
         }},
        {"ABR minimum not in the table",
         [](virn_config* c) {
             // ABR shares the bounds with VBR, so a bad minimum has to be refused here too.
             c->rate_mode = vbr_abr;
             c->vbr_min_kbps = 10;
         }},
        {"free format above 640",
         [](virn_config* c) {
             c->use_free_format = 1;
             c->cbr_kbps = 700;
         }},
        {"free format below 8",
         [](virn_config* c) {
             c->use_free_format = 1;
             c->cbr_kbps = 4;
         }},
        {"free format from a small ratio",
         [](virn_config* c) {
             c->use_free_format = 1;
             c->target_ratio = 1.0f;  // 1411 kbit/s
         }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.first);
        int result = 0;
        record_ptr cfg = resolved(t.second, &result);
        EXPECT_EQ(result, -1);
        EXPECT_NE(cfg->state->check_value, VIRN_CHECK_VALUE);
        EXPECT_EQ(captured, "");  // the caller prints the failure
    }
}

// Expected values come from the frame layout. Side information counts the 4 header bytes: 4 + 32 =
// 36 for MPEG-1 stereo, 4 + 17 = 21 for stereo at the lower rates, 4 + 9 = 13 for mono there. The
// band record is the frequency index plus 3 for MPEG-1 or plus 6 for MPEG-2.5: 48000 Hz gives 1 +
// 3 = 4, 8000 Hz gives 2 + 6 = 8, and 16000 Hz stays at 2.
TEST(Resolve, StreamParameters) {
    struct stream_case {
        const char* name;
        setup_fn setup;
        int sampling_frequency;
        int bitrate_index;
        int side_info_bytes;
        int sfb_record;
        int channels_out;
    };
    const std::vector<stream_case> cases = {
        {"44100 stereo 128", nullptr, 0, 9, 36, 3, 2},
        {"44100 mono with CRC",
         [](virn_config* c) {
             c->channel_count = 1;
             // The CRC takes two more bytes: 4 + 17 + 2 = 23.
             c->crc_protection = 1;
         },
         0, 5, 23, 3, 1},
        {"48000 free format 640",
         [](virn_config* c) {
             c->output_rate = 48000;
             c->use_free_format = 1;
             // Bitrate index 0 is how a frame header announces free format, so no table index is
             // expected although a bitrate is set.
             c->cbr_kbps = 640;
         },
         1, 0, 36, 4, 2},
        {"24000 stereo 64",
         [](virn_config* c) {
             c->output_rate = 24000;
             c->cbr_kbps = 64;
         },
         1, 8, 21, 1, 2},
        {"16000 mono 32",
         [](virn_config* c) {
             // Mono is asked for on the output side and channel_count is left alone, which is why
             // channels_in is compared with channel_count and not with channels_out.
             c->stereo_mode = MONO;
             c->output_rate = 16000;
             c->cbr_kbps = 32;
         },
         2, 4, 13, 2, 1},
        {"8000 stereo 8",
         [](virn_config* c) {
             c->output_rate = 8000;
             c->cbr_kbps = 8;
         },
         2, 1, 21, 8, 2},
        {"12000 stereo 16",
         [](virn_config* c) {
             c->output_rate = 12000;
             c->cbr_kbps = 16;
         },
         1, 2, 21, 7, 2},
    };
    for (const stream_case& t : cases) {
        SCOPED_TRACE(t.name);
        int result = 0;
        record_ptr cfg = resolved(t.setup, &result);
        ASSERT_EQ(result, 0);
        const virn_state* s = cfg->state;
        EXPECT_EQ(s->sampling_frequency, t.sampling_frequency);
        EXPECT_EQ(s->bitrate_index, t.bitrate_index);
        EXPECT_EQ(s->side_info_bytes, t.side_info_bytes);
        // Compares the whole structure, long and short block bounds together, so a copy from a
        // wrong record or a partial copy fails.
        EXPECT_EQ(memcmp(&s->sfb, &sfb_table[t.sfb_record], sizeof(sfb_bounds)), 0);
        EXPECT_EQ(s->channels_out, t.channels_out);
        EXPECT_EQ(s->channels_in, cfg->channel_count);
        EXPECT_EQ(s->coding_kind, 3);
        EXPECT_EQ(s->is_mpeg1, cfg->version_flag);
        EXPECT_NE(s->bs.buf, nullptr);
        // The division is done in double and rounded once to float, for example 44100 / 24000 =
        // 1.8375. Above 1 means the signal is reduced to a lower rate.
        EXPECT_FLOAT_EQ(s->resample_ratio,
                        static_cast<float>(double(cfg->input_rate) / cfg->output_rate));
    }
}

TEST(Resolve, MonoClearsForcedMidSide) {
    record_ptr cfg = resolved([](virn_config* c) {
        c->stereo_mode = MONO;
        // Mid/side needs two output channels, so a forced setting must not survive the change to
        // mono.
        c->force_mid_side = 1;
    });
    EXPECT_EQ(cfg->force_mid_side, 0);
    EXPECT_EQ(cfg->state->channels_out, 1);
}

TEST(Resolve, VbrBoundsAndAbrLimit) {
    record_ptr cfg = resolved([](virn_config* c) {
        c->rate_mode = vbr_abr;
        c->abr_kbps = 300;
        c->vbr_min_kbps = 64;
        c->vbr_max_kbps = 192;
        c->use_free_format = 1;  // cleared: free format is CBR only
    });
    const virn_state* s = cfg->state;
    // Indices count from 1 in the MPEG-1 table 32, 40, 48, 56, 64, ... 192, ... 320, so 64 is 5
    // and 192 is 11. The target of 300 lies above the upper bound and comes down to 192.
    EXPECT_EQ(s->vbr_min_index, 5);
    EXPECT_EQ(s->vbr_max_index, 11);
    EXPECT_EQ(cfg->vbr_min_kbps, 64);
    EXPECT_EQ(cfg->vbr_max_kbps, 192);
    EXPECT_EQ(cfg->abr_kbps, 192);
    EXPECT_EQ(cfg->use_free_format, 0);

    // Unset bounds become the ends of the table; a low target is raised.
    cfg = resolved([](virn_config* c) {
        c->rate_mode = vbr_abr;
        c->abr_kbps = 16;
        // Fixing the output rate matters: left open, a low ABR target lowers the rate, as the 24
        // kbit/s case of the table shows, and another bitrate table would apply. At 44100 Hz the
        // lowest entry is 32, so 16 is raised to 32.
        c->output_rate = 44100;
    });
    EXPECT_EQ(cfg->state->vbr_min_index, 1);
    EXPECT_EQ(cfg->state->vbr_max_index, 14);
    EXPECT_EQ(cfg->vbr_min_kbps, 32);
    EXPECT_EQ(cfg->vbr_max_kbps, 320);
    EXPECT_EQ(cfg->abr_kbps, 32);
}

TEST(Resolve, QualityKnobs) {
    // huffman_search, noise_shaping_stop, noise_shaping, quantize_xr34,
    // psymodel_on, noise_shaping_amp, filter_type.
    const int expected[10][7] = {
        {1, 1, 1, 1, 1, 3, 0}, {1, 1, 1, 1, 1, 2, 0}, {1, 1, 1, 1, 1, 1, 0}, {1, 0, 1, 1, 1, 0, 0},
        {1, 0, 1, 1, 1, 0, 0}, {0, 0, 1, 0, 1, 0, 0}, {0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0},
        {0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
    };
    // Levels 4, 6 and 8 are stored as the next better one, so rows 3 and 4, 5 and 6, and 7 and 8
    // of the expected knobs are equal.
    const int stored[10] = {0, 1, 2, 3, 3, 5, 5, 7, 7, 9};
    for (int q = 0; q <= 9; ++q) {
        SCOPED_TRACE(q);
        record_ptr cfg = resolved([q](virn_config* c) { c->quality_level = q; });
        const virn_state* s = cfg->state;
        EXPECT_EQ(cfg->quality_level, stored[q]);
        // The order must match the columns of expected; a failure reports the column number as the
        // knob.
        const int got[7] = {s->huffman_search, s->noise_shaping_stop, s->noise_shaping,
                            s->quantize_xr34,  s->psymodel_on,        s->noise_shaping_amp,
                            s->filter_type};
        for (int k = 0; k < 7; ++k) EXPECT_EQ(got[k], expected[q][k]) << "knob " << k;
    }
    // Bit 0 of experimental_z selects the second noise shaping.
    record_ptr cfg = resolved([](virn_config* c) { c->experimental_z = 3; });
    EXPECT_EQ(cfg->state->noise_shaping, 2);
    // Values outside 0..9 leave the knobs as they are.
    cfg = resolved([](virn_config* c) { c->quality_level = 12; });
    EXPECT_EQ(cfg->quality_level, 12);
    EXPECT_EQ(cfg->state->noise_shaping, 0);
}

TEST(Resolve, NewVbrNeedsPsymodel) {
    record_ptr cfg = resolved([](virn_config* c) {
        c->rate_mode = vbr_mtrh;
        c->quality_level = 9;
    });
    // Read before the next call of resolved(), which clears the text. Row 9 of QualityKnobs has
    // psymodel_on 0, so the level has to move to 7, the cheapest odd level that turns the model
    // on.
    EXPECT_EQ(captured, "VBR needs a psymodel, switching to quality level 7\n");
    EXPECT_EQ(cfg->quality_level, 7);
    EXPECT_EQ(cfg->state->psymodel_on, 1);
    EXPECT_EQ(cfg->state->noise_shaping, 0);
    // The message goes through the error routine only.
    cfg = resolved([](virn_config* c) {
        // Removes the message routine that resolved() installed. The text must still arrive
        // through error_callback, and level 8 has to trigger it just as 9 does.
        c->message_callback = nullptr;
        c->rate_mode = vbr_mtrh;
        c->quality_level = 8;
    });
    EXPECT_EQ(captured, "VBR needs a psymodel, switching to quality level 7\n");
}

TEST(Resolve, NewVbrTuning) {
    struct measure_case {
        int experimental_x;
        int measure;
        float mask_adjust;  // at vbr_quality 2
        int adjust_flag;
        int psy_on;
    };
    // experimental_x picks the noise measure, and the other columns depend on it: measure 0 turns
    // vbr_psy_on off, and measures 0 and 1 clear the adjust flag. The selector 7 gives the same
    // results as 0.
    const measure_case cases[] = {
        {0, 2, -0.66f, 1, 1}, {1, 1, -0.7f, 0, 1}, {2, 0, -0.3f, 0, 0},
        {3, 3, -0.66f, 1, 1}, {4, 6, -3.5f, 1, 1}, {7, 2, -0.66f, 1, 1},
    };
    for (const measure_case& t : cases) {
        SCOPED_TRACE(t.experimental_x);
        record_ptr cfg = resolved([&t](virn_config* c) {
            c->rate_mode = vbr_mtrh;
            c->vbr_quality = 2;
            c->experimental_x = t.experimental_x;
        });
        const virn_state* s = cfg->state;
        EXPECT_EQ(s->vbr->vbr_noise_measure, t.measure);
        // The expected value is a float widened to double. -0.66f is not exactly -0.66, so a
        // double literal would fail this exact comparison.
        EXPECT_EQ(s->vbr->vbr_mask_adjust_db, static_cast<double>(t.mask_adjust));
        EXPECT_EQ(s->vbr->vbr_adjust_flag, t.adjust_flag);
        EXPECT_EQ(s->psy_tune->vbr_psy_on, t.psy_on);
        EXPECT_EQ(cfg->ath_type, 4);
        EXPECT_EQ(cfg->quality_level, 2);
        EXPECT_EQ(cfg->tonality_limit_hz, 18522);  // 0.42 x 44100
        EXPECT_FLOAT_EQ(s->psy_tune->tonality_limit, 18522.0f);
        EXPECT_EQ(s->code_sfb21, 1);
        EXPECT_EQ(s->ath->ath_adjust_type, 3);
        // VBR modes report a ratio that goes with the VBR quality and not with a bitrate: 7.3
        // here, against 5.7 for quality 0 in the configuration table.
        EXPECT_NEAR(cfg->target_ratio, 7.3, 1e-6);
    }
    // -Y, a rate of 44000 Hz or less and a given threshold adaptation.
    record_ptr cfg = resolved([](virn_config* c) {
        c->rate_mode = vbr_mtrh;
        c->experimental_y = 1;
        // A given adaptation type and tonality limit must be kept; without them the cases above
        // end up with type 3 and 18522 Hz.
        c->athaa_type = 1;
        c->tonality_limit_hz = 12000;
    });
    EXPECT_EQ(cfg->state->code_sfb21, 0);
    EXPECT_EQ(cfg->state->ath->ath_adjust_type, 1);
    EXPECT_EQ(cfg->tonality_limit_hz, 12000);
    cfg = resolved([](virn_config* c) {
        c->rate_mode = vbr_mtrh;
        c->output_rate = 32000;
    });
    EXPECT_EQ(cfg->state->code_sfb21, 0);
}

TEST(Resolve, OldVbrAndCbrTuning) {
    record_ptr cfg = resolved([](virn_config* c) {
        c->rate_mode = vbr_rh;
        c->vbr_quality = 7;
        c->quality_level = 1;
    });
    const virn_state* s = cfg->state;
    EXPECT_EQ(s->vbr->vbr_mask_adjust_db, 1.0);
    EXPECT_EQ(s->psy_tune->vbr_psy_on, 1);
    EXPECT_EQ(cfg->ath_type, 4);
    EXPECT_EQ(s->ath->ath_adjust_type, 3);
    EXPECT_EQ(s->code_sfb21, 1);
    EXPECT_EQ(cfg->quality_level, 1);
    EXPECT_FLOAT_EQ(s->psy_tune->tonality_limit, 8871.7f);

    // The alternative tuning takes table F.
    cfg = resolved([](virn_config* c) {
        c->rate_mode = vbr_rh;
        c->vbr_quality = 6;
        // Level 7 is raised to 5 for vbr_rh, while the better level 1 above is kept.
        c->quality_level = 7;
        c->psy_tuning_bits = 1;
    });
    EXPECT_EQ(cfg->state->vbr->vbr_mask_adjust_db, 1.4);
    EXPECT_EQ(cfg->quality_level, 5);

    // CBR: threshold formula 2, no adaptation, no separate sfb21 allowance.
    cfg = resolved(nullptr);
    // s still points into the previous record, so it must be fetched again after cfg is replaced.
    s = cfg->state;
    EXPECT_EQ(cfg->ath_type, 2);
    EXPECT_EQ(s->ath->ath_adjust_type, 0);
    EXPECT_EQ(s->code_sfb21, 0);
    EXPECT_EQ(s->psy_tune->vbr_psy_on, 0);

    // --tune replaces the table value.
    cfg = resolved([](virn_config* c) {
        c->rate_mode = vbr_rh;
        // A separate flag tells that a value was given, so the value itself needs no reserved
        // number. -2.5 is exact in float and can be compared directly.
        c->tune_given = 1;
        c->tune_value = -2.5f;
    });
    EXPECT_EQ(cfg->state->vbr->vbr_mask_adjust_db, -2.5);
}

TEST(Resolve, AlternativeTuningGains) {
    // bass +4, alto -1, treble +8, sfb21 +12 quarter dB; safe joint stereo.
    constexpr int bits = 1 | 2 | (4 << 2) | (63 << 8) | (8 << 14) | (12 << 20);
    // Each gain is a six-bit signed field, so 63 stands for -1. A value v in quarter dB becomes
    // 10^(v / 40): bass 4 gives 10^0.1 and alto -1 gives 10^-0.025. The sfb21 gain adds to treble,
    // (8 + 12) / 40 = 0.5, so changing treble changes both.
    record_ptr cfg = resolved([](virn_config* c) { c->psy_tuning_bits = bits; });
    const virn_state* s = cfg->state;
    EXPECT_EQ(s->kz_on, 1);
    EXPECT_EQ(s->kz_safe_joint, 1);
    EXPECT_EQ(cfg->ath_type, 4);
    EXPECT_DOUBLE_EQ(s->kz_gain_bass, std::pow(10.0, 0.1));
    EXPECT_DOUBLE_EQ(s->kz_gain_alto, std::pow(10.0, -0.025));
    EXPECT_DOUBLE_EQ(s->kz_gain_treble, std::pow(10.0, 0.2));
    EXPECT_DOUBLE_EQ(s->kz_gain_sfb21, std::pow(10.0, 0.5));
    for (float pe : s->pe_history) EXPECT_EQ(pe, 700.0f);

    cfg = resolved([](virn_config* c) { c->ath_type = 1; });
    EXPECT_EQ(cfg->state->kz_on, 0);
    EXPECT_EQ(cfg->ath_type, 1);
}

TEST(Resolve, RemainingDefaults) {
    record_ptr cfg = resolved([](virn_config* c) { c->athaa_sensitivity = 10.0f; });
    EXPECT_EQ(cfg->short_block_mode, 1);  // joint stereo couples the channels
    EXPECT_EQ(cfg->athaa_loudness, 2);
    EXPECT_EQ(cfg->temporal_masking, 1);
    // The sensitivity is in dB and acts as 10^(-dB / 10): 10 gives 0.1, and the next record, which
    // leaves it alone, gets 1.0.
    EXPECT_FLOAT_EQ(cfg->state->athaa_sensitivity_factor, 0.1f);

    cfg = resolved([](virn_config* c) {
        c->stereo_mode = STEREO;
        // An explicit 0 must be kept and not taken as unset, although the defaults are 1 and 2.
        c->temporal_masking = 0;
        c->athaa_loudness = 0;
    });
    EXPECT_EQ(cfg->short_block_mode, 0);
    EXPECT_EQ(cfg->temporal_masking, 0);
    EXPECT_EQ(cfg->athaa_loudness, 0);
    EXPECT_FLOAT_EQ(cfg->state->athaa_sensitivity_factor, 1.0f);

    cfg = resolved([](virn_config* c) { c->short_block_mode = 2; });
    EXPECT_EQ(cfg->short_block_mode, 2);
}

TEST(Resolve, BandwidthForBitrate) {
    struct bandwidth_case {
        int bitrate;
        int rate;
        double factor;
        int expected;
    };
    const bandwidth_case cases[] = {
        {128000, 44100, 2.0, 15402},                              // joint stereo
        {128000, 44100, 3.0, 13847},                              // stereo
        {192000, 44100, 2.0, 19279},                              // compressed above 18400
        {32000, 11025, 2.0, 5269},   {64000, 22050, 1.0, 11025},  // capped at half the rate
    };
    for (const bandwidth_case& t : cases) {
        SCOPED_TRACE(t.bitrate);
        // The function returns a fraction of a Hz, so it is rounded before comparing. The first
        // row is the cutoff that the defaults case of ConfigurationTable expects in lowpass_hz.
        EXPECT_EQ(std::lround(bandwidth_for_bitrate(t.bitrate, t.rate, t.factor)), t.expected);
    }
    // A bitrate below the side information wraps to a large one: the cap.
    EXPECT_EQ(bandwidth_for_bitrate(1000, 44100, 2.0), 22050.0);
}

// Cosine of a subband inside a transition band.
double cosine_gain(double edge, double f, double width) {
    // The gain is 1 at the edge and falls to cos(pi / 2) = 0 at a distance of width. Cosine is
    // even, so the same formula serves the lowpass, measured from its start, and the highpass,
    // measured from its stop.
    return std::cos((edge - f) * PI / 2 / width);
}

TEST(ResolveFilters, LowpassWithoutWidth) {
    record_ptr cfg = resolved([](virn_config* c) { c->lowpass_hz = 16000; });
    const virn_state* s = cfg->state;
    // 2 x 16000 / 44100 = 0.726, which is 22.49 in units of 1/31, so 23 is the first subband
    // removed. With no subband in the transition the start is set 0.75 of a step below it, at
    // 22.25, and first 0 with last -1 makes an empty range.
    EXPECT_EQ(s->lowpass_band, 23);
    EXPECT_DOUBLE_EQ(s->lowpass_start, 22.25 / 31);
    EXPECT_DOUBLE_EQ(s->lowpass_stop, 23.0 / 31);
    EXPECT_EQ(s->lowpass_first, 0);
    EXPECT_EQ(s->lowpass_last, -1);
    for (int b = 0; b < 32; ++b) EXPECT_EQ(s->lowpass_gain[b], b < 23 ? 1.0 : 0.0) << b;
    EXPECT_EQ(s->highpass_band, -1);
    EXPECT_EQ(s->highpass_first, 0);
    EXPECT_EQ(s->highpass_last, -1);
}

TEST(ResolveFilters, LowpassWithWidth) {
    // Edges 2 x 14000 / 44100 = 0.635 and 0.726: subbands 20 to 22 in between.
    record_ptr cfg = resolved([](virn_config* c) {
        c->lowpass_hz = 16000;
        c->lowpass_width_hz = 2000;
    });
    const virn_state* s = cfg->state;
    EXPECT_EQ(s->lowpass_band, 23);
    EXPECT_EQ(s->lowpass_first, 20);
    EXPECT_EQ(s->lowpass_last, 22);
    EXPECT_DOUBLE_EQ(s->lowpass_start, 19.25 / 31);
    EXPECT_DOUBLE_EQ(s->lowpass_stop, 23.0 / 31);
    for (int b = 20; b <= 22; ++b)
        EXPECT_NEAR(s->lowpass_gain[b], cosine_gain(19.25 / 31, b / 31.0, 3.75 / 31), 1e-12) << b;
    // Subband 20 lies 0.75 steps past the start in a band 3.75 steps wide: 0.2 x pi / 2 = 0.1 pi.
    EXPECT_NEAR(s->lowpass_gain[20], std::cos(0.1 * PI), 1e-12);
    EXPECT_EQ(s->lowpass_gain[19], 1.0);
    EXPECT_EQ(s->lowpass_gain[23], 0.0);
}

TEST(ResolveFilters, DefaultLowpassFollowsBitrate) {
    record_ptr cfg = resolved(nullptr);
    // 15402 Hz: 0.6985 of Nyquist, so subbands from 22 are removed.
    EXPECT_EQ(cfg->lowpass_hz, 15402);
    EXPECT_EQ(cfg->state->lowpass_band, 22);
    EXPECT_DOUBLE_EQ(cfg->state->lowpass_start, 21.25 / 31);

    cfg = resolved([](virn_config* c) {
        c->lowpass_hz = -1;
        c->highpass_hz = -1;
    });
    // -1 switches a filter off and must not be replaced by the cutoff derived from the bitrate.
    // Band 32 is one past the last subband and -1 one before the first, so neither filter removes
    // anything.
    EXPECT_EQ(cfg->lowpass_hz, -1);
    EXPECT_EQ(cfg->state->lowpass_start, 0.0);
    EXPECT_EQ(cfg->state->lowpass_band, 32);
    EXPECT_EQ(cfg->state->highpass_band, -1);
}

TEST(ResolveFilters, HighpassTooLowIsDisabled) {
    record_ptr cfg = resolved([](virn_config* c) { c->highpass_hz = 100; });
    const virn_state* s = cfg->state;
    EXPECT_EQ(captured, "Warning: highpass filter disabled.  highpass frequency too small\n");
    // 100 Hz is 0.14 of a subband step, too little to remove a subband. Both edges return to 0, so
    // the state looks as if no highpass had been asked for.
    EXPECT_EQ(s->highpass_start, 0.0);
    EXPECT_EQ(s->highpass_stop, 0.0);
    EXPECT_EQ(s->highpass_band, -1);
    EXPECT_EQ(s->highpass_first, 0);
    EXPECT_EQ(s->highpass_last, -1);
}

TEST(ResolveFilters, HighpassWithWidth) {
    // Edges 2000 / 44100 = 0.045 and 0.091: subbands 0 and 1 removed, 2 in between.
    record_ptr cfg = resolved([](virn_config* c) {
        c->highpass_hz = 1000;
        c->highpass_width_hz = 1000;
    });
    const virn_state* s = cfg->state;
    EXPECT_EQ(captured, "");
    // The width extends upwards from highpass_hz, while the lowpass width extends downwards. In
    // steps of 1/31 the edges are 1.41 and 2.81: band 1 is the last one removed, and the stop lies
    // 0.75 above subband 2, giving it a gain of about 0.78.
    EXPECT_EQ(s->highpass_band, 1);
    EXPECT_EQ(s->highpass_first, 2);
    EXPECT_EQ(s->highpass_last, 2);
    EXPECT_DOUBLE_EQ(s->highpass_start, 1.0 / 31);
    EXPECT_DOUBLE_EQ(s->highpass_stop, 2.75 / 31);
    EXPECT_NEAR(s->highpass_gain[2], cosine_gain(2.75 / 31, 2.0 / 31, 1.75 / 31), 1e-12);
    EXPECT_EQ(s->highpass_gain[0], 0.0);
    EXPECT_EQ(s->highpass_gain[1], 0.0);
    EXPECT_EQ(s->highpass_gain[3], 1.0);

    // Without a width the range is empty.
    cfg = resolved([](virn_config* c) { c->highpass_hz = 1000; });
    EXPECT_EQ(cfg->state->highpass_band, 1);
    EXPECT_EQ(cfg->state->highpass_first, 0);
    EXPECT_EQ(cfg->state->highpass_last, -1);
    EXPECT_DOUBLE_EQ(cfg->state->highpass_stop, 1.75 / 31);
}

}  // namespace
