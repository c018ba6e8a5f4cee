// SPDX-License-Identifier: BSD-2-Clause
// A resolved encoder state for the psychoacoustic models, a two-channel test
// signal, and a runner that feeds it granule by granule.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "state.h"
#include "virn.h"

using namespace virn;

using psy_model_fn = int (*)(const psy_context&, const float* const[2], int, double*, double*,
                             masking_ratio[2][2], masking_ratio[2][2], double[2], double[2],
                             double[4], int[2]);

struct psy_fixture : ::testing::Test {
    virn_config* cfg = nullptr;
    virn_state* state = nullptr;
    std::vector<float> signal[2];
    psy_model_fn model = psy_model;

    masking_ratio ratio_lr[2][2];
    masking_ratio ratio_ms[2][2];
    double pe_lr[2], pe_ms[2], energy[4];
    int block_type[2];
    double side_share = -7, next_side_share = -7;

    virn_state* owned_state = nullptr;

    // 44.1 kHz stereo CBR 128 kbit/s, plain stereo, configured and resolved as
    // a client would, so that the models see the defaults of configuration
    // and resolution.
    void SetUp() override {
        cfg = virn_create();
        ASSERT_NE(cfg, nullptr);
        virn_set_input_rate(cfg, 44100);
        virn_set_channel_count(cfg, 2);
        virn_set_cbr_kbps(cfg, 128);
        virn_set_stereo_mode(cfg, STEREO);
        virn_set_write_info_tag(cfg, 0);
        ASSERT_GE(virn_resolve_params(cfg), 0);
        state = owned_state = cfg->state;
    }
    void TearDown() override {
        cfg->state = owned_state;  // a test may have swapped in a copy
        virn_destroy(cfg);
    }

    // Signal of `granules` calls' worth of samples per channel.
    void make_signal(int granules) {
        for (auto& s : signal) s.assign(576 * granules + 1024, 0.0f);
    }

    // Runs the model on granule g of the signal (its long transform covers
    // signal[576 g .. 576 g + 1023]).
    void run(int g, int gr = 0) {
        const float* bufs[2] = {signal[0].data() + 576 * g, signal[1].data() + 576 * g};
        ASSERT_EQ(model(psy_context_of(cfg), bufs, gr, &side_share, &next_side_share, ratio_lr,
                        ratio_ms, pe_lr, pe_ms, energy, block_type),
                  0);
    }
};

inline void add_noise(std::vector<float>& s, size_t from, size_t to, double amplitude,
                      unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-amplitude, amplitude);
    for (size_t i = from; i < to && i < s.size(); ++i) s[i] += static_cast<float>(u(rng));
}

inline void add_sine(std::vector<float>& s, double amplitude, double hz, double rate) {
    constexpr double pi = 3.14159265358979323846;
    for (size_t i = 0; i < s.size(); ++i)
        s[i] += static_cast<float>(amplitude * std::sin(2 * pi * hz * i / rate));
}
