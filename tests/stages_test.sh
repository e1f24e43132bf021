#!/usr/bin/env bash
# The stage mechanism of ./test: a failed stage does not stop the ones after
# it, the summary names every stage with its result, and the status says
# whether any failed. Usage: stages_test.sh SOURCE_DIR
set -u
src=$1
fail() { echo "stages: $*"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One run of stages in a shell of its own, as ./test is; its output and status.
run() {
  bash -c '. "$1/tools/stages.sh"; shift; eval "$1"; stages_summary' stages "$src" "$1" >"$tmp/out" 2>&1
  echo $? >"$tmp/status"
}

run 'stage "first" true; stage "second" false; stage "third" touch "'"$tmp"'/third"'
[ -e "$tmp/third" ] || fail "a failed stage stopped the ones after it: $(cat "$tmp/out")"
[ "$(cat "$tmp/status")" -ne 0 ] || fail "a failed stage left the status 0: $(cat "$tmp/out")"
summary=$(sed -n '/^Stages:$/,$p' "$tmp/out")
want='Stages:
  passed  first
  FAILED  second
  passed  third
1 of 3 stages failed'
[ "$summary" = "$want" ] || fail "the summary after a failure is not as wanted:
$summary"

# A stage that is a shell function, as ./test's are, and all of them passing.
run 'ok() { return 0; }; stage "a function" ok; stage "a command" true'
[ "$(cat "$tmp/status")" -eq 0 ] || fail "all passed, status $(cat "$tmp/status"): $(cat "$tmp/out")"
tail -n 1 "$tmp/out" | grep -qx 'all 2 stages passed' || fail "all passed: $(cat "$tmp/out")"
echo "stages: ok"
