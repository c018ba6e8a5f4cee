// SPDX-License-Identifier: BSD-2-Clause
#include "signals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace {

// Makes seeded test signals as 16-bit or 32-bit PCM, writes them as WAV data, runs them through
// the encoder and measures a decoded result against its input. A maker carries the random
// generator and the filter and click state from one frame to the next, so its frames must be made
// once each, in ascending order. Some kinds are computed channel by channel; the others yield a
// pair at a time, because their channels share tones or random draws.
constexpr double pi = 3.14159265358979323846;

// One signal being made: the generator and the state that crosses frames.
// Each kind draws its random numbers in a fixed order, so a seed gives the
// same samples on every run.
struct signal_maker {
    signal_kind kind;
    int channels;
    int rate;
    std::mt19937 rng;
    std::normal_distribution<double> gauss{0.0, 1.0};
    std::uniform_real_distribution<double> uni{0.0, 1.0};
    double pink[3][2] = {};  // three-pole approximation of a -3 dB/octave slope
    // Frame index at which the next castanet hit starts; 0 makes the first frame a hit.
    size_t next_click = 0;
    double click_env = 0, click_phase = 0, click_hz = 2500;
};

// The kinds of the first group give each channel on its own, for any
// number of channels; the others make a stereo pair.
bool per_channel(signal_kind kind) { return kind < SIGNAL_SOFT_SINE; }

// The noisy kinds draw from the shared generator on each call, so callers go through the channels
// in order within a frame. A mono noise therefore differs from the left channel of a stereo one
// with the same seed.
double channel_value(signal_maker& m, int c, double t) {
    switch (m.kind) {
        case SIGNAL_SINE:
            return 0.5 * std::sin(2 * pi * (c ? 1500.0 : 1000.0) * t);
        case SIGNAL_NOISE:
        case SIGNAL_UNCORRELATED:
            return 0.25 * m.gauss(m.rng);
        case SIGNAL_CLICKS: {
            // A 4 ms burst every quarter second: 12 cycles of 3000 Hz under a linear fade that
            // reaches zero at its end, with silence between.
            double phase = std::fmod(t, 0.25);
            return phase < 0.004 ? 0.8 * std::sin(2 * pi * 3000 * phase) * (1 - phase / 0.004)
                                 : 0.0;
        }
        case SIGNAL_SQUARE:
            return std::fmod(t * 440.0, 1.0) < 0.5 ? 1.0 : -1.0;
        case SIGNAL_MUSIC: {
            double env = 0.6 + 0.4 * std::sin(2 * pi * 0.5 * t);
            // The 1 Hz difference between the channels keeps their phases drifting, so the pair is
            // similar but never a plain copy for long.
            double f0 = c ? 220.0 : 219.0;
            return env * (0.25 * std::sin(2 * pi * f0 * t) +
                          0.15 * std::sin(2 * pi * f0 * 1.25 * t) +
                          0.12 * std::sin(2 * pi * f0 * 1.5 * t) +
                          0.05 * std::sin(2 * pi * f0 * 4 * t)) +
                   0.01 * m.gauss(m.rng);
        }
        default:
            return 0;
    }
}

void stereo_frame(signal_maker& m, size_t i, double t, double out[2]) {
    switch (m.kind) {
        case SIGNAL_SOFT_SINE:
            out[0] = 0.25 * std::sin(2 * pi * 1000 * t);
            out[1] = 0.25 * std::sin(2 * pi * 1500 * t);
            break;
        case SIGNAL_PINK_NOISE:
            for (int c = 0; c < 2; ++c) {
                // One white value per channel drives all three poles and the direct term, so the
                // two channels are independent of each other.
                double w = m.gauss(m.rng);
                m.pink[0][c] = 0.99765 * m.pink[0][c] + w * 0.0990460;
                m.pink[1][c] = 0.96300 * m.pink[1][c] + w * 0.2965164;
                m.pink[2][c] = 0.57000 * m.pink[2][c] + w * 1.0526913;
                out[c] = 0.05 * (m.pink[0][c] + m.pink[1][c] + m.pink[2][c] + w * 0.1848);
            }
            break;
        case SIGNAL_CASTANETS: {
            // A hit draws its level, pitch and the gap to the next hit, in that order. The gap is
            // 0.08 to 0.25 seconds, or 3528 to 11025 frames at 44100 Hz.
            if (i >= m.next_click) {
                m.click_env = 0.6 + 0.3 * m.uni(m.rng);
                m.click_hz = 1800 + 2500 * m.uni(m.rng);
                m.next_click = i + static_cast<size_t>((0.08 + 0.17 * m.uni(m.rng)) * m.rate);
            }
            // The phase is accumulated rather than computed from t, so a new pitch continues the
            // wave without a jump.
            m.click_phase += 2 * pi * m.click_hz / m.rate;
            double v = m.click_env * (0.6 * std::sin(m.click_phase) + 0.4 * m.gauss(m.rng));
            // Decay per frame, not per second: the level halves in about 462 frames, whatever the
            // sample rate.
            m.click_env *= 0.9985;
            out[0] = v + 0.0005 * m.gauss(m.rng);
            out[1] = 0.9 * v + 0.0005 * m.gauss(m.rng);
            break;
        }
        case SIGNAL_CHORD_NOISE: {
            const double f[3] = {220.0, 277.18, 329.63};
            double chord = 0;
            for (double hz : f)
                for (int h = 1; h <= 6; ++h) chord += 0.06 / h * std::sin(2 * pi * hz * h * t);
            out[0] = chord + 0.03 * m.gauss(m.rng);
            out[1] = chord * 0.9 + 0.03 * m.gauss(m.rng);
            break;
        }
        case SIGNAL_BEAT_MIX: {
            const double beat = 0.5;
            // At t = 1.3 the step is 2 and in_beat 0.3, which picks the 73.42 Hz bass note; the
            // four notes repeat every 2 seconds.
            const int step = static_cast<int>(t / beat);
            const double in_beat = t - step * beat;
            static const double bass_notes[4] = {55.0, 65.41, 73.42, 49.0};
            double bass =
                0.2 * std::sin(2 * pi * bass_notes[step % 4] * t) * std::exp(-3.0 * in_beat);
            double pad = 0;
            for (double hz : {261.63, 329.63, 392.0, 523.25})
                pad += 0.04 * std::sin(2 * pi * hz * t + 0.3 * std::sin(2 * pi * 0.5 * t));
            // Draws a number only during the first 30 ms of each quarter second, and both channels
            // use the same one.
            double hat = std::fmod(t, beat / 2) < 0.03 ? 0.08 * m.gauss(m.rng) : 0.0;
            double kick =
                in_beat < 0.08
                    ? 0.5 * std::sin(2 * pi * (60 + 200 * std::exp(-40 * in_beat)) * in_beat) *
                          std::exp(-30 * in_beat)
                    : 0.0;
            out[0] = bass + pad + hat + kick;
            out[1] = bass + 0.8 * pad + 0.6 * hat + kick;
            break;
        }
        default: {  // SIGNAL_CHORD, SIGNAL_BUSY_CHORD
            const bool busy = m.kind == SIGNAL_BUSY_CHORD;
            double vib = busy ? 1.0 + 0.003 * std::sin(2 * pi * 5 * t) : 1.0;
            double tone = 0.2 * std::sin(2 * pi * 220 * vib * t) +
                          0.1 * std::sin(2 * pi * 330 * t) + 0.05 * std::sin(2 * pi * 1760 * t);
            // The plain chord skips this draw, and the busy one makes it only in the first 2 ms of
            // each half second. It precedes the two channel draws, so moving it would change the
            // samples a seed gives.
            double click = busy && std::fmod(t, 0.5) < 0.002 ? 0.4 * m.gauss(m.rng) : 0.0;
            out[0] = tone + 0.02 * m.gauss(m.rng) + click;
            out[1] = 0.8 * tone + 0.02 * m.gauss(m.rng) + click;
            break;
        }
    }
}

// Both channels of frame i of a signal made in stereo.
void stereo_values(signal_maker& m, size_t i, double out[2]) {
    const double t = (double)i / m.rate;
    if (per_channel(m.kind)) {
        for (int c = 0; c < 2; ++c) out[c] = channel_value(m, c, t);
    } else {
        stereo_frame(m, i, t, out);
    }
}

double clip(double v) { return std::fmax(-1.0, std::fmin(1.0, v)); }

}  // namespace

// The length is truncated to whole frames, and the samples are interleaved.
pcm_signal make_signal(signal_kind kind, int channels, int rate, double seconds, uint32_t seed) {
    pcm_signal s;
    s.channels = channels;
    s.rate = rate;
    size_t frames = (size_t)(seconds * rate);
    s.samples.resize(frames * channels);
    signal_maker m{kind, channels, rate, std::mt19937(seed)};
    for (size_t i = 0; i < frames; ++i) {
        const double t = (double)i / rate;
        double pair[2] = {0, 0};
        if (!per_channel(kind)) stereo_frame(m, i, t, pair);
        for (int c = 0; c < channels; ++c) {
            long q;
            if (per_channel(kind)) {
                q = std::lround(channel_value(m, c, t) * 32767.0);
                // Gaussian noise can pass full scale, so it is limited here instead of wrapping in
                // the 16-bit cast. The long constants match the type lround returns, which
                // std::min and std::max require.
                q = std::min(32767L, std::max(-32768L, q));
            } else {
                // Mono takes the first value of the pair, and channels past the second repeat it.
                q = std::lround(clip(pair[c < 2 ? c : 0]) * 32767.0);
            }
            s.samples[i * channels + c] = (int16_t)q;
        }
    }
    return s;
}

// The scale is 32767 * 65536, so full scale matches a 16-bit sample shifted up by 16 bits. Values
// are drawn in the same order as for a two-channel 16-bit signal, so the same seed gives the same
// waveform at finer resolution.
void make_signal_32(signal_kind kind, int rate, double seconds, uint32_t seed,
                    std::vector<int32_t>* left, std::vector<int32_t>* right) {
    size_t frames = (size_t)(seconds * rate);
    left->resize(frames);
    right->resize(frames);
    signal_maker m{kind, 2, rate, std::mt19937(seed)};
    for (size_t i = 0; i < frames; ++i) {
        double v[2] = {0, 0};
        stereo_values(m, i, v);
        (*left)[i] = (int32_t)std::lround(clip(v[0]) * 2147418112.0);
        (*right)[i] = (int32_t)std::lround(clip(v[1]) * 2147418112.0);
    }
}

// Lowest byte first whatever the host's byte order: 0x1234 in two bytes becomes 34 12.
static void put_le(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

void wave_header(uint8_t h[44], int channels, int rate, uint32_t data_bytes) {
    // The explicit count of 16 copies past the embedded zeros, which hold the place of the size
    // written next.
    std::copy_n("RIFF\0\0\0\0WAVEfmt ", 16, h);
    // The size field leaves out the 8 bytes up to its own end: 44 - 8 = 36, plus the samples.
    put_le(h + 4, 36 + data_bytes, 4);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, (uint32_t)channels, 2);
    put_le(h + 24, (uint32_t)rate, 4);
    put_le(h + 28, (uint32_t)(rate * channels * 2), 4);
    put_le(h + 32, (uint32_t)(channels * 2), 2);
    put_le(h + 34, 16, 2);
    std::copy_n("data", 4, h + 36);
    put_le(h + 40, data_bytes, 4);
}

std::vector<uint8_t> wave_file_bytes(const pcm_signal& s) {
    const uint32_t data_bytes = (uint32_t)(s.samples.size() * 2);
    std::vector<uint8_t> out(44 + (size_t)data_bytes);
    wave_header(out.data(), s.channels, s.rate, data_bytes);
    for (size_t i = 0; i < s.samples.size(); ++i) put_le(&out[44 + 2 * i], (uint16_t)s.samples[i], 2);
    return out;
}
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a short write, and a failing close counts as failure because
    // buffered data may only be written then.
    return std::fclose(f) == 0 && ok;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// Input frame i is compared with decoded sample i + delay, so a positive delay means the decoder's
// output lags. Frames without a counterpart are left out of both sums. Noise at a thousandth of
// the signal's energy gives 30 dB.
double snr_db(const pcm_signal& input, int channel, const std::vector<float>& decoded, long delay) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < input.frames(); ++i) {
        long j = (long)i + delay;
        if (j < 0 || j >= (long)decoded.size()) continue;
        double x = input.samples[i * input.channels + channel] / 32768.0;
        double d = decoded[j] - x;
        signal += x * x;
        noise += d * d;
    }
    if (noise <= 0) return 200.0;
    return 10.0 * std::log10(signal / noise);
}

bool encode_pcm(virn_config* cfg, const pcm_signal& in, size_t block,
                std::vector<uint8_t>* stream) {
    // Block 0 cycles through these call sizes, so that input reaches the encoder in uneven pieces.
    // The largest, 3000, is repeated below where the output buffer is sized; a larger entry needs
    // both changed.
    static const size_t uneven[] = {1152, 700, 3000, 1, 576, 2047};
    std::vector<int32_t> left, right;
    // Room for what the largest call or the flush may give at once (several
    // frames when threads encode), and at least 16 KiB.
    const int largest = virn_max_output_bytes(cfg, (int)(block ? block : 3000));
    const int flushed = virn_max_output_bytes(cfg, 0);
    std::vector<unsigned char> out((size_t)std::max({16384, largest, flushed}));
    size_t pos = 0, b = 0;
    while (pos < in.frames()) {
        size_t n = std::min(block ? block : uneven[b++ % 6], in.frames() - pos);
        // Both buffers are cleared to the block's length, so for mono input the right one is
        // passed as silence.
        left.assign(n, 0);
        right.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            // Multiplying by 65536 puts the sample in the upper 16 bits and keeps its sign; -32768
            // becomes exactly the lowest int32_t.
            left[i] = (int32_t)in.samples[(pos + i) * in.channels] * 65536;
            if (in.channels > 1)
                right[i] = (int32_t)in.samples[(pos + i) * in.channels + 1] * 65536;
        }
        int bytes =
            virn_encode_int(cfg, left.data(), right.data(), (int)n, out.data(), (int)out.size());
        // On failure the stream keeps the bytes of the earlier calls.
        if (bytes < 0) return false;
        stream->insert(stream->end(), out.begin(), out.begin() + bytes);
        pos += n;
    }
    // Collects what the encoder still holds, so it must follow the last block.
    int bytes = virn_flush(cfg, out.data(), (int)out.size());
    if (bytes < 0) return false;
    stream->insert(stream->end(), out.begin(), out.begin() + bytes);
    return true;
}
