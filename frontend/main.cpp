// Program entry: prepares the process, reads the options of VIRNOPT and of
// the command line, opens the files, resolves the encoder and runs the
// encoding loop once, or once per file of a --nogap run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "frontend.h"
#include "help.h"
#include "histogram.h"
#include "mpeg_input.h"
#include "options.h"
#include "pcm_input.h"
#include "platform.h"
#include "tag_copy.h"

namespace {

// The output of the run in progress, removed when an input error ends the
// run before anything was written into it.
std::string current_output;

[[noreturn]] void fatal_input_error(int status) {
    remove_output_if_unwritten(current_output);
    exit(status);
}

// Rewrites the header frame (after a successful encode), then flushes and
// closes the output, checking each step. 0, or 1 after "Error writing
// <name>" (not repeated when the encode already failed).
int finish_output(virn_config* cfg, FILE* output, const std::string& output_name, bool encoded) {
    bool failed = false;
    if (encoded) {
        if (frontend.quiet_level <= 0) virn_tag_message(cfg, 1);
        failed = virn_write_info_tag(cfg, output) != 0;
        if (frontend.quiet_level <= 0) virn_tag_message(cfg, 0);
    }
    if (fflush(output) != 0 || ferror(output)) failed = true;
    if (output != stdout && fclose(output) != 0) failed = true;
    if (failed && encoded) fprintf(stderr, "Error writing %s\n", output_display_name(output_name));
    return failed ? 1 : 0;
}

// Version name of an output rate: MPEG-1 from 32 kHz, MPEG-2 from 16 kHz,
// MPEG-2.5 below.
const char* version_name(int output_rate) {
    return output_rate >= 32000 ? "MPEG-1" : output_rate >= 16000 ? "MPEG-2" : "MPEG-2.5";
}

// After a failed resolution: a bitrate the version's header cannot carry,
// named with its nearest neighbours. false when no bitrate is at fault.
bool explain_bitrate(const virn_config* cfg) {
    int rate = virn_get_output_rate(cfg);
    if (rate <= 0) rate = virn_get_input_rate(cfg);
    const int version_flag = rate >= 32000 ? 1 : 0;
    int asked[3] = {0, 0, 0};
    if (virn_get_rate_mode(cfg) == vbr_off && !virn_get_free_format(cfg))
        asked[0] = virn_get_cbr_kbps(cfg);
    else if (virn_get_rate_mode(cfg) != vbr_off) {
        asked[1] = virn_get_vbr_min_kbps(cfg);
        asked[2] = virn_get_vbr_max_kbps(cfg);
    }
    for (int kbps : asked) {
        if (kbps <= 0) continue;
        int below = -1, above = -1;
        bool listed = false;
        for (int index = 1; index <= 14; ++index) {
            int b = virn_bitrate_kbps(version_flag, index);
            if (b == kbps) listed = true;
            if (b < kbps) below = b;
            if (b > kbps && above < 0) above = b;
        }
        if (listed) continue;
        fprintf(stderr, "%d kbit/s is not a bitrate of %s Layer III; ", kbps, version_name(rate));
        if (below > 0 && above > 0)
            fprintf(stderr, "the nearest are %d and %d\n", below, above);
        else
            fprintf(stderr, "the nearest is %d\n", below > 0 ? below : above);
        return true;
    }
    return false;
}

const char* channel_text(int channels) {
    return channels == 1 ? "mono" : "stereo";
}

}  // namespace

int main(int argc, char** argv) {
    set_affinity_all_processors();

    std::vector<std::string> nogap_names(MAX_NOGAP_FILES);
    std::string input_name;
    std::string output_name;
    std::string nogap_directory;
    bool nogap_directory_given = false;
    frontend.kind = INPUT_UNKNOWN;
    frontend.kind_forced = false;

    virn_config* cfg = virn_create();
    if (!cfg) {
        fprintf(stderr, "fatal error during initialization\n");
        return 1;
    }

    if (argc < 2) {
        print_banner(stderr);
        print_short_usage(stderr, argv[0]);
        virn_destroy(cfg);
        return 1;
    }

    parse_environment_options(cfg, &input_name, &output_name);

    int nogap_count = MAX_NOGAP_FILES;
    int parsed = parse_command_line(cfg, argc, argv, &input_name, &output_name, nogap_names.data(),
                                    &nogap_count);
    if (parsed < 0) {
        virn_destroy(cfg);
        return parsed == -2 ? 0 : 1;
    }

    if (frontend.progress_interval < 0) frontend.progress_interval = 2.0f;

    if (!output_name.empty() && nogap_count >= 1) {
        nogap_directory = output_name;
        nogap_directory_given = true;
    }

    // Inputs and outputs of the run, in order.
    std::vector<std::string> inputs, outputs;
    if (nogap_count < 1) {
        inputs.push_back(input_name);
        outputs.push_back(output_name);
    } else {
        for (int i = 0; i < nogap_count; ++i) {
            inputs.push_back(nogap_names[i]);
            outputs.push_back(
                nogap_output_name(nogap_directory_given, nogap_names[i], nogap_directory));
        }
    }
    // A kind the options forced holds for every file, unchecked; otherwise
    // each file's own bytes and name decide (the parser's guess from the
    // first name is the name's kind, which detection also finds; decoding
    // guesses MPEG for a name of no kind).
    const input_kind forced_kind =
        frontend.kind_forced || frontend.kind != input_kind_from_name(inputs[0].c_str())
            ? frontend.kind
            : INPUT_UNKNOWN;
    // No output may be an input of the run: checked before anything is
    // written (the single-file run checks its pair when it opens them).
    for (size_t o = 0; nogap_count >= 1 && o < outputs.size(); ++o)
        for (size_t i = 0; i < inputs.size(); ++i)
            if (same_file(outputs[o], inputs[i])) {
                fprintf(stderr, "Output file %s is the input file %s. Abort.\n", outputs[o].c_str(),
                        inputs[i].c_str());
                virn_destroy(cfg);
                return 1;
            }
    set_input_hooks({nullptr, fatal_input_error});

    frontend.kind = forced_kind;
    current_output = outputs[0];
    FILE* output = open_io_files(cfg, inputs[0], outputs[0]);
    if (nogap_count >= 1 && output && virn_get_write_info_tag(cfg)) {
        fprintf(stderr, "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n");
        virn_set_write_info_tag(cfg, 0);
    }
    if (!output) {
        virn_destroy(cfg);
        exit(-1);
    }
    const int first_rate = virn_get_input_rate(cfg);
    const int first_channels = virn_get_channel_count(cfg);

    int resolved = virn_resolve_params(cfg);
    if (resolved < 0) {
        if (resolved == -1 && !explain_bitrate(cfg)) show_bitrate_table(stderr);
        fprintf(stderr, "fatal error during initialization\n");
        if (output != stdout) fclose(output);
        remove_output_if_unwritten(outputs[0]);
        close_input_file();
        virn_destroy(cfg);
        exit(resolved);
    }

    if (frontend.quiet_level > 0 || virn_get_rate_mode(cfg) == vbr_off)
        frontend.show_histogram = false;

    if (virn_get_decode_mode(cfg)) {
        int status =
            decode_file(cfg, output, frontend.decoder_delay_given ? frontend.decoder_delay : 0,
                        input_name, output_name);
        if (status != 0) remove_output_if_unwritten(outputs[0]);
        close_input_file();
        virn_destroy(cfg);
        return status != 0 ? status : parsed;
    }

    struct track_gain {
        float gain_db;
        float peak;
    };
    std::vector<track_gain> track_gains(inputs.size(), track_gain{0.0f, 0.0f});
    int status = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        bool more_files_follow = i + 1 < inputs.size();
        if (i > 0) {
            frontend.kind = forced_kind;
            current_output = outputs[i];
            // Each file has its own carried tags, whatever its kind.
            forget_carried_tags(cfg);
            if (!open_input_for(cfg, inputs[i], outputs[i])) {
                virn_destroy(cfg);
                exit(-1);
            }
            // One stream needs one format: a file of another rate or channel
            // count is refused before its output is made.
            if (virn_get_input_rate(cfg) != first_rate ||
                virn_get_channel_count(cfg) != first_channels) {
                fprintf(stderr,
                        "%s is %d Hz %s, but --nogap needs the format of the first file, %d Hz "
                        "%s: not encoded\n",
                        inputs[i].c_str(), virn_get_input_rate(cfg),
                        channel_text(virn_get_channel_count(cfg)), first_rate,
                        channel_text(first_channels));
                close_input_file();
                virn_destroy(cfg);
                return 1;
            }
            output = open_output_file(outputs[i]);
            if (!output) {
                close_input_file();
                virn_destroy(cfg);
                exit(-1);
            }
            // The stream starts now that this file's tags are known: its
            // version 2 tag comes first.
            virn_start_stream(cfg);
        }
        histogram_start(cfg);
        status = encode_file(cfg, output, more_files_follow, inputs[i], outputs[i]);
        // The file's own track, finished by its flush.
        track_gains[i] = {virn_get_track_gain(cfg), virn_get_track_peak(cfg)};
        int finished = finish_output(cfg, output, outputs[i], status == 0);
        if (status == 0) status = finished;
        if (status != 0) remove_output_if_unwritten(outputs[i]);
        close_input_file();
        if (status != 0) break;
    }

    // The album's gain, known once every file is encoded, into each file.
    if (status == 0 && nogap_count >= 1 && virn_get_replaygain(cfg)) {
        for (size_t i = 0; i < outputs.size(); ++i) {
            const std::string& name = outputs[i];
            if (name == "-") continue;
            FILE* stream = fopen(name.c_str(), "rb+");
            // An output that holds no byte (its few samples went on into the
            // next file) has nothing to write into.
            if (stream && fseek(stream, 0, SEEK_END) == 0 && ftell(stream) == 0) {
                fclose(stream);
                continue;
            }
            bool failed = !stream || virn_write_album_gain(
                                         stream, track_gains[i].gain_db, track_gains[i].peak,
                                         virn_get_album_gain(cfg), virn_get_album_peak(cfg)) != 0;
            if (stream && fclose(stream) != 0) failed = true;
            if (failed) {
                fprintf(stderr, "Error writing %s\n", name.c_str());
                status = 1;
            }
        }
    }
    virn_destroy(cfg);
    return status;
}
