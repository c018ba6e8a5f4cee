// SPDX-License-Identifier: BSD-2-Clause
// ReplayGain analysis: track gain and peak against the flac program's own
// analysis of the same audio, over several signals, rates and channel counts;
// the album over tracks; no analysis when it is switched off.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/replaygain.h"
#include "audio_files.h"
#include "signals.h"
#include "virn.h"

using namespace virn;

namespace {

struct reference_gain {
    bool ok = false;
    double track_gain = 0, track_peak = 0, album_gain = 0, album_peak = 0;
};

double tag_value(const std::string& file, const char* name) {
    std::string text = shell_output("metaflac --show-tag=" + std::string(name) + " '" + file + "'");
    size_t eq = text.find('=');
    return eq == std::string::npos ? NAN : std::atof(text.c_str() + eq + 1);
}

// Runs flac --replay-gain over the signals as one album; the results of the
// first file and of the album.
reference_gain flac_reference(const std::vector<pcm_signal>& tracks) {
    reference_gain r;
    std::string dir = make_temp_dir("rg");
    if (dir.empty()) return r;
    std::string names;
    for (size_t i = 0; i < tracks.size(); ++i) {
        std::string wav = dir + "/t" + std::to_string(i) + ".wav";
        write_file(wav, wave_file_bytes(tracks[i]));
        names += " '" + wav + "'";
    }
    if (run_shell("flac -s -f --replay-gain" + names + " 2>/dev/null") == 0) {
        std::string first = dir + "/t0.flac";
        r.track_gain = tag_value(first, "REPLAYGAIN_TRACK_GAIN");
        r.track_peak = tag_value(first, "REPLAYGAIN_TRACK_PEAK");
        r.album_gain = tag_value(first, "REPLAYGAIN_ALBUM_GAIN");
        r.album_peak = tag_value(first, "REPLAYGAIN_ALBUM_PEAK");
        r.ok = !std::isnan(r.track_gain) && !std::isnan(r.track_peak);
    }
    remove_tree(dir);
    return r;
}

struct measured {
    bool ok = false;
    float gain = 0, peak = 0;
    int output_rate = 0;
};

// Encodes the signal through the library at its own rate and reads the
// analysis' results after the flush.
measured encode_and_measure(const pcm_signal& in, int output_rate = 0) {
    measured m;
    virn_config* cfg = virn_create();
    if (!cfg) return m;
    virn_set_input_rate(cfg, in.rate);
    virn_set_channel_count(cfg, in.channels);
    virn_set_output_rate(cfg, output_rate ? output_rate : in.rate);
    std::vector<uint8_t> stream;
    if (virn_resolve_params(cfg) == 0 && encode_pcm(cfg, in, 0, &stream)) {
        m.ok = true;
        m.gain = virn_get_track_gain(cfg);
        m.peak = virn_get_track_peak(cfg);
        m.output_rate = virn_get_output_rate(cfg);
    }
    virn_destroy(cfg);
    return m;
}

struct gain_case {
    signal_kind kind;
    int channels;
    int rate;
    uint32_t seed;
};

class ReplayGainAgainstFlac : public testing::TestWithParam<gain_case> {};

TEST_P(ReplayGainAgainstFlac, TrackGainAndPeakMatch) {
    if (!tool_available("flac") || !tool_available("metaflac")) GTEST_SKIP() << "no flac program";
    const gain_case& c = GetParam();
    pcm_signal in = make_signal(c.kind, c.channels, c.rate, 3.0, c.seed);
    reference_gain ref = flac_reference({in});
    ASSERT_TRUE(ref.ok) << "flac failed, seed " << c.seed;
    measured m = encode_and_measure(in);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.output_rate, c.rate);
    EXPECT_NEAR(m.gain, ref.track_gain, 0.1) << "rate " << c.rate << " seed " << c.seed;
    EXPECT_NEAR(m.peak, ref.track_peak, ref.track_peak * 0.001) << "rate " << c.rate;
}

INSTANTIATE_TEST_SUITE_P(
    SignalsAndRates, ReplayGainAgainstFlac,
    testing::Values(gain_case{SIGNAL_MUSIC, 2, 44100, 1}, gain_case{SIGNAL_NOISE, 2, 44100, 2},
                    gain_case{SIGNAL_SINE, 1, 44100, 3}, gain_case{SIGNAL_CLICKS, 2, 44100, 4},
                    gain_case{SIGNAL_MUSIC, 2, 48000, 5},
                    gain_case{SIGNAL_UNCORRELATED, 2, 48000, 6},
                    gain_case{SIGNAL_MUSIC, 1, 32000, 7}, gain_case{SIGNAL_NOISE, 2, 24000, 8},
                    gain_case{SIGNAL_MUSIC, 2, 22050, 9}, gain_case{SIGNAL_NOISE, 1, 16000, 10},
                    gain_case{SIGNAL_MUSIC, 2, 12000, 11}, gain_case{SIGNAL_MUSIC, 1, 11025, 12},
                    gain_case{SIGNAL_NOISE, 2, 8000, 13}, gain_case{SIGNAL_MUSIC, 2, 24000, 14},
                    gain_case{SIGNAL_MUSIC, 1, 16000, 15}, gain_case{SIGNAL_MUSIC, 1, 8000, 16}));

// The album sums the tracks' histograms: the flac program's album gain over
// two different tracks, and the larger peak.
TEST(ReplayGainAlbum, AlbumOverTracksMatchesFlac) {
    if (!tool_available("flac") || !tool_available("metaflac")) GTEST_SKIP() << "no flac program";
    pcm_signal quiet = make_signal(SIGNAL_MUSIC, 2, 44100, 2.0, 21);
    pcm_signal loud = make_signal(SIGNAL_NOISE, 2, 44100, 3.0, 22);
    reference_gain ref = flac_reference({quiet, loud});
    ASSERT_TRUE(ref.ok);

    replaygain_results rg{};
    for (const pcm_signal* t : {&quiet, &loud}) {
        std::vector<float> l(t->frames()), r(t->frames());
        for (size_t i = 0; i < t->frames(); ++i) {
            l[i] = t->samples[2 * i];
            r[i] = t->samples[2 * i + 1];
        }
        // Uneven pieces: blocks span calls.
        size_t pos = 0, piece = 1;
        while (pos < l.size()) {
            size_t n = std::min(piece, l.size() - pos);
            replaygain_feed(&rg, l.data() + pos, r.data() + pos, (int)n, 2, 44100);
            pos += n;
            piece = piece * 3 + 7;
            if (piece > 5000) piece = 1;
        }
        replaygain_finish_track(&rg);
        if (t == &quiet) {
            EXPECT_NEAR(rg.track_gain_db, ref.track_gain, 0.1);
            EXPECT_NEAR(rg.track_peak, ref.track_peak, ref.track_peak * 0.001);
        }
    }
    EXPECT_EQ(rg.album_valid, 1);
    EXPECT_NEAR(rg.album_gain_db, ref.album_gain, 0.1);
    EXPECT_NEAR(rg.album_peak, ref.album_peak, ref.album_peak * 0.001);
    replaygain_free(&rg);
    EXPECT_EQ(rg.analysis, nullptr);
}

// A mono track and the same audio in both channels measure alike.
TEST(ReplayGain, MonoEqualsTheSameAudioInBothChannels) {
    pcm_signal mono = make_signal(SIGNAL_MUSIC, 1, 48000, 2.0, 31);
    std::vector<float> x(mono.samples.begin(), mono.samples.end());
    replaygain_results a{}, b{};
    replaygain_feed(&a, x.data(), nullptr, (int)x.size(), 1, 48000);
    replaygain_feed(&b, x.data(), x.data(), (int)x.size(), 2, 48000);
    replaygain_finish_track(&a);
    replaygain_finish_track(&b);
    EXPECT_EQ(a.track_valid, 1);
    EXPECT_FLOAT_EQ(a.track_gain_db, b.track_gain_db);
    EXPECT_FLOAT_EQ(a.track_peak, b.track_peak);
    replaygain_free(&a);
    replaygain_free(&b);
}

// Less than one 50 ms block gives no gain; a rate without filters is not
// analysed; silence after sound does not slow or disturb the next track.
TEST(ReplayGain, ShortTracksAndOtherRates) {
    std::vector<float> x(2000, 1000.0f);  // under 2205 samples at 44.1 kHz
    replaygain_results rg{};
    replaygain_feed(&rg, x.data(), x.data(), (int)x.size(), 2, 44100);
    replaygain_finish_track(&rg);
    EXPECT_EQ(rg.track_valid, 0);
    EXPECT_EQ(rg.track_gain_db, 0.0f);
    EXPECT_NEAR(rg.track_peak, 1000.0f / 32768.0f, 1e-7);

    replaygain_feed(&rg, x.data(), x.data(), (int)x.size(), 2, 96000);
    replaygain_finish_track(&rg);
    EXPECT_EQ(rg.track_valid, 0);
    replaygain_free(&rg);
}

// Switched off: nothing is allocated and every result stays 0.
TEST(ReplayGain, DisabledLeavesEverythingZero) {
    pcm_signal in = make_signal(SIGNAL_NOISE, 2, 44100, 1.0, 41);
    virn_config* cfg = virn_create();
    ASSERT_NE(cfg, nullptr);
    virn_set_input_rate(cfg, 44100);
    ASSERT_EQ(virn_set_replaygain(cfg, 0), 0);
    EXPECT_EQ(virn_get_replaygain(cfg), 0);
    ASSERT_EQ(virn_resolve_params(cfg), 0);
    std::vector<uint8_t> stream;
    ASSERT_TRUE(encode_pcm(cfg, in, 1152, &stream));
    EXPECT_EQ(virn_get_track_gain(cfg), 0.0f);
    EXPECT_EQ(virn_get_track_peak(cfg), 0.0f);
    EXPECT_EQ(virn_get_album_gain(cfg), 0.0f);
    EXPECT_EQ(virn_get_album_peak(cfg), 0.0f);
    virn_destroy(cfg);
}

// Input at a rate Layer III cannot carry is measured after the resampling,
// at the output rate: close to the flac program's value at the input rate.
TEST(ReplayGain, ResampledInputIsMeasuredAtTheOutputRate) {
    if (!tool_available("flac") || !tool_available("metaflac")) GTEST_SKIP() << "no flac program";
    pcm_signal in = make_signal(SIGNAL_MUSIC, 2, 96000, 2.0, 51);
    measured m = encode_and_measure(in, 48000);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.output_rate, 48000);
    reference_gain ref = flac_reference({in});
    if (!ref.ok) GTEST_SKIP() << "flac does not analyse 96 kHz";
    EXPECT_NEAR(m.gain, ref.track_gain, 0.3);
}

}  // namespace
