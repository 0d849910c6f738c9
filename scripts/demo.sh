#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first thing to run: builds QVLIB and runs `qvtool demo`, which drives the built-in reader
# emulator through the library (no hardware needed). Installs what a fresh Debian machine lacks
# for that and nothing more: the compilers and the headers of qvtool and qvemu (run as root or
# with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo

# The library, qvtool and qvemu (and the PC/SC driver where pcsc-lite's headers are): what the
# demo runs, and all that installing and packaging need.
echo "=== building the library, qvtool and qvemu (install preset) ==="
cmake --preset install >/dev/null
cmake --build --preset install -j "$(nproc)"
echo
exec build/install/tools/qvtool/qvtool demo
