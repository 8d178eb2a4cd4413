#!/bin/sh
# Writes the manual pages nyk.1 and nyk-effects.7 and the bash completion
# script from what a built nyk itself prints (its help, the effect and
# format registries), so they always describe that build.
# Usage: gen-docs.sh NYK_BINARY VERSION OUTPUT_DIRECTORY
set -eu
nyk=$1
version=$2
out=$3
mkdir -p "$out"
export LC_ALL=C
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The binary may be built with leak detection; its help paths end in exit().
ASAN_OPTIONS=detect_leaks=0 "$nyk" --help >"$tmp/help" 2>/dev/null || true
ASAN_OPTIONS=detect_leaks=0 "$nyk" --help-effect all >"$tmp/effects" 2>/dev/null || true
grep -q '^EFFECTS:' "$tmp/help" || { echo "gen-docs: no help from $nyk" >&2; exit 1; }

list() { sed -n "s/^$1: *//p" "$tmp/help" | tr -d '*+#'; }
effects=$(list EFFECTS)
# An effect only a program calling the library can use has no place here.
user_effects=$(for e in $(sed -n 's/^EFFECTS: *//p' "$tmp/help"); do
    case $e in *'#') ;; *) printf '%s ' "${e%[*+]}" ;; esac
done)
formats=$(list 'AUDIO FILE FORMATS')
devices=$(list 'AUDIO DEVICE DRIVERS')

# Text for roff: backslashes, leading dots and quotes, and hyphens.
roff() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/-/\\-/g'; }

# The option sections of the help, as tagged paragraphs.
options_roff() {
    sed -n '/^SPECIAL FILENAMES/,/^AUDIO FILE FORMATS/p' "$tmp/help" | sed '$d' | awk '
        function flush() { if (tag != "") { print ".TP"; print ".B " tag; print text } tag = "" }
        /^$/ { flush(); next }
        /^[A-Z][A-Z ()a-z,]*:/ { flush(); print ".SS " $0; next }
        /^                         / { sub(/^ +/, ""); text = text " " $0; next }
        /^[^ ]/ && length($0) > 25 && substr($0, 25, 1) == " " {
            flush(); tag = substr($0, 1, 25); sub(/ +$/, "", tag); text = substr($0, 26)
            sub(/^ +/, "", text); next }
        { flush(); print ".PP"; print }
        END { flush() }' | awk '
        /^\.(TP|SS|PP|B )/ { if ($0 ~ /^\.B /) { t = substr($0, 4); gsub(/\\/, "\\e", t);
                gsub(/-/, "\\-", t); gsub(/"/, "\\(dq", t); print ".B \"" t "\"" } else print; next }
        { gsub(/\\/, "\\e"); gsub(/-/, "\\-"); if ($0 ~ /^[.'"'"']/) $0 = "\\&" $0; print }'
}

{
    cat <<EOF
.TH NYK 1 "" "nyk $version" "User Commands"
.SH NAME
nyk, play, rec, nyki \\- convert, process, play, record and describe audio files
.SH SYNOPSIS
.B nyk
[\\fIglobal options\\fR] [[\\fIformat options\\fR] \\fIinfile\\fR]... [\\fIformat options\\fR] \\fIoutfile\\fR [\\fIeffect\\fR [\\fIeffect options\\fR]]...
.br
.B play
[\\fIglobal options\\fR] [[\\fIformat options\\fR] \\fIinfile\\fR]... [\\fIeffect\\fR [\\fIeffect options\\fR]]...
.br
.B rec
[\\fIglobal options\\fR] [\\fIformat options\\fR] \\fIoutfile\\fR [\\fIeffect\\fR [\\fIeffect options\\fR]]...
.br
.B nyki
[\\fB\\-V\\fR[\\fIlevel\\fR]] [\\fB\\-T\\fR] [\\fB\\-t\\fR|\\fB\\-r\\fR|\\fB\\-c\\fR|\\fB\\-s\\fR|\\fB\\-d\\fR|\\fB\\-D\\fR|\\fB\\-b\\fR|\\fB\\-B\\fR|\\fB\\-p\\fR|\\fB\\-e\\fR|\\fB\\-a\\fR|\\fB\\-\\-json\\fR] \\fIinfile\\fR...
.SH DESCRIPTION
.B nyk
reads audio from one or more inputs, combines them (one after the other,
concatenated, mixed, merged into more channels or multiplied), passes the result
through a chain of effects and writes it to an output file, a pipe or a sound device.
.B play
writes to the default sound device,
.B rec
reads from it, and
.B nyki
describes files: their type, rate, channels, precision, duration, size, bit rate,
encoding and comments
(\\fB\\-\\-json\\fR gives the same as one JSON array).
.PP
Headerless inputs need their rate, channels and type given before their name.
The output's format follows its file name's extension unless \\fB\\-t\\fR says otherwise,
and keeps the input's properties where the output format can store them;
the rate, channels and precision change through the effects
.BR rate ,
.B channels
and
.B dither
which are added where needed.
.SH OPTIONS
EOF
    options_roff
    cat <<EOF
.SH FILE FORMATS
.PP
$(echo $formats | roff)
.PP
Playlists: m3u, pls.
Sound devices: $(echo $devices | roff).
See \\fBnyk \\-\\-help\\-format\\fR \\fIname\\fR for what a format reads and writes.
.SH EFFECTS
.PP
$(echo $user_effects | roff)
.PP
Each effect and its options are described in
.BR nyk\\-effects (7)
and by \\fBnyk \\-\\-help\\-effect\\fR \\fIname\\fR.
.SH ENVIRONMENT
.TP
.B NYK_OPTS
Options read before those of the command line.
.TP
.B AUDIODRIVER
The type of the default sound device (for example alsa or oss).
.TP
.B AUDIODEV
The name of the default sound device.
.TP
.B OSS_AUDIODEV
The OSS device node to use for the default OSS device (else /dev/dsp).
.TP
.B MIXERDEV
The mixer device for volume keys while playing.
.SH EXIT STATUS
0 on success; 1 for a usage or option error; 2 when a file cannot be opened, read or
written or an effect cannot be added.
.B nyki
exits with the number of files it could not describe.
.SH SEE ALSO
.BR nyk\\-effects (7),
.BR flac (1),
.BR lame (1)
EOF
} >"$out/nyk.1"

{
    cat <<EOF
.TH NYK\\-EFFECTS 7 "" "nyk $version" "Miscellaneous Information"
.SH NAME
nyk\\-effects \\- the effects of nyk, play and rec
.SH DESCRIPTION
Effects follow the output file name on the command line, each with its options;
\\fB:\\fR starts a further chain for the same output and \\fBnewfile\\fR a chain for the next one.
.SH EFFECTS
EOF
    # Each effect's usage: a line "name usage", then its option lines, up to
    # two blank lines.
    sed '1,/^Effect usage:/d' "$tmp/effects" | awk -v wanted=" $user_effects " '
        function flush() { if (name != "") { print ".SS " name; print ".nf"; print body; print ".fi" }
            name = ""; body = "" }
        /^$/ { blank++; next }
        blank >= 2 || name == "" { if (NF) { flush(); blank = 0; n = $1
                if (index(wanted, " " n " ") == 0) { skip = 1; next } skip = 0
                name = n; body = $0; next } }
        skip { blank = 0; next }
        { if (blank && body != "") body = body "\n"; body = body "\n" $0; blank = 0 }
        END { flush() }' | awk '
        /^\.(SS|nf|fi)/ { print; next }
        { gsub(/\\/, "\\e"); gsub(/-/, "\\-"); gsub(/\t/, "  "); if ($0 ~ /^[.'"'"']/) $0 = "\\&" $0; print }'
    cat <<EOF
.SH SEE ALSO
.BR nyk (1)
EOF
} >"$out/nyk-effects.7"

# Completion: options after a dash, types after -t, effect names and file
# names elsewhere.
opts=$(sed -n '/^SPECIAL FILENAMES/,/^AUDIO FILE FORMATS/p' "$tmp/help" |
    grep -o -- '\(^\|[ |,/]\)--*[a-zA-Z][-a-zA-Z]*' | sed 's/^[ |,/]//' | sort -u | tr '\n' ' ')
cat >"$out/nyk.bash" <<EOF
# bash completion for nyk, play, rec and nyki, written from the program's own help
_nyk()
{
    local cur prev
    cur=\${COMP_WORDS[COMP_CWORD]}
    prev=\${COMP_WORDS[COMP_CWORD-1]}
    case \$prev in
    -t|--type)
        COMPREPLY=(\$(compgen -W "$formats $devices" -- "\$cur"))
        return ;;
    --help-effect)
        COMPREPLY=(\$(compgen -W "all $user_effects" -- "\$cur"))
        return ;;
    --help-format)
        COMPREPLY=(\$(compgen -W "all $formats $devices" -- "\$cur"))
        return ;;
    esac
    if [[ \$cur == -* ]]; then
        COMPREPLY=(\$(compgen -W "$opts" -- "\$cur"))
        return
    fi
    COMPREPLY=(\$(compgen -W "$user_effects" -- "\$cur") \$(compgen -f -- "\$cur"))
}
complete -o filenames -F _nyk nyk play rec nyki
EOF
