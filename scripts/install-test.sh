#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs virn into staging folders (DESTDIR), once as a shared and once as
# a static library, and checks what a packager and a C program get:
#   - the installed files, the SONAME, the exported names (only those of
#     virn.h), virn.h compiling alone as C11 and C++17;
#   - virn.pc naming the final prefix under DESTDIR, and the prefix given to
#     `cmake --install --prefix`, with a program built through it;
#   - a shared build's bin/virn loading libvirn.so, and its interface
#     compared with cmake/virn.abi by abidiff: an incompatible change fails
#     unless the ABI version (the SONAME) was raised;
#   - a plugin (shared object) that links the position-independent archive;
#   - tests/install/encode_example.c (the README's example) and
#     tests/install/client.c built with gcc -std=c11 against the installed
#     files, once through pkg-config and once through find_package(virn) in
#     the separate project tests/install/; their streams decode with virn's
#     decoder and with libmad without an error.
# It also configures, builds and installs with the tests off, as a machine
# with only cmake, a build tool and g++ would.
# Usage: bash scripts/install-test.sh   (VIRN_JOBS: parallel jobs, default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
work=$src/build/install-test
jobs=${VIRN_JOBS:-4}
prefix=/opt/virn # the final prefix; every install is staged below DESTDIR
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "install-test: FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "== $*"; }

# The names virn.h declares for export.
grep -o '^VIRN_EXPORT [^(]*(' library/virn.h | sed 's/($//; s/.*[ *]//' | sort -u >"$work/public-names"
[ -s "$work/public-names" ] || fail "no exported declarations found in virn.h"

# 1. Tests off: neither GTest nor libmad nor twolame is looked for.
step "configure, build and install with BUILD_TESTING=OFF"
log() { "$@" >>"$current_log" 2>&1 || { tail -n 40 "$current_log"; fail "$* (log: $current_log)"; exit 1; }; }
current_log=$work/plain.log
log cmake -S . -B "$work/plain" --no-warn-unused-cli -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
for name in GTest_DIR MAD_LIBRARY MAD_INCLUDE_DIR TWOLAME_LIBRARY TWOLAME_INCLUDE_DIR; do
  if grep -q "^$name:" "$work/plain/CMakeCache.txt"; then fail "BUILD_TESTING=OFF still looks for $name"; fi
done
log cmake --build "$work/plain" -j "$jobs"
log cmake --install "$work/plain" --prefix "$work/plain-prefix"
[ -x "$work/plain-prefix/bin/virn" ] || fail "plain install has no bin/virn"

for kind in shared static; do
  if [ "$kind" = shared ]; then shared=ON; else shared=OFF; fi
  build=$work/$kind/build
  stage=$work/$kind/stage
  root=$stage$prefix
  step "$kind: build and install into DESTDIR=$stage"
  current_log=$work/$kind.log
  if [ "$kind" = shared ]; then
    # Debug information, for the interface check below.
    kind_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  else
    # What a packager asks for an archive that may go into a plugin.
    kind_flags=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  fi
  log cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=$shared \
    -DCMAKE_INSTALL_PREFIX=$prefix -DCMAKE_INSTALL_LIBDIR=lib "${kind_flags[@]}"
  log cmake --build "$build" -j "$jobs"
  DESTDIR=$stage log cmake --install "$build"
  pc_prefix=$(sed -n 's/^prefix=//p' "$root/lib/pkgconfig/virn.pc")
  [ "$pc_prefix" = "$prefix" ] || fail "$kind: the staged virn.pc names prefix '$pc_prefix', not $prefix"

  step "$kind: installed files"
  expected=(bin/virn include/virn.h lib/pkgconfig/virn.pc lib/cmake/virn/virnConfig.cmake
            lib/cmake/virn/virnConfigVersion.cmake lib/cmake/virn/virnTargets.cmake
            share/doc/virn/LICENSE)
  if [ "$kind" = shared ]; then
    expected+=(lib/libvirn.so lib/libvirn.so.0)
  else
    expected+=(lib/libvirn.a)
  fi
  [ -f tools/gen_man_page.cpp ] && expected+=(share/man/man1/virn.1)
  for f in "${expected[@]}"; do [ -e "$root/$f" ] || fail "$kind: $f not installed"; done
  if [ -f "$root/share/man/man1/virn.1" ] && command -v groff >/dev/null; then
    warnings=$(groff -ww -z -man -Tutf8 "$root/share/man/man1/virn.1" 2>&1)
    [ -z "$warnings" ] || fail "$kind: groff warns on virn.1: $warnings"
  fi
  headers=$(cd "$root/include" && find . -type f | sort | tr '\n' ' ')
  [ "$headers" = "./virn.h " ] || fail "$kind: include/ holds more than virn.h: $headers"
  grep -q "BSD-2-Clause" "$root/include/virn.h" || fail "$kind: virn.h names no license"

  step "$kind: virn.h alone, as C11 and as C++17"
  echo '#include <virn.h>' >"$work/header.c"
  gcc -std=c11 -Wall -Wextra -pedantic-errors -Werror -fsyntax-only -I"$root/include" "$work/header.c" ||
    fail "$kind: virn.h does not compile as C11"
  g++ -std=c++17 -Wall -Wextra -pedantic-errors -Werror -fsyntax-only -x c++ -I"$root/include" \
    "$work/header.c" || fail "$kind: virn.h does not compile as C++17"

  if [ "$kind" = shared ]; then
    library=$(readlink -f "$root/lib/libvirn.so")
    step "$kind: SONAME and exported names of $(basename "$library")"
    soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libvirn.so.0 ] || fail "SONAME is '$soname', not libvirn.so.0"
    nm -D --defined-only "$library" | awk '{print $NF}' | sort -u >"$work/exported"
    extra=$(comm -23 "$work/exported" "$work/public-names")
    [ -z "$extra" ] || fail "exported names outside virn.h: $(echo $extra)"
    missing=$(comm -13 "$work/exported" "$work/public-names")
    [ -z "$missing" ] || echo "note: declared in virn.h, not in the library yet: $(echo $missing)"
    cxx=$(nm -D --undefined-only "$library" | awk '{print $NF}' | grep -E '^(_ZSt|_ZNS|_ZTI|__cxa_throw|__gxx_personality)' | grep -E 'ios|cout|cerr|_ZTI' || true)
    [ -z "$cxx" ] || fail "the library needs iostream or RTTI symbols: $(echo $cxx)"
    echo "C++ runtime names the library imports: $(nm -D --undefined-only "$library" | awk '{print $NF}' | grep -E '^(_Z|__cxa|__gxx)' | tr '\n' ' ')"
    # No guard variable of a function-local static, no exception machinery.
    runtime=$(nm -D --undefined-only "$library" | awk '{print $NF}' | grep -E '^(__cxa_guard|__cxa_throw|__gxx_personality|_Unwind_Resume)' || true)
    [ -z "$runtime" ] || fail "the library imports C++ runtime it must not need: $(echo $runtime)"
    has_decoder=$(nm -D --defined-only "$library" | awk '$NF == "virn_decoder_create"' | wc -l)
    run_env=(env LD_LIBRARY_PATH="$root/lib")
  else
    has_decoder=$(nm --defined-only "$root/lib/libvirn.a" 2>/dev/null | awk '$NF == "virn_decoder_create"' | wc -l)
    # A static link must not clash with a program's own names: every global
    # name the archive defines is public (virn.h) or inside namespace virn
    # (mangled _ZN4virn…); weak template instances of the standard library
    # are merged by the linker.
    step "$kind: global names of libvirn.a"
    clash=$(nm --defined-only --extern-only "$root/lib/libvirn.a" | awk 'NF == 3 && $2 != "W" && $2 != "V" {print $3}' |
      grep -v -E '^_ZN4virn' | sort -u | comm -23 - "$work/public-names")
    [ -z "$clash" ] || fail "libvirn.a defines global names outside virn.h and namespace virn: $(echo $clash)"
    run_env=(env)
  fi
  client_flags=(-DVIRN_CLIENT_WITH_MAD)
  cmake_flags=(-DVIRN_CLIENT_WITH_MAD=ON)
  if [ "$has_decoder" -gt 0 ]; then
    client_flags+=(-DVIRN_CLIENT_DECODER_INSTANCES)
    cmake_flags+=(-DVIRN_CLIENT_DECODER_INSTANCES=ON)
  else
    echo "note: virn_decoder_create is not in the library: the client skips the decoder instances"
  fi

  step "$kind: C programs through pkg-config"
  pc=(env PKG_CONFIG_PATH="$root/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$stage" pkg-config)
  if [ "$kind" = shared ]; then
    libs=$("${pc[@]}" --libs virn | xargs)
    [ "$libs" = "-L$root/lib -lvirn" ] || fail "pkg-config --libs virn says '$libs'"
  else
    libs=$("${pc[@]}" --static --libs virn)
  fi
  cflags=$("${pc[@]}" --cflags virn)
  out=$work/$kind/pkg-config
  mkdir -p "$out"
  # shellcheck disable=SC2086
  gcc -std=c11 -Wall -Wextra -pedantic -Werror $cflags tests/install/encode_example.c -o "$out/virn_example" $libs ||
    fail "$kind: example does not build through pkg-config"
  # shellcheck disable=SC2086
  gcc -std=c11 -Wall -Wextra -pedantic -Werror -pthread "${client_flags[@]}" $cflags tests/install/client.c \
    -o "$out/virn_client" $libs -lmad || fail "$kind: client does not build through pkg-config"

  step "$kind: C programs through find_package(virn)"
  cmake -S tests/install -B "$work/$kind/consumer" -G Ninja -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_PREFIX_PATH="$root" "${cmake_flags[@]}" >>"$work/$kind.log" &&
    cmake --build "$work/$kind/consumer" >>"$work/$kind.log" ||
    fail "$kind: the consumer project does not build"

  for dir in "$out" "$work/$kind/consumer"; do
    how=$(basename "$dir")
    [ -x "$dir/virn_example" ] && [ -x "$dir/virn_client" ] || continue
    if [ "$kind" = shared ]; then
      # The whole output first: grep -q stops reading at its match, and a
      # writer cut off by that fails the pipeline under pipefail.
      loaded=$("${run_env[@]}" ldd "$dir/virn_example")
      grep -q "$root/lib/libvirn.so.0" <<<"$loaded" ||
        fail "$kind/$how: the example does not load the staged libvirn.so.0"
    fi
    step "$kind/$how: encode, check"
    "${run_env[@]}" "$dir/virn_example" "$dir/tone.mp3" || fail "$kind/$how: the example failed"
    "${run_env[@]}" "$dir/virn_client" check "$dir/tone.mp3" equal || fail "$kind/$how: the example's stream"
    # Its records have message callbacks: the library must print nothing.
    "${run_env[@]}" "$dir/virn_client" encode "$dir/client.mp3" 2>"$dir/encode.err" ||
      fail "$kind/$how: threaded encoding"
    [ ! -s "$dir/encode.err" ] || fail "$kind/$how: the library wrote to stderr: $(head -c 300 "$dir/encode.err")"
    "${run_env[@]}" "$dir/virn_client" check "$dir/client.mp3" || fail "$kind/$how: decoding back"
  done

  step "$kind: the installed program"
  "${run_env[@]}" "$root/bin/virn" --silent samples/sample.wav "$work/$kind/sample.mp3" &&
    [ -s "$work/$kind/sample.mp3" ] || fail "$kind: bin/virn does not encode"

  step "$kind: installed with --prefix, used through pkg-config alone"
  moved=$work/$kind/prefix
  log cmake --install "$build" --prefix "$moved"
  pc_prefix=$(sed -n 's/^prefix=//p' "$moved/lib/pkgconfig/virn.pc")
  [ "$pc_prefix" = "$moved" ] || fail "$kind: --prefix install's virn.pc names prefix '$pc_prefix'"
  pc_moved=(env PKG_CONFIG_PATH="$moved/lib/pkgconfig" pkg-config)
  if [ "$kind" = shared ]; then pc_libs=$("${pc_moved[@]}" --libs virn); else pc_libs=$("${pc_moved[@]}" --static --libs virn); fi
  # shellcheck disable=SC2046,SC2086
  gcc -std=c11 -Wall -Wextra -pedantic -Werror $("${pc_moved[@]}" --cflags virn) tests/install/encode_example.c \
    -o "$moved/virn_example" $pc_libs || fail "$kind: example does not build against the --prefix install"
  [ -x "$moved/virn_example" ] && { env LD_LIBRARY_PATH="$moved/lib" "$moved/virn_example" "$moved/tone.mp3" ||
    fail "$kind: the example built against the --prefix install failed"; }

  if [ "$kind" = shared ]; then
    step "$kind: bin/virn uses the shared library"
    loaded=$("${run_env[@]}" ldd "$root/bin/virn")
    grep -q "$root/lib/libvirn.so.0" <<<"$loaded" ||
      fail "bin/virn does not load the staged libvirn.so.0: $("${run_env[@]}" ldd "$root/bin/virn" | xargs)"

    step "$kind: interface against cmake/virn.abi"
    baseline_soname=$(sed -n "1s/.*soname='\([^']*\)'.*/\1/p" cmake/virn.abi)
    mkdir -p "$work/abi-headers" && cp "$root/include/virn.h" "$work/abi-headers/"
    status=0
    abidiff --headers-dir2 "$work/abi-headers" cmake/virn.abi "$library" >"$work/abidiff.txt" 2>&1 || status=$?
    # Added functions are compatible; a removed or changed function or
    # variable (a record's layout among them) is not.
    breaking=$(grep -E 'changes summary: ([1-9][0-9]* Removed|[0-9]+ Removed, [1-9][0-9]* Changed)' "$work/abidiff.txt" || true)
    if [ $((status & 3)) -ne 0 ]; then
      fail "abidiff could not compare (status $status): $(head -c 600 "$work/abidiff.txt")"
    elif { [ $((status & 8)) -ne 0 ] || [ -n "$breaking" ]; } && [ "$soname" = "$baseline_soname" ]; then
      fail "an incompatible interface change without a new ABI version ($soname):
$(head -c 3000 "$work/abidiff.txt")"
    elif [ "$status" -ne 0 ]; then
      echo "interface: compatible changes against the baseline ($(grep -c . "$work/abidiff.txt") lines of abidiff)"
    fi
  else
    step "$kind: a plugin that links libvirn.a"
    # shellcheck disable=SC2086
    gcc -std=c11 -Wall -Wextra -shared -fPIC -Wl,-z,defs $cflags tests/install/plugin.c -o "$work/plugin.so" \
      "$root/lib/libvirn.a" -lm || fail "the static archive does not link into a shared object"
    gcc -std=c11 -Wall -Wextra tests/install/plugin_host.c -o "$work/plugin_host" -ldl &&
      [ -f "$work/plugin.so" ] && { "$work/plugin_host" "$work/plugin.so" || fail "the plugin does not encode"; }
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "install-test: $failures failed"
  exit 1
fi
echo "install-test: passed"
