#!/usr/bin/env bash
# Runs the client's main job on this machine: installs what is missing, builds, starts the local
# registration service (bravuno-service) and the client pointed at it, and stops the service when
# the client ends. Without a display the window runs on Xvfb. The language follows LANG
# (LANG=de_DE.UTF-8 for German).
#
# Settings (all optional):
#   BRAVUNO_RUN_BUILD     build folder                  (default: build/run)
#   BRAVUNO_SERVICE_DATA  the service's data folder     (default: ~/.local/share/bravuno-service)
#   BRAVUNO_SERVICE_PORT  the service's port            (default: 0, a free one)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

bash scripts/deps.sh

BUILD="${BRAVUNO_RUN_BUILD:-$ROOT/build/run}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_BUILD_TESTS=OFF \
    -DKELVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target bravuno bravuno-service

# The signed test installer that the service hands out, and the root that vouches for its
# signature. Made once per build folder.
INSTALLER_DIR="$BUILD/installer"
if [ ! -s "$INSTALLER_DIR/nomvariqVV.exe" ] || [ ! -s "$INSTALLER_DIR/codesign-ca.pem" ]; then
    bash scripts/make-test-installer.sh "$INSTALLER_DIR"
fi

DATA="${BRAVUNO_SERVICE_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/bravuno-service}"
mkdir -p -m 700 "$DATA"
LOG="$DATA/service.log"

SERVICE_PID=""
XVFB_PID=""
cleanup() {
    if [ -n "$SERVICE_PID" ]; then
        kill "$SERVICE_PID" 2>/dev/null || true
        wait "$SERVICE_PID" 2>/dev/null || true
    fi
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The service prints where it listens and which certificate to trust, then serves until stopped.
exec 3< <(exec "$BUILD/server/bravuno-service" --port "${BRAVUNO_SERVICE_PORT:-0}" \
    --data "$DATA" --installer "$INSTALLER_DIR/nomvariqVV.exe" 2>>"$LOG")
SERVICE_PID=$!
LISTENING="" CERTIFICATE="" OUTBOX=""
read -r -t 60 LISTENING <&3 || true
read -r -t 10 CERTIFICATE <&3 || true
read -r -t 10 OUTBOX <&3 || true
BASE="${LISTENING#listening on }"
CA_FILE="${CERTIFICATE#certificate }"
# The outbox opens only with the key that the service made on this start and keeps in its data
# folder, readable by this user only.
OUTBOX_KEY="$(head -n1 "$DATA/outbox-key" 2>/dev/null || true)"
if [ "${LISTENING%% https://*}" != "listening on" ] || [ -z "$CA_FILE" ] ||
    [ "${OUTBOX%% https://*}" != "outbox" ] || [ -z "$OUTBOX_KEY" ]; then
    echo "run.sh: the registration service did not start; its log ($LOG) ends with:" >&2
    tail -n 5 "$LOG" >&2 || true
    exit 1
fi

if [ -z "${DISPLAY:-}" ]; then
    # No display: a virtual one. -noreset keeps X resources when the last client leaves.
    N=99
    while [ -e "/tmp/.X$N-lock" ] || [ -e "/tmp/.X11-unix/X$N" ]; do N=$((N + 1)); done
    Xvfb ":$N" -noreset -screen 0 1280x800x24 >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$N"
    for _ in $(seq 100); do
        xdpyinfo >/dev/null 2>&1 && break
        kill -0 "$XVFB_PID" 2>/dev/null || { echo "run.sh: Xvfb did not start" >&2; exit 1; }
        sleep 0.1
    done
    echo "No display: the window runs on the virtual display $DISPLAY (Xvfb). To look at it:"
    echo "  screenshot:  import -display $DISPLAY -window root bravuno.png"
    echo "  live:        x11vnc -display $DISPLAY -localhost -nopw, then a VNC viewer on"
    echo "               127.0.0.1:5900 (package x11vnc)"
fi

echo "Registration service: $BASE (log: $LOG)"
echo "Outbox with the confirmation emails (the address holds its key; keep it to yourself):"
echo "  $BASE/outbox?key=$OUTBOX_KEY"
echo "  (the browser does not know the service's certificate: accept the warning, or trust"
echo "   $CA_FILE)"
echo "Close the window to end; the service stops with it."

export BRAVUNO_API_URL="$BASE/fullversion/kelvo_api.php"
export BRAVUNO_DOWNLOAD_URL="$BASE/download/nomvariqVV.exe"
export BRAVUNO_CA_FILE="$CA_FILE"
export BRAVUNO_CODESIGN_CA_FILE="$INSTALLER_DIR/codesign-ca.pem"
status=0
"$BUILD/app/bravuno" || status=$?
exit "$status"
