#!/usr/bin/env bash
# Sets up the machine, builds Norvel (an optimised build, in build-app) and starts it. Arguments
# are passed on (for example --hidden); DESKTOP_URL chooses the dashboard.
set -euo pipefail
cd "$(dirname "$0")/.."

# Norvel opens a window, so it needs a display that GTK can open: an X server (the shell tries it
# first; on a Wayland desktop, its Xwayland) or, when none answers, a Wayland compositor's socket.
# Without either, say so before anything is installed or built.
# Prints why there is none and succeeds when there is none.
no_display_reason() {
  if [[ -n "${WAYLAND_DISPLAY:-}" ]]; then
    local socket="$WAYLAND_DISPLAY"
    [[ "$socket" == /* ]] || socket="${XDG_RUNTIME_DIR:-/nonexistent}/$socket"
    if [[ -S "$socket" ]]; then return 1; fi
    [[ -n "${DISPLAY:-}" ]] || { echo "no Wayland compositor listens on $socket (WAYLAND_DISPLAY)"; return 0; }
  fi
  if [[ -z "${DISPLAY:-}" ]]; then
    echo "neither DISPLAY nor WAYLAND_DISPLAY is set"
    return 0
  fi
  if [[ "$DISPLAY" =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]]; then
    local socket="/tmp/.X11-unix/X${BASH_REMATCH[2]}"
    if [[ -S "$socket" ]]; then return 1; fi
    echo "no X server listens on $socket (DISPLAY=$DISPLAY)"
    return 0
  fi
  if [[ "$DISPLAY" =~ ^([^/:]+):([0-9]+)(\.[0-9]+)?$ ]]; then
    # An X server over TCP (a remote one, or SSH's X11 forwarding): port 6000 + the display number.
    local host="${BASH_REMATCH[1]}" port=$((6000 + BASH_REMATCH[2]))
    # shellcheck disable=SC2016  # expanded by the inner shell
    if timeout 5 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$host" "$port" 2>/dev/null; then return 1; fi
    echo "no X server answers on $host port $port (DISPLAY=$DISPLAY)"
    return 0
  fi
  return 1  # another form of address: left to GTK
}
if reason=$(no_display_reason); then
  echo "run.sh: Norvel needs a graphical session, and the display could not be opened: $reason." >&2
  echo "run.sh: start it from a terminal of your desktop session (X11, or Wayland with Xwayland)." >&2
  exit 1
fi

scripts/setup.sh
build="${NORVEL_BUILD_DIR:-build-app}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVEL_TESTS=OFF -DNORVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"  # the application and what installing it takes (the icon sizes)
exec "$build/src/Norvel" "$@"
