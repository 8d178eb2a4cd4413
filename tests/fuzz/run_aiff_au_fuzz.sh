#!/bin/sh
# Builds the libFuzzer target of the AIFF, AU and native-format readers with
# clang (AddressSanitizer and UndefinedBehaviorSanitizer in the whole
# library) and runs it for a bounded time on the seed corpus.
#   tests/fuzz/run_aiff_au_fuzz.sh [seconds]      default 60
# New inputs go to build/aiff-au-fuzz/corpus; a crash leaves its input as
# build/aiff-au-fuzz/crash-*: its first byte picks the reader (see
# aiff_au_fuzz.cpp); the rest, as a file, belongs in the damaged-file table of
# that reader's test.
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=build/aiff-au-fuzz
if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: skipping the AIFF and AU fuzz run" >&2
    exit 0
fi
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNYK_FUZZ=ON -DNYK_SANITIZE=ON \
    -DNYK_TESTS=OFF -DNYK_BENCH=OFF -DNYK_WERROR=OFF >/dev/null
cmake --build "$build" --target aiff_au_fuzz -j6
mkdir -p "$build/corpus"
"$build/tests/fuzz/aiff_au_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/" \
    "$build/corpus" tests/fuzz/corpus/aiff_au
