// Ogg Vorbis input through libvorbisfile, over the caller's FILE* (a file
// or a pipe). The decoder's floats (1.0 full scale) become left-aligned
// 32-bit samples, clipped.
#include "ogg_input.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "input_stream.h"
#include "tag_copy.h"

#if VIRN_HAVE_VORBIS
#include <vorbis/vorbisfile.h>

namespace {

constexpr uint32_t UNKNOWN_SAMPLE_COUNT = 0xFFFFFFFFu;

// The open Ogg Vorbis input (one at a time, like the front end's input).
struct ogg_reader {
    OggVorbis_File file;
    bool open = false;
    input_stream in;
    std::string name;
    int link = 0;  // the chain link being read
    long channels = 0, rate = 0;
    uint64_t total_samples = 0;  // 0: unknown
    uint64_t delivered = 0;
    bool ended = false;
};

ogg_reader reader;

size_t read_callback(void* buffer, size_t size, size_t count, void*) {
    size_t got = input_stream_read(&reader.in, static_cast<unsigned char*>(buffer), size * count);
    return size ? got / size : 0;
}

int seek_callback(void*, ogg_int64_t offset, int whence) {
    return input_stream_seek(&reader.in, offset, whence);
}

long tell_callback(void*) {
    return static_cast<long>(input_stream_tell(&reader.in));
}

const char* layout_name(long channels) {
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : "multichannel";
}

// A link of another rate or channel count cannot continue the same encoding.
bool link_matches(int link) {
    vorbis_info* info = ov_info(&reader.file, link);
    if (!info) return false;
    if (info->rate == reader.rate && info->channels == reader.channels) return true;
    fprintf(stderr,
            "Error: \"%s\" is a chained Ogg stream whose link %d is %ld Hz %s (%d channels), "
            "unlike its first link's %ld Hz %s; such links cannot be encoded into one stream\n",
            reader.name.c_str(), link + 1, info->rate, layout_name(info->channels), info->channels,
            reader.rate, layout_name(reader.channels));
    return false;
}

const char* open_error_text(int code) {
    switch (code) {
        case OV_EREAD:
            return "it could not be read";
        case OV_ENOTVORBIS:
            return "it is not an Ogg Vorbis stream";
        case OV_EVERSION:
            return "its Vorbis version is not supported";
        case OV_EBADHEADER:
            return "its Vorbis header is damaged";
        default:
            return "its Ogg structure is damaged";
    }
}

void release_file() {
    if (reader.open) ov_clear(&reader.file);
    reader.open = false;
}

}  // namespace

bool ogg_input_available() {
    return true;
}

int open_ogg_input_with_prefix(virn_config* cfg, FILE* stream, const char* name,
                               const unsigned char* prefix, size_t prefix_length) {
    close_ogg_input();
    reader.name = name ? name : "<stdin>";
    reader.in = input_stream{};
    reader.link = 0;
    reader.total_samples = 0;
    reader.delivered = 0;
    reader.ended = false;
    if (!cfg || !stream) return -1;
    input_stream_open(&reader.in, stream, prefix, prefix_length);
    forget_carried_tags(cfg);

    ov_callbacks callbacks;
    callbacks.read_func = read_callback;
    callbacks.seek_func = reader.in.seekable ? seek_callback : nullptr;
    callbacks.close_func = nullptr;
    callbacks.tell_func = reader.in.seekable ? tell_callback : nullptr;
    int result = ov_open_callbacks(&reader, &reader.file, nullptr, 0, callbacks);
    if (result < 0) {
        fprintf(stderr, "Error: \"%s\" cannot be read as Ogg Vorbis: %s\n", reader.name.c_str(),
                open_error_text(result));
        return -1;
    }
    reader.open = true;
    vorbis_info* first = ov_info(&reader.file, 0);
    if (!first) first = ov_info(&reader.file, -1);
    if (!first) {
        fprintf(stderr, "Error: \"%s\" cannot be read as Ogg Vorbis: %s\n", reader.name.c_str(),
                open_error_text(OV_EBADHEADER));
        release_file();
        return -1;
    }
    reader.channels = first->channels;
    reader.rate = first->rate;
    if (reader.channels < 1 || reader.channels > 2) {
        fprintf(stderr,
                "Error: \"%s\" has %ld channels; only mono and stereo Ogg Vorbis can be encoded\n",
                reader.name.c_str(), reader.channels);
        release_file();
        return -1;
    }
    if (reader.in.seekable) {
        long links = ov_streams(&reader.file);
        for (long i = 1; i < links; ++i)
            if (!link_matches(static_cast<int>(i))) {
                release_file();
                return -1;
            }
        ogg_int64_t total = ov_pcm_total(&reader.file, -1);
        if (total > 0) reader.total_samples = static_cast<uint64_t>(total);
    }
    virn_set_channel_count(cfg, static_cast<int>(reader.channels));
    virn_set_input_rate(cfg, static_cast<int>(reader.rate));
    bool count_known = reader.total_samples > 0 && reader.total_samples < UNKNOWN_SAMPLE_COUNT;
    virn_set_sample_count(
        cfg, count_known ? static_cast<uint32_t>(reader.total_samples) : UNKNOWN_SAMPLE_COUNT);
    frontend.input_bit_width = 32;
    frontend.input_is_float = false;

    if (vorbis_comment* vc = ov_comment(&reader.file, 0)) {
        std::vector<comment_entry> entries;
        for (int i = 0; i < vc->comments; ++i)
            if (vc->user_comments[i] && vc->comment_lengths[i] >= 0)
                entries.push_back(comment_entry{vc->user_comments[i],
                                                static_cast<size_t>(vc->comment_lengths[i])});
        copy_comment_tags(cfg, entries.data(), entries.size(), reader.name.c_str());
    }
    return 0;
}

int open_ogg_input(virn_config* cfg, FILE* stream, const char* name) {
    return open_ogg_input_with_prefix(cfg, stream, name, nullptr, 0);
}

int read_ogg_samples(virn_config*, int32_t buffer[2][SAMPLE_BUFFER_SAMPLES]) {
    if (!reader.open) return reader.ended ? 0 : -1;
    for (;;) {
        if (reader.ended) return 0;
        float** pcm = nullptr;
        int link = reader.link;
        long count = ov_read_float(&reader.file, &pcm, SAMPLE_BUFFER_SAMPLES, &link);
        if (count == OV_HOLE) {
            fprintf(stderr,
                    "Warning: \"%s\" misses data after sample %" PRIu64
                    "; going on after the gap\n",
                    reader.name.c_str(), reader.delivered);
            continue;
        }
        if (count < 0) {
            fprintf(stderr,
                    "Error: the Ogg Vorbis stream \"%s\" is damaged after sample %" PRIu64 "\n",
                    reader.name.c_str(), reader.delivered);
            return -1;
        }
        if (link != reader.link) {
            // A pipe shows the links only as they come.
            if (!link_matches(reader.in.seekable ? link : -1)) return -1;
            reader.link = link;
        }
        if (count == 0) {
            reader.ended = true;
            if (reader.total_samples && reader.delivered < reader.total_samples)
                fprintf(stderr,
                        "Warning: \"%s\" is cut short: it ends after %" PRIu64 " of its %" PRIu64
                        " samples\n",
                        reader.name.c_str(), reader.delivered, reader.total_samples);
            return 0;
        }
        int n = static_cast<int>(count);
        for (int ch = 0; ch < 2; ++ch) {
            if (ch >= reader.channels) {
                std::memset(buffer[ch], 0, sizeof(int32_t) * n);
                continue;
            }
            const float* in = pcm[ch];
            for (int i = 0; i < n; ++i) {
                double v = static_cast<double>(in[i]) * 2147483648.0;
                int32_t s;
                if (v >= 2147483647.0)
                    s = INT32_MAX;
                else if (v <= -2147483648.0)
                    s = INT32_MIN;
                else if (v == v)
                    s = static_cast<int32_t>(v);
                else
                    s = 0;  // not a number
                buffer[ch][i] = s;
            }
        }
        reader.delivered += static_cast<uint64_t>(n);
        return n;
    }
}

void close_ogg_input() {
    release_file();
}

#else  // no libvorbisfile

bool ogg_input_available() {
    return false;
}

int open_ogg_input_with_prefix(virn_config*, FILE*, const char*, const unsigned char*, size_t) {
    fprintf(stderr, "Error: virn was built without Ogg Vorbis support\n");
    return -1;
}

int open_ogg_input(virn_config* cfg, FILE* stream, const char* name) {
    return open_ogg_input_with_prefix(cfg, stream, name, nullptr, 0);
}

int read_ogg_samples(virn_config*, int32_t[2][SAMPLE_BUFFER_SAMPLES]) {
    return -1;
}

void close_ogg_input() {}

#endif
