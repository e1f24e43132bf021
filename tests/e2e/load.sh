#!/usr/bin/env bash
# Load held: kestrel fed `kestrel-sim --saturate` (epochs back to back at the
# full 38400-baud line rate). Its resident set is sampled every second and
# must grow by under 1 MB from the end of the first minute (from 20 s in a
# run shorter than 90 s) to the end; every record is one the sim sent, in
# the order sent; and it ends on SIGTERM with status 0.
# Usage: load.sh [--build DIR] [--seconds N] [--seed N] [--keep]
# CI runs 60 s; by hand, --seconds 600.
CASE="e2e load"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_options 60 "$@"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
RSS_GROWTH_MAX_KB=1024
if [ "$DURATION" -lt 90 ]; then from=20; else from=60; fi
[ "$DURATION" -gt "$from" ] || fail "a run of ${DURATION} s is too short to measure growth from ${from} s"
note "seed $SEED, ${DURATION} s, resident set growth measured from ${from} s"

sample_rss() { echo "$1 $(rss_kb "$KPID")" >>"$WORK/rss.txt"; }

# The store interval is wall time, so records still come about every 5 s.
run_feed --saturate sample_rss

read -r at_from at_end peak < <(awk -v from="$from" '
    $2 == "" { next }
    $1 == from { f = $2 }
    { last = $2; if ($2 > peak) peak = $2 }
    END { print f, last, peak }' "$WORK/rss.txt")
[ -n "$at_from" ] && [ -n "$at_end" ] || fail "no resident set sample at ${from} s or at the end: $(tr '\n' ' ' <"$WORK/rss.txt")"
growth=$((at_end - at_from))
[ "$growth" -lt "$RSS_GROWTH_MAX_KB" ] ||
    fail "resident set grew by $growth kB from ${from} s ($at_from kB) to the end ($at_end kB), limit $RSS_GROWTH_MAX_KB kB; samples (s kB):
$(awk '{printf "%s%s", (NR > 1 ? (NR % 10 == 1 ? "\n" : ", ") : ""), $0}' "$WORK/rss.txt")"
note "ok: $(wc -l <"$WORK/gga.txt") GGA sent, $(record_count) records, each a sent one, in order; resident set $at_from kB at ${from} s, $at_end kB at the end (growth $growth kB), peak $peak kB"
