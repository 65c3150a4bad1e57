#!/usr/bin/env bash
# The whole journey on one machine, as a person makes it: the real client in a real X server
# against the real local registration service; the form is typed with real key events, the
# confirmation link is clicked in headless Chromium, and the client must then download the
# installer, hand it to the desktop's opener and exit.
# Usage: journey.sh BRAVUNO BRAVUNO_SERVICE [SHOT_DIR]
set -euo pipefail

client="$1"
service="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../support/session.sh"
session_begin bravuno-e2e
shots="${3:-$work/shots}"
mkdir -p "$shots" "$work/bin" "$work/config" "$work/data" "$work/tmp"
show_logs() {
    echo "--- service log"; cat "$work/service.log" 2>/dev/null || true
    echo "--- client log"; cat "$work/client.log" 2>/dev/null || true
}

# Browser driver (installed by the test command; here too when the script is run by hand).
if [ ! -d "$here/node_modules/playwright-core" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

start_xvfb 1280x1024x24
shot() { import -display "$DISPLAY" -window root "$shots/$1.png"; }

# A signed test installer and the code-signing CA the client is told to trust.
bash "$here/../../scripts/make-test-installer.sh" "$work/signed" >"$work/signing.log" 2>&1 ||
    { cat "$work/signing.log"; fail "could not make the signed test installer"; }

# The registration service on a free port. It breaks the first download of the installer off
# at a third, as a flaky connection would: the client must resume on its own.
: >"$work/service.log"
cut=$(($(stat -c %s "$work/signed/nomvariqVV.exe") / 3))
"$service" --port 0 --data "$work/data" --installer "$work/signed/nomvariqVV.exe" \
    --cut-installer-once "$cut" >"$work/service.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q '^certificate ' "$work/service.log" || fail "service did not start"
base="$(sed -n 's/^listening on \(https:\/\/[^ ]*\).*/\1/p' "$work/service.log" | head -n1)"
cert="$(sed -n 's/^certificate //p' "$work/service.log" | head -n1)"
# The outbox opens only with the key the service keeps in its data folder for its own user.
outbox="$base/outbox?key=$(head -n1 "$work/data/outbox-key")"
echo "service at $base"
curl -s -o /dev/null -w '%{http_code}' --cacert "$cert" "$base/outbox" | grep -qx 404 ||
    fail "the outbox opens without its key"

# The desktop's opener, replaced by one that records what it was asked to open.
cat >"$work/bin/xdg-open" <<'EOS'
#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done >>"$XDG_OPEN_LOG"
exit 0
EOS
chmod +x "$work/bin/xdg-open"

email="erika.e2e@example.org"
env -u LC_ALL -u LC_MESSAGES LANG=en_US.UTF-8 QT_QPA_PLATFORM=xcb \
    XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" XDG_OPEN_LOG="$work/opened.txt" \
    PATH="$work/bin:$PATH" \
    BRAVUNO_API_URL="$base/fullversion/kelvo_api.php" \
    BRAVUNO_DOWNLOAD_URL="$base/download/nomvariqVV.exe" \
    BRAVUNO_CA_FILE="$cert" \
    BRAVUNO_CODESIGN_CA_FILE="$work/signed/codesign-ca.pem" BRAVUNO_PUBLISHER="Orvanta" \
    "$client" >"$work/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")

wid=""
find_window() { wid="$(xdotool search --onlyvisible --name 'Orvanta Bravuno' 2>/dev/null | head -n1)"; [ -n "$wid" ]; }
wait_for 30 find_window || fail "the window did not appear"
xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
# The window's first request is the country list; give its answer a moment to fill the selector.
asked() { grep -q 'POST .*kelvo_api.php 200' "$work/service.log"; }
wait_for 30 asked || fail "the client never asked for the country list"
sleep 1
shot 1-registration-empty

# Focus starts in the first-name field; Tab walks the form in creation order.
xdotool type --delay 30 "Erika"
xdotool key Tab
xdotool type --delay 30 "Mustermann"
xdotool key Tab
xdotool type --delay 30 "$email"
xdotool key Tab
xdotool type --delay 30 "g" # type-ahead in the country selector
xdotool key Escape
shot 2-registration-filled
xdotool key shift+Tab Return # Enter in a field submits

# The service records the e-mail in its outbox; the window waits for the confirmation.
sent() { curl -s --cacert "$cert" "$outbox" | grep -q "$email"; }
wait_for 30 sent || fail "no confirmation e-mail in the outbox"
sleep 1
shot 3-waiting

node "$here/confirm.mjs" "$outbox" "$email" "$shots"

# Within a poll (5 s) the client downloads, checks and opens the installer, then exits.
gone() { ! kill -0 "$client_pid" 2>/dev/null; }
wait_for 60 gone || { shot 9-stuck; fail "the client did not finish after the confirmation"; }
wait "$client_pid" || fail "the client exited with an error"

[ -s "$work/opened.txt" ] || fail "the installer was not handed to xdg-open"
installer="$(head -n1 "$work/opened.txt")"
echo "opened: $installer"
[ -f "$installer" ] || fail "the opened file does not exist"
curl -s --cacert "$cert" -o "$work/served.exe" "$base/download/nomvariqVV.exe"
cmp "$installer" "$work/served.exe" || fail "the downloaded installer differs from what was served"
cmp "$installer" "$work/signed/nomvariqVV.exe" || fail "the service did not serve the signed installer"
grep -q "cutting this download of the installer" "$work/service.log" ||
    fail "the service did not break the first download off"
grep -q "GET /download/nomvariqVV.exe 206" "$work/service.log" ||
    fail "the client did not resume the broken download with a range request"
if grep -rqs "Token" "$work/config"; then fail "the saved registration was not removed"; fi
curl -s --cacert "$cert" "$outbox" | grep -q "data-email=\"$email\"[^>]*data-state=\"confirmed\"" ||
    fail "the service does not show the address confirmed"
echo "end-to-end journey passed"
