#!/usr/bin/env bash
# Renders the flat button and the info box in each of their states to PNG files, for a person
# to look at. Usage: scripts/shots-controls.sh [output folder] (default build/shots).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build/shots}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

cmake -S . -B build/shots-build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_BUILD_BENCH=OFF >/dev/null
targets=()
for t in button infobox; do
    if [ -f "tests/controls/test_$t.cpp" ]; then targets+=("controls_test_$t"); fi
done
cmake --build build/shots-build -j "$(nproc)" --target "${targets[@]}"

for t in "${targets[@]}"; do
    QT_QPA_PLATFORM=offscreen KELVO_SHOTS_DIR="$out" \
        "build/shots-build/tests/$t" --gtest_filter='*Shots*' >/dev/null
done
echo "pictures in $out:"
ls "$out"
