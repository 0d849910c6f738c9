#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C and C++ snippet of docs/guide.md compiles against the public headers, so that the
# guide keeps to the interface as it is.
#   guide_snippets.sh SOURCE_DIR CC CXX
set -euo pipefail
source_dir=$1 cc=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# snippets LANGUAGE: the guide's code blocks of that language, one after the other.
snippets() {
  awk -v language="$1" '/^```/ { inside = ($0 == "```" language) ? !inside : 0; next } inside' \
    "$source_dir/docs/guide.md"
}

{
  printf '#include <qvlib.h>\n#include <stdio.h>\n#include <string.h>\n'
  snippets c
} >"$work/guide.c"
{
  printf '#include <qvlib.hpp>\n#include <qviso15693.hpp>\n#include <algorithm>\n#include <cstdio>\n#include <iostream>\n'
  snippets cpp
} >"$work/guide.cpp"
[[ $(grep -c '^[a-zA-Z].*) {$' "$work/guide.c") -gt 0 && $(grep -c '^[a-zA-Z].*) {$' "$work/guide.cpp") -gt 0 ]] ||
  { echo "FAIL: no snippets found in docs/guide.md" >&2; exit 1; }
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only -I "$source_dir/include" "$work/guide.c"
"$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I "$source_dir/include" "$work/guide.cpp"
echo "PASS: the guide's snippets compile"
