#!/bin/sh
# Ten minutes of 16-bit stereo at 44100 Hz encoded and decoded by nyk and,
# in the same run, by the codecs' own tools on the same files: oggenc and
# oggdec (Vorbis quality 3 both sides, nyk's default), wavpack -hh and
# wvunpack (WavPack's very high mode both sides, nyk's only mode).  Best
# wall time of several rounds each, page cache warm.  The target is nyk
# within 1.05x of the encoders, which use the same libraries.
#   bench/ogg_wavpack_bench.sh [path/to/nyk] [rounds]
set -eu
cd "$(dirname "$0")/.."
nyk=${1:-build/dev/frontend/nyk}
rounds=${2:-5}
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass its path)" >&2; exit 1; }
for t in oggenc oggdec wavpack wvunpack bc; do
    command -v $t >/dev/null 2>&1 || { echo "$t is not installed" >&2; exit 1; }
done
# Memory-backed by default: writing back 100 MiB outputs to disk would time
# the disk, not the codecs.
tmp=${TMPDIR:-/dev/shm}
[ -d "$tmp" ] && [ -w "$tmp" ] || tmp=/tmp
work=$(mktemp -d "$tmp/ogg-wv-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Noise is the hardest case for both codecs; 12 dB down leaves room for the
# encoders' overshoot.
frames=$((44100 * 600))
head -c $((frames * 4)) /dev/urandom > "$work/in.raw"
"$nyk" -D -t s16 -r 44100 -c 2 "$work/in.raw" "$work/in.wav" vol 0.25
rm -f "$work/in.raw"
oggenc -Q -q 3 "$work/in.wav" -o "$work/ref.ogg"
wavpack -q -y -hh "$work/in.wav" -o "$work/ref.wv"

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

cat "$work/in.wav" "$work/ref.ogg" "$work/ref.wv" > /dev/null
o=$work/out
t_oggenc=$(best "$o.ogg" oggenc -Q -q 3 "$work/in.wav" -o "$o.ogg")
t_nyk_ogg=$(best "$o.ogg" "$nyk" "$work/in.wav" "$o.ogg")
t_oggdec=$(best "$o.wav" oggdec -Q "$work/ref.ogg" -o "$o.wav")
t_nyk_unogg=$(best "$o.wav" "$nyk" "$work/ref.ogg" "$o.wav")
t_wavpack=$(best "$o.wv" wavpack -q -y -hh "$work/in.wav" -o "$o.wv")
t_nyk_wv=$(best "$o.wv" "$nyk" "$work/in.wav" "$o.wv")
t_wvunpack=$(best "$o.wav" wvunpack -q -y "$work/ref.wv" -o "$o.wav")
t_nyk_unwv=$(best "$o.wav" "$nyk" "$work/ref.wv" "$o.wav")

row() { # task tool t_tool t_nyk target(or -)
    ratio=$(echo "$4 / $3" | bc -l)
    if [ "$5" = - ]; then
        verdict=""
        target="-"
    else
        target="${5}x"
        verdict=$([ "$(echo "$ratio <= $5" | bc -l)" = 1 ] && echo PASS || echo MISS)
    fi
    printf '%-15s %-12s %8.2f s %8.2f s %7.3fx %7s %s\n' "$1" "$2" "$3" "$4" "$ratio" "$target" \
        "$verdict"
}
printf 'input: %s frames of 16-bit stereo noise at 44100 Hz (10 min), %.1f MiB; best of %d\n' \
    "$frames" "$(echo "$(wc -c < "$work/in.wav") / 1048576" | bc -l)" "$rounds"
printf '%-15s %-12s %10s %10s %8s %7s\n' task tool "tool" "nyk" "nyk/tool" target
row "Vorbis encode" "oggenc -q3" "$t_oggenc" "$t_nyk_ogg" 1.05
row "Vorbis decode" "oggdec" "$t_oggdec" "$t_nyk_unogg" -
row "WavPack encode" "wavpack -hh" "$t_wavpack" "$t_nyk_wv" 1.05
row "WavPack decode" "wvunpack" "$t_wvunpack" "$t_nyk_unwv" -
