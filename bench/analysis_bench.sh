#!/bin/sh
# synth, stats and spectrogram timed side by side with ffmpeg on the same
# ten minutes of stereo (made by synth: a tone in one channel, pink noise
# in the other), best of several rounds each, page cache warm:
#   stats        against ffmpeg -af astats            (target: at most 1x)
#   spectrogram  800 columns against showspectrumpic  (target: at most 1x,
#                with its peak memory, target under 20 MB)
#   synth 600 sine 440 against ffmpeg's sine source   (target: faster)
#   bench/analysis_bench.sh [path/to/nyk] [rounds]
set -eu
cd "$(dirname "$0")/.."
nyk=${1:-build/release/frontend/nyk}
rounds=${2:-3}
ffmpeg=${FFMPEG:-/usr/bin/ffmpeg}
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass its path)" >&2; exit 1; }
[ -x "$ffmpeg" ] || { echo "no ffmpeg at $ffmpeg" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/analysis-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$nyk" -r 44100 -n -b 16 "$work/in.wav" synth 600 sine 997 pinknoise gain -3
cat "$work/in.wav" > /dev/null

. "$(dirname "$0")/timing.sh"
verdict() { [ "$(echo "$1" | bc -l)" = 1 ] && echo PASS || echo MISS; }
row() { # name, nyk seconds, ffmpeg seconds, target expression on r
    r=$(echo "$2 / $3" | bc -l)
    printf '%-12s nyk %7.3f s   ffmpeg %7.3f s   %.2fx   %s\n' "$1" "$2" "$3" "$r" \
        "$(verdict "$(echo "$4" | sed "s/r/$r/")")"
}

printf 'input: 600 s stereo 44100 Hz 16-bit, best of %d rounds\n' "$rounds"

t_nyk=$(best "$nyk" "$work/in.wav" -n stats)
t_ff=$(best "$ffmpeg" -nostdin -hide_banner -i "$work/in.wav" -af astats -f null -)
row stats "$t_nyk" "$t_ff" "r <= 1"

t_nyk=$(best "$nyk" "$work/in.wav" -n spectrogram -x 800 -o "$work/nyk.png")
t_ff=$(best "$ffmpeg" -nostdin -hide_banner -y -i "$work/in.wav" \
    -lavfi showspectrumpic=s=800x512 "$work/ffmpeg.png")
row spectrogram "$t_nyk" "$t_ff" "r <= 1"
m_nyk=$(peak_mb "$nyk" "$work/in.wav" -n spectrogram -x 800 -o "$work/nyk.png")
m_ff=$(peak_mb "$ffmpeg" -nostdin -hide_banner -y -i "$work/in.wav" \
    -lavfi showspectrumpic=s=800x512 "$work/ffmpeg.png")
printf '%-12s peak memory: nyk %s MB   ffmpeg %s MB   %s (target: nyk under 20 MB)\n' \
    spectrogram "$m_nyk" "$m_ff" "$(verdict "$m_nyk < 20")"

# Both make 600 s of a mono 44100 Hz tone and throw it away.
t_nyk=$(best "$nyk" -r 44100 -n -n synth 600 sine 440)
t_ff=$(best "$ffmpeg" -nostdin -hide_banner -f lavfi -i sine=440:d=600 -f null -)
row synth "$t_nyk" "$t_ff" "r < 1"
