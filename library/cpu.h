// SPDX-License-Identifier: BSD-2-Clause
// Processor features: which vector extensions the processor has (probed once
// per process) and which of them this build's code executes.
#pragma once

namespace virn {

// Processor feature bits.
constexpr int CPU_FPU = 1, CPU_MMX = 2, CPU_3DNOW = 4, CPU_SSE = 8, CPU_SSE2 = 16, CPU_AVX2 = 32;

#if defined(__x86_64__) && defined(__GNUC__)
// Kernels in AVX2 instructions, chosen at run time by CPU_AVX2, are built.
#define VIRN_WIDE_KERNEL 1
#endif

// The processor's features as CPU_* bits. CPUID is asked on the first call
// only (from any thread); later calls return the same bits.
int cpu_feature_bits();

// CPU_* bits of the vector extensions that this build's code executes on a
// processor that has them: the banner marks these "(used)".
int cpu_features_built();

}  // namespace virn
