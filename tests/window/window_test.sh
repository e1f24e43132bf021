#!/usr/bin/env bash
# The real program in a real window, under its own Xvfb, driven with xdotool:
# the caption, a screenshot of the panel, and every way out of the window.
#
#   window_test.sh KESTREL_BINARY RUN_DIR SCREENSHOT_PNG
#
# Exits 0 when every case passes, 1 when one fails, 77 when Xvfb or xdotool
# is missing (ctest reports that as skipped).
set -u

KESTREL=$(realpath "${1:?kestrel binary}")
RUN_DIR=$(realpath "${2:?folder holding the assets}")
SHOT=$(realpath -m "${3:?screenshot path}")

CAPTION='Veziviv ov IZA'
# Every wait below is on the window, the console or the program's end; these
# bounds only stop a wait that would never end, so they are generous for a
# machine under load.
START_TIMEOUT=60   # s for the window, then its first repaint, to appear
EXIT_TIMEOUT=30    # s for the program to end once told to (the loop starts 1.5 s after the repaint)

for tool in Xvfb xdotool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (Debian packages xvfb and xdotool)"
        exit 77
    fi
done
[ -x "$KESTREL" ] || { echo "FAIL: $KESTREL is not an executable"; exit 1; }
# Which SDL 1.2 the program loads here (LD_LIBRARY_PATH may put the classic
# one first): the SDL2-based layer lives in a folder of its own.
SDL_LIB=$(ldd "$KESTREL" 2>/dev/null | sed -n 's/.*libSDL-1\.2\.so\.0 => \([^ ]*\).*/\1/p')
case "$(readlink -f "$SDL_LIB")" in
*sdl12-compat*) SDL_LIB=compat ;;
*) SDL_LIB=classic ;;
esac
echo "SDL 1.2: $SDL_LIB"
for asset in navpix1.png navpix2.jpg seta.ttf; do
    [ -f "$RUN_DIR/$asset" ] || { echo "FAIL: $RUN_DIR/$asset is missing"; exit 1; }
done

XVFB_PID=
PROG_PID=
WORK=$(mktemp -d /tmp/kestrel-window-XXXXXX)
cleanup() {
    [ -n "$PROG_PID" ] && kill -KILL "$PROG_PID" 2>/dev/null
    [ -n "$XVFB_PID" ] && kill -TERM "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

# The server picks a free display number itself and writes it out once it
# takes connections: two starters scanning the same numbers could otherwise
# both take one server's socket for their own. Without -noreset it resets
# whenever its last client leaves, and a program started in that moment
# cannot open the display.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    local i n
    for i in $(seq 1 100); do
        kill -0 "$XVFB_PID" 2>/dev/null || break
        n=$(head -n 1 "$WORK/display" 2>/dev/null)
        if [ -n "$n" ] && DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1; then
            export DISPLAY=":$n"
            return 0
        fi
        sleep 0.1
    done
    kill -TERM "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=
    return 1
}
start_xvfb || { echo "FAIL: no Xvfb display could be started"; exit 1; }
echo "Xvfb on $DISPLAY"

FAILED=0
fail() {
    echo "FAIL [$CASE]: $*"
    if [ -f "$CASE_DIR/console.txt" ]; then
        echo "--- console of [$CASE] (last lines)"
        tail -n 15 "$CASE_DIR/console.txt"
        echo "---"
    fi
    FAILED=1
}

# Starts kestrel in a fresh folder with the assets and waits for its window;
# sets CASE_DIR, PROG_PID and WID. A program that shows no window fails every
# case alike, so the script stops there.
start_program() {
    CASE_DIR="$WORK/$CASE"
    mkdir -p "$CASE_DIR"
    cp "$RUN_DIR/navpix1.png" "$RUN_DIR/navpix2.jpg" "$RUN_DIR/seta.ttf" "$CASE_DIR/"
    (cd "$CASE_DIR" && exec env -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy "$KESTREL" \
        >console.txt 2>&1 </dev/null) &
    PROG_PID=$!
    WID=
    local deadline=$((SECONDS + START_TIMEOUT))
    while [ -z "$WID" ] && [ "$SECONDS" -lt "$deadline" ]; do
        if ! kill -0 "$PROG_PID" 2>/dev/null; then
            wait "$PROG_PID"
            local status=$?
            PROG_PID=
            fail "ended with status $status before its window appeared"
            exit 1
        fi
        WID=$(xdotool search --onlyvisible --name "^$CAPTION\$" 2>/dev/null | head -n 1)
        [ -n "$WID" ] || sleep 0.1
    done
    if [ -z "$WID" ]; then
        fail "no window captioned \"$CAPTION\" within ${START_TIMEOUT} s; windows on $DISPLAY:" \
            "$(xdotool search --name '' getwindowname %@ 2>&1 | head -n 5 | tr '\n' '|')"
        exit 1
    fi
    # The console says MODO WINDOWS once the first repaint is shown; what is
    # sent to the window from then on waits in its queue for the loop.
    while ! grep -q '^MODO WINDOWS$' "$CASE_DIR/console.txt" 2>/dev/null; do
        if ! kill -0 "$PROG_PID" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
            fail "no MODO WINDOWS on the console within ${START_TIMEOUT} s of the start"
            exit 1
        fi
        sleep 0.05
    done
}

# Waits for the program to end; sets STATUS (or fails and kills it on time-out).
wait_program() {
    local deadline=$((SECONDS + EXIT_TIMEOUT))
    while kill -0 "$PROG_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
    if kill -0 "$PROG_PID" 2>/dev/null; then
        kill -KILL "$PROG_PID" 2>/dev/null
        wait "$PROG_PID" 2>/dev/null
        PROG_PID=
        fail "still running ${EXIT_TIMEOUT} s after $1"
        return 1
    fi
    wait "$PROG_PID"
    STATUS=$?
    PROG_PID=
    return 0
}

expect_status_0() {
    wait_program "$1" || return 1
    [ "$STATUS" -eq 0 ] || { fail "$1 gave status $STATUS, not 0"; return 1; }
    echo "ok   [$CASE] $1: status 0"
}

# Lines of the console that report something wrong. The default port does not
# exist here, so its own messages are expected and left out.
console_errors() {
    grep -v -e '^PUERTO NO EXISTE !! $' -e '^Error leyendo Bytes 0 $' "$CASE_DIR/console.txt" |
        grep -i -e 'error' -e 'sanitizer' -e 'segmentation' -e 'abort' -e 'fatal'
}

# Keys go to the window under the pointer when no window manager runs.
point_into_window() { xdotool mousemove --window "$WID" 300 200; }

# Each case runs on a program that start_program has just brought up.
case_caption() {
    local name geometry pixel
    name=$(xdotool getwindowname "$WID")
    [ "$name" = "$CAPTION" ] || fail "caption is \"$name\""
    geometry=$(xdotool getwindowgeometry "$WID" | sed -n 's/.*Geometry: //p')
    [ "$geometry" = "640x480" ] || fail "window is $geometry, not 640x480"
    # The desktop icon on the window: 48 x 48, the lens green in its middle.
    # Classic SDL 1.2 gives it as the icon pixmap and mask of WM_HINTS, which
    # holds no size or pixels to read back; the SDL2-based layer as _NET_WM_ICON.
    if command -v xprop >/dev/null 2>&1 && [ "$SDL_LIB" = classic ]; then
        if xprop -id "$WID" WM_HINTS 2>/dev/null | grep -q 'bitmap id # to use for icon' &&
            xprop -id "$WID" WM_HINTS 2>/dev/null | grep -q 'bitmap id # of mask for icon'; then
            echo "ok   [$CASE] the window has an icon and its mask (classic SDL)"
        else
            fail "the window has no icon pixmap in WM_HINTS (classic SDL)"
        fi
    elif command -v xprop >/dev/null 2>&1; then
        local icon centre
        icon=$(xprop -id "$WID" -notype 32c _NET_WM_ICON 2>/dev/null | tr -d ' ')
        case "$icon" in
        _NET_WM_ICON=48,48,*) ;;
        *) fail "the window has no 48 x 48 icon: ${icon:0:80}" ;;
        esac
        # Pixel (23, 23), ARGB: opaque, more green than red or blue.
        centre=$(echo "$icon" | cut -d= -f2 | cut -d, -f$((3 + 23 * 48 + 23)))
        [[ "$centre" =~ ^[0-9]+$ ]] || centre=
        if [ -n "$centre" ] && [ $(((centre >> 24) & 255)) -eq 255 ] &&
            [ $(((centre >> 8) & 255)) -gt $(((centre >> 16) & 255)) ] &&
            [ $(((centre >> 8) & 255)) -gt $((centre & 255)) ]; then
            echo "ok   [$CASE] the window shows the 48 x 48 icon"
        else
            fail "the icon's middle pixel is ${centre:-missing}, not the green lens"
        fi
    fi
    mkdir -p "$(dirname "$SHOT")"
    # The repaint is shown by now, but the X server may draw it a little
    # later under load: look again until the panel is there, within the bound.
    local deadline=$((SECONDS + START_TIMEOUT))
    pixel=
    while :; do
        rm -f "$SHOT"
        if command -v xwd >/dev/null 2>&1; then
            xwd -id "$WID" -silent | /usr/bin/convert xwd:- "png:$SHOT"
        else
            /usr/bin/import -window "$WID" "png:$SHOT" # xwd comes with x11-apps
        fi
        # Inside the HORA box, right of its name: white only if the panel was painted.
        [ -s "$SHOT" ] && pixel=$(/usr/bin/convert "$SHOT" -format '%[pixel:p{296,182}]' info:)
        case "$pixel" in
        white | 'srgb(255,255,255)' | 'rgb(255,255,255)') break ;;
        esac
        [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.2
    done
    if [ ! -s "$SHOT" ]; then
        fail "no screenshot taken"
    elif [ "$pixel" = white ] || [ "$pixel" = 'srgb(255,255,255)' ] || [ "$pixel" = 'rgb(255,255,255)' ]; then
        echo "ok   [$CASE] \"$CAPTION\", $geometry, screenshot in $SHOT"
    else
        fail "the HORA box shows $pixel, not white"
    fi
    kill -TERM "$PROG_PID"
    wait_program "SIGTERM"
}

# Held down until the program has ended, however late its loop starts.
case_escape_held() {
    point_into_window
    xdotool keydown Escape
    expect_status_0 "Escape held"
    xdotool keyup Escape
}

case_escape_tap() {
    point_into_window
    xdotool key Escape
    expect_status_0 "a quick Escape"
}

case_exit_click() {
    xdotool mousemove --window "$WID" 50 440 click 1
    expect_status_0 "a click inside EXIT"
}

case_sigterm() {
    local errors
    kill -TERM "$PROG_PID"
    expect_status_0 "SIGTERM" || return
    errors=$(console_errors)
    [ -z "$errors" ] || fail "the console reports: $errors"
    grep -q '^MODO WINDOWS$' "$CASE_DIR/console.txt" || fail "the console lacks MODO WINDOWS"
}

# Takes a picture of the window into $1.
shoot() {
    if command -v xwd >/dev/null 2>&1; then
        xwd -id "$WID" -silent | /usr/bin/convert xwd:- "png:$1"
    else
        /usr/bin/import -window "$WID" "png:$1"
    fi
}

# Another window over the panel and away again: with no receiver nothing is
# painted meanwhile, so only the expose can bring the panel back.
case_expose() {
    local geometry cover diff deadline
    # The loop handles events once the start-up pause is over; with no
    # receiver each of its cycles says so on the console.
    deadline=$((SECONDS + START_TIMEOUT))
    while ! grep -q '^Error leyendo Bytes 0 $' "$CASE_DIR/console.txt" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || { fail "the loop did not start within ${START_TIMEOUT} s"; break; }
        sleep 0.05
    done
    shoot "$CASE_DIR/before.png"
    geometry=$(xdotool getwindowgeometry "$WID" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/+\1+\2/p')
    xlogo -geometry "640x480$geometry" &
    cover=$!
    local i
    for i in $(seq 1 50); do
        xdotool search --onlyvisible --class xlogo >/dev/null 2>&1 && break
        sleep 0.1
    done
    sleep 0.5
    kill -TERM "$cover"
    wait "$cover" 2>/dev/null
    # The repaint comes with a cycle of the loop, later under load: look
    # again until the panel is back, within the bound.
    deadline=$((SECONDS + START_TIMEOUT))
    while :; do
        shoot "$CASE_DIR/after.png"
        diff=$(/usr/bin/compare -metric AE "$CASE_DIR/before.png" "$CASE_DIR/after.png" null: 2>&1)
        [ "$diff" = "0" ] || [ "$SECONDS" -ge "$deadline" ] || { sleep 0.1; continue; }
        break
    done
    if [ "$diff" = "0" ]; then
        echo "ok   [$CASE] the panel is back after a window covered it"
    else
        fail "$diff pixels differ from before the window was covered"
    fi
    kill -TERM "$PROG_PID"
    wait_program "SIGTERM"
}

CASES="caption escape_held escape_tap exit_click sigterm"
command -v xlogo >/dev/null 2>&1 && CASES="$CASES expose" || echo "skip [expose]: no xlogo (x11-apps)"
for CASE in $CASES; do
    start_program
    "case_$CASE"
done

[ "$FAILED" -eq 0 ] && echo "PASS" || echo "FAILED"
exit "$FAILED"
