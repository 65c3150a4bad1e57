#!/usr/bin/env bash
# Cross-builds the Windows platform layer and its tests with MinGW-w64 and runs them under Wine.
# Installs what is missing (idempotent), builds from scratch into build/windows, and uses a
# throw-away Wine prefix, so it needs neither a display nor an existing Wine set-up.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/apt-install.sh --no-install-recommends \
    cmake ninja-build locales googletest g++-mingw-w64-x86-64-posix wine wine64
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ "${1:-}" = "--deps-only" ]; then exit 0; fi

# Wine takes the user's interface language from the locale; the German run needs a German one.
german_locale="$(locale -a 2>/dev/null | grep -m1 -i '^de_.*utf-\?8$' || true)"
if [ -z "$german_locale" ]; then
    $SUDO localedef -i de_AT -f UTF-8 de_AT.UTF-8
    german_locale="de_AT.UTF-8"
fi

BUILD=build/windows
rm -rf "$BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DKELVO_GERMAN_LOCALE="$german_locale" "$@"
cmake --build "$BUILD" -j "$(nproc)"

# A prefix of our own inside the build folder, made once before the tests share it; no display,
# and no offer to download Wine's .NET or HTML add-ons.
export WINEPREFIX="$PWD/$BUILD/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
wineboot -i >/dev/null 2>&1 || true
wineserver -w

# A signed sample installer for the signature tests, when the signing tools are at hand
# (scripts/deps.sh installs them); without it those tests say that they were skipped.
if command -v openssl >/dev/null && command -v osslsigncode >/dev/null; then
    bash scripts/make-test-installer.sh "$BUILD/signed" >/dev/null
    export KELVO_SIGNED_INSTALLER="Z:$PWD/$BUILD/signed/nomvariqVV.exe"
    export KELVO_SIGNING_CA="Z:$PWD/$BUILD/signed/codesign-ca.pem"
fi
(cd "$BUILD" && ctest --output-on-failure --timeout 300)
