#!/usr/bin/env bash
# Sets up, builds and starts Tarnel. Without a display it starts one (Xvfb),
# saves a screenshot of the window and says where it is.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh" "$ROOT/build"
BIN="$ROOT/build/tarnel"

# A local display that is there: show the window on it.
if [ -n "${DISPLAY:-}" ] && [ -S "/tmp/.X11-unix/X$(echo "${DISPLAY#*:}" | cut -d. -f1)" ]; then
  exec "$BIN"
fi

# No display: start a virtual one of our own.
n=99
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
trap 'kill $TARNEL $XVFB 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
export DISPLAY=":$n"
"$BIN" &
TARNEL=$!
sleep "${TARNEL_SCREENSHOT_DELAY:-5}"
SHOT="$ROOT/build/tarnel-screenshot.png"
import -window root "$SHOT"
echo
echo "Tarnel is running on the virtual display $DISPLAY (no screen was attached)."
echo "A screenshot of its window: $SHOT"
echo "Take another with: DISPLAY=$DISPLAY import -window root shot.png"
echo "Press Ctrl+C to stop."
wait $TARNEL
