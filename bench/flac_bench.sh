#!/bin/sh
# Ten minutes of music-like 16-bit stereo at 44100 Hz, WAV to FLAC at levels
# 5 and 8 and FLAC to WAV, through nyk and through the flac tool on the same
# files in the same run (best of several rounds each, page cache warm).  Both
# stand on the same libFLAC, so the target is nyk within 1.05x of flac in
# every direction.
#   bench/flac_bench.sh [build directory] [rounds]      default build/dev, 5
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${2:-5}
nyk=$build/frontend/nyk
gen=$build/bench/bench_music
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass the build directory)" >&2; exit 1; }
[ -x "$gen" ] || { echo "no $gen (build the benchmarks)" >&2; exit 1; }
command -v flac >/dev/null 2>&1 || { echo "flac is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/flac-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$gen" 600 "$work/in.wav"
flac -s -f -5 "$work/in.wav" -o "$work/in.flac"
cat "$work/in.wav" "$work/in.flac" > /dev/null

now() { date +%s.%N; }
best() { # output command...: prints the best wall time of $rounds runs; each
    # round starts without the output, so neither program pays for freeing
    # the previous one
    out=$1
    shift
    b=""
    i=0
    while [ $i -lt "$rounds" ]; do
        rm -f "$out"
        t0=$(now)
        "$@"
        t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        i=$((i + 1))
    done
    echo "$b"
}

misses=0
row() { # label flac-seconds nyk-seconds
    ratio=$(echo "$3 / $2" | bc -l)
    verdict=PASS
    if [ "$(echo "$ratio > 1.05" | bc -l)" = 1 ]; then verdict=MISS; misses=$((misses + 1)); fi
    printf '| %-22s | %8.3f | %8.3f | %5.2fx | %s |\n' "$1" "$2" "$3" "$ratio" "$verdict"
}

f5=$(best "$work/f5.flac" flac -s -f -5 "$work/in.wav" -o "$work/f5.flac")
n5=$(best "$work/n5.flac" "$nyk" "$work/in.wav" -C 5 "$work/n5.flac")
f8=$(best "$work/f8.flac" flac -s -f -8 "$work/in.wav" -o "$work/f8.flac")
n8=$(best "$work/n8.flac" "$nyk" "$work/in.wav" -C 8 "$work/n8.flac")
fd=$(best "$work/fd.wav" flac -s -d -f "$work/in.flac" -o "$work/fd.wav")
nd=$(best "$work/nd.wav" "$nyk" "$work/in.flac" "$work/nd.wav")

# The same encoder settings must give the same audio frames: the files
# differ only by flac's padding block.
size() { wc -c < "$1" | tr -d ' '; }
cmp -s "$work/fd.wav" "$work/nd.wav" || { echo "decoded WAV files differ" >&2; exit 1; }
printf 'input: %s, %d bytes; FLAC -5 %d (nyk %d), -8 %d (nyk %d) bytes\n' \
    "10 min 16-bit stereo 44100 Hz" "$(size "$work/in.wav")" "$(size "$work/f5.flac")" \
    "$(size "$work/n5.flac")" "$(size "$work/f8.flac")" "$(size "$work/n8.flac")"
printf 'best of %d rounds, wall seconds\n' "$rounds"
printf '| %-22s | %8s | %8s | %6s | %s |\n' "direction" "flac" "nyk" "ratio" "1.05x"
printf '|%s|%s|%s|%s|%s|\n' "------------------------" "----------" "----------" "--------" "------"
row "WAV -> FLAC level 5" "$f5" "$n5"
row "WAV -> FLAC level 8" "$f8" "$n8"
row "FLAC -> WAV" "$fd" "$nd"
[ "$misses" = 0 ]
