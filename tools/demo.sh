#!/bin/sh
# Try the desk against a local order server with demo data:
#   tools/demo.sh BUILD_BIN_DIR [--every SECONDS] [--no-desk] [--printer tcp]
# Starts krvserver on a free local port, writes demo-desk/ beside the sources
# with the program, HVLK.000 (company 1001, department 1, password DEMO), a
# KRVMini.INI pointing at the server and printing to a file, and the demo
# chain's update key, then runs the desk with demo-desk/ as its working
# folder, as a branch runs it. The server stops when the desk ends. With
# --no-desk it only prepares the folder and serves until interrupted (for
# screenshots and scripts). With --printer tcp the desk prints to a fake
# network receipt printer on loopback (tools/demoprinter.py), which writes
# what it receives to the same printer.out.
set -eu

[ $# -ge 1 ] || { echo "usage: $0 BUILD_BIN_DIR [--every SECONDS] [--no-desk] [--printer tcp]" >&2; exit 2; }
BIN=$(cd "$1" && pwd)
shift
EVERY=60
RUN_DESK=1
PRINTER=file
while [ $# -gt 0 ]; do
    case "$1" in
    --every) EVERY=$2; shift 2 ;;
    --no-desk) RUN_DESK=0; shift ;;
    --printer)
        case "${2:-}" in file | tcp) PRINTER=$2 ;; *) echo "demo: --printer file|tcp" >&2; exit 2 ;; esac
        shift 2 ;;
    *) echo "demo: unknown option $1" >&2; exit 2 ;;
    esac
done

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO=${KRV_DEMO_DIR:-$ROOT/demo-desk}
SERVER="$BIN/krvserver"
DESK="$BIN/KRVMini.EXE"
for f in "$SERVER" "$DESK"; do
    [ -x "$f" ] || { echo "demo: $f is missing; build first (./krv build)" >&2; exit 1; }
done

mkdir -p "$DEMO"
DEMO=$(cd "$DEMO" && pwd -P)
# A fresh database each time, so the demo starts with orders waiting.
rm -f "$DEMO/demo.db" "$DEMO/KRVMINI.LOC" "$DEMO/KRVMini.001" "$DEMO/printer.out"
"$SERVER" seed-demo --db "$DEMO/demo.db" >"$DEMO/server.log" 2>&1

"$SERVER" serve --db "$DEMO/demo.db" --listen 127.0.0.1:0 --demo-every "$EVERY" \
    >>"$DEMO/server.log" 2>&1 &
SERVER_PID=$!
# True while a program started from the demo's folder runs (the desk, or
# krvbat during an update).
demo_running() {
    for p in /proc/[0-9]*; do
        case "$(readlink "$p/exe" 2>/dev/null)" in "$DEMO"/*) return 0 ;; esac
    done
    return 1
}
PRINTER_PID=""
stop_server() {
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    if [ -n "$PRINTER_PID" ]; then
        kill "$PRINTER_PID" 2>/dev/null || true
        wait "$PRINTER_PID" 2>/dev/null || true
    fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# The server names its port once it listens.
ADDR=""
tries=0
while [ -z "$ADDR" ]; do
    ADDR=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$DEMO/server.log" | head -n 1)
    [ -n "$ADDR" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$DEMO/server.log" >&2; exit 1; }
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "demo: the server did not start" >&2; exit 1; }
    sleep 0.1
done

LPT1="$DEMO/printer.out"
if [ "$PRINTER" = tcp ]; then
    /usr/bin/python3 "$ROOT/tools/demoprinter.py" "$DEMO/printer.out" >"$DEMO/printer.log" 2>&1 &
    PRINTER_PID=$!
    PADDR=""
    tries=0
    while [ -z "$PADDR" ]; do
        PADDR=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$DEMO/printer.log" | head -n 1)
        [ -n "$PADDR" ] && break
        kill -0 "$PRINTER_PID" 2>/dev/null || { cat "$DEMO/printer.log" >&2; exit 1; }
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { echo "demo: the printer did not start" >&2; exit 1; }
        sleep 0.1
    done
    LPT1="tcp://$PADDR"
fi

cp "$DESK" "$DEMO/KRVMini.EXE"
# The update runs its batch file through krvbat beside the program.
cp "$BIN/krvbat" "$DEMO/krvbat"
# The demo chain's key pair: kept from run to run, so packages signed for the
# demo stay good; the desk trusts its public half through KRVUPD.PUB.
if [ ! -f "$DEMO/demo-chain.key" ]; then
    "$BIN/krvpack" keygen "$DEMO/demo-chain.key" >"$DEMO/KRVUPD.PUB"
fi
# Local files are Windows-1252 text with CR LF line ends.
printf '1001\r\n1\r\nDEMO\r\n\r\n%s\r\n' "$(date '+%d.%m.%Y  %H:%M:%S')" >"$DEMO/HVLK.000"
printf 'LOG=1\r\nSERVER=%s\r\nLPT1=%s\r\n' "$ADDR" "$LPT1" >"$DEMO/KRVMini.INI"

echo "Demo order server: http://$ADDR (log: $DEMO/server.log); a new order every $EVERY s."
echo "Demo desk folder:  $DEMO"
echo "Printouts land in: $DEMO/printer.out (each print file also stays as $DEMO/PRINT.TXT)"
if [ "$PRINTER" = tcp ]; then
    echo "Printer:           $LPT1, a fake network printer writing into printer.out"
fi
if [ "$RUN_DESK" = 1 ]; then
    echo "Press F2 in the main menu to log in and open the new orders; Esc leaves."
    echo "Drivers: employee numbers 1 to 5; 2 and 3 are out with orders (F4 settles them)."
    echo "Passwords: department DEMO, cancellation ANNULER, system (F4) TOVRIK."
    # The desk finds the update's package, its marker and itself in its
    # working folder: the demo's folder, never the checkout.
    (cd "$DEMO" && ./KRVMini.EXE) || true
    # An update ends the desk and brings a new one back through krvbat: the
    # server serves on while a program of the demo's folder still runs.
    while demo_running; do sleep 1; done
else
    echo "Serving until interrupted."
    wait "$SERVER_PID"
fi
