#!/bin/sh
# tempo and pitch through nyk beside other tools on the same ten minutes of
# music-like stereo (best of several alternating rounds each, page cache
# warm):
#   tempo 1.25 beside ffmpeg's atempo=1.25 (target at most 1x its time) and
#   beside rubberband -T 1.25 (target at most 0.25x);
#   pitch 300 beside rubberband -p 3 (target at most 0.25x).
# rubberband (Debian rubberband-cli) is only used here; its rows are left
# out when it is not installed.
#   bench/tempo_bench.sh [build directory] [rounds]      default build/dev, 3
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${2:-3}
nyk=$build/frontend/nyk
gen=$build/bench/bench_music
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass the build directory)" >&2; exit 1; }
[ -x "$gen" ] || { echo "no $gen (build the benchmarks)" >&2; exit 1; }
for t in ffmpeg bc; do
    command -v $t >/dev/null 2>&1 || { echo "$t not installed" >&2; exit 1; }
done
have_rubberband=false
command -v rubberband >/dev/null 2>&1 && have_rubberband=true
work=$(mktemp -d "${TMPDIR:-/tmp}/tempo-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$gen" 600 "$work/in.wav"

. bench/timing.sh
row_width=30
ffmpeg_tempo() { ffmpeg -nostdin -v error -y -i "$work/in.wav" -af atempo=1.25 "$work/a.wav"; }
rubberband_tempo() { rubberband -q -T 1.25 "$work/in.wav" "$work/b.wav"; }
rubberband_pitch() { rubberband -q -p 3 "$work/in.wav" "$work/c.wav"; }
nyk_tempo() { "$nyk" -q "$work/in.wav" "$work/d.wav" tempo 1.25; }
nyk_pitch() { "$nyk" -q "$work/in.wav" "$work/e.wav" pitch 300; }

cat "$work/in.wav" > /dev/null
pair ffmpeg_tempo nyk_tempo
t_ff=$t_tool t_nyk_tempo=$t_nyk
if $have_rubberband; then
    pair rubberband_tempo nyk_tempo
    t_rb_tempo=$t_tool t_nyk_tempo2=$t_nyk
    pair rubberband_pitch nyk_pitch
    t_rb_pitch=$t_tool t_nyk_pitch=$t_nyk
fi

printf 'input: 10 min of music-like stereo 16-bit at 44100 Hz; best of %d\n' "$rounds"
printf '%-30s %11s %11s %8s\n' "" "tool" "nyk" "ratio"
row "tempo 1.25 (ffmpeg atempo)" "$t_ff" "$t_nyk_tempo" 1
if $have_rubberband; then
    row "tempo 1.25 (rubberband -T)" "$t_rb_tempo" "$t_nyk_tempo2" 0.25
    row "pitch 300 (rubberband -p 3)" "$t_rb_pitch" "$t_nyk_pitch" 0.25
else
    echo "rubberband not installed (Debian rubberband-cli): its rows are left out"
fi
