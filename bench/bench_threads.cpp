// SPDX-License-Identifier: BSD-2-Clause
// Encoding one file on several threads: 6 minutes of music encoded through
// the library (configured by the program's option parser) at 1, 2, 4 and 8
// threads and at the machine's processor count, each run a child process
// pinned to the same cores (8-11 unless given), interleaved. Prints per
// setting and count the median wall time and its ratio to one thread, the
// peak resident memory and its ratio (of the child, and of the virn program
// encoding the same file, once), the file size against one thread,
// whether every count above 1 gave one stream, whether the header frame's
// ReplayGain fields equal one thread's, and libmad's decode errors.
//
//   bench_threads [cores, e.g. 8-11] [runs]
//   bench_threads [cores] [runs] joins [options , options ...]
//
// The second form looks at the joins alone: each setting (-V 2, -b 128 and
// -V 5 unless given, settings apart by ",") once at 1 and at 4 threads, the
// size against one thread, the bytes each join costs, and the noise in the
// 50 ms windows centred on, ending and starting at the joins, and elsewhere.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mad_decode.h"
#include "options.h"
#include "threads.h"
#include "virn.h"

namespace {

constexpr double SECONDS = 360;

// Decodes Ogg files one after another (those of the first file's rate) until
// seconds of stereo are read; false when the music is not installed.
bool read_music(double seconds, pcm_signal* out, std::string* names) {
    const char* files[] = {
        "/usr/share/games/singularity/music/Aberrations.ogg",
        "/usr/share/games/singularity/music/A New Journey.ogg",
        "/usr/share/games/singularity/music/By-Product.ogg",
    };
    out->rate = 0;
    out->samples.clear();
    for (const char* path : files) {
        if (out->rate && out->samples.size() >= static_cast<size_t>(seconds * out->rate) * 2) break;
        if (append_ogg(path, 0, seconds, out))
            *names += std::string(names->empty() ? "" : " + ") + (std::strrchr(path, '/') + 1);
    }
    return out->rate && out->samples.size() == static_cast<size_t>(seconds * out->rate) * 2;
}

bool parse_cores(const std::string& text, cpu_set_t* set, int* count) {
    CPU_ZERO(set);
    *count = 0;
    int a = 0, b = 0;
    if (std::sscanf(text.c_str(), "%d-%d", &a, &b) == 2) {
    } else if (std::sscanf(text.c_str(), "%d", &a) == 1) {
        b = a;
    } else {
        return false;
    }
    for (int c = a; c <= b && c < CPU_SETSIZE; ++c) {
        CPU_SET(c, set);
        ++*count;
    }
    return *count > 0;
}

// The child's encode: the WAVE file through the library into out_path, the
// header frame rewritten. Wall seconds of the encode, or -1.
double encode_file(const std::vector<std::string>& options, int threads, const std::string& wav,
                   int rate, const std::string& out_path) {
    virn_config* cfg = virn_create();
    if (!cfg) return -1;
    bool ok = apply_program_options(cfg, options);
    std::FILE* in = std::fopen(wav.c_str(), "rb");
    std::FILE* out = std::fopen(out_path.c_str(), "wb+");
    ok = ok && in && out && std::fseek(in, 44, SEEK_SET) == 0;
    virn_set_input_rate(cfg, rate);
    virn_set_channel_count(cfg, 2);
    ok = ok && virn_set_threads(cfg, threads) == 0 && virn_resolve_params(cfg) >= 0;
    const auto start = std::chrono::steady_clock::now();
    if (ok) {
        const int block = 1152;
        std::vector<unsigned char> buffer(static_cast<size_t>(
            std::max(virn_max_output_bytes(cfg, block), virn_max_output_bytes(cfg, 0))));
        std::vector<int16_t> pcm(2 * block);
        std::vector<int32_t> left(block), right(block);
        for (;;) {
            size_t got = std::fread(pcm.data(), 4, block, in);
            if (got == 0) break;
            for (size_t i = 0; i < got; ++i) {
                left[i] = pcm[2 * i] * 65536;
                right[i] = pcm[2 * i + 1] * 65536;
            }
            int bytes = virn_encode_int(cfg, left.data(), right.data(), static_cast<int>(got),
                                        buffer.data(), static_cast<int>(buffer.size()));
            if (bytes < 0) {
                ok = false;
                break;
            }
            std::fwrite(buffer.data(), 1, static_cast<size_t>(bytes), out);
        }
        int bytes = ok ? virn_flush(cfg, buffer.data(), static_cast<int>(buffer.size())) : -1;
        ok = bytes >= 0;
        if (ok) std::fwrite(buffer.data(), 1, static_cast<size_t>(bytes), out);
        ok = ok && virn_write_info_tag(cfg, out) == 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (in) std::fclose(in);
    if (out && std::fclose(out) != 0) ok = false;
    virn_destroy(cfg);
    return ok ? seconds : -1;
}

struct run_result {
    double seconds = -1;
    long peak_kib = 0;
};

run_result run_child(const std::vector<std::string>& options, int threads, const std::string& wav,
                     int rate, const std::string& out_path, const cpu_set_t& cores) {
    run_result r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        close(fds[0]);
        sched_setaffinity(0, sizeof cores, &cores);
        double s = encode_file(options, threads, wav, rate, out_path);
        ssize_t w = write(fds[1], &s, sizeof s);
        _exit(w == static_cast<ssize_t>(sizeof s) && s >= 0 ? 0 : 1);
    }
    close(fds[1]);
    double s = -1;
    if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = -1;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return r;
    r.seconds = s;
    r.peak_kib = usage.ru_maxrss;
    return r;
}

// Peak resident memory of the virn program encoding the file at threads;
// 0 when it failed.
long program_peak_kib(const std::string& program, const std::vector<std::string>& options,
                      int threads, const std::string& wav, const std::string& out_path) {
    std::vector<std::string> args{program, "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--threads", std::to_string(threads), wav, out_path});
    pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return usage.ru_maxrss;
}

// libmad's decode errors over the stream (lost sync at its start aside), and
// the left channel into left when given; -1 without libmad.
int mad_errors(const std::vector<uint8_t>& stream, std::vector<float>* left = nullptr) {
#ifdef VIRN_BENCH_HAVE_MAD
    mad_result r = mad_decode(stream);
    if (left) left->insert(left->end(), r.pcm[0].begin(), r.pcm[0].end());
    return r.errors;
#else
    (void)stream;
    (void)left;
    return -1;
#endif
}

// The header frame's ReplayGain fields (peak, radio and audiophile gain).
std::vector<uint8_t> gain_fields(const std::vector<uint8_t>& file) {
    if (file.size() < 200) return {};
    const bool mpeg1 = (file[1] & 0x08) != 0;
    const bool mono = (file[3] >> 6) == 3;
    const int o = mpeg1 ? (mono ? 21 : 36) : (mono ? 13 : 21);
    return std::vector<uint8_t>(file.begin() + o + 131, file.begin() + o + 139);
}

// Noise against the input in 50 ms windows of the left channel: the mean of
// the windows' noise-to-signal ratios in dB, over the windows centred on a
// segment join and over the others.
struct join_noise {
    double at_joins = 0, elsewhere = 0;
    double before = 0, after = 0;  // the 50 ms ending, and starting, at each join
};

join_noise noise_by_window(const std::vector<int16_t>& input_left,
                           const std::vector<float>& decoded, int rate, long delay,
                           int frame_samples) {
    join_noise r;
    const long half = rate / 40;  // 25 ms
    const long segment = static_cast<long>(virn::SEGMENT_FRAMES) * frame_samples;
    const long n = static_cast<long>(input_left.size());
    auto window_db = [&](long start) {
        double noise = 0, signal = 0;
        for (long i = start; i < start + 2 * half; ++i) {
            const double x = input_left[i] / 32768.0;
            const long d = i + delay;
            const double y = d >= 0 && d < static_cast<long>(decoded.size()) ? decoded[d] : 0.0;
            noise += (y - x) * (y - x);
            signal += x * x;
        }
        return 10 * std::log10((noise + 1e-12) / (signal + 1e-12));
    };
    double sum_joins = 0, sum_else = 0, sum_before = 0, sum_after = 0;
    long count_joins = 0, count_else = 0;
    // The first frame of a segment codes the input from k segment - 576 on
    // (576: the encoder's delay); the join windows are centred there.
    for (long j = segment - 576; j + 2 * half < n; j += segment) {
        if (j - 2 * half < 0) continue;
        sum_joins += window_db(j - half);
        sum_before += window_db(j - 2 * half);
        sum_after += window_db(j);
        ++count_joins;
    }
    for (long start = 0; start + 2 * half < n; start += 2 * half) {
        const long middle = (start + half + 576) % segment;
        if (middle < 2 * half || middle > segment - 2 * half) continue;  // near a join
        sum_else += window_db(start);
        ++count_else;
    }
    r.at_joins = count_joins ? sum_joins / count_joins : 0;
    r.before = count_joins ? sum_before / count_joins : 0;
    r.after = count_joins ? sum_after / count_joins : 0;
    r.elsewhere = count_else ? sum_else / count_else : 0;
    return r;
}

// The joins alone: each setting once at 1 and at 4 threads, the sizes, the
// bytes each join costs, and the noise in the windows at the joins (centred,
// ending and starting there) and elsewhere.
int compare_joins(const std::vector<std::vector<std::string>>& settings, const std::string& wav,
                  int rate, const std::string& dir, const cpu_set_t& cores) {
#ifdef VIRN_BENCH_HAVE_MAD
    std::vector<int16_t> input_left;
    {
        std::vector<uint8_t> w = read_file(wav);
        for (size_t i = 44; i + 3 < w.size(); i += 4)
            input_left.push_back(static_cast<int16_t>(w[i] | (w[i + 1] << 8)));
    }
    std::printf("\n%-12s %10s %8s %9s %7s | %-15s | %-15s | %-15s | %-15s\n", "setting", "bytes 1",
                "size 4", "B/join", "libmad", "joins 1 / 4 dB", "before 1 / 4", "after 1 / 4",
                "else 1 / 4");
    int status = 0;
    for (const std::vector<std::string>& setting : settings) {
        std::string label;
        for (const std::string& w : setting) label += (label.empty() ? "" : " ") + w;
        std::vector<uint8_t> files[2];
        join_noise noise[2];
        int errors = 0;
        long frames = 0;
        for (int i = 0; i < 2; ++i) {
            const std::string out = dir + "/joins.mp3";
            if (run_child(setting, i == 0 ? 1 : 4, wav, rate, out, cores).seconds < 0) return 1;
            files[i] = read_file(out);
            std::remove(out.c_str());
            mad_result m = mad_decode(files[i]);
            if (i == 1) errors = m.errors;
            if (i == 0) frames = m.frames - 1;
            const int frame_samples = m.rate < 32000 ? 576 : 1152;
            noise[i] = noise_by_window(input_left, m.pcm[0], rate, 576 + 529 + frame_samples,
                                       frame_samples);
        }
        if (errors) status = 1;
        const long joins = std::max(1L, (frames - 1) / virn::SEGMENT_FRAMES);
        const double grow = static_cast<double>(files[1].size()) - files[0].size();
        std::printf(
            "%-12s %10zu %7.2f%% %9.1f %7d | %6.2f / %6.2f | %6.2f / %6.2f | %6.2f / %6.2f | "
            "%6.2f / %6.2f\n",
            label.c_str(), files[0].size(), 100.0 * grow / files[0].size(), grow / joins, errors,
            noise[0].at_joins, noise[1].at_joins, noise[0].before, noise[1].before, noise[0].after,
            noise[1].after, noise[0].elsewhere, noise[1].elsewhere);
    }
    return status;
#else
    (void)settings, (void)wav, (void)rate, (void)dir, (void)cores;
    std::fprintf(stderr, "bench_threads: built without libmad\n");
    return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::string core_text = argc > 1 ? argv[1] : "8-11";
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    cpu_set_t cores;
    int core_count = 0;
    if (!parse_cores(core_text, &cores, &core_count)) {
        std::fprintf(stderr, "bench_threads: cores as first-last, e.g. 8-11\n");
        return 1;
    }
    char dir_template[] = "/tmp/virn_threads_XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string dir = dir_template;
    const std::string wav = dir + "/input.wav";

    pcm_signal pcm;
    std::string names;
    if (!read_music(SECONDS, &pcm, &names)) {
        std::fprintf(stderr, "bench_threads: the music (singularity-music) is not installed\n");
        return 1;
    }
    if (!write_file(wav, wave_file_bytes(pcm))) return 1;
    const int rate = pcm.rate;
    // The children inherit this process's pages: the music goes first.
    std::vector<int16_t>().swap(pcm.samples);

    if (argc > 3 && std::string(argv[3]) == "joins") {
        std::vector<std::vector<std::string>> settings;
        for (int i = 4; i < argc; ++i) {
            if (std::string(argv[i]) == "," || settings.empty()) settings.emplace_back();
            if (std::string(argv[i]) != ",") settings.back().push_back(argv[i]);
        }
        if (settings.empty()) settings = {{"-V", "2"}, {"-b", "128"}, {"-V", "5"}};
        std::printf("input: %s, %.0f s, %d Hz stereo; cores %s\n", names.c_str(), SECONDS, rate,
                    core_text.c_str());
        const int result = compare_joins(settings, wav, rate, dir, cores);
        std::remove(wav.c_str());
        rmdir(dir.c_str());
        return result;
    }

    const int processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> counts{1, 2, 4, 8};
    if (std::find(counts.begin(), counts.end(), processors) == counts.end())
        counts.push_back(processors);
    std::printf(
        "input: %s, %.0f s, %d Hz stereo; cores %s (%d); machine %d processors; "
        "median of %d runs, interleaved\n",
        names.c_str(), SECONDS, rate, core_text.c_str(), core_count, processors, runs);

    const std::vector<std::vector<std::string>> settings{{"-V", "2"}, {"-b", "128"}};
    auto out_name = [&](size_t setting, int count) {
        return dir + "/out" + std::to_string(setting) + "_" + std::to_string(count) + ".mp3";
    };
    // Every run first: the parent reads no stream before the last child, so
    // that the children's peak memory is their own.
    std::vector<std::vector<std::vector<double>>> all_times(settings.size());
    std::vector<std::vector<long>> all_peaks(settings.size()), program_peaks(settings.size());
    const std::string program = virn_program_path();
    int status = 0;
    for (size_t k = 0; k < settings.size(); ++k) {
        all_times[k].assign(counts.size(), {});
        all_peaks[k].assign(counts.size(), 0);
        program_peaks[k].assign(counts.size(), 0);
        for (size_t i = 0; i < counts.size(); ++i)
            program_peaks[k][i] =
                program_peak_kib(program, settings[k], counts[i], wav, dir + "/program.mp3");
        for (int r = 0; r < runs; ++r)
            for (size_t i = 0; i < counts.size(); ++i) {
                run_result res =
                    run_child(settings[k], counts[i], wav, rate, out_name(k, counts[i]), cores);
                if (res.seconds < 0) {
                    std::fprintf(stderr, "bench_threads: a run at %d threads failed\n", counts[i]);
                    status = 1;
                    continue;
                }
                all_times[k][i].push_back(res.seconds);
                all_peaks[k][i] = std::max(all_peaks[k][i], res.peak_kib);
            }
    }
    if (status) return status;
    for (size_t k = 0; k < settings.size(); ++k) {
        std::string label;
        for (const std::string& w : settings[k]) label += (label.empty() ? "" : " ") + w;
        const std::vector<std::vector<double>>& times = all_times[k];
        const std::vector<long>& peaks = all_peaks[k];
        const std::vector<long>& program_peak = program_peaks[k];
        std::printf("\nsetting %s\n%8s %9s %9s %10s %9s %10s %9s %9s %6s %6s %7s\n", label.c_str(),
                    "threads", "wall s", "x 1 thr", "peak KiB", "x 1 thr", "prog KiB", "x 1 thr",
                    "size", "same", "gain", "libmad");
        const std::vector<uint8_t> one = read_file(out_name(k, 1));
        std::vector<uint8_t> first_segmented;
        for (size_t i = 0; i < counts.size(); ++i) {
            const std::vector<uint8_t> file = read_file(out_name(k, counts[i]));
            const char* same = "-";
            if (counts[i] != 1) {
                if (first_segmented.empty()) first_segmented = file;
                same = file == first_segmented ? "yes" : "NO";
                if (file != first_segmented) status = 1;
            }
            const bool gain = gain_fields(file) == gain_fields(one);
            const int errors = mad_errors(file);
            std::printf(
                "%8d %9.3f %9.3f %10ld %9.2f %10ld %9.2f %8.2f%% %6s %6s %7d\n", counts[i],
                median(times[i]), median(times[i]) / median(times[0]), peaks[i],
                static_cast<double>(peaks[i]) / peaks[0], program_peak[i],
                program_peak[0] ? static_cast<double>(program_peak[i]) / program_peak[0] : 0.0,
                100.0 * (static_cast<double>(file.size()) / one.size() - 1), same,
                gain ? "equal" : "DIFF", errors);
        }
    }
#ifdef VIRN_BENCH_HAVE_MAD
    // The joins: noise in the windows around them against the windows
    // elsewhere, at 4 threads and (in the same windows) at 1.
    std::vector<int16_t> input_left;
    {
        std::vector<uint8_t> w = read_file(wav);
        for (size_t i = 44; i + 3 < w.size(); i += 4)
            input_left.push_back(static_cast<int16_t>(w[i] | (w[i + 1] << 8)));
    }
    std::printf(
        "\nnoise to signal in 50 ms windows (left channel): around the segment joins and "
        "elsewhere\n%-10s %14s %14s %14s %14s\n",
        "setting", "joins 1 thr", "joins 4 thr", "else 1 thr", "else 4 thr");
    for (size_t k = 0; k < settings.size(); ++k) {
        std::string label;
        for (const std::string& w : settings[k]) label += (label.empty() ? "" : " ") + w;
        join_noise by_count[2];
        for (int i = 0; i < 2; ++i) {
            std::vector<float> decoded;
            mad_errors(read_file(out_name(k, i == 0 ? 1 : 4)), &decoded);
            // The header frame decodes as one frame of silence.
            by_count[i] = noise_by_window(input_left, decoded, rate, 576 + 529 + 1152, 1152);
        }
        std::printf("%-10s %11.2f dB %11.2f dB %11.2f dB %11.2f dB\n", label.c_str(),
                    by_count[0].at_joins, by_count[1].at_joins, by_count[0].elsewhere,
                    by_count[1].elsewhere);
    }
#endif
    for (size_t k = 0; k < settings.size(); ++k)
        for (int c : counts) std::remove(out_name(k, c).c_str());
    std::remove((dir + "/program.mp3").c_str());
    std::remove(wav.c_str());
    rmdir(dir.c_str());
    return status;
}
