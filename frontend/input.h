// SPDX-License-Identifier: BSD-2-Clause
// The front end's input: the kind of a file from its name and first bytes,
// and the open input, whichever reader (WAVE/AIFF/raw, MPEG, FLAC, Ogg)
// takes it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frontend.h"
#include "input_reader.h"
#include "mpeg_input.h"

// Kind of an input file from the extension of its name.
input_kind input_kind_from_name(const char* name);

// Kind of the open file from its first bytes ("RIFF" and "FORM" give
// INPUT_UNKNOWN, left to parse_file_header; "fLaC", also after an ID3v2 tag;
// "OggS"; an ID3v2 tag or an MPEG frame header), else from its name. The
// stream is left where it was; one that cannot seek is judged by name only.
input_kind detect_input_kind(FILE* stream, const char* name);

// Opens name ("-" is standard input) as the open input, reads its header by
// frontend.kind (a forced kind; INPUT_UNKNOWN lets detect_input_kind choose)
// and returns its stream (also in open_input()->stream), or null.
FILE* open_input_file(virn_config* cfg, const char* name);

// The functions of a kind's reader.
const input_reader_functions* input_functions_of(input_kind kind);

// The reader of the input open_input_file opened.
input_reader* open_input();

// The MPEG reader's state of the open input; null for another kind.
mpeg_reader* open_mpeg_reader();

// Releases the open input's reader and closes its stream: the result of the
// fclose (0 when nothing was open).
int close_input();

// Up to frame_samples samples per channel of in into the two channels; 0 at
// end of input or when nothing is open; -1 after a fatal input error (only
// when the fatal hook returns). input_read16 gives 16-bit samples.
int read_frame_samples(input_reader* in, virn_config* cfg,
                       int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]);
