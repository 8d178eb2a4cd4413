#!/bin/sh
# WAV 16-bit to WAV 24-bit of ten minutes of stereo through nyk, timed side
# by side with cp of the same input file in the same run (best of several
# rounds each, page cache warm for both).  The target is nyk within 4x of cp.
#   bench/wav_bench.sh [path/to/nyk] [rounds]
set -eu
cd "$(dirname "$0")/.."
nyk=${1:-build/dev/frontend/nyk}
rounds=${2:-5}
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass its path)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/wav-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

frames=$((44100 * 600))
head -c $((frames * 4)) /dev/urandom > "$work/in.raw"
"$nyk" -t s16 -r 44100 -c 2 "$work/in.raw" "$work/in.wav"
rm -f "$work/in.raw"

now() { date +%s.%N; }
best() { # command...: prints the best wall time of $rounds runs
    b=""
    i=0
    while [ $i -lt "$rounds" ]; do
        t0=$(now)
        "$@"
        t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        rm -f "$work/out.wav"
        i=$((i + 1))
    done
    echo "$b"
}

cat "$work/in.wav" > /dev/null
t_cp=$(best cp "$work/in.wav" "$work/out.wav")
t_nyk=$(best "$nyk" "$work/in.wav" -b 24 "$work/out.wav")
# The same with a 128 KiB stream buffer, to show how much of the time is
# write system calls of the default buffer size.
t_big=$(best "$nyk" --buffer 131072 "$work/in.wav" -b 24 "$work/out.wav")
"$nyk" "$work/in.wav" -b 24 "$work/out.wav"
in_mb=$(echo "$(wc -c < "$work/in.wav") / 1048576" | bc -l)
out_mb=$(echo "$(wc -c < "$work/out.wav") / 1048576" | bc -l)
ratio=$(echo "$t_nyk / $t_cp" | bc -l)
printf 'input:  %s frames stereo 16-bit, %.1f MiB; output 24-bit, %.1f MiB\n' "$frames" "$in_mb" "$out_mb"
printf 'cp:     %.3f s (best of %d)\n' "$t_cp" "$rounds"
printf 'nyk:    %.3f s (best of %d), %.1f Msamples/s\n' "$t_nyk" "$rounds" \
    "$(echo "2 * $frames / $t_nyk / 1000000" | bc -l)"
printf 'nyk --buffer 131072: %.3f s (best of %d), %.2fx cp\n' "$t_big" "$rounds" \
    "$(echo "$t_big / $t_cp" | bc -l)"
printf 'ratio:  %.2fx cp with the default buffer (target: within 4x) %s\n' "$ratio" \
    "$( [ "$(echo "$ratio <= 4" | bc -l)" = 1 ] && echo PASS || echo MISS)"
