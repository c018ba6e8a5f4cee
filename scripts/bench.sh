#!/usr/bin/env bash
# Builds Release and prints the encoding benchmark's figures.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRN_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" --target virn_bench
./build/bench/virn_bench
