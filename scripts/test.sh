#!/usr/bin/env bash
# Checks that every C and C++ file keeps the tree's style; builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; then builds the programs without sanitizers
# (RelWithDebInfo) and runs the end-to-end and load suites again at full speed, so that a test that
# depends on the build's speed fails here; then builds the two programs once in Release, as
# scripts/run.sh does, where the optimiser finds warnings the other builds do not; then builds the
# platform layer, netshim, zrplink and the server's logic with ThreadSanitizer and runs their tests;
# then builds the same four with clang's thread-safety analysis; then a short run of every fuzz
# target. Every one of these builds treats the compiler's warnings as
# errors (ARBITRIX_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

# The tree's one style (.clang-format): a file that strays from it fails here, before anything builds.
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

cmake -S . -B build-asan -G Ninja -DARBITRIX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DARBITRIX_WERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The suites that run the real programs, and the targets their tests need (only those are built).
# A new suite adds its label, and the programs it runs, here.
release_labels=(e2e load hostile)
release_targets=(arbitrix arbitrix_bot)
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARBITRIX_WERROR=ON
cmake --build build-rel -j "$jobs" --target "${release_targets[@]}"
ctest --test-dir build-rel -L "^($(IFS='|'; echo "${release_labels[*]}"))\$" --output-on-failure -j "$jobs"

# The operator's build: Release, as scripts/run.sh makes it; only the two programs, nothing runs.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DARBITRIX_WERROR=ON
cmake --build build-release -j "$jobs" --target "${release_targets[@]}"

# ThreadSanitizer: the three low layers and the server's own code over the library on loopback.
tsan_labels=(win32 netshim zrplink app)
tsan_targets=(locks_test win32_test netshim_test zrplink_test zrplink_blackbox_test app_test app_loopback_test)
cmake -S . -B build-tsan -G Ninja -DARBITRIX_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DARBITRIX_WERROR=ON
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -L "^($(IFS='|'; echo "${tsan_labels[*]}"))\$" --output-on-failure -j "$jobs"

# The thread-safety analysis: clang checks every lock of the platform layer, netshim, zrplink and the
# server's logic against the members it guards and the functions that need it (GUARDED_BY, REQUIRES,
# platform/locks/locks.h), in each of them and in the tests of the lock type, the platform layer,
# netshim, the library and the server; a violation is an error. Only built: the tests ran above.
threads_targets=(win32 netshim zrplink app_core locks_test win32_test netshim_test zrplink_test zrplink_blackbox_test app_test)
CC=clang CXX=clang++ cmake -S . -B build-threads -G Ninja -DARBITRIX_GUI=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DARBITRIX_WERROR=ON
cmake --build build-threads -j "$jobs" --target "${threads_targets[@]}"

# A short fixed run of every fuzz target (clang's libFuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer); `-DARBITRIX_FUZZ_SECONDS=600` makes the long run.
if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DARBITRIX_FUZZ=ON -DARBITRIX_SANITIZE=address \
    -DARBITRIX_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARBITRIX_WERROR=ON
  cmake --build build-fuzz -j "$jobs" --target fuzzers
  ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$jobs"
fi
