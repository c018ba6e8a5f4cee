// SPDX-License-Identifier: BSD-2-Clause
// Encoding speed against the peer: the virn program and shine's program
// (shineenc) encode the same 60 s WAVE file as processes pinned to one core,
// interleaved (virn, shine, virn, shine, ...). Prints the median processor
// time (user + system) of each and their ratio, and each program's peak
// resident memory.
//
//   bench_speed [virn-program] [runs]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

// ok stays false unless the child exited normally with status 0, so the other two fields count
// only when it is true. Linux reports the peak in KiB.
struct run_result {
    bool ok = false;
    double cpu_seconds = 0;
    long peak_kib = 0;
};

// Runs argv pinned to one core, output and messages discarded.
run_result run_pinned(const std::vector<std::string>& args, int core) {
    run_result r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        // Done before the exec because the affinity and the redirected descriptors carry over into
        // the program that replaces this child.
        pin_quietly(core);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when the exec fails; status 127 then leaves ok false in the parent. _exit
        // skips the stdio flush, which could print the parent's buffered text a second time.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage with RUSAGE_CHILDREN would add up
    // the earlier runs too.
    if (wait4(pid, &status, 0, &usage) != pid) return r;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // User 1 s 250000 us plus system 0 s 50000 us gives 1.3 s.
    r.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                    usage.ru_stime.tv_usec * 1e-6;
    r.peak_kib = usage.ru_maxrss;
    return r;
}

// Takes the highest-numbered core this process may run on: an affinity of 0-7 gives 7. Falls back
// to core 0 when the affinity cannot be read.
int pick_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    int core = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) core = c;
    return core;
}

// One table row: the options virn gets and the bitrate shine runs at beside it. The -V and preset
// rows are set against shine at 128.
struct setting {
    const char* label;
    std::vector<std::string> virn_options;
    const char* shine_bitrate;
};

}  // namespace

int main(int argc, char** argv) {
    std::string virn = argc > 1 ? argv[1] : virn_program_path();
    // atoi turns text that is not a number into 0, which is raised to one run.
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const double seconds = 60;
    // Checked before the temporary directory exists, so this exit leaves nothing behind.
    if (access(virn.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_speed: no virn program at %s\n", virn.c_str());
        return 1;
    }
    // mkdtemp writes the final name over the X's, hence a writable array and not a string literal.
    char dir_template[] = "/tmp/virn_bench_XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string dir = dir_template;
    std::string wav = dir + "/input.wav", out = dir + "/out.mp3";

    const char* music = "/usr/share/hyperrogue/music/hr3-hell.ogg";
    pcm_signal pcm;
    std::string input_name = "hr3-hell.ogg 0:20-1:20 (hyperrogue-music)";
    if (!read_ogg_excerpt(music, 20, seconds, &pcm)) {
        // A chord with vibrato, noise and clicks, for machines without the music.
        pcm = make_signal(SIGNAL_BUSY_CHORD, 2, 44100, seconds, 42);
        input_name = "synthetic chord, noise and clicks (music not installed)";
    }
    if (!write_file(wav, wave_file_bytes(pcm))) {
        std::fprintf(stderr, "bench_speed: cannot write %s\n", wav.c_str());
        return 1;
    }
    // The children's peak memory counts this process's pages until exec.
    int rate = pcm.rate;
    // Swapping with an empty vector gives up the storage, which clear() would keep as capacity. It
    // has to happen before the first fork.
    std::vector<int16_t>().swap(pcm.samples);
    // Chosen once, so both programs run on the same core for the whole table.
    int core = pick_core();
    bool have_shine = tool_available("shineenc");
    std::printf("input: %s, %.0f s, %d Hz stereo; core %d; median of %d runs, interleaved\n",
                input_name.c_str(), seconds, rate, core, runs);
    if (!have_shine) std::printf("shineenc is not installed: virn's times only, no ratios\n");

    const setting settings[] = {
        {"-b 128", {"-b", "128"}, "128"},
        {"-V 2", {"-V", "2"}, "128"},
        {"-V 5", {"-V", "5"}, "128"},
        {"--preset extreme", {"--preset", "extreme"}, "128"},
        {"-q 0 -b 320", {"-q", "0", "-b", "320"}, "320"},
        // Resampled to 22.05 kHz by virn; shine keeps 44.1 kHz.
        {"-b 64", {"-b", "64"}, "64"},
    };
    std::printf("%-18s %9s %9s %8s %9s %10s %10s\n", "virn setting", "virn s", "shine s", "ratio",
                "x realtm", "virn KiB", "shine KiB");
    int status = 0;
    for (const setting& s : settings) {
        std::vector<std::string> va{virn, "--quiet"};
        va.insert(va.end(), s.virn_options.begin(), s.virn_options.end());
        va.push_back(wav);
        va.push_back(out);
        // Both programs write to the same output path, so each run replaces the previous result
        // and one unlink at the end is enough.
        std::vector<std::string> sa{"shineenc", "-q", "-b", s.shine_bitrate, wav, out};
        std::vector<double> vt, st;
        long vpeak = 0, speak = 0;
        for (int r = 0; r < runs; ++r) {
            run_result a = run_pinned(va, core);
            // A virn failure ends this setting and makes the exit status 1, but runs already timed
            // still give a row. A shine failure below merely drops that sample.
            if (!a.ok) {
                std::fprintf(stderr, "bench_speed: virn %s failed\n", s.label);
                status = 1;
                break;
            }
            vt.push_back(a.cpu_seconds);
            vpeak = std::max(vpeak, a.peak_kib);
            if (have_shine) {
                run_result b = run_pinned(sa, core);
                if (b.ok) {
                    st.push_back(b.cpu_seconds);
                    speak = std::max(speak, b.peak_kib);
                }
            }
        }
        // Without a finished run there is no row; median would index into an empty vector.
        if (vt.empty()) continue;
        double v = median(vt);
        // A ratio below 1 means virn used less processor time. With v = 1.5 and sh = 2.0 the row
        // shows 0.75, and 60 / 1.5 = 40.0 times real time.
        if (!st.empty()) {
            double sh = median(st);
            std::printf("%-18s %9.3f %9.3f %8.2f %9.1f %10ld %10ld   (shine -b %s)\n", s.label, v,
                        sh, v / sh, seconds / v, vpeak, speak, s.shine_bitrate);
        } else {
            std::printf("%-18s %9.3f %9s %8s %9.1f %10ld %10s\n", s.label, v, "-", "-", seconds / v,
                        vpeak, "-");
        }
    }
    // The files go first because rmdir removes only an empty directory.
    unlink(wav.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
    return status;
}
