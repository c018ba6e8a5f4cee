// SPDX-License-Identifier: BSD-2-Clause
// The byte source of the FLAC and Ogg readers: the input stream, preceded by
// the bytes a caller already took from it to recognise the format. A regular
// file is sought back over those bytes instead; a pipe hands them back first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Bytes of a pipe kept for a decoder's seek back: more than the largest
// FLAC frame of two 24-bit channels.
constexpr size_t INPUT_LOOK_BACK = size_t{1} << 20;

struct input_stream {
    FILE* stream = nullptr;
    std::vector<unsigned char> prefix;  // bytes to deliver before the stream's
    size_t prefix_used = 0;
    bool seekable = false;  // a regular file, sought back to the stream's start
    long long base = 0;     // file offset of the stream's first byte
    // A source that cannot seek: the last INPUT_LOOK_BACK bytes taken from
    // it (a ring by position), which a seek back within them reads again.
    std::vector<unsigned char> look_back;
    unsigned long long fetched = 0;   // bytes taken from prefix and source
    unsigned long long position = 0;  // of the next byte delivered
};

// Starts reading stream, whose first prefix_length bytes the caller has taken
// already (given in prefix).
void input_stream_open(input_stream* in, FILE* stream, const unsigned char* prefix,
                       size_t prefix_length);
// Up to size bytes into buffer; fewer at the end or on an error of the stream.
size_t input_stream_read(input_stream* in, unsigned char* buffer, size_t size);
// fseeko relative to the stream's first byte (SEEK_SET) or as given; -1 when
// the source cannot seek. A pipe seeks back within the look-back bytes only.
int input_stream_seek(input_stream* in, long long offset, int whence);
// Position from the stream's first byte.
long long input_stream_tell(const input_stream* in);
// Length of the stream, or -1 when the source cannot tell it.
long long input_stream_length(const input_stream* in);
// True when every byte has been delivered.
bool input_stream_at_end(const input_stream* in);

// A stream that hands out prefix and then the rest of source, so that the
// first bytes of a pipe can be looked at and still reach whichever reader
// takes the input. It cannot seek (as the pipe cannot); closing it closes
// source too when close_source is set. Null when it cannot be made.
FILE* open_replay_stream(FILE* source, const unsigned char* prefix, size_t prefix_length,
                         bool close_source);

constexpr size_t ID3V2_HEADER_BYTES = 10;
// The whole ID3v2 tag whose 10-byte header is head: header, body and footer;
// 0 when head is no tag header.
uint64_t id3v2_tag_length(const unsigned char head[ID3V2_HEADER_BYTES]);
