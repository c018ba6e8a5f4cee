// Where the processor has AVX2, the filterbank's wide kernels give the same
// subband samples and spectral lines, bit for bit, as the baseline path,
// over a table of block types, channels, granule counts, band limits and
// signals. (The encoder's stream with and without AVX2 is compared in
// test_quantize_kernel.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cpu.h"
#include "filterbank_stage.h"

using namespace virn;

namespace {

using state_ptr = std::unique_ptr<filterbank_stage>;

// Block type per granule and channel: one type throughout, mixed blocks, or
// a different choice for each granule and channel every frame.
enum block_choice { BLOCKS_0, BLOCKS_1, BLOCKS_2, BLOCKS_3, BLOCKS_MIXED, BLOCKS_VARIED };

enum signal_choice { NOISE, FULL_SCALE, SILENCE, TINY, SPIKES };

struct kernel_case {
    const char* name;
    int granules, channels;
    block_choice blocks;
    signal_choice signal;
    int lowpass_band, highpass_band;  // bands at or above / at or below are zeroed
    int filter_type;                  // 0 applies the taper gains
};

void PrintTo(const kernel_case& c, std::ostream* os) {
    *os << c.name;
}

state_ptr make_state(const kernel_case& c, bool wide) {
    const bool avx2 = wide && (cpu_feature_bits() & CPU_AVX2);
    return std::make_unique<filterbank_stage>(
        c.granules, c.channels, c.filter_type, c.lowpass_band, c.highpass_band, c.lowpass_band - 4,
        c.lowpass_band - 1, c.highpass_band + 1, c.highpass_band + 3, avx2);
}

// The samples of `frames` frames: exactly as long as the filterbank reads.
std::vector<float> make_samples(signal_choice kind, int frames, int granules, std::mt19937& rng) {
    std::vector<float> v(frames * 576 * granules + 480);
    std::uniform_real_distribution<float> noise(-32768.0f, 32767.0f);
    std::uniform_int_distribution<int> sign(0, 1);
    for (size_t i = 0; i < v.size(); ++i) {
        switch (kind) {
            case NOISE: v[i] = noise(rng); break;
            case FULL_SCALE: v[i] = sign(rng) ? 32767.0f : -32768.0f; break;
            case SILENCE: v[i] = 0.0f; break;
            case TINY: v[i] = std::numeric_limits<float>::denorm_min() * (1 + i % 7); break;
            case SPIKES: v[i] = i % 37 == 0 ? 32767.0f : (i % 53 == 0 ? -1.0f : 0.0f); break;
        }
    }
    return v;
}

void set_blocks(filterbank_stage* s, block_choice blocks, std::mt19937& rng) {
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            const int pick = blocks == BLOCKS_VARIED ? int(rng() % 5) : int(blocks);
            granule_info& gi = s->l3_side.granules[gr][ch];
            gi.block_type = pick == BLOCKS_MIXED ? 2 : pick;
            gi.mixed_block_flag = pick == BLOCKS_MIXED;
        }
}

// The first of n doubles whose bits differ, or -1.
int first_difference(const double* a, const double* b, int n) {
    for (int i = 0; i < n; ++i)
        if (std::memcmp(a + i, b + i, sizeof(double)) != 0) return i;
    return -1;
}

class filterbank_kernel : public ::testing::TestWithParam<kernel_case> {};

TEST_P(filterbank_kernel, wide_path_gives_the_same_bits) {
    if (!(cpu_feature_bits() & CPU_AVX2)) GTEST_SKIP() << "no AVX2 on this processor";
    const kernel_case& c = GetParam();
    constexpr int frames = 6;
    std::mt19937 rng(20261224u + 31u * unsigned(c.signal) + unsigned(c.blocks));
    const std::vector<float> pcm[2] = {make_samples(c.signal, frames, c.granules, rng),
                                       make_samples(c.signal, frames, c.granules, rng)};
    state_ptr base = make_state(c, false), wide = make_state(c, true);
    static double xr_base[2][2][576], xr_wide[2][2][576];
    for (int f = 0; f < frames; ++f) {
        set_blocks(base.get(), c.blocks, rng);
        wide->l3_side = base->l3_side;
        const size_t start = size_t(f) * 576 * c.granules;
        const float* ch1 = c.channels == 2 ? pcm[1].data() + start : nullptr;
        base->mdct(pcm[0].data() + start, ch1, xr_base);
        wide->mdct(pcm[0].data() + start, ch1, xr_wide);
        for (int gr = 0; gr < c.granules; ++gr)
            for (int ch = 0; ch < c.channels; ++ch) {
                const int line = first_difference(xr_base[gr][ch], xr_wide[gr][ch], 576);
                const granule_info& gi = base->l3_side.granules[gr][ch];
                ASSERT_EQ(line, -1)
                    << "frame " << f << " granule " << gr << " channel " << ch << " block type "
                    << gi.block_type << " mixed " << gi.mixed_block_flag << ": line " << line
                    << " " << xr_wide[gr][ch][line] << " instead of " << xr_base[gr][ch][line];
            }
        for (int ch = 0; ch < c.channels; ++ch) {
            const int sample =
                first_difference(&base->filterbank.subband_history[ch][0][0][0],
                                 &wide->filterbank.subband_history[ch][0][0][0], 2 * 18 * 32);
            ASSERT_EQ(sample, -1) << "frame " << f << " channel " << ch << ": subband sample "
                                  << sample % 32 << " of slot " << sample / 32;
        }
    }
    // The signals that are not silent give lines that are not all zero.
    if (c.signal != SILENCE) {
        bool nonzero = false;
        for (double v : xr_base[0][0]) nonzero = nonzero || v != 0.0;
        EXPECT_TRUE(nonzero);
    }
}

const kernel_case kernel_cases[] = {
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

INSTANTIATE_TEST_SUITE_P(cases, filterbank_kernel, ::testing::ValuesIn(kernel_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
