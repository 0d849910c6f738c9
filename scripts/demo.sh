#!/usr/bin/env bash
# The first thing to run: builds QVLIB and runs `qvtool demo`, which drives the built-in reader
# emulator through the library (no hardware needed). Installs what a fresh Debian machine lacks
# (run as root or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The library, qvtool and qvemu: what the demo runs, and all that installing and packaging need.
echo "=== building the library, qvtool and qvemu (release preset) ==="
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target installable
echo
exec build/release/tools/qvtool/qvtool demo
