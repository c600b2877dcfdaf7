#!/bin/bash
# Sets up, builds and runs the kiosk against its built-in demo: the dispenser simulator on a
# pseudo-terminal and a small check-in page on loopback port 9922. On a machine with a display
# the kiosk shows there; without one it runs on a private Xvfb screen and a screenshot of it is
# refreshed every few seconds. Ctrl+C ends the demo and everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset demo
cmake --build --preset demo -j "$(nproc)"

build=build/demo
run=/tmp/corvent-demo          # the demo preset's serial device lives here
device=$run/ttyDispenser
screen=$run/screen.png
say() { printf 'demo: %s\n' "$*"; }

port_taken() { [ -n "$(ss -Hltn "sport = :$1")" ]; }
for port in 80 9922; do
  if port_taken "$port"; then
    say "port $port on this machine is taken by another program; the demo needs it." >&2
    say "'ss -ltnp sport = :$port' shows which program holds it; stop it and try again." >&2
    exit 1
  fi
done
mkdir -p "$run"
rm -f "$screen" "$run/dispenser.log"

# Every helper runs as a job of its own, so Ctrl+C reaches only this script, which then ends
# each of them in order: the kiosk first, so it shuts down while its peers are still there.
set -m
kiosk_pid=
jobs_started=()
cleanup() {
  trap - INT TERM EXIT
  # Whatever happened to the terminal or a pipe on Ctrl+C, every helper must still be ended.
  trap '' PIPE
  set +e
  if [ -n "$kiosk_pid" ] && kill -0 "$kiosk_pid" 2>/dev/null; then
    kill -INT "$kiosk_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$kiosk_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$kiosk_pid" 2>/dev/null || true
  fi
  if [ -n "$kiosk_pid" ]; then
    code=0
    wait "$kiosk_pid" 2>/dev/null || code=$?
    say "the kiosk ended with exit code $code"
  fi
  for ((i = ${#jobs_started[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${jobs_started[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  say "stopped everything it started"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started() { jobs_started+=("$(jobs -p %%)"); }

python3 demo/check_in_server.py --port 9922 | sed -u 's/^/check-in page: /' &
started

"$build/tools/corvent-dispenser-sim" --link "$device" --answer 42=06 >"$run/dispenser.log" &
started
for _ in $(seq 100); do [ -e "$device" ] && break; sleep 0.1; done
# The poll goes out every second; the other frames are worth a line here.
tail -n +1 -F "$run/dispenser.log" 2>/dev/null | grep --line-buffered -v ' 01 37$' |
  sed -u 's/^/dispenser: /' &
started

export NO_AT_BRIDGE=1
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  say "the kiosk covers the screen; come back to this terminal (e.g. Alt+Tab) and press Ctrl+C to end it."
else
  fifo=$(mktemp -u "$run/display.XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -dpi 96 3>"$fifo" \
    >"$run/xvfb.log" 2>&1 &
  started
  read -r display_number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$display_number"
  unset WAYLAND_DISPLAY
  (while :; do
    sleep 3
    import -window root "$run/screen.new.png" 2>/dev/null && mv -f "$run/screen.new.png" "$screen"
  done) &
  started
  say "no display here: the kiosk runs on a private X screen ($DISPLAY, 1280x800)."
  say "look at $screen, refreshed every 3 seconds."
  say "to press the page's button: DISPLAY=$DISPLAY xdotool mousemove 640 470 click 1"
  say "to press HOME:              DISPLAY=$DISPLAY xdotool mousemove 268 771 click 1"
  say "Ctrl+C ends the demo."
fi
say "dispenser frames: $run/dispenser.log (the poll 01 37 every second is left out here)."

"$build/launcher/corvent" &
kiosk_pid=$!
code=0
wait "$kiosk_pid" || code=$?
say "the kiosk ended by itself with exit code $code"
kiosk_pid=
exit "$code"
