#!/bin/sh
# Builds the DSF, DSDIFF and WSD readers' libFuzzer targets with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer in the whole library) and
# runs each for a bounded time on its seed corpus.
#   tests/fuzz/run_dsd_fuzz.sh [seconds per target]      default 60
# New inputs go to build/dsd-fuzz/corpus-<target>; a crash leaves its input
# as build/dsd-fuzz/<target>-crash-* (keep it in tests/fuzz/corpus/<target>/
# as a regression seed).
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=build/dsd-fuzz
if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: skipping the DSD fuzz runs" >&2
    exit 0
fi
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNYK_FUZZ=ON -DNYK_SANITIZE=ON \
    -DNYK_TESTS=OFF -DNYK_BENCH=OFF -DNYK_WERROR=OFF >/dev/null
cmake --build "$build" --target dsf_fuzz dsdiff_fuzz wsd_fuzz -j6
for target in dsf dsdiff wsd; do
    mkdir -p "$build/corpus-$target"
    "$build/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/$target-" \
        "$build/corpus-$target" "tests/fuzz/corpus/$target"
done
