#!/bin/sh
# MP3 through nyk beside the codec tools on the same ten minutes of stereo,
# in one run (best of several alternating rounds each, page cache warm):
#   encoding, CBR 128 kbit/s and VBR quality 2: nyk beside lame (the same
#   encoder library; target within 1.05x);
#   decoding to 16-bit WAV: nyk beside mpg123 (target within 1.2x), with
#   lame --decode and bare libmad (bench/mad_floor_bench) for reference.
#   bench/mp3_bench.sh [build directory] [rounds]      default build/dev, 5
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${2:-5}
nyk=$build/frontend/nyk
gen=$build/bench/bench_music
floor=$build/bench/mad_floor_bench
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass the build directory)" >&2; exit 1; }
[ -x "$gen" ] || { echo "no $gen (build the benchmarks)" >&2; exit 1; }
for t in lame mpg123 bc; do
    command -v $t >/dev/null 2>&1 || { echo "$t not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/mp3-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

frames=$((44100 * 600))
"$gen" 600 "$work/in.wav"
lame --quiet -b 128 "$work/in.wav" "$work/ref.mp3"

. bench/timing.sh
lame_cbr() { lame --quiet -b 128 "$work/in.wav" "$work/a.mp3"; }
nyk_cbr() { "$nyk" -q "$work/in.wav" -C 128 "$work/b.mp3"; }
lame_vbr() { lame --quiet -V 2 "$work/in.wav" "$work/c.mp3"; }
nyk_vbr() { "$nyk" -q "$work/in.wav" -C -2 "$work/d.mp3"; }
mpg123_dec() { mpg123 -q -w "$work/e.wav" "$work/ref.mp3"; }
lame_dec() { lame --quiet --decode "$work/ref.mp3" "$work/f.wav"; }
nyk_dec() { "$nyk" -q "$work/ref.mp3" "$work/g.wav"; }

cat "$work/in.wav" "$work/ref.mp3" > /dev/null
pair lame_cbr nyk_cbr
t_lame_cbr=$t_tool t_nyk_cbr=$t_nyk
pair lame_vbr nyk_vbr
t_lame_vbr=$t_tool t_nyk_vbr=$t_nyk
pair mpg123_dec nyk_dec
t_mpg123=$t_tool t_nyk_dec=$t_nyk
pair lame_dec nyk_dec
t_lamedec=$t_tool t_nyk_dec2=$t_nyk

# libmad by itself (its decoding and its own synthesis), without conversion,
# chain or output.
t_floor=""
if [ -x "$floor" ]; then
    i=0
    while [ $i -lt "$rounds" ]; do
        t_floor=$(min "$t_floor" "$("$floor" "$work/ref.mp3" 2>/dev/null)")
        i=$((i + 1))
    done
fi

printf 'input: %s frames (10 min) of music-like stereo 16-bit at 44100 Hz; best of %d\n' \
    "$frames" "$rounds"
printf '%-24s %11s %11s %8s\n' "" "tool" "nyk" "ratio"
row "encode CBR 128 (lame)" "$t_lame_cbr" "$t_nyk_cbr" 1.05
row "encode VBR V2 (lame)" "$t_lame_vbr" "$t_nyk_vbr" 1.05
row "decode (mpg123)" "$t_mpg123" "$t_nyk_dec" 1.2
printf '%-24s %9.3f s %9.3f s %7.3fx  (reference)\n' "decode (lame --decode)" "$t_lamedec" \
    "$t_nyk_dec2" "$(echo "$t_nyk_dec2 / $t_lamedec" | bc -l)"
if [ -n "$t_floor" ]; then
    printf '%-24s %9.3f s %9.3f s %7.3fx  (libmad decoding and its own synthesis, nothing else)\n' "decode (libmad alone)" \
        "$t_floor" "$t_nyk_dec" "$(echo "$t_nyk_dec / $t_floor" | bc -l)"
fi
