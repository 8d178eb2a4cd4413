#!/bin/sh
# Installs every build and test dependency from Debian packages, but only the
# ones that are missing, so a second run costs nothing.  Needs root for apt.
set -eu

packages="
  build-essential cmake pkg-config g++ clang clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libflac-dev libmad0-dev libmp3lame-dev libtwolame-dev libid3tag0-dev
  libvorbis-dev libogg-dev libwavpack-dev libpng-dev zlib1g-dev libgsm1-dev libgsm-tools
  libasound2-dev libfftw3-dev libopusfile-dev libopusenc-dev libebur128-dev
  libsamplerate0-dev libspeexdsp-dev
  flac lame mpg123 vorbis-tools wavpack espeak-ng alsa-utils opus-tools wget python3 bc time
  man-db parallel python3-mutagen python3-numpy ffmpeg gnuplot-nox
"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        SUDO=sudo
    else
        echo "install-deps: these packages are missing and root is needed:$missing" >&2
        exit 1
    fi
else
    SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
