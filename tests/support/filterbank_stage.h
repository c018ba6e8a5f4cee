// SPDX-License-Identifier: BSD-2-Clause
// A filterbank with just the band filters and block types it reads, for the
// filterbank tests.
#pragma once

#include "analysis/filterbank.h"

// The transition subbands' gains both tests use: every value differs from its
// neighbours', so that a gain applied to the wrong band shows.
struct filterbank_stage {
    virn::filterbank_state filterbank{};
    virn::side_info l3_side{};
    double lowpass_gain[32];
    double highpass_gain[32];
    virn::filterbank_inputs in{};

    filterbank_stage(int granules, int channels, int filter_type, int lowpass_band,
                     int highpass_band, int lowpass_first, int lowpass_last, int highpass_first,
                     int highpass_last, bool wide) {
        for (int b = 0; b < 32; ++b) {
            lowpass_gain[b] = 0.9 - 0.2 * (b % 4);
            highpass_gain[b] = 0.25 + 0.25 * (b % 3);
        }
        in.granules_per_frame = granules;
        in.channels_out = channels;
        in.wide = wide;
        in.filter_type = filter_type;
        in.lowpass_band = lowpass_band;
        in.highpass_band = highpass_band;
        in.lowpass_first = lowpass_first;
        in.lowpass_last = lowpass_last;
        in.highpass_first = highpass_first;
        in.highpass_last = highpass_last;
        in.lowpass_gain = lowpass_gain;
        in.highpass_gain = highpass_gain;
        in.side = &l3_side;
    }
    filterbank_stage(const filterbank_stage&) = delete;
    filterbank_stage& operator=(const filterbank_stage&) = delete;

    void mdct(const float* ch0, const float* ch1, double xr[2][2][576]) {
        virn::filterbank_mdct(&filterbank, in, ch0, ch1, xr);
    }
};
