#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds Release and prints the benchmarks' figures: encoding speed against
# shineenc and decoding speed against libmad (one pinned core, interleaved
# runs, as ratios), coding quality over the corpus, the cost of the
# ReplayGain analysis, and the in-process encoding speed and memory.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's packages, shineenc and libmad, and the music the speed and
# quality benchmarks encode.
bash scripts/install-test-deps.sh hyperrogue-music singularity-music
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" --target virn_cli virn_bench bench_speed bench_quality \
  bench_decode bench_replaygain
./build/bench/bench/bench_speed ./build/bench/virn "${BENCH_RUNS:-5}"
./build/bench/bench/bench_decode
./build/bench/bench/bench_quality
./build/bench/bench/bench_replaygain
./build/bench/bench/virn_bench
