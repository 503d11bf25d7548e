#!/usr/bin/env bash
# Runs a command under a private Xvfb display with the openbox window manager and a private
# D-Bus session bus; everything started here is stopped when the command ends.
set -euo pipefail
pick_display() {
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then echo "$n"; return; fi
  done
  echo "no free X display" >&2; exit 1
}
n=$(pick_display)
Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() { kill "${wm_pid:-}" "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
export DISPLAY=":$n"
export NO_AT_BRIDGE=1
openbox >/dev/null 2>&1 &
wm_pid=$!
dbus-run-session -- "$@"
