#!/bin/sh
# Three minutes of DSD64 stereo through the program on one core (pinned with
# taskset when it is there), best wall time of several rounds, page cache
# warm.  Targets: DSF -> 88.2 kHz 24-bit WAV at least 300x real time, 44.1
# kHz 16-bit WAV -> DSD64 DSF at least 10x; the container copies are shown
# for scale.  A conversion whose effect is not built yet is reported as such.
#
# "threads" runs the program on every core it may use instead, with the
# channels' flows on several threads and with --single-threaded: DSD64
# stereo DSF (made by nyk) -> 88.2 kHz 24-bit WAV beside ffmpeg's decoder
# and default resampler (target: at most 0.67x its time with threads, 1.0x
# without), 44.1 kHz stereo -> DSD64 with sdm -t 8 (target: at least 3x real
# time with threads), the scaling over 1, 2, 4 and 6 channels of rate -v,
# sdm -t 8 and dither -s, and the peak resident memory of the stereo runs
# (target: under 20 MB).  Every threaded output is compared with the
# single-threaded one.  Other builds running on the machine make the
# figures noisy: take the best of several rounds.
#   bench/dsd_bench.sh [build directory] [rounds] [one-core|threads|all]
#   default build/dev, 3, one-core
set -eu
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${2:-3}
part=${3:-one-core}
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

have_effect() { ! "$nyk" --help-effect "$1" 2>&1 | grep -q "Cannot find an effect"; }
best() { # output args...: best wall time of $rounds runs of nyk args; the
    # peak resident size (KB) of the best run goes to $work/rss
    out=$1
    shift
    b=""
    i=0
    while [ $i -lt "$rounds" ]; do
        rm -f "$out"
        /usr/bin/time -f '%e %M' -o "$work/time" $pin "$nyk" "$@" || return 1
        t=$(cut -d' ' -f1 "$work/time")
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then
            b=$t
            cut -d' ' -f2 "$work/time" > "$work/rss"
        fi
        i=$((i + 1))
    done
    echo "$b"
}

misses=0
one_core() {
"$build/bench/dsd_music" $seconds 2822400 "$work/in.dsf"
"$build/bench/bench_music" $seconds "$work/in.wav"
cat "$work/in.dsf" "$work/in.wav" > /dev/null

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
}

ratio() { echo "$1 / $2" | bc -l; }
same() { if cmp -s "$1" "$2"; then echo same; else echo DIFFER; misses=$((misses + 1)); fi; }
check() { # verdict of value $1 against target $2 by relation $3 (le or ge)
    if [ "$3" = le ]; then ok=$(echo "$1 <= $2" | bc -l); else ok=$(echo "$1 >= $2" | bc -l); fi
    if [ "$ok" = 1 ]; then echo PASS; else misses=$((misses + 1)); echo MISS; fi
}

threads() {
    pin=""
    "$build/bench/bench_music" $seconds "$work/in.wav"
    "$nyk" "$work/in.wav" -r 2822400 -b 1 "$work/tone.dsf"
    "$build/bench/bench_music" 20 "$work/short.wav"
    cat "$work/tone.dsf" "$work/in.wav" > /dev/null
    echo "cores this run may use: $(nproc)"
    echo
    printf '| %-44s | %7s | %8s | %8s | %s |\n' run "wall s" "peak MB" "vs ffmpeg" bits
    printf '|%s|%s|%s|%s|%s|\n' ---------------------------------------------- --------- ---------- ---------- ------
    pcm_row() { # label options...
        label=$1
        shift
        t=$(best "$work/$label.wav" "$@" "$work/tone.dsf" -r 88200 -b 24 "$work/$label.wav")
        echo "$t $(cat "$work/rss")" > "$work/$label.fig"
    }
    pcm_row threads
    pcm_row single --single-threaded
    b=""
    i=0
    while [ $i -lt "$rounds" ]; do
        /usr/bin/time -f '%e %M' -o "$work/time" ffmpeg -nostdin -v error -y -i "$work/tone.dsf" \
            -ar 88200 -c:a pcm_s24le "$work/ffmpeg.wav"
        t=$(cut -d' ' -f1 "$work/time")
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; m=$(cut -d' ' -f2 "$work/time"); fi
        i=$((i + 1))
    done
    ff=$b
    bits=$(same "$work/threads.wav" "$work/single.wav")
    for label in threads single; do
        read -r t rss < "$work/$label.fig"
        printf '| %-44s | %7.3f | %8.1f | %8.2fx | %s |\n' "nyk DSF -> 88.2 kHz 24-bit, $label" "$t" \
            "$(ratio "$rss" 1024)" "$(ratio "$t" "$ff")" "$bits"
    done
    printf '| %-44s | %7.3f | %8.1f | %8s | %s |\n' "ffmpeg -ar 88200 -c:a pcm_s24le" "$ff" \
        "$(ratio "$m" 1024)" 1.00x -
    read -r t rss < "$work/threads.fig"
    echo
    echo "threads vs ffmpeg: $(printf %.2f "$(ratio "$t" "$ff")")x (target <= 0.67x): $(check "$(ratio "$t" "$ff")" 0.67 le)"
    read -r t1 rss1 < "$work/single.fig"
    echo "single-threaded vs ffmpeg: $(printf %.2f "$(ratio "$t1" "$ff")")x (aim <= 1.0x): $(check "$(ratio "$t1" "$ff")" 1.0 le)"
    echo "peak RSS, stereo DSF -> WAV: $(printf %.1f "$(ratio "$rss" 1024)") MB (target < 20 MB): $(check "$(ratio "$rss" 1024)" 20 le)"

    t=$(best "$work/sdm.dsf" -R "$work/short.wav" -r 2822400 "$work/sdm.dsf" rate sdm -t 8)
    srss=$(cat "$work/rss")
    t1=$(best "$work/sdm1.dsf" -R --single-threaded "$work/short.wav" -r 2822400 "$work/sdm1.dsf" rate sdm -t 8)
    echo "44.1 kHz stereo -> DSD64 DSF, sdm -t 8: $(printf %.2f "$(ratio 20 "$t")")x real time with threads (target >= 3x): $(check "$(ratio 20 "$t")" 3 ge), $(printf %.2f "$(ratio 20 "$t1")")x without; bits $(same "$work/sdm.dsf" "$work/sdm1.dsf"); peak RSS $(printf %.1f "$(ratio "$srss" 1024)") MB: $(check "$(ratio "$srss" 1024)" 20 le)"

    echo
    echo "Scaling: real-time factor (input seconds / wall seconds), threads on and off"
    printf '| %-12s | %2s | %9s | %9s | %8s | %s |\n' effect ch "threads" "one" speed-up bits
    printf '|%s|%s|%s|%s|%s|%s|\n' -------------- ---- ----------- ----------- ---------- ------
    "$build/bench/bench_music" $seconds "$work/music.wav"
    "$nyk" "$work/music.wav" -b 24 "$work/music24.wav"
    for ch in 1 2 4 6; do
        case $ch in
        1) mix="1,2" ;;
        2) mix="1 2" ;;
        4) mix="1 2 1v0.5,2v0.25 2v-0.5" ;;
        6) mix="1 2 1v0.5,2v0.25 2v-0.5 1v-0.7 1v0.2,2v0.6" ;;
        esac
        # shellcheck disable=SC2086
        "$nyk" "$work/music.wav" "$work/c$ch.wav" remix $mix
        "$nyk" "$work/music24.wav" "$work/c${ch}_24.wav" remix $mix
        "$nyk" "$work/c$ch.wav" "$work/c${ch}_4s.wav" trim 0 4
        scale_row() { # label seconds input "output options" output effect...
            label=$1 secs=$2 input=$3 oopts=$4 output=$5
            shift 5
            # shellcheck disable=SC2086
            t=$(best "$work/m.$output" -R "$input" $oopts "$work/m.$output" "$@")
            # shellcheck disable=SC2086
            t1=$(best "$work/o.$output" -R --single-threaded "$input" $oopts "$work/o.$output" "$@")
            printf '| %-12s | %2s | %8.1fx | %8.1fx | %7.2fx | %s |\n' "$label" "$ch" \
                "$(ratio "$secs" "$t")" "$(ratio "$secs" "$t1")" "$(ratio "$t1" "$t")" \
                "$(same "$work/m.$output" "$work/o.$output")"
        }
        scale_row "rate -v" $seconds "$work/c$ch.wav" "" wav rate -v 96000
        scale_row "sdm -t 8" 4 "$work/c${ch}_4s.wav" "-r 2822400" dsf rate sdm -t 8
        scale_row "dither -s" $seconds "$work/c${ch}_24.wav" "-b 16" wav dither -s
    done
}

case $part in
one-core) one_core ;;
threads) threads ;;
all) one_core && threads ;;
*) echo "unknown part $part (one-core, threads or all)" >&2; exit 1 ;;
esac
[ $misses -eq 0 ]
