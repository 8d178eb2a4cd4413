#!/bin/sh
# Runs the same commands with two builds of nyk and reports every command
# whose exit status, standard output, standard error or output samples
# differ.  For changes that must not change behaviour (a restructuring):
#   scripts/compare-behaviour.sh OLD/nyk NEW/nyk
# Lines naming the build (compiler, time) are left out of the comparison.
# Exit status 0 when every command behaves the same.
set -eu
old=$(realpath "${1:?usage: compare-behaviour.sh OLD_NYK NEW_NYK}")
new=$(realpath "${2:?usage: compare-behaviour.sh OLD_NYK NEW_NYK}")
work=$(mktemp -d "${TMPDIR:-/tmp}/nyk-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Fixtures, made once by the old build so both read the same bytes.
mkdir "$work/in"
(
    cd "$work/in"
    # A deterministic integer noise-and-ramp signal, 16-bit stereo at 44.1 kHz.
    awk 'BEGIN { x = 1; for (i = 0; i < 44100; i++) for (c = 0; c < 2; c++) {
             x = (1103515245 * x + 12345) % 2147483648; v = int(x / 65536) - 16384 + (i % 200) * 40;
             printf "%c%c", v % 256 < 0 ? v % 256 + 256 : v % 256, int((v + 32768) / 256) % 256 } }' \
        >tone.raw
    "$old" -r 44100 -c 2 -t s16 tone.raw s16.wav
    "$old" s16.wav -b 24 s24.wav
    "$old" s16.wav -c 1 mono.wav
    "$old" s16.wav s16.flac
    "$old" s16.wav -r 2822400 -b 1 dsd.dsf
    printf 'RIFF\0\0\0\0WAVEjunk' >broken.wav
    printf 's16.wav\nmono.wav\n' >list.m3u
)

commands="
s16.wav OUT.wav
s16.wav OUT.aiff
s16.wav OUT.aifc
s16.wav OUT.au
s16.wav OUT.nyk
s16.wav OUT.flac
s16.wav -C 0 OUT.flac
s16.wav OUT.wv
s16.wav -t s16 OUT.raw
s16.wav -t ul OUT.raw
s16.wav -t al OUT.raw
s16.wav -t f4 OUT.raw
s16.wav -e ima-adpcm OUT.wav
s16.wav -e ms-adpcm OUT.wav
s16.wav -e gsm-full-rate -c 1 -r 8000 OUT.wav
s16.wav -e u-law OUT.wav
s16.wav -e floating-point OUT.wav
s16.wav -b 8 OUT.wav
s24.wav -b 16 OUT.wav
s24.wav -b 16 OUT.wav dither -s
s24.wav -b 16 OUT.wav dither -S
s24.wav -b 16 OUT.wav dither -a
s24.wav -b 16 OUT.wav dither -f lipshitz
s24.wav -b 16 OUT.wav dither -p 12
s24.wav -b 16 -D OUT.wav
s16.flac OUT.wav
s16.wav -c 1 OUT.wav
mono.wav -c 2 OUT.wav
s16.wav OUT.wav gain -3
s16.wav OUT.wav gain -n
s16.wav OUT.wav gain -n -1
s16.wav OUT.wav gain -e
s16.wav OUT.wav gain -b
s16.wav OUT.wav gain -B
s16.wav OUT.wav gain -l 6
s16.wav OUT.wav gain -h gain -r
s16.wav OUT.wav norm
s16.wav OUT.wav norm -3
s16.wav OUT.wav vol 0.5
s16.wav OUT.wav vol -6dB
s16.wav OUT.wav remix 2 1
s16.wav OUT.wav remix 1,2
s16.wav OUT.wav channels 1
s16.wav OUT.wav oops
s16.wav OUT.wav trim 0.1 0.2
s16.wav OUT.wav trim 100s -100s
s16.wav OUT.wav pad 0.1 0.2
s16.wav OUT.wav repeat 2
s16.wav OUT.wav repeat 0
s16.wav OUT.wav reverse
s16.wav OUT.wav fade 0.2
s16.wav OUT.wav fade q 0.1 0.8 0.2
s16.wav OUT.wav rate 48000
s16.wav OUT.wav rate -q 48000
s16.wav OUT.wav rate -l 32000
s16.wav OUT.wav rate -m 22050
s16.wav OUT.wav rate -h 96000
s16.wav OUT.wav rate -v -M 48k
s16.wav OUT.wav rate -v -I 48k
s16.wav OUT.wav rate -s 48k
s16.wav OUT.wav rate -a -b 90 48k
s16.wav OUT.wav rate -B 90 -A 95 48k
s16.wav OUT.wav rate -R 150 48k
s16.wav OUT.wav rate -d 20 48k
s16.wav OUT.wav rate -Q 5 -p 30 48k
s16.wav OUT.wav rate -i 1 -c 200 -f -n -t 48k
s16.wav -r 48000 OUT.wav
s16.wav -r 2822400 OUT.dsf sdm
s16.wav -r 2822400 OUT.dsf sdm -f clans-8
s16.wav -r 2822400 OUT.dsf sdm -t 8 -n 8 -l 500
dsd.dsf OUT.dff
dsd.dsf -b 24 -r 88200 OUT.wav
dsd.dsf -r 176400 OUT.wav dop
s16.wav OUT.wav rate
s16.wav OUT.wav rate -x 48k
s16.wav OUT.wav rate -o 48k
s16.wav OUT.wav rate -c 99 48k
s16.wav OUT.wav rate -Q 9 48k
s16.wav OUT.wav rate -B 10 48k
s16.wav OUT.wav rate -p 200 48k
s16.wav OUT.wav rate -p
s16.wav OUT.wav rate foo
s16.wav OUT.wav rate 48k 96k
s16.wav OUT.wav rate -q -b 90 48k
s16.wav OUT.wav rate -b 90 -B 90 48k
s16.wav OUT.wav rate -a -b 80 48k
s16.wav OUT.wav rate -d 14 48k
s16.wav OUT.wav rate -R 80 48k
s16.wav -r 2822400 OUT.dsf sdm -t 2
s16.wav -r 2822400 OUT.dsf sdm -n 100
s16.wav -r 2822400 OUT.dsf sdm -l 5
s16.wav -r 2822400 OUT.dsf sdm -f bogus
s16.wav -r 2822400 OUT.dsf sdm -q
s16.wav -r 2822400 OUT.dsf sdm extra
s24.wav -b 16 OUT.wav dither -p 0
s24.wav -b 16 OUT.wav dither -p 25
s24.wav -b 16 OUT.wav dither -p x
s24.wav -b 16 OUT.wav dither -f bogus
s24.wav -b 16 OUT.wav dither -z
s24.wav -b 16 OUT.wav dither extra
s16.wav OUT.wav repeat -1
s16.wav OUT.wav repeat 1 2
s16.wav OUT.wav repeat 2.5
s16.wav OUT.wav repeat 4294967295
s16.wav OUT.wav gain -x
s16.wav OUT.wav gain -nq 3
s16.wav OUT.wav gain 3dB
s16.wav OUT.wav gain -eB
s16.wav OUT.wav gain -nr
s16.wav OUT.wav gain -l -h
s16.wav OUT.wav gain 3 4
s16.wav OUT.wav norm -3 -6
s16.wav OUT.wav norm -3x
s16.wav OUT.wav vol
s16.wav OUT.wav remix
s16.wav OUT.wav channels 0
s16.wav OUT.wav trim x
s16.wav OUT.wav pad -1
s16.wav OUT.wav fade z 1
s16.wav OUT.wav bogus
broken.wav OUT.wav
missing.wav OUT.wav
s16.wav OUT.nosuchtype
list.m3u OUT.wav
-m s16.wav s16.wav OUT.wav
-M s16.wav mono.wav OUT.wav
-T s16.wav s16.wav OUT.wav
s16.wav s16.wav OUT.wav
--combine mix-power s16.wav s16.wav OUT.wav
-V3 s16.wav OUT.wav rate 48k gain -1
-n OUT.wav trim 0 1
--help-effect rate
--help-effect all
--help-format wav
--help-format all
--help
"
nyki_commands="
s16.wav
-r s16.wav
-c s16.wav
-s s16.wav
-d s16.wav
-b s16.wav
-e s16.wav
--json s16.wav s16.flac broken.wav
dsd.dsf
"

# Runs one command with one build in a fresh folder; prints what counts.
run() {
    build=$1
    shift
    dir=$(mktemp -d "$work/run.XXXXXX")
    cp "$work"/in/* "$dir"/
    (
        cd "$dir"
        set +e
        # -R: the automatic dither (and every random choice) repeats exactly.
        if [ "$1" = --i ]; then
            "$build" "$@" >stdout 2>stderr </dev/null
        else
            "$build" -R "$@" >stdout 2>stderr </dev/null
        fi
        echo "status $?"
        grep -v -e 'compiled' -e 'built' -e 'time' stdout | sed "s|$build|NYK|g"
        echo "--- stderr"
        sed "s|$build|NYK|g; s|$dir|DIR|g" stderr
        for f in OUT.*; do
            [ -e "$f" ] || continue
            # The samples, not the file: headers may name the time.
            echo "--- $f $("$old" "$f" -t s32 - 2>/dev/null | cksum)"
        done
    )
    rm -rf "$dir"
}

compare() {
    a=$(run "$old" "$@")
    b=$(run "$new" "$@")
    if [ "$a" != "$b" ]; then
        echo "nyk $*" >>"$work/differing"
        echo "DIFFERS: nyk $*"
        printf '%s\n' "$a" >"$work/a"
        printf '%s\n' "$b" >"$work/b"
        diff "$work/a" "$work/b" | sed 's/^/    /' | head -20
    fi
}

echo "$commands" | while IFS= read -r line; do
    [ -n "$line" ] || continue
    # shellcheck disable=SC2086
    compare $line
done
echo "$nyki_commands" | while IFS= read -r line; do
    [ -n "$line" ] || continue
    # shellcheck disable=SC2086
    compare --i $line
done
n=$(printf '%s\n%s\n' "$commands" "$nyki_commands" | grep -c .)
d=0
[ -e "$work/differing" ] && d=$(grep -c . "$work/differing")
echo "$n commands compared, $d differ"
[ "$d" = 0 ]
