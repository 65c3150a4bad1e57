#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Bravuno need.
# Idempotent: asks apt only for what is missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git curl ca-certificates
    qt6-base-dev libcurl4-openssl-dev rapidjson-dev libssl-dev libcpp-httplib-dev
    libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev
    fonts-liberation fonts-noto-core iso-codes osslsigncode
    xvfb xdotool x11-xserver-utils x11-utils imagemagick chromium
)
# The browser test drives Chromium from Node.js; a Node.js already on the machine is kept.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi
if [ "$#" -gt 0 ]; then PACKAGES+=("$@"); fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
