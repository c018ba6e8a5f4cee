// SPDX-License-Identifier: BSD-2-Clause
// Coding quality over a corpus: every item is encoded through the library
// (configured as the program's options would), decoded by libmad, aligned by
// the known delays (encoder 576 + decoder 529 samples) and compared with its
// input. Per item and over the corpus it prints:
//   SNR        signal-to-noise ratio of the decoded audio, dB;
//   NMR        total noise-to-mask ratio: the mean over frames, channels and
//              bands of noise / masking threshold, in dB;
//   disturbed  share of frames in which some band's noise exceeds its
//              masking threshold by more than 1.5 dB.
// The masking threshold is this benchmark's own: band energies on a Bark
// scale, spread by a Bark-domain spreading function, lowered by an offset
// between tone-masking-noise (14.5 + z dB) and noise-masking-noise (5.5 dB)
// weighted by the frame's spectral flatness, and held above the threshold in
// quiet (full-scale sine = 92 dB SPL, a loud listening level). Bands above
// 15.5 kHz are left out, as every setting measured here low-passes near there.
//
// The corpus: five generated items from fixed seeds and three stretches of
// the game music packages' recordings, 2 minutes each (tracks shorter than
// that are followed by the next one); --short-corpus takes the former 8 s
// generated items and 20 s excerpts instead.
//
// With --compare-threads N every setting is encoded at 1 thread and at N,
// and per item and over the corpus it prints the NMR, the disturbed share and
// the exact stream size at both, with their differences, and marks what is
// over the limits: NMR apart by more than 0.1 dB, the disturbed share by more
// than 1 point, the stream at N threads larger by more than 0.5 %. A second
// table splits NMR and disturbed share between the analysis frames centred
// within 25 ms of a segment join and the others, and marks an item whose
// joins lose more than that (0.1 dB, 1 point) beyond what the rest loses.
//
// The encodes are independent: each runs in a child process of its own, up
// to --jobs at once (default: the usable processors, at most 6).
//
//   bench_quality                           -b 128, -V 2 and -V 5
//   bench_quality OPTIONS...                one setting, as on the command line
//   bench_quality OPTIONS... , OPTIONS...   several settings
//   bench_quality --compare-threads N [OPTIONS... [, OPTIONS...]]
//   bench_quality --short-corpus | --jobs J (with any of the above)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "mad_decode.h"
#include "options.h"
#include "threads.h"
#include "virn.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int FFT_SIZE = 2048;
constexpr int HOP = 1024;
constexpr int DELAY = 576 + 529;
constexpr double TOP_HZ = 15500.0;
constexpr double DISTURBED_DB = 1.5;
constexpr double LONG_SECONDS = 120;

// Limits of a run on several threads against one.
constexpr double NMR_LIMIT_DB = 0.1;
constexpr double DISTURBED_LIMIT_POINTS = 1.0;
constexpr double SIZE_LIMIT_PERCENT = 0.5;

// A stretch of a recording: from start on, until the item holds its length.
struct piece {
    const char* path;
    double start;
};

// How to make an item; the corpus is described in the parent and each child
// makes only the item it measures.
struct item_spec {
    std::string name;
    int kind;  // a signal_kind; -1 for recordings
    uint32_t seed;
    double seconds;
    std::vector<piece> pieces;  // read in turn, each to its end or the item's
};

item_spec recording(const char* name, double seconds, std::vector<piece> pieces) {
    return {name, -1, 0, seconds, std::move(pieces)};
}

std::vector<item_spec> make_corpus(bool short_items) {
    std::vector<item_spec> corpus;
    const char* synthetic[5] = {"tone 1/1.5 kHz (synthetic)", "pink noise (synthetic)",
                                "castanet-like clicks (synthetic)",
                                "chord + wideband noise (synthetic)", "music-like mix (synthetic)"};
    // 44.1 kHz stereo, from fixed seeds.
    for (int k = 0; k < 5; ++k)
        corpus.push_back({synthetic[k],
                          SIGNAL_SOFT_SINE + k,
                          static_cast<uint32_t>(1000 + k),
                          short_items ? 8 : LONG_SECONDS,
                          {}});
    const char* awakening = "/usr/share/games/singularity/music/Awakening.ogg";
    const char* laboratory = "/usr/share/hyperrogue/music/hr3-laboratory.ogg";
    const char* crossroads = "/usr/share/hyperrogue/music/hr3-crossroads.ogg";
    const char* hunting = "/usr/share/hyperrogue/music/hr-domina-hunting.ogg";
    const char* mountain = "/usr/share/hyperrogue/music/hr-domina-mountain.ogg";
    if (short_items) {
        corpus.push_back(
            recording("Awakening 1:00-1:20 (singularity, orchestral)", 20, {{awakening, 60}}));
        corpus.push_back(
            recording("hr3-laboratory 0:30-0:50 (hyperrogue, electronic)", 20, {{laboratory, 30}}));
        corpus.push_back(
            recording("hr-domina-hunting 0:10-0:30 (hyperrogue, percussive)", 20, {{hunting, 10}}));
        return corpus;
    }
    // hr3-laboratory lasts 1:37 and hr-domina-hunting 1:10: each is followed
    // by the start of another track of the same package.
    corpus.push_back(recording("Awakening 1:00-3:00 (singularity, orchestral)", LONG_SECONDS,
                               {{awakening, 60}}));
    corpus.push_back(recording("hr3-laboratory, hr3-crossroads to 0:23 (hyperrogue, electronic)",
                               LONG_SECONDS, {{laboratory, 0}, {crossroads, 0}}));
    corpus.push_back(
        recording("hr-domina-hunting, hr-domina-mountain to 0:50 (hyperrogue, percussive)",
                  LONG_SECONDS, {{hunting, 0}, {mountain, 0}}));
    return corpus;
}

// The item's samples; false when a recording is unreadable or too short.
bool make_item(const item_spec& spec, pcm_signal* pcm) {
    if (spec.kind >= 0) {
        *pcm = make_signal(static_cast<signal_kind>(spec.kind), 2, 44100, spec.seconds, spec.seed);
        return true;
    }
    pcm->rate = 0;
    pcm->samples.clear();
    for (const piece& p : spec.pieces)
        if (!append_ogg(p.path, p.start, spec.seconds, pcm)) return false;
    return pcm->rate > 0 &&
           pcm->samples.size() == static_cast<size_t>(spec.seconds * pcm->rate) * 2;
}

// Encodes through the library with the options of one setting; no header
// frame, so that the decoded audio starts at the first audio frame.
bool encode(const std::vector<std::string>& options, const pcm_signal& in,
            std::vector<uint8_t>* stream, int* out_rate) {
    virn_config* cfg = virn_create();
    if (!cfg) return false;
    bool ok = apply_program_options(cfg, options);
    virn_set_input_rate(cfg, in.rate);
    virn_set_channel_count(cfg, in.channels);
    virn_set_sample_count(cfg, static_cast<uint32_t>(in.frames()));
    virn_set_write_info_tag(cfg, 0);
    ok = ok && virn_resolve_params(cfg) >= 0;
    if (ok) *out_rate = virn_get_output_rate(cfg);
    ok = ok && encode_pcm(cfg, in, 1152, stream);
    virn_destroy(cfg);
    return ok;
}

// libmad's decode of the stream, per channel, +-1 scale; false on an error.
bool decode(const std::vector<uint8_t>& stream, std::vector<double> pcm[2]) {
#ifdef VIRN_BENCH_HAVE_MAD
    return mad_decode_exact(stream, pcm).errors == 0;
#else
    (void)stream;
    (void)pcm;
    return false;
#endif
}

// Forward transform in place, without scaling. The length must be a power of two, because the
// passes double len until it reaches n.
void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    // Puts the input in bit-reversed order: j counts upwards with its bits mirrored, for n = 8 as
    // 4, 2, 6, 1 and so on. Testing i < j swaps a pair once; without it the second visit would
    // undo the swap.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * PI / static_cast<double>(len);
        const std::complex<double> wl(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                // Both inputs are saved before either is overwritten, since the sum and the
                // difference go back to the same two places.
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// Maps frequency to the Bark scale, rising steadily: 1000 Hz gives 8.45 + 0.06, about 8.5 Bark.
double bark(double hz) {
    return 13.0 * std::atan(0.00076 * hz) + 3.5 * std::atan((hz / 7500.0) * (hz / 7500.0));
}

// Threshold in quiet, dB SPL.
double quiet_db(double hz) {
    // Held at 20 Hz or more, because the power term grows without limit towards 0 Hz. The curve is
    // lowest near 3.3 kHz, at about -5 dB.
    double k = std::max(hz, 20.0) / 1000.0;
    return 3.64 * std::pow(k, -0.8) - 6.5 * std::exp(-0.6 * (k - 3.3) * (k - 3.3)) +
           1e-3 * k * k * k * k;
}

// Spreading in dB at dz Bark above the masker.
double spread_db(double dz) {
    // The shift of 0.474 puts the peak, about 0 dB, at dz = 0. Far from it the level falls by 10
    // dB per Bark above the masker and by 25 dB per Bark below, so masking reaches further
    // upwards.
    double x = dz + 0.474;
    return 15.81 + 7.5 * x - 17.5 * std::sqrt(1.0 + x * x);
}

// One-Bark bands of the FFT bins up to TOP_HZ, and the band-to-band spread.
struct masking_model {
    // Holds one entry more than there are bands; the last one closes the top band.
    std::vector<int> first_bin;  // band b is bins [first_bin[b], first_bin[b + 1])
    std::vector<double> center_bark;
    std::vector<double> quiet_power;  // threshold in quiet per band, in FFT power units
    // spread[b][k] is the share of band k's energy that counts towards masking in band b, as a
    // power factor and not in dB.
    std::vector<std::vector<double>> spread;
    std::vector<double> window;
};

masking_model make_model(int rate) {
    masking_model m;
    m.window.resize(FFT_SIZE);
    double window_power = 0;
    for (int i = 0; i < FFT_SIZE; ++i) {
        // A Hann window sampled at half steps, which makes it symmetric. Its squares sum to 3/8 of
        // the length, 768 here, so full_scale below comes to 2048 * 768 / 4 = 393,216.
        m.window[i] = 0.5 - 0.5 * std::cos(2 * PI * (i + 0.5) / FFT_SIZE);
        window_power += m.window[i] * m.window[i];
    }
    // One-sided power of a full-scale sine: FFT_SIZE * sum(w^2) / 4 = 92 dB SPL.
    const double full_scale = FFT_SIZE * window_power / 4.0;
    const double bin_hz = static_cast<double>(rate) / FFT_SIZE;
    // At 44.1 kHz a bin is 21.53 Hz wide, so 15.5 kHz falls in bin 719, which is the exclusive
    // end. At low rates the limit is half the transform length.
    const int top_bin = std::min(FFT_SIZE / 2, static_cast<int>(TOP_HZ / bin_hz));
    // Starts at bin 1, so a constant offset in the signal does not enter any band. A new band
    // begins where the Bark value passes a whole number.
    m.first_bin.push_back(1);
    for (int k = 2; k < top_bin; ++k)
        if (std::floor(bark(k * bin_hz)) > std::floor(bark((k - 1) * bin_hz)))
            m.first_bin.push_back(k);
    m.first_bin.push_back(top_bin);
    const size_t bands = m.first_bin.size() - 1;
    for (size_t b = 0; b < bands; ++b) {
        double lo = m.first_bin[b] * bin_hz, hi = (m.first_bin[b + 1] - 1) * bin_hz;
        m.center_bark.push_back(0.5 * (bark(lo) + bark(hi)));
        // Takes the lowest threshold of the band's bins, so the most sensitive frequency in it
        // decides.
        double quiet = 1e9;
        for (int k = m.first_bin[b]; k < m.first_bin[b + 1]; ++k)
            quiet = std::min(quiet, quiet_db(k * bin_hz));
        // Turns dB SPL into the power units of the transform, with 92 dB at full_scale. A
        // threshold of 2 dB lies 90 dB lower and gives about 0.00039.
        m.quiet_power.push_back(full_scale * std::pow(10.0, (quiet - 92.0) / 10.0));
    }
    m.spread.assign(bands, std::vector<double>(bands));
    for (size_t b = 0; b < bands; ++b)
        for (size_t k = 0; k < bands; ++k)
            m.spread[b][k] = std::pow(10.0, spread_db(m.center_bark[b] - m.center_bark[k]) / 10.0);
    return m;
}

// Keeps plain sums and turns them into dB only on request. Figures in dB could not be added up
// over items.
struct measures {
    double signal = 0, noise = 0;  // sums of squares
    double nmr_sum = 0;            // sum over frames x channels x bands of noise / mask
    long nmr_count = 0;
    long frames = 0, disturbed = 0;
    // Pools the sums, so the corpus line weights items by their length and, for the SNR, by their
    // energy. It is not the mean of the printed lines.
    void add(const measures& o) {
        signal += o.signal;
        noise += o.noise;
        nmr_sum += o.nmr_sum;
        nmr_count += o.nmr_count;
        frames += o.frames;
        disturbed += o.disturbed;
    }
    // The floor keeps a decode that is equal to its input from dividing by zero.
    double snr_db() const { return 10 * std::log10(signal / std::max(noise, 1e-30)); }
    double nmr_db() const { return 10 * std::log10(nmr_sum / std::max<long>(nmr_count, 1)); }
    double disturbed_percent() const { return 100.0 * disturbed / std::max<long>(frames, 1); }
};

// The whole item, and its analysis frames split by whether their centre lies
// within 25 ms of a segment join (the SNR sums are the whole item's only).
struct item_measures {
    measures all, joins, elsewhere;
};

// segment: the samples of a segment at the output rate. The first frame of
// segment k codes the input from k * segment - 576 on (576: the encoder's
// delay); the joins are there.
item_measures compare(const pcm_signal& in, const std::vector<double> decoded[2], long segment) {
    item_measures r;
    const masking_model m = make_model(in.rate);
    const size_t n = in.frames();
    const size_t bands = m.first_bin.size() - 1;
    const long near = in.rate / 40;
    auto input = [&](int c, size_t i) { return in.samples[i * 2 + c] / 32768.0; };
    auto output = [&](int c, size_t i) {
        size_t j = i + DELAY;
        return j < decoded[c].size() ? decoded[c][j] : 0.0;
    };
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < n; ++i) {
            double x = input(c, i), e = x - output(c, i);
            r.all.signal += x * x;
            r.all.noise += e * e;
        }
    std::vector<std::complex<double>> xs(FFT_SIZE), es(FFT_SIZE);
    std::vector<double> energy(bands), noise(bands);
    for (size_t start = 0; start + FFT_SIZE <= n; start += HOP) {
        measures frame;
        bool disturbed = false;
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < FFT_SIZE; ++i) {
                double x = input(c, start + i);
                xs[i] = m.window[i] * x;
                es[i] = m.window[i] * (x - output(c, start + i));
            }
            fft(xs);
            fft(es);
            // Spectral flatness of the frame: 0 dB noise-like, -60 dB tonal.
            double log_sum = 0, sum = 0;
            int bins = 0;
            for (size_t b = 0; b < bands; ++b) {
                energy[b] = noise[b] = 0;
                for (int k = m.first_bin[b]; k < m.first_bin[b + 1]; ++k) {
                    double p = std::norm(xs[k]);
                    energy[b] += p;
                    noise[b] += std::norm(es[k]);
                    log_sum += std::log10(p + 1e-20);
                    sum += p;
                    ++bins;
                }
            }
            double flatness_db = 10 * (log_sum / bins - std::log10(sum / bins + 1e-20));
            double tonality = std::min(flatness_db / -60.0, 1.0);
            for (size_t b = 0; b < bands; ++b) {
                double spread = 0;
                for (size_t k = 0; k < bands; ++k) spread += energy[k] * m.spread[b][k];
                double offset_db = tonality * (14.5 + m.center_bark[b]) + (1 - tonality) * 5.5;
                double mask = std::max(spread * std::pow(10.0, -offset_db / 10.0),
                                       m.quiet_power[b] * (m.first_bin[b + 1] - m.first_bin[b]));
                double ratio = noise[b] / mask;
                frame.nmr_sum += ratio;
                ++frame.nmr_count;
                if (10 * std::log10(ratio + 1e-30) > DISTURBED_DB) disturbed = true;
            }
        }
        frame.frames = 1;
        frame.disturbed = disturbed;
        r.all.add(frame);
        // The nearest join to the frame's centre.
        const long centre = static_cast<long>(start) + FFT_SIZE / 2 + 576;
        const long k = std::max(1L, (centre + segment / 2) / segment);
        const bool at_join = std::labs(centre - k * segment) <= near;
        (at_join ? r.joins : r.elsewhere).add(frame);
    }
    return r;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

enum job_status {
    JOB_DONE,
    JOB_UNREADABLE,
    JOB_ENCODING_FAILED,
    JOB_RESAMPLED,
    JOB_DECODING_FAILED,
    JOB_LOST,  // the child process ended without a result
};

// One encode of one item at one setting; threads 0 keeps the setting's own.
struct job {
    size_t item, setting;
    int threads;
};

// What a job gives; plain data, as a child hands it through a pipe.
struct job_result {
    job_status status = JOB_LOST;
    int out_rate = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    item_measures measured;
};

job_result run_job(const item_spec& spec, std::vector<std::string> options, int threads) {
    job_result r;
    pcm_signal pcm;
    if (!make_item(spec, &pcm)) {
        r.status = JOB_UNREADABLE;
        return r;
    }
    r.seconds = static_cast<double>(pcm.frames()) / pcm.rate;
    if (threads > 0) options.insert(options.end(), {"--threads", std::to_string(threads)});
    std::vector<uint8_t> stream;
    if (!encode(options, pcm, &stream, &r.out_rate)) {
        r.status = JOB_ENCODING_FAILED;
        return r;
    }
    r.bytes = stream.size();
    if (r.out_rate != pcm.rate) {
        r.status = JOB_RESAMPLED;
        return r;
    }
    std::vector<double> decoded[2];
    if (!decode(stream, decoded)) {
        r.status = JOB_DECODING_FAILED;
        return r;
    }
    std::vector<uint8_t>().swap(stream);
    const long frame_samples = r.out_rate >= 32000 ? 1152 : 576;
    r.measured = compare(pcm, decoded, virn::SEGMENT_FRAMES * frame_samples);
    r.status = JOB_DONE;
    return r;
}

// Runs every job, up to parallel at once, each in a child process of its own
// (in this process when parallel is 1 or a child cannot be started), and
// gives their results in the jobs' order.
std::vector<job_result> run_jobs(const std::vector<job>& jobs, const std::vector<item_spec>& corpus,
                                 const std::vector<std::vector<std::string>>& settings,
                                 size_t parallel) {
    std::vector<job_result> results(jobs.size());
    auto here = [&](size_t j) {
        results[j] = run_job(corpus[jobs[j].item], settings[jobs[j].setting], jobs[j].threads);
    };
    const bool progress = isatty(2);
    struct child {
        pid_t pid;
        int fd;
        size_t job;
    };
    std::vector<child> running;
    size_t next = 0, done = 0;
    std::fflush(stdout);
    std::fflush(stderr);
    while (done < jobs.size()) {
        while (next < jobs.size() && running.size() < parallel) {
            const size_t j = next++;
            int fds[2];
            pid_t pid = -1;
            if (parallel > 1 && pipe(fds) == 0) {
                pid = fork();
                if (pid < 0) {
                    close(fds[0]);
                    close(fds[1]);
                }
            }
            if (pid == 0) {
                close(fds[0]);
                here(j);
                const ssize_t w = write(fds[1], &results[j], sizeof results[j]);
                _exit(w == static_cast<ssize_t>(sizeof results[j]) ? 0 : 1);
            }
            if (pid < 0) {
                here(j);
                ++done;
            } else {
                close(fds[1]);
                running.push_back({pid, fds[0], j});
            }
        }
        if (!running.empty()) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, 0);
            if (pid < 0 && errno == EINTR) continue;
            auto c = std::find_if(running.begin(), running.end(),
                                  [&](const child& r) { return r.pid == pid || pid < 0; });
            if (c == running.end()) continue;
            job_result& r = results[c->job];
            // A result under PIPE_BUF bytes is written at once, before the
            // child ends, so it waits in the pipe.
            if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
                read(c->fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
                r = job_result();
            close(c->fd);
            running.erase(c);
            ++done;
        }
        if (progress) std::fprintf(stderr, "\r%zu of %zu encodes", done, jobs.size());
    }
    if (progress) std::fprintf(stderr, "\r%*s\r", 40, "");
    return results;
}

// The row's text for a job that gave no measures; null for a measured one.
const char* failure_text(const job_result& r) {
    switch (r.status) {
        case JOB_DONE:
            return nullptr;
        case JOB_UNREADABLE:
            return "unreadable or too short: not measured";
        case JOB_ENCODING_FAILED:
            return "encoding failed";
        case JOB_RESAMPLED:
            return "resampled: not compared";
        case JOB_DECODING_FAILED:
            return "libmad reported an error";
        case JOB_LOST:
            break;
    }
    return "the measuring process failed";
}

// A skipped item is not a failure of the setting; the others are.
bool failed(const job_result& r) {
    return r.status != JOB_DONE && r.status != JOB_RESAMPLED && r.status != JOB_UNREADABLE;
}

// Prints the row of an item that gave no measures; false for a measured one.
bool print_unmeasured(const std::string& name, int width, const job_result& r) {
    const char* text = failure_text(r);
    if (!text) return false;
    if (r.status == JOB_RESAMPLED)
        std::printf("%-*s resampled to %d Hz: not compared\n", width, name.c_str(), r.out_rate);
    else
        std::printf("%-*s %s\n", width, name.c_str(), text);
    return true;
}

int print_setting(const std::string& label, const std::vector<item_spec>& corpus,
                  const std::vector<job_result>& results, int width) {
    std::printf("\nsetting: %s\n", label.c_str());
    std::printf("%-*s %8s %8s %10s %8s\n", width, "item", "SNR dB", "NMR dB", "disturbed",
                "kbit/s");
    measures total;
    int status = 0;
    for (size_t i = 0; i < corpus.size(); ++i) {
        const job_result& r = results[i];
        if (print_unmeasured(corpus[i].name, width, r)) {
            status |= failed(r);
            continue;
        }
        const measures& m = r.measured.all;
        total.add(m);
        std::printf("%-*s %8.2f %8.2f %9.1f%% %8.1f\n", width, corpus[i].name.c_str(), m.snr_db(),
                    m.nmr_db(), m.disturbed_percent(), 8.0 * r.bytes / r.seconds / 1000.0);
    }
    if (total.frames == 0)
        std::printf("%-*s no item measured\n", width, "corpus");
    else
        std::printf("%-*s %8.2f %8.2f %9.1f%%\n", width, "corpus", total.snr_db(), total.nmr_db(),
                    total.disturbed_percent());
    return status;
}

// One row of the comparison of 1 thread (a) against several (b).
void print_comparison_row(const char* name, int width, const measures& a, const measures& b,
                          uint64_t bytes_a, uint64_t bytes_b) {
    const double nmr = b.nmr_db() - a.nmr_db();
    const double disturbed = b.disturbed_percent() - a.disturbed_percent();
    const double size = 100.0 * (static_cast<double>(bytes_b) - static_cast<double>(bytes_a)) /
                        static_cast<double>(std::max<uint64_t>(bytes_a, 1));
    std::string over;
    if (std::fabs(nmr) > NMR_LIMIT_DB) over += " NMR";
    if (std::fabs(disturbed) > DISTURBED_LIMIT_POINTS) over += " disturbed";
    if (size > SIZE_LIMIT_PERCENT) over += " size";
    std::printf("%-*s %7.2f %7.2f %+6.2f %6.1f%% %6.1f%% %+6.1f %10llu %10llu %+7.2f%%%s\n", width,
                name, a.nmr_db(), b.nmr_db(), nmr, a.disturbed_percent(), b.disturbed_percent(),
                disturbed, static_cast<unsigned long long>(bytes_a),
                static_cast<unsigned long long>(bytes_b), size, over.c_str());
}

// The same split between the frames at segment joins and the others.
void print_joins_row(const char* name, int width, const item_measures& a, const item_measures& b) {
    const double nmr_joins = b.joins.nmr_db() - a.joins.nmr_db();
    const double nmr_else = b.elsewhere.nmr_db() - a.elsewhere.nmr_db();
    const double dist_joins = b.joins.disturbed_percent() - a.joins.disturbed_percent();
    const double dist_else = b.elsewhere.disturbed_percent() - a.elsewhere.disturbed_percent();
    const bool worse =
        nmr_joins - nmr_else > NMR_LIMIT_DB || dist_joins - dist_else > DISTURBED_LIMIT_POINTS;
    std::printf("%-*s %7.2f %7.2f %+6.2f %+6.2f %6.1f%% %6.1f%% %+6.1f %+6.1f %6ld%s\n", width,
                name, a.joins.nmr_db(), b.joins.nmr_db(), nmr_joins, nmr_else,
                a.joins.disturbed_percent(), b.joins.disturbed_percent(), dist_joins, dist_else,
                b.joins.frames, worse ? " joins" : "");
}

// results: the items at 1 thread, then at n threads.
int print_comparison(const std::string& label, int n, const std::vector<item_spec>& corpus,
                     const std::vector<job_result>& results, int width) {
    const size_t items = corpus.size();
    const std::string at_n = std::to_string(n);
    std::printf("\nsetting: %s, 1 thread against %d\n", label.c_str(), n);
    std::printf("%-*s %7s %7s %6s %7s %7s %6s %10s %10s %8s %s\n", width, "item", "NMR 1",
                ("NMR " + at_n).c_str(), "diff", "dist 1", ("dist " + at_n).c_str(), "diff",
                "bytes 1", ("bytes " + at_n).c_str(), "size", "over limits");
    item_measures total_a, total_b;
    uint64_t bytes_a = 0, bytes_b = 0;
    int status = 0;
    std::vector<size_t> measured;
    for (size_t i = 0; i < items; ++i) {
        const job_result& a = results[i];
        const job_result& b = results[items + i];
        if (print_unmeasured(corpus[i].name, width, failure_text(a) ? a : b)) {
            status |= failed(a) || failed(b);
            continue;
        }
        measured.push_back(i);
        for (auto [to, from] : {std::make_pair(&total_a, &a), std::make_pair(&total_b, &b)}) {
            to->all.add(from->measured.all);
            to->joins.add(from->measured.joins);
            to->elsewhere.add(from->measured.elsewhere);
        }
        bytes_a += a.bytes;
        bytes_b += b.bytes;
        print_comparison_row(corpus[i].name.c_str(), width, a.measured.all, b.measured.all, a.bytes,
                             b.bytes);
    }
    if (measured.empty()) {
        std::printf("%-*s no item measured\n", width, "corpus");
        return status;
    }
    print_comparison_row("corpus", width, total_a.all, total_b.all, bytes_a, bytes_b);
    std::printf("\nframes centred within 25 ms of a segment join, against the others\n");
    std::printf("%-*s %7s %7s %6s %6s %7s %7s %6s %6s %6s\n", width, "item", "join 1",
                ("join " + at_n).c_str(), "diff", "else", "dist 1", ("dist " + at_n).c_str(),
                "diff", "else", "frames");
    for (size_t i : measured)
        print_joins_row(corpus[i].name.c_str(), width, results[i].measured,
                        results[items + i].measured);
    print_joins_row("corpus", width, total_a, total_b);
    return status;
}

const char USAGE[] =
    "usage: bench_quality [--short-corpus] [--jobs J] [--compare-threads N]\n"
    "                     [OPTIONS... [, OPTIONS...]...]\n"
    "  OPTIONS              one setting, as on virn's command line; a lone ','\n"
    "                       separates settings (default: -b 128, -V 2, -V 5)\n"
    "  --compare-threads N  every setting at 1 thread and at N: NMR, disturbed\n"
    "                       share and stream size, their differences, and what\n"
    "                       is over the limits; the same at segment joins\n"
    "  --short-corpus       the 8 s generated items and 20 s excerpts instead\n"
    "                       of 2 minutes each\n"
    "  --jobs J             encodes at once, each in a process of its own\n"
    "                       (default: the usable processors, at most 6)\n";

int usage_error(const char* what, const std::string& argument) {
    std::fprintf(stderr, "bench_quality: %s: %s\n%s", what, argument.c_str(), USAGE);
    return 2;
}

// A whole number in [low, high] from text, or -1.
int count_argument(const char* text, int low, int high) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > high) return -1;
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
    bool short_items = false;
    int compare_threads = 0;
    cpu_set_t usable;
    size_t parallel = 1;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0)
        parallel = static_cast<size_t>(std::max(1, std::min(6, CPU_COUNT(&usable))));
    std::vector<std::vector<std::string>> settings;
    std::vector<std::string> setting;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--short-corpus") {
            short_items = true;
        } else if (a == "--jobs" || a == "--compare-threads") {
            if (i + 1 == argc) return usage_error("a count must follow", a);
            const int v = count_argument(argv[++i], a == "--jobs" ? 1 : 2, 256);
            if (v < 0)
                return usage_error(a == "--jobs" ? "not a count from 1 to 256"
                                                 : "not a thread count from 2 to 256",
                                   argv[i]);
            if (a == "--jobs")
                parallel = static_cast<size_t>(v);
            else
                compare_threads = v;
        } else if (a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == ",") {
            if (setting.empty()) return usage_error("a setting without options", a);
            settings.push_back(setting);
            setting.clear();
        } else {
            setting.push_back(a);
        }
    }
    if (!setting.empty())
        settings.push_back(setting);
    else if (!settings.empty())
        return usage_error("a setting without options", ",");
    if (settings.empty()) settings = {{"-b", "128"}, {"-V", "2"}, {"-V", "5"}};
    // A usage error of a setting is told once, by the option parser, rather
    // than by every encode.
    for (const std::vector<std::string>& s : settings) {
        virn_config* cfg = virn_create();
        const bool ok = cfg && apply_program_options(cfg, s);
        virn_destroy(cfg);
        if (!ok) return usage_error("not a setting", joined(s));
    }
#ifndef VIRN_BENCH_HAVE_MAD
    std::fprintf(stderr, "bench_quality: built without libmad, nothing to decode with\n");
    return 1;
#endif
    std::vector<item_spec> corpus;
    std::vector<std::string> notes;
    int width = 54;
    for (const item_spec& spec : make_corpus(short_items)) {
        auto absent = std::find_if(spec.pieces.begin(), spec.pieces.end(),
                                   [](const piece& p) { return access(p.path, R_OK) != 0; });
        if (absent != spec.pieces.end()) {
            notes.push_back(std::string("skipped (absent or unreadable): ") + absent->path);
            continue;
        }
        corpus.push_back(spec);
        width = std::max(width, static_cast<int>(spec.name.size()));
    }
    std::printf(
        "quality: %zu items; masking model of this benchmark (Bark spreading, threshold in "
        "quiet), bands up to %.1f kHz\n",
        corpus.size(), TOP_HZ / 1000);
    for (const std::string& n : notes) std::printf("note: %s\n", n.c_str());
    // Every setting's items in turn; with a comparison, at 1 thread and then at n.
    const int runs = compare_threads ? 2 : 1;
    std::vector<job> jobs;
    for (size_t s = 0; s < settings.size(); ++s)
        for (int run = 0; run < runs; ++run)
            for (size_t i = 0; i < corpus.size(); ++i)
                jobs.push_back({i, s, compare_threads ? (run ? compare_threads : 1) : 0});
    const std::vector<job_result> results = run_jobs(jobs, corpus, settings, parallel);
    int status = 0;
    for (size_t s = 0; s < settings.size(); ++s) {
        const std::vector<job_result> of_setting(
            results.begin() + static_cast<long>(s * runs * corpus.size()),
            results.begin() + static_cast<long>((s + 1) * runs * corpus.size()));
        status |= compare_threads ? print_comparison(joined(settings[s]), compare_threads, corpus,
                                                     of_setting, width)
                                  : print_setting(joined(settings[s]), corpus, of_setting, width);
    }
    return status;
}
