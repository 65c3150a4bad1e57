#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Bravuno need.
# Idempotent: asks apt only for what is missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git curl ca-certificates
    qt6-base-dev libcurl4-openssl-dev rapidjson-dev libssl-dev libcpp-httplib-dev libboost-dev
    libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev
    fonts-liberation fonts-noto-core iso-codes osslsigncode
    xvfb xdotool x11-xserver-utils x11-utils imagemagick chromium
)
# The browser test drives Chromium from Node.js; a Node.js already on the machine is kept.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi
if [ "$#" -gt 0 ]; then PACKAGES+=("$@"); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The signing tests timestamp offline, which osslsigncode can do from version 2.6 on; Debian 12
# has that version in its backports.
signer_help="$(osslsigncode --help 2>&1 || true)"
if ! grep -q -- '-TSA-certs' <<<"$signer_help"; then
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    echo "Installing osslsigncode from ${codename}-backports"
    echo "deb http://deb.debian.org/debian ${codename}-backports main" |
        $SUDO tee /etc/apt/sources.list.d/bravuno-backports.list >/dev/null
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq -t "${codename}-backports" osslsigncode >/dev/null
fi
