// SPDX-License-Identifier: BSD-2-Clause
// The record of an open input, the functions each kind of reader gives it,
// and where the readers' errors go. The readers (WAVE/AIFF/raw, MPEG, FLAC,
// Ogg) fill it; the dispatcher (input.h) opens and closes it.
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

// A message through the installed hooks, and an input error that ends the run.
void input_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void input_fatal(int status);

// The sample count of an input whose length is not known.
constexpr uint32_t UNKNOWN_SAMPLE_COUNT = 0xFFFFFFFFu;

struct input_reader;

// What a kind of input does once open. read: up to a frame of samples per
// channel, left-aligned into 32 bits; read16: the same as 16-bit samples.
// Both give 0 at the end of the input and -1 after a fatal input error.
// close releases what the kind holds (the stream stays open).
struct input_reader_functions {
    int (*read)(input_reader* in, virn_config* cfg, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]);
    int (*read16)(input_reader* in, virn_config* cfg, int16_t buffer[2][SAMPLE_BUFFER_SAMPLES]);
    void (*close)(input_reader* in);
};

// An open input.
struct input_reader {
    FILE* stream = nullptr;
    int bit_width = 16;                // bits per sample of WAVE, AIFF or raw samples
    bool is_float = false;             // 32-bit IEEE float WAVE samples
    bool count_exact_samples = false;  // the header gave an exact sample count
    uint32_t samples_read_total = 0;   // samples per channel delivered so far
    const input_reader_functions* functions = nullptr;  // null: nothing open
    void* state = nullptr;  // the kind's own state (MPEG, FLAC, Ogg), owned by the reader
};

// Up to a frame of 16-bit samples per channel from the open input; 0 when
// nothing is open.
inline int input_read16(input_reader* in, virn_config* cfg,
                        int16_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    return in->functions && in->stream ? in->functions->read16(in, cfg, buffer) : 0;
}
