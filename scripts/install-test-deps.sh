#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs what the build and the tests need (Debian packages only), and the
# packages named as arguments (the benchmarks' music).
set -euo pipefail
packages=(cmake ninja-build g++ clang libgtest-dev libmad0-dev libtwolame-dev libfuzzer-14-dev libclang-rt-14-dev
          python3 pkg-config man-db shineenc libflac-dev libvorbis-dev libogg-dev flac vorbis-tools libmpg123-dev abigail-tools "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
