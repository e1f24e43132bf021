#!/usr/bin/env bash
# cmake --install into a scratch prefix, then the launcher as users run it:
# a data folder that does not exist yet, a relative port beside a simulator,
# a read-only data folder, a menu start with one receiver plugged in, and
# environments without a usable data folder.
# Usage: install_test.sh BUILD_DIR VERSION
set -u
build=$1
version=$2
tmp=$(mktemp -d)
chmod 0755 "$tmp"
pid=
sim=
# The read-only folder below would keep an ordinary user's rm out of it.
trap '[ -n "$pid" ] && kill -KILL $pid 2>/dev/null; [ -n "$sim" ] && kill -TERM $sim 2>/dev/null; chmod -R u+rwx "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "install: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null || fail "cmake --install failed"
for f in bin/kestrel bin/kestrel-sim bin/kestrel-gpx bin/kestrel-survey libexec/kestrel/kestrel \
         share/kestrel/navpix1.png share/kestrel/navpix2.jpg share/kestrel/seta.ttf; do
  [ -e "$tmp/prefix/$f" ] || fail "$f is not installed"
done

# The tree may be moved after installing; the launcher finds its own.
mv "$tmp/prefix" "$tmp/moved"
kestrel=$tmp/moved/bin/kestrel
export SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
# No receiver of this machine's own may choose the port for the menu case.
export KESTREL_SERIAL_BY_ID=$tmp/by-id
mkdir -p "$KESTREL_SERIAL_BY_ID"

# monitor CONSOLE PATTERN CMD...: runs CMD until PATTERN shows on its console
# (10 s at most), then ends it with SIGTERM and wants status 0.
monitor() {
  local console=$1 pattern=$2
  shift 2
  "$@" >"$console" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    grep -q -- "$pattern" "$console" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  grep -q -- "$pattern" "$console" || fail "no '$pattern' from $*: $(head -c 600 "$console")"
  kill -TERM $pid
  wait $pid
  local status=$?
  pid=
  [ $status -eq 0 ] || fail "status $status on SIGTERM from $*"
}

# start_sim DIR: a simulated receiver linked as DIR/gps.
start_sim() {
  "$tmp/moved/bin/kestrel-sim" --link "$1/gps" >"$tmp/sim.txt" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -L "$1/gps" ] && break; sleep 0.05; done
  [ -L "$1/gps" ] || fail "the simulator made no link: $(cat "$tmp/sim.txt")"
}
stop_sim() { kill -TERM $sim; wait $sim; sim=; }

# --- A first start: the data folder is made and the assets linked in.
export XDG_DATA_HOME="$tmp/data"
data=$XDG_DATA_HOME/kestrel
mkdir -p "$data"
# A font of the user's own stands.
cp "$tmp/moved/share/kestrel/seta.ttf" "$data/seta.ttf"
monitor "$tmp/console.txt" "MODO WINDOWS" "$kestrel" "$tmp/no-such-port"
[ "$(head -n 1 "$tmp/console.txt")" = kestrel ] || fail "argv[0] is not kestrel: $(head -n 1 "$tmp/console.txt")"
[ -L "$data/seta.ttf" ] && fail "the user's own seta.ttf was replaced"
for f in navpix1.png navpix2.jpg; do
  [ "$(readlink -f "$data/$f")" = "$tmp/moved/share/kestrel/$f" ] || fail "$f is not linked in"
done
grep -q '^FECHA ' "$data/gpsreg.txt" || fail "no log header in the data folder"

# --- A relative port is the one beside the user, not one in the data folder.
mkdir -p "$tmp/work"
start_sim "$tmp/work"
cd "$tmp/work"
KESTREL_RECORD=gps.nmea monitor "$tmp/relative.txt" "'N " "$kestrel" gps
stop_sim
grep -qx "Monitorizar GPS $tmp/work/gps" "$tmp/relative.txt" ||
  fail "the relative port was not made absolute: $(cat "$tmp/relative.txt")"
grep -q "PUERTO NO EXISTE" "$tmp/relative.txt" && fail "the relative port was not found"
grep -Eq "^[0-9]{2}:[0-9]{2}:[0-9]{2}  47 17\.[0-9]+'N 008 33\.[0-9]+'E$" "$data/gpsreg.txt" ||
  fail "no fix of the relative port in the log: $(tail -n 3 "$data/gpsreg.txt")"
# So is a relative recording.
grep -q '^\$GPGGA,' "$tmp/work/gps.nmea" || fail "no recording beside the user"
[ -e "$data/gps.nmea" ] && fail "the relative recording went to the data folder"

# COMn and network names are passed on as given.
for port in COM7 com2 udp://:10110; do
  monitor "$tmp/name.txt" "MODO WINDOWS" "$kestrel" "$port"
  grep -qx "Monitorizar GPS $port" "$tmp/name.txt" || fail "$port was changed: $(cat "$tmp/name.txt")"
done

# --- A read-only data folder whose links are right starts all the same. Root
# writes anywhere, so root has the user nobody run it, and an ordinary user
# runs it as themselves; the log file itself stays writable, and its new
# header shows the monitor got that far.
ro=$tmp/ro
mkdir -p "$ro/kestrel"
for f in navpix1.png navpix2.jpg seta.ttf; do ln -s "$tmp/moved/share/kestrel/$f" "$ro/kestrel/$f"; done
: >"$ro/kestrel/gpsreg.txt"
chmod 0666 "$ro/kestrel/gpsreg.txt"
chmod 0555 "$ro/kestrel"
as_other=()
[ "$(id -u)" -eq 0 ] && as_other=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
monitor "$tmp/ro.txt" "MODO WINDOWS" \
  "${as_other[@]}" env XDG_DATA_HOME="$ro" "$kestrel" "$tmp/no-such-port"
grep -q '^FECHA ' "$ro/kestrel/gpsreg.txt" || fail "no log header in the read-only folder's log"
grep -qi "denied\|read-only" "$tmp/ro.txt" && fail "the launcher wrote into the read-only folder: $(cat "$tmp/ro.txt")"

# --- From the menu: no argument, one receiver under by-id is the port; with
# two the monitor's default stands.
start_sim "$tmp/work"
ln -s "$tmp/work/gps" "$KESTREL_SERIAL_BY_ID/usb-Kestrel_Sim-if00-port0"
monitor "$tmp/menu.txt" "'N " "$kestrel"
grep -qx "Monitorizar GPS $KESTREL_SERIAL_BY_ID/usb-Kestrel_Sim-if00-port0" "$tmp/menu.txt" ||
  fail "the one receiver was not chosen: $(cat "$tmp/menu.txt")"
ln -s "$tmp/work/gps" "$KESTREL_SERIAL_BY_ID/usb-Other-if00-port0"
monitor "$tmp/menu2.txt" "MODO WINDOWS" "$kestrel"
stop_sim
grep -qx "Monitorizar GPS COM4" "$tmp/menu2.txt" || fail "with two receivers the default went: $(cat "$tmp/menu2.txt")"

# --- No usable data folder: neither variable set is said and ends it; a
# relative XDG_DATA_HOME is ignored in favour of HOME.
out=$(env -u HOME -u XDG_DATA_HOME "$kestrel" 2>&1)
status=$?
[ $status -eq 1 ] || fail "status $status with neither XDG_DATA_HOME nor HOME"
[ "$out" = "kestrel: neither XDG_DATA_HOME nor HOME is set, so there is no folder for gpsreg.txt" ] ||
  fail "with neither variable: $out"
out=$(env -u HOME XDG_DATA_HOME=rel "$kestrel" 2>&1)
[ $? -eq 1 ] || fail "a relative XDG_DATA_HOME without HOME was used: $out"
[ -e "$tmp/work/rel" ] && fail "a relative XDG_DATA_HOME made a folder"
monitor "$tmp/home.txt" "MODO WINDOWS" sh -c 'umask 022; exec "$@"' sh env HOME="$tmp/home" XDG_DATA_HOME=rel "$kestrel" /no/port
[ -e "$tmp/work/rel" ] && fail "a relative XDG_DATA_HOME was used"
grep -q '^FECHA ' "$tmp/home/.local/share/kestrel/gpsreg.txt" || fail "HOME was not used for a relative XDG_DATA_HOME"
# The folder the launcher made and the log in it are the user's alone,
# whatever the umask.
[ "$(stat -c %a "$tmp/home/.local/share/kestrel")" = 700 ] ||
  fail "the data folder it made is $(stat -c %a "$tmp/home/.local/share/kestrel"), not 700"
[ "$(stat -c %a "$tmp/home/.local/share/kestrel/gpsreg.txt")" = 600 ] ||
  fail "the log it made is $(stat -c %a "$tmp/home/.local/share/kestrel/gpsreg.txt"), not 600"

# --- --help, -h and --version answer without starting the monitor (which
# would print its argv[0] first) and without a data folder.
for opt in --help -h --version; do
  out=$(env -u HOME -u XDG_DATA_HOME "$kestrel" $opt 2>&1)
  status=$?
  [ $status -eq 0 ] || fail "status $status for $opt"
  case $opt in
    --version) [ "$out" = "kestrel $version" ] || fail "--version said: $out" ;;
    *) [[ $out == "Usage: kestrel [PORT]"* ]] || fail "$opt said: $out" ;;
  esac
done
echo "install: ok"
