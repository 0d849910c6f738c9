#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the checkout names its licence in an SPDX line near its top, and the
# licence itself stands at the root. Exit 77 (a skip) outside a git checkout, as in a tarball.
set -euo pipefail
cd "$1"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || exit 77
[[ -f LICENSE ]] && grep -q "MIT License" LICENSE || { echo "LICENSE is missing"; exit 1; }
missing=0
while IFS= read -r file; do
  [[ -f $file ]] || continue
  head -5 "$file" | grep -q "SPDX-License-Identifier: MIT" && continue
  echo "no SPDX line: $file"
  missing=1
done < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp' '*.rc' '*.py' '*.sh' '*.cmake' \
           '*CMakeLists.txt' '*.cpp.in' '*.cmake.in' '*.pc.in')
exit "$missing"
