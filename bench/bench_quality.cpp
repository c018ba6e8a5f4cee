// SPDX-License-Identifier: BSD-2-Clause
// Coding quality over a small corpus: every item is encoded through the
// library (configured as the program's options would), decoded by libmad,
// aligned by the known delays (encoder 576 + decoder 529 samples) and
// compared with its input. Per item and over the corpus it prints:
//   SNR        signal-to-noise ratio of the decoded audio, dB;
//   NMR        total noise-to-mask ratio: the mean over frames, channels and
//              bands of noise / masking threshold, in dB;
//   disturbed  share of frames in which some band's noise exceeds its
//              masking threshold by more than 1.5 dB.
// The masking threshold is this benchmark's own: band energies on a Bark
// scale, spread by a Bark-domain spreading function, lowered by an offset
// between tone-masking-noise (14.5 + z dB) and noise-masking-noise (5.5 dB)
// weighted by the frame's spectral flatness, and held above the threshold in
// quiet (full-scale sine = 92 dB SPL, a loud listening level). Bands above 15.5 kHz are left out,
// as every setting measured here low-passes near there.
//
//   bench_quality                  -b 128, -V 2 and -V 5
//   bench_quality OPTIONS...       one setting, as on the command line
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mad_decode.h"
#include "options.h"
#include "virn.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int FFT_SIZE = 2048;
constexpr int HOP = 1024;
constexpr int DELAY = 576 + 529;
constexpr double TOP_HZ = 15500.0;
constexpr double DISTURBED_DB = 1.5;

struct item {
    std::string name;
    pcm_signal pcm;
};

std::vector<item> make_corpus(std::vector<std::string>* notes) {
    std::vector<item> corpus;
    const char* synthetic[5] = {"tone 1/1.5 kHz (synthetic)", "pink noise (synthetic)",
                                "castanet-like clicks (synthetic)",
                                "chord + wideband noise (synthetic)", "music-like mix (synthetic)"};
    // 8 s at 44.1 kHz stereo each, from fixed seeds.
    for (int k = 0; k < 5; ++k)
        corpus.push_back(
            {synthetic[k], make_signal(static_cast<signal_kind>(SIGNAL_SOFT_SINE + k), 2, 44100, 8,
                                       1000 + k)});
    struct excerpt {
        const char* label;
        const char* path;
        double start;
    };
    const excerpt excerpts[] = {
        {"Awakening 1:00-1:20 (singularity, orchestral)",
         "/usr/share/games/singularity/music/Awakening.ogg", 60},
        {"hr3-laboratory 0:30-0:50 (hyperrogue, electronic)",
         "/usr/share/hyperrogue/music/hr3-laboratory.ogg", 30},
        {"hr-domina-hunting 0:10-0:30 (hyperrogue, percussive)",
         "/usr/share/hyperrogue/music/hr-domina-hunting.ogg", 10},
    };
    for (const excerpt& e : excerpts) {
        item it{e.label, {}};
        if (read_ogg_excerpt(e.path, e.start, 20, &it.pcm))
            corpus.push_back(it);
        else
            notes->push_back(std::string("skipped (absent or unreadable): ") + e.path);
    }
    return corpus;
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

void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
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
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

double bark(double hz) {
    return 13.0 * std::atan(0.00076 * hz) + 3.5 * std::atan((hz / 7500.0) * (hz / 7500.0));
}

// Threshold in quiet, dB SPL.
double quiet_db(double hz) {
    double k = std::max(hz, 20.0) / 1000.0;
    return 3.64 * std::pow(k, -0.8) - 6.5 * std::exp(-0.6 * (k - 3.3) * (k - 3.3)) +
           1e-3 * k * k * k * k;
}

// Spreading in dB at dz Bark above the masker.
double spread_db(double dz) {
    double x = dz + 0.474;
    return 15.81 + 7.5 * x - 17.5 * std::sqrt(1.0 + x * x);
}

// One-Bark bands of the FFT bins up to TOP_HZ, and the band-to-band spread.
struct masking_model {
    std::vector<int> first_bin;  // band b is bins [first_bin[b], first_bin[b + 1])
    std::vector<double> center_bark;
    std::vector<double> quiet_power;  // threshold in quiet per band, in FFT power units
    std::vector<std::vector<double>> spread;
    std::vector<double> window;
};

masking_model make_model(int rate) {
    masking_model m;
    m.window.resize(FFT_SIZE);
    double window_power = 0;
    for (int i = 0; i < FFT_SIZE; ++i) {
        m.window[i] = 0.5 - 0.5 * std::cos(2 * PI * (i + 0.5) / FFT_SIZE);
        window_power += m.window[i] * m.window[i];
    }
    // One-sided power of a full-scale sine: FFT_SIZE * sum(w^2) / 4 = 92 dB SPL.
    const double full_scale = FFT_SIZE * window_power / 4.0;
    const double bin_hz = static_cast<double>(rate) / FFT_SIZE;
    const int top_bin = std::min(FFT_SIZE / 2, static_cast<int>(TOP_HZ / bin_hz));
    m.first_bin.push_back(1);
    for (int k = 2; k < top_bin; ++k)
        if (std::floor(bark(k * bin_hz)) > std::floor(bark((k - 1) * bin_hz)))
            m.first_bin.push_back(k);
    m.first_bin.push_back(top_bin);
    const size_t bands = m.first_bin.size() - 1;
    for (size_t b = 0; b < bands; ++b) {
        double lo = m.first_bin[b] * bin_hz, hi = (m.first_bin[b + 1] - 1) * bin_hz;
        m.center_bark.push_back(0.5 * (bark(lo) + bark(hi)));
        double quiet = 1e9;
        for (int k = m.first_bin[b]; k < m.first_bin[b + 1]; ++k)
            quiet = std::min(quiet, quiet_db(k * bin_hz));
        m.quiet_power.push_back(full_scale * std::pow(10.0, (quiet - 92.0) / 10.0));
    }
    m.spread.assign(bands, std::vector<double>(bands));
    for (size_t b = 0; b < bands; ++b)
        for (size_t k = 0; k < bands; ++k)
            m.spread[b][k] = std::pow(10.0, spread_db(m.center_bark[b] - m.center_bark[k]) / 10.0);
    return m;
}

struct measures {
    double signal = 0, noise = 0;  // sums of squares
    double nmr_sum = 0;            // sum over frames x channels x bands of noise / mask
    long nmr_count = 0;
    long frames = 0, disturbed = 0;
    void add(const measures& o) {
        signal += o.signal;
        noise += o.noise;
        nmr_sum += o.nmr_sum;
        nmr_count += o.nmr_count;
        frames += o.frames;
        disturbed += o.disturbed;
    }
    double snr_db() const { return 10 * std::log10(signal / std::max(noise, 1e-30)); }
    double nmr_db() const { return 10 * std::log10(nmr_sum / std::max<long>(nmr_count, 1)); }
    double disturbed_percent() const { return 100.0 * disturbed / std::max<long>(frames, 1); }
};

measures compare(const pcm_signal& in, const std::vector<double> decoded[2]) {
    measures r;
    const masking_model m = make_model(in.rate);
    const size_t n = in.frames();
    const size_t bands = m.first_bin.size() - 1;
    auto input = [&](int c, size_t i) { return in.samples[i * 2 + c] / 32768.0; };
    auto output = [&](int c, size_t i) {
        size_t j = i + DELAY;
        return j < decoded[c].size() ? decoded[c][j] : 0.0;
    };
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < n; ++i) {
            double x = input(c, i), e = x - output(c, i);
            r.signal += x * x;
            r.noise += e * e;
        }
    std::vector<std::complex<double>> xs(FFT_SIZE), es(FFT_SIZE);
    std::vector<double> energy(bands), noise(bands);
    for (size_t start = 0; start + FFT_SIZE <= n; start += HOP) {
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
                r.nmr_sum += ratio;
                ++r.nmr_count;
                if (10 * std::log10(ratio + 1e-30) > DISTURBED_DB) disturbed = true;
            }
        }
        ++r.frames;
        if (disturbed) ++r.disturbed;
    }
    return r;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

int run_setting(const std::vector<std::string>& options, const std::vector<item>& corpus) {
    std::printf("\nsetting: %s\n", joined(options).c_str());
    std::printf("%-54s %8s %8s %10s %8s\n", "item", "SNR dB", "NMR dB", "disturbed", "kbit/s");
    measures total;
    int status = 0;
    for (const item& it : corpus) {
        std::vector<uint8_t> stream;
        int out_rate = 0;
        std::vector<double> decoded[2];
        if (!encode(options, it.pcm, &stream, &out_rate)) {
            std::printf("%-54s encoding failed\n", it.name.c_str());
            status = 1;
            continue;
        }
        if (out_rate != it.pcm.rate) {
            std::printf("%-54s resampled to %d Hz: not compared\n", it.name.c_str(), out_rate);
            continue;
        }
        if (!decode(stream, decoded)) {
            std::printf("%-54s libmad reported an error\n", it.name.c_str());
            status = 1;
            continue;
        }
        measures m = compare(it.pcm, decoded);
        total.add(m);
        double kbps =
            8.0 * stream.size() / (static_cast<double>(it.pcm.frames()) / it.pcm.rate) / 1000.0;
        std::printf("%-54s %8.2f %8.2f %9.1f%% %8.1f\n", it.name.c_str(), m.snr_db(), m.nmr_db(),
                    m.disturbed_percent(), kbps);
    }
    std::printf("%-54s %8.2f %8.2f %9.1f%%\n", "corpus", total.snr_db(), total.nmr_db(),
                total.disturbed_percent());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef VIRN_BENCH_HAVE_MAD
    std::fprintf(stderr, "bench_quality: built without libmad, nothing to decode with\n");
    return 1;
#endif
    std::vector<std::string> notes;
    std::vector<item> corpus = make_corpus(&notes);
    std::printf(
        "quality: %zu items; masking model of this benchmark (Bark spreading, threshold in "
        "quiet), bands up to %.1f kHz\n",
        corpus.size(), TOP_HZ / 1000);
    for (const std::string& n : notes) std::printf("note: %s\n", n.c_str());
    std::vector<std::vector<std::string>> settings;
    if (argc > 1)
        settings.push_back(std::vector<std::string>(argv + 1, argv + argc));
    else
        settings = {{"-b", "128"}, {"-V", "2"}, {"-V", "5"}};
    int status = 0;
    for (const auto& s : settings) status |= run_setting(s, corpus);
    return status;
}
