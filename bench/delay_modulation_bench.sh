#!/bin/sh
# The echo, modulation and reverberation effects on ten minutes of stereo,
# timed side by side with ffmpeg's nearest filters on the same input (best
# of several rounds each, 32-bit output from both, so that neither
# dithers), with nyk's peak resident memory.  Targets: nyk at most 1x
# ffmpeg's time, peak RSS under 20 MB.
#   bench/delay_modulation_bench.sh [path/to/nyk] [rounds]
set -eu
cd "$(dirname "$0")/.."
nyk=${1:-build/release/frontend/nyk}
rounds=${2:-3}
ffmpeg=/usr/bin/ffmpeg
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass its path)" >&2; exit 1; }
[ -x "$ffmpeg" ] || { echo "no ffmpeg at $ffmpeg" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/delay-modulation-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

frames=$((44100 * 600))
head -c $((frames * 4)) /dev/urandom > "$work/in.raw"
"$nyk" -v 0.3 -t s16 -r 44100 -c 2 "$work/in.raw" "$work/in.wav"
rm -f "$work/in.raw"
cat "$work/in.wav" > /dev/null

. "$(dirname "$0")/timing.sh"
rss_mb() { # command...: peak resident set of one run, in MB
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'
}

printf 'input: %s frames stereo 16-bit (10 minutes at 44100 Hz); output 32-bit\n' "$frames"
printf '%-34s %9s %9s %7s %8s\n' "effect (ffmpeg filter)" "nyk s" "ffmpeg s" "ratio" "RSS MB"
all=PASS
compare() { # label, nyk effect words, ffmpeg filter
    label=$1 effect=$2 filter=$3
    # shellcheck disable=SC2086
    t_nyk=$(best "$nyk" -V1 "$work/in.wav" -b 32 "$work/out.wav" $effect)
    t_ff=$(best "$ffmpeg" -nostdin -loglevel error -y -i "$work/in.wav" -af "$filter" \
        -c:a pcm_s32le "$work/out.wav")
    # shellcheck disable=SC2086
    rss=$(rss_mb "$nyk" -V1 "$work/in.wav" -b 32 "$work/out.wav" $effect)
    ratio=$(echo "$t_nyk / $t_ff" | bc -l)
    verdict=PASS
    [ "$(echo "$ratio <= 1 && $rss < 20" | bc -l)" = 1 ] || { verdict=MISS; all=MISS; }
    printf '%-34s %9.3f %9.3f %6.2fx %8s %s\n' "$label" "$t_nyk" "$t_ff" "$ratio" "$rss" "$verdict"
}

compare "echo (aecho)" "echo 0.8 0.88 60 0.4" "aecho=0.8:0.88:60:0.4"
compare "echo, 4 delays (aecho)" "echo 0.6 0.7 60 0.3 120 0.25 250 0.2 400 0.1" \
    "aecho=0.6:0.7:60|120|250|400:0.3|0.25|0.2|0.1"
compare "chorus (chorus)" "chorus 0.5 0.9 50 0.4 0.25 2 -s 60 0.32 0.4 1.3 -s" \
    "chorus=0.5:0.9:50|60:0.4|0.32:0.25|0.4:2|1.3"
compare "phaser (aphaser)" "phaser 0.6 0.66 3 0.6 2 -t" \
    "aphaser=in_gain=0.6:out_gain=0.66:delay=3:decay=0.6:speed=2:type=t"
compare "flanger (flanger)" "flanger" "flanger"
compare "reverb (aecho, 8 taps)" "reverb" \
    "aecho=0.8:0.9:25|29|32|36|41|45|50|55:0.3|0.3|0.3|0.3|0.3|0.3|0.3|0.3"
compare "delay 0 0.5 (adelay)" "delay 0 0.5" "adelay=0|500"
echo "all: $all"
