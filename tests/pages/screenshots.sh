#!/usr/bin/env bash
# Renders the embedded pages as a user sees them, for a look by eye: the splash page empty and
# with status texts, and the offline page in both languages (plain, and with the close button
# focused). Writes PNG files to tests/e2e/screenshots/pages/ (not kept in git).
#   tests/pages/screenshots.sh [build folder]   (default: build; run after building)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
tool="$build/tests/pages/pages_snapshot"
[ -x "$tool" ] || { echo "screenshots: build first ($tool is missing)" >&2; exit 1; }
out=tests/e2e/screenshots/pages
mkdir -p "$out"

status() { printf 'document.getElementById("status").textContent = "%s"' "$1"; }

shots() {
  "$tool" "$out/splash-empty.png" 280 280 /splash.html
  "$tool" "$out/splash-checking-en.png" 280 280 /splash.html "$(status 'Checking for updates…')"
  "$tool" "$out/splash-downloading-id.png" 280 280 /splash.html "$(status 'Mengunduh pembaruan 42%')"
  "$tool" "$out/offline-id.png" 960 640 /offline.html
  "$tool" "$out/offline-en.png" 960 640 '/offline.html?to=https%3A%2F%2Fexample.test%2Forders&lang=en'
  "$tool" "$out/offline-en-close-focused.png" 960 640 '/offline.html?lang=en' \
    'document.querySelector("nav button:last-child").focus()'
  "$tool" "$out/offline-id-minimize-focused.png" 960 640 '/offline.html' \
    'document.querySelector("nav button").focus()'
}

if [ -n "${DISPLAY:-}" ]; then shots; else export -f shots status; export tool out; scripts/with-display.sh bash -c shots; fi
ls -1 "$out"
