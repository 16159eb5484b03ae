#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then builds
# the platform layer, netshim and zrplink with ThreadSanitizer and runs their tests again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build-asan -G Ninja -DARBITRIX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DARBITRIX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"

# A short fixed run of every fuzz target (clang's libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer); `-DARBITRIX_FUZZ_SECONDS=600` makes the long run.
if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DARBITRIX_FUZZ=ON -DARBITRIX_SANITIZE=address \
    -DARBITRIX_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -j "$jobs" --target fuzzers
  ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$jobs"
fi
