// SPDX-License-Identifier: BSD-2-Clause
// Decoding speed against libmpg123 and libmad: six minutes of 44.1 kHz
// stereo music at 128 kbit/s (three 2-minute excerpts of the music Debian
// ships, or a generated signal without it), encoded by this library and by
// shine's program when it is installed. Every decoder decodes the same
// stream into a WAVE file, each run a process of its own pinned to one core,
// the decoders interleaved run by run; the figure is the processor time
// (user + system) of the process, reading and writing included.
//
//   virn program   `virn --decode in.mp3 out.wav`, the command line
//   virn library   the public decoder calls, PCM interleaved into stdio
//   libmpg123      mpg123_read into stdio, gapless trimming off
//   libmad         mad_synth_frame, rounded to 16 bits, into stdio
//
// Prints each one's median time (and of that, the median user time: the
// rest is the kernel's, mostly the page cache taking the WAVE file) and the
// median of the per-run ratios of processor time against libmpg123 and
// libmad (below 1: virn is faster).
//
//   bench_decode [core] [runs] [virn-program]
//
// (bench_decode --child kind in.mp3 out.wav is one in-process decode, the
// way each run starts.)
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mpg123_decode.h"
#include "virn.h"

#ifdef VIRN_BENCH_HAVE_MAD
#include <mad.h>
#endif

namespace {

constexpr int EXCERPT_SECONDS = 120;
constexpr size_t STDIO_BUFFER = 1 << 16;

// Six minutes: 2 minutes from each of three pieces, or the generated chord.
pcm_signal music_input(std::string* name) {
    static const char* const pieces[] = {"hr3-hell.ogg", "hr3-rlyeh.ogg", "hr3-graveyard.ogg"};
    pcm_signal all;
    for (const char* piece : pieces) {
        pcm_signal part;
        if (!read_ogg_excerpt(std::string("/usr/share/hyperrogue/music/") + piece, 0,
                              EXCERPT_SECONDS, &part) ||
            part.rate != 44100) {
            all.samples.clear();
            break;
        }
        all.samples.insert(all.samples.end(), part.samples.begin(), part.samples.end());
    }
    if (!all.samples.empty()) {
        *name = "hr3-hell, hr3-rlyeh, hr3-graveyard 0:00-2:00 each (hyperrogue-music)";
        return all;
    }
    *name = "synthetic chord, noise and clicks (music not installed)";
    std::vector<int32_t> left, right;
    make_signal_32(SIGNAL_BUSY_CHORD, 44100, 3 * EXCERPT_SECONDS, 42, &left, &right);
    all.samples.resize(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        all.samples[2 * i] = (int16_t)(left[i] >> 16);
        all.samples[2 * i + 1] = (int16_t)(right[i] >> 16);
    }
    return all;
}

std::vector<unsigned char> encode_virn(const pcm_signal& pcm) {
    std::vector<unsigned char> stream;
    virn_config* cfg = virn_create();
    if (!cfg) return stream;
    virn_set_input_rate(cfg, pcm.rate);
    virn_set_channel_count(cfg, 2);
    virn_set_cbr_kbps(cfg, 128);
    virn_set_write_info_tag(cfg, 0);
    if (virn_resolve_params(cfg) < 0) {
        virn_destroy(cfg);
        return stream;
    }
    encode_pcm(cfg, pcm, 1152, &stream);
    virn_destroy(cfg);
    return stream;
}

// shine's stream of the same input, or nothing when its program is absent.
std::vector<unsigned char> encode_shine(const pcm_signal& pcm, const std::string& dir) {
    std::string wav = dir + "/shine_in.wav", mp3 = dir + "/shine.mp3";
    std::vector<unsigned char> stream;
    if (write_file(wav, wave_file_bytes(pcm))) {
        std::string cmd = "shineenc -q -b 128 " + wav + " " + mp3 + " >/dev/null 2>&1";
        if (system(cmd.c_str()) == 0) stream = read_file(mp3);
    }
    unlink(wav.c_str());
    unlink(mp3.c_str());
    return stream;
}

// A WAVE file written through stdio with a large buffer; the header's sizes
// are filled in at the end.
struct wave_out {
    FILE* f = nullptr;
    uint32_t data_bytes = 0;
    size_t used = 0;
    unsigned char piece[STDIO_BUFFER];
};

// Pieces of 64 KiB go to the file unbuffered: one write each, for every
// decoder alike.
bool wave_open(wave_out* w, const char* path) {
    w->f = fopen(path, "wb");
    if (!w->f) return false;
    setvbuf(w->f, nullptr, _IONBF, 0);
    unsigned char h[44] = {};
    return fwrite(h, 1, 44, w->f) == 44;
}

void wave_write(wave_out* w, const void* pcm, size_t bytes) {
    const unsigned char* p = static_cast<const unsigned char*>(pcm);
    while (bytes > 0) {
        size_t n = std::min(bytes, sizeof w->piece - w->used);
        memcpy(w->piece + w->used, p, n);
        w->used += n;
        p += n;
        bytes -= n;
        w->data_bytes += (uint32_t)n;
        if (w->used == sizeof w->piece) {
            fwrite(w->piece, 1, w->used, w->f);
            w->used = 0;
        }
    }
}

bool wave_close(wave_out* w, int rate, int channels) {
    if (w->used > 0) fwrite(w->piece, 1, w->used, w->f);
    unsigned char h[44];
    wave_header(h, channels, rate, w->data_bytes);
    bool ok = fseek(w->f, 0, SEEK_SET) == 0 && fwrite(h, 1, 44, w->f) == 44;
    return fclose(w->f) == 0 && ok && w->data_bytes > 0;
}

// Reads the stream in pieces, as a player would.
bool virn_library_to_wave(const char* mp3, const char* wav) {
    FILE* in = fopen(mp3, "rb");
    virn_decoder* dec = virn_decoder_create();
    wave_out w;
    if (!in || !dec || !wave_open(&w, wav)) return false;
    static unsigned char piece[1 << 16];
    static int16_t left[1152], right[1152], pcm[2304];
    mp3_stream_info info{};
    int channels = 2, rate = 44100;
    auto put = [&](int n) {
        channels = info.channels;
        rate = info.sample_rate;
        if (channels == 1) {
            wave_write(&w, left, (size_t)n * 2);
            return;
        }
        for (int i = 0; i < n; ++i) {
            pcm[2 * i] = left[i];
            pcm[2 * i + 1] = right[i];
        }
        wave_write(&w, pcm, (size_t)n * 4);
    };
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, in)) > 0) {
        int r = virn_decoder_decode(dec, piece, (int)n, left, right, &info);
        while (r > 0) {
            put(r);
            r = virn_decoder_decode(dec, nullptr, 0, left, right, &info);
        }
    }
    virn_decoder_end_input(dec);
    int r;
    while ((r = virn_decoder_decode(dec, nullptr, 0, left, right, &info)) > 0) put(r);
    virn_decoder_destroy(dec);
    fclose(in);
    return wave_close(&w, rate, channels);
}

bool mpg123_to_wave(const char* mp3, const char* wav) {
    mpg123_handle* h = mpg123_open_feed_16(false);
    if (!h) return false;
    // Fed in pieces of 64 KiB, as the other decoders read (its own reader
    // takes the file in small reads).
    wave_out w;
    FILE* in = fopen(mp3, "rb");
    if (!in || !wave_open(&w, wav)) return false;
    static unsigned char piece[1 << 16];
    static unsigned char buffer[32768];
    long rate = 44100;
    int channels = 2, encoding = 0;
    for (;;) {
        size_t done = 0;
        int status = mpg123_read(h, buffer, sizeof buffer, &done);
        if (status == MPG123_NEW_FORMAT) mpg123_getformat(h, &rate, &channels, &encoding);
        if (done > 0) wave_write(&w, buffer, done);
        if (status == MPG123_NEED_MORE) {
            size_t got = fread(piece, 1, sizeof piece, in);
            if (got == 0) break;
            mpg123_feed(h, piece, got);
        } else if (status != MPG123_OK && status != MPG123_NEW_FORMAT) {
            break;
        }
    }
    fclose(in);
    mpg123_close(h);
    mpg123_delete(h);
    return wave_close(&w, (int)rate, channels);
}

#ifdef VIRN_BENCH_HAVE_MAD
inline int16_t mad_to_16(mad_fixed_t v) {
    v += 1L << (MAD_F_FRACBITS - 16);
    if (v >= MAD_F_ONE) v = MAD_F_ONE - 1;
    if (v < -MAD_F_ONE) v = -MAD_F_ONE;
    return (int16_t)(v >> (MAD_F_FRACBITS + 1 - 16));
}

bool mad_to_wave(const char* mp3, const char* wav) {
    std::vector<unsigned char> buf = read_file(mp3);
    buf.resize(buf.size() + MAD_BUFFER_GUARD, 0);
    wave_out w;
    if (!wave_open(&w, wav)) return false;
    static int16_t pcm[2 * 1152];
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_buffer(&stream, buf.data(), buf.size());
    int rate = 44100, channels = 2;
    for (;;) {
        if (mad_frame_decode(&frame, &stream) != 0) {
            if (MAD_RECOVERABLE(stream.error)) continue;
            break;
        }
        mad_synth_frame(&synth, &frame);
        const int n = synth.pcm.length;
        channels = synth.pcm.channels;
        rate = (int)synth.pcm.samplerate;
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < channels; ++ch)
                pcm[channels * i + ch] = mad_to_16(synth.pcm.samples[ch][i]);
        wave_write(&w, pcm, (size_t)n * channels * 2);
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    return wave_close(&w, rate, channels);
}
#endif

enum decoder_kind { VIRN_PROGRAM, VIRN_LIBRARY, LIBMPG123, LIBMAD, DECODER_KINDS };
const char* const decoder_names[DECODER_KINDS] = {"virn program", "virn library", "libmpg123",
                                                  "libmad"};

struct job {
    std::string virn, self, mp3, wav;
    int core;
};

struct cpu_time {
    double user = -1, system = 0;
    double total() const { return user + system; }
};

// One in-process decode, in the child process: 0 when it succeeded.
int child_decode(decoder_kind kind, const char* mp3, const char* wav) {
    bool ok = false;
    switch (kind) {
        case VIRN_LIBRARY:
            ok = virn_library_to_wave(mp3, wav);
            break;
        case LIBMPG123:
            ok = mpg123_to_wave(mp3, wav);
            break;
        case LIBMAD:
#ifdef VIRN_BENCH_HAVE_MAD
            ok = mad_to_wave(mp3, wav);
#endif
            break;
        default:
            break;
    }
    return ok ? 0 : 1;
}

// Processor time of one decode in a child pinned to the core; user -1 on
// failure.
cpu_time timed_decode(decoder_kind kind, const job& j) {
    cpu_time time;
    pid_t pid = fork();
    if (pid < 0) return time;
    if (pid == 0) {
        if (!pin_quietly(j.core)) _exit(126);
        // Every decoder starts in a new process image: a forked copy of
        // this one would pay for copying its pages on write.
        if (kind == VIRN_PROGRAM) {
            execl(j.virn.c_str(), j.virn.c_str(), "--quiet", "--decode", j.mp3.c_str(),
                  j.wav.c_str(), (char*)nullptr);
        } else {
            const std::string which = std::to_string((int)kind);
            execl(j.self.c_str(), j.self.c_str(), "--child", which.c_str(), j.mp3.c_str(),
                  j.wav.c_str(), (char*)nullptr);
        }
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return time;
    time.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6;
    time.system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
    return time;
}

// Median over the runs of a's time / b's time.
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return median(r);
}

bool run(const char* name, const std::vector<unsigned char>& stream, job j, int runs,
         double seconds) {
    if (!write_file(j.mp3, stream)) return false;
    bool have_mad = false;
#ifdef VIRN_BENCH_HAVE_MAD
    have_mad = true;
#endif
    std::vector<double> t[DECODER_KINDS], user[DECODER_KINDS];
    for (int r = 0; r < runs; ++r)
        for (int k = 0; k < DECODER_KINDS; ++k) {
            if (k == LIBMAD && !have_mad) continue;
            // Each writes a new file: removing the last one's pages is not
            // counted against the next decoder.
            unlink(j.wav.c_str());
            cpu_time s = timed_decode((decoder_kind)k, j);
            if (s.user < 0) {
                fprintf(stderr, "bench_decode: %s failed on the %s\n", decoder_names[k], name);
                return false;
            }
            t[k].push_back(s.total());
            user[k].push_back(s.user);
        }
    printf("%s, %.1f KB\n", name, stream.size() / 1024.0);
    for (int k = 0; k < DECODER_KINDS; ++k) {
        if (t[k].empty()) continue;
        double m = median(t[k]);
        printf("  %-13s %7.3f s (user %.3f)  %5.0fx real time", decoder_names[k], m,
               median(user[k]), seconds / m);
        if (k == VIRN_PROGRAM || k == VIRN_LIBRARY) {
            printf("  virn/libmpg123 %.3f", median_ratio(t[k], t[LIBMPG123]));
            if (have_mad) printf("  virn/libmad %.3f", median_ratio(t[k], t[LIBMAD]));
        }
        printf("\n");
    }
    unlink(j.mp3.c_str());
    unlink(j.wav.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "--child") == 0)
        return child_decode((decoder_kind)atoi(argv[2]), argv[3], argv[4]);
    job j;
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = 0;
    j.self = self;
    j.core = argc > 1 ? atoi(argv[1]) : 12;
    int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
    j.virn = argc > 3 ? argv[3] : virn_program_path();
    if (access(j.virn.c_str(), X_OK) != 0) {
        fprintf(stderr, "bench_decode: no virn program at %s\n", j.virn.c_str());
        return 1;
    }
    char dir_template[] = "/tmp/virn_bench_decode_XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string dir = dir_template;
    j.mp3 = dir + "/in.mp3";
    j.wav = dir + "/out.wav";
    std::string input_name;
    pcm_signal pcm = music_input(&input_name);
    double seconds = (double)pcm.frames() / pcm.rate;
    printf(
        "input: %s, %.0f s, 44.1 kHz stereo at 128 kbit/s; core %d; median of %d runs, "
        "interleaved; processor time of each decode to a WAVE file\n",
        input_name.c_str(), seconds, j.core, runs);
#ifndef VIRN_BENCH_HAVE_MAD
    printf("libmad not found: no virn/libmad ratio\n");
#endif
    int status = 0;
    std::vector<unsigned char> mine = encode_virn(pcm);
    if (mine.empty() || !run("stream from virn", mine, j, runs, seconds)) status = 1;
    std::vector<unsigned char> shine = encode_shine(pcm, dir);
    if (shine.empty())
        printf("stream from shine: shineenc not found, skipped\n");
    else if (!run("stream from shine", shine, j, runs, seconds))
        status = 1;
    unlink(j.mp3.c_str());
    unlink(j.wav.c_str());
    rmdir(dir.c_str());
    return status;
}
