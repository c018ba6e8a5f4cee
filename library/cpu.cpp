// SPDX-License-Identifier: BSD-2-Clause
// Processor features: the one CPUID probe of the library, which parameter
// resolution copies into each state and the cpu_has_* functions read.
#include "cpu.h"

#include <pthread.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "virn.h"

namespace virn {

namespace {

// EDX of a CPUID leaf, 0 when the leaf is not there. __get_cpuid checks the
// highest leaf of the range first and, on 32-bit x86, that the flags-register
// identification bit can be toggled (CPUID present).
unsigned cpuid_edx(unsigned leaf) {
#if defined(__i386__) || defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(leaf, &eax, &ebx, &ecx, &edx)) return 0;
    return edx;
#else
    (void)leaf;
    return 0;
#endif
}

bool has_3dnow() {
#if defined(__i386__) || defined(__x86_64__)
    // The extended leaf is asked only when the extended range reaches it.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) <= 0x80000000u) return false;
    return (cpuid_edx(0x80000001u) >> 31) & 1;
#else
    return false;
#endif
}

// AVX2: leaf 7, sub-leaf 0, EBX bit 5, usable only when the system saves the
// YMM registers (OSXSAVE, and XCR0 bits 1 and 2).
bool has_avx2() {
#if defined(__i386__) || defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !((ecx >> 27) & 1)) return false;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    return (xcr0_low & 6) == 6 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) &&
           ((ebx >> 5) & 1);
#else
    return false;
#endif
}

// Written once, by probe() under probe_once; pthread_once makes the write
// visible to every caller that returns from it.
int probed_bits;
pthread_once_t probe_once = PTHREAD_ONCE_INIT;

void probe() {
    const unsigned edx = cpuid_edx(1);
    int bits = CPU_FPU;
    if ((edx >> 23) & 1) bits |= CPU_MMX;
    if (has_3dnow()) bits |= CPU_3DNOW;
    if ((edx >> 25) & 1) bits |= CPU_SSE;
    if ((edx >> 26) & 1) bits |= CPU_SSE2;
    if (has_avx2()) bits |= CPU_AVX2;
    probed_bits = bits;
}

}  // namespace

int cpu_feature_bits() {
    pthread_once(&probe_once, probe);
    return probed_bits;
}

int cpu_features_built() {
    int bits = 0;
#ifdef __SSE__
    bits |= CPU_SSE;
#endif
    // The plain-kernel build compiles without this macro: no SSE2 code then.
#ifdef __SSE2__
    bits |= CPU_SSE2;
#endif
    // The AVX2 kernels, selected at run time by CPU_AVX2.
#if defined(__AVX2__) || defined(VIRN_WIDE_KERNEL)
    bits |= CPU_AVX2;
#endif
    return bits;
}

extern "C" VIRN_EXPORT int cpu_has_fpu(void) {
    return 1;
}
extern "C" VIRN_EXPORT int cpu_has_mmx(void) {
    return (cpu_feature_bits() & CPU_MMX) != 0;
}
extern "C" VIRN_EXPORT int cpu_has_3dnow(void) {
    return (cpu_feature_bits() & CPU_3DNOW) != 0;
}
extern "C" VIRN_EXPORT int cpu_has_sse(void) {
    return (cpu_feature_bits() & CPU_SSE) != 0;
}
extern "C" VIRN_EXPORT int cpu_has_sse2(void) {
    return (cpu_feature_bits() & CPU_SSE2) != 0;
}

}  // namespace virn
