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

namespace {

// Prints the Xing/Info tag messages around the rewrite of the first frame.
void tag_step(virn_config* cfg, FILE* output) {
    if (frontend.quiet_level <= 0) virn_tag_message(cfg, 1);
    virn_write_info_tag(cfg, output);
    if (frontend.quiet_level <= 0) virn_tag_message(cfg, 0);
}

void close_output(FILE* output) {
    if (output && output != stdout)
        fclose(output);
    else if (output)
        fflush(output);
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

    FILE* output = nullptr;
    if (nogap_count < 1) {
        output = open_io_files(cfg, input_name, output_name);
    } else {
        output_name = nogap_output_name(nogap_directory_given, nogap_names[0], nogap_directory);
        output = open_io_files(cfg, nogap_names[0], output_name);
        if (virn_get_write_info_tag(cfg)) {
            fprintf(stderr, "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n");
            virn_set_write_info_tag(cfg, 0);
        }
    }
    if (!output) {
        virn_destroy(cfg);
        exit(-1);
    }

    int resolved = virn_resolve_params(cfg);
    if (resolved < 0) {
        if (resolved == -1) show_bitrate_table(stderr);
        fprintf(stderr, "fatal error during initialization\n");
        virn_destroy(cfg);
        exit(resolved);
    }

    if (frontend.quiet_level > 0 || virn_get_rate_mode(cfg) == vbr_off)
        frontend.show_histogram = false;

    if (virn_get_decode_mode(cfg)) {
        decode_file(cfg, output, frontend.decoder_delay_given ? frontend.decoder_delay : 0,
                    input_name, output_name);
        virn_destroy(cfg);
        return parsed;
    }

    if (nogap_count < 1) {
        histogram_start(cfg);
        int status = encode_file(cfg, output, false, input_name, output_name);
        tag_step(cfg, output);
        close_output(output);
        close_input_file();
        virn_destroy(cfg);
        return status;
    }

    int status = 0;
    for (int i = 0; i < nogap_count; ++i) {
        bool more_files_follow = i + 1 < nogap_count;
        if (i > 0) {
            output_name = nogap_output_name(nogap_directory_given, nogap_names[i], nogap_directory);
            output = open_io_files(cfg, nogap_names[i], output_name);
            if (!output) {
                virn_destroy(cfg);
                exit(-1);
            }
        }
        histogram_start(cfg);
        status = encode_file(cfg, output, more_files_follow, nogap_names[i], output_name);
        tag_step(cfg, output);
        close_output(output);
        close_input_file();
    }
    virn_destroy(cfg);
    return status;
}
