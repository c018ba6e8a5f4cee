// SPDX-License-Identifier: BSD-2-Clause
// FLAC input through libFLAC: header, tags and pictures, and samples at full
// precision, left-aligned into 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frontend.h"

// The state of an open FLAC input.
struct flac_reader;

// True when this program was built with libFLAC.
bool flac_input_available();

// Reads the FLAC stream's metadata from stream (positioned at its start, an
// ID3v2 tag before "fLaC" allowed), tells the configuration the channel
// count, rate and sample count, and carries
// the tags and the front cover over (unless frontend.copy_input_tags is
// false or the field was given as an option). 0 with the reader in *opened,
// or -1 after printing why (*opened null).
int open_flac_input(flac_reader** opened, virn_config* cfg, FILE* stream, const char* name);
// The same for a stream whose first prefix_length bytes were already read
// (by a detection of the kind on a pipe): they are decoded first.
int open_flac_input_with_prefix(flac_reader** opened, virn_config* cfg, FILE* stream,
                                const char* name, const unsigned char* prefix,
                                size_t prefix_length);

// Up to SAMPLE_BUFFER_SAMPLES samples per channel, left-aligned into 32 bits;
// 0 at the end of the input; -1 after printing an error that ends the run.
// A damaged frame is reported with its sample and byte position; with
// frontend.ignore_input_errors it becomes silence of its length, else -1.
// Frames of another rate, channel count or sample size give -1, or with
// frontend.ignore_input_errors are dropped (a warning at the end says how
// much). A stream that ends before its STREAMINFO length gives -1, or with
// frontend.ignore_input_errors a warning and 0. The caller counts the
// samples read.
int read_flac_samples(flac_reader* reader, virn_config* cfg,
                      int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]);

// Bits per sample of the open stream.
int flac_bits_per_sample(const flac_reader* reader);

// Releases the reader (null: nothing); the stream is closed by its owner.
void close_flac_input(flac_reader* reader);
