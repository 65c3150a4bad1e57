#!/usr/bin/env bash
# Renders the custom controls (flat button, info box, round field, round combo, link text) in
# each of their states to PNG files, for a person to look at.
# Usage: scripts/shots-controls.sh [output folder] [control ...]
#   output folder  default build/shots
#   control        button, infobox, field, combo or linktext; default all of them
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/shots}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
shift $(($# > 0 ? 1 : 0))
controls=("$@")
if [ ${#controls[@]} -eq 0 ]; then controls=(button infobox field combo linktext); fi

cmake -S . -B build/shots-build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_BUILD_BENCH=OFF >/dev/null
targets=()
for t in "${controls[@]}"; do
    if [ -f "tests/controls/test_$t.cpp" ]; then
        targets+=("controls_test_$t")
    else
        echo "no pictures for '$t' (tests/controls/test_$t.cpp is missing)" >&2
        exit 2
    fi
done
cmake --build build/shots-build -j "$(nproc)" --target "${targets[@]}"

for t in "${targets[@]}"; do
    QT_QPA_PLATFORM=offscreen KELVO_SHOTS_DIR="$out" \
        "build/shots-build/tests/$t" --gtest_filter='*Shots*' >/dev/null
done
echo "pictures in $out:"
ls "$out"
