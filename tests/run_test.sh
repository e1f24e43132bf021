#!/usr/bin/env bash
# ./run as a new user would start it: with no display it says what to do;
# with one it shows the simulated receiver's fixes; it passes options to the
# simulator; and however it ends (the monitor ending, Ctrl+C, SIGTERM), the
# monitor and the simulator end with it and what it made is gone.
# Each start runs in a folder of the test's own, never build/run, where the
# user's own gpsreg.txt lives. Usage: run_test.sh SOURCE_DIR
set -u
src=$1
tmp=$(mktemp -d)
runpid= monitor= sim=
stop_all() {
  local pid
  for pid in $monitor $sim $runpid; do kill -KILL "$pid" 2>/dev/null; done
  [ -n "$runpid" ] && wait "$runpid" 2>/dev/null
  runpid= monitor= sim=
}
trap 'stop_all; rm -rf "$tmp"' EXIT
fail() { echo "run: [$what] $*"; [ -f "$tmp/out" ] && sed 's/^/  | /' "$tmp/out"; exit 1; }

what="no display"
env -u DISPLAY -u SDL_VIDEODRIVER "$src/run" >"$tmp/out" 2>&1
status=$?
[ $status -ne 0 ] || fail "started without a display"
grep -q "xvfb-run -a ./run" "$tmp/out" || fail "no hint at xvfb-run without a display"

# Starts ./run with these arguments from $tmp, as a terminal would: in a
# process group of its own with SIGINT at its default (a job started from a
# script would inherit it ignored). Its temporary files go to $tmp/t, its run
# folder is $tmp/folder. Waits until the console shows the fix text $1, then
# sets runpid, monitor and sim.
start_run() {
  local fix=$1
  shift
  rm -rf "$tmp/t" "$tmp/folder"
  mkdir -p "$tmp/t"
  (cd "$tmp" && exec setsid env --default-signal=INT TMPDIR="$tmp/t" KESTREL_RUN_FOLDER=folder \
    SDL_VIDEODRIVER=dummy "$src/run" "$@") >"$tmp/out" 2>&1 &
  runpid=$!
  # Generous: ./run checks the packages and the build before it starts.
  for _ in $(seq 600); do grep -Eq "$fix" "$tmp/out" && break; sleep 0.1; done
  grep -Eq "$fix" "$tmp/out" || fail "no fix within 60 s"
  grep -q "^Monitorizar GPS /dev/pts/" "$tmp/out" || fail "the monitor is not on the simulator's port"
  monitor=$(pgrep -P "$runpid" -x kestrel)
  sim=$(pgrep -P "$runpid" -x kestrel-sim)
  [ -n "$monitor" ] && [ -n "$sim" ] || fail "monitor ($monitor) or simulator ($sim) not found"
  [ -f "$tmp/folder/gpsreg.txt" ] || fail "no gpsreg.txt in the run folder it was given"
}

# Waits (bounded) for ./run to end; its status, both children gone, and
# nothing left of what it made.
expect_end() {
  local want=$1 status
  for _ in $(seq 200); do kill -0 "$runpid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$runpid" 2>/dev/null && fail "./run still running 10 s later"
  wait "$runpid"
  status=$?
  runpid=
  [ "$status" -eq "$want" ] || fail "status $status, not $want"
  kill -0 "$monitor" 2>/dev/null && fail "the monitor was left running"
  kill -0 "$sim" 2>/dev/null && fail "the simulator was left running"
  [ -z "$(ls -A "$tmp/t")" ] || fail "left behind: $(ls -A "$tmp/t")"
  monitor= sim=
  echo "run: ok [$what]"
}

fix="^[0-9]{2} [0-9]{2}\.[0-9]+'[NS] [0-9]{3} [0-9]{2}\.[0-9]+'[EW]$"

what="the monitor ends"
start_run "$fix"
kill -TERM "$monitor"
expect_end 0

what="Ctrl+C"
start_run "$fix"
kill -INT -- "-$runpid" # the whole group, as the terminal sends it
expect_end 0

what="SIGTERM to ./run"
start_run "$fix"
kill -TERM "$runpid"
expect_end 0

# An option first: the arguments go to the simulator, a relative file name
# taken from where ./run was started.
what="--replay FILE"
printf '%s\r\n' '$GPGGA,120000,1111.1111,S,02222.2222,W,1,05,2.1,14.7,M,1.1,M,,*4A' \
  '$GPGGA,120001,1111.1111,S,02222.2222,W,1,05,2.1,14.7,M,1.1,M,,*4B' >"$tmp/fix.log"
start_run "^11 11\.1111'S 022 22\.2222'W$" --replay fix.log --loop
kill -TERM "$runpid"
expect_end 0
