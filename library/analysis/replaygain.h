// SPDX-License-Identifier: BSD-2-Clause
// ReplayGain 1.0 loudness analysis of the encoded samples: equal-loudness
// filter, RMS of 50 ms blocks, the 95th percentile against the 89 dB
// reference, and the sample peak. One track per stream; the album over every
// stream of the record.
#pragma once

namespace virn {

struct replaygain_analysis;

// Zero-initialised with the state record: the analysis is on, nothing
// measured yet.
struct replaygain_results {
    int disabled;         // 1: no analysis (virn_set_replaygain(cfg, 0))
    int track_valid;      // 1 once a track was finished with samples
    float track_gain_db;  // gain to the reference, dB
    float track_peak;     // largest sample magnitude, 1.0 full scale
    int album_valid;
    float album_gain_db;
    float album_peak;
    replaygain_analysis* analysis;  // filter memories and histograms; owned
};

// Feeds count samples per channel on the 16-bit scale (one channel reads only
// left) at sample_rate Hz, the stream's output rate; sets the analysis up on
// first use (an allocation per record, none per call). wide: the filters in
// AVX2 instructions, the same values (for a processor with AVX2 only).
void replaygain_feed(replaygain_results* rg, const float* left, const float* right, int count,
                     int channels, int sample_rate, bool wide = false);
// Ends the track: computes the track's gain and peak, folds the track into
// the album and readies the analysis for the next track.
void replaygain_finish_track(replaygain_results* rg);
// Releases the analysis.
void replaygain_free(replaygain_results* rg);

// Internal, for tests: the filter steps of the analysis. baseline: both
// channels in one SSE2 register, the default; wide: the same in AVX2
// instructions (for a processor with AVX2 only); reference: one channel at a
// time in plain doubles.
enum class replaygain_steps { baseline, wide, reference };
// Internal, for tests: the analysis's filters and 50 ms blocks through the
// steps given, from cleared memories: count samples of left and right (one
// channel: left only) at rate, fed in pieces of the piece_count lengths of
// pieces taken in turn, as replaygain_feed takes them. Writes each finished
// block's sums of squares, left then right, to sums (room for capacity
// blocks) and returns the number of finished blocks; -1 at a rate without
// filters, for a length under 1 or without memory.
int replaygain_block_sums(replaygain_steps steps, const float* left, const float* right, int count,
                          int channels, int rate, const int* pieces, int piece_count, double* sums,
                          int capacity);

}  // namespace virn
