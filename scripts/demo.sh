#!/usr/bin/env bash
# The first thing to run: builds QVLIB and runs `qvtool demo`, which drives the built-in reader
# emulator through the library (no hardware needed). Installs what a fresh Debian machine lacks
# (run as root or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

echo "=== building qvtool (release preset) ==="
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target qvtool
echo
exec build/release/tools/qvtool/qvtool demo
