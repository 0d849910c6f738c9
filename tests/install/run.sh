#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix (cmake --install --prefix), builds the examples
# against it with pkg-config (examples/Makefile) and with CMake (find_package(qvlib)), and runs
# them, and the installed qvtool, against the installed qvemu.
#   run.sh BUILD_DIR SOURCE_DIR LIBDIR
set -euo pipefail
build=$1 source=$2 libdir=$3
source "$source/tests/tool/qvemu_fixture.sh"
source "$source/tests/install/examples.sh"
prefix="$fixture_work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in "$libdir/libqvlib.so" "$libdir/libqvlib.so.1" include/qvlib.h include/qvlib.hpp include/qvndef.hpp include/qvndef_tags.hpp include/qviso15693.hpp \
  "$libdir/pkgconfig/qvlib.pc" "$libdir/cmake/qvlib/qvlibConfig.cmake" \
  "$libdir/cmake/qvlib/qvlibConfigVersion.cmake" bin/qvtool bin/qvemu \
  share/man/man1/qvtool.1.gz share/man/man1/qvemu.1.gz share/qvlib/scenarios/default.json \
  share/qvlib/wireshark/qvlib.lua share/doc/qvlib/copyright; do
  [[ -e "$prefix/$file" ]] || fail "not installed: $file"
done
[[ $(readlink "$prefix/$libdir/libqvlib.so.1") == libqvlib.so.1.* ]] ||
  fail "libqvlib.so.1 is not the soname link"

PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" \
  build_examples "$source" "$fixture_work/examples" "$prefix"
# Built as the README says, the programs find the library of a prefix outside the loader's path
# by their run path, with no LD_LIBRARY_PATH.
for program in "$fixture_work"/examples/{make/list_readers,make/list_readers_cxx,cmake/list_readers} \
  "$prefix/bin/qvtool"; do
  expect_library "$program" "$prefix/$libdir"
done

start_qvemu "$prefix/bin/qvemu"
run_examples "$fixture_work/examples/make" "$fixture_work/examples/cmake"
expect_output "installed qvtool" '"model": "QV8800"' \
  "$("$prefix/bin/qvtool" --json info "$QV8800_USB")"
echo "PASS: installed prefix, examples built with pkg-config and CMake"
