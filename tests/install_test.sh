#!/usr/bin/env bash
# cmake --install into a scratch prefix, then the launcher run by a user
# whose data folder does not exist yet. Usage: install_test.sh BUILD_DIR
set -u
build=$1
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -KILL $pid 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "install: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install failed"
for f in bin/kestrel bin/kestrel-sim bin/kestrel-gpx libexec/kestrel/kestrel \
         share/kestrel/navpix1.png share/kestrel/navpix2.jpg share/kestrel/seta.ttf; do
  [ -e "$tmp/prefix/$f" ] || fail "$f is not installed"
done

# The tree may be moved after installing; the launcher finds its own.
mv "$tmp/prefix" "$tmp/moved"
export XDG_DATA_HOME="$tmp/data" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
mkdir -p "$XDG_DATA_HOME/kestrel"
# A font of the user's own stands.
cp "$tmp/moved/share/kestrel/seta.ttf" "$XDG_DATA_HOME/kestrel/seta.ttf"
"$tmp/moved/bin/kestrel" "$tmp/no-such-port" >"$tmp/console.txt" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "MODO WINDOWS" "$tmp/console.txt" && break; sleep 0.05; done
grep -q "MODO WINDOWS" "$tmp/console.txt" || fail "the monitor did not come up: $(cat "$tmp/console.txt")"
kill -TERM $pid
wait $pid
status=$?
pid=
[ $status -eq 0 ] || fail "status $status on SIGTERM"
[ "$(head -n 1 "$tmp/console.txt")" = kestrel ] || fail "argv[0] is not kestrel: $(head -n 1 "$tmp/console.txt")"
[ -L "$XDG_DATA_HOME/kestrel/seta.ttf" ] && fail "the user's own seta.ttf was replaced"
for f in navpix1.png navpix2.jpg; do
  [ "$(readlink -f "$XDG_DATA_HOME/kestrel/$f")" = "$tmp/moved/share/kestrel/$f" ] || fail "$f is not linked in"
done
grep -q '^FECHA ' "$XDG_DATA_HOME/kestrel/gpsreg.txt" || fail "no log header in the data folder"
echo "install: ok"
