// SPDX-License-Identifier: BSD-2-Clause
// Settings report of a resolved encoder (a short summary and a detailed
// listing), and the bitrate statistics of the current stream.
#include <cmath>

#include "cpu.h"
#include "state.h"
#include "virn.h"

namespace virn {

namespace {

// The report reads resolved values; an unresolved record has none.
const virn_state* resolved_state(const virn_config* cfg) {
    // The order of the tests matters: a null cfg or state ends the expression before check_value
    // is read. A null result makes both report functions return without printing a line.
    if (!cfg || !cfg->state || cfg->state->check_value != VIRN_CHECK_VALUE) return nullptr;
    return cfg->state;
}

// Out-of-range values still map to a literal, so the result can go straight to a %s and needs no
// freeing.
const char* stereo_mode_text(int mode) {
    switch (mode) {
        case STEREO:
            return "stereo";
        case JOINT_STEREO:
            return "joint stereo";
        case DUAL_CHANNEL:
            return "dual channel";
        case MONO:
            return "mono";
        case NOT_SET:
            return "not set (error)";
        default:
            return "unknown (error)";
    }
}

const char* padding_text(int mode) {
    switch (mode) {
        case 0:
            return "off";
        case 1:
            return "all";
        case 2:
            return "auto";
        default:
            return "(error)";
    }
}

// Unlike the neighbouring lookups, this one has no error text: 0 and every value other than 1 and
// 2 read as "normal".
const char* huffman_search_text(int search) {
    switch (search) {
        case 1:
            return "best (outside loop)";
        case 2:
            return "best (inside loop, slow)";
        default:
            return "normal";
    }
}

const char* short_block_text(int mode) {
    switch (mode) {
        case 0:
            return "allowed";
        case 1:
            return "channel coupled";
        case 2:
            return "dispensed";
        case 3:
            return "forced";
        default:
            return "?";
    }
}

void report_rate_mode(const virn_config* cfg, const virn_state* s) {
    // The note starts as an empty string, not null, because it is passed to %s even when neither
    // condition below holds.
    const char* note = "";
    // The rate mode is tested before the free format flag, so a vbr_rh run with free format on
    // shows "(default)" and not "(free format)".
    if (cfg->rate_mode == vbr_rh)
        note = "(default)";
    else if (cfg->use_free_format)
        note = "(free format)";
    switch (cfg->rate_mode) {
        case vbr_off:
            virn_report(s, "\tconstant bitrate - CBR %s\n", note);
            break;
        case vbr_mt:
            virn_report(s, "\tvariable bitrate - VBR mt %s\n", note);
            break;
        case vbr_rh:
            virn_report(s, "\tvariable bitrate - VBR rh %s\n", note);
            break;
        case vbr_abr:
            virn_report(s, "\tvariable bitrate - ABR %s\n", note);
            break;
        case vbr_mtrh:
            virn_report(s, "\tvariable bitrate - VBR mtrh %s\n", note);
            break;
        default:
            virn_report(s, "\t ?? oops, some new one ?? \n");
            break;
    }
}

// A band-group gain factor as the dB offset it stands for.
double gain_db(double factor) {
    // The logarithm has no finite value at zero and none at all below it, so such factors print as
    // 0 dB, the same as a factor of 1. A factor of 10 gives 10 dB and a factor of 2 about 3.01 dB.
    return factor > 0.0 ? 10.0 * std::log10(factor) : 0.0;
}

}  // namespace

extern "C" VIRN_EXPORT void virn_report_config(const virn_config* cfg) {
    const virn_state* s = resolved_state(cfg);
    if (!s) return;

    virn_report(s, "VIRN version %s (%s)\n", virn_version_long(), virn_project_address());

    // The vector extensions found, as Linux names them; "(used)" marks those
    // the run's code executes: the build's own, and the AVX2 kernels that the
    // processor's features select.
    struct feature {
        int bit;
        const char* name;
    };
    // The table order is the print order. A further entry also needs its bit in the mask tested
    // below, or a processor with only that feature would get no line.
    static const feature features[] = {{CPU_SSE, "SSE"}, {CPU_SSE2, "SSE2"}, {CPU_AVX2, "AVX2"}};
    const int built = cpu_features_built();
    // Masking with the listed bits keeps the heading from appearing with no names after it when
    // cpu_features holds only other bits.
    if (s->cpu_features & (CPU_SSE | CPU_SSE2 | CPU_AVX2)) {
        virn_report(s, "CPU features:");
        // The line is built from several calls. The separator is a space before the first name and
        // a comma after that, as in "CPU features: SSE (used), SSE2 (used), AVX2"; the newline
        // follows the loop.
        const char* separator = " ";
        for (const feature& f : features) {
            if (!(s->cpu_features & f.bit)) continue;
            virn_report(s, "%s%s%s", separator, f.name, (built & f.bit) ? " (used)" : "");
            separator = ", ";
        }
        virn_report(s, "\n");
    }

    if (cfg->channel_count == 2 && s->channels_out == 1)
        virn_report(s, "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");

    // The input rate is worked back from the output rate and the ratio: an output rate of 24000
    // with a ratio of 2 prints input 48 kHz, output 24 kHz. A ratio of exactly 1 prints nothing.
    if (s->resample_ratio != 1.0f)
        virn_report(s, "Resampling:  input %g kHz  output %g kHz\n",
                    0.001 * cfg->output_rate * static_cast<double>(s->resample_ratio),
                    0.001 * cfg->output_rate);

    const double rate = cfg->output_rate;
    // With any nonzero filter type the band edges are not looked at, and one line stands for both
    // filters.
    if (s->filter_type != 0) {
        virn_report(s, "polyphase filters disabled\n");
    } else {
        // Band edges are fractions of half the output rate, hence the 0.5: an edge of 0.8 at 44100
        // Hz prints as 17640 Hz. The highpass is judged by its upper edge, so a band that starts
        // at 0 Hz is still listed.
        if (s->highpass_stop > 0.0)
            virn_report(s,
                        "Using polyphase highpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
                        0.5 * s->highpass_start * rate, 0.5 * s->highpass_stop * rate);
        // The lowpass is judged by its lower edge, and unlike the highpass it gets a line of its
        // own when it is off.
        if (s->lowpass_start > 0.0)
            virn_report(s,
                        "Using polyphase lowpass  filter, transition band: %5.0f Hz - %5.0f Hz\n",
                        0.5 * s->lowpass_start * rate, 0.5 * s->lowpass_stop * rate);
        else
            virn_report(s, "polyphase lowpass filter disabled\n");
    }

    if (cfg->use_free_format) {
        virn_report(s, "Warning: many decoders cannot handle free format bitstreams\n");
        // The limit is exclusive: 320 kbps in free format gives only the general warning.
        if (cfg->cbr_kbps > 320)
            virn_report(s,
                        "Warning: many decoders cannot handle free format bitrates >320 kbps (see "
                        "documentation)\n");
    }
}

extern "C" VIRN_EXPORT void virn_report_internals(const virn_config* cfg) {
    const virn_state* s = resolved_state(cfg);
    if (!s) return;

    virn_report(s, "\nmisc:\n\n");
    virn_report(s, "\tscaling: %f\n", cfg->input_scale);
    virn_report(s, "\tch0 (left) scaling: %f\n", cfg->input_scale_left);
    virn_report(s, "\tch1 (right) scaling: %f\n", cfg->input_scale_right);
    virn_report(s, "\tfilter type: %d\n", s->filter_type);
    virn_report(s, "\tquantization: %s\n", s->quantize_xr34 ? "xr^3/4" : "ISO");
    virn_report(s, "\thuffman search: %s\n", huffman_search_text(s->huffman_search));
    virn_report(s, "\texperimental X=%d Y=%d Z=%d\n", cfg->experimental_x, cfg->experimental_y,
                cfg->experimental_z);
    virn_report(s, "\t...\n");

    virn_report(s, "\nstream format:\n\n");
    // The version flag decides first and the rate only splits the rest: with the flag not 1, 11025
    // Hz gives "2.5", while 16000 and 22050 Hz give "2".
    const char* version = cfg->version_flag == 1 ? "1" : cfg->output_rate < 16000 ? "2.5" : "2";
    virn_report(s, "\tMPEG-%s Layer 3\n", version);
    virn_report(s, "\t%d channel - %s\n", s->channels_out, stereo_mode_text(cfg->stereo_mode));
    virn_report(s, "\tpadding: %s\n", padding_text(cfg->padding_mode));
    report_rate_mode(cfg, s);
    if (cfg->write_info_tag) virn_report(s, "\tusing VIRN Tag\n");
    virn_report(s, "\t...\n");

    virn_report(s, "\npsychoacoustic:\n\n");
    // The tuning record may be absent, in which case 0 is shown. The cast gives %f the double it
    // expects.
    virn_report(s, "\ttonality estimation limit: %f Hz\n",
                s->psy_tune ? static_cast<double>(s->psy_tune->tonality_limit) : 0.0);
    virn_report(s, "\tusing short blocks: %s\n", short_block_text(cfg->short_block_mode));
    virn_report(s, "\tadjust masking: %f dB\n", s->vbr ? s->vbr->vbr_mask_adjust_db : 0.0);
    virn_report(s, "\tpsymodel: %d\n", s->psymodel_on);
    virn_report(s, "\tnoise shaping: %d\n", s->noise_shaping);
    virn_report(s, "\t ^ amplification: %d\n", s->noise_shaping_amp);
    virn_report(s, "\t ^ stopping: %d\n", s->noise_shaping_stop);
    // The first flag that is set wins: with no_ath and ath_only both set, the line reads "not
    // used".
    const char* ath = "using";
    if (cfg->no_ath)
        ath = "not used";
    else if (cfg->ath_only)
        ath = "the only masking";
    else if (cfg->ath_only_short)
        ath = "the only masking for short blocks";
    virn_report(s, "\tATH: %s\n", ath);
    virn_report(s, "\t ^ type: %d\n", cfg->ath_type);
    virn_report(s, "\t ^ adjust type: %d\n", s->ath ? s->ath->ath_adjust_type : 0);
    virn_report(s, "\t ^ adapt threshold type: %d\n", cfg->athaa_loudness);
    // The four gains are stored as factors and converted by gain_db, so an untouched gain of 1
    // shows as 0 dB.
    if (s->kz_on) {
        virn_report(s, "\texperimental psy tunings by Tovrin\n");
        virn_report(s, "\t   adjust masking bass=%g dB, alto=%g dB, treble=%g dB, sfb21=%g dB\n",
                    gain_db(s->kz_gain_bass), gain_db(s->kz_gain_alto), gain_db(s->kz_gain_treble),
                    gain_db(s->kz_gain_sfb21));
    }
    virn_report(s, "\tusing temporal masking effect: %s\n", cfg->temporal_masking ? "yes" : "no");
    virn_report(s, "\t...\n");
    virn_report(s, "\n");
}

// ---------------------------------------------------------------------------
// Bitrate statistics, counted per frame by the frame driver in
// bitrate_mode_histogram[bitrate_index][k]: k 0..3 two-channel frames by
// mode_extension, k 4 every frame.

extern "C" VIRN_EXPORT void virn_bitrate_histogram(const virn_config* cfg, int out[14]) {
    // On a null argument the function returns before writing, so out keeps whatever the caller had
    // in it.
    if (!cfg || !cfg->state || !out) return;
    // Entry i holds bitrate index i + 1, so out[0] is index 1 and out[13] is index 14; index 0 is
    // left out. Column 4 already counts every frame, so nothing is summed here.
    for (int i = 0; i < 14; ++i) out[i] = cfg->state->bitrate_mode_histogram[i + 1][4];
}

// Adds each mode's column over bitrate indices 1 to 14: 5 frames of mode 2 at index 9 and 3 at
// index 11 give out[2] = 8. Single-channel frames are counted only in column 4 and so don't
// appear.
extern "C" VIRN_EXPORT void virn_stereo_mode_histogram(const virn_config* cfg, int out[4]) {
    if (!cfg || !cfg->state || !out) return;
    for (int k = 0; k < 4; ++k) {
        out[k] = 0;
        for (int index = 1; index <= 14; ++index)
            out[k] += cfg->state->bitrate_mode_histogram[index][k];
    }
}

// The unsummed form of the two histograms above, with rows shifted by one as in the bitrate
// histogram. Adding up column k over the 14 rows gives the stereo mode histogram's out[k].
extern "C" VIRN_EXPORT void virn_bitrate_stereo_mode_histogram(const virn_config* cfg,
                                                               int out[14][4]) {
    if (!cfg || !cfg->state || !out) return;
    for (int i = 0; i < 14; ++i)
        for (int k = 0; k < 4; ++k) out[i][k] = cfg->state->bitrate_mode_histogram[i + 1][k];
}

}  // namespace virn
