#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every installed header compiles clean on its own, and a program using each compiles clean,
# with optimisation and every warning an error, as users build: the C++ headers as C++20, the
# C headers as C99, C++11 and C++20. Each compiler pair given is tried.
#   installed_headers_check.sh SOURCE_DIR CC:CXX...
set -euo pipefail
source_dir=$1
shift
include=$source_dir/include
flags=(-O2 -Wall -Wextra -Werror -pedantic -I"$include")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

check() {
  local what=$1 output
  shift
  if ! output=$("$@" -o "$work/out.o" 2>&1); then
    echo "FAIL: $what: $*"
    echo "$output"
    failed=1
  fi
}

for pair in "$@"; do
  cc=${pair%%:*} cxx=${pair#*:}
  for header in "$include"/*.hpp; do
    name=$(basename "$header")
    printf '#include "%s"\nint main() { return 0; }\n' "$name" >"$work/alone.cpp"
    check "$name alone, $cxx C++20" "$cxx" -std=c++20 "${flags[@]}" -c "$work/alone.cpp"
  done
  for header in "$include"/*.h; do
    name=$(basename "$header")
    printf '#include "%s"\nint main(void) { return 0; }\n' "$name" >"$work/alone.c"
    check "$name alone, $cc C99" "$cc" -std=c99 "${flags[@]}" -c "$work/alone.c"
    for standard in c++11 c++20; do
      check "$name alone, $cxx $standard" "$cxx" -std=$standard "${flags[@]}" -x c++ -c "$work/alone.c"
    done
  done
  check "the C++ headers in use, $cxx" "$cxx" -std=c++20 "${flags[@]}" \
    -c "$source_dir/tests/abi/installed_headers_use.cpp"
  check "the C header in use, $cc C99" "$cc" -std=c99 "${flags[@]}" \
    -c "$source_dir/tests/abi/c99_header_check.c"
  check "the C header in use, $cxx C++11" "$cxx" -std=c++11 "${flags[@]}" -x c++ \
    -c "$source_dir/tests/abi/c99_header_check.c"
done
[[ $failed == 0 ]] && echo "PASS: $*"
exit $failed
