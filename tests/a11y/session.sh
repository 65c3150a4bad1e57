#!/usr/bin/env bash
# Runs a check script against the real client in a private desktop session: its own X server,
# its own D-Bus session bus and the AT-SPI accessibility bus on it, the real local registration
# service, and a desktop opener that only records what it was asked to open. Nothing of the
# machine's own desktop session is used.
# Usage: session.sh CHECK.py BRAVUNO BRAVUNO_SERVICE [SHOT_DIR]
set -euo pipefail

check="$1"
client="$2"
service="$3"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/session.sh"
session_begin bravuno-a11y
shots="${4:-$work/shots}"
mkdir -p "$shots" "$work/bin" "$work/config" "$work/data" "$work/tmp" "$work/run"
chmod 700 "$work/run"
show_logs() {
    echo "--- service log"; tail -n 40 "$work/service.log" 2>/dev/null || true
    echo "--- bus log"; tail -n 20 "$work/bus.log" 2>/dev/null || true
}

start_xvfb 1280x1024x24

# A private session bus, and the accessibility bus that the reader and the client find on it.
export XDG_RUNTIME_DIR="$work/run"
exec 6>"$work/dbus-address"
dbus-daemon --session --nofork --nopidfile --print-address=6 >"$work/dbus.log" 2>&1 &
pids+=($!)
exec 6>&-
wait_for 20 test -s "$work/dbus-address" || fail "the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/dbus-address")"
launcher=""
for p in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    if [ -x "$p" ]; then launcher="$p"; break; fi
done
[ -n "$launcher" ] || fail "at-spi-bus-launcher not found (package at-spi2-core)"
"$launcher" --launch-immediately >"$work/bus.log" 2>&1 &
pids+=($!)

# A signed test installer and the code-signing CA the client is told to trust.
bash "$here/../../scripts/make-test-installer.sh" "$work/signed" >"$work/signing.log" 2>&1 ||
    { cat "$work/signing.log"; fail "could not make the signed test installer"; }

: >"$work/service.log"
"$service" --port 0 --data "$work/data" --installer "$work/signed/nomvariqVV.exe" \
    >"$work/service.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^certificate ' "$work/service.log" || fail "service did not start"

cat >"$work/bin/xdg-open" <<'EOS'
#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done >>"$XDG_OPEN_LOG"
exit 0
EOS
chmod +x "$work/bin/xdg-open"

# The reader side is the system's Python with its AT-SPI bindings, whatever python3 the PATH
# finds first.
export BRAVUNO_A11Y_WORK="$work" BRAVUNO_A11Y_SHOTS="$shots" BRAVUNO_A11Y_CLIENT="$client"
export BRAVUNO_A11Y_SERVICE_LOG="$work/service.log" XDG_OPEN_LOG="$work/opened.txt"
export PATH="$work/bin:$PATH"
/usr/bin/python3 -u "$check"
