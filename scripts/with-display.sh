#!/usr/bin/env bash
# Runs a command under a private Xvfb display with the openbox window manager and a private
# D-Bus session bus; everything started here is stopped when the command ends.
set -euo pipefail
dir=$(mktemp -d)
cleanup() {
  kill "${wm_pid:-}" "${xvfb_pid:-}" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# Xvfb chooses a free display itself and writes its number once it accepts connections, so runs
# started side by side never pick the same one.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
xvfb_pid=$!
until [ "$(wc -l <"$dir/display")" -ge 1 ]; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb ended before it gave a display" >&2
    exit 1
  fi
  sleep 0.05
done
export DISPLAY=":$(head -n 1 "$dir/display")"
export NO_AT_BRIDGE=1
openbox >/dev/null 2>&1 &
wm_pid=$!
dbus-run-session -- "$@"
