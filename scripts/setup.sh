#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Norvel needs.
# Idempotent and non-interactive: apt-get update runs only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config ninja-build clang
  # window shell: GTK 3, WebKitGTK 4.1 (brings libsoup 3 and GIO)
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # update client: HTTPS, Ed25519/BLAKE2b/Base64, JSON
  libcurl4-openssl-dev libsodium-dev nlohmann-json3-dev
  # embedded pages: Brotli encoder and decoder
  libbrotli-dev brotli
  # URL parser: IDNA UTS #46
  libidn2-dev
  # errors as values
  libexpected-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox xdotool x11-utils dbus dbus-x11 minisign libcpp-httplib-dev libssl-dev openssl
  python3 curl imagemagick libclang-rt-14-dev surf
  # the start-up benchmark's frame window that gives surf the main window's size
  gir1.2-gtk-3.0
  # end-to-end tests: a recording notification service (GDBus from Python), the desktop entry check
  python3-gi desktop-file-utils
  # fonts so that pages render text in tests and screenshots
  fonts-dejavu-core
)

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
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
