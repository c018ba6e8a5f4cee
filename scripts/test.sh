#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the test dependencies, then builds and runs the tests: a Release
# build (followed by the install test), the identity checksums on a build of
# the plain C kernels, a Release build by clang and a build under
# AddressSanitizer and UndefinedBehaviorSanitizer; then runs every fuzz
# target side by side for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-test-deps.sh
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs" | tee build/release-ctest.log

# What a packager and a C program get from an installed virn.
VIRN_JOBS=$jobs bash scripts/install-test.sh

# The library's plain C kernels, which no x86-64 build compiles otherwise:
# they must write the very bytes of the vector kernels, and the AVX2 kernels
# must match them as they match the SSE2 ones.
cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DVIRN_PLAIN_KERNELS=ON
cmake --build build/plain -j "$jobs" --target test_identity test_kernels
ctest --test-dir build/plain --output-on-failure -j "$jobs" \
  -R '^(Identity\.|registry/kernels\.|KernelHarness\.)' | tee build/plain-ctest.log

# The same tests built by clang, which a packager may choose: the library's
# vector code must be sound under both compilers.
CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
cmake --build build/clang -j "$jobs"
ctest --test-dir build/clang --output-on-failure -j "$jobs" | tee build/clang-ctest.log

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIRN_SANITIZE=ON -DBUILD_TESTING=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" | tee build/sanitize-ctest.log

if [ "${VIRN_SKIP_FUZZ:-0}" != 1 ] && [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVIRN_FUZZ=ON -DBUILD_TESTING=OFF
  cmake --build build/fuzz -j "$jobs"
  seconds=${VIRN_FUZZ_SECONDS:-60}
  artifacts=build/fuzz/artifacts
  mkdir -p "$artifacts"
  # All targets side by side, each for the same bounded time.
  pids=()
  names=()
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
    echo "fuzzing $name for ${seconds}s"
    # Findings go under build/, never the working directory. The targets'
    # stderr carries a message per input: closed (libFuzzer keeps its own
    # report), so that the run fuzzes instead of writing hundreds of MB.
    "$target" -close_fd_mask=2 -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/$name-" "$corpus" >"build/fuzz/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  fuzz_failed=0
  for i in "${!pids[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    echo "-- ${names[$i]} (exit $status)"
    tail -n 3 "build/fuzz/${names[$i]}.log"
    if [ "$status" -ne 0 ]; then
      fuzz_failed=1
      grep -E -A 30 'ERROR: (AddressSanitizer|libFuzzer)|runtime error' "build/fuzz/${names[$i]}.log" | head -n 60 || true
    fi
  done
  [ "$fuzz_failed" -eq 0 ] || { echo "a fuzz target found a fault (see build/fuzz/artifacts)"; exit 1; }
fi

# One closing line over every test configuration.
total=0
for log in build/release-ctest.log build/plain-ctest.log build/clang-ctest.log build/sanitize-ctest.log; do
  n=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total=$((total + ${n:-0}))
done
echo "tests: $total passed, 0 failed"
