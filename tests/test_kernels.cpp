// SPDX-License-Identifier: BSD-2-Clause
// Every vector kernel against its plain sibling. Each kernel of the registry
// below runs on the paths this build and processor offer: the plain C
// reference where one is callable at run time, the build's baseline (SSE2,
// or plain C in a build of the plain kernels) and AVX2. The baseline is
// compared with the plain reference and AVX2 with the baseline, on inputs
// made from fixed seeds at every length (or case) and alignment of inputs
// and outputs, with canary bytes around every output to catch writes out of
// bounds. A failure names the kernel, both paths, the case, the alignment
// and the seed.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../decoder/decoder.h"
#include "analysis/filterbank.h"
#include "analysis/psy_model.h"
#include "analysis/replaygain.h"
#include "bitstream/tables.h"
#include "cpu.h"
#include "filterbank_stage.h"
#include "huffman_runs.h"
#include "huffman_stage.h"
#include "quantize/huffman.h"
#include "quantize/quantize.h"
#include "quantize_fixture.h"
#include "signals.h"
#include "state.h"

using namespace virn;

namespace {

// ---------------------------------------------------------------- harness

enum kernel_path { PLAIN, BASELINE, WIDE };

const char* path_name(kernel_path p) {
    switch (p) {
        case PLAIN:
            return "plain C";
        case BASELINE:
            return cpu_features_built() & CPU_SSE2 ? "SSE2" : "plain C build";
        case WIDE:
            return "AVX2";
    }
    return "?";
}

bool have_avx2() {
    return (cpu_feature_bits() & CPU_AVX2) != 0;
}

// The processor features a path runs with: the baseline without AVX2.
int features_of(kernel_path p) {
    return p == WIDE ? cpu_feature_bits() : cpu_feature_bits() & ~CPU_AVX2;
}

struct trial {
    int variant;    // a length or a case of the kernel's table
    int offset;     // elements by which outputs lie past a 32-byte boundary, inputs past
                    // the start of their allocation
    int round;      // 0 .. seeds - 1
    uint32_t seed;  // the inputs' random seed
};

// What two paths must agree on, and anything a path did wrong besides.
struct kernel_output {
    std::vector<unsigned char> bytes;
    std::string fault;
};

enum comparison {
    SAME_BYTES,
    SAME_FLOATS,  // equal float values: a zero's sign may differ, which nothing downstream tells
};

struct kernel_entry {
    const char* name;
    int variants;
    std::string (*describe)(int variant);
    int offsets;
    int seeds;
    comparison compare;
    // Runs the kernel on path p; false when the path is not in this build
    // or on this processor.
    bool (*run)(kernel_path p, const trial& t, kernel_output* out);
};

constexpr size_t guard_bytes = 64;
constexpr unsigned char canary = 0xA5;

// count elements at offset elements past a 32-byte boundary, with canary
// bytes filling the guard before and after them. The elements start as
// canary bytes too, so that an element a path leaves unwritten differs from
// one it writes.
template <typename T>
struct guarded {
    std::vector<unsigned char> storage;
    size_t front = 0, count = 0;
    T* at = nullptr;
    guarded() = default;
    guarded(const guarded&) = delete;
    guarded(guarded&&) = default;
    guarded& operator=(guarded&&) = default;
};

template <typename T>
guarded<T> make_guarded(size_t count, int offset) {
    guarded<T> g;
    g.count = count;
    g.storage.assign(32 + guard_bytes + (offset + count) * sizeof(T) + guard_bytes, canary);
    const uintptr_t base = reinterpret_cast<uintptr_t>(g.storage.data()) + guard_bytes;
    g.front = ((base + 31) & ~uintptr_t(31)) - reinterpret_cast<uintptr_t>(g.storage.data()) +
              offset * sizeof(T);
    g.at = reinterpret_cast<T*>(g.storage.data() + g.front);
    return g;
}

// Appends the elements to the output, and a fault for any guard byte changed.
template <typename T>
void take(const guarded<T>& g, const char* what, kernel_output* out) {
    const unsigned char* p = g.storage.data();
    const size_t end = g.front + g.count * sizeof(T);
    for (size_t i = 0; i < g.storage.size(); ++i) {
        if ((i < g.front || i >= end) && p[i] != canary && out->fault.empty()) {
            out->fault = std::string("wrote ") + what + " byte " +
                         std::to_string(static_cast<long>(i) - static_cast<long>(g.front)) +
                         " (of " + std::to_string(end - g.front) + ")";
        }
    }
    out->bytes.insert(out->bytes.end(), p + g.front, p + end);
}

template <typename T>
void take_value(const T& v, kernel_output* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
    out->bytes.insert(out->bytes.end(), p, p + sizeof v);
}

// An input of count elements at offset: a read past either end leaves the
// vector (which the sanitizer build reports).
template <typename T>
struct placed {
    std::vector<T> storage;
    T* at = nullptr;
    // A copy would point into the storage of the original; a move keeps it.
    placed() = default;
    placed(const placed&) = delete;
    placed(placed&&) = default;
    placed& operator=(placed&&) = default;
};

template <typename T>
placed<T> make_placed(size_t count, int offset) {
    placed<T> p;
    p.storage.assign(offset + count, T());
    p.at = p.storage.data() + offset;
    return p;
}

// A value in a case's name, to its last digit.
std::string number(double v) {
    std::ostringstream text;
    text.precision(17);
    text << v;
    return text.str();
}

std::string describe_length(int variant) {
    return std::to_string(variant) + " elements";
}

// The first position at which two outputs differ, or -1.
long first_difference(comparison compare, const std::vector<unsigned char>& a,
                      const std::vector<unsigned char>& b) {
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    if (compare == SAME_FLOATS) {
        for (size_t i = 0; i + sizeof(float) <= a.size(); i += sizeof(float)) {
            float x, y;
            std::memcpy(&x, &a[i], sizeof x);
            std::memcpy(&y, &b[i], sizeof y);
            if (!(x == y || (std::isnan(x) && std::isnan(y)))) return static_cast<long>(i);
        }
        return -1;
    }
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return -1;
}

uint32_t seed_of(int variant, int offset, int round) {
    return 20270104u + 7919u * static_cast<uint32_t>(variant) +
           104729u * static_cast<uint32_t>(offset) + 1299709u * static_cast<uint32_t>(round);
}

// Runs the entry on each pair of paths; the number of pairs compared.
int check_entry(const kernel_entry& k) {
    const kernel_path pairs[2][2] = {{BASELINE, PLAIN}, {WIDE, BASELINE}};
    int compared = 0;
    for (const auto& pair : pairs) {
        bool available = true;
        for (int v = 0; v < k.variants && available; ++v)
            for (int o = 0; o < k.offsets && available; ++o)
                for (int r = 0; r < k.seeds && available; ++r) {
                    const trial t{v, o, r, seed_of(v, o, r)};
                    kernel_output tested, sibling;
                    if (!k.run(pair[0], t, &tested) || !k.run(pair[1], t, &sibling)) {
                        available = false;
                        break;
                    }
                    const std::string where = std::string(k.name) + ", " + path_name(pair[0]) +
                                              " against " + path_name(pair[1]) + ": " +
                                              k.describe(v) + ", offset " + std::to_string(o) +
                                              ", seed " + std::to_string(t.seed);
                    for (const kernel_output* out : {&tested, &sibling}) {
                        if (!out->fault.empty()) {
                            ADD_FAILURE()
                                << where << ": "
                                << (out == &tested ? path_name(pair[0]) : path_name(pair[1])) << " "
                                << out->fault;
                            return compared + 1;
                        }
                    }
                    const long at = first_difference(k.compare, tested.bytes, sibling.bytes);
                    if (at >= 0) {
                        ADD_FAILURE() << where << ": outputs differ at byte " << at << " of "
                                      << sibling.bytes.size() << " (" << tested.bytes.size()
                                      << " from " << path_name(pair[0]) << ")";
                        return compared + 1;
                    }
                }
        if (available) ++compared;
    }
    return compared;
}

// ------------------------------------------------------- encoder analysis

// The filterbank over six frames: block type per granule and channel (one
// type throughout, mixed blocks, or a different choice for each granule and
// channel every frame), channels, granule counts, band limits and signals.
enum block_choice { BLOCKS_0, BLOCKS_1, BLOCKS_2, BLOCKS_3, BLOCKS_MIXED, BLOCKS_VARIED };
enum signal_choice { NOISE, FULL_SCALE, SILENCE, TINY, SPIKES };

struct filterbank_case {
    const char* name;
    int granules, channels;
    block_choice blocks;
    signal_choice signal;
    int lowpass_band, highpass_band;  // bands at or above / at or below are zeroed
    int filter_type;                  // 0 applies the taper gains
};

const filterbank_case filterbank_cases[] = {
    {"normal_stereo", 2, 2, BLOCKS_0, NOISE, 32, -1, 1},
    {"start_stereo", 2, 2, BLOCKS_1, NOISE, 32, -1, 1},
    {"short_stereo", 2, 2, BLOCKS_2, NOISE, 32, -1, 1},
    {"stop_stereo", 2, 2, BLOCKS_3, NOISE, 32, -1, 1},
    {"mixed_stereo", 2, 2, BLOCKS_MIXED, NOISE, 32, -1, 1},
    {"varied_stereo", 2, 2, BLOCKS_VARIED, NOISE, 32, -1, 1},
    {"varied_mono", 2, 1, BLOCKS_VARIED, NOISE, 32, -1, 1},
    {"varied_full_scale", 2, 2, BLOCKS_VARIED, FULL_SCALE, 32, -1, 1},
    {"varied_silence", 2, 2, BLOCKS_VARIED, SILENCE, 32, -1, 1},
    {"varied_tiny", 2, 2, BLOCKS_VARIED, TINY, 32, -1, 1},
    {"varied_spikes", 2, 2, BLOCKS_VARIED, SPIKES, 32, -1, 1},
    {"one_granule_normal", 1, 2, BLOCKS_0, NOISE, 32, -1, 1},
    {"one_granule_varied", 1, 2, BLOCKS_VARIED, NOISE, 32, -1, 1},
    {"one_granule_mono_mixed", 1, 1, BLOCKS_MIXED, FULL_SCALE, 32, -1, 1},
    // Band limits at odd and even bands, with and without the taper gains.
    {"limits_gains", 2, 2, BLOCKS_VARIED, NOISE, 21, 2, 0},
    {"limits_no_gains", 2, 2, BLOCKS_VARIED, NOISE, 24, 1, 1},
    {"limits_normal", 2, 2, BLOCKS_0, NOISE, 27, 4, 0},
    {"limits_one_granule", 1, 2, BLOCKS_VARIED, FULL_SCALE, 17, 0, 0},
};

std::string describe_filterbank(int variant) {
    return filterbank_cases[variant].name;
}

// The filterbank's records for a case, with the AVX2 kernels or without.
std::unique_ptr<filterbank_stage> make_filterbank(const filterbank_case& c, bool wide) {
    return std::unique_ptr<filterbank_stage>(new filterbank_stage(
        c.granules, c.channels, c.filter_type, c.lowpass_band, c.highpass_band, c.lowpass_band - 4,
        c.lowpass_band - 1, c.highpass_band + 1, c.highpass_band + 3, wide));
}

// The samples of `frames` frames: exactly as long as the filterbank reads.
placed<float> make_filterbank_samples(signal_choice kind, int frames, int granules, int offset,
                                      std::mt19937& rng) {
    placed<float> v = make_placed<float>(frames * 576 * granules + 480, offset);
    std::uniform_real_distribution<float> noise(-32768.0f, 32767.0f);
    std::uniform_int_distribution<int> sign(0, 1);
    const size_t n = v.storage.size() - offset;
    for (size_t i = 0; i < n; ++i) {
        float& x = v.at[i];
        switch (kind) {
            case NOISE:
                x = noise(rng);
                break;
            case FULL_SCALE:
                x = sign(rng) ? 32767.0f : -32768.0f;
                break;
            case SILENCE:
                x = 0.0f;
                break;
            case TINY:
                x = std::numeric_limits<float>::denorm_min() * (1 + i % 7);
                break;
            case SPIKES:
                x = i % 37 == 0 ? 32767.0f : (i % 53 == 0 ? -1.0f : 0.0f);
                break;
        }
    }
    return v;
}

// Each frame's spectral lines of every granule and channel, and the subband
// samples the filterbank keeps for the next frame.
bool run_filterbank(kernel_path p, const trial& t, kernel_output* out) {
    if (p == PLAIN || (p == WIDE && !have_avx2())) return false;
    const filterbank_case& c = filterbank_cases[t.variant];
    constexpr int frames = 6;
    std::mt19937 rng(t.seed);
    const placed<float> pcm[2] = {
        make_filterbank_samples(c.signal, frames, c.granules, t.offset, rng),
        make_filterbank_samples(c.signal, frames, c.granules, t.offset, rng)};
    std::unique_ptr<filterbank_stage> s = make_filterbank(c, p == WIDE);
    guarded<double> xr = make_guarded<double>(2 * 2 * 576, t.offset);
    auto lines = reinterpret_cast<double(*)[2][576]>(xr.at);
    bool nonzero = false;
    for (int f = 0; f < frames; ++f) {
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch) {
                const int pick = c.blocks == BLOCKS_VARIED ? int(rng() % 5) : int(c.blocks);
                granule_info& gi = s->l3_side.granules[gr][ch];
                gi.block_type = pick == BLOCKS_MIXED ? 2 : pick;
                gi.mixed_block_flag = pick == BLOCKS_MIXED;
                take_value(gi.block_type, out);
            }
        const size_t start = size_t(f) * 576 * c.granules;
        s->mdct(pcm[0].at + start, c.channels == 2 ? pcm[1].at + start : nullptr, lines);
        for (int gr = 0; gr < c.granules; ++gr)
            for (int ch = 0; ch < c.channels; ++ch)
                out->bytes.insert(out->bytes.end(),
                                  reinterpret_cast<const unsigned char*>(lines[gr][ch]),
                                  reinterpret_cast<const unsigned char*>(lines[gr][ch] + 576));
        for (double v : lines[0][0]) nonzero = nonzero || v != 0.0;
        for (int ch = 0; ch < c.channels; ++ch) take_value(s->filterbank.subband_history[ch], out);
    }
    take(xr, "a spectral line", out);
    // A signal that is not silent gives lines that are not all zero.
    if (c.signal != SILENCE && !nonzero) out->fault = "gave only zero lines";
    return true;
}

// The alternative model's high-pass for its attack detection: noise at
// magnitudes from denormal to the top of the float range, a step and a
// click at each of a few places on silence, a peak on noise, and buffers
// holding infinities and NaNs.
constexpr int highpass_buffer = 1024;  // more than the filter reads
const float highpass_magnitudes[] = {1e-42f,   1e-30f, 1.0f,
                                     32767.0f, 1e30f,  std::numeric_limits<float>::max()};
const int highpass_places[] = {0, 205, 206, 500, 951, 971};
const float highpass_specials[] = {std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN()};
constexpr int highpass_variants = 6 + 3 * 6 + 3;

std::string describe_highpass(int v) {
    if (v < 6) return "noise at " + number(highpass_magnitudes[v]);
    if (v < 24) {
        const char* kinds[] = {"step", "click", "noise with a peak"};
        return std::string(kinds[(v - 6) % 3]) + " at " +
               std::to_string(highpass_places[(v - 6) / 3]);
    }
    return "a special value " + number(highpass_specials[v - 24]);
}

bool run_highpass(kernel_path p, const trial& t, kernel_output* out) {
#ifdef VIRN_WIDE_KERNEL
    if (p == PLAIN || (p == WIDE && !have_avx2())) return false;
    std::mt19937 rng(t.seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    placed<float> x = make_placed<float>(highpass_buffer, t.offset);
    float* v = x.at;
    const int n = t.variant;
    if (n < 6) {
        for (int i = 0; i < highpass_buffer; ++i) v[i] = highpass_magnitudes[n] * unit(rng);
    } else if (n < 24) {
        const int at = highpass_places[(n - 6) / 3];
        switch ((n - 6) % 3) {
            case 0:
                for (int i = at; i < highpass_buffer; ++i) v[i] = 30000.0f;
                break;
            case 1:
                v[at] = -32768.0f;
                break;
            case 2:
                for (int i = 0; i < highpass_buffer; ++i) v[i] = 100.0f * unit(rng);
                v[at] = 1e38f;
                break;
        }
    } else {
        for (int i = 0; i < highpass_buffer; ++i) v[i] = unit(rng);
        v[400] = highpass_specials[n - 24];
    }
    guarded<float> hp = make_guarded<float>(768, t.offset);
    if (p == WIDE)
        psy_highpass_wide(v, hp.at);
    else
        psy_highpass(v, hp.at);
    take(hp, "a high-pass sample", out);
    return true;
#else
    (void)p, (void)t, (void)out;
    return false;
#endif
}

// ReplayGain's filters and blocks, fed in pieces of these lengths in turn:
// single samples, lengths around the filters' chunk of 1024 and odd ones.
const int replaygain_pieces[] = {1, 1151, 3, 2048, 577, 1024, 2, 1025, 7, 4099};
const int replaygain_piece_count = sizeof replaygain_pieces / sizeof replaygain_pieces[0];
const int replaygain_rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
const int replaygain_some_rates[] = {44100, 22050, 8000};

enum class rg_signal { music, silence, full_scale, tiny, loud_then_quiet };
const char* const rg_signal_names[] = {"music", "silence", "full_scale", "denormal_range",
                                       "loud_then_quiet"};

uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// One channel of the signal on the 16-bit scale; the channels differ.
placed<float> make_rg_channel(rg_signal signal, int rate, int length, int channel, int offset) {
    placed<float> p = make_placed<float>(length, offset);
    uint32_t state = 12345u + 977u * channel + static_cast<uint32_t>(rate);
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < length; ++i) {
        double t = static_cast<double>(i) / rate;
        double noise = static_cast<double>(next_random(&state) >> 8) / (1 << 24) - 0.5;
        double v = 0.0;
        switch (signal) {
            case rg_signal::music:
                v = 9000.0 * std::sin(2 * pi * (220.0 + 110.0 * channel) * t) +
                    4000.0 * std::sin(2 * pi * 61.0 * t) + 3000.0 * noise;
                break;
            case rg_signal::silence:
                v = 0.0;
                break;
            case rg_signal::full_scale:
                v = (i / (7 + channel)) % 2 ? 32767.0 : -32768.0;
                if (noise > 0.3) v = 65535.0 * noise;  // past full scale now and then
                break;
            case rg_signal::tiny:
                v = noise * 1e-40;
                break;  // float subnormals
            case rg_signal::loud_then_quiet:
                v = i < length / 3 ? 20000.0 * noise : (i < 2 * length / 3 ? 1e-3 * noise : 0.0);
                break;
        }
        p.at[i] = static_cast<float>(v);
    }
    return p;
}

// Variants: signal, rate and channel count (1 or 2), in that order.
template <int rate_count>
std::string describe_rg(int v, const int (&rates)[rate_count]) {
    return std::string(rg_signal_names[v / (2 * rate_count)]) + " at " +
           std::to_string(rates[v / 2 % rate_count]) + " Hz, " + std::to_string(v % 2 + 1) +
           " channel(s)";
}

std::string describe_rg_blocks(int v) {
    return describe_rg(v, replaygain_rates);
}

std::string describe_rg_analysis(int v) {
    return describe_rg(v, replaygain_some_rates);
}

// A trial's two channels of about 1.4 s: odd lengths, so that blocks span
// pieces and chunks.
struct rg_input {
    rg_signal signal;
    int rate, channels, length;
    placed<float> left, right;
};

template <int rate_count>
rg_input make_rg_input(const int (&rates)[rate_count], const trial& t) {
    rg_input in;
    in.signal = static_cast<rg_signal>(t.variant / (2 * rate_count));
    in.rate = rates[t.variant / 2 % rate_count];
    in.channels = t.variant % 2 + 1;
    in.length = in.rate * 14 / 10 + 13;
    in.left = make_rg_channel(in.signal, in.rate, in.length, 0, t.offset);
    in.right = make_rg_channel(in.signal, in.rate, in.length, 1, t.offset);
    return in;
}

// Each finished block's sums of squares (left, right).
bool run_rg_blocks(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE && !have_avx2()) return false;
    const rg_input in = make_rg_input(replaygain_rates, t);
    const rg_signal signal = in.signal;
    const int rate = in.rate, channels = in.channels, length = in.length;
    const replaygain_steps steps = p == PLAIN      ? replaygain_steps::reference
                                   : p == BASELINE ? replaygain_steps::baseline
                                                   : replaygain_steps::wide;
    const int capacity = 4096;
    guarded<double> sums = make_guarded<double>(2 * capacity, t.offset);
    const int blocks =
        replaygain_block_sums(steps, in.left.at, in.right.at, length, channels, rate,
                              replaygain_pieces, replaygain_piece_count, sums.at, capacity);
    if (blocks <= 20 || blocks > capacity) {
        out->fault = "finished " + std::to_string(blocks) + " blocks";
        return true;
    }
    // The right sums of one channel are 0; two channels tell the lanes apart.
    if (channels == 1)
        for (int b = 0; b < blocks; ++b)
            if (sums.at[2 * b + 1] != 0.0) out->fault = "a right sum of one channel is not 0";
    if (channels == 2 && (signal == rg_signal::music || signal == rg_signal::full_scale) &&
        sums.at[0] == sums.at[1])
        out->fault = "both channels give the same sums";
    take(sums, "a block sum", out);
    out->bytes.resize(out->bytes.size() - (2 * capacity - 2 * blocks) * sizeof(double));
    return true;
}

// The analysis as the encoder feeds it, in uneven pieces over two tracks of
// one album: the gains and peaks.
bool run_rg_analysis(kernel_path p, const trial& t, kernel_output* out) {
    if (p == PLAIN || (p == WIDE && !have_avx2())) return false;
    const rg_input in = make_rg_input(replaygain_some_rates, t);
    const int rate = in.rate, channels = in.channels, length = in.length;
    replaygain_results rg = {};
    for (int track = 0; track < 2; ++track) {
        int done = 0, piece = track;
        while (done < length) {
            int n = replaygain_pieces[piece++ % replaygain_piece_count];
            if (n > length - done) n = length - done;
            replaygain_feed(&rg, in.left.at + done, in.right.at + done, n, channels, rate,
                            p == WIDE);
            done += n;
        }
        replaygain_finish_track(&rg);
    }
    if (rg.track_valid != 1) out->fault = "no valid track gain";
    take_value(rg.track_valid, out);
    take_value(rg.track_gain_db, out);
    take_value(rg.track_peak, out);
    take_value(rg.album_gain_db, out);
    take_value(rg.album_peak, out);
    replaygain_free(&rg);
    return true;
}

// ------------------------------------------------------- encoder quantizer

// A resolved record shared by the quantizer's kernels; each run sets its
// features.
virn_state* quantizer_state(int features) {
    static quantize_fixture* f = new quantize_fixture();
    f->state->cpu_features = features;
    return f->state;
}

const quantizer_tables* quantizer_tables_built() {
    static const quantizer_tables* t = [] {
        quantizer_tables* q = new quantizer_tables();
        build_quantizer_tables(q);
        return q;
    }();
    return t;
}

// Lines for the adjusted quantizer at step istep: levels around each
// counted threshold (the doubles whose product lands next to it), levels
// spread over the counted and the table range, zeros, and values past the
// table.
void fill_quantizer_lines(double* xr34, int n, double istep, std::mt19937& rng) {
    const quantizer_tables* t = quantizer_tables_built();
    std::uniform_int_distribution<int> kind(0, 9), threshold(0, QUANT_THRESHOLDS - 1), nudge(-8, 8);
    std::uniform_real_distribution<double> level(0.0, 12.0), large(0.0, 9000.0);
    for (int i = 0; i < n; ++i) {
        double v = 0.0;
        switch (kind(rng)) {
            case 0:
            case 1:
            case 2: {
                v = t->quant_threshold_single[threshold(rng)] / istep;
                for (int k = nudge(rng); k != 0; k += k < 0 ? 1 : -1)
                    v = std::nextafter(v, k < 0 ? 0.0 : 1e300);
                break;
            }
            case 3:
            case 4:
            case 5:
                v = level(rng) / istep;
                break;
            case 6:
                v = large(rng) / istep;
                break;
            case 7:
                v = 0.0;
                break;
            case 8:
                v = 1e-300;
                break;
            case 9:
                v = 8206.5 / istep * (1 + level(rng));
                break;
        }
        xr34[i] = v;
    }
}

const int quantizer_gains[] = {0, 57, 100, 163, 210, 254, 329};

// quantize_adjusted_lines (which takes a multiple of 4 lines) and its AVX2
// sibling (any count) against the line-by-line quantizer, at every count to
// 100 and every fourth to 576, at unit step and steps of the gain table.
int adjusted_line_count(int variant) {
    return variant < 100 ? variant : 100 + 4 * (variant - 100);
}

bool run_adjusted_lines(kernel_path p, const trial& t, kernel_output* out) {
    const int n = adjusted_line_count(t.variant);
#ifndef VIRN_WIDE_KERNEL
    if (p == WIDE) return false;
#endif
    if (p == WIDE && !have_avx2()) return false;
    const quantizer_tables* tables = quantizer_tables_built();
    const double istep =
        t.round == 0 ? 1.0 : tables->quant_multiplier[quantizer_gains[t.round % 7]];
    std::mt19937 rng(t.seed);
    placed<double> xr34 = make_placed<double>(n, t.offset);
    fill_quantizer_lines(xr34.at, n, istep, rng);
    guarded<int32_t> q = make_guarded<int32_t>(n, t.offset);
    if (p == PLAIN) {
        for (int i = 0; i < n; ++i)
            q.at[i] =
                quantize_adjusted_line(tables->quant_rounding_adjust_single, xr34.at[i], istep);
    } else if (p == BASELINE) {
        // Four lines at a time where it can; the rest of a count that is no
        // multiple of 4 line by line.
        const int whole = n & ~3;
        quantize_adjusted_lines(tables, xr34.at, q.at, whole, istep);
        for (int i = whole; i < n; ++i)
            q.at[i] =
                quantize_adjusted_line(tables->quant_rounding_adjust_single, xr34.at[i], istep);
#ifdef VIRN_WIDE_KERNEL
    } else {
        quantize_adjusted_lines_wide(tables, xr34.at, q.at, n, istep);
#endif
    }
    take(q, "a quantized line", out);
    return true;
}

std::string describe_adjusted_lines(int variant) {
    return std::to_string(adjusted_line_count(variant)) + " lines";
}

// quantize_lines over every count (the four-line part and the line-by-line
// rest, or with AVX2 the eight-line steps and a masked last step).
bool run_quantize_lines(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE && !have_avx2()) return false;
    const int n = t.variant;
    const double istep = 0.75;
    const quantizer_tables* tables = quantizer_tables_built();
    std::mt19937 rng(t.seed);
    std::uniform_real_distribution<double> level(0.0, 6.0);
    placed<double> xr34 = make_placed<double>(n, t.offset);
    for (int i = 0; i < n; ++i) xr34.at[i] = level(rng);
    if (t.round == 1 && n > 0) fill_quantizer_lines(xr34.at, n, istep, rng);
    guarded<int32_t> q = make_guarded<int32_t>(n, t.offset);
    if (p == PLAIN) {
        for (int i = 0; i < n; ++i)
            q.at[i] =
                quantize_adjusted_line(tables->quant_rounding_adjust_single, xr34.at[i], istep);
    } else {
        quantize_lines(quantizer_choice{tables, 1, p == WIDE}, xr34.at, q.at, n, istep);
    }
    take(q, "a quantized line", out);
    return true;
}

// The extent of quantize_granule: the least multiple of 4 above the last
// line whose product with the step is not in [0, 0.5), for one odd line at
// 16 consecutive places (three times) in a tail of values close under the
// bound (by a double, by less than the reach of the bound's low 32 bits, and
// further) or zeros, with the scan started at multiples of 4 above the odd
// line; by both methods (quantize_xr34 0 and 1).
struct extent_case {
    int gain;
    double edge;  // the largest double whose product with the step is under 0.5
    double tail, odd_value;
    int odd, from, xr34_method;
};

const std::vector<extent_case>& extent_cases() {
    static const std::vector<extent_case> cases = [] {
        std::vector<extent_case> list;
        const quantizer_tables* t = quantizer_tables_built();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int gain : {0, 100, 210, 329}) {
            const double istep = t->quant_multiplier[gain];
            double edge = 0.5 / istep;
            while (!(edge * istep < 0.5)) edge = std::nextafter(edge, 0.0);
            while (std::nextafter(edge, 1e300) * istep < 0.5) edge = std::nextafter(edge, 1e300);
            const double tails[] = {
                edge, std::nextafter(edge, 0.0), edge * (1 - 1e-12), edge * 0.999, 0.0, -0.0};
            const double odd_values[] = {std::nextafter(edge, 1e300), 2 * edge, -0.0, -1e-300, nan};
            std::vector<int> places;
            for (int i = 0; i < 16; ++i) places.insert(places.end(), {8 + i, 300 + i, 560 + i});
            for (double tail : tails)
                for (double odd_value : odd_values)
                    for (int odd : places) {
                        const int above = (odd + 4) & ~3;
                        for (int from : {above, above + 4, above + 8, above + 12, 576}) {
                            if (from > 576) continue;
                            for (int method : {0, 1})
                                list.push_back({gain, edge, tail, odd_value, odd, from, method});
                        }
                    }
        }
        return list;
    }();
    return cases;
}

std::string describe_extent(int v) {
    const extent_case& c = extent_cases()[v];
    return "gain " + std::to_string(c.gain) + " tail " + number(c.tail) + " odd " +
           number(c.odd_value) + " at " + std::to_string(c.odd) + " from " +
           std::to_string(c.from) + " method " + std::to_string(c.xr34_method);
}

bool run_extent(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE && !have_avx2()) return false;
    const extent_case& c = extent_cases()[t.variant];
    const quantizer_tables* tables = quantizer_tables_built();
    const double istep = tables->quant_multiplier[c.gain];
    placed<double> xr34 = make_placed<double>(576, t.offset);
    for (int i = 0; i < 576; ++i) xr34.at[i] = i < 8 ? 3 * c.edge : c.tail;
    xr34.at[c.odd] = c.odd_value;
    int extent;
    if (p == PLAIN) {
        int last = 576;
        while (last > 0 && xr34.at[last - 1] * istep >= 0.0 && xr34.at[last - 1] * istep < 0.5)
            --last;
        extent = (last + 3) & ~3;
    } else {
        guarded<int32_t> q = make_guarded<int32_t>(576, t.offset);
        extent = quantize_granule(quantizer_choice{tables, c.xr34_method, p == WIDE}, xr34.at, q.at,
                                  istep, c.from);
        kernel_output lines;
        take(q, "a quantized line", &lines);
        out->fault = lines.fault;
    }
    take_value(extent, out);
    return true;
}

// start_granule's |xr|^(3/4) (bit for bit the square root of |xr| times its
// square root, line by line) and its answer, whether the magnitudes summed
// in order exceed 1e-20: granules of music, of silence, of lines all below
// 1e-20 whose sum is or is not above it, with a NaN or an infinity, and with
// one odd line at each lane's place (a lane that missed a NaN, or took 1e-20
// for more, would answer wrongly; one that missed a line above 1e-20 only
// sends the granule to the sum in order).
struct root_case {
    const char* name;
    double fill;  // every line, before the music and the odd line
    bool music;
    int odd_line;  // -1: none
    double odd_value;
};

const std::vector<root_case>& root_cases() {
    static const std::vector<root_case> cases = [] {
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double above = std::nextafter(1e-20, 1.0);
        std::vector<root_case> list = {
            {"music", 0.0, true, -1, 0.0},
            {"music with a NaN", 0.0, true, 301, nan},
            {"music with an infinity", 0.0, true, 7, -inf},
            {"zeros", 0.0, false, -1, 0.0},
            {"negative zeros", -0.0, false, -1, 0.0},
            {"lines of 1e-21, summing above 1e-20", -1e-21, false, -1, 0.0},
            {"lines of 1e-23, summing below 1e-20", 1e-23, false, -1, 0.0},
            {"subnormal lines", 4.9e-324, false, 100, -1e-300},
            {"a NaN among small lines", 1e-21, false, 3, nan},
            {"an infinity among zeros", 0.0, false, 574, inf},
        };
        for (int place : {0, 1, 2, 3, 4, 5, 6, 7, 572, 573, 574, 575}) {
            list.push_back({"one line above 1e-20", 0.0, false, place, -above});
            list.push_back({"one loud line", 1e-22, false, place, 1234.5678 + place});
            list.push_back({"one line at 1e-20", 0.0, false, place, 1e-20});
            list.push_back({"a NaN among loud lines", -1.0, false, place, -nan});
        }
        return list;
    }();
    return cases;
}

std::string describe_roots(int v) {
    return std::string(root_cases()[v].name) + " at " + std::to_string(root_cases()[v].odd_line);
}

bool run_roots(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE && !have_avx2()) return false;
    const root_case& c = root_cases()[t.variant];
    std::mt19937 rng(t.seed);
    std::uniform_real_distribution<double> u(-3e4, 3e4);
    placed<double> xr = make_placed<double>(576, t.offset);
    for (int i = 0; i < 576; ++i) xr.at[i] = c.music ? u(rng) * (i % 7 == 0 ? 1e-9 : 1.0) : c.fill;
    if (c.odd_line >= 0) xr.at[c.odd_line] = c.odd_value;
    guarded<double> xr34 = make_guarded<double>(576, t.offset);
    bool audible;
    if (p == PLAIN) {
        double sum = 0.0;
        for (int i = 0; i < 576; ++i) sum += std::fabs(xr.at[i]);
        audible = sum > 1e-20;
        for (int i = 0; i < 576; ++i) {
            const double a = std::fabs(xr.at[i]);
            xr34.at[i] = std::sqrt(a * std::sqrt(a));
        }
    } else {
        virn_state* s = quantizer_state(features_of(p));
        granule_info gi{};
        gi.block_type = c.odd_line % 2 == 0 ? 2 : 0;
        scalefactors sf{};
        audible = start_granule(s, &gi, &sf, xr.at, xr34.at);
    }
    take_value(audible, out);
    take(xr34, "a root", out);
    return true;
}

// The bit count's region choice, the largest value 32 lines per step and
// the sums of tables 1, 2/3 and 5/6 by byte lookups with AVX2, against the
// plain chooser: the table and the bits. The runs at every start and length
// class, then random runs (seed 20270105): any even length at any even
// start, values up to a largest value of each table family and past the
// codable range, with the lines around a run larger or zero.
constexpr uint32_t random_runs_seed = 20270105u;

const std::vector<run_case>& region_cases() {
    static const std::vector<run_case> cases = [] {
        std::vector<run_case> list = huffman_run_cases();
        std::mt19937 rng(random_runs_seed);
        const int32_t largest[] = {1, 2, 3, 5, 7, 15, 16, 31, 300, 8206, 8207, 9000};
        for (int k = 0; k < 3000; ++k) {
            const int start = 2 * int(rng() % 288);
            const int n = 2 + 2 * int(rng() % ((576 - start) / 2));
            const int32_t max = largest[rng() % (sizeof largest / sizeof largest[0])];
            run_case c{start, std::vector<int32_t>(n), rng() % 2 ? max + 1 : 0};
            std::uniform_int_distribution<int32_t> value(0, max);
            const int zeros = int(rng() % 4);  // none to three quarters of the lines 0
            for (int32_t& v : c.values) v = int(rng() % 4) < zeros ? 0 : value(rng);
            list.push_back(c);
        }
        return list;
    }();
    return cases;
}

std::string describe_region(int v) {
    const run_case& c = region_cases()[v];
    return "run at " + std::to_string(c.start) + " of " + std::to_string(c.values.size()) +
           " lines";
}

// The bit count's records, MPEG-1 44.1 kHz bands, with the features given.
huffman_context huffman_with(int features) {
    static huffman_stage* s = [] {
        huffman_stage* stage = new huffman_stage();
        stage->sfb = sfb_table[3];
        stage->is_mpeg1 = 1;
        init_huffman_coding(&stage->huffman, stage->sfb);
        return stage;
    }();
    s->cpu_features = features;
    return s->context();
}

bool run_region(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE && !have_avx2()) return false;
    const run_case& c = region_cases()[t.variant];
    placed<int32_t> q = make_placed<int32_t>(576, t.offset);
    std::fill(q.at, q.at + 576, c.outside);
    std::copy(c.values.begin(), c.values.end(), q.at + c.start);
    const int end = c.start + static_cast<int>(c.values.size());
    int bits = 5;
    const int table = p == PLAIN
                          ? choose_huffman_table(q.at + c.start, q.at + end, &bits)
                          : choose_region(huffman_with(features_of(p)), q.at, c.start, end, &bits);
    take_value(table, out);
    take_value(bits, out);
    return true;
}

// The encoder's stream, at a constant and a variable bitrate.
std::string describe_stream(int v) {
    return v == 0 ? "128 kbit/s" : "variable bitrate";
}

bool run_stream(kernel_path p, const trial& t, kernel_output* out) {
    if (p == PLAIN || (p == WIDE && !have_avx2())) return false;
    static const pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 5);
    virn_config* cfg = virn_create();
    if (!cfg) {
        out->fault = "no record";
        return true;
    }
    const vbr_mode mode = t.variant == 0 ? vbr_off : vbr_mtrh;
    virn_set_input_rate(cfg, 44100);
    virn_set_channel_count(cfg, 2);
    virn_set_rate_mode(cfg, mode);
    if (mode == vbr_off) virn_set_cbr_kbps(cfg, 128);
    virn_set_vbr_quality(cfg, 2);
    virn_set_write_info_tag(cfg, 0);
    std::vector<uint8_t> stream;
    if (virn_resolve_params(cfg) != VIRN_OK) {
        out->fault = "refused its settings";
    } else {
        cfg->state->cpu_features = features_of(p);
        if (!encode_pcm(cfg, in, 1152, &stream)) out->fault = "failed to encode";
        if (stream.size() < 1000) out->fault = "wrote under 1000 bytes";
    }
    virn_destroy(cfg);
    out->bytes.assign(stream.begin(), stream.end());
    return true;
}

// ----------------------------------------------------------------- decoder

// Synthesis window histories of 2048 values plus room for every offset a
// slot can take: quiet, loud (sums far past the 16-bit range on both sides:
// clipping counts) and holding NaNs, infinities and huge values.
enum history_kind { QUIET, LOUD, SPECIALS };
const char* const history_names[] = {"quiet", "loud", "specials"};

placed<float> make_history(history_kind kind, std::mt19937& rng) {
    placed<float> p = make_placed<float>(2048 + 16, 0);
    std::vector<float>& h = p.storage;
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float scale = kind == LOUD ? 60000.0f : kind == QUIET ? 300.0f : 1000.0f;
    for (float& v : h) v = scale * u(rng);
    if (kind == SPECIALS) {
        std::uniform_int_distribution<int> at(0, static_cast<int>(h.size()) - 1);
        const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 3e38f,
                                 -3e38f,
                                 -0.0f};
        for (int i = 0; i < 40; ++i) h[at(rng)] = special[i % 6];
    }
    return p;
}

std::string describe_window(int v) {
    return std::string(history_names[v / 2]) + ", " + std::to_string(v % 2 + 1) + " channel(s)";
}

// One slot's 32 samples per channel and the clipped count, at every ring
// position (by round) and misaligned starts (by offset).
bool run_window(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE && !synth_window_wide_usable()) return false;
    build_decoder_tables();
    const history_kind kind = static_cast<history_kind>(t.variant / 2);
    const int channels = t.variant % 2 + 1;
    std::mt19937 rng(t.seed);
    const placed<float> l = make_history(kind, rng), r = make_history(kind, rng);
    const int position = (t.round * 64) % 1024 + t.offset;
    const float* at[2] = {l.at + position, r.at + position};
    guarded<int16_t> pcm = make_guarded<int16_t>(32 * channels, t.offset);
    const int clips = p == PLAIN      ? synth_window_plain(at, channels, pcm.at)
                      : p == BASELINE ? synth_window_fast(at, channels, pcm.at)
                                      : synth_window_wide(at, channels, pcm.at);
    if (kind == LOUD && clips == 0) out->fault = "clipped nothing of a loud history";
    take_value(clips, out);
    take(pcm, "a sample", out);
    return true;
}

const float decoder_levels[] = {1e-4f, 1.0f, 1e6f};

std::string describe_level_and_silence(int v) {
    return "level " + number(decoder_levels[v / 2]) + (v % 2 ? ", one part silent" : "");
}

// The two-channel transform of a slot against the plain one on each
// channel: quiet, full-scale and huge inputs, the right channel silent or not.
bool run_dct_pair(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE) return false;
    build_decoder_tables();
    std::mt19937 rng(t.seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float level = decoder_levels[t.variant / 2];
    placed<float> l = make_placed<float>(32, t.offset), r = make_placed<float>(32, t.offset);
    for (int k = 0; k < 32; ++k) {
        l.at[k] = level * u(rng);
        r.at[k] = t.variant % 2 ? 0.0f : level * u(rng);
    }
    guarded<float> yl = make_guarded<float>(32, t.offset), yr = make_guarded<float>(32, t.offset);
    if (p == PLAIN) {
        synth_dct32_float_plain(l.at, yl.at);
        synth_dct32_float_plain(r.at, yr.at);
    } else {
        synth_dct32_pair_fast(l.at, r.at, yl.at, yr.at);
    }
    take(yl, "a left value", out);
    take(yr, "a right value", out);
    return true;
}

// The four-subband inverse MDCT against the plain one on each subband, with
// a silent subband among loud ones or not.
bool run_imdct_quad(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE) return false;
    build_decoder_tables();
    std::mt19937 rng(t.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double level = decoder_levels[t.variant / 2];
    placed<double> x = make_placed<double>(4 * 18, t.offset);
    for (int k = 0; k < 4 * 18; ++k) x.at[k] = level * u(rng);
    if (t.variant % 2)
        for (int k = 18; k < 36; ++k) x.at[k] = 0.0;
    guarded<float> y = make_guarded<float>(4 * 36, t.offset);
    if (p == PLAIN) {
        for (int j = 0; j < 4; ++j) {
            float xf[18];
            for (int k = 0; k < 18; ++k) xf[k] = static_cast<float>(x.at[18 * j + k]);
            imdct36_float_plain(xf, y.at + 36 * j);
        }
    } else {
        imdct36_quad_fast(x.at, y.at);
    }
    take(y, "a value", out);
    return true;
}

std::string describe_overlap(int) {
    return "400 granules of every block type and band limit";
}

// A channel's granules through the inverse MDCT one (plain), four and (with
// AVX2) eight subbands at once: the subband samples and the overlap after
// every granule, over sequences of every block type and band limit (the
// overlap carries).
bool run_overlap(kernel_path p, const trial& t, kernel_output* out) {
    const int lanes = p == PLAIN ? 1 : p == BASELINE ? 4 : 8;
    if (lanes > inverse_mdct_lanes()) return false;
    build_decoder_tables();
    std::unique_ptr<layer3_state> L(new layer3_state());
    reset_layer3_state(L.get());
    std::mt19937 rng(t.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 4), limit(1, 32);
    placed<double> xr = make_placed<double>(576, t.offset);
    for (int granule = 0; granule < 400; ++granule) {
        const int choice = pick(rng);  // block types 0..3, and a mixed short block
        decoder_granule g{};
        g.window_switching = choice != 0;
        g.block_type = choice == 4 ? 2 : choice;
        g.mixed_block_flag = choice == 4;
        int subbands = limit(rng);
        if (g.mixed_block_flag && subbands < 2) subbands = 2;
        const double level = granule % 7 == 0 ? 1e5 : 1.0;
        std::fill(xr.at, xr.at + 576, 0.0);
        for (int i = 0; i < 18 * subbands; ++i) xr.at[i] = level * u(rng);
        const int ch = granule % 2;
        inverse_mdct_overlap_kernel(L.get(), ch, &g, xr.at, subbands, lanes);
        take_value(L->subband_out[ch], out);
        take_value(L->overlap[ch], out);
    }
    return true;
}

// ---------------------------------------------------------------- registry

const kernel_entry kernel_registry[] = {
    {"filterbank_mdct", sizeof filterbank_cases / sizeof filterbank_cases[0], describe_filterbank,
     4, 1, SAME_BYTES, run_filterbank},
    {"psy_highpass", highpass_variants, describe_highpass, 4, 1, SAME_BYTES, run_highpass},
    {"replaygain_block_sums", 5 * 9 * 2, describe_rg_blocks, 3, 1, SAME_BYTES, run_rg_blocks},
    {"replaygain_feed", 5 * 3 * 2, describe_rg_analysis, 2, 1, SAME_BYTES, run_rg_analysis},
    {"quantize_adjusted_lines", 220, describe_adjusted_lines, 4, 8, SAME_BYTES, run_adjusted_lines},
    {"quantize_lines", 41, describe_length, 4, 2, SAME_BYTES, run_quantize_lines},
    {"quantize_granule_extent", static_cast<int>(extent_cases().size()), describe_extent, 2, 1,
     SAME_BYTES, run_extent},
    {"start_granule", static_cast<int>(root_cases().size()), describe_roots, 4, 1, SAME_BYTES,
     run_roots},
    {"choose_region", static_cast<int>(region_cases().size()), describe_region, 4, 1, SAME_BYTES,
     run_region},
    {"encoded_stream", 2, describe_stream, 1, 1, SAME_BYTES, run_stream},
    {"synth_window", 6, describe_window, 8, 40, SAME_BYTES, run_window},
    {"synth_dct32_pair", 6, describe_level_and_silence, 4, 33, SAME_BYTES, run_dct_pair},
    {"imdct36_quad", 6, describe_level_and_silence, 4, 33, SAME_BYTES, run_imdct_quad},
    {"inverse_mdct_overlap", 1, describe_overlap, 4, 1, SAME_FLOATS, run_overlap},
};

class kernels : public ::testing::TestWithParam<int> {};

TEST_P(kernels, EveryPathMatchesItsSibling) {
    const kernel_entry& k = kernel_registry[GetParam()];
    if (check_entry(k) == 0)
        GTEST_SKIP() << k.name << " has one path only in this build and on this processor";
}

INSTANTIATE_TEST_SUITE_P(
    registry, kernels,
    ::testing::Range(0, static_cast<int>(sizeof kernel_registry / sizeof kernel_registry[0])),
    [](const auto& info) { return std::string(kernel_registry[info.param].name); });

}  // namespace

namespace {

// The harness itself: a path that writes one element past its output or
// one before it, or gives another value in one trial, fails the check and
// names the trial; a zero of the other sign fails only a comparison of
// bytes.
enum fault_kind { WRITES_AFTER, WRITES_BEFORE, DIFFERS };

bool run_with_fault(fault_kind fault, kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE) return false;
    const int n = t.variant;
    guarded<int32_t> q = make_guarded<int32_t>(n, t.offset);
    for (int i = 0; i < n; ++i) q.at[i] = i;
    if (p == BASELINE && n == 3 && t.offset == 1 && t.round == 1) {
        switch (fault) {
            case WRITES_AFTER:
                q.at[n] = 0;
                break;
            case WRITES_BEFORE:
                q.at[-1] = 0;
                break;
            case DIFFERS:
                q.at[1] ^= 256;
                break;
        }
    }
    take(q, "an element", out);
    return true;
}

bool run_writing_after(kernel_path p, const trial& t, kernel_output* out) {
    return run_with_fault(WRITES_AFTER, p, t, out);
}

bool run_writing_before(kernel_path p, const trial& t, kernel_output* out) {
    return run_with_fault(WRITES_BEFORE, p, t, out);
}

bool run_differing(kernel_path p, const trial& t, kernel_output* out) {
    return run_with_fault(DIFFERS, p, t, out);
}

// A zero whose sign the baseline path flips.
bool run_flipping_a_zero(kernel_path p, const trial& t, kernel_output* out) {
    if (p == WIDE) return false;
    guarded<float> v = make_guarded<float>(4, t.offset);
    for (int i = 0; i < 4; ++i) v.at[i] = static_cast<float>(i);
    if (p == BASELINE) v.at[0] = -0.0f;
    take(v, "an element", out);
    return true;
}

const kernel_entry faulty_kernels[] = {
    {"writes_after", 5, describe_length, 2, 2, SAME_BYTES, run_writing_after},
    {"writes_before", 5, describe_length, 2, 2, SAME_BYTES, run_writing_before},
    {"differs", 5, describe_length, 2, 2, SAME_BYTES, run_differing},
    {"zero_sign_as_bytes", 1, describe_length, 1, 1, SAME_BYTES, run_flipping_a_zero},
    {"zero_sign_as_values", 1, describe_length, 1, 1, SAME_FLOATS, run_flipping_a_zero},
};

TEST(KernelHarness, CatchesWritesOutsideTheOutputAndOtherValues) {
    EXPECT_NONFATAL_FAILURE(check_entry(faulty_kernels[0]), "wrote an element byte 12 (of 12)");
    EXPECT_NONFATAL_FAILURE(check_entry(faulty_kernels[1]), "wrote an element byte -4 (of 12)");
    EXPECT_NONFATAL_FAILURE(check_entry(faulty_kernels[2]), "outputs differ at byte 5 of 12");
    const std::string trial_named =
        "3 elements, offset 1, seed " + std::to_string(seed_of(3, 1, 1));
    EXPECT_NONFATAL_FAILURE(check_entry(faulty_kernels[2]), trial_named.c_str());
    // A zero's sign tells bytes apart, not values.
    EXPECT_NONFATAL_FAILURE(check_entry(faulty_kernels[3]), "outputs differ at byte 3 of 16");
    EXPECT_EQ(check_entry(faulty_kernels[4]), 1);
}

}  // namespace
