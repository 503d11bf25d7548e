#!/usr/bin/env bash
# Sets up the machine, builds Norvel and starts it. Arguments are passed on (for example --hidden);
# DESKTOP_URL chooses the dashboard.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build="${NORVEL_BUILD_DIR:-build-app}"
cmake -S . -B "$build" -G Ninja -DNORVEL_TESTS=OFF -DNORVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target norvel
exec "$build/src/Norvel" "$@"
