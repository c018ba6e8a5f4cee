// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "quantize/vbr_loop.h"
#include "quantize_fixture.h"

using namespace virn;

namespace {

// MPEG-1 44.1 kHz stereo, ABR/VBR bounds over the whole table.
struct loop_setup : quantize_fixture {
    vbr_tuning& vbr = *state->vbr;  // the resolved record's
    loop_setup(vbr_mode mode = vbr_abr) {
        cfg.rate_mode = mode;
        cfg.frame_samples = 1152;
        cfg.abr_kbps = 128;
        cfg.target_ratio = 11.0f;
        vbr = vbr_tuning{};
        vbr.vbr_noise_measure = 2;
        vbr.vbr_adjust_flag = 1;
        vbr.vbr_mask_adjust_db = 0.0;
        state->side_info_bytes = 36;
        state->vbr_min_index = 1;
        state->vbr_max_index = 14;
        state->huffman_search = 0;
        state->noise_shaping = 1;
    }
};

// Masking records that allow noise at `level` relative to each band's energy.
void make_ratio(const double xr[576], const sfb_bounds& b, double level, masking_ratio* r) {
    std::memset(r, 0, sizeof *r);
    for (int sfb = 0; sfb < 22; ++sfb) {
        double e = 0;
        for (int i = b.l[sfb]; i < b.l[sfb + 1]; ++i) e += xr[i] * xr[i];
        r->energy.l[sfb] = e;
        r->threshold.l[sfb] = e * level;
    }
    for (int sfb = 0; sfb < 13; ++sfb)
        for (int w = 0; w < 3; ++w) {
            r->energy.s[sfb][w] = 1.0;
            r->threshold.s[sfb][w] = level;
        }
}

struct frame_data {
    double pe[2][2] = {{500, 500}, {500, 500}};
    double share[2] = {0.5, 0.5};
    double xr[2][2][576];
    masking_ratio ratio[2][2];
    int32_t q[2][2][576];
    scalefactors sf[2][2];
};

void fill_frame(frame_data* d, const sfb_bounds& b, double scale, double level, unsigned seed) {
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            make_spectrum(seed + 2 * gr + ch, scale, d->xr[gr][ch]);
            make_ratio(d->xr[gr][ch], b, level, &d->ratio[gr][ch]);
        }
    std::memset(d->q, 0, sizeof d->q);
    std::memset(d->sf, 0, sizeof d->sf);
}

// Main-data bits per granule of frames at bitrate index `index`.
int mean_bits_at(loop_setup& f, int index) {
    f.state->bitrate_index = index;
    int bpf, mean;
    frame_bit_budget(&f.cfg, &bpf, &mean);
    return mean;
}

// The invariants the frame writer relies on after any frame loop: every
// record codable, the frame within its bitrate's capacity, the reservoir in
// whole bytes within its limit.
void expect_frame_consistent(loop_setup& f, int capacity_used) {
    virn_state* s = f.state;
    int used = 0;
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            const granule_info& gi = s->l3_side.granules[gr][ch];
            EXPECT_GE(gi.global_gain, 0);
            EXPECT_LE(gi.global_gain, 255);
            EXPECT_GE(gi.part2_3_length, 0);
            EXPECT_LE(gi.part2_3_length, 4095);
            used += gi.part2_3_length;
        }
    EXPECT_LE(used, capacity_used);
    EXPECT_GE(s->reservoir.ResvSize, 0);
    EXPECT_EQ(s->reservoir.ResvSize % 8, 0);
    EXPECT_LE(s->reservoir.ResvSize, s->reservoir.reservoir_limit);
    EXPECT_GE(s->bitrate_index, 1);
    EXPECT_LE(s->bitrate_index, s->vbr_max_index);
}

}  // namespace

// With perceptual entropy of at most 700 everywhere each target is exactly
// round(mean per channel x res_factor); res_factor follows the compression
// ratio within 0.90 .. 1.00.
TEST(AbrTargets, FlatEntropyGivesScaledMean) {
    struct row {
        float ratio;
        double res_factor;
    } rows[] = {{11.0f, 0.93}, {5.5f, 1.0}, {3.0f, 1.0}, {20.0f, 0.90}, {8.25f, 0.965}};
    for (const row& r : rows) {
        loop_setup f;
        f.cfg.target_ratio = r.ratio;
        frame_data d;
        int target[2][2], silence, max_frame;
        abr_target_bits(&f.cfg, d.pe, d.share, target, &silence, &max_frame);
        const int mean = (128000 * 1152 / 44100 - 8 * 36) / 2;
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ(target[gr][ch], (int)std::nearbyint(mean / 2 * r.res_factor)) << r.ratio;
        loop_setup g;
        EXPECT_EQ(silence, mean_bits_at(g, 1) / 2);
    }
}

// Entropy above 700 adds (pe - 700) / 1.4, at least a quarter of the mean for
// short blocks, at most three quarters; a frame over capacity is scaled down.
TEST(AbrTargets, EntropyAddsAndCapacityScales) {
    loop_setup f;
    f.state->l3_side.granules[1][0].block_type = 2;
    frame_data d;
    d.pe[0][0] = 1400;   // + 500
    d.pe[0][1] = 20000;  // capped at 3/4 mean
    d.pe[1][0] = 710;    // short: at least mean / 4
    d.pe[1][1] = 100;
    int target[2][2], silence, max_frame;
    abr_target_bits(&f.cfg, d.pe, d.share, target, &silence, &max_frame);
    const int mean = (128000 * 1152 / 44100 - 8 * 36) / 2;
    const int base = (int)std::nearbyint(mean / 2 * 0.93);
    EXPECT_EQ(target[0][0], base + 500);
    EXPECT_EQ(target[0][1], base + 3 * mean / 4);
    EXPECT_EQ(target[1][0], base + mean / 4);
    EXPECT_EQ(target[1][1], base);

    // At most 32 kbit/s the same request no longer fits the frame.
    loop_setup g;
    g.state->vbr_max_index = 1;
    g.state->l3_side.granules[1][0].block_type = 2;
    abr_target_bits(&g.cfg, d.pe, d.share, target, &silence, &max_frame);
    int sum = 0;
    for (auto& gr : target)
        for (int t : gr) sum += t;
    EXPECT_LE(sum, max_frame);
    EXPECT_GT(sum, max_frame - 4);
}

// An ABR frame takes the lowest bitrate that holds what it used; a silent
// granule (no band above the threshold of hearing) is coded with the
// silence budget.
TEST(AbrFrame, LowestBitrateThatHolds) {
    loop_setup f;
    frame_data d;
    fill_frame(&d, f.state->sfb, 3000.0, 1e-3, 5);
    // Granule 1, channel 1 lies wholly below a raised threshold of hearing.
    for (int i = 0; i < 576; ++i) d.xr[1][1][i] *= 1e-6;
    for (double& a : f.ath.ath_long) a = 1e-2;
    encode_frame_abr(&f.cfg, d.pe, d.share, d.xr, d.ratio, d.q, d.sf);
    const int index = f.state->bitrate_index;
    int used = 0;
    for (auto& gr : f.state->l3_side.granules)
        for (const granule_info& gi : gr) used += gi.part2_3_length;
    loop_setup g;
    const int silence = mean_bits_at(g, 1) / 2;
    EXPECT_LE(f.state->l3_side.granules[1][1].part2_3_length, silence);
    // The index below would not have held the frame.
    if (index > 1) {
        loop_setup h;
        int mean = mean_bits_at(h, index - 1);
        h.state->bitrate_index = index - 1;
        int bpf, m;
        frame_bit_budget(&h.cfg, &bpf, &m);
        side_info side{};
        EXPECT_LT(reservoir_open_frame(&h.state->reservoir, reservoir_settings_of(&h.cfg), &side,
                                       mean, bpf),
                  used);
    }
    expect_frame_consistent(f, 1 << 30);
    for (int i = 0; i < 576; ++i)
        if (d.xr[0][0][i] < 0) {
            EXPECT_LE(d.q[0][0][i], 0);
        }
}

// A VBR frame in which no band of any granule lies above the threshold of
// hearing is coded at bitrate index 1, or at the minimum with -F.
TEST(VbrFrame, AnalogSilenceAtLowestIndex) {
    for (vbr_mode mode : {vbr_rh, vbr_mtrh})
        for (int strict : {0, 1}) {
            loop_setup f(mode);
            f.state->vbr_min_index = 5;
            f.cfg.vbr_strict_min = strict;
            for (double& a : f.ath.ath_long) a = 1e6;
            frame_data d;
            fill_frame(&d, f.state->sfb, 100.0, 1e-3, 9);
            // Granule 0 below the threshold of hearing, granule 1 digital silence.
            std::memset(d.xr[1], 0, sizeof d.xr[1]);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 576; ++i) d.xr[0][ch][i] *= 1e-4;
            encode_frame_vbr(&f.cfg, d.pe, d.share, d.xr, d.ratio, d.q, d.sf);
            EXPECT_EQ(f.state->bitrate_index, strict ? 5 : 1) << mode << " strict " << strict;
            expect_frame_consistent(f, 1 << 30);
        }
}

// The preparation: every range within 0 .. 4095 with min <= max, the maxima
// together within the highest bitrate's capacity, a silent frame's minima at
// the silence budget, the masking adjustment from the tuning's dB value.
TEST(VbrFrame, PreparedRangesFitCapacity) {
    for (int max_index : {14, 9, 3, 1}) {
        loop_setup f(vbr_rh);
        f.state->vbr_max_index = max_index;
        f.vbr.vbr_mask_adjust_db = -3.0;
        frame_data d;
        fill_frame(&d, f.state->sfb, 5000.0, 1e-3, 13);
        d.pe[0][0] = 3000;
        d.pe[1][1] = 2500;
        band_values allowed[2][2];
        int capacity[BITRATE_INDICES], silence, min_mean, min_bits[2][2], max_bits[2][2];
        bool silent = prepare_vbr_frame(&f.cfg, d.pe, d.share, d.xr, d.ratio, allowed, capacity,
                                        &silence, &min_mean, min_bits, max_bits);
        EXPECT_FALSE(silent);
        EXPECT_NEAR(f.state->masking_adjust, std::pow(10.0, -0.3), 1e-12);
        int sum = 0;
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch) {
                EXPECT_GE(min_bits[gr][ch], 0);
                EXPECT_LE(min_bits[gr][ch], max_bits[gr][ch]);
                EXPECT_LE(max_bits[gr][ch], 4095);
                sum += max_bits[gr][ch];
            }
        EXPECT_LE(sum, capacity[max_index]) << max_index;
        EXPECT_GE(min_mean, 126);
        for (int i = 1; i < max_index; ++i) EXPECT_LE(capacity[i], capacity[i + 1]);
    }
}

// The bisection never spends more than its ceiling, keeps code_sfb21, and
// with noise allowed everywhere ends close to its minimum.
TEST(VbrRh, BisectionStaysInRange) {
    struct row {
        double level;
        int min_bits, max_bits;
    } rows[] = {{1e3, 200, 3000}, {1e-6, 200, 1200}, {1e-3, 500, 2500}, {1e-3, 126, 140}};
    for (const row& r : rows) {
        loop_setup f(vbr_rh);
        f.state->code_sfb21 = 1;
        granule_info* gi = &f.state->l3_side.granules[0][0];
        double xr[576], xr34[576];
        make_spectrum(31, 3000.0, xr);
        scalefactors sf{};
        ASSERT_TRUE(start_granule(f.state, gi, &sf, xr, xr34));
        masking_ratio ratio;
        make_ratio(xr, f.state->sfb, r.level, &ratio);
        band_values allowed;
        compute_allowed_noise(&f.cfg, xr, &ratio, gi, &allowed);
        int32_t q[576];
        vbr_rh_granule(&f.cfg, gi, xr, &allowed, &sf, xr34, q, 0, r.min_bits, r.max_bits);
        SCOPED_TRACE("level " + std::to_string(r.level));
        EXPECT_LE(gi->part2_3_length, r.max_bits);
        EXPECT_EQ(f.state->code_sfb21, 1);
        if (r.level >= 1e3) {
            EXPECT_LE(gi->part2_3_length, r.min_bits + 44);
        }
        // The record describes the quantized values it holds.
        granule_info copy = *gi;
        int32_t again[576];
        int bits = count_granule_bits(huffman_context_of(f.state), again, xr34, &copy);
        EXPECT_EQ(bits + gi->scalefac_bits, gi->part2_3_length);
        EXPECT_TRUE(std::equal(q, q + 576, again));
    }
}

// Loud, dense frames squeezed into low maximum bitrates stay consistent for
// both quantizers, with and without mid/side.
TEST(VbrFrame, SqueezedFramesStayConsistent) {
    for (vbr_mode mode : {vbr_rh, vbr_mtrh})
        for (int max_index : {1, 4, 14})
            for (int ms : {0, 2}) {
                loop_setup f(mode);
                f.state->vbr_max_index = max_index;
                f.state->mode_extension = ms;
                f.state->l3_side.granules[1][1].block_type = ms ? 0 : 2;
                frame_data d;
                fill_frame(&d, f.state->sfb, 30000.0, 1e-5, 17 + max_index);
                d.pe[0][0] = d.pe[1][0] = 4000;
                encode_frame_vbr(&f.cfg, d.pe, d.share, d.xr, d.ratio, d.q, d.sf);
                SCOPED_TRACE("mode " + std::to_string(mode) + " max " + std::to_string(max_index) +
                             " ms " + std::to_string(ms));
                loop_setup g;
                g.state->bitrate_index = f.state->bitrate_index;
                int bpf, mean;
                frame_bit_budget(&g.cfg, &bpf, &mean);
                // At most the frame's own bits plus the largest reservoir.
                expect_frame_consistent(f, mean * 2 + 4088);
            }
}
