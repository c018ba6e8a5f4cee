// SPDX-License-Identifier: BSD-2-Clause
// MPEG audio input (Layer I, II, III) through the library's decoder: finding
// the first frame, reading decoded frames for the encoder, and the decode
// mode that writes 16-bit PCM as a WAVE file or headerless.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "frontend.h"
#include "input_reader.h"

// The state of an open MPEG input.
struct mpeg_reader {
    // Description of the stream; frame_number counts the frames delivered
    // in decode mode (for the progress line).
    mp3_stream_info info{};
    std::string name;  // in the damage report
    // The header frame's count of audio frames (0 without one) and the
    // samples per frame of the stream.
    int tag_frame_count = 0;
    int tag_frame_samples = 0;
    // Damage the decoder reported: a message came since the last frame was
    // taken, and the frames that came with one.
    bool damage_pending = false;
    int damaged_frames = 0;
    // The input reached its end (the decoder was told), and decode mode met
    // a change of format: no more samples.
    bool ended = false;
    bool format_changed = false;
};

// The encoder delay and padding of the MPEG input's VIRN Tag go to
// frontend.input_encoder_delay and input_encoder_padding (-1 when none).

// Bytes of the 16-bit PCM WAVE header that write_wave_header writes.
constexpr int WAVE_HEADER_BYTES = 44;

// A plausible MPEG audio frame header: sync, no reserved version, layer,
// bitrate or sampling-frequency code, and for Layer II a bitrate allowed in
// its mode.
bool plausible_mpeg_header(const unsigned char bytes[4]);

// The input kind of a frame header's layer field: 3 Layer I, 2 Layer II,
// 1 Layer III.
input_kind mpeg_kind_of_header(const unsigned char header[4]);

// Finds the first frame of stream (after an optional Album ID block, ID3v2
// tags skipped by their size, and any garbage): a plausible header that the
// next header of the same stream confirms at its frame length, or a last
// frame that ends with the input. Starts the default decoder with a message
// callback that prints to standard error, and fills reader (its info with
// the stream's description). Never seeks back, so a pipe serves. name ("-" or null for
// the standard input) names the file in the damage report. 0, or -1 when
// no frame header can be found (no MPEG audio).
int open_mpeg_input(mpeg_reader* reader, FILE* stream, const char* name = nullptr);

// Decodes the next frame: up to 1152 samples per channel into left and right
// (right is zeros for a mono stream). 0 at the end of the input or after a
// decoding error, when both arrays are zeroed. A frame whose channel count or
// rate differs from the configuration's comes with a warning; in decode mode
// it ends the input instead.
// Damage is concealed by the decoder (silence of the frames' length, the
// timeline kept), its messages printed as they come. At the end of the
// input the frames with damage are counted in a message naming the file:
// with frontend.ignore_input_errors a warning, and the end is 0; without,
// an error, and -1 (the run ends, as for damage in any input).
int read_mpeg_samples(mpeg_reader* reader, virn_config* cfg, FILE* stream,
                      int16_t left[SAMPLE_BUFFER_SAMPLES], int16_t right[SAMPLE_BUFFER_SAMPLES]);

// Ends the reading: the decoder's messages no longer reach reader (the
// stream is closed by its owner).
void close_mpeg_input(mpeg_reader* reader);

// The 44-byte PCM WAVE header for data_length bytes of audio. 0, or -1 when
// the stream reports an error.
int write_wave_header(FILE* stream, uint32_t data_length, int sample_rate, int channels, int bits);

// The whole decode run: the open input to output as 16-bit PCM, skipping
// the encoder and decoder delay first (skip_given: --decode-mp3delay, 0 when
// not given; any value is safe, the skip is kept within 0..INT_MAX), and with
// a header frame's frame count and padding the padding at the end. A change
// of channel count or rate in the input ends the output there, complete,
// and gives DECODE_ENDED_EARLY. Closes output; returns 0, or 1 after "Error
// writing <output name>" when a write, flush, seek or close of the output
// fails, and 1 when the input ends the run (damage without --ignore-errors).
constexpr int DECODE_ENDED_EARLY = 2;
int decode_file(virn_config* cfg, input_reader* in, FILE* output, int skip_given,
                const std::string& input_name, const std::string& output_name);
