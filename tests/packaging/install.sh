#!/usr/bin/env bash
# Installs the build into a temporary root as a package would (prefix /usr), checks that every
# file of the desktop integration is there and valid for the desktop's own tools, and starts the
# installed client under Xvfb to see that its window carries the installed icon.
# Usage: install.sh BUILD_DIR
set -euo pipefail

build="$(cd "$1" && pwd)"
source "$(dirname "$0")/../support/session.sh"
session_begin bravuno-install
root="$work/root"
app_id=com.orvanta.Bravuno

DESTDIR="$root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    fail "cmake --install failed"
usr="$root/usr"

# Every file a desktop looks for, with the right mode.
expect=(
    "bin/bravuno 755"
    "bin/bravuno-service 755"
    "lib/bravuno/modules/libkelvo_net.so 644"
    "share/applications/$app_id.desktop 644"
    "share/metainfo/$app_id.metainfo.xml 644"
    "share/icons/hicolor/scalable/apps/$app_id.svg 644"
    "share/icons/hicolor/48x48/apps/$app_id.png 644"
    "share/icons/hicolor/128x128/apps/$app_id.png 644"
    "share/icons/hicolor/256x256/apps/$app_id.png 644"
    "share/doc/bravuno/README.bravuno-service.md 644"
    "share/doc/bravuno/copyright 644"
    "share/doc/bravuno/changelog.gz 644"
    "share/man/man1/bravuno.1.gz 644"
    "share/man/man1/bravuno-service.1.gz 644"
)
for e in "${expect[@]}"; do
    read -r path mode <<<"$e"
    [ -f "$usr/$path" ] || fail "not installed: $path"
    [ "$(stat -c %a "$usr/$path")" = "$mode" ] || fail "$path has mode $(stat -c %a "$usr/$path")"
done
# Nothing else: no test program, library or header leaks into the package.
unexpected="$(cd "$usr" && find . -type f | sed 's|^\./||' | sort |
    grep -v -x -F -f <(printf '%s\n' "${expect[@]%% *}") || true)"
[ -z "$unexpected" ] || fail "unexpected files installed: $unexpected"

# Each PNG is the size its folder names, with an alpha channel, and all of them and the SVG
# show the same picture: the blue tile's middle, the orange ring left, right and above it, and
# nothing in the corner (points in units of a 256 px square).
icons="$usr/share/icons/hicolor"
probes=("128 128 srgba(7,90,165,1)" "72 128 srgba(255,152,0,1)" "184 128 srgba(255,152,0,1)"
    "128 68 srgba(255,152,0,1)" "4 4 srgba(0,0,0,0)")
check_picture() { # check_picture FILE SIZE
    local x y want got
    for probe in "${probes[@]}"; do
        read -r x y want <<<"$probe"
        got="$(convert -background none "$1" -format \
            "%[pixel:p{$((x * $2 / 256)),$((y * $2 / 256))}]" info:)"
        [ "$got" = "$want" ] || fail "$1 at ($x,$y)/256 is $got, not $want"
    done
}
for size in 48 128 256; do
    png="$icons/${size}x${size}/apps/$app_id.png"
    got="$(identify -format '%wx%h %[channels]' "$png")"
    [[ "$got" == "${size}x${size} srgba"* ]] || fail "${size} px icon is $got"
    check_picture "$png" "$size"
done
check_picture "$icons/scalable/apps/$app_id.svg" 256

# The desktop's validators, and the entry, the metadata and the icon naming one another.
desktop="$usr/share/applications/$app_id.desktop"
desktop-file-validate "$desktop" >"$work/desktop-validate.log" 2>&1 || fail "desktop-file-validate"
[ ! -s "$work/desktop-validate.log" ] || fail "desktop-file-validate has remarks"
appstreamcli validate --no-net "$usr/share/metainfo/$app_id.metainfo.xml" \
    >"$work/appstream.log" 2>&1 || fail "appstreamcli validate"
grep -E '^[EW]:' "$work/appstream.log" && fail "appstreamcli reports errors or warnings"
grep -q -x "Icon=$app_id" "$desktop" || fail "the entry names another icon"
grep -q -x "Exec=bravuno" "$desktop" || fail "the entry starts another program"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
    "$usr/share/metainfo/$app_id.metainfo.xml" || fail "the metadata launches another entry"

# The installed client under Xvfb: its window must carry the icon at the installed sizes, and
# its class must be the one the entry's StartupWMClass names. (xprop shows only the start of a
# long property unless given -len.)
start_xvfb 1024x768x24
mkdir -p "$work/config" "$work/tmp"
# The service address refuses at once: the window only has to come up.
QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" \
    TMPDIR="$work/tmp" BRAVUNO_API_URL="https://127.0.0.1:1/kelvo_api.php" \
    ASAN_OPTIONS=detect_leaks=0 "$usr/bin/bravuno" >"$work/client.log" 2>&1 &
client=$!
pids+=($client)
window=""
find_window() { window="$(xdotool search --pid "$client" --name 'Orvanta Bravuno' 2>/dev/null | head -n1)"; [ -n "$window" ]; }
wait_for 60 find_window || fail "the installed client showed no window"
wait_for 10 sh -c "xprop -len 100000000 -id $window _NET_WM_ICON | grep -q 'Icon (256 x 256)'" ||
    fail "the window has no icon"
xprop -len 100000000 -id "$window" _NET_WM_ICON >"$work/icon.log"
for size in 48 128 256; do
    grep -q "Icon ($size x $size)" "$work/icon.log" || fail "the window icon lacks $size px"
done
# The transfer layer comes from the installed module, loaded at start from beside bin/.
wait_for 10 grep -q " $usr/lib/bravuno/modules/libkelvo_net.so\$" "/proc/$client/maps" ||
    fail "the installed client did not load $usr/lib/bravuno/modules/libkelvo_net.so"
startup_class="$(sed -n 's/^StartupWMClass=//p' "$desktop")"
xprop -id "$window" WM_CLASS | grep -q "= \"$startup_class\"," ||
    fail "WM_CLASS $(xprop -id "$window" WM_CLASS) does not start with $startup_class"
echo "installed files, validators, window icon and transfer module: ok"
