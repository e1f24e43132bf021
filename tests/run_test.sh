#!/usr/bin/env bash
# ./run as a new user would start it: with no display it says what to do;
# with one it shows the simulated receiver's fixes, and when the monitor
# ends the simulator goes with it. Usage: run_test.sh SOURCE_DIR
set -u
src=$1
tmp=$(mktemp -d)
runpid=
trap '[ -n "$runpid" ] && pkill -KILL -P $runpid 2>/dev/null; kill -KILL $runpid 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "run: $*"; [ -f "$tmp/out" ] && sed 's/^/  | /' "$tmp/out"; exit 1; }

env -u DISPLAY -u SDL_VIDEODRIVER "$src/run" >"$tmp/out" 2>&1
status=$?
[ $status -ne 0 ] || fail "started without a display"
grep -q "xvfb-run -a ./run" "$tmp/out" || fail "no hint at xvfb-run without a display"

SDL_VIDEODRIVER=dummy "$src/run" >"$tmp/out" 2>&1 &
runpid=$!
fix="^[0-9]{2} [0-9]{2}\.[0-9]+'[NS] [0-9]{3} [0-9]{2}\.[0-9]+'[EW]$"
for _ in $(seq 300); do grep -Eq "$fix" "$tmp/out" && break; sleep 0.1; done
grep -Eq "$fix" "$tmp/out" || fail "no fix from the simulated receiver within 30 s"
grep -q "^Monitorizar GPS /dev/pts/" "$tmp/out" || fail "the monitor is not on the simulator's port"

monitor=$(pgrep -P $runpid -x kestrel)
sim=$(pgrep -P $runpid -x kestrel-sim)
[ -n "$monitor" ] && [ -n "$sim" ] || fail "monitor ($monitor) or simulator ($sim) not found"
kill -TERM "$monitor"
for _ in $(seq 100); do kill -0 $runpid 2>/dev/null || break; sleep 0.05; done
kill -0 $runpid 2>/dev/null && fail "./run went on after the monitor ended"
wait $runpid
status=$?
runpid=
[ $status -eq 0 ] || fail "status $status after the monitor ended normally"
kill -0 "$sim" 2>/dev/null && fail "the simulator was left running"
echo "run: ok"
