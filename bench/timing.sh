# Timing for the benchmark scripts, sourced by them: wall times of whole
# commands, best of "$rounds" alternating rounds, and a row of figures with
# its verdict.  Set row_width for the width of the first column.
now() { date +%s.%N; }
elapsed() { # command...: prints the wall time of one run
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    echo "$t1 - $t0" | bc -l
}
# The best wall time of $rounds runs of one command (no tool beside it).
best() { # command...: prints the best wall time of $rounds runs
    b=""
    i=0
    while [ $i -lt "$rounds" ]; do
        t0=$(now)
        "$@" > /dev/null 2>&1
        t1=$(now)
        t=$(echo "$t1 - $t0" | bc -l)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
        i=$((i + 1))
    done
    echo "$b"
}
peak_mb() { # command...: the peak resident memory of one run, in MB
    /usr/bin/time -f '%M' "$@" 2>&1 > /dev/null | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'
}
min() { [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ] && echo "$2" || echo "$1"; }
# The machine may be shared: the tool and nyk run in alternation, round
# after round, and each keeps its best time, so that a busy moment hits both.
pair() { # tool-function nyk-function: sets t_tool and t_nyk
    t_tool=""
    t_nyk=""
    i=0
    while [ $i -lt "$rounds" ]; do
        t_tool=$(min "$t_tool" "$(elapsed "$1")")
        t_nyk=$(min "$t_nyk" "$(elapsed "$2")")
        i=$((i + 1))
    done
}

verdict() { # ratio limit
    [ "$(echo "$1 <= $2" | bc -l)" = 1 ] && echo PASS || echo MISS
}
row() { # what tool-time nyk-time limit
    r=$(echo "$3 / $2" | bc -l)
    printf "%-${row_width:-24}s %9.3f s %9.3f s %7.3fx  (target %sx) %s\n" "$1" "$2" "$3" "$r" "$4" \
        "$(verdict "$r" "$4")"
}
