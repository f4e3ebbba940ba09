#!/bin/sh
# Installs the packages in build/packages/ as a branch or a chain would, runs
# the installed server with its installed settings file against a fresh
# database with the desk's real-server tests, checks the service unit, and
# removes the packages again. Needs root; changes the machine's packages.
#   tools/packagecheck.sh BUILD_DIR
set -eu

BUILD=$(cd "$1" && pwd)
[ "$(id -u)" = 0 ] || { echo "packagecheck: run as root" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

fail() {
    echo "packagecheck: $*" >&2
    exit 1
}

cleanup() {
    dpkg -P krvmini krvserver >/dev/null 2>&1 || true
    rm -rf "$work"
}
work=$(mktemp -d)
chmod 0755 "$work"
trap cleanup EXIT

apt-get install -y -q "$BUILD"/packages/*.deb

for f in /usr/bin/krvserver /usr/bin/krvpack /usr/bin/krvsfx /etc/krvserver/krvserver.conf \
    /usr/lib/systemd/system/krvserver.service /opt/krvmini/KRVMini.EXE /opt/krvmini/krvbat \
    /usr/bin/krvmini /usr/share/applications/krvmini.desktop; do
    [ -e "$f" ] || fail "$f not installed"
done
getent passwd krvserver >/dev/null || fail "no krvserver user"
systemd-analyze verify /usr/lib/systemd/system/krvserver.service
# Started at boot: enabled by the package, running systemd or not.
[ "$(systemctl is-enabled krvserver.service)" = enabled ] || fail "krvserver.service not enabled"
if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate /usr/share/applications/krvmini.desktop
fi

# The installed server under its own user, as the service runs it.
install -d -o krvserver -g krvserver "$work/state"
runuser -u krvserver -- /usr/bin/krvserver seed-demo --config /etc/krvserver/krvserver.conf \
    --db "$work/state/orders.db"
runuser -u krvserver -- /usr/bin/krvserver check --config /etc/krvserver/krvserver.conf \
    --db "$work/state/orders.db"

# The desk's exchanges against the installed program and settings file.
KRV_SERVER_EXE=/usr/bin/krvserver KRV_SERVER_CONFIG=/etc/krvserver/krvserver.conf \
    QT_QPA_PLATFORM=offscreen \
    ctest --test-dir "$BUILD" --output-on-failure -R '^(tst_realserver|tst_server_cli)$'

# The launcher puts the desk into a folder of its own and starts it there;
# the desk then waits for the clerk, so it is stopped after a while.
rc=0
KRVMINI_DIR="$work/desk" QT_QPA_PLATFORM=offscreen timeout 5 /usr/bin/krvmini || rc=$?
[ "$rc" = 0 ] || [ "$rc" = 124 ] || fail "krvmini ended with $rc"
cmp -s /opt/krvmini/KRVMini.EXE "$work/desk/KRVMini.EXE" || fail "launcher did not copy the desk"
[ -x "$work/desk/krvbat" ] || fail "launcher did not copy krvbat"

dpkg -r krvmini krvserver
for f in /usr/bin/krvserver /usr/bin/krvmini /opt/krvmini /usr/lib/systemd/system/krvserver.service \
    /etc/systemd/system/multi-user.target.wants/krvserver.service; do
    [ ! -e "$f" ] || fail "$f left after dpkg -r"
done
dpkg -P krvmini krvserver
[ ! -e /etc/krvserver ] || fail "/etc/krvserver left after purge"
echo "packagecheck: installed, served, removed"
