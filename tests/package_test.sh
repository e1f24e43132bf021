#!/usr/bin/env bash
# The Debian package: built with CPack, checked by lintian and
# desktop-file-validate, unpacked into a scratch root and run from there on a
# simulated receiver. Usage: package_test.sh BUILD_DIR VERSION
# Exits 77 (skipped) when the Debian packaging tools are missing.
set -u
build=$1
version=$2
for tool in dpkg-deb dpkg-shlibdeps lintian desktop-file-validate; do
  if ! command -v $tool >/dev/null 2>&1; then
    echo "package: skipped, $tool is missing (tools/install-deps installs dpkg-dev, lintian, desktop-file-utils)"
    exit 77
  fi
done
tmp=$(mktemp -d)
pid=
sim=
trap '[ -n "$pid" ] && kill -KILL $pid 2>/dev/null; [ -n "$sim" ] && kill -TERM $sim 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "package: $*"; exit 1; }
# lintian leaves a temporary file of its own behind in TMPDIR on every run:
# the tools' temporary files go with this test's scratch folder.
export TMPDIR=$tmp/scratch
mkdir -p "$TMPDIR"

# Built into a folder of its own, so the test leaves build/'s package alone.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.txt" 2>&1 ||
  fail "cpack failed: $(tail -n 20 "$tmp/cpack.txt")"
deb=$tmp/pkg/kestrel_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$tmp/pkg")"

# Depends is worked out from the binaries, so it names the SDL libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsdl1.2debian libsdl-image1.2 libsdl-ttf2.0-0; do
  [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "Depends lacks $lib: $depends"
done
# The monitor plays no sound: no sound library, which on Debian brings SDL2,
# a synthesizer and its sound font with it.
[[ "$depends" != *mixer* ]] || fail "Depends names a sound library: $depends"
# The font seta.ttf is, from its own package.
[[ ", $depends," == *", fonts-dejavu-extra"[\ ,]* ]] || fail "Depends lacks fonts-dejavu-extra: $depends"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description"

# Errors and warnings fail; the informational tags are listed in the log.
lintian --info "$deb" >"$tmp/lintian.txt" 2>&1
grep -v "running with root privileges" "$tmp/lintian.txt"
grep -Eq '^[EW]: ' "$tmp/lintian.txt" && fail "lintian reports errors or warnings"
# Nor any of the informational tags of a font carried along or of binaries
# built without Debian's hardening flags.
lintian -I "$deb" >"$tmp/lintian-info.txt" 2>&1
tags=$(grep -E '^I: .*(font-|hardening-)' "$tmp/lintian-info.txt")
[ -z "$tags" ] || fail "lintian: $tags"

root=$tmp/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
desktop-file-validate "$root/usr/share/applications/kestrel.desktop" || fail "the desktop entry is not valid"
# The icon at three sizes, each a PNG of its size, and scalable.
for size in 48 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/kestrel.png
  [ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "the $size px icon is no PNG"
  dims=$(od -An -tu1 -j16 -N8 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "the $size px icon is $dims"
done
svg=$root/usr/share/icons/hicolor/scalable/apps/kestrel.svg
if command -v xmllint >/dev/null 2>&1; then
  xmllint --noout "$svg" || fail "the scalable icon is not well-formed"
else
  grep -q '<svg ' "$svg" || fail "the scalable icon is no SVG"
fi
# seta.ttf is the font package's file, linked as Debian wants within /usr.
[ "$(readlink "$root/usr/share/kestrel/seta.ttf")" = ../fonts/truetype/dejavu/DejaVuSansCondensed.ttf ] ||
  fail "seta.ttf is not a link to the DejaVu font: $(ls -l "$root/usr/share/kestrel/seta.ttf")"
# The unpacked root stands for an installed system: the dependency's font is there.
mkdir -p "$root/usr/share/fonts/truetype/dejavu"
ln -s /usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf "$root/usr/share/fonts/truetype/dejavu/"
[ "$(zcat "$root/usr/share/doc/kestrel/changelog.gz" | head -n 1 | sed 's/.*(\(.*\)).*/\1/')" = "$version" ] ||
  fail "the changelog's last entry is not version $version"
for page in kestrel kestrel-sim kestrel-gpx kestrel-survey; do
  f=$root/usr/share/man/man1/$page.1.gz
  gzip -t "$f" || fail "$page.1.gz is no gzip file"
  warnings=$(MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page(1) has troff warnings: $warnings"
done

# Everything `cmake --install` installs is in the package, in the same place.
cmake --install "$build" --prefix "$tmp/inst" >/dev/null || fail "cmake --install failed"
(cd "$tmp/inst" && find . ! -type d | sort) >"$tmp/installed.txt"
(cd "$root/usr" && find . ! -type d ! -path './share/fonts/*' | sort) >"$tmp/packaged.txt"
diff "$tmp/installed.txt" "$tmp/packaged.txt" >"$tmp/diff.txt" || fail "package and install differ: $(cat "$tmp/diff.txt")"

bin=$root/usr/bin
out=$("$bin/kestrel" --help) || fail "kestrel --help failed"
[[ $out == "Usage: kestrel [PORT]"* ]] || fail "kestrel --help said: $out"
out=$("$bin/kestrel-gpx" --help) || fail "kestrel-gpx --help failed"
[[ $out == "usage: kestrel-gpx [FILE]"* ]] || fail "kestrel-gpx --help said: $out"
out=$("$bin/kestrel-survey" --help) || fail "kestrel-survey --help failed"
[[ $out == "usage: kestrel-survey [OPTION]... [FILE]"* ]] || fail "kestrel-survey --help said: $out"
for prog in kestrel kestrel-sim kestrel-gpx kestrel-survey; do
  out=$("$bin/$prog" --version) || fail "$prog --version failed"
  [ "$out" = "$prog $version" ] || fail "$prog --version said: $out"
done

# The unpacked launcher on the unpacked simulator, until a fix is logged.
export XDG_DATA_HOME=$tmp/data SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
"$bin/kestrel-sim" --link "$tmp/gps" >"$tmp/sim.txt" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -L "$tmp/gps" ] && break; sleep 0.05; done
[ -L "$tmp/gps" ] || fail "the simulator made no link: $(cat "$tmp/sim.txt")"
log=$XDG_DATA_HOME/kestrel/gpsreg.txt
record="^[0-9]{2}:[0-9]{2}:[0-9]{2}  47 17\.[0-9]+'N 008 33\.[0-9]+'E$"
"$bin/kestrel" "$tmp/gps" >"$tmp/console.txt" 2>&1 &
pid=$!
for _ in $(seq 200); do
  grep -Eq "$record" "$log" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
done
grep -Eq "$record" "$log" 2>/dev/null || fail "no fix logged: $(head -c 600 "$tmp/console.txt")"
kill -TERM $pid
wait $pid
status=$?
pid=
kill -TERM $sim
wait $sim
sim=
[ $status -eq 0 ] || fail "the monitor ended with status $status on SIGTERM"
grep -q '^FECHA ' "$log" || fail "no header in the log"
for f in navpix1.png navpix2.jpg seta.ttf; do
  [ "$(readlink "$XDG_DATA_HOME/kestrel/$f")" = "$root/usr/share/kestrel/$f" ] || fail "$f is not linked to the package's"
done
"$bin/kestrel-gpx" "$log" >"$tmp/track.gpx" 2>/dev/null || fail "kestrel-gpx failed on the log"
grep -q '<trkpt lat="47\.28' "$tmp/track.gpx" || fail "no point in the GPX: $(head -c 600 "$tmp/track.gpx")"
"$bin/kestrel-survey" --svg "$tmp/survey.svg" "$log" >"$tmp/survey.txt" 2>&1 ||
  fail "kestrel-survey failed on the log: $(cat "$tmp/survey.txt")"
grep -q '^mean        47\.28' "$tmp/survey.txt" || fail "kestrel-survey said: $(cat "$tmp/survey.txt")"
grep -q '<svg ' "$tmp/survey.svg" || fail "kestrel-survey drew no picture"
echo "package: ok"
