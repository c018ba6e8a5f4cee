// A resolved-enough encoder state for unit tests of the quantizer and the
// rate-control loops: MPEG-1 44.1 kHz stereo, quantizer tables built.
#pragma once
#include <cmath>
#include <memory>
#include <random>

#include "state.h"

struct quantize_fixture {
    virn_config cfg{};
    std::unique_ptr<virn_state> state{new virn_state()};
    ath_record ath{};

    quantize_fixture() {
        cfg.state = state.get();
        state->config = &cfg;
        cfg.version_flag = 1;
        cfg.output_rate = 44100;
        cfg.rate_mode = vbr_off;
        cfg.quality_level = 5;
        state->sfb = sfb_table[3];
        state->is_mpeg1 = 1;
        state->channels_out = 2;
        state->granules_per_frame = 2;
        state->noise_shaping = 1;
        state->masking_adjust = 1.0;
        state->ath = &ath;
        ath.ath_adjust = 1.0;
        for (double& a : ath.ath_long) a = 1e-20;
        for (double& a : ath.ath_short) a = 1e-20;
        build_quantizer_tables(&state->quant);
        init_huffman_coding(state.get());
        state->reservoir.last_global_gain[0] = 180;
        state->reservoir.last_global_gain[1] = 180;
        state->reservoir.gain_search_step = 4;
    }
};

// A granule of noise-like lines falling with frequency, from a fixed seed.
inline void make_spectrum(unsigned seed, double scale, double xr[576]) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 576; ++i) xr[i] = scale * u(rng) / (1.0 + i / 32.0);
}

inline void make_xr34(const double xr[576], double xr34[576]) {
    for (int i = 0; i < 576; ++i) xr34[i] = std::pow(std::fabs(xr[i]), 0.75);
}
