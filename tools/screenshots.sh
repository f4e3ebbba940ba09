#!/bin/sh
# Screenshots of the main menu, the new-orders screen, the delivery
# settlement, the history notice and the printer alarm for the README,
# taken under a virtual X server against the demo order server:
#   tools/screenshots.sh [BUILD_BIN_DIR] [OUT_DIR]
# Needs xvfb, xdotool and imagemagick. There is no window manager, so windows
# get the focus with "xdotool windowfocus --sync" and have no frame.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(cd "${1:-$ROOT/build/bin}" && pwd)
OUT=${2:-$ROOT/docs}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

WORK=$(mktemp -d)
PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT

# A display number nobody else uses.
DISPLAY_NO=$((90 + $$ % 100))
while [ -e "/tmp/.X11-unix/X$DISPLAY_NO" ] || [ -e "/tmp/.X$DISPLAY_NO-lock" ]; do
    DISPLAY_NO=$((DISPLAY_NO + 1))
done
Xvfb ":$DISPLAY_NO" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS="$PIDS $!"
export DISPLAY=":$DISPLAY_NO"
export QT_QPA_PLATFORM=xcb
i=0
until xdotool getdisplaygeometry >/dev/null 2>&1; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done

# The demo folder and server, without its desk; new orders only on request.
KRV_DEMO_DIR="$WORK/desk" "$ROOT/tools/demo.sh" "$BIN" --every 3600 --no-desk >"$WORK/demo.log" 2>&1 &
PIDS="$PIDS $!"
i=0
until [ -f "$WORK/desk/KRVMini.INI" ]; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { cat "$WORK/demo.log" >&2; exit 1; }
    sleep 0.1
done

"$WORK/desk/KRVMini.EXE" >"$WORK/desk.log" 2>&1 &
DESK_PID=$!
PIDS="$PIDS $DESK_PID"

# wait_window TITLE: the id of the visible window with that title.
wait_window() {
    i=0
    while :; do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        i=$((i + 1)); [ "$i" -lt 300 ] || { echo "screenshots: no window \"$1\"" >&2; return 1; }
        sleep 0.1
    done
}

shoot() {
    xdotool windowfocus --sync "$1"
    sleep 1
    import -window "$1" "$2"
    echo "screenshots: $2"
}

MENU=$(wait_window "KRVMini  Version 233")
xdotool windowfocus --sync "$MENU"

# F2 logs in, opens the screen, prints the waiting orders and fills the list.
xdotool key F2
SCREEN=$(wait_window "Nye bestillinger")
xdotool windowfocus --sync "$SCREEN"
# The demo's waiting orders print first, at most 5 s apart; the list fills
# after the last one. Wait until the printouts have been still for 8 s.
last=""; still=0; i=0
while [ "$still" -lt 8 ] && [ "$i" -lt 120 ]; do
    now=$(cat "$WORK/desk/printer.out" 2>/dev/null | wc -c)
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
    i=$((i + 1))
    sleep 1
done
shoot "$SCREEN" "$OUT/neworders.png"

# F4 "Levert" for employee 2, whom the demo has sent out with two orders:
# the number, Enter, Enter for Yes to the name, then the settlement window.
xdotool key F4
DRIVNUM=$(wait_window "Ansatt")
xdotool windowfocus --sync "$DRIVNUM"
xdotool type 2
xdotool key Return
QUESTION=$(wait_window "KRVMini")
xdotool windowfocus --sync "$QUESTION"
xdotool key Return
BACK=$(wait_window "Leveringsoppgjør for: 2 - Ole Bråten")
sleep 2
shoot "$BACK" "$OUT/drivback.png"
# Esc asks "Vil du avbryte ?" with No the default; the Yes button's letter
# is j with the Norwegian toolkit texts and y without them.
xdotool windowfocus --sync "$BACK"
xdotool key Escape
QUESTION=$(wait_window "KRVMini")
xdotool windowfocus --sync "$QUESTION"
xdotool key j
sleep 1
if xdotool search --onlyvisible --name "^KRVMini\$" >/dev/null 2>&1; then
    xdotool key y
    sleep 1
fi

# Back in the menu, which now shows the names the login brought.
xdotool windowfocus --sync "$SCREEN" 2>/dev/null || true
xdotool key Escape
sleep 1
shoot "$MENU" "$OUT/mainmenu.png"

# F3 opens the history behind its notice, whose two sentences must show whole.
xdotool key F3
NOTICE=$(wait_window "KRVMini")
shoot "$NOTICE" "$OUT/histwarn.png"
xdotool windowfocus --sync "$NOTICE"
xdotool key Return

# The printer alarm: the desk again, now with a network printer that refuses
# every connection; a reprint (F7, then j for Yes) fails and the red line
# stays under the list once the message is answered.
kill "$DESK_PID" 2>/dev/null || true
wait "$DESK_PID" 2>/dev/null || true
sed -i 's|^LPT1=.*|LPT1=tcp://127.0.0.1:1\r|' "$WORK/desk/KRVMini.INI"
"$WORK/desk/KRVMini.EXE" >"$WORK/desk2.log" 2>&1 &
PIDS="$PIDS $!"
MENU=$(wait_window "KRVMini  Version 233")
xdotool windowfocus --sync "$MENU"
xdotool key F2
SCREEN=$(wait_window "Nye bestillinger")
xdotool windowfocus --sync "$SCREEN"
sleep 3
xdotool key Down F7
QUESTION=$(wait_window "KRVMini")
xdotool windowfocus --sync "$QUESTION"
xdotool key j y
# The refused connection comes back at once; its message goes with Return.
sleep 2
ERROR=$(wait_window "KRVMini")
xdotool windowfocus --sync "$ERROR"
xdotool key Return
sleep 1
shoot "$SCREEN" "$OUT/printeralarm.png"
