// SPDX-License-Identifier: BSD-2-Clause
// Internal parts of parameter resolution.
#pragma once

struct virn_config;

namespace virn {

double bandwidth_for_bitrate(int bitrate, int rate, double factor);
void design_filter_bands(virn_config* cfg);
void apply_quality_level(virn_config* cfg);

}  // namespace virn
