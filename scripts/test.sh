#!/bin/sh
# Checks the formatting, builds nyk with warnings as errors and runs the whole
# test suite, then does the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, then builds
# what the engine's threads touch under ThreadSanitizer (the program, the
# engine's tests, the streaming table and the per-channel effects' tests)
# and runs those tests (the tsan test preset's selection).
# Set NYK_SKIP_SANITIZE=1 to run only the first pass.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset dev
# Every source as .clang-format lays it out.
cmake --build --preset dev --target format-check
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$jobs"

if [ "${NYK_SKIP_SANITIZE:-0}" != 1 ]; then
    cmake --preset asan
    cmake --build --preset asan -j"$jobs"
    ctest --preset asan -j"$jobs"

    cmake --preset tsan
    cmake --build --preset tsan -j"$jobs"
    ctest --preset tsan -j"$jobs"
fi
