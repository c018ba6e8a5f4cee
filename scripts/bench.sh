#!/usr/bin/env bash
# Builds Release and prints the benchmarks' figures: speed against shineenc
# (one pinned core, interleaved runs), coding quality over the corpus, and
# the in-process encoding speed and memory.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRN_TESTS=OFF >/dev/null
cmake --build build/bench -j 4 --target virn virn_bench bench_speed bench_quality
./build/bench/bench/bench_speed ./build/bench/virn "${BENCH_RUNS:-5}"
./build/bench/bench/bench_quality
./build/bench/bench/virn_bench
