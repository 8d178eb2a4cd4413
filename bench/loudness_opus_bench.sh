#!/bin/sh
# Loudness scanning and Opus, against the tools on the same files in the
# same run: nyk's ebur128 (integrated, range, true and sample peak) against
# ffmpeg's ebur128 filter with the same measures, on 16-bit stereo at
# 44100 Hz; nyk's Opus encode and decode against opusenc and opusdec at the
# same bit rate, on 16-bit stereo at 48000 Hz (Opus's own rate, so nobody
# resamples).  Best wall time of several rounds each, one process (one
# core) each, page cache warm.  Targets: the scan at least 100x real time
# and no slower than ffmpeg; encode within 1.1x of opusenc, decode within
# 1.2x of opusdec.
#   bench/loudness_opus_bench.sh [path/to/nyk] [rounds] [seconds]
set -eu
cd "$(dirname "$0")/.."
nyk=${1:-build/dev/frontend/nyk}
rounds=${2:-5}
seconds=${3:-300}
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass its path)" >&2; exit 1; }
for t in ffmpeg opusenc opusdec bc; do
    command -v $t >/dev/null 2>&1 || { echo "$t is not installed" >&2; exit 1; }
done
tmp=${TMPDIR:-/dev/shm}
[ -d "$tmp" ] && [ -w "$tmp" ] || tmp=/tmp
work=$(mktemp -d "$tmp/loudness-opus-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Noise 12 dB down: every block above the gates, and hard for the encoder.
for rate in 44100 48000; do
    head -c $((rate * seconds * 4)) /dev/urandom > "$work/in.raw"
    "$nyk" -D -t s16 -r $rate -c 2 "$work/in.raw" "$work/in$rate.wav" vol 0.25
done
rm -f "$work/in.raw"
opusenc --quiet --bitrate 96 "$work/in48000.wav" "$work/ref.opus"

now() { date +%s.%N; }
best() { # output command...: prints the best wall time of $rounds runs
    out=$1
    shift
    b=""
    i=0
    while [ $i -lt "$rounds" ]; do
        t0=$(now)
        "$@" >/dev/null 2>&1
        t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        rm -f "$out"
        i=$((i + 1))
    done
    echo "$b"
}

cat "$work"/*.wav "$work/ref.opus" > /dev/null
o=$work/out
t_ff=$(best "$o" ffmpeg -nostats -threads 1 -i "$work/in44100.wav" -af ebur128=peak=true+sample \
    -f null -)
t_scan=$(best "$o" "$nyk" "$work/in44100.wav" -n ebur128)
t_opusenc=$(best "$o.opus" opusenc --quiet --bitrate 96 "$work/in48000.wav" "$o.opus")
t_nyk_enc=$(best "$o.opus" "$nyk" "$work/in48000.wav" -C 96 "$o.opus")
t_opusdec=$(best "$o.wav" opusdec --quiet --force-wav "$work/ref.opus" "$o.wav")
t_nyk_dec=$(best "$o.wav" "$nyk" "$work/ref.opus" -b 16 "$o.wav")

row() { # task tool t_tool t_nyk target(or -)
    ratio=$(echo "$4 / $3" | bc -l)
    verdict=$([ "$(echo "$ratio <= $5" | bc -l)" = 1 ] && echo PASS || echo MISS)
    printf '%-15s %-22s %8.2f s %8.2f s %7.3fx %6sx %s\n' "$1" "$2" "$3" "$4" "$ratio" "$5" \
        "$verdict"
}
printf 'input: %s s of 16-bit stereo noise at 44100 and 48000 Hz; best of %d\n' "$seconds" "$rounds"
printf '%-15s %-22s %10s %10s %8s %7s\n' task tool "tool" "nyk" "nyk/tool" target
row "loudness scan" "ffmpeg ebur128 (peaks)" "$t_ff" "$t_scan" 1
row "Opus encode" "opusenc 96 kbit/s" "$t_opusenc" "$t_nyk_enc" 1.1
row "Opus decode" "opusdec" "$t_opusdec" "$t_nyk_dec" 1.2
speed=$(echo "$seconds / $t_scan" | bc -l)
printf 'scan speed: %.0fx real time on one core (target 100x): %s\n' "$speed" \
    "$([ "$(echo "$speed >= 100" | bc -l)" = 1 ] && echo PASS || echo MISS)"
