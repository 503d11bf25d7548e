#!/usr/bin/env bash
# Installs the Debian packages that Norvel needs: without arguments, what building and running the
# application needs (the run command); with --tests, also what the tests, the benchmarks and the
# fuzz build need (the test command).
# Idempotent and non-interactive: apt-get update runs only when something is missing.
set -euo pipefail

usage="usage: scripts/setup.sh [--tests]"
with_tests=0
for arg in "$@"; do
  case "$arg" in
    --tests) with_tests=1 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

packages=(
  # toolchain
  build-essential cmake pkg-config ninja-build
  # window shell: GTK 3, WebKitGTK 4.1 (brings libsoup 3 and GIO)
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # update client: HTTPS, Ed25519/BLAKE2b/Base64, JSON
  libcurl4-openssl-dev libsodium-dev nlohmann-json3-dev
  # embedded pages: Brotli encoder and decoder
  libbrotli-dev
  # URL parser: IDNA UTS #46
  libidn2-dev
  # errors as values
  libexpected-dev
  # the embedded icon: the window icons and the installed icon sizes
  libpng-dev
)

test_packages=(
  # unit and application tests, benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # end-to-end tests: a private display, window manager and session bus, and X11 tools
  xvfb xauth openbox xdotool x11-utils dbus dbus-x11 python3
  # the display test: a headless Wayland compositor offered beside the X display
  weston
  # update-client tests against real peers
  minisign libcpp-httplib-dev libssl-dev openssl curl
  # the fuzz targets' build
  clang libclang-rt-14-dev
  # remaking the icons (scripts/make-icons.sh); screenshots
  imagemagick
  # the start-up benchmark's reference browser and its frame window that gives surf the main
  # window's size
  surf gir1.2-gtk-3.0
  # end-to-end tests: a recording notification service (GDBus from Python), the desktop entry check
  python3-gi desktop-file-utils
  # fonts so that pages render text in tests and screenshots
  fonts-dejavu-core
)
if ((with_tests)); then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq </dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
