#!/usr/bin/env bash
# Builds everything and runs every test: the debug build, the optimised build (every target, as
# users build and package it), the ASan+UBSan build, the TSan build of the concurrency suites,
# short fuzzer runs, and the Windows cross-builds (x86_64 and i686) under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
QVLIB_WITH_WINDOWS=1 scripts/install-deps.sh

jobs=$(nproc)
# run_preset PRESET [TARGET...] [-- CTEST-ARGUMENT...]: builds the targets (all by default) and
# runs the preset's tests.
run_preset() {
  local preset=$1; shift
  local targets=()
  while (($#)) && [[ $1 != -- ]]; do targets+=(--target "$1"); shift; done
  (($#)) && shift
  echo "=== ${preset} build ($(date +%T)) ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset default
run_preset release
run_preset asan
# Under TSan, the suites that run threads against each other.
run_preset tsan unit_tests e2e_tests unload_e2e_test posix_backend_tests emulator_tests -- -L concurrency

echo "=== fuzzers, a short run each ($(date +%T)) ==="
for target in $(scripts/fuzz.sh --list); do scripts/fuzz.sh "$target" 10; done

if [[ -x scripts/test-windows.sh ]]; then
  scripts/test-windows.sh
fi
echo "=== all tests passed ($(date +%T)) ==="
