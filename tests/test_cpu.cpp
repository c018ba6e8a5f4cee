// SPDX-License-Identifier: BSD-2-Clause
// Processor features: one probe that the public functions, each resolved
// state and the kernels read alike.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cpu.h"
#include "record_helpers.h"
#include "state.h"
#include "virn.h"

using namespace virn;

namespace {

// First in the file, so that these threads make the process's first probe:
// each must see the complete bits, not a half-written or zero answer.
TEST(cpu, first_probe_from_many_threads_gives_every_thread_the_same_bits) {
    constexpr int threads = 8;
    std::atomic<int> waiting{threads};
    std::vector<int> seen(threads, -1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Released together, so that the calls overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            seen[t] = cpu_feature_bits();
        });
    for (std::thread& t : pool) t.join();
    const int bits = cpu_feature_bits();
    EXPECT_TRUE(bits & CPU_FPU);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(seen[t], bits) << "thread " << t;
}

TEST(cpu, public_probes_resolved_state_and_probe_agree) {
    const int bits = cpu_feature_bits();
    EXPECT_EQ(bits & ~(CPU_FPU | CPU_MMX | CPU_3DNOW | CPU_SSE | CPU_SSE2 | CPU_AVX2), 0);
    const struct {
        int (*probe)(void);
        int bit;
        const char* name;
    } cases[] = {
        {cpu_has_fpu, CPU_FPU, "fpu"},       {cpu_has_mmx, CPU_MMX, "mmx"},
        {cpu_has_3dnow, CPU_3DNOW, "3dnow"}, {cpu_has_sse, CPU_SSE, "sse"},
        {cpu_has_sse2, CPU_SSE2, "sse2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.probe(), (bits & c.bit) ? 1 : 0) << c.name;

    record_ptr cfg(virn_create());
    ASSERT_EQ(virn_resolve_params(cfg.get()), 0);
    EXPECT_EQ(cfg->state->cpu_features, bits);
}

}  // namespace
