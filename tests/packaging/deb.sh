#!/usr/bin/env bash
# Builds the Debian package with CPack, lets lintian judge it (no errors allowed) and checks its
# control fields: section, description, and dependencies computed from the programs' libraries.
# Usage: deb.sh BUILD_DIR
set -euo pipefail

build="$(cd "$1" && pwd)"
source "$(dirname "$0")/../support/session.sh"
session_begin bravuno-deb

(cd "$work" && cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake") \
    >"$work/cpack.log" 2>&1 || fail "cpack failed"
shopt -s nullglob
debs=("$work"/out/bravuno_*.deb)
[ "${#debs[@]}" -eq 1 ] || fail "expected one package, got: ${debs[*]:-none}"
deb="${debs[0]}"

dpkg-deb --info "$deb" >"$work/info.log" || fail "dpkg-deb cannot read the package"
dpkg-deb --contents "$deb" >"$work/contents.log" || fail "dpkg-deb cannot list the package"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = bravuno ] || fail "package name $(field Package)"
[ "$(field Section)" = net ] || fail "section $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
[ -n "$(field Description | sed -n 2p)" ] || fail "no long description"

# Dependencies as dpkg-shlibdeps computed them: the Qt, curl and OpenSSL runtimes among them.
depends="$(field Depends)"
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libcurl4 libssl3 libsqlite3-0 iso-codes; do
    grep -q -E "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

# Files owned by root, programs and desktop files where the desktop looks for them.
awk '{ print $2 }' "$work/contents.log" | grep -v -x 'root/root' && fail "files not owned by root"
for path in ./usr/bin/bravuno ./usr/bin/bravuno-service ./usr/lib/bravuno/modules/libkelvo_net.so \
    ./usr/share/applications/com.orvanta.Bravuno.desktop \
    ./usr/share/metainfo/com.orvanta.Bravuno.metainfo.xml \
    ./usr/share/icons/hicolor/scalable/apps/com.orvanta.Bravuno.svg; do
    grep -q " $path\$" "$work/contents.log" || fail "the package lacks $path"
done

# lintian: no errors. Its warnings and remarks are shown for the reader.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
    fail "lintian reports errors"
cat "$work/lintian.log"
echo "package $(basename "$deb"): ok"
