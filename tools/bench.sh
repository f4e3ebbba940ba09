#!/bin/sh
# Runs every benchmark of a build: the Google Benchmark and QBENCHMARK
# executables built from bench/ (named bench_*), then krvserver against
# nginx under wrk. Benchmarks that open windows run offscreen where there is
# no display, and one that fails does not keep the others from running; the
# exit status says whether any failed. bench_chain runs its short form here
# (1,000 desks for a minute and a half); its header tells how to take the
# longer runs and the headroom.  Usage: tools/bench.sh BUILD_DIR
# [options for bench/server_vs_nginx.py, e.g. --seconds 10 --rounds 3]
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: tools/bench.sh BUILD_DIR [server bench options]}
shift

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi

failed=""
for b in "$BUILD"/bin/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" || failed="$failed $(basename "$b")"
done

echo "== krvserver against nginx (wrk, new connection per request)"
/usr/bin/python3 "$ROOT/bench/server_vs_nginx.py" --krvserver "$BUILD/bin/krvserver" "$@" ||
    failed="$failed server_vs_nginx"

if [ -n "$failed" ]; then
    echo "bench: failed:$failed" >&2
    exit 1
fi
