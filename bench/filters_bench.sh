#!/bin/sh
# The filter effects against ffmpeg's filters of the same design, on ten
# minutes of 48 kHz stereo (24-bit WAV in and out, best of several rounds,
# page cache warm).  Targets: highpass 100, equalizer 1000 1q -6 and
# bass 6 treble -3 in at most 0.7x ffmpeg's time; sinc -3000 (a linear-phase
# FIR of 120 dB) faster than six of ffmpeg's lowpass biquads in a row.
#   bench/filters_bench.sh [path/to/nyk] [rounds]
set -eu
cd "$(dirname "$0")/.."
nyk=${1:-build/release/frontend/nyk}
rounds=${2:-3}
ffmpeg=${FFMPEG:-/usr/bin/ffmpeg}
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass its path)" >&2; exit 1; }
[ -x "$ffmpeg" ] || { echo "no ffmpeg at $ffmpeg" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/filters-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

frames=$((48000 * 600))
# Noise at -12 dBFS or so: no filter here clips it.
head -c $((frames * 4)) /dev/urandom > "$work/in.raw"
"$nyk" -t s16 -r 48000 -c 2 "$work/in.raw" -b 24 "$work/in.wav" vol 0.25
rm -f "$work/in.raw"
cat "$work/in.wav" > /dev/null

now() { date +%s.%N; }
best() { # command...: the best wall time of $rounds runs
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
run_nyk() { "$nyk" -D "$work/in.wav" -b 24 "$work/out.wav" "$@"; }
run_ffmpeg() { "$ffmpeg" -v error -y -i "$work/in.wav" -af "$1" -c:a pcm_s24le "$work/out.wav"; }

printf '%-26s %9s %9s %7s  %s\n' "filter" "nyk (s)" "ffmpeg" "ratio" "target"
row() { # label, target ratio, ffmpeg filter, nyk effect words...
    label=$1 target=$2 graph=$3
    shift 3
    t_nyk=$(best run_nyk "$@")
    t_ff=$(best run_ffmpeg "$graph")
    ratio=$(echo "$t_nyk / $t_ff" | bc -l)
    verdict=$( [ "$(echo "$ratio <= $target" | bc -l)" = 1 ] && echo PASS || echo MISS)
    printf '%-26s %9.3f %9.3f %7.2f  <= %s %s\n' "$label" "$t_nyk" "$t_ff" "$ratio" "$target" "$verdict"
}
t_copy=$(best run_nyk)
printf '%-26s %9.3f\n' "(no effect: read + write)" "$t_copy"
row "highpass 100" 0.7 "highpass=f=100" highpass 100
row "equalizer 1000 1q -6" 0.7 "equalizer=f=1000:t=q:w=1:g=-6" equalizer 1000 1q -6
row "bass 6 treble -3" 0.7 "bass=g=6,treble=g=-3" bass 6 treble -3
six="lowpass=f=3000,lowpass=f=3000,lowpass=f=3000,lowpass=f=3000,lowpass=f=3000,lowpass=f=3000"
row "sinc -3000 / 6x lowpass" 1.0 "$six" sinc -3000
