/*
 * Opening picks one of two modes that the later calls follow: a regular file rewound over the
 * prefix and addressed relative to base, or a queued prefix that is read out before the stream.
 */
#include "input_stream.h"

#include <sys/stat.h>

void input_stream_open(input_stream* in, FILE* stream, const unsigned char* prefix,
                       size_t prefix_length) {
    *in = input_stream{};
    in->stream = stream;
    if (!stream) return;
    struct stat info;
    if (fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode)) {
        long long here = ftello(stream);
        // With 4 bytes taken and the file at 104, base becomes 100; a negative start falls through
        // to the queued prefix.
        long long start = here - static_cast<long long>(prefix_length);
        if (here >= 0 && start >= 0 && fseeko(stream, static_cast<off_t>(start), SEEK_SET) == 0) {
            in->seekable = true;
            in->base = start;
            return;
        }
    }
    if (prefix && prefix_length) in->prefix.assign(prefix, prefix + prefix_length);
}

size_t input_stream_read(input_stream* in, unsigned char* buffer, size_t size) {
    size_t got = 0;
    while (got < size && in->prefix_used < in->prefix.size())
        buffer[got++] = in->prefix[in->prefix_used++];
    if (got < size) got += fread(buffer + got, 1, size - got, in->stream);
    return got;
}

int input_stream_seek(input_stream* in, long long offset, int whence) {
    if (!in->seekable) return -1;
    // Only SEEK_SET counts from base: with base 100, offset 20 goes to 120.
    if (whence == SEEK_SET) offset += in->base;
    return fseeko(in->stream, static_cast<off_t>(offset), whence);
}

long long input_stream_tell(const input_stream* in) {
    if (!in->seekable) return -1;
    return ftello(in->stream) - in->base;
}

long long input_stream_length(const input_stream* in) {
    struct stat info;
    if (!in->seekable || fstat(fileno(in->stream), &info) != 0) return -1;
    return static_cast<long long>(info.st_size) - in->base;
}

bool input_stream_at_end(const input_stream* in) {
    // feof turns true only once a read has hit the end, so taking exactly the last byte still
    // gives false.
    return in->prefix_used >= in->prefix.size() && feof(in->stream);
}
