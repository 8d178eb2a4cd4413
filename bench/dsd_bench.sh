#!/bin/sh
# Three minutes of DSD64 stereo through the program on one core (pinned with
# taskset when it is there), best wall time of several rounds, page cache
# warm.  Targets: DSF -> 88.2 kHz 24-bit WAV at least 300x real time, 44.1
# kHz 16-bit WAV -> DSD64 DSF at least 10x; the container copies are shown
# for scale.  A conversion whose effect is not built yet is reported as such.
#   bench/dsd_bench.sh [build directory] [rounds]      default build/dev, 3
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${2:-3}
nyk=$build/frontend/nyk
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass the build directory)" >&2; exit 1; }
for g in dsd_music bench_music; do
    [ -x "$build/bench/$g" ] || { echo "no $build/bench/$g (build the benchmarks)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/dsd-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
seconds=180
pin=""
command -v taskset >/dev/null 2>&1 && pin="taskset -c 0"

"$build/bench/dsd_music" $seconds 2822400 "$work/in.dsf"
"$build/bench/bench_music" $seconds "$work/in.wav"
cat "$work/in.dsf" "$work/in.wav" > /dev/null

have_effect() { ! "$nyk" --help-effect "$1" 2>&1 | grep -q "Cannot find an effect"; }
best() { # output args...: best wall time of $rounds runs of nyk args
    out=$1
    shift
    b=""
    i=0
    while [ $i -lt "$rounds" ]; do
        rm -f "$out"
        /usr/bin/time -f '%e' -o "$work/time" $pin "$nyk" "$@" || return 1
        t=$(cat "$work/time")
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        i=$((i + 1))
    done
    echo "$b"
}

misses=0
printf '| %-34s | %7s | %9s | %7s | %s |\n' conversion "wall s" "real time" target verdict
printf '|%s|%s|%s|%s|%s|\n' ------------------------------------ --------- ----------- --------- ---------
row() { # label target needs... -- output args...
    label=$1 target=$2
    shift 2
    while [ "$1" != "--" ]; do
        if ! have_effect "$1"; then
            printf '| %-34s | %7s | %9s | %7s | %s |\n' "$label" - - "${target}x" "no $1 effect yet"
            return
        fi
        shift
    done
    shift
    t=$(best "$@")
    x=$(echo "$seconds / $t" | bc -l)
    verdict=- shown=-
    if [ "$target" != - ]; then
        shown=${target}x
        verdict=PASS
        if [ "$(echo "$x < $target" | bc -l)" = 1 ]; then verdict=MISS; misses=$((misses + 1)); fi
    fi
    printf '| %-34s | %7.3f | %8.1fx | %7s | %s |\n' "$label" "$t" "$x" "$shown" "$verdict"
}

row "DSF -> DSF (copy)" - -- "$work/o.dsf" "$work/in.dsf" "$work/o.dsf"
row "DSF -> DSDIFF (copy)" - -- "$work/o.dff" "$work/in.dsf" "$work/o.dff"
"$nyk" "$work/in.dsf" "$work/in.dff"
row "DSDIFF -> DSF (copy)" - -- "$work/o2.dsf" "$work/in.dff" "$work/o2.dsf"
row "DSF -> null (reading alone)" - -- "$work/none" "$work/in.dsf" -n
row "DSF -> 88.2 kHz 24-bit WAV" 300 rate -- "$work/o.wav" "$work/in.dsf" -r 88200 -b 24 "$work/o.wav"
row "44.1 kHz 16-bit WAV -> DSD64 DSF" 10 rate dither -- "$work/o3.dsf" "$work/in.wav" -r 2822400 "$work/o3.dsf"
[ $misses -eq 0 ]
