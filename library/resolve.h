// Internal parts of parameter resolution.
#pragma once

struct virn_config;

namespace virn {

double bandwidth_for_bitrate(int bitrate, int rate, double factor);
void design_filter_bands(virn_config* cfg);
void apply_quality_level(virn_config* cfg);

// Processor feature bit beyond the CPU_* bits of the state: AVX2.
constexpr int CPU_AVX2 = 32;

// The processor's features as CPU_* bits (and CPU_AVX2), from CPUID.
int cpu_feature_bits();

#if defined(__x86_64__) && defined(__GNUC__)
// Kernels in AVX2 instructions, chosen at run time by CPU_AVX2, are built.
#define VIRN_WIDE_KERNEL 1
#endif

}  // namespace virn
