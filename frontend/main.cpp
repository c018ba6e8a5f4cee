// SPDX-License-Identifier: BSD-2-Clause
// Program entry: prepares the process, reads the options of VIRNOPT and of
// the command line, opens the files, resolves the encoder and runs the
// encoding loop once, or once per file of a --nogap run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "frontend.h"
#include "histogram.h"
#include "input.h"
#include "mpeg_input.h"
#include "options.h"
#include "platform.h"
#include "tag_copy.h"
#include "texts.h"

namespace {

// Rewrites the header frame (after a successful encode), then flushes and
// closes the output, checking each step. 0, or 1 after "Error writing
// <name>" (not repeated when the encode already failed).
int finish_output(virn_config* cfg, output_file* output, bool encoded) {
    bool failed = false;
    if (encoded) {
        if (frontend.quiet_level <= 0) virn_tag_message(cfg, 1);
        failed = virn_write_info_tag(cfg, output->stream) != VIRN_OK;
        if (frontend.quiet_level <= 0) virn_tag_message(cfg, 0);
    }
    if (output_close(output) != 0) failed = true;
    if (failed && encoded) fprintf(stderr, "Error writing %s\n", output_display_name(output->name));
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

// A --nogap file of another format than the first: the run is refused.
void refuse_format(const std::string& name, int rate, int channels, const std::string& first_name,
                   int first_rate, int first_channels) {
    fprintf(stderr,
            "%s is %d Hz %s, but --nogap needs the format of the first file, %d Hz %s (%s): "
            "nothing is encoded\n",
            name.c_str(), rate, channel_text(channels), first_rate, channel_text(first_channels),
            first_name.c_str());
}

void discard_outputs(std::vector<output_file>& files) {
    for (output_file& file : files) output_discard(&file);
}

// A name's file by its directory's real path, so that two spellings of one
// destination compare equal before the file exists.
std::string destination_key(const std::string& name) {
    const size_t cut = name.rfind('/');
    const std::string directory = cut == std::string::npos ? "." : name.substr(0, cut + 1);
    const std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    char* real = realpath(directory.c_str(), nullptr);
    if (!real) return name;
    std::string key = std::string(real) + "/" + base;
    free(real);
    return key;
}

// Two --nogap inputs that would write one output: the later would replace
// the earlier's. false after naming both.
bool nogap_outputs_distinct(const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs) {
    std::vector<std::string> keys;
    for (const std::string& name : outputs) keys.push_back(destination_key(name));
    for (size_t a = 0; a < outputs.size(); ++a)
        for (size_t b = a + 1; b < outputs.size(); ++b)
            if (keys[a] == keys[b] || same_file(outputs[a], outputs[b])) {
                fprintf(stderr,
                        "--nogap: %s and %s would both be written to %s: nothing is encoded\n",
                        inputs[a].c_str(), inputs[b].c_str(), outputs[a].c_str());
                return false;
            }
    return true;
}

// Standard error of the check's openings, held in a file: what an opening
// that succeeds says is said again when the file is opened for encoding;
// what a failing one says is shown, also when it ends the process.
int real_stderr = -1;
FILE* held_messages = nullptr;

void hold_messages() {
    fflush(stderr);
    held_messages = tmpfile();
    if (!held_messages) return;
    real_stderr = dup(2);
    if (real_stderr < 0 || dup2(fileno(held_messages), 2) < 0) {
        if (real_stderr >= 0) close(real_stderr);
        real_stderr = -1;
        fclose(held_messages);
        held_messages = nullptr;
    }
}

void release_messages(bool show) {
    if (real_stderr < 0) return;
    fflush(stderr);
    dup2(real_stderr, 2);
    close(real_stderr);
    real_stderr = -1;
    if (show) {
        rewind(held_messages);
        char piece[4096];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, held_messages)) > 0) fwrite(piece, 1, n, stderr);
        fflush(stderr);
    }
    fclose(held_messages);
    held_messages = nullptr;
}

void show_held_messages() {
    release_messages(true);
}

// Every --nogap input opened once before anything is written: each must
// open as audio of the first file's rate and channel count. A FIFO or
// device gives its bytes only once and is checked when its turn comes.
// What the openings changed is put back. false after saying why.
bool nogap_inputs_fit(virn_config* cfg, const std::vector<std::string>& inputs,
                      input_kind forced_kind) {
    const frontend_settings saved = frontend;
    const int saved_rate = virn_get_input_rate(cfg);
    const int saved_channels = virn_get_channel_count(cfg);
    const uint32_t saved_count = virn_get_sample_count(cfg);
    std::string first_name;
    int first_rate = 0, first_channels = 0;
    bool fit = true;
    static bool shown_at_exit = atexit(show_held_messages) == 0;
    (void)shown_at_exit;
    for (size_t i = 0; i < inputs.size() && fit; ++i) {
        struct stat info;
        if (stat(inputs[i].c_str(), &info) == 0 && !S_ISREG(info.st_mode)) continue;
        frontend.kind = forced_kind;
        forget_carried_tags(cfg);
        hold_messages();
        if (!open_input_for(cfg, inputs[i], "-")) {
            release_messages(true);
            fit = false;
            break;
        }
        const int rate = virn_get_input_rate(cfg);
        const int channels = virn_get_channel_count(cfg);
        close_input_file();
        release_messages(false);
        if (first_name.empty()) {
            first_name = inputs[i];
            first_rate = rate;
            first_channels = channels;
        } else if (rate != first_rate || channels != first_channels) {
            refuse_format(inputs[i], rate, channels, first_name, first_rate, first_channels);
            fit = false;
        }
    }
    frontend = saved;
    forget_carried_tags(cfg);
    virn_set_input_rate(cfg, saved_rate);
    virn_set_channel_count(cfg, saved_channels);
    virn_set_sample_count(cfg, saved_count);
    return fit;
}

}  // namespace

int main(int argc, char** argv) {
    set_affinity_all_processors();
    install_cleanup_handlers();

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
    // No output may be an input of the run, nor two inputs share an output:
    // checked before anything is written (the single-file run checks its
    // pair when it opens them).
    for (size_t o = 0; nogap_count >= 1 && o < outputs.size(); ++o)
        for (size_t i = 0; i < inputs.size(); ++i)
            if (same_file(outputs[o], inputs[i])) {
                fprintf(stderr, "Output file %s is the input file %s. Abort.\n", outputs[o].c_str(),
                        inputs[i].c_str());
                virn_destroy(cfg);
                exit(-1);
            }
    if (nogap_count >= 1 &&
        (!nogap_outputs_distinct(inputs, outputs) || !nogap_inputs_fit(cfg, inputs, forced_kind))) {
        virn_destroy(cfg);
        return 1;
    }

    std::vector<output_file> files(outputs.size());
    frontend.kind = forced_kind;
    if (!open_input_for(cfg, inputs[0], outputs[0])) {
        virn_destroy(cfg);
        exit(-1);
    }
    if (!output_open(&files[0], outputs[0])) {
        close_input_file();
        virn_destroy(cfg);
        exit(-1);
    }
    // A FIFO or a device cannot be rewound to its header frame, as
    // standard output cannot: the stream goes without one.
    if (files[0].temporary.empty()) virn_set_write_info_tag(cfg, 0);
    if (nogap_count >= 1 && virn_get_write_info_tag(cfg)) {
        if (frontend.quiet_level < 10)
            fprintf(stderr, "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n");
        virn_set_write_info_tag(cfg, 0);
    }
    const int first_rate = virn_get_input_rate(cfg);
    const int first_channels = virn_get_channel_count(cfg);

    int resolved = virn_resolve_params(cfg);
    if (resolved < 0) {
        if (resolved == VIRN_ERR_INVALID && !explain_bitrate(cfg)) show_bitrate_table(stderr);
        fprintf(stderr, "fatal error during initialization\n");
        output_discard(&files[0]);
        close_input_file();
        virn_destroy(cfg);
        exit(resolved);
    }

    if (frontend.quiet_level > 0 || virn_get_rate_mode(cfg) == vbr_off)
        frontend.show_histogram = false;

    if (virn_get_decode_mode(cfg)) {
        int status = decode_file(cfg, open_input(), files[0].stream,
                                 frontend.decoder_delay_given ? frontend.decoder_delay : 0,
                                 input_name, output_name);
        files[0].stream = nullptr;  // closed by decode_file
        // A stream that changed its format mid-way leaves a complete WAVE
        // file of the part before the change, kept though the run failed.
        if (status == 0 || status == DECODE_ENDED_EARLY) {
            if (output_commit(&files[0]) != 0) status = 1;
        } else {
            output_discard(&files[0]);
        }
        close_input_file();
        virn_destroy(cfg);
        return status == 0 ? parsed : 1;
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
            // Each file has its own carried tags, whatever its kind.
            forget_carried_tags(cfg);
            if (!open_input_for(cfg, inputs[i], outputs[i])) {
                discard_outputs(files);
                virn_destroy(cfg);
                exit(-1);
            }
            // One stream needs one format (a FIFO's is known only now).
            if (virn_get_input_rate(cfg) != first_rate ||
                virn_get_channel_count(cfg) != first_channels) {
                refuse_format(inputs[i], virn_get_input_rate(cfg), virn_get_channel_count(cfg),
                              inputs[0], first_rate, first_channels);
                close_input_file();
                discard_outputs(files);
                virn_destroy(cfg);
                return 1;
            }
            if (!output_open(&files[i], outputs[i])) {
                close_input_file();
                discard_outputs(files);
                virn_destroy(cfg);
                exit(-1);
            }
            // The stream starts now that this file's tags are known: its
            // version 2 tag comes first.
            virn_start_stream(cfg);
        }
        histogram_start(cfg);
        status = encode_file(cfg, files[i].stream, more_files_follow, inputs[i], outputs[i]);
        // The file's own track, finished by its flush.
        track_gains[i] = {virn_get_track_gain(cfg), virn_get_track_peak(cfg)};
        int finished = finish_output(cfg, &files[i], status == 0);
        if (status == 0) status = finished;
        close_input_file();
        if (status != 0) break;
    }

    // The album's gain, known once every file is encoded, into each file
    // while it is still the temporary one.
    if (status == 0 && nogap_count >= 1 && virn_get_replaygain(cfg)) {
        for (size_t i = 0; i < files.size() && status == 0; ++i) {
            if (files[i].temporary.empty()) continue;
            FILE* stream = fopen(files[i].temporary.c_str(), "rb+");
            // An output that holds no byte (its few samples went on into the
            // next file) has nothing to write into.
            if (stream && fseek(stream, 0, SEEK_END) == 0 && ftell(stream) == 0) {
                fclose(stream);
                continue;
            }
            bool failed = !stream || virn_write_album_gain(
                                         stream, track_gains[i].gain_db, track_gains[i].peak,
                                         virn_get_album_gain(cfg), virn_get_album_peak(cfg)) != VIRN_OK;
            if (stream && fclose(stream) != 0) failed = true;
            if (failed) {
                fprintf(stderr, "Error writing %s\n", files[i].name.c_str());
                status = 1;
            }
        }
    }
    // Every output into place, or none.
    for (output_file& file : files) {
        if (status == 0)
            status = output_commit(&file);
        else
            output_discard(&file);
    }
    virn_destroy(cfg);
    return status;
}
