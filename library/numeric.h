// SPDX-License-Identifier: BSD-2-Clause
// Numeric helpers shared by the encoder's stages.
#pragma once
#include <cmath>

namespace virn {

// Nearest integer, ties to even (the encoder's rounding), saturated to
// +-1e9 so that an absurd value cannot overflow the conversion; NaN gives 0.
inline int round_to_int(double x) {
    if (x != x) return 0;
    if (x > 1e9) return 1000000000;
    if (x < -1e9) return -1000000000;
    return static_cast<int>(std::nearbyint(x));
}

}  // namespace virn
