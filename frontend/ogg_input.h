// SPDX-License-Identifier: BSD-2-Clause
// Ogg Vorbis input through libvorbisfile: header, comments, and samples
// left-aligned into 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frontend.h"

// The state of an open Ogg Vorbis input.
struct ogg_reader;

// True when this program was built with libvorbisfile.
bool ogg_input_available();

// Opens the Ogg Vorbis stream (positioned at its start), tells the
// configuration the channel count, rate and sample count (a regular file's
// pages are read once for it), and carries the comments over (unless
// frontend.copy_input_tags is false or the field was given as an option).
// 0 with the reader in *opened, or -1 after printing why (*opened null).
int open_ogg_input(ogg_reader** opened, virn_config* cfg, FILE* stream, const char* name);
// The same for a stream whose first prefix_length bytes were already read
// (by a detection of the kind): a regular file is read again from where
// those bytes began, a pipe decodes them first.
int open_ogg_input_with_prefix(ogg_reader** opened, virn_config* cfg, FILE* stream,
                               const char* name, const unsigned char* prefix, size_t prefix_length);

// Up to SAMPLE_BUFFER_SAMPLES samples per channel, left-aligned into 32 bits;
// 0 at the end of the input; -1 after printing an error that ends the run.
// Such errors: a chained link of another rate or channel count (a regular
// file with one is refused at the open already), and at the end, damage the
// pages show (pages that fail their checksum, fewer samples than their
// granule positions promise, a last page cut off). With
// frontend.ignore_input_errors those links are dropped and the damage is a
// warning. The caller counts the samples read.
int read_ogg_samples(ogg_reader* reader, virn_config* cfg,
                     int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]);

// Releases the reader (null: nothing); the stream is closed by its owner.
void close_ogg_input(ogg_reader* reader);
