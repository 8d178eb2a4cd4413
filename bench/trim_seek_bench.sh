#!/bin/sh
# One second from one hour into a two-hour 44.1 kHz stereo WAV (1.2 GiB,
# a sparse file with one marked stretch, made in no time): `trim 3600 1`
# on the file, which seeks to the hour, timed against the same trim through
# a pipe, which reads its way there (best of several rounds each, page
# cache warm).  The outputs must be identical.
#   bench/trim_seek_bench.sh [path/to/nyk] [rounds]
set -eu
cd "$(dirname "$0")/.."
nyk=${1:-build/dev/frontend/nyk}
rounds=${2:-3}
[ -x "$nyk" ] || { echo "no nyk program at $nyk (build it, or pass its path)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/trim-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

python3 - "$work/long.wav" <<'EOF'
import struct, sys
rate, channels, frames = 44100, 2, 2 * 3600 * 44100
data = frames * channels * 2
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) +
            b"data" + struct.pack("<I", data))
    f.truncate(44 + data)
    f.seek(44 + 3599 * rate * channels * 2)
    f.write(b"".join(struct.pack("<h", (i * 7) % 60000 - 30000) for i in range(3 * rate * channels)))
EOF

now() { date +%s.%N; }
best() { # command...: prints the best wall time of $rounds runs
    b=""
    i=0
    while [ $i -lt "$rounds" ]; do
        t0=$(now)
        "$@"
        t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        i=$((i + 1))
    done
    echo "$b"
}

cat "$work/long.wav" > /dev/null
t_seek=$(best "$nyk" "$work/long.wav" "$work/seek.wav" trim 3600 1)
t_pipe=$(best "$nyk" -t wav "|cat '$work/long.wav'" "$work/pipe.wav" trim 3600 1)
cmp "$work/seek.wav" "$work/pipe.wav"
size_mb=$(echo "$(wc -c < "$work/long.wav") / 1048576" | bc -l)
printf 'input:  two hours, 44100 Hz stereo 16-bit, %.0f MiB\n' "$size_mb"
printf 'seek:   %.3f s (best of %d)\n' "$t_seek" "$rounds"
printf 'pipe:   %.3f s (best of %d), %.0fx the seek\n' "$t_pipe" "$rounds" \
    "$(echo "$t_pipe / $t_seek" | bc -l)"
echo "outputs identical"
