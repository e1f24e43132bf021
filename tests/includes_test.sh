#!/usr/bin/env bash
# tools/includes --check: the tree keeps its layout, and a small tree of its
# own shows that an include across the layout, or two modules including each
# other, fails the check. Usage: includes_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?source dir}
fail() { echo "includes: $*"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

out=$("$src/tools/includes" --check 2>&1) || fail "the tree crosses its own layout: $out"

# low/ may include nothing of the program, high/ may include low/.
mkdir -p "$tmp/tools" "$tmp/docs" "$tmp/low" "$tmp/high"
cp "$src/tools/includes" "$tmp/tools/"
printf '%s\n' '# Layout' '```layout' 'low:' 'high: low' '```' >"$tmp/docs/hacking.md"
printf '#pragma once\n' >"$tmp/low/a.h"
printf '#include "a.h"\n' >"$tmp/low/a.cpp"
printf '#pragma once\n#include "a.h"\n' >"$tmp/high/b.h"
printf '#include "b.h"\n#include <stdio.h>\n#include "SDL.h"\n' >"$tmp/high/b.cpp"
check() { (cd "$tmp" && git add -A >/dev/null && tools/includes --check 2>&1); }
git -C "$tmp" init -q || fail "git init"

out=$(check) || fail "a tree within its layout failed: $out"

printf '#include "a.h"\n#include "b.h"\n' >"$tmp/low/a.cpp"
out=$(check) && fail "low/ including high/ passed"
echo "$out" | grep -q '^low/a.cpp includes high/b.h' || fail "the crossing include is not named: $out"

printf '#include "a.h"\n' >"$tmp/low/a.cpp"
printf '#pragma once\n#include "d.h"\n' >"$tmp/low/c.h"
printf '#pragma once\n#include "c.h"\n' >"$tmp/low/d.h"
out=$(check) && fail "two headers of one folder including each other passed"
echo "$out" | grep -q 'low/c' || fail "the loop is not named: $out"
echo "includes: ok"
