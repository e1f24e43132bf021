# Shared by the end-to-end scripts: kestrel-sim driving the real kestrel in a
# scratch folder, then the log, the console and the simulator's own record of
# what it sent, compared line by line. Sourced, never run.
#
# Every script takes:
#   --build DIR     a build folder (its bin/ and run/); by default the
#                   repository's build/
#   --kestrel PATH  --sim PATH  --assets DIR   each part on its own
#   --seconds N     how long the feed runs (each script has its own default)
#   --seed N        the simulator's seed
#   --keep          keep the scratch folder and say where it is
# A failure prints "NAME: FAIL: what" and the script exits 1.

set -u

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_ROOT=$(cd "$E2E_DIR/../.." && pwd)

# Longest wait for anything the scripts wait on, beyond the feed itself.
E2E_START_WAIT=20 # the sim's first line, kestrel's "MODO WINDOWS"
E2E_STOP_WAIT=15  # the end after SIGTERM (the ASan build shuts down slowly)
# Past the planned run by this much, timeout(1) ends kestrel itself, so that
# a script killed by ctest leaves nothing running.
E2E_SPARE=60

CASE=${CASE:-e2e}
KESTREL='' SIM='' ASSETS='' SEED='' DURATION='' KEEP=0
WORK='' KPID='' TPID='' SPID='' STATUS=''
SLAVE=''

fail() {
    echo "$CASE: FAIL: $*" >&2
    exit 1
}

note() { echo "$CASE: $*"; }

e2e_usage() {
    sed -n '2,/^[^#]/p' "$0" | sed '$d; s/^# \{0,1\}//'
    echo
    sed -n '/^# Every script takes:/,/^# A failure/p' "$E2E_DIR/lib.sh" | sed 's/^# \{0,1\}//'
    exit 0
}

# Parses the common options; the script's own default duration comes first.
e2e_options() {
    DURATION=$1
    shift
    local build=$E2E_ROOT/build
    while [ $# -gt 0 ]; do
        case $1 in
        --build) build=$2; shift ;;
        --kestrel) KESTREL=$2; shift ;;
        --sim) SIM=$2; shift ;;
        --assets) ASSETS=$2; shift ;;
        --seconds) DURATION=$2; shift ;;
        --seed) SEED=$2; shift ;;
        --keep) KEEP=1 ;;
        -h | --help) e2e_usage ;;
        *) fail "unknown option '$1' (try --help)" ;;
        esac
        shift
    done
    KESTREL=${KESTREL:-$build/bin/kestrel}
    SIM=${SIM:-$build/bin/kestrel-sim}
    ASSETS=${ASSETS:-$build/run}
    # kestrel runs in the scratch folder, so nothing may stay relative.
    KESTREL=$(realpath -m "$KESTREL") SIM=$(realpath -m "$SIM") ASSETS=$(realpath -m "$ASSETS")
    [ -x "$KESTREL" ] || fail "no kestrel at $KESTREL (give --build or --kestrel)"
    [ -x "$SIM" ] || fail "no kestrel-sim at $SIM (give --build or --sim)"
    [ -f "$ASSETS/navpix2.jpg" ] || fail "no assets in $ASSETS (give --build or --assets)"
    case $DURATION in '' | *[!0-9]*) fail "--seconds wants a whole number, not '$DURATION'" ;; esac
    # A seed of the script's own choosing is printed, so a failure can be rerun.
    SEED=${SEED:-$(((RANDOM << 15 | RANDOM) % 1000000 + 1))}

    WORK=$(mktemp -d /tmp/kestrel-e2e-XXXXXX) || fail "no scratch folder"
    # (Quietly: the shell would report each process it kills.)
    trap 'e2e_cleanup 2>/dev/null' EXIT
    trap 'exit 1' TERM INT HUP
    cp "$ASSETS/navpix1.png" "$ASSETS/navpix2.jpg" "$ASSETS/seta.ttf" "$WORK/" ||
        fail "cannot copy the assets from $ASSETS"
}

e2e_cleanup() {
    local p
    # kestrel first, so that timeout is there to reap it.
    for p in $KPID $SPID; do kill -KILL "$p" 2>/dev/null; done
    [ -n "$TPID" ] && ! wait_for_end "$TPID" 5 && kill -KILL "$TPID" 2>/dev/null
    for p in $TPID $SPID; do wait "$p"; done
    KPID='' TPID='' SPID=''
    if [ -n "$WORK" ]; then
        if [ "$KEEP" = 1 ]; then echo "$CASE: kept $WORK"; else rm -rf "$WORK"; fi
    fi
}

# True while the process lives and has not yet been reaped as a zombie.
running() {
    local state
    state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -n "$state" ] && [ "$state" != Z ]
}

# Waits at most $2 seconds for child $1 to end; STATUS is its exit status.
wait_for_end() {
    local deadline=$((SECONDS + $2))
    while running "$1"; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.1
    done
    wait "$1"
    STATUS=$?
    return 0
}

# Starts the simulator with the given options, its GGA record in gga.txt,
# and waits for the slave path on its first line.
start_sim() {
    "$SIM" --seed "$SEED" --seconds $((DURATION + E2E_SPARE)) --log-gga "$WORK/gga.txt" "$@" \
        >"$WORK/sim.out" 2>"$WORK/sim.err" </dev/null &
    SPID=$!
    local deadline=$((SECONDS + E2E_START_WAIT))
    until [ -s "$WORK/sim.out" ] && SLAVE=$(head -n 1 "$WORK/sim.out") && [ -c "$SLAVE" ]; do
        running "$SPID" || fail "kestrel-sim $* ended before giving its port: $(cat "$WORK/sim.err")"
        [ $SECONDS -ge $deadline ] && fail "kestrel-sim $* gave no port within ${E2E_START_WAIT} s"
        sleep 0.05
    done
}

# Starts kestrel on the simulator's port in the scratch folder, extra
# environment as arguments, and waits until it is in its loop. TPID is the
# timeout(1) that bounds its life, KPID kestrel itself, timeout's child.
start_kestrel() {
    (cd "$WORK" && exec env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "$@" \
        timeout -s KILL $((DURATION + E2E_SPARE)) "$KESTREL" "$SLAVE") \
        >"$WORK/console.txt" 2>&1 </dev/null &
    local tpid=$! deadline=$((SECONDS + E2E_START_WAIT))
    TPID=$tpid
    until grep -q '^MODO WINDOWS$' "$WORK/console.txt" 2>/dev/null; do
        if ! running "$tpid"; then
            wait "$tpid"
            fail "kestrel ended before its loop, status $?: $(head -c 2000 "$WORK/console.txt")"
        fi
        [ $SECONDS -ge $deadline ] && fail "kestrel did not reach its loop within ${E2E_START_WAIT} s"
        sleep 0.05
    done
    KPID=$(awk '{print $1}' "/proc/$tpid/task/$tpid/children" 2>/dev/null)
    [ -n "$KPID" ] || fail "kestrel's process is not to be found under timeout ($tpid)"
}

# SIGTERM to kestrel, then its status in KSTATUS (timeout passes it on);
# EARLY is 1 when kestrel had already ended by itself.
KSTATUS='' EARLY=0
stop_kestrel() {
    EARLY=0
    if running "$KPID"; then kill -TERM "$KPID"; else EARLY=1; fi
    wait_for_end "$TPID" "$E2E_STOP_WAIT" || fail "kestrel still running ${E2E_STOP_WAIT} s after SIGTERM"
    KSTATUS=$STATUS KPID='' TPID=''
}

stop_sim() {
    kill -TERM "$SPID" 2>/dev/null
    wait_for_end "$SPID" "$E2E_STOP_WAIT" || fail "kestrel-sim still running ${E2E_STOP_WAIT} s after SIGTERM"
    SPID=''
    [ "$STATUS" = 0 ] || fail "kestrel-sim ended with status $STATUS: $(cat "$WORK/sim.err")"
}

# kestrel must have run until SIGTERM and ended on it with status 0, with no
# sanitizer report.
check_clean_end() {
    if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:|UndefinedBehaviorSanitizer' "$WORK/console.txt"; then
        fail "sanitizer report (status $KSTATUS):
$(grep -m 1 -A 25 -E 'ERROR: |runtime error:' "$WORK/console.txt")"
    fi
    [ "$EARLY" = 0 ] || fail "kestrel ended by itself before SIGTERM, status $KSTATUS; console ends:
$(tail -n 15 "$WORK/console.txt")"
    [ "$KSTATUS" = 0 ] || fail "status $KSTATUS after SIGTERM, expected 0; console ends:
$(tail -n 15 "$WORK/console.txt")"
}

# The log as the simulator's GGA lines say it must be: one "hh:mm:ss  text"
# per sentence sent, in the order sent. The sim writes ddmm.mmmm and
# dddmm.mmmm, so the degrees are its first two and three digits; a no-fix
# sentence's empty fields give "'  '".
expected_records() {
    awk -F, '{
        t = $2; lat = $3; ns = $4; lon = $5; ew = $6
        if (lat ~ /^[0-9][0-9][0-9][0-9]\.[0-9]+$/ && lon ~ /^[0-9][0-9][0-9][0-9][0-9]\.[0-9]+$/)
            c = substr(lat, 1, 2) " " substr(lat, 3) "\047" ns " " substr(lon, 1, 3) " " substr(lon, 4) "\047" ew
        else if (lat == "" && ns == "" && lon == "" && ew == "")
            c = "\047  \047"
        else
            c = "(unexpected position fields in " $0 ")"
        print substr(t, 1, 2) ":" substr(t, 3, 2) ":" substr(t, 5, 2) "  " c
    }' "$WORK/gga.txt"
}

LOG_RECORDS='' # the log's records, one a line

# gpsreg.txt is one header ("\nFECHA <asctime>\n": a blank line, the FECHA
# line, a blank line) dated within the run, then records in the exact format.
check_log_shape() {
    local started=$1 ended=$2 log=$WORK/gpsreg.txt
    [ -f "$log" ] || fail "no gpsreg.txt in the working folder"
    local headers
    headers=$(grep -c '^FECHA ' "$log")
    [ "$headers" = 1 ] || fail "$headers headers in gpsreg.txt, expected exactly 1"
    [ "$(sed -n 1p "$log")" = "" ] && [ "$(sed -n 3p "$log")" = "" ] ||
        fail "the header is not blank line, FECHA line, blank line:
$(head -n 3 "$log" | cat -A)"
    local fecha
    fecha=$(sed -n 2p "$log")
    [[ $fecha =~ ^FECHA\ (Mon|Tue|Wed|Thu|Fri|Sat|Sun)\ (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\ [\ 123][0-9]\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ [0-9]{4}$ ]] ||
        fail "the header line '$fecha' is not 'FECHA' and an asctime date"
    local when
    when=$(TZ=UTC date -d "${fecha#FECHA }" +%s 2>/dev/null) || fail "the header date in '$fecha' does not parse"
    [ "$when" -ge $((started - 2)) ] && [ "$when" -le $((ended + 2)) ] ||
        fail "the header '$fecha' is not the UTC time of the run ($(TZ=UTC date -d @"$started") to $(TZ=UTC date -d @"$ended"))"
    LOG_RECORDS=$(sed -n '4,$p' "$log")
    local bad
    bad=$(printf '%s\n' "$LOG_RECORDS" | grep -vnE "^[0-9]{2}:[0-9]{2}:[0-9]{2}  ([0-9]{2} [0-9]{2}\.[0-9]+'[NS] [0-9]{3} [0-9]{2}\.[0-9]+'[EW]|'  ')\$" | head -n 3)
    [ -z "$LOG_RECORDS" ] || [ -z "$bad" ] || fail "records not in the format 'hh:mm:ss  DD MM.MMMM'H DDD MM.MMMM'H' (record:line):
$bad"
}

record_count() { [ -z "$LOG_RECORDS" ] && echo 0 || printf '%s\n' "$LOG_RECORDS" | wc -l; }

# Each record is one the simulator sent, and they come in the order sent
# (the sim's times go forward one second a sentence, so this is also times
# strictly increasing, across midnight as well).
check_records_sent() {
    [ -s "$WORK/gga.txt" ] || fail "the simulator logged no GGA sentence"
    local verdict
    verdict=$(awk '
        NR == FNR { sent[++n] = $0; where[$0] = n; next }
        {
            at = 0
            for (i = last + 1; i <= n; i++) if (sent[i] == $0) { at = i; break }
            if (!at) {
                if ($0 in where) printf "record %d \"%s\" is out of order or repeated: the sim sent it as GGA %d, not after GGA %d, the record before it\n", FNR, $0, where[$0], last
                else printf "record %d \"%s\" is not one the simulator sent (%d GGA sentences sent)\n", FNR, $0, n
                exit
            }
            last = at
        }' <(expected_records) <(printf '%s\n' "$LOG_RECORDS" | sed '/^$/d'))
    [ -z "$verdict" ] || fail "$verdict"
}

# The console echoes each record's coordinates text, and nothing else, once
# kestrel is in its loop, apart from at most one hint about a GGA of a talker
# it does not use (the noise mixes in other talkers).
TALKER_HINT='^Ignoring GGA sentences of talker [A-Z][A-Z]; set KESTREL_TALKERS=[A-Z][A-Z] to use them$'
check_console_echo() {
    local echoed logged hints
    hints=$(sed -n '/^MODO WINDOWS$/,$p' "$WORK/console.txt" | grep -c "$TALKER_HINT")
    [ "$hints" -le 1 ] || fail "the talker hint came $hints times, not at most once"
    echoed=$(sed -n '/^MODO WINDOWS$/,$p' "$WORK/console.txt" | sed 1d | grep -v "$TALKER_HINT")
    logged=$(printf '%s\n' "$LOG_RECORDS" | sed '/^$/d; s/^[^ ]*  //')
    [ "$echoed" = "$logged" ] || fail "the console lines after MODO WINDOWS are not the records' coordinates:
$(diff <(printf '%s\n' "$logged") <(printf '%s\n' "$echoed") | head -n 10 | sed 's/^</log:    /; s/^>/console:/')"
}

# Seconds between two hh:mm:ss times, the second later, across midnight.
seconds_between() {
    local a=$1 b=$2
    local sa=$((10#${a:0:2} * 3600 + 10#${a:3:2} * 60 + 10#${a:6:2}))
    local sb=$((10#${b:0:2} * 3600 + 10#${b:3:2} * 60 + 10#${b:6:2}))
    echo $(((sb - sa + 86400) % 86400))
}

# kestrel's resident set in kB, or nothing once it is gone.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# Records about every 5 s: the first sentence after start-up, the next one
# (the first cycle's run-out), then one a run-out. In a feed of $1 seconds,
# 1.5 s of them the start-up pause, that is 2 + (D - 3) / 5, give or take one.
check_record_count() {
    local n est
    n=$(record_count)
    est=$((2 + ($1 - 3) / 5))
    [ "$n" -ge $((est - 1)) ] && [ "$n" -le $((est + 1)) ] ||
        fail "$n records in a $1 s feed, expected $((est - 1)) to $((est + 1)) (one about every 5 s):
$LOG_RECORDS"
}

# Sleeps through the feed a second at a time, failing as soon as kestrel is
# gone; with a function name, calls it each second with the elapsed time.
# The feed lasts its seconds by the clock: on a busy machine each round of
# the loop takes longer than its sleep, and the record count goes by time.
feed_for() {
    local seconds=$1 each=${2:-} t=0 now left
    local end=$((${EPOCHREALTIME/./} + seconds * 1000000))
    while now=${EPOCHREALTIME/./} && [ "$now" -lt "$end" ]; do
        left=$((end - now))
        if [ "$left" -ge 1000000 ]; then sleep 1; else sleep "0.$(printf '%06d' "$left")"; fi
        running "$KPID" || break
        t=$((t + 1))
        [ -n "$each" ] && "$each" "$t"
    done
}

# One whole feed: the sim with the given options, kestrel with the
# environment in KESTREL_ENV (NAME=VALUE words), DURATION seconds of feed
# with an optional per-second sampler, then the checks every feed must pass.
# Usage: run_feed "SIM OPTIONS" [SAMPLER]
run_feed() {
    local started ended
    started=$(date +%s)
    # shellcheck disable=SC2086 # the options are words on purpose
    start_sim $1
    # shellcheck disable=SC2086
    start_kestrel ${KESTREL_ENV:-}
    feed_for "$DURATION" "${2:-}"
    stop_kestrel
    ended=$(date +%s)
    stop_sim

    check_clean_end
    check_log_shape "$started" "$ended"
    check_records_sent
    check_console_echo
    check_record_count "$DURATION"
}
