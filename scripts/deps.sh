#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Bravuno need.
# Idempotent: asks apt only for what is missing.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git curl ca-certificates
    qt6-base-dev libcurl4-openssl-dev rapidjson-dev libssl-dev libcpp-httplib-dev libboost-dev
    libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev
    fonts-liberation fonts-noto-core iso-codes osslsigncode
    xvfb xdotool x11-xserver-utils x11-utils imagemagick chromium locales
    dbus at-spi2-core python3-pyatspi
    libproxy-dev libproxy1-plugin-gsettings gsettings-desktop-schemas
    dpkg-dev lintian desktop-file-utils appstream
)
# The browser test drives Chromium from Node.js; a Node.js already on the machine is kept.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi
if [ "$#" -gt 0 ]; then PACKAGES+=("$@"); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

bash "$(dirname "$0")/apt-install.sh" "${PACKAGES[@]}"

# The suite runs once under a German locale, the product's main audience; a minimal system has
# only C and POSIX.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    echo "Generating the de_DE.UTF-8 locale"
    $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# The signing tests timestamp offline, which osslsigncode can do from version 2.6 on; Debian 12
# has that version in its backports. The backports come from the same archive the machine's
# own sources name for its release, so no package host is written down here.
signer_help="$(osslsigncode --help 2>&1 || true)"
if ! grep -q -- '-TSA-certs' <<<"$signer_help"; then
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    # Prints "URI<TAB>Signed-By" for every source of the release suite itself, from both the
    # one-line and the deb822 formats.
    release_sources() {
        local f
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -r "$f" ] || continue
            sed -e 's/#.*//' "$f" | awk -v suite="$codename" '
                $1 == "deb" {
                    i = 2; opts = ""
                    if ($i ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
                    if ($(i + 1) == suite) {
                        key = ""
                        if (match(opts, /signed-by=[^] ]+/)) key = substr(opts, RSTART + 10, RLENGTH - 10)
                        print $i "\t" key
                    }
                }'
        done
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -r "$f" ] || continue
            sed -e '/^[[:space:]]*#/d' "$f" | awk -v suite="$codename" '
                function flush() {
                    if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " "))
                        { n = split(uris, u, " "); for (j = 1; j <= n; j++) print u[j] "\t" key }
                    types = uris = suites = key = ""
                }
                /^[ \t]*$/ { flush(); next }
                /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
                /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
                /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
                /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); key = $0 }
                END { flush() }'
        done
    }
    mapfile -t sources < <(release_sources | sort -u)
    if [ "${#sources[@]}" -eq 0 ]; then
        echo "deps.sh: no apt source for ${codename} to take the backports from" >&2
        exit 1
    fi
    echo "Installing osslsigncode from ${codename}-backports"
    {
        for line in "${sources[@]}"; do
            echo "Types: deb"
            echo "URIs: ${line%%$'\t'*}"
            echo "Suites: ${codename}-backports"
            echo "Components: main"
            key="${line#*$'\t'}"
            if [ -n "$key" ]; then echo "Signed-By: $key"; fi
            echo
        done
    } | $SUDO tee /etc/apt/sources.list.d/bravuno-backports.sources >/dev/null
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq -t "${codename}-backports" osslsigncode >/dev/null
fi
