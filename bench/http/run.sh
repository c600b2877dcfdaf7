#!/usr/bin/env bash
# Throughput of the kiosk's HTTP server for "/CleanScreen.html" beside nginx serving the same
# 827 bytes (or, with DOCUMENT=/ROOMCARD, beside nginx answering an empty 200), keep-alive off
# on both, measured with wrk in one run, at each number of connections in turn. Not part of CI.
#
# Settings (environment): DOCUMENT (/CleanScreen.html or /ROOMCARD), DURATION (10s),
# CONNECTIONS ("8 16": wrk's connections, one measurement of each server for each), THREADS (1), ROUNDS (3), SERVER_PORT (18080), NGINX_PORT (18081),
# BUILD (build-bench under the repository), BUILD_TYPE (Release). KIOSK_PORT: measure the whole
# kiosk already listening there on 127.0.0.1 instead of starting the server alone; with
# KIOSK_PID as well, each round also waits for the kiosk to catch up (see catch_up).
set -euo pipefail

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-8 16}
THREADS=${THREADS:-1}
ROUNDS=${ROUNDS:-3}
SERVER_PORT=${SERVER_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
DOCUMENT=${DOCUMENT:-/CleanScreen.html}
KIOSK_PORT=${KIOSK_PORT:-}
case $DOCUMENT in
  /CleanScreen.html | /ROOMCARD) ;;
  *) echo "DOCUMENT must be /CleanScreen.html or /ROOMCARD" >&2; exit 2 ;;
esac

source "$ROOT/bench/common/install_tools.sh"

install_tools
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
  -DCORVENT_BUILD_BENCH=ON -DCORVENT_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target corvent-http-bench-server >/dev/null
SERVER_BIN=$BUILD/bench/corvent-http-bench-server

WORK=$(mktemp -d)
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# nginx: one worker, keep-alive off, its own config, pid file and temp folders.
mkdir -p "$WORK/www" "$WORK/tmp"
"$SERVER_BIN" --table-page >"$WORK/www/CleanScreen.html"
# nginx's worker runs as an unprivileged user and must read the page.
chmod 755 "$WORK" "$WORK/www"
chmod 644 "$WORK/www/CleanScreen.html"
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  server_tokens off;
  etag off;
  default_type text/html;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /CleanScreen.html { add_header Set-Cookie "IDHTTPSESSIONID="; }
    location = /ROOMCARD { return 200; }
  }
}
CONF

if [[ -n $KIOSK_PORT ]]; then
  SERVER_NAME=kiosk
  SERVER_PORT=$KIOSK_PORT
else
  SERVER_NAME=corvent
  "$SERVER_BIN" "$SERVER_PORT" >"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
fi
nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!

fetch() {  # the whole response to one request, as the benchmark sends it
  local port=$1
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$DOCUMENT" >&3
  cat <&3
  exec 3<&-
}

wait_ready() {
  local port=$1
  for _ in $(seq 100); do
    fetch "$port" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "nothing answers on port $port" >&2
  exit 1
}

wait_ready "$SERVER_PORT"
wait_ready "$NGINX_PORT"

for target in "$SERVER_NAME $SERVER_PORT" "nginx $NGINX_PORT"; do
  set -- $target
  response=$(fetch "$2" | LC_ALL=C tr -d '\r')
  echo "== $1 response header"
  printf '%s\n' "${response%%$'\n\n'*}"
  body_bytes=$(fetch "$2" | LC_ALL=C sed -n '/^\r$/,$p' | tail -c +3 | wc -c)
  echo "(body: $body_bytes bytes)"
done

measure() {  # requests per second, requests and seconds of one wrk run
  local port=$1 connections=$2
  local output
  output=$(wrk -t"$THREADS" -c"$connections" -d"$DURATION" -H "Connection: close" \
    "http://127.0.0.1:$port$DOCUMENT")
  if grep -qE 'Socket errors|Non-2xx' <<<"$output"; then
    grep -E 'Socket errors|Non-2xx' <<<"$output" >&2
  fi
  awk '/^Requests\/sec:/ { rps = $2 } / requests in / { n = $1; t = $4; sub(/s,?$/, "", t) }
       END { print rps, n, t }' <<<"$output"
}

cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# The whole kiosk answers first and adds the log lines and sends the frame on its main thread
# afterwards: the seconds until that thread is idle again (under 5 % of a core for a second).
catch_up() {
  local pid=$1 start before after
  start=$(date +%s.%N)
  for _ in $(seq 300); do
    before=$(cpu_ticks "$pid")
    sleep 1
    after=$(cpu_ticks "$pid")
    ((after - before <= $(getconf CLK_TCK) / 20)) && break
  done
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a - 1 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Rounds alternate the servers at each number of connections, so both see the same machine.
declare -A corvent_runs nginx_runs handled_runs
for round in $(seq "$ROUNDS"); do
  for connections in $CONNECTIONS; do
    read -r rps requests seconds < <(measure "$SERVER_PORT" "$connections")
    corvent_runs[$connections]+="$rps "
    if [[ -n ${KIOSK_PID:-} ]]; then
      late=$(catch_up "$KIOSK_PID")
      handled_runs[$connections]+="$(awk -v n="$requests" -v t="$seconds" -v l="$late" \
        'BEGIN { printf "%.0f", n / (t + l) }') "
      echo "round $round, $connections connections: the kiosk's main thread caught up ${late} s after wrk ended"
    fi
    read -r nginx_rps _ _ < <(measure "$NGINX_PORT" "$connections")
    nginx_runs[$connections]+="$nginx_rps "
    echo "round $round, $connections connections: $SERVER_NAME $rps req/s, nginx $nginx_rps req/s"
  done
done

echo
for connections in $CONNECTIONS; do
  corvent_median=$(printf '%s\n' ${corvent_runs[$connections]} | median)
  nginx_median=$(printf '%s\n' ${nginx_runs[$connections]} | median)
  echo "$DOCUMENT, wrk -t$THREADS -c$connections -d$DURATION -H 'Connection: close', $ROUNDS rounds, median:"
  echo "$SERVER_NAME: $corvent_median req/s"
  echo "nginx:   $nginx_median req/s"
  awk -v a="$corvent_median" -v b="$nginx_median" -v name="$SERVER_NAME" \
    'BEGIN { printf "ratio %s/nginx: %.2f\n", name, a / b }'
  handled_median=""
  if [[ -n ${handled_runs[$connections]:-} ]]; then
    handled_median=$(printf '%s\n' ${handled_runs[$connections]} | median)
    echo "kiosk, requests handled to the end (log lines added, frame sent) per second: $handled_median"
  fi
  # One line for bench/run.sh to collect.
  echo "RESULT $DOCUMENT $SERVER_NAME $corvent_median nginx $nginx_median handled ${handled_median:--}" \
    "connections $connections rounds ${corvent_runs[$connections]}/ ${nginx_runs[$connections]}"
done
