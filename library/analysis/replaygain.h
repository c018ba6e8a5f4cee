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
// first use (an allocation per record, none per call).
void replaygain_feed(replaygain_results* rg, const float* left, const float* right, int count,
                     int channels, int sample_rate);
// Ends the track: computes the track's gain and peak, folds the track into
// the album and readies the analysis for the next track.
void replaygain_finish_track(replaygain_results* rg);
// Releases the analysis.
void replaygain_free(replaygain_results* rg);

}  // namespace virn
