#!/usr/bin/env bash
# Every benchmark of the kiosk in one run, each figure beside a peer measured in the same run;
# with --soak, the long soak run instead; with --browsers, only the kiosk beside the kiosk
# browsers (Cog, Chromium) under cage. The figures go to the terminal and, as Markdown, to
# $BUILD/latest.md (the soak's to $BUILD/soak.md). Not part of CI; see bench/README.md.
#
# Settings (environment): BUILD (build/bench under the repository), SOAK_REQUESTS (1000000),
# SOAK_BYTES (10000000), SOAK_PAUSE_MS (0, each client's pause after a request), SOAK_MINUTES
# (90, the soak's time limit), BROWSER_RUNS (11, starts of each browser), BROWSER_IDLE_S (30,
# the idle span of each start).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
# -O2: g++ 12 at -O3 stops the settings library's build with a false -Wrestrict warning.
BUILD_TYPE=RelWithDebInfo
# Site values of the kiosk under test; everything it talks to is on this machine.
KIOSK_PORT=18090
PAGE_PORT=18091
RELAY_PORT=18093
DEVICE_LINK=/tmp/corvent-bench/ttyDispenser
WORK=$BUILD/runs
DRIVER=$BUILD/bench/corvent-bench-kiosk
LOG_LATENCY=$BUILD/bench/corvent-bench-log-latency

usage() {
  echo "usage: bash bench/run.sh [--soak | --browsers]" >&2
  exit 2
}
mode=all
case $# in
  0) ;;
  1) case $1 in
       --soak) mode=soak ;;
       --browsers) mode=browsers ;;
       *) usage ;;
     esac ;;
  *) usage ;;
esac

# One run at a time: the ports and the device link are fixed.
exec 9>/tmp/corvent-bench.lock
if ! flock -n 9; then
  echo "another benchmark run holds /tmp/corvent-bench.lock" >&2
  exit 1
fi

source "$ROOT/bench/common/install_tools.sh"
install_tools

mkdir -p "$WORK"
echo "building the kiosk and the benchmarks in $BUILD"
if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
  -DCORVENT_BUILD_BENCH=ON -DCORVENT_BUILD_TESTS=OFF \
  -DCORVENT_HOME_URL="http://127.0.0.1:$PAGE_PORT/resv_statuses/check_resv" \
  -DCORVENT_SERIAL_DEVICE="$DEVICE_LINK" -DCORVENT_HTTP_PORT="$KIOSK_PORT" &&
  cmake --build "$BUILD" --target corvent-benchmarks; } >"$WORK/build.log" 2>&1; then
  tail -30 "$WORK/build.log" >&2
  exit 1
fi

# Each step runs in a network namespace of its own with only loopback up, so nothing it starts
# is reachable from another machine. The X server starts outside it: X servers in different
# network namespaces would take the same display number and replace each other's socket in
# /tmp/.X11-unix.
if unshare -n true 2>/dev/null; then
  ISOLATE=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
else
  ISOLATE=()
  echo "note: no private network namespace (unshare -n failed); using this machine's loopback" >&2
fi
on_display() { "$ROOT/tests/with-xvfb" "${ISOLATE[@]}" "$@"; }

machine() {
  local cpu
  cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
  echo "Machine: $(nproc) cores ($cpu), $(free -g | awk '/^Mem:/ { print $2 }') GiB," \
    "Debian $(cat /etc/debian_version), kernel $(uname -r), g++ $(g++ -dumpfullversion)," \
    "$BUILD_TYPE build. Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)."
}

if [[ $mode == soak ]]; then
  results=$BUILD/soak.md
  {
    echo "## Soak, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo
    machine
  } >"$results"
  echo "soak: up to ${SOAK_MINUTES:-90} minutes; progress every minute"
  status=0
  on_display "$DRIVER" --work "$WORK/soak" soak --requests "${SOAK_REQUESTS:-1000000}" \
    --bytes "${SOAK_BYTES:-10000000}" --pause-ms "${SOAK_PAUSE_MS:-0}" \
    --max-minutes "${SOAK_MINUTES:-90}" \
    2> >(tee "$WORK/soak.err" | grep --line-buffered '^soak' >&2) | tee -a "$results" || status=$?
  printf '\nLoad average at the end: %s.\n' "$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results"
  echo "figures in $results; the kiosk's output in $WORK/soak/kiosk.log"
  exit "$status"
fi

# Chromium reaches for its maker's services on its own: it runs only where nothing but loopback
# is reachable.
browsers_isolated() {
  ((${#ISOLATE[@]})) && return
  echo "the kiosk browsers need a private network namespace (unshare -n); skipped" >&2
  return 1
}

if [[ $mode == browsers ]]; then
  browsers_isolated || exit 1
  results=$BUILD/browsers.md
  {
    echo "## Kiosk browsers, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo
    machine
  } >"$results"
  status=0
  "${ISOLATE[@]}" "$DRIVER" --work "$WORK/browsers" browsers --runs "${BROWSER_RUNS:-11}" \
    --idle-seconds "${BROWSER_IDLE_S:-30}" 2> >(tee "$WORK/browsers.log" >&2) |
    tee -a "$results" || status=$?
  printf '\nLoad average at the end: %s.\n' "$(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results"
  echo "figures in $results; each start's output in $WORK/browsers"
  exit "$status"
fi

results=$BUILD/latest.md
failed=()
{
  echo "## Figures of $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  machine
} >"$results"

# step NAME COMMAND...: runs one benchmark; its standard output goes to $WORK/NAME.out,
# everything else to $WORK/NAME.log.
step() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@" >"$WORK/$name.out" 2>"$WORK/$name.log"; then
    failed+=("$name")
    echo "$name failed; the end of $WORK/$name.log:" >&2
    tail -15 "$WORK/$name.log" >&2
  fi
}
# Figures printed as Markdown go to the results and the terminal.
report() { tee -a "$results"; }

# HTTP throughput with wrk beside nginx (bench/http/run.sh): the server alone, then the whole
# kiosk, whose rounds also wait for its main thread to catch up.
http_env=(/usr/bin/env BUILD="$BUILD" BUILD_TYPE="$BUILD_TYPE")
for document in /CleanScreen.html /ROOMCARD; do
  step "http-server${document//\//-}" "${ISOLATE[@]}" "${http_env[@]}" DOCUMENT="$document" \
    bash "$ROOT/bench/http/run.sh"
  step "http-kiosk${document//\//-}" on_display "$DRIVER" --work "$WORK/kiosk-http" serve -- \
    "${http_env[@]}" DOCUMENT="$document" DURATION=5s /bin/bash "$ROOT/bench/http/run.sh"
done
{
  echo
  echo "### HTTP throughput"
  echo
  echo "wrk -t1 -H 'Connection: close' with 8 and with 16 connections, median of 3 rounds," \
    "alternating with nginx at each number of connections" \
    "(1 worker, keep-alive off, access log off): 10 s rounds for the server alone, 5 s for the" \
    "whole kiosk. \"Handled\" counts a request once the kiosk's main thread has added its log" \
    "lines and sent its frame: requests of a round / (round + time until the kiosk was idle" \
    "again)."
  echo
  echo "| Document | Measured | connections | corvent req/s | nginx req/s | ratio | handled per s |"
  echo "|---|---|---|---|---|---|---|"
  for document in /CleanScreen.html /ROOMCARD; do
    for target in server kiosk; do
      { grep -h '^RESULT ' "$WORK/http-$target${document//\//-}.out" 2>/dev/null || true; } |
        awk -v t="$target" '{
          what = t == "server" ? "server alone (corvent-http-bench-server)" : "whole kiosk (corvent)"
          printf "| %s | %s | %s | %.0f | %.0f | %.2f | %s |\n", $2, what, $10, $4, $6, $4 / $6, $8
        }'
    done
  done
} | report

step roomcard-latency on_display "$DRIVER" --work "$WORK/roomcard" roomcard-latency \
  --relay-port "$RELAY_PORT"
report <"$WORK/roomcard-latency.out"
# Bursts of room-card connections, against the same backlog in a plain asyncio accept loop;
# the server alone and the peer on ports 18080 and 18081.
step burst on_display "$DRIVER" --work "$WORK/burst" burst
report <"$WORK/burst.out"
step log-latency on_display "$LOG_LATENCY"
report <"$WORK/log-latency.out"
# The kiosk beside the kiosk browsers a hotel would run instead, each under cage: no X server.
if browsers_isolated; then
  step browsers "${ISOLATE[@]}" "$DRIVER" --work "$WORK/browsers" browsers \
    --runs "${BROWSER_RUNS:-11}" --idle-seconds "${BROWSER_IDLE_S:-30}"
  report <"$WORK/browsers.out"
else
  failed+=(browsers)
fi
step idle-memory on_display "$DRIVER" --work "$WORK/idle" idle-memory
report <"$WORK/idle-memory.out"
step start-up on_display "$DRIVER" --work "$WORK/start-up" start-up
report <"$WORK/start-up.out"

{
  echo
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
} | report
echo
echo "figures in $results"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
