#!/usr/bin/env bash
# kestrel fed `kestrel-sim --noise` (garbage and zero bytes, over-long lines,
# cut sentences, bad checksums, other talkers among the sentences) ends
# cleanly on SIGTERM, with no sanitizer report in the ASan build, and every
# record it logged is one of the intact GPGGA sentences the sim sent.
# Usage: noise.sh [--build DIR] [--seconds N] [--seed N] [--keep]
# The feed runs 20 s, or $KESTREL_NOISE_SECONDS; 60 s or more by hand.
CASE="e2e noise"
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_options "${KESTREL_NOISE_SECONDS:-20}" "$@"
# Leaks are the leak check's business; here a report would only hide the rest.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
note "seed $SEED, ${DURATION} s"

run_feed --noise
note "ok: $(record_count) records, each an intact GPGGA of the $(wc -l <"$WORK/gga.txt") sent"
