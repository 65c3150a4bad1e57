# Shared by the test scripts that run real processes in a private session (sourced, not run):
# a work folder that is kept only when the script fails, the processes it started stopped on
# exit (last started first), waiting with a deadline, and a private X server.
#
#   source "$here/../support/session.sh"
#   session_begin bravuno-e2e            # $work, $pids, the EXIT trap
#   show_logs() { tail "$work/service.log"; }   # optional: what a failure prints
#   start_xvfb 1280x1024x24              # exports DISPLAY
#   wait_for 30 test -s "$work/ready" || fail "not ready"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

wait_for() { # wait_for SECONDS COMMAND...
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$until" ] || return 1
        sleep 0.2
    done
}

# Every log of the work folder; a script replaces this with the logs that explain its failures.
show_logs() {
    local f
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
    return 0
}

session_cleanup() {
    local rc=$? i
    # A background job may run in a copy of this shell that inherits the trap: only the script
    # itself cleans up.
    [ "$BASHPID" -eq "$$" ] || return 0
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "$rc" -ne 0 ]; then
        show_logs || true
        echo "(work folder kept: $work)"
    else
        rm -rf "$work"
    fi
}

session_begin() { # session_begin NAME
    work="$(mktemp -d "/tmp/$1.XXXXXX")"
    pids=()
    trap session_cleanup EXIT
}

# A private X server; -noreset keeps it from resetting when the last client leaves.
start_xvfb() { # start_xvfb WIDTHxHEIGHTxDEPTH
    exec 5>"$work/display"
    Xvfb -displayfd 5 -screen 0 "$1" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    exec 5>&-
    wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=":$(head -n1 "$work/display")"
}
