#!/bin/sh
# Builds one reader's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer in the whole library) and runs it for a bounded
# time on its seed corpus:
#   tests/fuzz/run_fuzz.sh TARGET [seconds]       default 60
# TARGET is a name from tests/fuzz/CMakeLists.txt (wav_fuzz, mp3_fuzz, ...),
# or `all` for every target in turn.  New inputs go to
# build/fuzz/corpus-TARGET; a crash leaves its input as
# build/fuzz/TARGET-crash-*: keep it in the target's corpus folder, which the
# test suite replays.
set -eu
cd "$(dirname "$0")/../.."
target=${1:?usage: run_fuzz.sh TARGET [seconds]}
seconds=${2:-60}
build=build/fuzz
if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: skipping the fuzz run" >&2
    exit 0
fi
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNYK_FUZZ=ON -DNYK_SANITIZE=ON \
    -DNYK_TESTS=OFF -DNYK_BENCH=OFF -DNYK_WERROR=OFF >/dev/null

# The corpus folders of a target, as its line in CMakeLists.txt names them.
corpora() {
    sed -n "s/^nyk_fuzz($1 [^ ]*\(.*\))$/\1/p" tests/fuzz/CMakeLists.txt
}

run_one() {
    folders=$(corpora "$1")
    if [ -z "$folders" ]; then
        echo "run_fuzz.sh: no fuzz target called $1" >&2
        exit 1
    fi
    cmake --build "$build" --target "$1" -j"$(nproc 2>/dev/null || echo 2)"
    mkdir -p "$build/corpus-$1"
    # shellcheck disable=SC2086
    "$build/tests/fuzz/$1" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/$1-" \
        "$build/corpus-$1" $folders
}

if [ "$target" = all ]; then
    for t in $(sed -n 's/^nyk_fuzz(\([a-z0-9_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt); do
        run_one "$t"
    done
else
    run_one "$target"
fi
