// SPDX-License-Identifier: BSD-2-Clause
#include "driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "histogram.h"
#include "input.h"
#include "platform.h"
#include "progress.h"

// Shared with the input readers. open_input_for resets its per-file fields before each open, and
// close_input_file relies on kind and input_stream still describing the open file.
frontend_settings frontend;

void show_bitrate_table(FILE* out) {
    struct block {
        const char* version;
        int rate1, rate2;
        double rate3;
        int version_flag;
    };
    // "2" and "2.5" pass the same flag to the bitrate lookup, so only their sample rates differ in
    // the printout.
    static const block blocks[3] = {
        {"1", 32, 48, 44.1, 1}, {"2", 16, 24, 22.05, 0}, {"2.5", 8, 12, 11.025, 0}};
    for (const block& b : blocks) {
        fprintf(out,
                "\nMPEG-%-3s layer III sample frequencies (kHz):  %2d  %2d  %g\nbitrates (kbps):",
                b.version, b.rate1, b.rate2, b.rate3);
        // In an MPEG audio header index 0 means free format and 15 is not allowed, so 1 to 14 are
        // the indices that name a bitrate.
        for (int index = 1; index <= 14; ++index)
            fprintf(out, " %2i", virn_bitrate_kbps(b.version_flag, index));
        fprintf(out, "\n");
    }
    fprintf(out, "\n");
    fflush(out);
}

// With a directory, the path of the listed name is dropped and only its last part is kept:
// "music/a.wav" with directory "out" gives "out/a.mp3". Without one, the result lies beside the
// listed file.
std::string nogap_output_name(bool directory_given, const std::string& listed_name,
                              const std::string& directory) {
    static const char separators[] = "/\\:";
    auto ends_in_separator = [](const std::string& s) {
        return !s.empty() && strchr(separators, s.back()) != nullptr;
    };
    std::string name;
    if (!directory_given) {
        name = listed_name;
    } else {
        name = directory;
        // The last separator of the listed name; one at its first character
        // does not count.
        size_t cut = listed_name.find_last_of(separators);
        // A name without a usable separator is appended whole, so "a.wav" with "out" becomes
        // "out/a.wav" before the suffix changes.
        if (cut == std::string::npos || cut == 0) {
            // Joined with this platform's directory separator, so that a
            // directory given without one still receives the file.
            if (!ends_in_separator(name)) name += "/";
            name += listed_name;
        } else if (ends_in_separator(name)) {
            // The directory brings its own separator, so the cut starts one character later:
            // "out/" + "a.wav".
            name += listed_name.substr(cut + 1);
        } else {
            // Here the separator of the listed name joins the two parts: "out" + "/a.wav".
            name += listed_name.substr(cut);
        }
    }
    // The comparison is case-sensitive: "a.wav" becomes "a.mp3", but "a.WAV" becomes "a.WAV.mp3".
    // Replacing three characters keeps the dot.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".wav") == 0)
        name.replace(name.size() - 3, 3, "mp3");
    else
        name += ".mp3";
    return name;
}

// Every --nogap output may be a temporary file at once.
static_assert(MAX_NOGAP_FILES < TEMPORARY_FILE_SLOTS, "a cleanup slot for every output");

namespace {

// The permission bits a new file gets from open(..., 0666).
mode_t new_file_mode() {
    static const mode_t mode = [] {
        mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// The path that name finally refers to after its symbolic links, so that
// the file behind a link is replaced and the link kept. Empty for a loop of
// links.
std::string link_target(const std::string& name) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::vector<char> text(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        ssize_t length = readlink(path.c_str(), text.data(), text.size());
        if (length <= 0 || static_cast<size_t>(length) >= text.size()) return path;
        std::string target(text.data(), static_cast<size_t>(length));
        size_t cut = path.rfind('/');
        if (target[0] == '/' || cut == std::string::npos)
            path = target;
        else
            path = path.substr(0, cut + 1) + target;
    }
    return "";
}

}  // namespace

bool output_open(output_file* out, const std::string& name) {
    *out = output_file{};
    out->name = name;
    if (name == "-") {
        set_binary_mode(stdout);
        out->stream = stdout;
        return true;
    }
    auto refuse = [&name] {
        fprintf(stderr, "Can't init outfile '%s'\n", name.c_str());
        return false;
    };
    const std::string target = link_target(name);
    if (target.empty()) return refuse();
    struct stat info;
    const bool exists = stat(target.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) return refuse();
    if (exists && !S_ISREG(info.st_mode)) {
        // A FIFO or a device takes the bytes as they come. Write-only, so
        // that a FIFO's open waits for its reader: opened for update it
        // would not, and bytes written before the reader came would be lost.
        out->stream = fopen(name.c_str(), "wb");
        return out->stream ? true : refuse();
    }
    // A file the user may not write stays refused, as writing it in place was.
    if (exists && access(target.c_str(), W_OK) != 0) return refuse();

    const size_t cut = target.rfind('/');
    const std::string directory = cut == std::string::npos ? "." : target.substr(0, cut + 1);
    // The base name shortened so that the temporary name fits a directory entry.
    std::string base = cut == std::string::npos ? target : target.substr(cut + 1);
    if (base.size() > 200) base.resize(200);
    std::string pattern = directory + (cut == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    int fd = create_temporary_file(&pattern[0], &out->slot);
    if (fd < 0) return refuse();
    out->temporary = pattern;
    out->destination = target;
    if (exists) {
        // Another owner's file stays theirs where the system allows it.
        int ignored = fchown(fd, info.st_uid, info.st_gid);
        (void)ignored;
    }
    if (fchmod(fd, exists ? info.st_mode & 07777 : new_file_mode()) != 0 ||
        !(out->stream = fdopen(fd, "wb+"))) {
        close(fd);
        output_discard(out);
        return refuse();
    }
    return true;
}

int output_close(output_file* out) {
    FILE* stream = out->stream;
    if (!stream) return 0;
    out->stream = nullptr;
    bool failed = fflush(stream) != 0 || ferror(stream);
    if (stream != stdout && fclose(stream) != 0) failed = true;
    return failed ? -1 : 0;
}

int output_commit(output_file* out) {
    bool failed = output_close(out) != 0;
    if (!out->temporary.empty()) {
        if (!failed && rename(out->temporary.c_str(), out->destination.c_str()) != 0) failed = true;
        if (failed) unlink(out->temporary.c_str());
        release_temporary_file(out->slot);
        out->slot = -1;
        out->temporary.clear();
    }
    if (!failed) return 0;
    fprintf(stderr, "Error writing %s\n", output_display_name(out->name));
    return 1;
}

void output_discard(output_file* out) {
    output_close(out);
    if (out->temporary.empty()) return;
    unlink(out->temporary.c_str());
    release_temporary_file(out->slot);
    out->slot = -1;
    out->temporary.clear();
}

// Equal names match even when no such file exists; different names match only if both can be
// examined. "-" matches nothing, not even itself, because it stands for two different streams.
bool same_file(const std::string& a, const std::string& b) {
    if (a == "-" || b == "-") return false;
    if (a == b) return true;
    struct stat a_info, b_info;
    if (stat(a.c_str(), &a_info) != 0 || stat(b.c_str(), &b_info) != 0) return false;
    return a_info.st_dev == b_info.st_dev && a_info.st_ino == b_info.st_ino;
}

// For a real name the pointer leads into output_name and is valid only as long as that string
// lives unchanged.
const char* output_display_name(const std::string& output_name) {
    return output_name == "-" ? "<stdout>" : output_name.c_str();
}

const char* input_display_name(const std::string& input_name) {
    return input_name == "-" ? "<stdin>" : input_name.c_str();
}

namespace {

// True when output_name names the file that input is reading, under any
// spelling (another path, a link). Creating the output would truncate it.
bool output_is_input(FILE* input, const std::string& output_name) {
    if (!input || output_name == "-") return false;
    // Asking the open stream instead of a name also catches standard input redirected from the
    // very file that is to be written.
    struct stat in_info, out_info;
    // Only a regular file can be truncated by creating the output.
    if (fstat(fileno(input), &in_info) != 0 || !S_ISREG(in_info.st_mode)) return false;
    // An output that does not exist yet cannot be the input.
    if (stat(output_name.c_str(), &out_info) != 0) return false;
    return in_info.st_dev == out_info.st_dev && in_info.st_ino == out_info.st_ino;
}

const char* stereo_mode_name(const virn_config* cfg) {
    static const char* const plain[4] = {"stereo", "j-stereo", "dual-ch", "single-ch"};
    static const char* const forced[4] = {"stereo", "force-ms", "dual-ch", "single-ch"};
    int mode = virn_get_stereo_mode(cfg);
    // Keeps the index inside the four-entry tables. Forcing mid/side changes the name of mode 1
    // only.
    if (mode < 0 || mode > 3) return "not-set";
    return virn_get_force_mid_side(cfg) ? forced[mode] : plain[mode];
}

// Prints an encoder result code that is an error; returns 1.
int report_encode_error(int code) {
    if (code == VIRN_ERR_OUT_TOO_SMALL)
        fprintf(stderr, "mp3 buffer is not big enough... \n");
    else
        fprintf(stderr, "mp3 internal error:  error code=%i\n", code);
    return 1;
}

}  // namespace

bool open_input_for(virn_config* cfg, const std::string& input_name,
                    const std::string& output_name) {
    static const char same[] = "Input file and Output file are the same. Abort.\n";
    if (output_name != "-" && output_name == input_name) {
        fputs(same, stderr);
        return false;
    }
    FILE* input = open_input_file(cfg, input_name.c_str());
    if (!input) return false;
    if (output_is_input(input, output_name)) {
        fputs(same, stderr);
        return false;
    }
    return true;
}

void close_input_file() {
    if (close_input() != 0) {
        fprintf(stderr, "Could not close audio input file\n");
        exit(2);
    }
}

void print_encoding_banner(const virn_config* cfg, const std::string& input_name,
                           const std::string& output_name) {
    const char* in = input_display_name(input_name);
    const char* out = output_display_name(output_name);
    const char* separator = strlen(in) + strlen(out) >= 66 ? "\n     " : "";
    fprintf(stderr, "Encoding %s%s to %s\n", in, separator, out);
    fprintf(stderr, "Encoding as %g kHz ", virn_get_output_rate(cfg) * 0.001);
    const char* ratio_prefix = "";
    switch (virn_get_rate_mode(cfg)) {
        case vbr_mt:
        case vbr_rh:
        case vbr_mtrh:
            fprintf(stderr, "VBR(q=%i)", virn_get_vbr_quality(cfg));
            ratio_prefix = "ca. ";
            break;
        case vbr_abr:
            fprintf(stderr, "average %d kbps", virn_get_abr_kbps(cfg));
            break;
        default:
            fprintf(stderr, "%3d kbps", virn_get_cbr_kbps(cfg));
            break;
    }
    double ratio = 0.1 * std::trunc(10.0 * virn_get_target_ratio(cfg) + 0.5);
    fprintf(stderr, " %s MPEG-%u%s Layer III (%s%gx) qval=%i\n", stereo_mode_name(cfg),
            static_cast<unsigned>(2 - virn_get_version_flag(cfg)),
            virn_get_output_rate(cfg) < 16000 ? ".5" : "", ratio_prefix, ratio,
            virn_get_quality_level(cfg));
}

int encode_file(virn_config* cfg, FILE* output, bool more_files_follow,
                const std::string& input_name, const std::string& output_name) {
    static int32_t sample_buffer[2][SAMPLE_BUFFER_SAMPLES];
    // Sized once for the largest encode call (one sample buffer) and the
    // flush, so that no call can find it too small.
    const int read_bound = virn_max_output_bytes(cfg, SAMPLE_BUFFER_SAMPLES);
    const int flush_bound = virn_max_output_bytes(cfg, 0);
    if (read_bound <= 0 || flush_bound <= 0) return report_encode_error(read_bound);
    const int buffer_size = read_bound > flush_bound ? read_bound : flush_bound;
    std::vector<unsigned char> output_buffer(static_cast<size_t>(buffer_size));
    auto write_out = [&](int bytes) {
        if (bytes <= 0) return true;
        if (fwrite(output_buffer.data(), 1, static_cast<size_t>(bytes), output) ==
            static_cast<size_t>(bytes))
            return true;
        fprintf(stderr, "Error writing %s\n", output_display_name(output_name));
        return false;
    };

    if (frontend.quiet_level < 10) {
        virn_report_config(cfg);
        print_encoding_banner(cfg, input_name, output_name);
        if (frontend.quiet_level <= -10) virn_report_internals(cfg);
        fflush(stderr);
    }

    int count = 0;
    int frame = 0;
    do {
        count = read_frame_samples(open_input(), cfg, sample_buffer);
        if (count < 0) return 1;
        frame = virn_get_frames_encoded(cfg);
        if (frontend.quiet_level <= 0) {
            if (frontend.progress_interval > 0) {
                progress_by_time(cfg);
            } else if (frame % 50 == 0) {
                progress_redraw(cfg, frame);
            }
        }
        int bytes = virn_encode_int(cfg, sample_buffer[0], sample_buffer[1], count,
                                    output_buffer.data(), buffer_size);
        if (bytes < 0) return report_encode_error(bytes);
        if (!write_out(bytes)) return 1;
    } while (count != 0);

    int bytes;
    if (more_files_follow) {
        // The next stream starts once the next file is open (main).
        bytes = virn_flush_nogap(cfg, output_buffer.data(), buffer_size);
    } else {
        bytes = virn_flush(cfg, output_buffer.data(), buffer_size);
    }
    if (bytes < 0) return report_encode_error(bytes);
    if (frontend.quiet_level <= 0) {
        // The frame read in the loop's last pass, not the count after the flush.
        progress_redraw(cfg, frame);
        histogram_summary(cfg);
        progress_finish();
    }
    return write_out(bytes) ? 0 : 1;
}
