// SPDX-License-Identifier: BSD-2-Clause
// A resolved encoder state for unit tests of the quantizer and the
// rate-control loops: MPEG-1 44.1 kHz stereo CBR at quality 5, made by
// parameter resolution on a configured record and the quantizer set-up of
// the first frame, so that the tests follow the defaults of both. The band
// hearing thresholds are then lowered to 1e-20, so that the allowed noise
// of a test comes from its masking ratios alone.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "state.h"
#include "virn.h"

using namespace virn;

// Never NULL: a set-up that fails ends the test program, since every test
// of the fixture dereferences the record at once.
inline virn_config* resolved_quantize_record() {
    virn_config* cfg = virn_create();
    if (!cfg) {
        fprintf(stderr, "quantize_fixture: virn_create failed\n");
        abort();
    }
    virn_set_input_rate(cfg, 44100);
    virn_set_channel_count(cfg, 2);
    virn_set_cbr_kbps(cfg, 128);
    virn_set_quality_level(cfg, 5);
    virn_set_write_info_tag(cfg, 0);
    if (virn_resolve_params(cfg) < 0 || !cfg->state) {
        fprintf(stderr, "quantize_fixture: resolution failed\n");
        abort();
    }
    init_quantizer(cfg);
    return cfg;
}

struct quantize_fixture {
    std::unique_ptr<virn_config, int (*)(virn_config*)> record{resolved_quantize_record(),
                                                               virn_destroy};
    virn_config& cfg = *record;
    virn_state* state = cfg.state;
    ath_record& ath = *state->ath;

    quantize_fixture() {
        ath.ath_adjust = 1.0;
        for (double& a : ath.ath_long) a = 1e-20;
        for (double& a : ath.ath_short) a = 1e-20;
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
