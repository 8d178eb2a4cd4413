#!/bin/sh
# compand and silence on ten minutes of stereo, timed side by side with
# ffmpeg's compand and silenceremove given the same settings (best of
# several rounds each, both reading the same WAV file and writing nothing).
# The targets: nyk at most 1x ffmpeg's time for each.
#   bench/dynamics_bench.sh [path/to/nyk] [rounds] [path/to/bench_music]
# (the release preset builds no benchmarks: the generator comes from dev)
set -eu
cd "$(dirname "$0")/.."
nyk=${1:-build/release/frontend/nyk}
rounds=${2:-3}
gen=${3:-build/dev/bench/bench_music}
for p in "$nyk" "$gen"; do
    [ -x "$p" ] || { echo "no $p (build the preset, or pass its build folder)" >&2; exit 1; }
done
command -v ffmpeg > /dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/dynamics-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Music for compand; for silence the same music cut into 3 s of sound and
# 1.5 s of the same 50 dB down, so that both ends of the effect work.
"$gen" 600 "$work/music.wav"
"$nyk" "$work/music.wav" -t s16 "$work/music.raw"
/usr/bin/python3 - "$work/music.raw" "$work/gaps.raw" <<'EOF'
import sys, numpy as np
x = np.fromfile(sys.argv[1], '<i2').reshape(-1, 2).astype(np.float64)
t = np.arange(len(x)) / 44100.0
quiet = (t % 4.5) >= 3.0
x[quiet] *= 10 ** (-50 / 20)
np.clip(np.round(x), -32768, 32767).astype('<i2').tofile(sys.argv[2])
EOF
"$nyk" -t s16 -r 44100 -c 2 "$work/gaps.raw" "$work/gaps.wav"
rm -f "$work/music.raw" "$work/gaps.raw"

. "$(dirname "$0")/timing.sh"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -i "$1" -af "$2" -f null -; }

report() { # name nyk-time ffmpeg-time
    r=$(echo "$2 / $3" | bc -l)
    printf '%-8s nyk %.3f s   ffmpeg %.3f s   %.2fx ffmpeg (target: at most 1x) %s\n' "$1" "$2" \
        "$3" "$r" "$( [ "$(echo "$r <= 1" | bc -l)" = 1 ] && echo PASS || echo MISS)"
}

cat "$work/music.wav" "$work/gaps.wav" > /dev/null
t_nyk=$(best "$nyk" "$work/music.wav" -n compand 0.3,1 6:-70,-60,-20 -5 -90 0.2)
t_ff=$(best ff "$work/music.wav" \
    "compand=attacks=0.3:decays=1:points=-70/-70|-60/-20|0/0:soft-knee=6:gain=-5:volume=-90:delay=0.2")
printf 'input: 600 s of 44100 Hz stereo 16-bit, best of %d\n' "$rounds"
report compand "$t_nyk" "$t_ff"

t_nyk=$(best "$nyk" "$work/gaps.wav" -n silence 1 0.1 1% -1 0.5 1%)
t_ff=$(best ff "$work/gaps.wav" \
    "silenceremove=start_periods=1:start_duration=0.1:start_threshold=0.01:stop_periods=-1:stop_duration=0.5:stop_threshold=0.01")
report silence "$t_nyk" "$t_ff"
kept_nyk=$("$nyk" "$work/gaps.wav" -t s16 - silence 1 0.1 1% -1 0.5 1% | wc -c)
kept_ff=$(ffmpeg -nostdin -hide_banner -loglevel error -i "$work/gaps.wav" -af \
    "silenceremove=start_periods=1:start_duration=0.1:start_threshold=0.01:stop_periods=-1:stop_duration=0.5:stop_threshold=0.01" \
    -f s16le - | wc -c)
printf 'silence kept: nyk %.1f s, ffmpeg %.1f s of 600 s\n' \
    "$(echo "$kept_nyk / 176400" | bc -l)" "$(echo "$kept_ff / 176400" | bc -l)"
