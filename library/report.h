// Internal parts of the settings report.
#pragma once

namespace virn {

// CPU_* bits (and CPU_AVX2) of the vector extensions that this build's code
// executes on a processor that has them: the banner marks these "(used)".
int cpu_features_built();

}  // namespace virn
