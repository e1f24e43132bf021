#!/usr/bin/env bash
# Leaks: kestrel from the sanitizer build runs 10 s on a 1 Hz simulator feed
# (with noise) under LeakSanitizer, then SIGTERM; any leak that is the
# program's fails.
# Full stacks (the slow unwinder) reach through the libraries' own frames
# back to kestrel's, so lsan.supp can name exactly what the libraries keep
# for themselves; a leak made in kestrel's code, or a library object that
# kestrel forgets to free, still shows.
# Usage: leaks.sh [--build DIR] [--seconds N] [--seed N] [--keep]
CASE="e2e leaks"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_options 10 "$@"
{ ldd "$KESTREL" 2>/dev/null | grep -q libasan || nm "$KESTREL" 2>/dev/null | grep -q __asan_init; } ||
    fail "$KESTREL has no LeakSanitizer in it; give the sanitizer build (-DKESTREL_SANITIZE=ON)"
# Over ./test's detect_leaks=0, which spares every other test SDL's leftovers.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40"
export LSAN_OPTIONS="suppressions=$E2E_DIR/lsan.supp:print_suppressions=1"
note "seed $SEED, ${DURATION} s"

# With noise, so that the dropping and skipping paths run as well.
start_sim --noise
start_kestrel
feed_for "$DURATION"
stop_kestrel
stop_sim

if grep -q 'ERROR: LeakSanitizer' "$WORK/console.txt"; then
    fail "kestrel leaks (status $KSTATUS):
$(sed -n '/ERROR: LeakSanitizer/,/^SUMMARY/p' "$WORK/console.txt" | grep -vE '^\s*$' | head -n 80)"
fi
check_clean_end
# The check runs at exit; SDL always keeps its display surface for itself,
# so a used suppression is the sign the check ran at all.
grep -q 'Suppressions used:' "$WORK/console.txt" ||
    fail "LeakSanitizer left no sign of having checked at exit (no suppression used, not even SDL's display surface)"
note "ok: no leak of kestrel's own; suppressed as the libraries':
$(sed -n '/Suppressions used:/,$p' "$WORK/console.txt" | grep -E '^ +[0-9]+ +[0-9]+ ')"
