#!/usr/bin/env bash
# Renders the custom controls (flat button, info box, round field, round combo, link text) in
# each of their states to PNG files, for a person to look at. Headless: Qt's offscreen platform.
#
#   bash scripts/shots-controls.sh [OUTPUT_DIR] [CONTROL ...]      (default: build/shots/)
#
# CONTROL is button, infobox, field, combo or linktext; every control when none is named.
# BUILD_DIR chooses the build folder (default: build/); the tool is built there first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/shots}")
shift $(($# > 0 ? 1 : 0))
build=${BUILD_DIR:-$root/build}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target controls_shots >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$tmp" "$build/tests/controls_shots" "$out" "$@"
echo "pictures in $out"
