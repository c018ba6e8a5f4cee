// MPEG audio input (Layer I, II, III) through the library's decoder: finding
// the first frame, reading decoded frames for the encoder, and the decode
// mode that writes 16-bit PCM as a WAVE file or headerless.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "frontend.h"

// Description of the open MPEG input; frame_number counts the frames
// delivered in decode mode (for the progress line).
extern mp3_stream_info mpeg_info;

// The encoder delay and padding of the MPEG input's VIRN Tag go to
// frontend.input_encoder_delay and input_encoder_padding (-1 when none).

// Bytes of the 16-bit PCM WAVE header that write_wave_header writes.
constexpr int WAVE_HEADER_BYTES = 44;

// A plausible MPEG audio frame header: sync, no reserved version, layer,
// bitrate or sampling-frequency code, and for Layer II a bitrate allowed in
// its mode.
bool plausible_mpeg_header(const unsigned char bytes[4]);

// Finds the first frame of stream (after an optional Album ID block and any
// garbage), starts the decoder and fills info with the stream's description.
// 0, or -1 when no frame header can be found.
int open_mpeg_input(FILE* stream, mp3_stream_info* info);

// Decodes the next frame: up to 1152 samples per channel into left and right
// (right is zeros for a mono stream). 0 at the end of the input or after a
// decoding error, when both arrays are zeroed.
int read_mpeg_samples(virn_config* cfg, FILE* stream, int16_t left[SAMPLE_BUFFER_SAMPLES],
                      int16_t right[SAMPLE_BUFFER_SAMPLES]);

// The 44-byte PCM WAVE header for data_length bytes of audio. 0, or -1 when
// the stream reports an error.
int write_wave_header(FILE* stream, uint32_t data_length, int sample_rate, int channels, int bits);

// The whole decode run: the open input to output as 16-bit PCM, skipping
// the encoder and decoder delay first (skip_given: --decode-mp3delay, 0 when
// not given). Closes output; returns 0.
int decode_file(virn_config* cfg, FILE* output, int skip_given, const std::string& input_name,
                const std::string& output_name);
