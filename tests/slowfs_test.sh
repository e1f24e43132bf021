#!/usr/bin/env bash
# slowfs, the slow disk of the tests and benchmarks: it mounts, passes bytes
# through unchanged both ways, holds an fdatasync for at least the time it
# was given, and SIGTERM unmounts it and ends it with status 0. Skips (77)
# where FUSE cannot mount: no /dev/fuse, not root.
# Usage: slowfs_test.sh SLOWFS
set -u
slowfs=$1
[ -c /dev/fuse ] || { echo "slowfs: skipped: /dev/fuse is missing"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "slowfs: skipped: mounting needs root"; exit 77; }
py=/usr/bin/python3
[ -x "$py" ] || py=python3

tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  mountpoint -q "$tmp/mnt" && umount "$tmp/mnt"
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir "$tmp/src" "$tmp/mnt"
failed=0
fail() { echo "slowfs: $*"; failed=1; }

"$slowfs" --sync-ms 300 "$tmp/src" "$tmp/mnt" 2>"$tmp/err" &
pid=$!
for _ in $(seq 100); do
  mountpoint -q "$tmp/mnt" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! mountpoint -q "$tmp/mnt"; then
  if grep -q "fuse: device not found\|Operation not permitted\|fusermount" "$tmp/err"; then
    echo "slowfs: skipped: FUSE cannot mount here: $(head -1 "$tmp/err")"; exit 77
  fi
  echo "slowfs: did not mount: $(cat "$tmp/err")"; exit 1
fi

# Bytes through: every byte value, appended in two writes, and read back
# both under the mount and in the source.
head -c 4096 /dev/urandom >"$tmp/bytes"
{ printf '\0\1\2\r\n\377'; cat "$tmp/bytes"; } >"$tmp/want"
printf '\0\1\2\r\n\377' >"$tmp/mnt/file"
cat "$tmp/bytes" >>"$tmp/mnt/file"
cmp -s "$tmp/want" "$tmp/src/file" || fail "the source does not hold what was written under the mount"
cmp -s "$tmp/want" "$tmp/mnt/file" || fail "reading under the mount does not give what was written"
printf 'from the source\n' >"$tmp/src/other"
[ "$(cat "$tmp/mnt/other")" = "from the source" ] || fail "a file written in the source does not show under the mount"
mkdir "$tmp/mnt/d" && mv "$tmp/mnt/other" "$tmp/mnt/d/moved" && [ -f "$tmp/src/d/moved" ] \
  || fail "mkdir and rename do not reach the source"

# The sync: at least 300 ms (no upper bound: the machine may be busy), and
# the data reaches the source.
took=$("$py" - "$tmp/mnt/file" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
os.write(fd, b"synced\n")
t = time.monotonic()
os.fdatasync(fd)
print(int((time.monotonic() - t) * 1000))
os.close(fd)
PY
)
[ -n "$took" ] && [ "$took" -ge 300 ] || fail "fdatasync took ${took:-?} ms, under the 300 ms asked for"
[ "$(tail -c 7 "$tmp/src/file")" = "synced" ] || fail "the synced line is not in the source"

kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "SIGTERM ended it with status $rc, not 0"
mountpoint -q "$tmp/mnt" && fail "still mounted after SIGTERM"
[ -f "$tmp/src/file" ] || fail "the source lost its file on unmount"

# Bad arguments get a usage message, not a mount.
"$slowfs" --sync-ms many "$tmp/src" "$tmp/mnt" 2>"$tmp/err"
[ $? -eq 2 ] && grep -q "milliseconds" "$tmp/err" || fail "a bad --sync-ms was not refused with status 2"
exit $failed
