// SPDX-License-Identifier: BSD-2-Clause
#include "input_stream.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "mpeg/frame.h"

// Chooses how the other input_stream functions work. A seekable input uses the FILE's own
// position, offset by base; any other input counts positions itself and keeps prefix and
// look_back.
void input_stream_open(input_stream* in, FILE* stream, const unsigned char* prefix,
                       size_t prefix_length) {
    *in = input_stream{};
    in->stream = stream;
    if (!stream) return;
    struct stat info;
    if (fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode)) {
        // The caller has already read the prefix, so the stream's first byte lies that far behind:
        // at offset 10 after a 10-byte prefix, base becomes 0. If the position is unknown or the
        // seek fails, the input is handled like a pipe.
        long long here = ftello(stream);
        long long start = here - static_cast<long long>(prefix_length);
        if (here >= 0 && start >= 0 && fseeko(stream, static_cast<off_t>(start), SEEK_SET) == 0) {
            in->seekable = true;
            in->base = start;
            return;
        }
    }
    if (prefix && prefix_length) in->prefix.assign(prefix, prefix + prefix_length);
    in->look_back.resize(INPUT_LOOK_BACK);
}

namespace {

// Up to size new bytes from the prefix, then the source.
size_t fetch(input_stream* in, unsigned char* buffer, size_t size) {
    size_t got = 0;
    if (in->prefix_used < in->prefix.size()) {
        got =
            in->prefix.size() - in->prefix_used < size ? in->prefix.size() - in->prefix_used : size;
        memcpy(buffer, in->prefix.data() + in->prefix_used, got);
        in->prefix_used += got;
    }
    // The prefix may cover only part of the request, and the source fills the rest. A short count
    // here means end of input or a read error.
    if (got < size) got += fread(buffer + got, 1, size - got, in->stream);
    return got;
}

// Copies count bytes between the look-back ring at position and buffer.
void ring_copy(input_stream* in, unsigned long long position, unsigned char* buffer, size_t count,
               bool into_ring) {
    const size_t ring = in->look_back.size();
    while (count > 0) {
        // A piece stops at the ring's end and the next one starts at index 0. With a ring of
        // 1048576 bytes, 10 bytes at position 1048570 go as 6, then 4.
        const size_t at = static_cast<size_t>(position % ring);
        const size_t piece = ring - at < count ? ring - at : count;
        if (into_ring)
            memcpy(in->look_back.data() + at, buffer, piece);
        else
            memcpy(buffer, in->look_back.data() + at, piece);
        buffer += piece;
        position += piece;
        count -= piece;
    }
}

}  // namespace

size_t input_stream_read(input_stream* in, unsigned char* buffer, size_t size) {
    if (in->seekable) return fread(buffer, 1, size, in->stream);
    size_t got = 0;
    // Position is behind fetched only after a seek back. With fetched at 5000 and position at
    // 4000, a read of 1500 takes 1000 bytes from the ring and 500 new ones.
    if (in->position < in->fetched) {
        // Bytes read again after a seek back.
        const unsigned long long held = in->fetched - in->position;
        got = held < size ? static_cast<size_t>(held) : size;
        ring_copy(in, in->position, buffer, got, false);
        in->position += got;
    }
    if (got < size) {
        const size_t fresh = fetch(in, buffer + got, size - got);
        // Only the ring's size of the newest bytes can be kept.
        const size_t kept = fresh < in->look_back.size() ? fresh : in->look_back.size();
        // When one read brings more than the ring holds, only its tail is stored, at the positions
        // it has in the stream, so that ring_copy finds it again by position. This must come
        // before fetched is advanced.
        ring_copy(in, in->fetched + fresh - kept, buffer + got + fresh - kept, kept, true);
        in->fetched += fresh;
        in->position += fresh;
        got += fresh;
    }
    return got;
}

int input_stream_seek(input_stream* in, long long offset, int whence) {
    if (in->seekable) {
        // Only an absolute offset needs base added; the other two origins do not depend on where
        // the stream starts.
        if (whence == SEEK_SET) offset += in->base;
        return fseeko(in->stream, static_cast<off_t>(offset), whence);
    }
    // Without a known length, SEEK_END has no target and fails below.
    long long target = whence == SEEK_SET   ? offset
                       : whence == SEEK_CUR ? static_cast<long long>(in->position) + offset
                                            : -1;
    // The target may not lie past the bytes already fetched, nor further back than the ring
    // reaches. A failed seek leaves the position unchanged.
    if (target < 0 || static_cast<unsigned long long>(target) > in->fetched ||
        in->fetched - static_cast<unsigned long long>(target) > in->look_back.size())
        return -1;
    // Only the position moves; fetched and the ring stay, which makes the next read replay the
    // held bytes first.
    in->position = static_cast<unsigned long long>(target);
    return 0;
}

long long input_stream_tell(const input_stream* in) {
    if (!in->seekable) return static_cast<long long>(in->position);
    return ftello(in->stream) - in->base;
}

long long input_stream_length(const input_stream* in) {
    struct stat info;
    if (!in->seekable || fstat(fileno(in->stream), &info) != 0) return -1;
    return static_cast<long long>(info.st_size) - in->base;
}

bool input_stream_at_end(const input_stream* in) {
    if (in->seekable) return feof(in->stream) != 0;
    // feof turns true only after a read has run into the end, so having delivered the last byte
    // exactly is not enough.
    return in->position == in->fetched && in->prefix_used >= in->prefix.size() && feof(in->stream);
}

namespace {

struct replay_source {
    FILE* source;
    bool close_source;
    bool source_read;  // bytes past the prefix were taken from the source
    size_t used, length;
    // The open records, listed so that a run that ends by exit() with its
    // input open leaves no unreachable memory behind.
    replay_source *previous, *next;
    // Must stay the last member, since the prefix bytes run on past the struct into the same
    // allocation.
    unsigned char prefix[1];  // length bytes (allocated with the record)
};

replay_source* open_replays = nullptr;

ssize_t replay_read(void* cookie, char* buffer, size_t size) {
    replay_source* r = static_cast<replay_source*>(cookie);
    size_t got = 0;
    if (r->used < r->length) {
        // Prefix bytes are returned alone, as a short read, without touching the source.
        // Source_read therefore stays false and a rewind is still possible.
        got = r->length - r->used < size ? r->length - r->used : size;
        std::memcpy(buffer, r->prefix + r->used, got);
        r->used += got;
        return static_cast<ssize_t>(got);
    }
    // Set before the read, so that even one that yields nothing rules out later seeks: source
    // bytes are not kept here.
    r->source_read = true;
    got = fread(buffer, 1, size, r->source);
    if (got == 0 && ferror(r->source)) return -1;
    return static_cast<ssize_t>(got);
}

// A return to a place inside the prefix while nothing past it was read: a
// header parser that finds no header rewinds to read the bytes as samples.
// Every other seek fails, as on the pipe itself (so ftell says "pipe").
int replay_seek(void* cookie, off64_t* offset, int whence) {
    replay_source* r = static_cast<replay_source*>(cookie);
    if (whence != SEEK_SET || r->source_read || *offset < 0 ||
        static_cast<uint64_t>(*offset) > r->length)
        return -1;
    // The offset needs no update, as with SEEK_SET it already is the resulting position. An offset
    // equal to length is accepted and leaves no prefix to replay.
    r->used = static_cast<size_t>(*offset);
    return 0;
}

int replay_close(void* cookie) {
    replay_source* r = static_cast<replay_source*>(cookie);
    int status = r->close_source ? fclose(r->source) : 0;
    // Unlinks the record from both neighbours, and from the list head if it is first, before its
    // memory goes. The status of closing the source is passed on.
    if (r->previous) r->previous->next = r->next;
    if (r->next) r->next->previous = r->previous;
    if (open_replays == r) open_replays = r->next;
    std::free(r);
    return status;
}

}  // namespace

FILE* open_replay_stream(FILE* source, const unsigned char* prefix, size_t prefix_length,
                         bool close_source) {
    if (!source) return nullptr;
    replay_source* r =
        static_cast<replay_source*>(std::malloc(sizeof(replay_source) + prefix_length));
    if (!r) return nullptr;
    r->source = source;
    r->close_source = close_source;
    r->source_read = false;
    r->used = 0;
    r->length = prefix_length;
    // The record holds its own copy, so the caller's prefix buffer need not outlive this call.
    if (prefix_length) std::memcpy(r->prefix, prefix, prefix_length);
    cookie_io_functions_t functions = {replay_read, nullptr, replay_seek, replay_close};
    FILE* stream = fopencookie(r, "rb", functions);
    if (!stream) {
        // On failure only the record is freed; source stays open and with the caller, whatever
        // close_source says.
        std::free(r);
        return nullptr;
    }
    // Linked in only once the stream exists, so the list never holds a record that replay_close
    // will not remove.
    r->previous = nullptr;
    r->next = open_replays;
    if (open_replays) open_replays->previous = r;
    open_replays = r;
    return stream;
}

uint64_t id3v2_tag_length(const unsigned char head[ID3V2_HEADER_BYTES]) {
    return static_cast<uint64_t>(virn::id3v2_tag_bytes(head));
}
