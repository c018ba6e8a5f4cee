// SPDX-License-Identifier: BSD-2-Clause
#include "audio_files.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if VIRN_HAVE_FLAC
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#endif

#if VIRN_HAVE_FLAC
namespace {

// Builds FLAC test data in memory and wraps the shell for tests that run external programs.
// make_flac configures a libFLAC encoder, attaches the optional metadata blocks and lets this
// callback append each piece of output to the caller's vector, passed as the user pointer.
// flac_frame_offsets takes such a byte vector, walks over its metadata blocks and then scans for
// frame headers. The remaining helpers share no state: make_temp_dir and remove_tree pair up
// around a scratch directory, and remove_tree does its work through run_shell.
FLAC__StreamEncoderWriteStatus write_to_vector(const FLAC__StreamEncoder*,
                                               const FLAC__byte buffer[], size_t bytes, uint32_t,
                                               uint32_t, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

}  // namespace
#endif

std::vector<uint8_t> make_flac(const std::vector<int32_t>& interleaved,
                               const flac_fixture& fixture) {
    std::vector<uint8_t> out;
#if VIRN_HAVE_FLAC
    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    if (!encoder) return out;
    // A frame here is one sample per channel, so 8192 interleaved stereo values make 4096 frames.
    // channels must not be zero.
    const size_t frames = interleaved.size() / static_cast<size_t>(fixture.channels);
    FLAC__stream_encoder_set_channels(encoder, static_cast<uint32_t>(fixture.channels));
    FLAC__stream_encoder_set_bits_per_sample(encoder, static_cast<uint32_t>(fixture.bits));
    FLAC__stream_encoder_set_sample_rate(encoder, static_cast<uint32_t>(fixture.rate));
    FLAC__stream_encoder_set_compression_level(encoder, 5);
    FLAC__stream_encoder_set_blocksize(encoder, fixture.blocksize);
    // An estimate of 0 marks the length as unknown. The encoder gets no seek callback below, so it
    // cannot go back and fill in the real total afterwards.
    FLAC__stream_encoder_set_total_samples_estimate(encoder, fixture.write_total ? frames : 0);

    std::vector<FLAC__StreamMetadata*> blocks;
    if (!fixture.comments.empty()) {
        FLAC__StreamMetadata* vc = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        for (const std::string& c : fixture.comments) {
            FLAC__StreamMetadata_VorbisComment_Entry entry;
            entry.length = static_cast<FLAC__uint32>(c.size());
            // The entry type wants a mutable pointer, hence the casts. The final true makes
            // libFLAC copy the text, so the fixture's string stays untouched and keeps its own
            // storage.
            entry.entry = reinterpret_cast<FLAC__byte*>(const_cast<char*>(c.data()));
            FLAC__metadata_object_vorbiscomment_append_comment(vc, entry, true);
        }
        blocks.push_back(vc);
    }
    for (const flac_picture& p : fixture.pictures) {
        FLAC__StreamMetadata* pic = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE);
        pic->data.picture.type = static_cast<FLAC__StreamMetadata_Picture_Type>(p.type);
        FLAC__metadata_object_picture_set_mime_type(pic, const_cast<char*>(p.mime.c_str()), true);
        FLAC__metadata_object_picture_set_description(
            pic, reinterpret_cast<FLAC__byte*>(const_cast<char*>("cover")), true);
        FLAC__metadata_object_picture_set_data(pic, const_cast<FLAC__byte*>(p.data.data()),
                                               static_cast<FLAC__uint32>(p.data.size()), true);
        blocks.push_back(pic);
    }
    if (!blocks.empty())
        FLAC__stream_encoder_set_metadata(encoder, blocks.data(),
                                          static_cast<uint32_t>(blocks.size()));

    // Only a write callback is given; without seek and tell the output is strictly appended, which
    // is all write_to_vector can do.
    bool ok = FLAC__stream_encoder_init_stream(encoder, write_to_vector, nullptr, nullptr, nullptr,
                                               &out) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    if (ok && frames > 0)
        ok = FLAC__stream_encoder_process_interleaved(encoder, interleaved.data(),
                                                      static_cast<uint32_t>(frames));
    // finish comes first in the expression so that it runs even after a failed step; it also
    // flushes the last, partly filled block.
    ok = FLAC__stream_encoder_finish(encoder) && ok;
    FLAC__stream_encoder_delete(encoder);
    // The encoder refers to these blocks while it works, so they are freed only once it is
    // finished and deleted.
    for (FLAC__StreamMetadata* b : blocks) FLAC__metadata_object_delete(b);
    if (!ok) out.clear();
#else
    (void)interleaved;
    (void)fixture;
#endif
    return out;
}

std::vector<size_t> flac_frame_offsets(const std::vector<uint8_t>& flac) {
    std::vector<size_t> offsets;
    if (flac.size() < 8 || std::memcmp(flac.data(), "fLaC", 4) != 0) return offsets;
    size_t pos = 4;
    bool last = false;
    while (!last && pos + 4 <= flac.size()) {
        // Each metadata block has a 4-byte header: the top bit marks the last block, and the three
        // bytes after it give the body length, big-endian. A 34-byte STREAMINFO moves pos from 4
        // to 42.
        last = (flac[pos] & 0x80) != 0;
        size_t length =
            (size_t(flac[pos + 1]) << 16) | (size_t(flac[pos + 2]) << 8) | flac[pos + 3];
        pos += 4 + length;
    }
    // Frames start with the 14-bit sync code 0x3FFE and a zero reserved bit;
    // with a fixed block size and a known first frame, the first byte after
    // the sync repeats, so keep the candidates whose header byte matches.
    if (pos + 2 > flac.size()) return offsets;
    const uint8_t first_second = flac[pos + 1];
    for (size_t i = pos; i + 2 <= flac.size(); ++i)
        if (flac[i] == 0xFF && flac[i + 1] == first_second &&
            (i == pos || flac[i + 2] == flac[pos + 2]))
            offsets.push_back(i);
    return offsets;
}

std::string make_temp_dir(const char* tag) {
    std::string pattern = std::string("/tmp/virn_") + tag + "_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, zero-terminated copy. A
    // failure gives an empty string, which remove_tree ignores.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return std::string();
    return std::string(name.data());
}

void remove_tree(const std::string& dir) {
    // Guards the recursive delete: an empty name or a path that does not begin with /tmp/ is left
    // alone.
    if (dir.empty() || dir.compare(0, 5, "/tmp/") != 0) return;
    run_shell("rm -rf '" + dir + "'");
}

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    // A command ended by a signal has no exit status and also gives -1.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string shell_output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    // The exit status is dropped, so a command that fails midway still returns what it printed.
    pclose(pipe);
    return text;
}

bool tool_available(const std::string& program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // For "/usr/bin:/bin" the pieces end at 8 and 13; start then becomes 14, past the size of 13,
    // and the loop stops.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}
