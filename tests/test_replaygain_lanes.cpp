// ReplayGain analysis: the paired filters, both channels in one register,
// give bit for bit what the filters give one channel at a time in plain
// doubles: every block's sums of squares over each rate, stereo and mono,
// uneven pieces, silence, full scale and inputs in the denormal range; so do
// the paired filters in AVX2 instructions where the processor has AVX2, and
// with them the encoder's analysis gives the same gains and peaks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/replaygain.h"
#include "cpu.h"

using namespace virn;

namespace {

enum class kind { music, silence, full_scale, tiny, loud_then_quiet };

struct lane_case {
    const char* name;
    kind signal;
};

const lane_case cases[] = {
    {"music", kind::music},
    {"silence", kind::silence},
    {"full_scale", kind::full_scale},
    {"denormal_range", kind::tiny},
    {"loud_then_quiet", kind::loud_then_quiet},
};

const int rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// Piece lengths fed in turn: single samples, lengths around the filters'
// chunk of 1024 and odd ones.
const int pieces[] = {1, 1151, 3, 2048, 577, 1024, 2, 1025, 7, 4099};
const int piece_count = sizeof pieces / sizeof pieces[0];

bool have_avx2() {
    return (cpu_feature_bits() & CPU_AVX2) != 0;
}

uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// One channel of the case's signal on the 16-bit scale; the channels differ.
std::vector<float> make_channel(kind signal, int rate, int length, int channel) {
    std::vector<float> out(length, 0.0f);
    uint32_t state = 12345u + 977u * channel + static_cast<uint32_t>(rate);
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < length; ++i) {
        double t = static_cast<double>(i) / rate;
        double noise = static_cast<double>(next_random(&state) >> 8) / (1 << 24) - 0.5;
        double v = 0.0;
        switch (signal) {
            case kind::music:
                v = 9000.0 * std::sin(2 * pi * (220.0 + 110.0 * channel) * t) +
                    4000.0 * std::sin(2 * pi * 61.0 * t) + 3000.0 * noise;
                break;
            case kind::silence:
                v = 0.0;
                break;
            case kind::full_scale:
                v = (i / (7 + channel)) % 2 ? 32767.0 : -32768.0;
                if (noise > 0.3) v = 65535.0 * noise;  // past full scale now and then
                break;
            case kind::tiny:
                v = noise * 1e-40;  // float subnormals
                break;
            case kind::loud_then_quiet:
                v = i < length / 3 ? 20000.0 * noise : (i < 2 * length / 3 ? 1e-3 * noise : 0.0);
                break;
        }
        out[i] = static_cast<float>(v);
    }
    return out;
}

// Each finished block's sums of squares (left, right) through the steps.
std::vector<double> block_sums(replaygain_steps steps, const std::vector<float>& left,
                               const std::vector<float>& right, int channels, int rate) {
    const int capacity = 4096;
    std::vector<double> sums(2 * capacity, -1.0);
    int blocks =
        replaygain_block_sums(steps, left.data(), right.data(), static_cast<int>(left.size()),
                              channels, rate, pieces, piece_count, sums.data(), capacity);
    EXPECT_GE(blocks, 0);
    EXPECT_LE(blocks, capacity);
    sums.resize(blocks > 0 && blocks <= capacity ? 2 * blocks : 0);
    return sums;
}

// The bits of a float or a double, which tell every value apart.
template <typename T>
uint64_t bits(T v) {
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof v);
    return b;
}

// Runs check(signal, channels, left, right) for every case at each of
// the rates, in one and two channels. Odd lengths of about 1.4 s, so that
// blocks span pieces and chunks.
template <typename Rates, typename Check>
void for_each_signal(const Rates& rate_list, Check check) {
    for (const lane_case& c : cases) {
        for (int rate : rate_list) {
            int length = rate * 14 / 10 + 13;
            std::vector<float> left = make_channel(c.signal, rate, length, 0);
            std::vector<float> right = make_channel(c.signal, rate, length, 1);
            for (int channels = 1; channels <= 2; ++channels) {
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate) + " Hz, " +
                             std::to_string(channels) + " channel(s)");
                check(c.signal, rate, channels, left, right);
            }
        }
    }
}

TEST(ReplayGainLanes, PairedFiltersMatchOneChannelAtATime) {
    for_each_signal(rates, [](kind signal, int rate, int channels, const std::vector<float>& left,
                              const std::vector<float>& right) {
        std::vector<double> single =
            block_sums(replaygain_steps::reference, left, right, channels, rate);
        ASSERT_GT(single.size(), 2u * 20);
        if (channels == 2 && (signal == kind::music || signal == kind::full_scale)) {
            EXPECT_NE(single[0], single[1]);  // the channels tell lanes apart
        }
        if (channels == 1) {
            for (size_t i = 1; i < single.size(); i += 2) EXPECT_EQ(single[i], 0.0);
        }
        for (replaygain_steps steps : {replaygain_steps::baseline, replaygain_steps::wide}) {
            if (steps == replaygain_steps::wide && !have_avx2()) continue;
            SCOPED_TRACE(steps == replaygain_steps::wide ? "AVX2" : "SSE2");
            std::vector<double> paired = block_sums(steps, left, right, channels, rate);
            ASSERT_EQ(paired.size(), single.size());
            for (size_t i = 0; i < single.size(); ++i)
                ASSERT_EQ(bits(paired[i]), bits(single[i]))
                    << "block " << i / 2 << (i % 2 ? " right " : " left ") << paired[i]
                    << " against " << single[i];
        }
    });
}

// The analysis as the encoder feeds it, in uneven pieces over two tracks of
// one album: with the AVX2 steps the same gains and peaks as with SSE2.
TEST(ReplayGainLanes, WideAnalysisGivesTheSameGains) {
    if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const int some_rates[] = {44100, 22050, 8000};
    for_each_signal(some_rates, [](kind, int rate, int channels, const std::vector<float>& left,
                                   const std::vector<float>& right) {
        const int length = static_cast<int>(left.size());
        replaygain_results results[2] = {};
        for (int wide = 0; wide < 2; ++wide) {
            for (int track = 0; track < 2; ++track) {
                int done = 0, piece = track;
                while (done < length) {
                    int n = pieces[piece++ % piece_count];
                    if (n > length - done) n = length - done;
                    replaygain_feed(&results[wide], left.data() + done, right.data() + done, n,
                                    channels, rate, wide != 0);
                    done += n;
                }
                replaygain_finish_track(&results[wide]);
            }
        }
        const replaygain_results& sse2 = results[0];
        const replaygain_results& avx2 = results[1];
        EXPECT_EQ(sse2.track_valid, 1);
        EXPECT_EQ(avx2.track_valid, sse2.track_valid);
        EXPECT_EQ(bits(avx2.track_gain_db), bits(sse2.track_gain_db));
        EXPECT_EQ(bits(avx2.track_peak), bits(sse2.track_peak));
        EXPECT_EQ(bits(avx2.album_gain_db), bits(sse2.album_gain_db));
        EXPECT_EQ(bits(avx2.album_peak), bits(sse2.album_peak));
        for (replaygain_results& r : results) replaygain_free(&r);
    });
}

// The peak is the largest magnitude wherever it falls in a piece: in the
// part taken four samples at a time and in the remainder, in either channel.
TEST(ReplayGainLanes, PeakAtEveryPosition) {
    const int lengths[] = {1, 3, 4, 5, 8, 11, 1024, 1027};
    for (int length : lengths) {
        for (int channels = 1; channels <= 2; ++channels) {
            for (int where = 0; where<length; where += length> 16 ? 97 : 1) {
                for (int side = 0; side < channels; ++side) {
                    std::vector<float> left(length, 100.0f), right(length, -200.0f);
                    (side ? right : left)[where] = -12345.5f;
                    replaygain_results rg{};
                    replaygain_feed(&rg, left.data(), right.data(), length, channels, 44100);
                    replaygain_finish_track(&rg);
                    EXPECT_EQ(rg.track_peak, 12345.5f / 32768.0f)
                        << length << " samples, " << channels << " channel(s), at " << where
                        << " on side " << side;
                    replaygain_free(&rg);
                }
            }
        }
    }
}

}  // namespace
