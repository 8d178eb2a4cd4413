#!/bin/sh
# Playlists that must end quickly with bounded memory: one that names
# itself (directly and through two other lists), a device read as a list,
# 5000 entries, and the peak resident size of 1, 2000 and 5000 inputs
# opened from a list (every input is open, with its read buffer, for the
# whole run, so the size grows with the count: by a few KiB per input, not
# by a buffer meant for writing).
#
# Usage: bench/playlist_bench.sh [build-dir]   (default: build/dev)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
nyk=$build/nyk
[ -x "$nyk" ] || nyk=$build/frontend/nyk
[ -x "$nyk" ] || { echo "no nyk in $build; build it first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nyk-playlist-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

# 8 kHz mono 16-bit silence, a little over 1 MiB of it (so that a large
# read buffer would fill at the first read); the runs are trimmed to their
# first tenth of a second, after every input was opened.
{ printf 'RIFF'; printf '\044\000\022\000'; printf 'WAVEfmt '
  printf '\020\000\000\000\001\000\001\000\100\037\000\000\200\076\000\000\002\000\020\000'
  printf 'data'; printf '\000\000\022\000'; head -c 1179648 /dev/zero; } >a.wav

entries() { # count file
    i=0
    : >"$2"
    while [ $i -lt "$1" ]; do echo a.wav; i=$((i + 1)); done >>"$2"
}
entries 1 one.m3u
entries 2000 two-thousand.m3u
entries 5000 five-thousand.m3u
printf 'a.wav\nself.m3u\nself.m3u\nself.m3u\n' >self.m3u
printf 'a.wav\nb.m3u\nb.m3u\nb.m3u\n' >a.m3u
printf 'a.wav\nc.m3u\nc.m3u\nc.m3u\n' >b.m3u
printf 'a.wav\na.m3u\na.m3u\na.m3u\n' >c.m3u
ln -s /dev/zero zero.m3u

printf '%-34s %8s %10s %7s  %s\n' case seconds "peak KiB" status "last message"
run() { # label list
    ulimit -n 20000 2>/dev/null || true
    /usr/bin/time -f '%e %M' -o time.txt "$nyk" "$2" -n trim 0 0.1 >out.txt 2>err.txt && st=0 || st=$?
    set -- "$1" $(tail -n 1 time.txt)
    msg=$(tail -n 1 err.txt | sed 's/^.* [A-Z]* [a-z]*: //' | cut -c1-70)
    printf '%-34s %8s %10s %7s  %s\n' "$1" "$2" "$3" "$st" "$msg"
}
run "1 input" one.m3u
run "2000 inputs" two-thousand.m3u
run "5000 inputs" five-thousand.m3u
run "list naming itself 3 times" self.m3u
run "cycle through 3 lists" a.m3u
run "/dev/zero as a list" zero.m3u
