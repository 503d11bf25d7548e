#!/usr/bin/env bash
# Sets up the machine, builds Norvel with its tests, and runs every test (unit, application,
# end-to-end) under a private Xvfb display with openbox and a private D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build="${NORVEL_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DNORVEL_TESTS=ON -DNORVEL_BENCH=ON -DNORVEL_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
exec scripts/with-display.sh ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
