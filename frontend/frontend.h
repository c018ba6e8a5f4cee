// SPDX-License-Identifier: BSD-2-Clause
// Process-wide settings of the command-line front end and the declarations
// the driver, the option parser and the input readers share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "virn.h"

enum input_kind {
    INPUT_UNKNOWN = 0,
    INPUT_RAW = 1,
    INPUT_WAVE = 2,
    INPUT_AIFF = 3,
    INPUT_MP1 = 4,
    INPUT_MP2 = 5,
    INPUT_MP3 = 6,
    INPUT_FLAC = 7,
    INPUT_OGG = 8
};

// Tag fields given on the command line (frontend_settings::user_tag_fields):
// tags carried over from a FLAC or Ogg input never replace them.
constexpr unsigned USER_TAG_TITLE = 1, USER_TAG_ARTIST = 2, USER_TAG_ALBUM = 4, USER_TAG_YEAR = 8,
                   USER_TAG_COMMENT = 16, USER_TAG_TRACK = 32, USER_TAG_GENRE = 64,
                   USER_TAG_ART = 128;

// Capacity of the --nogap input list.
constexpr int MAX_NOGAP_FILES = 200;

// Samples per channel held by the entry's sample buffer (one MPEG-1 frame).
constexpr int SAMPLE_BUFFER_SAMPLES = 1152;

// Settings written by the option parser and read by the driver and the
// input readers. They live for the whole run.
struct frontend_settings {
    // 0 normal; 1 after -S or with standard input; 10 quiet; -5 brief;
    // -10 verbose. Reset to 0 by every parser pass.
    int quiet_level = 0;
    bool show_histogram = false;  // reset to true by every parser pass
    float progress_interval = 0;  // seconds between progress lines; 0: every 50 frames
    input_kind kind = INPUT_UNKNOWN;
    bool kind_forced = false;       // kind set by an option (-r, --mp3input, --flacinput, ...)
    bool swap_input_bytes = false;  // -x; toggled by a "sowt" AIFC file
    int decoder_delay = 0;          // --decode-mp3delay (reset by each pass)
    bool decoder_delay_given = false;
    bool no_wave_header = false;  // -t in decode mode (reset by each pass)
    // Encoder delay and padding read from the VIRN Tag of an MPEG input; -1
    // when none (set by each pass).
    int input_encoder_delay = -1;
    int input_encoder_padding = -1;

    // Raw input description: --bitwidth, --signed / --unsigned (16 bits and
    // more), --big-endian (the default) / --little-endian.
    int raw_bit_width = 16;
    int raw_signed = 1;
    int raw_big_endian = 1;

    // FLAC and Ogg Vorbis input.
    bool copy_input_tags = true;       // --no-tag-copy clears it
    bool ignore_input_errors = false;  // --ignore-errors: damaged frames become silence
    unsigned user_tag_fields = 0;      // USER_TAG_* bits of the fields the options set
};

extern frontend_settings frontend;

// The sample rates and bitrates of the three MPEG versions (also the end of
// the long help).
void show_bitrate_table(FILE* out);

// Output name of a --nogap input: the directory (when given) joined with the
// listed name, ".wav" replaced by ".mp3" or ".mp3" appended.
std::string nogap_output_name(bool directory_given, const std::string& listed_name,
                              const std::string& directory);
