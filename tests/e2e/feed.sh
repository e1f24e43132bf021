#!/usr/bin/env bash
# End to end: kestrel-sim's 1 Hz receiver drives kestrel (dummy video) for
# about 12 s. The log must hold one header, then records in the exact format
# whose times and coordinates are those of GGA sentences the sim sent, in
# order, about every 5 s; the console echoes each record's coordinates.
# Usage: feed.sh [--build DIR] [--seconds N] [--seed N] [--keep]
CASE="e2e feed"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_options 12 "$@"
# Leaks are the leak check's business; here a report would only hide the rest.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
note "seed $SEED, ${DURATION} s"

# The header is UTC whatever the local zone; one far from UTC shows a slip.
KESTREL_ENV=TZ=Asia/Kathmandu run_feed ""

# The sim sends one GGA a second, so sim time is wall time: after the first
# cycle's run-out, records are 5 s apart, or 6 when a run-out just misses a
# sentence. The bounds are generous for a loaded machine.
mapfile -t times < <(printf '%s\n' "$LOG_RECORDS" | cut -c1-8)
for ((i = 1; i < ${#times[@]}; i++)); do
    gap=$(seconds_between "${times[i - 1]}" "${times[i]}")
    if [ "$i" = 1 ]; then lo=1; else lo=3; fi
    [ "$gap" -ge "$lo" ] && [ "$gap" -le 8 ] ||
        fail "records $i and $((i + 1)) are $gap s apart (${times[i - 1]}, ${times[i]}), expected $lo to 8:
$LOG_RECORDS"
done

note "ok: $(record_count) records at ${times[*]}, each a sent GGA, echoed on the console"
