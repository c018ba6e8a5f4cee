#!/usr/bin/env bash
# Builds virn (Release) and encodes the shipped sample to build/sample.mp3.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v cmake >/dev/null && command -v g++ >/dev/null && command -v ninja >/dev/null || {
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends cmake ninja-build g++
}
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIRN_TESTS=OFF
cmake --build build/run -j "$(nproc)"
./build/run/virn "$@" samples/sample.wav build/sample.mp3
ls -l build/sample.mp3
