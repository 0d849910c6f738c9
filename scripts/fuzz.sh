#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/fuzz.sh TARGET SECONDS: builds one libFuzzer target (clang, build/fuzz) and runs it for
# SECONDS, seeded with fuzz/corpus/TARGET. New inputs go to build/fuzz/corpus/TARGET, findings
# to build/fuzz/findings/TARGET; the exit status is non-zero when the target found something.
# FUZZ_JOBS=N runs N processes in parallel (libFuzzer's -fork). scripts/fuzz.sh --list names the
# targets (one per seed corpus); scripts/fuzz.sh --build builds them all, after which runs with
# QVLIB_FUZZ_BUILT=1 build nothing (so that several may run at once).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --list ]]; then
  ls fuzz/corpus
  exit 0
fi
build=build/fuzz
configure() {
  if [[ ! -f $build/CMakeCache.txt ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DQVLIB_BUILD_FUZZ=ON -DQVLIB_BUILD_TESTS=OFF -DQVLIB_BUILD_TOOLS=OFF >/dev/null
  fi
}
if [[ ${1:-} == --build ]]; then
  configure
  targets=()
  for target in $(ls fuzz/corpus); do targets+=(--target "$target"); done
  cmake --build "$build" -j "$(nproc)" "${targets[@]}" >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log"; exit 2; }
  exit 0
fi
if (($# != 2)) || [[ ! -d fuzz/corpus/$1 ]] || [[ ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS   (targets: $(ls fuzz/corpus | tr '\n' ' '))" >&2
  exit 2
fi
target=$1
seconds=$2
jobs=${FUZZ_JOBS:-1}

if [[ ${QVLIB_FUZZ_BUILT:-0} != 1 ]]; then
  configure
  cmake --build "$build" -j "$(nproc)" --target "$target" >"$build/$target.build.log" 2>&1 ||
    { tail -n 40 "$build/$target.build.log"; exit 2; }
fi
binary=$(find "$build" -name "$target" -type f -perm -u+x | head -n 1)
[[ -n $binary ]] || { echo "$target is not built (scripts/fuzz.sh --build builds it)" >&2; exit 2; }

corpus=$build/corpus/$target
findings=$build/findings/$target
mkdir -p "$corpus" "$findings"
log=$build/$target.log
echo "$target: ${seconds}s, $jobs job(s); log $log"
parallel=()
((jobs > 1)) && parallel=(-fork="$jobs")
status=0
"$binary" -max_total_time="$seconds" "${parallel[@]}" -print_final_stats=1 \
  -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
# The last progress line (executions, coverage, corpus) and the final counts.
grep -E '^#[0-9]+' "$log" | tail -n 1 || true
grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
if ((status != 0)); then
  tail -n 40 "$log"
  echo "$target: finding(s) in $findings" >&2
fi
exit "$status"
