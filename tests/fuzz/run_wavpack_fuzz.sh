#!/bin/sh
# Builds the WavPack reader's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer in the whole library) and runs it for a bounded
# time on the seed corpus.
#   tests/fuzz/run_wavpack_fuzz.sh [seconds]      default 60
# New inputs go to build/wavpack-fuzz/corpus; a crash leaves its input as
# build/wavpack-fuzz/crash-* (make it a row of the damaged-file table in
# tests/formats/wavpack_test.cpp once fixed).
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=build/wavpack-fuzz
if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: skipping the WavPack fuzz run" >&2
    exit 0
fi
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNYK_FUZZ=ON -DNYK_SANITIZE=ON \
    -DNYK_TESTS=OFF -DNYK_BENCH=OFF -DNYK_WERROR=OFF >/dev/null
cmake --build "$build" --target wavpack_fuzz -j"${NYK_JOBS:-6}"
mkdir -p "$build/corpus"
"$build/tests/fuzz/wavpack_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/" \
    "$build/corpus" tests/fuzz/corpus/wv
