#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds virn (Release, with FLAC and Ogg Vorbis input) and encodes the
# shipped sample to build/sample.mp3.
set -euo pipefail
cd "$(dirname "$0")/.."
# The build tools, and libFLAC and libvorbisfile for the FLAC and Ogg Vorbis
# readers (without them those inputs are reported as not built in).
packages=(cmake ninja-build g++ pkg-config libflac-dev libvorbis-dev libogg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] && command -v apt-get >/dev/null; then
  sudo_cmd=""; [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/run -j "$(nproc)"
./build/run/virn "$@" samples/sample.wav build/sample.mp3
ls -l build/sample.mp3
