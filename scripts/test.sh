#!/usr/bin/env bash
# Builds everything and runs every test: the debug build, the ASan+UBSan build, the TSan build
# of the concurrency suites, and the Windows cross-build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
QVLIB_WITH_WINDOWS=1 scripts/install-deps.sh

jobs=$(nproc)
run_preset() {
  local preset=$1; shift
  echo "=== ${preset} build ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@"
}

run_preset default
run_preset asan
run_preset tsan -L concurrency

echo "=== fuzzers (a short run each) ==="
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVLIB_BUILD_FUZZ=ON \
  -DQVLIB_BUILD_TESTS=OFF -DQVLIB_BUILD_TOOLS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
for fuzzer in $(find build/fuzz -name '*_fuzzer' -type f -perm -u+x | sort); do
  echo "$fuzzer"
  "$fuzzer" -max_total_time=10 >"build/fuzz/$(basename "$fuzzer").log" 2>&1 ||
    { tail -n 30 "build/fuzz/$(basename "$fuzzer").log"; exit 1; }
done

if [[ -x scripts/test-windows.sh ]]; then
  scripts/test-windows.sh
fi
echo "=== all tests passed ==="
