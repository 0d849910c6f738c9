#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tshark recipe of docs/frame-trace.md, run as written in a folder laid out as an install
# prefix (qvtool in bin/, the dissector in share/qvlib/wireshark/): every frame of the demo comes
# out decoded, a request with its command and a reply with its status.
#   recipe_test.sh SOURCE_DIR QVTOOL
set -euo pipefail
source_dir=$1 qvtool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/share/qvlib/wireshark"
ln -s "$qvtool" "$work/bin/qvtool"
ln -s "$source_dir/tools/wireshark/qvlib.lua" "$work/share/qvlib/wireshark/qvlib.lua"
awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0 } inside' \
  "$source_dir/docs/frame-trace.md" >"$work/recipe.sh"
grep -q tshark "$work/recipe.sh" || { echo "FAIL: no recipe in docs/frame-trace.md"; exit 1; }
cd "$work"
PATH="$work/bin:$PATH" bash -euo pipefail recipe.sh >output.txt 2>errors.txt ||
  { cat errors.txt; echo "FAIL: the recipe failed"; exit 1; }
frames=$(wc -l <output.txt)
# Columns: interface, kind, command, status, command answered, comment.
undecoded=$(awk -F'\t' '!(($2 == "request" && $3 != "") || ($2 == "reply" && $4 != "" && $5 != "") ||
  ($2 == "" && $6 != ""))' output.txt)
if ((frames < 100)) || [[ -n $undecoded ]] || grep -v 'Running as user' errors.txt | grep -q .; then
  cat errors.txt
  echo "undecoded frames:"
  echo "$undecoded"
  echo "FAIL: the recipe gave $frames frames"
  exit 1
fi
echo "PASS: the recipe decodes all $frames frames of the demo"
