#!/usr/bin/env bash
# Installs the given Debian packages that are missing; idempotent, asks apt for nothing when all
# are there. A first argument --no-install-recommends is passed on to apt-get.
set -euo pipefail

flags=()
if [ "${1:-}" = "--no-install-recommends" ]; then
    flags+=("$1")
    shift
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq "${flags[@]}" "${missing[@]}" >/dev/null
fi
