#!/usr/bin/env bash
# own-ptys as ctest runs every test program through it: the command's own
# process number is the one /proc names (never a process namespace on
# another /proc), it runs as the user who started it, it has a devpts of its
# own or says why not, and its exit status and the signal that ended it come
# back. As root it is tried as nobody too, and in a chroot whose / is not a
# mount point, as sbuild's and pbuilder's roots are.
# Usage: own_ptys_test.sh OWN_PTYS
set -u
tmp=$(mktemp -d)
root=$(mktemp -d)
trap 'rm -rf "$tmp"; rmdir "$root"' EXIT
chmod 0755 "$tmp"
cp "$1" "$tmp/own-ptys"
own=$tmp/own-ptys
failed=0
fail() { echo "own-ptys: [$what] $*"; failed=1; }

# What the command sees of itself: its uid, whether /proc names it by the
# number it has, KESTREL_OWN_PTYS, and /dev/pts' entries.
probe='read -r me _ < /proc/self/stat
echo "uid $(id -u)"
[ "$me" = "$$" ] && echo "proc names it" || echo "proc names $me, it is $$"
echo "own ${KESTREL_OWN_PTYS:-no}"
echo "pts" $(ls /dev/pts)'

# Runs the probe through own-ptys after the words given ("setpriv ...",
# "in_chroot"), and checks what it says.
check() {
  local uid=$1 out
  shift
  out=$("$@" "$own" sh -c "$probe" 2>"$tmp/err")
  echo "$out" | grep -qx "uid $uid" || fail "ran as another user: $out"
  echo "$out" | grep -qx "proc names it" || fail "$(echo "$out" | grep proc) $(cat "$tmp/err")"
  if echo "$out" | grep -qx "own 1"; then
    # Its own instance: nothing in it but what the command opens.
    echo "$out" | grep -qx "pts ptmx" || fail "a devpts not its own: $out"
  else
    grep -q "running on the machine's own ptys (.*)" "$tmp/err" || fail "no reason given: $(cat "$tmp/err")"
  fi
}

# Runs its words in a root made of the machine's own folders, itself no
# mount point, with /proc and /dev bound in as a user binds them for a
# chroot; all in a mount namespace that goes with it.
in_chroot() {
  unshare -m --propagation private bash -c '
    root=$1 tmp=$2
    shift 2
    mount -t tmpfs tmpfs "$root" || exit 125
    mkdir -p "$root/r/usr" "$root/r/etc" "$root/r/proc" "$root/r/dev" "$root/r$tmp"
    for l in bin sbin lib lib32 lib64 libx32; do [ -L "/$l" ] && cp -P "/$l" "$root/r/$l"; done
    mount --rbind /usr "$root/r/usr" && mount --rbind /etc "$root/r/etc" &&
      mount --rbind /proc "$root/r/proc" && mount --rbind /dev "$root/r/dev" &&
      mount --bind "$tmp" "$root/r$tmp" || exit 125
    exec chroot "$root/r" sh -c "mountpoint -q / && exit 124; exec \"\$@\"" sh "$@"' \
    in_chroot "$root" "$tmp" "$@"
}

what="as $(id -u)"
check "$(id -u)"
what="exit status"
"$own" sh -c 'exit 3'
status=$?
[ $status -eq 3 ] || fail "exit 3 came back as $status"
what="signal"
"$own" sh -c 'kill -TERM $$'
status=$?
[ $status -eq 143 ] || fail "SIGTERM came back as $status"

[ "$(id -u)" -eq 0 ] || exit $failed
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
what="as nobody"
check 65534 "${as_nobody[@]}"

in_chroot true
case $? in
0)
  what="root in a chroot"
  check 0 in_chroot
  what="nobody in a chroot"
  check 65534 in_chroot "${as_nobody[@]}"
  ;;
124) what="chroot" fail "the root made is a mount point" ;;
*) echo "own-ptys: no chroot could be made here; not tried in one" ;;
esac
exit $failed
