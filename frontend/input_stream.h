// The byte source of the FLAC and Ogg readers: the input stream, preceded by
// the bytes a caller already took from it to recognise the format. A regular
// file is sought back over those bytes instead; a pipe hands them back first.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

struct input_stream {
    FILE* stream = nullptr;
    std::vector<unsigned char> prefix;  // bytes to deliver before the stream's
    size_t prefix_used = 0;
    bool seekable = false;  // a regular file, sought back to the stream's start
    long long base = 0;     // file offset of the stream's first byte
};

// Starts reading stream, whose first prefix_length bytes the caller has taken
// already (given in prefix).
void input_stream_open(input_stream* in, FILE* stream, const unsigned char* prefix,
                       size_t prefix_length);
// Up to size bytes into buffer; fewer at the end or on an error of the stream.
size_t input_stream_read(input_stream* in, unsigned char* buffer, size_t size);
// fseeko relative to the stream's first byte (SEEK_SET) or as given; -1 when
// the source cannot seek.
int input_stream_seek(input_stream* in, long long offset, int whence);
// Position from the stream's first byte, or -1 when the source cannot seek.
long long input_stream_tell(const input_stream* in);
// Length of the stream, or -1 when the source cannot tell it.
long long input_stream_length(const input_stream* in);
// True when every byte has been delivered.
bool input_stream_at_end(const input_stream* in);
