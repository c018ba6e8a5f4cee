// SPDX-License-Identifier: BSD-2-Clause
// Buffer fill and resampler: copy path, scaling, filter table set-up, the
// interpolation against the signal it samples, and continuity across calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "frame_buffer.h"
#include "resample.h"
#include "state.h"

using namespace virn;

namespace {

constexpr double PI = 3.14159265358979323846;

// Owns a zeroed config and state joined through cfg->state, with just the fields these tests need
// filled in. Whatever a test does not set is zero, and tests lean on that: zero scale factors
// leave samples unchanged, and the resampler starts from a history of zeros at time 0.
struct resampler_fixture {
    virn_config* cfg;
    virn_state* s;

    resampler_fixture(int input_rate, int output_rate, int channels = 2) {
        cfg = static_cast<virn_config*>(std::calloc(1, sizeof(virn_config)));
        s = static_cast<virn_state*>(std::calloc(1, sizeof(virn_state)));
        cfg->state = s;
        cfg->input_rate = input_rate;
        cfg->output_rate = output_rate;
        // Output rates up to 24000 get 576-sample frames, higher ones 1152. This caps how many
        // samples one fill call produces.
        cfg->frame_samples = output_rate <= 24000 ? 576 : 1152;
        s->channels_out = channels;
        // Input samples per output sample, about 1.088 for 48000 to 44100. It is rounded to float
        // here, so tests that predict positions read it back instead of dividing the rates again.
        s->resample_ratio = static_cast<float>(input_rate) / output_rate;
    }
    // Builds the filter table ahead of any input, for tests that inspect it first. Elsewhere the
    // first fill call with unequal rates sets it up.
    int init() {
        return init_resampler(&s->resample, cfg->input_rate, cfg->output_rate, s->resample_ratio,
                              cfg->frame_samples);
    }
    // The resampler lives inside the state, so its buffers must be released before the state
    // itself is freed.
    ~resampler_fixture() {
        free_resampler(&s->resample);
        std::free(s);
        std::free(cfg);
    }
    // Feeds the whole input in one or more calls of the given sizes (channel 0
    // and 1 equal) and returns every output produced.
    std::vector<float> run(const std::vector<float>& input, const std::vector<int>& chunks) {
        std::vector<float> output;
        size_t at = 0;
        for (int chunk : chunks) {
            int left = chunk;
            // A fill call may take less than it is offered, so each chunk is offered again from
            // where the last call stopped. Chunk sizes may add up to more than the input; the size
            // check ends the feeding there.
            while (left > 0 && at < input.size()) {
                int available = std::min<int>(left, static_cast<int>(input.size() - at));
                const float* in[2] = {input.data() + at, input.data() + at};
                int n_in = 0, n_out = 0;
                // Each call writes from the start of the frame buffer, which is why the copy below
                // can begin at index 0.
                s->samples_buffered = 0;
                EXPECT_EQ(fill_frame_buffer(cfg, in, available, &n_in, &n_out), 0);
                output.insert(output.end(), s->frame_buffer[0], s->frame_buffer[0] + n_out);
                at += n_in;
                left -= n_in;
                // With nothing consumed and nothing produced, the same call would repeat forever.
                if (n_in == 0 && n_out == 0) break;
            }
        }
        return output;
    }
};

TEST(Resample, GreatestCommonDivisor) {
    // The rates run in both orders, with one dividing the other, with a zero second argument that
    // yields the first, and with a coprime pair.
    struct {
        int a, b, gcd;
    } cases[] = {{48000, 44100, 300}, {44100, 48000, 300},   {32000, 16000, 16000},
                 {44100, 0, 44100},   {11025, 44100, 11025}, {7, 5, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(greatest_common_divisor(c.a, c.b), c.gcd) << c.a << " " << c.b;
}

TEST(Resample, EqualRatesCopyAtMostOneFrame) {
    resampler_fixture f(44100, 44100);
    std::vector<float> left(3000), right(3000);
    for (int i = 0; i < 3000; ++i) {
        left[i] = 0.25f * i;
        right[i] = -1.0f * i;
    }
    const float* in[2] = {left.data(), right.data()};
    // Pretends 100 samples are already waiting, so the copy has to land at index 100 and leave
    // index 99 alone.
    f.s->samples_buffered = 100;
    int n_in = 0, n_out = 0;
    ASSERT_EQ(fill_frame_buffer(f.cfg, in, 3000, &n_in, &n_out), 0);
    EXPECT_EQ(n_in, 1152);
    EXPECT_EQ(n_out, 1152);
    EXPECT_EQ(f.s->frame_buffer[0][100], 0.0f);
    EXPECT_EQ(f.s->frame_buffer[0][100 + 1151], 0.25f * 1151);
    EXPECT_EQ(f.s->frame_buffer[1][100 + 7], -7.0f);
    EXPECT_EQ(f.s->frame_buffer[0][99], 0.0f);  // before samples_buffered: untouched
    // Equal rates take the plain copy path, which must not set up the resampler.
    EXPECT_FALSE(f.s->resample.resampler_ready);

    // With less than a frame on offer, the count is the input length: 10 rather than 1152.
    ASSERT_EQ(fill_frame_buffer(f.cfg, in, 10, &n_in, &n_out), 0);
    EXPECT_EQ(n_in, 10);
    EXPECT_EQ(n_out, 10);
}

TEST(Resample, ScaleFactorsApplyPerChannel) {
    // A factor of zero counts as not set, and the common factor multiplies with the one for the
    // side. In the last row the right channel gets 100 * 2 * 3 = 600 and the left 100 * 2 * 0.5 =
    // 100.
    struct {
        float both, l, r, out_l, out_r;
    } cases[] = {{0.0f, 0.0f, 0.0f, 100.0f, 100.0f},
                 {1.0f, 1.0f, 1.0f, 100.0f, 100.0f},
                 {2.0f, 0.0f, 0.0f, 200.0f, 200.0f},
                 {0.0f, 0.5f, 3.0f, 50.0f, 300.0f},
                 {2.0f, 0.5f, 3.0f, 100.0f, 600.0f}};
    for (const auto& c : cases) {
        resampler_fixture f(44100, 44100);
        f.cfg->input_scale = c.both;
        f.cfg->input_scale_left = c.l;
        f.cfg->input_scale_right = c.r;
        std::vector<float> x(4, 100.0f);
        const float* in[2] = {x.data(), x.data()};
        int n_in, n_out;
        fill_frame_buffer(f.cfg, in, 4, &n_in, &n_out);
        EXPECT_EQ(f.s->frame_buffer[0][3], c.out_l) << c.both << " " << c.l;
        EXPECT_EQ(f.s->frame_buffer[1][3], c.out_r) << c.both << " " << c.r;
    }
}

TEST(Resample, MonoOutputLeavesSecondChannelAlone) {
    resampler_fixture f(44100, 44100, 1);
    f.cfg->input_scale_right = 5.0f;
    // A marker value: if the second channel were written or scaled by 5, the 7 would not survive.
    // The null right input below likewise must not be read.
    f.s->frame_buffer[1][0] = 7.0f;
    std::vector<float> x(4, 100.0f);
    const float* in[2] = {x.data(), nullptr};
    int n_in, n_out;
    fill_frame_buffer(f.cfg, in, 4, &n_in, &n_out);
    EXPECT_EQ(f.s->frame_buffer[0][0], 100.0f);
    EXPECT_EQ(f.s->frame_buffer[1][0], 7.0f);
}

TEST(Resample, FilterTableSetUp) {
    // The expected steps are the output rate over the common divisor, so 44100 / 300 = 147, and
    // stop at 320 for 44101 to 44100, where the divisor is 1. The cutoff is output over input
    // rate, held to 1 when the rate goes up. Whole ratios take 32 taps and the others 31.
    struct {
        int in, out, steps, taps, integer;
        double cutoff;
    } cases[] = {
        {48000, 44100, 147, 31, 0, 0.91875},
        {32000, 16000, 1, 32, 1, 0.5},
        {11025, 44100, 4, 31, 0, 1.0},
        {44101, 44100, 320, 31, 0, 44100.0 / 44101.0},  // near a whole ratio: odd taps
        {44100, 0 + 22050, 1, 32, 1, 0.5},
    };
    for (const auto& c : cases) {
        resampler_state r{};
        const float ratio = static_cast<float>(c.in) / c.out;
        ASSERT_EQ(init_resampler(&r, c.in, c.out, ratio, c.out <= 24000 ? 576 : 1152), 0);
        EXPECT_EQ(r.phase_steps, c.steps) << c.in << "->" << c.out;
        EXPECT_EQ(r.filter_taps, c.taps) << c.in << "->" << c.out;
        EXPECT_EQ(r.integer_ratio, c.integer) << c.in << "->" << c.out;
        EXPECT_NEAR(r.cutoff, c.cutoff, 1e-6) << c.in << "->" << c.out;
        // Every row is normalised to unit gain at DC.
        for (int row = 0; row <= 2 * r.phase_steps; ++row) {
            // A row holds filter_taps + 1 coefficients, and there are 2 * phase_steps + 1 rows,
            // hence both inclusive bounds. For 147 steps that makes 295 rows.
            double sum = 0.0;
            for (int i = 0; i <= r.filter_taps; ++i)
                sum += r.resample_filters[row * (r.filter_taps + 1) + i];
            ASSERT_NEAR(sum, 1.0, 1e-5) << c.in << "->" << c.out << " row " << row;
        }
        free_resampler(&r);
    }
}

TEST(Resample, IntegerRatioUsesMiddleRowCentredOnEvenInputs) {
    resampler_fixture f(32000, 16000);
    ASSERT_EQ(f.init(), 0);
    const resampler_state& r = f.s->resample;
    // One phase step gives rows 0 to 2, and row 1 is the one for an offset of zero. At a ratio of
    // exactly 2 each output falls on an input sample, so this row serves them all.
    const float* middle = r.resample_filters + 1 * (r.filter_taps + 1);
    // An impulse at input 2 k0 comes out at output k0 with the centre tap.
    const int k0 = 40;
    std::vector<float> x(400, 0.0f);
    x[2 * k0] = 10000.0f;
    std::vector<float> y = f.run(x, {400});
    ASSERT_GT(y.size(), static_cast<size_t>(k0 + 8));
    // Output k0 + d is centred on input 2 * k0 + 2 * d, which puts the impulse at tap 16 - 2 * d.
    // For d from -7 to 7 that runs from tap 30 down to tap 2, inside the row's 0 to 32.
    for (int d = -7; d <= 7; ++d)
        EXPECT_NEAR(y[k0 + d], 10000.0 * middle[16 - 2 * d], 1e-2) << "output " << k0 + d;
    EXPECT_NEAR(middle[16], 0.5, 0.05);
}

TEST(Resample, FractionalInputsEnterTheFilterRounded) {
    // Ties go to the even neighbour: 2.5 becomes 2 and -3.5 becomes -4. Since each row sums to
    // one, a constant input shows its rounded value directly.
    struct {
        float value, expected;
    } cases[] = {{0.4f, 0.0f}, {0.6f, 1.0f}, {2.5f, 2.0f}, {-3.5f, -4.0f}, {99.7f, 100.0f}};
    for (const auto& c : cases) {
        resampler_fixture f(48000, 44100);
        std::vector<float> x(600, c.value);
        std::vector<float> y = f.run(x, {600});
        ASSERT_GT(y.size(), 100u);
        // Past the start-up (history of zeros) a constant comes out unchanged.
        EXPECT_NEAR(y[80], c.expected, 1e-4) << c.value;
    }
}

// Output k of a resampler that starts at time 0 samples the input at input
// position k * ratio; a low tone must come out as the same tone at the new rate.
TEST(Resample, InterpolatesALowToneAtTheOutputRate) {
    struct {
        int in, out;
    } cases[] = {{48000, 44100}, {44100, 48000}, {32000, 44100},
                 {11025, 44100}, {44100, 22050}, {44101, 44100}};
    for (const auto& c : cases) {
        resampler_fixture f(c.in, c.out);
        const double tone = 440.0, amplitude = 10000.0;
        std::vector<float> x(6000);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] =
                static_cast<float>(std::nearbyint(amplitude * std::sin(2 * PI * tone * i / c.in)));
        std::vector<float> y = f.run(x, {6000});
        ASSERT_GT(y.size(), 1000u);
        const double ratio = f.s->resample_ratio;
        double worst = 0.0;
        // Skips outputs at both ends, where the filter window would reach into the initial zeros
        // or run past the input. The bound is written k + 100 < size because subtracting from an
        // unsigned size could wrap.
        for (size_t k = 100; k + 100 < y.size() && k * ratio + 40 < x.size(); ++k) {
            // For 48000 to 44100, output 441 sits at input position 480, which is 10 ms or 4.4
            // cycles of the tone.
            double expected = amplitude * std::sin(2 * PI * tone * k * ratio / c.in);
            worst = std::max(worst, std::fabs(y[k] - expected));
        }
        // Phase rounding to 1 / (2 phase_steps) of a sample, the window's
        // passband ripple and the rounded inputs stay within 0.05 % of the
        // amplitude (the observed worst is about 1.3).
        EXPECT_LT(worst, 5.0) << c.in << "->" << c.out;
    }
}

TEST(Resample, ChunkedInputMatchesOneCall) {
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> sample(-20000.0f, 20000.0f);
    std::uniform_int_distribution<int> chunk(1, 700);
    std::vector<float> x(5000);
    for (auto& v : x) v = std::nearbyint(sample(rng));
    std::vector<int> chunks;
    // Draws sizes until they cover the input; the last may overshoot, which run() tolerates.
    for (int total = 0; total < 5000;) {
        chunks.push_back(chunk(rng));
        total += chunks.back();
    }
    for (int out : {44100, 32000, 48000, 22050}) {
        resampler_fixture whole(44100 == out ? 48000 : 44100, out);
        resampler_fixture parts(44100 == out ? 48000 : 44100, out);
        std::vector<float> a = whole.run(x, {5000});
        std::vector<float> b = parts.run(x, chunks);
        // Compares the outputs both runs produced, and the minimum below keeps a near-empty run
        // from passing. Halving 5000 inputs gives just under 2500 outputs, so 2400 holds for the
        // smallest case.
        size_t n = std::min(a.size(), b.size());
        ASSERT_GT(n, 2400u) << "seed " << seed;
        for (size_t k = 0; k < n; ++k)
            ASSERT_NEAR(a[k], b[k], 1e-2) << "output " << k << " to " << out << " seed " << seed;
    }
}

TEST(Resample, ShortCallOnlyFillsTheHistory) {
    resampler_fixture f(48000, 44100);
    // With 31 taps, the first output needs inputs up to index 16, so five samples cannot produce
    // one. They must still be consumed and remembered.
    std::vector<float> x = {1, 2, 3, 4, 5};
    const float* in[2] = {x.data(), x.data()};
    int n_in = -1, n_out = -1;
    ASSERT_EQ(fill_frame_buffer(f.cfg, in, 5, &n_in, &n_out), 0);
    EXPECT_EQ(n_out, 0);
    EXPECT_EQ(n_in, 5);
    const resampler_state& r = f.s->resample;
    for (int ch = 0; ch < 2; ++ch) {
        // The history is filter_taps + 1 = 32 long with the newest sample last, so the five inputs
        // fill slots 27 to 31 and the older slots stay zero.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(r.resample_history[ch][r.filter_taps + 1 - 5 + i], x[i]);
        EXPECT_EQ(r.resample_history[ch][0], 0.0f);
    }
    // The pending output 0 now lies five samples before the next call's first input.
    EXPECT_DOUBLE_EQ(r.resample_time[0], 5.0);
}

TEST(Resample, RoundToWholeMatchesNearbyint) {
    // Covers ties, values just beside a tie, the range near 2^23 where floats stop having
    // fractions, denormals and infinities. 0.49999997 catches rounding done by adding 0.5, which
    // would give 1.
    const float cases[] = {0.0f,       -0.0f,      0.5f,       1.5f,       2.5f,
                           -0.5f,      -1.5f,      0.49999997f, -2.5000002f, 4194303.5f,
                           4194304.5f, 8388607.5f, -8388607.5f, 8388608.0f, 16777215.0f,
                           1e30f,      -1e30f,     1e-40f,     -1e-40f,    INFINITY,
                           -INFINITY};
    for (float x : cases) {
        float got = round_to_whole(x), want = std::nearbyint(x);
        EXPECT_EQ(got, want) << x;
        // Zero and negative zero compare equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << x;
    }
    EXPECT_TRUE(std::isnan(round_to_whole(NAN)));
    std::mt19937 rng(7);
    for (int n = 0; n < 200000; ++n) {
        // Random bit patterns reach every exponent, unlike a uniform range of values. NaNs are
        // skipped because they compare unequal even to themselves.
        uint32_t bits = rng();
        float x;
        std::memcpy(&x, &bits, sizeof x);
        if (std::isnan(x)) continue;
        ASSERT_EQ(round_to_whole(x), std::nearbyint(x)) << x;
    }
}

// One call of the resampler as a sum per output and tap, rounding each tap's
// input: the arithmetic the grouped outputs must reproduce exactly.
struct reference_resampler {
    // The last filter_taps + 1 inputs, oldest first. It stays empty until the first call, when the
    // row length is known.
    std::vector<float> history;
    // How far output 0 of the next call lies before that call's first input, so output k sits at k
    // * ratio - time.
    double time = 0.0;

    int call(const resampler_state& r, double ratio, float* output, int wanted, const float* input,
             int length, int* consumed) {
        const int taps = r.filter_taps, half = taps / 2, steps = r.phase_steps;
        const int row_length = taps + 1;
        if (history.empty()) history.assign(row_length, 0.0f);
        int k = 0, j = 0;
        for (; k < wanted; ++k) {
            // Floor rather than truncation, since positions are negative when an output still
            // falls among samples of the previous call.
            j = static_cast<int>(std::floor(k * ratio - time));
            // The last tap reads input taps + j - half; when that is not there yet, the output
            // waits for the next call. After the break, j belongs to this unmade output, and the
            // consumed count is worked out from it.
            if (taps + j - half >= length) break;
            // An odd tap count centres the filter halfway between two inputs, hence the extra
            // half. Offsets from -0.5 to 0.5 map onto rows 0 to 2 * steps. From 48000 to 44100,
            // output 1 sits at 1.088, so the offset is -0.412 and the row floor(-121 + 147.5) =
            // 26.
            double offset = k * ratio - time - (j + 0.5 * (taps % 2));
            int row = std::clamp(static_cast<int>(std::floor(2.0 * steps * offset + steps + 0.5)),
                                 0, 2 * steps);
            double sum = 0.0;
            for (int i = 0; i <= taps; ++i) {
                int j2 = i + j - half;
                // Negative indices reach back into the history, where -1 is its newest sample.
                // Anything older than the history repeats its oldest entry.
                float y = j2 >= 0 ? input[j2] : history[std::max(0, row_length + j2)];
                sum += std::nearbyint(y) * r.resample_filters[row * row_length + i];
            }
            output[k] = static_cast<float>(sum);
        }
        // The clamp covers a call too short for any output: with 5 inputs and 31 taps, 16 is cut
        // to 5 and everything is consumed.
        int used = std::clamp(taps + j - half, 0, length);
        // Moves the origin to the first unconsumed input, keeping the next output's position
        // continuous across calls.
        time += used - k * ratio;
        *consumed = used;
        // Joining before cutting keeps older samples when fewer than a full row were consumed.
        std::vector<float> joined(history);
        joined.insert(joined.end(), input, input + used);
        history.assign(joined.end() - row_length, joined.end());
        return k;
    }
};

// Fractional and out-of-range inputs, calls of every size from a sample to
// more than the resampler's window holds: every output equals the tap-by-tap
// sum bit for bit.
TEST(Resample, OutputsEqualTheTapByTapSum) {
    std::mt19937 rng(20270104);
    std::uniform_real_distribution<float> sample(-40000.0f, 40000.0f);
    std::vector<float> x(40000);
    for (auto& v : x) v = sample(rng);
    for (size_t i = 0; i < x.size(); i += 97) x[i] = std::floor(x[i]) + 0.5f;  // halves
    // Beyond the 32-bit integer range, so rounding by way of an int would show up as a mismatch.
    x[5000] = 3e9f;
    x[5001] = -3e9f;
    struct {
        int in, out;
    } cases[] = {{44100, 22050}, {48000, 44100}, {44100, 48000}, {11025, 44100},
                 {44101, 44100}, {128000, 8000}, {48000, 16000}};
    for (const auto& c : cases) {
        for (int chunk : {1, 7, 500, 40000}) {
            resampler_fixture f(c.in, c.out, 1);
            reference_resampler ref;
            // The same float-rounded ratio widened to double; a freshly divided one would drift
            // from the resampler's positions and break the exact comparison.
            const double ratio = f.s->resample_ratio;
            size_t at = 0, outputs = 0;
            std::vector<float> want(f.cfg->frame_samples);
            while (at < x.size()) {
                int available = static_cast<int>(std::min<size_t>(chunk, x.size() - at));
                const float* in[2] = {x.data() + at, x.data() + at};
                int n_in = 0, n_out = 0;
                f.s->samples_buffered = 0;
                ASSERT_EQ(fill_frame_buffer(f.cfg, in, available, &n_in, &n_out), 0);
                // Without progress on the input this loop would not end.
                ASSERT_GT(n_in, 0);
                // A call longer than the window is served in part, as a call
                // of the window's length would be.
                int length = std::min(available, f.s->resample.rounded_capacity);
                int ref_in = 0;
                // The reference borrows the filter table, which exists by now because the fill
                // call ran first, but keeps its own history and time.
                int m = ref.call(f.s->resample, ratio, want.data(), f.cfg->frame_samples,
                                 x.data() + at, length, &ref_in);
                ASSERT_EQ(m, n_out) << c.in << "->" << c.out << " chunk " << chunk;
                ASSERT_EQ(ref_in, n_in) << c.in << "->" << c.out << " chunk " << chunk;
                for (int k = 0; k < n_out; ++k) {
                    // The buffer fill clips beyond 30 dB over full scale afterwards.
                    float expected = std::clamp(want[k], -32768.0f * 32, 32768.0f * 32);
                    ASSERT_EQ(f.s->frame_buffer[0][k], expected)
                        << c.in << "->" << c.out << " chunk " << chunk << " output "
                        << outputs + k;
                }
                at += n_in;
                outputs += n_out;
            }
            // Guards against matching but short output. The 40 samples allow for the window still
            // waiting at the end, and multiplying before dividing keeps the integer quotient from
            // losing the ratio.
            EXPECT_GT(outputs, (x.size() - 40) * c.out / c.in) << c.in << "->" << c.out;
        }
    }
}

}  // namespace
