// SPDX-License-Identifier: BSD-2-Clause
// PCM input files: WAVE, AIFF/AIFC and headerless (raw) PCM. Recognises
// the header, tells the configuration the channel count, rate and length,
// and delivers left-aligned signed 32-bit samples.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frontend.h"
#include "input_reader.h"

// Header recognition on an open stream: sets frontend.kind to INPUT_WAVE,
// INPUT_AIFF or INPUT_RAW, and the sample format and count of in. Returns
// 0, or -1 after a fatal input error.
int parse_file_header(input_reader* in, virn_config* cfg, FILE* stream);

// Up to frame_samples samples per channel of the open WAVE, AIFF or raw
// input into the two channels (the header's sample count, when exact, not
// passed); 0 at end of input; -1 after a fatal input error (only when the
// fatal hook returns).
int read_pcm_frame(input_reader* in, virn_config* cfg, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]);

// count interleaved samples of in's bit width from its stream, left-aligned
// into 32 bits. Returns the number read (a short read at the end of the file
// gives fewer), or -1 after a fatal input error.
int read_pcm_samples(const input_reader* in, int32_t* buffer, int count);

// Big-endian and little-endian readers. They return false when the stream
// ends before the value is complete (the value is then 0).
bool read_be16(FILE* stream, int16_t* value);
bool read_be32(FILE* stream, uint32_t* value);
bool read_le16(FILE* stream, int16_t* value);
bool read_le32(FILE* stream, uint32_t* value);
// 10 bytes of IEEE 754 extended precision, big-endian, to a double.
bool read_ieee_extended(FILE* stream, double* value);
double ieee_extended_to_double(const unsigned char bytes[10]);
