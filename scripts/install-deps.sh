#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building, testing and the demo need on a fresh Debian machine (run as root, or
# with sudo available). Does nothing for packages already there. QVLIB_WITH_WINDOWS=1 adds the
# MinGW-w64 cross-compilers and wine, 64-bit and 32-bit (the i386 architecture is added for it).
# `scripts/install-deps.sh demo` installs only what the demo and an install build need: the
# compilers and the headers of qvtool and qvemu (no test or packaging tools).
set -euo pipefail

demo_packages=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev)
packages=(cmake ninja-build make gcc g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev clang libclang-rt-14-dev
          # packaging and its tests: dpkg-shlibdeps and dpkg-architecture, file for CPack
          dpkg-dev file
          # vicc, the external card of the APDU relay's end-to-end test
          vsmartcard-vpicc python3-virtualsmartcard python3-pycryptodome
          # pcsc-lite and its tools, for the PC/SC driver and its tests
          pcscd libpcsclite-dev pcsc-tools opensc python3-pyscard strace
          # the packages' lintian check
          lintian
          # the MQTT broker and clients of the fleet recipe's loopback test (docs/fleet.md)
          mosquitto mosquitto-clients
          # remote serial readers: a serial device server and the local terminal it serves
          ser2net socat
          # the Python package: its tests, and pip install from the checkout in a venv
          python3-pytest python3-mypy python3-venv python3-pip python3-setuptools python3-wheel
          # the capture tests read the frame trace's pcapng files with the Wireshark dissector
          tshark)
foreign_architectures=()
if [[ "${QVLIB_WITH_WINDOWS:-0}" == 1 ]]; then
  # python3: the bridge of the wine test driver (tests/windows/wine-usb); the DDK headers and
  # libntoskrnl.a of that driver come with mingw-w64-x86-64-dev, which the compiler pulls in.
  # llvm (llvm-dlltool, llvm-readobj) and lld (lld-link): QVLIB.lib, the import library for
  # Microsoft's linker, and the MSVC-ABI example built with clang against it.
  packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64 wine64 wine
             wine32:i386 mingw-w64-x86-64-dev python3 llvm lld)
  foreign_architectures+=(i386)
fi

if [[ ${1:-} == demo ]]; then
  packages=("${demo_packages[@]}") foreign_architectures=()
fi

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  for architecture in "${foreign_architectures[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$architecture" ||
      "${sudo_cmd[@]}" dpkg --add-architecture "$architecture"
  done
  # wireshark-common asks whether users other than root may capture: they need not.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
