#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs every test: the plain build under the C
# and under a German locale, its window and end-to-end tests again, every test program three
# times in shuffled order, then everything once more under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the Windows platform layer's tests, cross-built and run
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
# Browser driver for the end-to-end test, exactly as locked.
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

JOBS="$(nproc)"
build() {
    local dir="$1"
    shift
    rm -rf "$dir"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$JOBS"
}

# Every test of a build under the given locale (LANG), with nothing more specific overriding it.
run_tests() {
    (cd "$1" && env -u LC_ALL -u LC_MESSAGES -u LC_NUMERIC LANG="$2" \
        ctest --output-on-failure -j "$JOBS" --timeout 600)
}

# The window and end-to-end tests run again, each as its own process, so that a flake fails the
# run instead of waiting for a later one.
repeat_window_tests() {
    (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 600 -L 'app|e2e' \
        --repeat until-fail:3)
}

# Every test program as a whole, three rounds in shuffled order: a test that leans on what an
# earlier one left behind, or on running first, fails here. The programs come with CTest's
# environment from the build (test-programs/*.sh); each one's output is shown when it fails.
repeat_shuffled() {
    local logs="$1/test-programs/logs"
    rm -rf "$logs"
    mkdir -p "$logs"
    local failed=0
    printf '%s\0' "$1"/test-programs/*.sh |
        xargs -0 -P "$JOBS" -I{} bash -c \
            'log="$0/$(basename "$1" .sh).log"
             if timeout 900 bash "$1" --gtest_repeat=3 --gtest_shuffle >"$log" 2>&1; then
                 echo "repeated and shuffled: $(basename "$1" .sh)"
             else
                 cat "$log"; echo "FAILED repeated and shuffled: $(basename "$1" .sh)"; exit 1
             fi' "$logs" {} || failed=1
    return "$failed"
}

echo "== plain build =="
build build/plain
echo "== plain build: tests under the C locale =="
run_tests build/plain C
echo "== plain build: tests under a German locale =="
run_tests build/plain de_DE.UTF-8
repeat_window_tests build/plain
echo "== plain build: every test program three times, shuffled =="
repeat_shuffled build/plain
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
build build/asan -DKELVO_SANITIZE=ON -DKELVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
run_tests build/asan "${LANG:-C}"
echo "== Windows platform layer: MinGW-w64 cross build, tests under Wine =="
bash scripts/test-windows.sh
echo "all test suites passed"
