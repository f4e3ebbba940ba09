#!/bin/sh
# Runs every benchmark of a build: the Google Benchmark and QBENCHMARK
# executables built from bench/ (named bench_*), then krvserver against
# nginx under wrk.  Usage: tools/bench.sh BUILD_DIR [options for
# bench/server_vs_nginx.py, e.g. --seconds 10 --rounds 3]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: tools/bench.sh BUILD_DIR [server bench options]}
shift

for b in "$BUILD"/bin/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b"
done

echo "== krvserver against nginx (wrk, new connection per request)"
exec /usr/bin/python3 "$ROOT/bench/server_vs_nginx.py" --krvserver "$BUILD/bin/krvserver" "$@"
