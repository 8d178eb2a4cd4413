#!/bin/sh
# Builds nyk and runs real conversions: a generated two-second stereo tone
# as headerless 16-bit PCM becomes a WAV file, that becomes FLAC, and the
# FLAC file is resampled to 48 kHz 24-bit WAV; nyki describes the results.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j"$(nproc 2>/dev/null || echo 2)"

out=${1:-out}
mkdir -p "$out"
python3 - "$out/tone.s16" <<'PY'
import math, struct, sys
rate, secs = 44100, 2
with open(sys.argv[1], "wb") as f:
    for i in range(rate * secs):
        l = int(12000 * math.sin(2 * math.pi * 440 * i / rate))
        r = int(12000 * math.sin(2 * math.pi * 660 * i / rate))
        f.write(struct.pack("<hh", l, r))
PY
bin=build/release/frontend
"$bin/nyk" -r 44100 -c 2 -t s16 "$out/tone.s16" "$out/tone.wav"
"$bin/nyk" "$out/tone.wav" --comment "Title=Demo tone" "$out/tone.flac"
"$bin/nyk" "$out/tone.flac" -r 48k -b 24 "$out/tone48.wav"
"$bin/nyki" "$out/tone.wav" "$out/tone.flac" "$out/tone48.wav"
echo "demo: wrote $out/tone.wav, $out/tone.flac and $out/tone48.wav"
