#!/usr/bin/env bash
# Sets up the machine, builds Norvel with its tests, and runs every test (unit, application,
# end-to-end) under a private Xvfb display with openbox and a private D-Bus session, then the unit
# and application tests again under the sanitizers, then each fuzz target once over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
build="${NORVEL_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DNORVEL_TESTS=ON -DNORVEL_BENCH=ON -DNORVEL_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
# The unit and application tests once more under AddressSanitizer and UBSan: a second build with
# only their programs (they need no display); any sanitizer report fails the test.
sanitize="$build-sanitize"
cmake -S . -B "$sanitize" -G Ninja -DNORVEL_TESTS=ON -DNORVEL_BENCH=OFF -DNORVEL_SANITIZE=ON \
      -DNORVEL_TEST_GROUPS="unit;app" >/dev/null
cmake --build "$sanitize" -j"$(nproc)" --target norvel_test_programs
# The README's fuzz build with clang, in a third folder: only the fuzz targets and what they link.
fuzz="$build-fuzz"
cmake -S . -B "$fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNORVEL_FUZZ=ON \
      -DNORVEL_BENCH=OFF >/dev/null
cmake --build "$fuzz" -j"$(nproc)" --target norvel_fuzz
status=0
scripts/with-display.sh ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
  ctest --test-dir "$sanitize" --output-on-failure -j"$(nproc)" "$@" || status=$?
# Each fuzz target once over its seed corpus; a crash or a failed property fails the test.
ctest --test-dir "$fuzz" --output-on-failure -R '^fuzz[.]' || status=$?
# A failure's output scrolls far up in a parallel run: repeat the end of each failed test's output
# last, so that the tail of the log says what failed and why.
report_failures() {
  local dir="$1" failed="$1/Testing/Temporary/LastTestsFailed.log" name
  [[ -s "$failed" ]] || return 0
  while IFS=: read -r _ name; do
    echo "=== failed in $dir: $name (the end of its output)"
    awk -v name="$name" '
      /^[0-9]+\/[0-9]+ Testing: / && substr($0, index($0, "Testing: ") + 9) == name { on = 1 }
      on { print }
      on && index($0, "\"" name "\" end time:") == 1 { on = 0 }
    ' "$dir/Testing/Temporary/LastTest.log" | tail -n 60
  done < "$failed"
}
if [[ "$status" -ne 0 ]]; then
  report_failures "$build"
  report_failures "$sanitize"
  report_failures "$fuzz"
fi
exit "$status"
