# shellcheck shell=bash
# The stages of ./test, sourced by it. Each stage runs whatever the ones
# before it gave, so one failure does not hide the others; stages_summary
# says how each went and fails when any did.
#
#   stage NAME COMMAND [WORDS...]   runs the command as the stage NAME
#   stages_summary                  prints every stage's result; status 1 if one failed

stage_names=()
stage_results=()

stage() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    stage_results+=(passed)
  else
    stage_results+=(FAILED)
    echo "=== $name: FAILED"
  fi
  stage_names+=("$name")
}

stages_summary() {
  local i failed=0
  echo "Stages:"
  for i in "${!stage_names[@]}"; do
    printf '  %-6s  %s\n' "${stage_results[$i]}" "${stage_names[$i]}"
    [ "${stage_results[$i]}" = passed ] || failed=$((failed + 1))
  done
  if [ $failed -gt 0 ]; then
    echo "$failed of ${#stage_names[@]} stages failed"
    return 1
  fi
  echo "all ${#stage_names[@]} stages passed"
}
