#!/usr/bin/env bash
# Runs the client's main job on this machine. The window and the local registration
# service are not built yet, so there is nothing to run.
set -euo pipefail
echo "bravuno: the window is not built yet; only the test command works so far." >&2
exit 1
