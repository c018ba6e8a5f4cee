// The decoder's fast kernels (SSE2 where the build has it, and AVX2 where
// the processor has it too) against their plain siblings on random data:
// the same output, bit for bit, and the same clipped counts, at every
// offset of the synthesis history.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../decoder/decoder.h"

using namespace virn;

namespace {

enum history_kind { QUIET, LOUD, SPECIALS };

const char* const history_names[] = {"quiet", "loud", "specials"};

// A history of 2048 values plus room for every offset a slot can take.
std::vector<float> make_history(history_kind kind, std::mt19937& rng) {
    std::vector<float> h(2048 + 16);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& v : h) {
        switch (kind) {
            case QUIET:
                v = 300.0f * u(rng);
                break;
            // Sums far past the 16-bit range on both sides: clipping counts.
            case LOUD:
                v = 60000.0f * u(rng);
                break;
            case SPECIALS:
                v = 1000.0f * u(rng);
                break;
        }
    }
    if (kind == SPECIALS) {
        std::uniform_int_distribution<int> at(0, (int)h.size() - 1);
        const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 3e38f,
                                 -3e38f,
                                 -0.0f};
        for (int i = 0; i < 40; ++i) h[at(rng)] = special[i % 6];
    }
    return h;
}

TEST(SynthKernel, WindowFastMatchesPlain) {
    build_decoder_tables();
    std::mt19937 rng(23);
    for (int kind = QUIET; kind <= SPECIALS; ++kind)
        for (int channels = 1; channels <= 2; ++channels)
            for (int trial = 0; trial < 40; ++trial) {
                SCOPED_TRACE(std::string(history_names[kind]) + ", " + std::to_string(channels) +
                             " channels, trial " + std::to_string(trial) + ", seed 23");
                std::vector<float> l = make_history((history_kind)kind, rng);
                std::vector<float> r = make_history((history_kind)kind, rng);
                // Every ring position, and misaligned starts.
                int offset = (trial * 64) % 1024 + trial % 5;
                const float* at[2] = {l.data() + offset, r.data() + offset};
                int16_t fast[64], plain[64];
                memset(fast, 0x5A, sizeof fast);
                memset(plain, 0x5A, sizeof plain);
                int fast_clips = synth_window_fast(at, channels, fast);
                int plain_clips = synth_window_plain(at, channels, plain);
                EXPECT_EQ(fast_clips, plain_clips);
                if (synth_window_wide_usable()) {
                    int16_t wide[64];
                    memset(wide, 0x5A, sizeof wide);
                    EXPECT_EQ(synth_window_wide(at, channels, wide), plain_clips);
                    ASSERT_EQ(memcmp(wide, plain, sizeof wide), 0) << "AVX2";
                }
                if (kind == LOUD) {
                    EXPECT_GT(plain_clips, 0);
                }
                ASSERT_EQ(memcmp(fast, plain, sizeof fast), 0);
            }
}

// The two-channel transform against the plain one on each channel, bit
// for bit, and the plain one against the cosine sums.
TEST(SynthKernel, DctPairMatchesPlainAndDirect) {
    build_decoder_tables();
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + ", seed 29");
        // Quiet, full-scale and huge inputs; every fourth right channel silent.
        const float level = trial % 3 == 0 ? 1e-4f : trial % 3 == 1 ? 1.0f : 1e6f;
        float l[32], r[32];
        for (int k = 0; k < 32; ++k) {
            l[k] = level * u(rng);
            r[k] = trial % 4 == 3 ? 0.0f : level * u(rng);
        }
        float yl[32], yr[32], pl[32], pr[32];
        synth_dct32_pair_fast(l, r, yl, yr);
        synth_dct32_float_plain(l, pl);
        synth_dct32_float_plain(r, pr);
        ASSERT_EQ(memcmp(yl, pl, sizeof yl), 0);
        ASSERT_EQ(memcmp(yr, pr, sizeof yr), 0);
        double x[32], direct[32];
        for (int k = 0; k < 32; ++k) x[k] = l[k];
        synth_dct32_direct(x, direct);
        for (int n = 0; n < 32; ++n) ASSERT_NEAR(pl[n], direct[n], 2e-6 * 32 * level) << n;
    }
}

// The four-subband inverse MDCT against the plain one on each subband, bit
// for bit, and the single-precision transforms against the cosine sums.
TEST(SynthKernel, InverseMdctQuadMatchesPlainAndDirect) {
    build_decoder_tables();
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial) + ", seed 31");
        const double level = trial % 3 == 0 ? 1e-4 : trial % 3 == 1 ? 1.0 : 1e6;
        double x[4 * 18];
        for (int k = 0; k < 4 * 18; ++k) x[k] = level * u(rng);
        if (trial % 4 == 3)  // a silent subband among loud ones
            for (int k = 18; k < 36; ++k) x[k] = 0.0;
        float quad[4 * 36];
        imdct36_quad_fast(x, quad);
        for (int j = 0; j < 4; ++j) {
            float xf[18], plain[36];
            double xd[18], direct[36];
            for (int k = 0; k < 18; ++k) xf[k] = (float)x[18 * j + k], xd[k] = xf[k];
            imdct36_float_plain(xf, plain);
            ASSERT_EQ(memcmp(quad + 36 * j, plain, sizeof plain), 0) << "subband " << j;
            imdct36_direct(xd, direct);
            for (int i = 0; i < 36; ++i) ASSERT_NEAR(plain[i], direct[i], 4e-6 * 18 * level) << i;
        }
        float xs[6], s[12];
        double xd[6], direct[12];
        for (int k = 0; k < 6; ++k) xs[k] = (float)x[k], xd[k] = xs[k];
        imdct12_float(xs, s);
        imdct12_direct(xd, direct);
        for (int i = 0; i < 12; ++i) ASSERT_NEAR(s[i], direct[i], 2e-6 * 6 * level) << i;
    }
}

// A channel's granules through the inverse MDCT four and (with AVX2) eight
// subbands at once and through the plain one: the same subband samples and
// overlap values over
// sequences of every block type and band limit (the overlap carries).
TEST(SynthKernel, InverseMdctOverlapMatchesPlain) {
    build_decoder_tables();
    std::mt19937 rng(37);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 4), limit(1, 32);
    for (int lanes = 4; lanes <= inverse_mdct_lanes(); lanes *= 2) {
        static layer3_state fast, plain;
        reset_layer3_state(&fast);
        reset_layer3_state(&plain);
        for (int granule = 0; granule < 400; ++granule) {
            const int choice = pick(rng);  // block types 0..3, and a mixed short block
            decoder_granule g{};
            g.window_switching = choice != 0;
            g.block_type = choice == 4 ? 2 : choice;
            g.mixed_block_flag = choice == 4;
            int subbands = limit(rng);
            if (g.mixed_block_flag && subbands < 2) subbands = 2;
            SCOPED_TRACE("granule " + std::to_string(granule) + ", block type " +
                         std::to_string(g.block_type) + (g.mixed_block_flag ? " mixed" : "") +
                         ", " + std::to_string(subbands) + " subbands, " + std::to_string(lanes) +
                         " lanes, seed 37");
            const double level = granule % 7 == 0 ? 1e5 : 1.0;
            double xr[576] = {};
            for (int i = 0; i < 18 * subbands; ++i) xr[i] = level * u(rng);
            const int ch = granule % 2;
            inverse_mdct_overlap_kernel(&fast, ch, &g, xr, subbands, lanes);
            inverse_mdct_overlap_kernel(&plain, ch, &g, xr, subbands, 1);
            // Equal values: a zero subband's waiting half may be a negative zero
            // in one path, which no sum and no PCM sample can tell.
            for (int t = 0; t < 18; ++t)
                for (int sb = 0; sb < 32; ++sb) {
                    ASSERT_EQ(fast.subband_out[ch][t][sb], plain.subband_out[ch][t][sb])
                        << "slot " << t << ", subband " << sb;
                    ASSERT_EQ(fast.overlap[ch][t][sb], plain.overlap[ch][t][sb])
                        << "slot " << t << ", subband " << sb;
                }
        }
    }
}

}  // namespace
