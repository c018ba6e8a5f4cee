// SPDX-License-Identifier: BSD-2-Clause
// The fast filterbank and MDCT against a slow reference that evaluates the
// defining sums directly: polyphase matrixing from the window coefficients,
// frequency inversion, transition gains, MDCT of every block type and the
// aliasing butterflies. The fast forms must agree to 1e-12 of the granule's
// peak line, far below any coding effect and well above 64-bit rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "filterbank_stage.h"

using namespace virn;

namespace {

constexpr double pi = 3.14159265358979323846;

// The first four values double as block_type numbers 0 to 3, so set_blocks can cast them directly.
// KIND_MIXED is stored as type 2 plus a flag, and KIND_RANDOM must stay last because the random
// draw is taken modulo 5.
enum block_kind { KIND_NORMAL, KIND_START, KIND_SHORT, KIND_STOP, KIND_MIXED, KIND_RANDOM };

// Band numbers are subbands 0 to 31. Bands at or above lowpass_band and at or below highpass_band
// are zeroed; the first and last pairs are inclusive taper ranges, and first greater than last
// means an empty taper.
struct filter_setup {
    int filter_type;
    int lowpass_band, highpass_band;
    int lowpass_first, lowpass_last, highpass_first, highpass_last;
};

// With limits of 32 and -1 no subband meets either cut condition, and both taper ranges run from 1
// to 0, so their loops never execute.
constexpr filter_setup no_filter = {0, 32, -1, 1, 0, 1, 0};
// Low-pass from subband 20 with a taper over 16..19, high-pass up to 2 with a
// taper over 3..5.
constexpr filter_setup band_filter_gains = {0, 20, 2, 16, 19, 3, 5};
// Same bands as above, but the non-zero filter type makes the reference skip the taper gains while
// the hard cuts at 2 and 20 still apply.
constexpr filter_setup band_filter_no_gains = {1, 20, 2, 16, 19, 3, 5};

using state_ptr = std::unique_ptr<filterbank_stage>;

state_ptr make_state(int granules, int channels, const filter_setup& f) {
    return std::make_unique<filterbank_stage>(granules, channels, f.filter_type, f.lowpass_band,
                                              f.highpass_band, f.lowpass_first, f.lowpass_last,
                                              f.highpass_first, f.highpass_last, false);
}

// Direct evaluation of the definitions, history at the subband scale.
struct reference_filterbank {
    // Indexed by channel, granule slot, time slot and subband. The two granule slots alternate
    // between previous and fresh; slot 0 must hold the latest granule when a frame begins.
    double history[2][2][18][32] = {};
    double matrix[32][64];
    double cs[8], ca[8];

    reference_filterbank() {
        for (int k = 0; k < 32; ++k)
            for (int n = 0; n < 64; ++n) matrix[k][n] = std::cos((2 * k + 1) * (n - 16) * pi / 64);
        const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
        // Each pair satisfies cs² + ca² = 1, so a butterfly is a plain rotation and keeps the
        // energy of its two lines. For c = -0.6 the pair is about 0.857 and -0.514.
        for (int i = 0; i < 8; ++i) {
            cs[i] = 1 / std::sqrt(1 + c[i] * c[i]);
            ca[i] = c[i] / std::sqrt(1 + c[i] * c[i]);
        }
    }

    // Gives the 36-point window for long transforms. Type 1 rises over 18 points, holds 1 for 6,
    // falls over 6 and ends in 6 zeros; type 3 is its mirror image, window(3, i) = window(1, 35 -
    // i). Type 2 never gets here, since the short branch in frame applies its own 12-point sine.
    static double window(int bt, int i) {
        switch (bt) {
            case 1:
                if (i < 18) return std::sin(pi / 36 * (i + 0.5));
                if (i < 24) return 1;
                if (i < 30) return std::sin(pi / 12 * (i - 18 + 0.5));
                return 0;
            case 3:
                if (i < 6) return 0;
                if (i < 12) return std::sin(pi / 12 * (i - 6 + 0.5));
                if (i < 18) return 1;
                return std::sin(pi / 36 * (i + 0.5));
            default:
                return std::sin(pi / 36 * (i + 0.5));
        }
    }

    // Computes one frame into xr using the block types and filter settings stored in the stage, so
    // set_blocks must run before both this and the stage's mdct. Calls must follow the signal's
    // frame order, because each one overlaps with the history left by the last.
    void frame(const filterbank_stage& stage, const float* pcm[2], double xr[2][2][576]) {
        const filterbank_inputs& st = stage.in;
        for (int ch = 0; ch < st.channels_out; ++ch) {
            for (int gr = 0; gr < st.granules_per_frame; ++gr) {
                // Granule 0 reads slot 0 and writes slot 1; granule 1 reads slot 1 and writes slot
                // 0. After two granules the newest data is therefore back in slot 0, ready for the
                // next frame.
                double(*fresh)[32] = history[ch][1 - gr];
                double(*prev)[32] = history[ch][gr];
                for (int s = 0; s < 18; ++s) {
                    const int t = 18 * gr + s;
                    double y[64] = {};
                    // Folds 512 windowed samples into 64 sums, with the window running backwards
                    // in time: coefficient 0 meets the newest sample, 32 * t + 511. For the last
                    // slot of a two-granule frame, t = 35, that is sample 1631, which sets the
                    // input length needed.
                    for (int n = 0; n < 64; ++n)
                        for (int j = 0; j < 8; ++j)
                            y[n] +=
                                analysis_window[n + 64 * j] * pcm[ch][32 * t + 511 - n - 64 * j];
                    for (int k = 0; k < 32; ++k) {
                        double sum = 0;
                        for (int n = 0; n < 64; ++n) sum += matrix[k][n] * y[n];
                        // Negating odd slots of odd subbands is the frequency inversion. Using s
                        // instead of t is equivalent because a granule has 18 slots, an even
                        // number.
                        fresh[s][k] = (s % 2 == 1 && k % 2 == 1) ? -sum : sum;
                    }
                }
                // The gains scale the fresh granule before it is transformed. It stays scaled in
                // the history, so as the previous half of the next transform it must not be
                // multiplied again.
                if (st.filter_type == 0) {
                    for (int b = st.highpass_first; b <= st.highpass_last; ++b)
                        for (int s = 0; s < 18; ++s) fresh[s][b] *= st.highpass_gain[b];
                    for (int b = st.lowpass_first; b <= st.lowpass_last; ++b)
                        for (int s = 0; s < 18; ++s) fresh[s][b] *= st.lowpass_gain[b];
                }
                const granule_info& gi = stage.l3_side.granules[gr][ch];
                double* out = xr[gr][ch];
                for (int k = 0; k < 32; ++k) {
                    // In a mixed block the two lowest subbands use the normal long window, while
                    // the others follow block_type.
                    const int bt = (gi.mixed_block_flag && k < 2) ? 0 : gi.block_type;
                    double z[36];
                    for (int j = 0; j < 18; ++j) {
                        z[j] = prev[j][k];
                        z[18 + j] = fresh[j][k];
                    }
                    // Cut bands are zeroed after the history has been filled and before the
                    // butterflies, so the butterfly at a cut edge can still leak a neighbour's
                    // lines into the zeroed band.
                    if (k >= st.lowpass_band || k <= st.highpass_band) {
                        for (int m = 0; m < 18; ++m) out[18 * k + m] = 0;
                    } else if (bt != 2) {
                        for (int m = 0; m < 18; ++m) {
                            double sum = 0;
                            for (int j = 0; j < 36; ++j)
                                sum += window(bt, j) * z[j] *
                                       std::cos(pi / 72 * (2 * j + 19) * (2 * m + 1));
                            // The divisor is three times the one for short blocks, in step with a
                            // sum of 36 terms against 12.
                            out[18 * k + m] = sum / 294912;
                        }
                    } else {
                        for (int w = 0; w < 3; ++w)
                            for (int m = 0; m < 6; ++m) {
                                double sum = 0;
                                for (int j = 0; j < 12; ++j)
                                    sum += std::sin(pi / 12 * (j + 0.5)) * z[6 + 6 * w + j] *
                                           std::cos(pi / 24 * (2 * j + 7) * (2 * m + 1));
                                out[18 * k + 3 * m + w] = sum / 98304;
                            }
                    }
                    // Subband k - 1 is already transformed here, so the edge below k can be
                    // rotated in place. Each edge touches 8 lines on either side, and a band has
                    // 18, so the butterflies at its two edges never share a line. In a mixed block
                    // just the edge between subbands 0 and 1 qualifies.
                    if (bt != 2 && k > 0) {
                        for (int i = 0; i < 8; ++i) {
                            // Both old values are read first, because each output line depends on
                            // both.
                            const double lo = out[18 * k - 1 - i], hi = out[18 * k + i];
                            out[18 * k - 1 - i] = lo * cs[i] + hi * ca[i];
                            out[18 * k + i] = hi * cs[i] - lo * ca[i];
                        }
                    }
                }
            }
            // A lone granule leaves its data in slot 1, so it is copied to slot 0, where the next
            // frame looks for its previous half.
            if (st.granules_per_frame == 1)
                std::memcpy(history[ch][0], history[ch][1], sizeof history[ch][0]);
        }
    }
};

// Fills all four granule and channel entries, including those a smaller setup does not use. The
// generator advances just for KIND_RANDOM, so fixed kinds leave later draws unchanged.
void set_blocks(filterbank_stage* st, block_kind kind, std::mt19937& rng) {
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            // Each entry draws its own kind, so a short block may follow a normal one without a
            // start block between them. The reference copes, as its window depends on the current
            // type alone.
            block_kind k = kind == KIND_RANDOM ? block_kind(rng() % 5) : kind;
            granule_info& gi = st->l3_side.granules[gr][ch];
            gi.block_type = k == KIND_MIXED ? 2 : int(k);
            gi.mixed_block_flag = k == KIND_MIXED;
        }
}

// Samples for `frames` frames: each frame advances 576 per granule and reads
// 480 beyond its own stretch. Exactly that long, so that an over-read shows.
std::vector<float> random_signal(int frames, int granules, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
    // One two-granule frame needs 1152 + 480 = 1632 samples, the last being index 1631.
    std::vector<float> v(frames * 576 * granules + 480);
    for (float& x : v) x = dist(rng);
    return v;
}

struct reference_case {
    const char* name;
    int granules, channels;
    block_kind kind;
    filter_setup filter;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const reference_case& c, std::ostream* os) {
    *os << c.name;
}

class filterbank_reference : public ::testing::TestWithParam<reference_case> {};

TEST_P(filterbank_reference, matches_direct_formulas) {
    const reference_case& c = GetParam();
    // The filter is not part of the seed, so the stereo random cases with and without gains run on
    // the same samples and block types, both with seed 20240836.
    const unsigned seed = 20240611u + 97u * c.granules + 13u * c.channels + unsigned(c.kind);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr int frames = 4;
    // Braced initialisers are evaluated left to right, so the draws have a fixed order. Mono cases
    // draw the second signal too, but do not use it.
    std::vector<float> sig[2] = {random_signal(frames, c.granules, rng),
                                 random_signal(frames, c.granules, rng)};
    state_ptr st = make_state(c.granules, c.channels, c.filter);
    auto ref = std::make_unique<reference_filterbank>();
    static double fast[2][2][576], slow[2][2][576];
    // The stage and the reference both live across all four frames, so an error in carrying the
    // overlap from one frame to the next shows up from the second frame on.
    for (int f = 0; f < frames; ++f) {
        set_blocks(st.get(), c.kind, rng);
        // Frames start 576 samples per granule apart while each reads 480 further, so successive
        // frames overlap in the signal.
        const float* pcm[2] = {sig[0].data() + f * 576 * c.granules,
                               c.channels == 2 ? sig[1].data() + f * 576 * c.granules : nullptr};
        st->mdct(pcm[0], pcm[1], fast);
        ref->frame(*st, pcm, slow);
        for (int gr = 0; gr < c.granules; ++gr)
            for (int ch = 0; ch < c.channels; ++ch) {
                double peak = 0, err = 0;
                for (int i = 0; i < 576; ++i) {
                    peak = std::fmax(peak, std::fabs(slow[gr][ch][i]));
                    err = std::fmax(err, std::fabs(fast[gr][ch][i] - slow[gr][ch][i]));
                }
                const granule_info& gi = st->l3_side.granules[gr][ch];
                // The tolerance is relative to the peak, so this rules out a match between two
                // almost silent outputs.
                ASSERT_GT(peak, 1e-3);
                ASSERT_LE(err, 1e-12 * peak)
                    << "frame " << f << " granule " << gr << " channel " << ch << " block_type "
                    << gi.block_type << " mixed " << gi.mixed_block_flag;
            }
    }
}

const reference_case reference_cases[] = {
    {"mpeg1_stereo_normal", 2, 2, KIND_NORMAL, no_filter},
    {"mpeg1_stereo_start", 2, 2, KIND_START, no_filter},
    {"mpeg1_stereo_short", 2, 2, KIND_SHORT, no_filter},
    {"mpeg1_stereo_stop", 2, 2, KIND_STOP, no_filter},
    {"mpeg1_stereo_mixed", 2, 2, KIND_MIXED, no_filter},
    {"mpeg1_mono_random", 2, 1, KIND_RANDOM, no_filter},
    {"mpeg2_mono_normal", 1, 1, KIND_NORMAL, no_filter},
    {"mpeg2_stereo_short", 1, 2, KIND_SHORT, no_filter},
    {"mpeg2_stereo_mixed", 1, 2, KIND_MIXED, no_filter},
    {"mpeg2_stereo_random", 1, 2, KIND_RANDOM, no_filter},
    {"mpeg1_stereo_random_gains", 2, 2, KIND_RANDOM, band_filter_gains},
    {"mpeg1_stereo_random_no_gains", 2, 2, KIND_RANDOM, band_filter_no_gains},
    {"mpeg2_mono_random_gains", 1, 1, KIND_RANDOM, band_filter_gains},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cases, filterbank_reference, ::testing::ValuesIn(reference_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(filterbank, window_table) {
    EXPECT_EQ(analysis_window[0], 0.0);
    EXPECT_EQ(analysis_window[256], 0.035780907);
    for (int i = 0; i < 512; ++i) EXPECT_LE(std::fabs(analysis_window[i]), analysis_window[256]);
}

TEST(filterbank, silence_gives_zero_lines) {
    // Stops at KIND_MIXED, so set_blocks never uses the generator here and the seed has no
    // influence.
    for (int kind = KIND_NORMAL; kind <= KIND_MIXED; ++kind) {
        SCOPED_TRACE(::testing::Message() << "block kind " << kind);
        state_ptr st = make_state(2, 2, band_filter_gains);
        std::mt19937 rng(1);
        set_blocks(st.get(), block_kind(kind), rng);
        std::vector<float> zero(1632, 0.0f);
        static double xr[2][2][576];
        for (int f = 0; f < 2; ++f) {
            // Lines start at 1.0, so a line that mdct failed to write could not pass as zero.
            for (auto& g : xr)
                for (auto& c : g)
                    for (double& v : c) v = 1.0;
            st->mdct(zero.data(), zero.data(), xr);
            for (auto& g : xr)
                for (auto& c : g)
                    for (double v : c) ASSERT_EQ(v, 0.0);
        }
    }
}

TEST(filterbank, band_limits_leave_only_alias_terms) {
    const unsigned seed = 77;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    filter_setup f = no_filter;
    f.lowpass_band = 20;
    f.highpass_band = 2;
    state_ptr st = make_state(2, 1, f);
    std::vector<float> sig = random_signal(2, 2, rng);
    static double xr[2][2][576];
    // Both frames write to the same array and just the second is checked, so its granules overlap
    // with real signal instead of the initial history.
    for (int frame = 0; frame < 2; ++frame) st->mdct(sig.data() + frame * 1152, nullptr, xr);
    for (int gr = 0; gr < 2; ++gr) {
        const double* x = xr[gr][0];
        for (int i = 0; i < 46; ++i) EXPECT_EQ(x[i], 0.0) << "line " << i;
        for (int i = 368; i < 576; ++i) EXPECT_EQ(x[i], 0.0) << "line " << i;
        for (int i = 0; i < 8; ++i) {
            EXPECT_NE(x[46 + i], 0.0) << "line " << 46 + i;
            EXPECT_NE(x[360 + i], 0.0) << "line " << 360 + i;
        }
    }
}

TEST(filterbank, transition_gains_follow_filter_type) {
    const unsigned seed = 5;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<float> sig = random_signal(1, 2, rng);
    static double with_gains[2][2][576], without[2][2][576], plain[2][2][576];
    state_ptr a = make_state(2, 1, band_filter_gains);
    state_ptr b = make_state(2, 1, band_filter_no_gains);
    // This third setup has the type that applies gains but empty taper ranges, giving a pure band
    // cut to compare with the skipped gains.
    filter_setup cut_only = band_filter_no_gains;
    cut_only.filter_type = 0;
    cut_only.lowpass_first = cut_only.highpass_first = 1;
    cut_only.lowpass_last = cut_only.highpass_last = 0;
    state_ptr c = make_state(2, 1, cut_only);
    a->mdct(sig.data(), nullptr, with_gains);
    b->mdct(sig.data(), nullptr, without);
    c->mdct(sig.data(), nullptr, plain);
    // Skipped gains equal an empty taper; applied ones change the taper bands.
    for (int i = 0; i < 576; ++i) EXPECT_EQ(without[1][0][i], plain[1][0][i]) << "line " << i;
    for (int i = 18 * 3 + 8; i < 18 * 6 - 8; ++i)
        EXPECT_NE(with_gains[1][0][i], without[1][0][i]) << "line " << i;
    for (int i = 18 * 16 + 8; i < 18 * 20 - 8; ++i)
        EXPECT_NE(with_gains[1][0][i], without[1][0][i]) << "line " << i;
}

// With one granule a frame, granule 0 of frame n + 1 follows granule 0 of
// frame n exactly as granule 1 follows granule 0 within a two-granule frame;
// lines of absent granules and channels are left alone.
TEST(filterbank, one_granule_frames_carry_history) {
    const unsigned seed = 99;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::vector<float> sig = random_signal(3, 1, rng);
    static double two[2][2][576], one[2][2][576];
    // These kinds are fixed, so both set_blocks calls below give the two stages identical block
    // types; KIND_RANDOM would make them differ.
    for (int kind : {KIND_NORMAL, KIND_SHORT, KIND_MIXED}) {
        SCOPED_TRACE(::testing::Message() << "block kind " << kind);
        state_ptr st2 = make_state(2, 1, no_filter);
        state_ptr st1 = make_state(1, 1, no_filter);
        set_blocks(st2.get(), block_kind(kind), rng);
        set_blocks(st1.get(), block_kind(kind), rng);
        st2->mdct(sig.data(), nullptr, two);
        for (int f = 0; f < 2; ++f) {
            for (auto& g : one)
                for (auto& c : g)
                    for (double& v : c) v = 7.0;
            // Frame 1 starts at sample 576, exactly where granule 1 of the two-granule frame
            // begins.
            st1->mdct(sig.data() + 576 * f, nullptr, one);
            for (int i = 0; i < 576; ++i) {
                // Exact equality is expected, since the same stage code processes the same samples
                // and the frame split must not alter the arithmetic.
                ASSERT_EQ(one[0][0][i], two[f][0][i]) << "frame " << f << " line " << i;
                ASSERT_EQ(one[0][1][i], 7.0);
                ASSERT_EQ(one[1][0][i], 7.0);
            }
        }
    }
}

}  // namespace
