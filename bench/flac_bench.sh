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

# Each round runs flac and then nyk, so that a change in the machine's load
# meets both alike; the best wall time and the best CPU time (user + system)
# of each are kept.  Every run starts without its output, so neither program
# pays for freeing the previous one.
timed() { # output command...: prints "wall cpu" of one run
    out=$1
    shift
    rm -f "$out"
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@"
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time"
}
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
race() { # flac-output nyk-output: runs $flac_cmd and $nyk_cmd $rounds times each
    fo=$1 no=$2 fw="" fc="" nw="" nc=""
    i=0
    while [ $i -lt "$rounds" ]; do
        t=$(eval "timed \"\$fo\" $flac_cmd")
        fw=$(min "$fw" "${t% *}") fc=$(min "$fc" "${t#* }")
        t=$(eval "timed \"\$no\" $nyk_cmd")
        nw=$(min "$nw" "${t% *}") nc=$(min "$nc" "${t#* }")
        i=$((i + 1))
    done
    echo "$fw $fc $nw $nc"
}

misses=0
row() { # label flac-wall flac-cpu nyk-wall nyk-cpu
    ratio=$(echo "$4 / $2" | bc -l)
    cpu_ratio=$(echo "$5 / $3" | bc -l)
    verdict=PASS
    if [ "$(echo "$ratio > 1.05" | bc -l)" = 1 ]; then verdict=MISS; misses=$((misses + 1)); fi
    printf '| %-20s | %7.3f | %7.3f | %5.2fx | %7.3f | %7.3f | %5.2fx | %s |\n' \
        "$1" "$2" "$4" "$ratio" "$3" "$5" "$cpu_ratio" "$verdict"
}

flac_cmd='flac -s -f -5 "$work/in.wav" -o "$work/f5.flac"'
nyk_cmd='"$nyk" "$work/in.wav" -C 5 "$work/n5.flac"'
r5=$(race "$work/f5.flac" "$work/n5.flac")
flac_cmd='flac -s -f -8 "$work/in.wav" -o "$work/f8.flac"'
nyk_cmd='"$nyk" "$work/in.wav" -C 8 "$work/n8.flac"'
r8=$(race "$work/f8.flac" "$work/n8.flac")
flac_cmd='flac -s -d -f "$work/in.flac" -o "$work/fd.wav"'
nyk_cmd='"$nyk" "$work/in.flac" "$work/nd.wav"'
rd=$(race "$work/fd.wav" "$work/nd.wav")

# The same encoder settings must give the same audio frames: the files
# differ only by flac's padding block.
size() { wc -c < "$1" | tr -d ' '; }
cmp -s "$work/fd.wav" "$work/nd.wav" || { echo "decoded WAV files differ" >&2; exit 1; }
printf 'input: %s, %d bytes; FLAC -5 %d (nyk %d), -8 %d (nyk %d) bytes\n' \
    "10 min 16-bit stereo 44100 Hz" "$(size "$work/in.wav")" "$(size "$work/f5.flac")" \
    "$(size "$work/n5.flac")" "$(size "$work/f8.flac")" "$(size "$work/n8.flac")"
printf 'best of %d rounds each, seconds\n' "$rounds"
printf '| %-20s | %7s | %7s | %6s | %7s | %7s | %6s | %s |\n' "direction" "flac" "nyk" "ratio" \
    "flac" "nyk" "ratio" "1.05x"
printf '| %-20s | %7s | %7s | %6s | %7s | %7s | %6s | %s |\n' "" "wall" "wall" "" "cpu" "cpu" "" \
    "(wall)"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' "----------------------" "---------" "---------" "--------" \
    "---------" "---------" "--------" "--------"
row "WAV -> FLAC level 5" $r5
row "WAV -> FLAC level 8" $r8
row "FLAC -> WAV" $rd
[ "$misses" = 0 ]
