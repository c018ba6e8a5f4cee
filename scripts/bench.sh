#!/usr/bin/env bash
# Builds Release and prints the encoding benchmark's figures.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRN_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target virn_bench
./build/release/virn_bench
