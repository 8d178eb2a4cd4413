#!/bin/sh
# Times a 10-minute stereo conversion between headerless types (16-bit
# integer to 32-bit float, the conversion the library-level raw benchmark
# measures) through the whole program, beside that benchmark, and prints the peak
# resident size of a 10-minute and a 60-minute conversion (the front end
# must not hold the audio, so the two should match).
#
# Usage: bench/frontend_bench.sh [build-dir]   (default: build/dev)
# The build directory must hold nyk and, for the comparison, bench/raw_bench.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
nyk=$build/nyk
raw_bench=$build/bench/raw_bench
[ -x "$nyk" ] || { echo "no nyk in $build; build it first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nyk-frontend-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

rate=44100
channels=2
bytes_per_minute=$((rate * channels * 2 * 60))
signal="-t s16 -r $rate -c $channels"

make_input() { # minutes file
    head -c $(($1 * bytes_per_minute)) /dev/urandom >"$2"
}

now() { date +%s.%N; }

# Best of three wall-clock times of one conversion to $2, in seconds.  As in
# the library benchmark, the previous output is removed and the disk synced
# first: freeing old blocks is no part of converting.
best_time() {
    best=
    for _ in 1 2 3; do
        rm -f "$work/out.raw"
        sync
        t0=$(now)
        # shellcheck disable=SC2086
        "$nyk" -q $signal "$1" -t f32 "$2"
        t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    printf '%.3f' "$best"
}

# Peak resident size of one conversion in KiB.
peak_rss_once() {
    if [ -x /usr/bin/time ]; then
        # shellcheck disable=SC2086
        /usr/bin/time -f %M -o "$work/rss" "$nyk" -q $signal "$1" -t f32 "$work/out.raw"
        cat "$work/rss"
    elif command -v python3 >/dev/null; then
        # shellcheck disable=SC2086
        python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$nyk" -q $signal "$1" -t f32 "$work/out.raw"
    else
        echo unavailable
    fi
}

# The smallest of three runs: start-up noise (address layout, allocator
# arenas) moves a single figure by a few hundred KiB either way.
peak_rss() {
    least=
    for _ in 1 2 3; do
        r=$(peak_rss_once "$1")
        case $r in *[!0-9]*) echo "$r"; return ;; esac
        if [ -z "$least" ] || [ "$r" -lt "$least" ]; then least=$r; fi
    done
    echo "$least"
}

make_input 10 "$work/in10.raw"
echo "== 10-minute stereo 16-bit to 32-bit float, headerless to headerless =="
if [ -x "$raw_bench" ]; then
    "$raw_bench" 3 >"$work/raw_bench.out" 2>&1 || true
    echo "library level ($raw_bench):"
    sed 's/^/  /' "$work/raw_bench.out"
else
    echo "library level: $raw_bench not built"
    : >"$work/raw_bench.out"
fi
mb=$(echo "$((10 * bytes_per_minute)) / 1000000" | bc -l)
echo "whole program (nyk -q -t s16 -r $rate -c $channels in -t f32 out):"
for target in file /dev/null; do
    out=$target
    [ "$target" = file ] && out=$work/out.raw
    t=$(best_time "$work/in10.raw" "$out")
    mbps=$(echo "$mb / $t" | bc -l)
    printf '  to %-9s best %7.1f MB/s of input (%s s, %.0f x real time)\n' "$target" "$mbps" "$t" \
        "$(echo "600 / $t" | bc -l)"
    lib=$(sed -n "s|.*to $target *best *\([0-9.]*\) MB/s.*|\1|p" "$work/raw_bench.out")
    if [ -n "$lib" ]; then
        printf '  to %-9s program time / library time: %.2f (target: at most 2)\n' "$target" \
            "$(echo "$lib / $mbps" | bc -l)"
    fi
done

echo "== peak resident size =="
rss10=$(peak_rss "$work/in10.raw")
rm -f "$work/out.raw"
make_input 60 "$work/in60.raw"
rss60=$(peak_rss "$work/in60.raw")
echo "10-minute conversion: ${rss10} KiB"
echo "60-minute conversion: ${rss60} KiB"
case $rss10$rss60 in
*[!0-9]*) ;;
*) echo "60-minute / 10-minute: $(echo "scale=3; $rss60 / $rss10" | bc)" ;;
esac
