/*
 * Synthesizes 16-bit test signals, stores them as WAV bytes, feeds them to the encoder and
 * measures how close decoded audio comes to the input. A pcm_signal with interleaved samples is
 * the common currency: make_signal produces it, and wave_file_bytes, encode_pcm and snr_db consume
 * it. The file helpers move whole byte vectors to and from disk.
 */
#include "signals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

// Computes each sample as a double around +-1.0, then rounds it to 16 bits. The random kinds draw
// from one generator seeded by the caller, taking a new value per channel, so the channels differ
// while a repeated call gives the same signal.
pcm_signal make_signal(signal_kind kind, int channels, int rate, double seconds, uint32_t seed) {
    pcm_signal s;
    s.channels = channels;
    s.rate = rate;
    size_t frames = (size_t)(seconds * rate);
    s.samples.resize(frames * channels);
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < frames; ++i) {
        double t = (double)i / rate;
        for (int c = 0; c < channels; ++c) {
            double v = 0;
            switch (kind) {
                case SIGNAL_SINE:
                    v = 0.5 * std::sin(2 * pi * (c ? 1500.0 : 1000.0) * t);
                    break;
                case SIGNAL_NOISE:
                    v = 0.25 * gauss(rng);
                    break;
                case SIGNAL_CLICKS: {
                    // A burst starts every 250 ms and lasts 4 ms, which is 12 cycles of 3 kHz,
                    // fading linearly to zero.
                    double phase = std::fmod(t, 0.25);
                    v = phase < 0.004 ? 0.8 * std::sin(2 * pi * 3000 * phase) * (1 - phase / 0.004)
                                      : 0.0;
                    break;
                }
                case SIGNAL_SQUARE:
                    v = std::fmod(t * 440.0, 1.0) < 0.5 ? 1.0 : -1.0;
                    break;
                case SIGNAL_SILENCE:
                    v = 0;
                    break;
                case SIGNAL_UNCORRELATED:
                    v = 0.25 * gauss(rng);
                    break;
                case SIGNAL_MUSIC: {
                    // The envelope swings between 0.2 and 1.0 once every two seconds. The channels
                    // are tuned 1 Hz apart, so they are similar but not identical.
                    double env = 0.6 + 0.4 * std::sin(2 * pi * 0.5 * t);
                    double f0 = c ? 220.0 : 219.0;
                    v = env * (0.25 * std::sin(2 * pi * f0 * t) +
                               0.15 * std::sin(2 * pi * f0 * 1.25 * t) +
                               0.12 * std::sin(2 * pi * f0 * 1.5 * t) +
                               0.05 * std::sin(2 * pi * f0 * 4 * t)) +
                        0.01 * gauss(rng);
                    break;
                }
            }
            long q = std::lround(v * 32767.0);
            // The Gaussian kinds can exceed full scale. Without the limits, 1.1 would become 36044
            // and wrap to a negative sample.
            if (q > 32767) q = 32767;
            if (q < -32768) q = -32768;
            s.samples[i * channels + c] = (int16_t)q;
        }
    }
    return s;
}

// Lowest byte first whatever the host's byte order: 0x1234 in two bytes gives 0x34, 0x12.
static void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}

std::vector<uint8_t> wave_file_bytes(const pcm_signal& s) {
    std::vector<uint8_t> out;
    uint32_t data_bytes = (uint32_t)(s.samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk header make 36.
    put_le(out, 36 + data_bytes, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(out, 16, 4);
    // Format tag 1 is plain PCM.
    put_le(out, 1, 2);
    put_le(out, s.channels, 2);
    put_le(out, s.rate, 4);
    put_le(out, s.rate * s.channels * 2, 4);
    put_le(out, s.channels * 2, 2);
    put_le(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_le(out, data_bytes, 4);
    for (int16_t v : s.samples) put_le(out, (uint16_t)v, 2);
    return out;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; it can also report a
    // failure to flush buffered data.
    return std::fclose(f) == 0 && ok;
}

// An empty result stands for an empty file as well as for one that cannot be opened.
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

// Compares input frame i with decoded[i + delay]; pairs outside the decoded range are left out of
// both sums. The input is scaled by 32768 to match the +-1.0 range of the decoded samples.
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
    // An exact match would divide by zero, so it returns a fixed high value.
    if (noise <= 0) return 200.0;
    return 10.0 * std::log10(signal / noise);
}

// Appends to stream without clearing it. On a negative return from the encoder it gives up,
// leaving the bytes gathered so far in place.
bool encode_pcm(virn_config* cfg, const pcm_signal& in, size_t block,
                std::vector<uint8_t>* stream) {
    static const size_t uneven[] = {1152, 700, 3000, 1, 576, 2047};
    std::vector<int32_t> left, right;
    std::vector<unsigned char> out(16384);
    size_t pos = 0, b = 0;
    while (pos < in.frames()) {
        // A block of 0 cycles through the uneven sizes, from a single frame to several thousand.
        // The last call gets only what is left of the input.
        size_t n = std::min(block ? block : uneven[b++ % 6], in.frames() - pos);
        left.assign(n, 0);
        right.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            // Moves the sample to the top half of 32 bits; -32768 becomes exactly the lowest
            // int32_t. For mono input the right channel stays zero.
            left[i] = (int32_t)in.samples[(pos + i) * in.channels] * 65536;
            if (in.channels > 1)
                right[i] = (int32_t)in.samples[(pos + i) * in.channels + 1] * 65536;
        }
        int bytes =
            virn_encode_int(cfg, left.data(), right.data(), (int)n, out.data(), (int)out.size());
        if (bytes < 0) return false;
        stream->insert(stream->end(), out.begin(), out.begin() + bytes);
        pos += n;
    }
    // The encoder may still hold buffered audio after the last block, so the stream is complete
    // only once the flushed bytes are added.
    int bytes = virn_flush(cfg, out.data(), (int)out.size());
    if (bytes < 0) return false;
    stream->insert(stream->end(), out.begin(), out.begin() + bytes);
    return true;
}
