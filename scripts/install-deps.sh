#!/usr/bin/env bash
# Installs what building, testing and the demo need on a fresh Debian machine (run as root, or
# with sudo available). Does nothing for packages already there.
set -euo pipefail

packages=(cmake ninja-build make gcc g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev
          # vicc, the external card of the APDU relay's end-to-end test
          vsmartcard-vpicc python3-virtualsmartcard python3-pycryptodome)
if [[ "${QVLIB_WITH_WINDOWS:-0}" == 1 ]]; then
  packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64 wine64 wine)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
