#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the examples against the installed
# package with pkg-config (examples/Makefile) and with CMake (find_package(qvlib)), and runs
# them, and the installed qvtool, against the installed qvemu.
#   run.sh BUILD_DIR SOURCE_DIR LIBDIR
set -euo pipefail
build=$1 source=$2 libdir=$3
source "$source/tests/tool/qvemu_fixture.sh"
prefix="$fixture_work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in "$libdir/libqvlib.so" "$libdir/libqvlib.so.1" include/qvlib.h include/qvlib.hpp \
  "$libdir/pkgconfig/qvlib.pc" "$libdir/cmake/qvlib/qvlibConfig.cmake" \
  "$libdir/cmake/qvlib/qvlibConfigVersion.cmake" bin/qvtool bin/qvemu \
  share/man/man1/qvtool.1 share/qvlib/scenarios/default.json; do
  [[ -e "$prefix/$file" ]] || fail "not installed: $file"
done
[[ $(readlink "$prefix/$libdir/libqvlib.so.1") == libqvlib.so.1.* ]] ||
  fail "libqvlib.so.1 is not the soname link"

# pkg-config, through the examples' Makefile.
cp -r "$source/examples" "$fixture_work/make"
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" make -s -C "$fixture_work/make" >/dev/null
# CMake, through the examples' CMakeLists.txt.
cmake -S "$source/examples" -B "$fixture_work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$fixture_work/cmake" >/dev/null

start_qvemu "$prefix/bin/qvemu"
for examples in "$fixture_work/make" "$fixture_work/cmake"; do
  expect_output "list_readers" "QV8800: $QV8800_USB" "$("$examples/list_readers")"
  expect_output "reader_info" "model   QV8800" "$("$examples/reader_info" "$QV8800_USB")"
  expect_output "reader_info" "model   QV7200" "$("$examples/reader_info" "$QV7200_SERIAL")"
  expect_output "watch_cards" "card presence: value" "$("$examples/watch_cards" qv7200 "$QV7200_USB" 1 5)"
  expect_output "list_cards (C++)" "SELECT MF: 90 00" "$("$examples/list_cards" "$QV7200_USB")"
done
expect_output "installed qvtool" '"model": "QV8800"' "$("$prefix/bin/qvtool" --json info "$QV8800_USB")"
echo "PASS: installed package, examples built with pkg-config and CMake"
