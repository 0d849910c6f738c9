#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library frame's two layers stay apart: outside src/frame, the library's sources include only
# the frame's base (registry, handle table, library entry), never the export wrappers' helpers.
set -euo pipefail
cd "$1/src"
base='"frame/(registry|handle_table|library_entry)\.h"'
found=$(grep -rEn --include='*.cpp' --include='*.h' '#include "frame/' . | grep -v '^\./frame/' |
  grep -Ev "#include $base" || true)
[[ -z $found ]] && exit 0
echo "sources below the exports include the frame's top layer (only its base is theirs):"
echo "$found"
exit 1
