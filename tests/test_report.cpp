// SPDX-License-Identifier: BSD-2-Clause
// Settings report: the summary for resolved configurations (CBR default,
// resampling, filters, free format, channel conversion, processor
// features), and the detailed listing with every choice of its texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu.h"
#include "state.h"

using namespace virn;

namespace {

// Every virn_report call of the record, one piece each.
std::vector<std::string> pieces;

// Installed as the record's message_callback. Each call appends one formatted piece to the shared
// vector, so a test can look at the whole text through joined() or at a single message by its
// index.
void capture_message(const char* format, va_list args) {
    char text[1024];
    // vsnprintf ends the text within the buffer, so a message of more than 1023 characters is kept
    // only up to that length.
    vsnprintf(text, sizeof text, format, args);
    pieces.push_back(text);
}

// The pieces are put together in call order with nothing between them, so every line break in the
// result comes from the messages themselves.
std::string joined() {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
}

// A plain substring search, not tied to the start of a line. Callers put "\n" in the searched text
// where the end of the line matters, and pass a bare fragment to show that a line is absent.
bool has_line(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

// Owns one configuration from creation to destruction, so it must not be copied: both copies would
// destroy the same cfg. The captured pieces are shared by all objects, and building a second one
// in a test empties what the first had gathered.
struct resolved_config {
    virn_config* cfg = virn_create();
    resolved_config() {
        pieces.clear();
        cfg->message_callback = capture_message;
    }
    ~resolved_config() { virn_destroy(cfg); }
    // Resolves, then fixes the processor features so that the text does
    // not depend on the machine.
    void resolve(int cpu_features = CPU_FPU) {
        // ASSERT_EQ needs a function returning void, and on failure it leaves only resolve(): the
        // calling test goes on.
        ASSERT_EQ(virn_resolve_params(cfg), 0);
        // Written after resolving, straight into the state the report reads. With the default
        // CPU_FPU no features line is printed, which the exact comparisons of the summary rely on.
        cfg->state->cpu_features = cpu_features;
        // Drops messages given while resolving, so that only report output is left to compare.
        pieces.clear();
    }
    // Clears first, so repeated calls in a test each return only their own text. The pieces stay
    // in place afterwards for a test that wants them one by one.
    std::string summary() {
        pieces.clear();
        virn_report_config(cfg);
        return joined();
    }
    std::string internals() {
        pieces.clear();
        virn_report_internals(cfg);
        return joined();
    }
};

std::string version_line() {
    return std::string("VIRN version ") + virn_version_long() + " (" + virn_project_address() +
           ")\n";
}

// Band edges are stored as fractions of half the sampling rate, hence the factor 0.5: at 44100 Hz
// an edge of 0.5 prints as 11025 Hz. The caller passes "lowpass " with a trailing blank, which
// gives the two spaces before "filter" in the expected text. Frequencies under five digits are
// padded on the left.
std::string filter_line(const char* kind, double start, double stop, double rate) {
    char line[200];
    snprintf(line, sizeof line, "Using polyphase %s filter, transition band: %5.0f Hz - %5.0f Hz\n",
             kind, 0.5 * start * rate, 0.5 * stop * rate);
    return line;
}

// The band edges are literal here, so this test also pins the lowpass chosen for 128 kbps.
// Comparing the whole text shows that no resampling, processor or free format line appears.
TEST(report_config, cbr_128_default) {
    resolved_config r;
    virn_set_cbr_kbps(r.cfg, 128);
    r.resolve();
    EXPECT_EQ(
        r.summary(),
        version_line() + "Using polyphase lowpass  filter, transition band: 15115 Hz - 15648 Hz\n");
}

TEST(report_config, resampling_names_both_rates) {
    resolved_config r;
    virn_set_input_rate(r.cfg, 48000);
    virn_set_output_rate(r.cfg, 44100);
    r.resolve();
    EXPECT_TRUE(has_line(r.summary(), "Resampling:  input 48 kHz  output 44.1 kHz\n"));

    // With no rates set there is nothing to convert, and the line must be missing altogether.
    resolved_config same;
    same.resolve();
    EXPECT_FALSE(has_line(same.summary(), "Resampling"));
}

TEST(report_config, highpass_comes_before_lowpass) {
    resolved_config r;
    virn_set_highpass_hz(r.cfg, 1000);
    virn_set_lowpass_hz(r.cfg, 12000);
    r.resolve();
    // The expected edges are read back from the resolved state, so the test checks order and
    // formatting, not which edges the resolver picks.
    const virn_state* s = r.cfg->state;
    // Makes sure the request for 1000 Hz really left a highpass in force before its line is
    // expected.
    ASSERT_GT(s->highpass_stop, 0.0);
    EXPECT_EQ(r.summary(), version_line() +
                               filter_line("highpass", s->highpass_start, s->highpass_stop, 44100) +
                               filter_line("lowpass ", s->lowpass_start, s->lowpass_stop, 44100));
}

TEST(report_config, lowpass_off_and_filters_off) {
    resolved_config r;
    virn_set_lowpass_hz(r.cfg, -1);
    r.resolve();
    EXPECT_EQ(r.summary(), version_line() + "polyphase lowpass filter disabled\n");
    // Changed on the resolved state without resolving again. The single line for all filters then
    // replaces the lowpass line.
    r.cfg->state->filter_type = 1;
    EXPECT_EQ(r.summary(), version_line() + "polyphase filters disabled\n");
}

TEST(report_config, free_format_warnings) {
    const std::string first = "Warning: many decoders cannot handle free format bitstreams\n";
    const std::string second =
        "Warning: many decoders cannot handle free format bitrates >320 kbps (see "
        "documentation)\n";
    // The second warning starts above 320 kbps, not at it: 320 gives one warning, 384 gives both.
    struct {
        int kbps;
        bool free_format;
        std::string tail;
    } cases[] = {{320, true, first}, {384, true, first + second}, {320, false, ""}};
    for (const auto& c : cases) {
        resolved_config r;
        virn_set_cbr_kbps(r.cfg, c.kbps);
        virn_set_free_format(r.cfg, c.free_format);
        r.resolve();
        std::string text = r.summary();
        // Without this check a text shorter than the tail would wrap the unsigned subtraction
        // below, and substr would throw.
        ASSERT_GE(text.size(), c.tail.size());
        EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << c.kbps;
        // Carries the third case: its tail is empty, so the comparison above holds for any text,
        // and only this line shows that no warning was printed.
        EXPECT_EQ(has_line(text, "free format"), c.free_format);
    }
}

TEST(report_config, stereo_input_coded_mono_is_converted) {
    // The notice needs both conditions, two input channels and mono coding. The other rows drop
    // one condition each.
    struct {
        int channels;
        channel_mode mode;
        bool converted;
    } cases[] = {{2, MONO, true}, {1, MONO, false}, {2, JOINT_STEREO, false}};
    for (const auto& c : cases) {
        resolved_config r;
        virn_set_channel_count(r.cfg, c.channels);
        virn_set_stereo_mode(r.cfg, c.mode);
        r.resolve();
        EXPECT_EQ(has_line(r.summary(),
                           "Autoconverting from stereo to mono. Setting encoding to "
                           "mono mode.\n"),
                  c.converted)
            << c.channels << " " << c.mode;
    }
}

TEST(report_config, processor_features_under_their_linux_names) {
    resolved_config r;
    r.resolve(CPU_FPU | CPU_MMX | CPU_3DNOW);
    // Called only to refill pieces; the result is not needed. at(1) below throws, and so fails the
    // test, if the summary gave fewer than two pieces.
    r.summary();
    // No vector extension the program could use: no line.
    EXPECT_EQ(pieces.at(1).find("CPU features"), std::string::npos);

    // The default x86-64 build compiles for SSE and SSE2 (the plain-kernel
    // build without SSE2), and its AVX2 kernels run wherever the processor
    // has AVX2; MMX, 3DNow! and the x87 unit are not named, as no code runs
    // on them.
    const bool sse2_built = cpu_features_built() & CPU_SSE2;
#if defined(VIRN_WIDE_KERNEL) || defined(__AVX2__)
    // Either macro is enough: one stands for separate AVX2 kernels in the build, the other for a
    // whole build compiled for AVX2.
    EXPECT_TRUE(cpu_features_built() & CPU_AVX2);
    const char* avx2 = "AVX2 (used)";
#else
    // The processor bit alone gets the name into the list; "(used)" is added only if the build has
    // code for it.
    const char* avx2 = "AVX2";
#endif
    const std::string sse2 = sse2_built ? "SSE2 (used)" : "SSE2";
    r.cfg->state->cpu_features = CPU_FPU | CPU_MMX | CPU_SSE | CPU_SSE2 | CPU_AVX2;
    std::string text = r.summary();
    EXPECT_TRUE(has_line(text, "CPU features: SSE (used), " + sse2 + ", " + avx2 + "\n")) << text;
    EXPECT_EQ(text.find("MMX"), std::string::npos) << text;
    EXPECT_EQ(text.find("ASM"), std::string::npos) << text;

    // The AVX2 bit is taken away while the build stays the same, so the name must vanish even
    // where AVX2 kernels were compiled in.
    r.cfg->state->cpu_features = CPU_FPU | CPU_SSE | CPU_SSE2;
    EXPECT_TRUE(has_line(r.summary(), "CPU features: SSE (used), " + sse2 + "\n"));
    // The version line carries no processor name either.
    EXPECT_TRUE(has_line(r.summary(),
                         std::string("VIRN version 3.90.3 (") + virn_project_address() + ")\n"));
}

// resolve() is left out on purpose. The constructor emptied the pieces, so anything found at the
// end would come from these four calls, two of them with a null record.
TEST(report, unresolved_record_prints_nothing) {
    resolved_config r;
    virn_report_config(r.cfg);
    virn_report_internals(r.cfg);
    virn_report_config(nullptr);
    virn_report_internals(nullptr);
    EXPECT_TRUE(pieces.empty());
}

// Internals with every field it prints set to a known value.
struct known_internals : resolved_config {
    // Resolving comes first because the lines below write through the state and its psy_tune, vbr
    // and ath pointers, and so that it cannot replace the values set here.
    known_internals() {
        resolve();
        virn_config* c = cfg;
        virn_state* s = c->state;
        c->input_scale = 0.5f;
        c->input_scale_left = 0.25f;
        c->input_scale_right = 2.0f;
        s->filter_type = 0;
        s->quantize_xr34 = 1;
        s->huffman_search = 0;
        c->experimental_x = 3;
        c->experimental_y = 1;
        c->experimental_z = 2;
        c->version_flag = 1;
        c->output_rate = 44100;
        s->channels_out = 2;
        c->stereo_mode = JOINT_STEREO;
        c->padding_mode = 2;
        c->rate_mode = vbr_off;
        c->use_free_format = 0;
        c->write_info_tag = 1;
        // Not exact in single precision: the nearest float prints with six decimals as
        // 8871.700195, which is the number in the expected listing.
        s->psy_tune->tonality_limit = 8871.7f;
        c->short_block_mode = 0;
        s->vbr->vbr_mask_adjust_db = -1.5;
        s->psymodel_on = 1;
        s->noise_shaping = 1;
        s->noise_shaping_amp = 0;
        s->noise_shaping_stop = 0;
        // All three flags at zero select the text "ATH: using"; the table of single settings turns
        // them on in turn.
        c->no_ath = c->ath_only = c->ath_only_short = 0;
        c->ath_type = 4;
        s->ath->ath_adjust_type = 2;
        c->athaa_loudness = 2;
        // Keeps the alternative tuning lines out of the listing.
        s->kz_on = 0;
        c->temporal_masking = 1;
    }
};

TEST(report_internals, full_listing) {
    known_internals k;
    // Compared character by character, including the blank after "CBR", where the free format note
    // stands when that is switched on.
    EXPECT_EQ(k.internals(),
              "\nmisc:\n\n"
              "\tscaling: 0.500000\n"
              "\tch0 (left) scaling: 0.250000\n"
              "\tch1 (right) scaling: 2.000000\n"
              "\tfilter type: 0\n"
              "\tquantization: xr^3/4\n"
              "\thuffman search: normal\n"
              "\texperimental X=3 Y=1 Z=2\n"
              "\t...\n"
              "\nstream format:\n\n"
              "\tMPEG-1 Layer 3\n"
              "\t2 channel - joint stereo\n"
              "\tpadding: auto\n"
              "\tconstant bitrate - CBR \n"
              "\tusing VIRN Tag\n"
              "\t...\n"
              "\npsychoacoustic:\n\n"
              "\ttonality estimation limit: 8871.700195 Hz\n"
              "\tusing short blocks: allowed\n"
              "\tadjust masking: -1.500000 dB\n"
              "\tpsymodel: 1\n"
              "\tnoise shaping: 1\n"
              "\t ^ amplification: 0\n"
              "\t ^ stopping: 0\n"
              "\tATH: using\n"
              "\t ^ type: 4\n"
              "\t ^ adjust type: 2\n"
              "\t ^ adapt threshold type: 2\n"
              "\tusing temporal masking effect: yes\n"
              "\t...\n"
              "\n");
}

TEST(report_internals, texts_of_each_setting) {
    // Each row changes a known record and names the line that must result. Values outside the
    // known range are covered too: a Huffman search of 7 reads as normal, a padding mode of 3 as
    // an error. Where two ATH flags are set, no_ath outranks ath_only, and ath_only outranks
    // ath_only_short.
    struct {
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*set)(virn_config*);
        const char* line;
    } cases[] = {
        {[](virn_config* c) { c->state->quantize_xr34 = 0; }, "\tquantization: ISO\n"},
        {[](virn_config* c) { c->state->huffman_search = 1; },
         "\thuffman search: best (outside loop)\n"},
        {[](virn_config* c) { c->state->huffman_search = 2; },
         "\thuffman search: best (inside loop, slow)\n"},
        {[](virn_config* c) { c->state->huffman_search = 7; }, "\thuffman search: normal\n"},
        {[](virn_config* c) { c->stereo_mode = STEREO; }, "\t2 channel - stereo\n"},
        {[](virn_config* c) { c->stereo_mode = DUAL_CHANNEL; }, "\t2 channel - dual channel\n"},
        {[](virn_config* c) {
             c->stereo_mode = MONO;
             // The channel count is printed from this field and the mode name from stereo_mode, so
             // both must change to get "1 channel - mono".
             c->state->channels_out = 1;
         },
         "\t1 channel - mono\n"},
        {[](virn_config* c) { c->stereo_mode = NOT_SET; }, "\t2 channel - not set (error)\n"},
        {[](virn_config* c) { c->stereo_mode = static_cast<channel_mode>(7); },
         "\t2 channel - unknown (error)\n"},
        {[](virn_config* c) { c->padding_mode = 0; }, "\tpadding: off\n"},
        {[](virn_config* c) { c->padding_mode = 1; }, "\tpadding: all\n"},
        {[](virn_config* c) { c->padding_mode = 3; }, "\tpadding: (error)\n"},
        {[](virn_config* c) { c->use_free_format = 1; },
         "\tconstant bitrate - CBR (free format)\n"},
        {[](virn_config* c) { c->rate_mode = vbr_mt; }, "\tvariable bitrate - VBR mt \n"},
        {[](virn_config* c) {
             c->rate_mode = vbr_rh;
             // Free format is switched on here to show that its note belongs to the constant
             // bitrate line and leaves this one alone.
             c->use_free_format = 1;
         },
         "\tvariable bitrate - VBR rh (default)\n"},
        {[](virn_config* c) { c->rate_mode = vbr_abr; }, "\tvariable bitrate - ABR \n"},
        {[](virn_config* c) { c->rate_mode = vbr_mtrh; }, "\tvariable bitrate - VBR mtrh \n"},
        {[](virn_config* c) { c->rate_mode = static_cast<vbr_mode>(5); },
         "\t ?? oops, some new one ?? \n"},
        {[](virn_config* c) { c->short_block_mode = 1; },
         "\tusing short blocks: channel coupled\n"},
        {[](virn_config* c) { c->short_block_mode = 2; }, "\tusing short blocks: dispensed\n"},
        {[](virn_config* c) { c->short_block_mode = 3; }, "\tusing short blocks: forced\n"},
        {[](virn_config* c) { c->short_block_mode = -1; }, "\tusing short blocks: ?\n"},
        {[](virn_config* c) { c->no_ath = c->ath_only = 1; }, "\tATH: not used\n"},
        {[](virn_config* c) { c->ath_only = c->ath_only_short = 1; }, "\tATH: the only masking\n"},
        {[](virn_config* c) { c->ath_only_short = 1; },
         "\tATH: the only masking for short blocks\n"},
        {[](virn_config* c) { c->temporal_masking = 0; }, "\tusing temporal masking effect: no\n"},
    };
    for (const auto& c : cases) {
        // A fresh record for each row, so one row's change cannot reach the next.
        known_internals k;
        c.set(k.cfg);
        EXPECT_TRUE(has_line(k.internals(), c.line)) << c.line;
    }
    known_internals k;
    k.cfg->write_info_tag = 0;
    // When the tag is off the listing has no line about it, so absence is what is checked.
    EXPECT_FALSE(has_line(k.internals(), "VIRN Tag"));
}

TEST(report_internals, alternative_tuning_shows_band_offsets_in_db) {
    known_internals k;
    EXPECT_FALSE(has_line(k.internals(), "Tovrin"));
    virn_state* s = k.cfg->state;
    s->kz_on = 1;
    // Quarter-dB offsets -8, 4, 6 and treble + sfb21 = 6 + 2.
    s->kz_gain_bass = std::pow(10.0, -8 / 40.0);
    // The gains are power ratios: 4 quarter-dB is 10^(4/40) = 1.259, and 10 * log10(1.259) gives
    // back the 1 dB printed for alto.
    s->kz_gain_alto = std::pow(10.0, 4 / 40.0);
    s->kz_gain_treble = std::pow(10.0, 6 / 40.0);
    // Holds the sum already, 8 quarter-dB, so the listing shows 2 dB and not the 0.5 dB that sfb21
    // adds to treble.
    s->kz_gain_sfb21 = std::pow(10.0, 8 / 40.0);
    // The neighbouring lines are part of the search, which fixes the place of the tuning lines
    // between the ATH block and temporal masking.
    EXPECT_TRUE(has_line(k.internals(),
                         "\tATH: using\n\t ^ type: 4\n\t ^ adjust type: 2\n"
                         "\t ^ adapt threshold type: 2\n"
                         "\texperimental psy tunings by Tovrin\n"
                         "\t   adjust masking bass=-2 dB, alto=1 dB, treble=1.5 dB, sfb21=2 dB\n"
                         "\tusing temporal masking effect: yes\n"));
}

TEST(report_internals, mpeg_version_follows_the_output_rate) {
    struct {
        int rate;
        const char* line;
    } cases[] = {{44100, "\tMPEG-1 Layer 3\n"},
                 {22050, "\tMPEG-2 Layer 3\n"},
                 {8000, "\tMPEG-2.5 Layer 3\n"}};
    for (const auto& c : cases) {
        // Uses resolved_config because known_internals would overwrite output_rate with 44100
        // after resolving.
        resolved_config r;
        virn_set_input_rate(r.cfg, c.rate);
        virn_set_output_rate(r.cfg, c.rate);
        // Only the 8000 Hz row falls under 16000 and takes 32 kbps; the other two are resolved at
        // 64.
        virn_set_cbr_kbps(r.cfg, c.rate < 16000 ? 32 : 64);
        r.resolve();
        std::string text = r.internals();
        EXPECT_TRUE(has_line(text, c.line)) << c.rate;
    }
}

}  // namespace
