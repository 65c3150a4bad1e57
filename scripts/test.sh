#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test twice: once plainly and once
# under AddressSanitizer and UndefinedBehaviorSanitizer; then the Windows platform layer's tests,
# cross-built and run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
# Browser driver for the end-to-end test, exactly as locked.
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

JOBS="$(nproc)"
run_suite() {
    local dir="$1"
    shift
    rm -rf "$dir"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$JOBS"
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600)
}

# The window and end-to-end tests run again, each as its own process, so that a flake fails the
# run instead of waiting for a later one.
repeat_window_tests() {
    (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 600 -L 'app|e2e' \
        --repeat until-fail:3)
}

echo "== plain build =="
run_suite build/plain
repeat_window_tests build/plain
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
run_suite build/asan -DKELVO_SANITIZE=ON -DKELVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== Windows platform layer: MinGW-w64 cross build, tests under Wine =="
bash scripts/test-windows.sh
echo "all test suites passed"
