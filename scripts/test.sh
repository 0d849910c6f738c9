#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test: the debug build with every suite, the optimised build of
# what users install and package (with the benchmarks) and its install and package tests, the
# ASan+UBSan build, the TSan build of the concurrency suites, short fuzzer runs, and the Windows
# cross-builds (x86_64 and i686) under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
QVLIB_WITH_WINDOWS=1 scripts/install-deps.sh

jobs=$(nproc)
# Most tests spend their time waiting for time-outs of the emulated readers and of the library,
# not computing: twice as many tests as processors keep the processors busy.
test_jobs=$((jobs * 2))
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
  ctest --preset "$preset" -j "$test_jobs" "$@"
}

run_preset default
# The suites run in the debug and sanitizer builds; the optimised one builds what installs and
# the benchmarks, and checks the install and the packages made of it.
run_preset release installable benchmarks -- -L install
# The install preset, which the README and the demo use, needs no test or benchmark package.
cmake --preset install --no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
run_preset asan
# Under TSan, the suites that run threads against each other.
run_preset tsan unit_tests e2e_tests unload_e2e_test posix_backend_tests emulator_tests capture_tests \
  -- -L concurrency

echo "=== fuzzers, a short run each ($(date +%T)) ==="
# Built together, then run as many at a time as there are processors.
scripts/fuzz.sh --build
fuzz_targets=($(scripts/fuzz.sh --list))
for ((first = 0; first < ${#fuzz_targets[@]}; first += jobs)); do
  fuzz_runs=()
  for target in "${fuzz_targets[@]:first:jobs}"; do
    QVLIB_FUZZ_BUILT=1 scripts/fuzz.sh "$target" 10 &
    fuzz_runs+=($!)
  done
  for run in "${fuzz_runs[@]}"; do wait "$run"; done
done

if [[ -x scripts/test-windows.sh ]]; then
  scripts/test-windows.sh
fi
echo "=== all tests passed ($(date +%T)) ==="
