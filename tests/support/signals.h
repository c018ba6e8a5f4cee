// SPDX-License-Identifier: BSD-2-Clause
// Test signals and WAVE files made by code, and the measures used to compare
// decoded audio with its input.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "virn.h"

// Interleaved 16-bit PCM.
struct pcm_signal {
    int channels = 2;
    int rate = 44100;
    std::vector<int16_t> samples;  // frames * channels
    size_t frames() const { return samples.size() / channels; }
};

enum signal_kind {
    SIGNAL_SINE,    // -6 dBFS sine, 1 kHz left, 1.5 kHz right
    SIGNAL_NOISE,   // white noise at about -12 dBFS
    SIGNAL_CLICKS,  // short bursts with silence between
    SIGNAL_SQUARE,  // full-scale square wave
    SIGNAL_SILENCE,
    SIGNAL_UNCORRELATED,  // different noise in left and right
    SIGNAL_MUSIC,         // chord with envelope plus light noise
    // The benchmarks' items. These are made in stereo (a mono signal is the
    // left channel, and channels past the second repeat it) and are clipped
    // to +-1 before rounding.
    SIGNAL_SOFT_SINE,    // -12 dBFS sine, 1 kHz left, 1.5 kHz right
    SIGNAL_PINK_NOISE,   // about -18 dBFS
    SIGNAL_CASTANETS,    // a resonant burst every 80-250 ms over near silence
    SIGNAL_CHORD_NOISE,  // A major chord with harmonics, wideband noise at -30 dB
    SIGNAL_BEAT_MIX,     // bass line, pad, hi-hat and kick
    SIGNAL_CHORD,        // chord with noise, the right channel at 0.8 of the left
    SIGNAL_BUSY_CHORD    // SIGNAL_CHORD with vibrato and clicks, so that every encoder stage works
};

pcm_signal make_signal(signal_kind kind, int channels, int rate, double seconds, uint32_t seed = 1);
// The same stereo signal on the 32-bit scale (full scale 32767 * 65536), one
// vector per channel, clipped to +-1 before rounding.
void make_signal_32(signal_kind kind, int rate, double seconds, uint32_t seed,
                    std::vector<int32_t>* left, std::vector<int32_t>* right);

// The 44-byte header of a 16-bit PCM WAVE file with data_bytes of samples.
void wave_header(uint8_t header[44], int channels, int rate, uint32_t data_bytes);
std::vector<uint8_t> wave_file_bytes(const pcm_signal& signal);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

// Signal-to-noise ratio in dB of decoded (float, +-1 scale, per channel)
// against the input, with decoded sample i + delay matching input sample i,
// over the input's length (as far as the decoded audio reaches).
double snr_db(const pcm_signal& input, int channel, const std::vector<float>& decoded, long delay);

// Feeds the signal to a resolved encoder as 32-bit samples, block samples per
// call (0: uneven blocks, so that the buffering is exercised), then flushes;
// the bytes go to stream. Stereo takes the first two channels; mono feeds
// zeros as the right. False when a call fails.
bool encode_pcm(virn_config* cfg, const pcm_signal& in, size_t block, std::vector<uint8_t>* stream);
