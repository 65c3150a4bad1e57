#!/usr/bin/env bash
# Renders the window in every state, in English and German, at 96 and 144 dpi, into PNG files
# named <state>_<language>_<dpi>.png. Headless: Qt's offscreen platform with a screen of the
# chosen logical DPI, Qt's own high-DPI scaling off (the window scales itself).
#
#   bash scripts/screenshots.sh [OUTPUT_DIR]      (default: screenshots/)
#
# BUILD_DIR chooses the build folder (default: build/); the tool is built there first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/screenshots}")
build=${BUILD_DIR:-$root/build}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target window_shots >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

for dpi in 96 144; do
    printf '{"screens":[{"name":"shots","x":0,"y":0,"width":2560,"height":1600,"logicalDpi":%d,"logicalBaseDpi":96,"dpr":1.0}]}\n' \
        "$dpi" >"$tmp/screen$dpi.json"
    for lang in en de; do
        if [ "$lang" = de ]; then locale=de_DE.UTF-8; else locale=en_US.UTF-8; fi
        env -u LC_MESSAGES LC_ALL="$locale" LANG="$locale" QT_ENABLE_HIGHDPI_SCALING=0 \
            QT_QPA_PLATFORM="offscreen:configfile=$tmp/screen$dpi.json" \
            XDG_RUNTIME_DIR="$tmp" XDG_CONFIG_HOME="$tmp/config" \
            "$build/tests/window_shots" "$out" "${lang}_${dpi}"
    done
done
echo "screenshots in $out"
