// PCM input files: WAVE, AIFF/AIFC and headerless (raw) PCM. Opens the
// input, recognises its header, tells the configuration the channel count,
// rate and length, and delivers left-aligned signed 32-bit samples.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frontend.h"

// Where input errors go. The program's hooks print to standard error and end
// the process with the status; tests and the fuzzer install hooks that record
// and return, in which case the failing call returns its error result
// (a null stream, or -1 samples) instead.
struct input_hooks {
    void (*message)(const char* text);  // one complete message
    void (*fatal)(int status);          // an input error that ends the run
};

// Installs hooks (null members fall back to the defaults) and returns the
// previous ones.
input_hooks set_input_hooks(input_hooks hooks);

// Kind of an input file from the extension of its name.
input_kind input_kind_from_name(const char* name);

// Kind of the open file from its first bytes ("RIFF" and "FORM" give
// INPUT_UNKNOWN, left to parse_file_header; "fLaC", also after an ID3v2 tag;
// "OggS"; an ID3v2 tag or an MPEG frame header), else from its name. The
// stream is left where it was; one that cannot seek is judged by name only.
input_kind detect_input_kind(FILE* stream, const char* name);

// Opens name ("-" is standard input), reads its header by frontend.kind (a
// forced kind; INPUT_UNKNOWN lets detect_input_kind choose) and
// stores the stream in frontend.input_stream. Expects count_exact_samples,
// samples_read_total and input_bit_width prepared by the caller.
FILE* open_input_file(virn_config* cfg, const char* name);

// Header recognition on an open stream: sets frontend.kind to INPUT_WAVE,
// INPUT_AIFF or INPUT_RAW. Returns 0, or -1 after a fatal input error.
int parse_file_header(virn_config* cfg, FILE* stream);

// Up to frame_samples samples per channel into the two channels; 0 at end of
// input; -1 after a fatal input error (only when the fatal hook returns).
int read_frame_samples(virn_config* cfg, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]);
int read_frame_samples16(virn_config* cfg, int16_t buffer[2][SAMPLE_BUFFER_SAMPLES]);

// count interleaved samples of frontend.input_bit_width bits, left-aligned
// into 32 bits. Returns the number read (a short read at the end of the file
// gives fewer), or -1 after a fatal input error.
int read_pcm_samples(FILE* stream, int32_t* buffer, int count);

// Big-endian and little-endian readers. They return false when the stream
// ends before the value is complete (the value is then 0).
bool read_be16(FILE* stream, int16_t* value);
bool read_be32(FILE* stream, uint32_t* value);
bool read_le16(FILE* stream, int16_t* value);
bool read_le32(FILE* stream, uint32_t* value);
// 10 bytes of IEEE 754 extended precision, big-endian, to a double.
bool read_ieee_extended(FILE* stream, double* value);
double ieee_extended_to_double(const unsigned char bytes[10]);
