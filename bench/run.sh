#!/usr/bin/env bash
# Every performance figure of the client in one run, printed one table after the other:
#   1. start-up: the client against a bare Qt window of the same size (and the same with one line
#      of text), alternating runs, medians and ratios, and the instructions to the first frame;
#   2. the window thread's longest event-loop stall per phase of a whole journey (countries,
#      registration, polls, download, check of a signed installer, hand-over) in the real window,
#      and the time from the last byte to the hand-over next to `openssl dgst -sha256`;
#   3. download throughput and peak memory of the downloader, `curl -o` and `curl -o /dev/null`
#      against nginx on loopback with a throw-away certificate.
#
#   bash bench/run.sh [--size MiB] [--runs N] [--only startup|window|download]
#   (default: 1024 MiB, 15 start-up runs, all three)
#
# BUILD_DIR chooses the build folder (default: build/); the benchmarks are built there first.
# Without DISPLAY the window runs on an Xvfb of its own. Needs nginx, openssl, curl, osslsigncode
# and, for the instruction counts, valgrind (installed here when missing).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
size=1024
runs=15
only=""
while [ "$#" -gt 0 ]; do
    case "$1" in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--size MiB] [--runs N] [--only startup|window|download]" >&2; exit 2 ;;
    esac
done

bash "$root/scripts/deps.sh" nginx valgrind >/dev/null
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target bravuno bare_window bench_startup bench_window bench_download \
    >/dev/null

work=$(mktemp -d)
xvfb_pid=""
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A loopback port that nothing listens on.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 20000))
        if ! (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
}

if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 130); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
        Xvfb ":$n" -noreset -screen 0 1920x1080x24 >"$work/xvfb.log" 2>&1 &
        xvfb_pid=$!
        export DISPLAY=":$n"
        break
    done
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
status=0

wanted() { [ -z "$only" ] || [ "$only" = "$1" ]; }

if wanted startup; then
    echo "== start-up: process start to the first painted frame (medians of $runs alternating runs)"
    "$build/bench/bench_startup" --runs "$runs" || status=1
    echo
fi

if wanted window; then
    echo "== window thread: longest event-loop gap per phase, $size MiB signed installer"
    "$build/bench/bench_window" --size "$size" || status=1
    echo
fi

wanted download || exit "$status"
echo "== download: $size MiB from nginx over loopback TLS"
tls="$work/tls"
mkdir -p "$tls" "$work/nginx/logs" "$work/www"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 \
    -subj "/CN=Bravuno Bench CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tls/key.pem" -out "$tls/req.csr" \
    -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$tls/ext.cnf"
openssl x509 -req -in "$tls/req.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -out "$tls/cert.pem" -days 2 -extfile "$tls/ext.cnf" 2>/dev/null
"$build/bench/bench_download" --make-file "$work/www/nomvariqVV.exe" "$size"
port=$(free_port)
user_line=""
if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $tls/cert.pem;
        ssl_certificate_key $tls/key.pem;
        root $work/www;
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
"$build/bench/bench_download" --url "https://127.0.0.1:$port/nomvariqVV.exe" --ca "$tls/ca.pem" \
    --size "$size" --runs 5 || status=1
exit "$status"
