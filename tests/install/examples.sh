# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the install tests, after tests/tool/qvemu_fixture.sh: builds the examples against an
# installed qvlib and runs them against the emulator.
#
#   build_examples SOURCE_DIR DIR CMAKE_PREFIX
# builds them into DIR/make with the examples' Makefile (pkg-config, as the caller's PKG_CONFIG_*
# environment points it) and into DIR/cmake with find_package(qvlib) below CMAKE_PREFIX, with
# warnings as errors, and DIR/make/list_readers_cxx from the C++ header with pkg-config.
#   run_examples DIR...
# runs each folder's examples against the running qvemu (its default scenario).

build_examples() {
  local source=$1 dir=$2 cmake_prefix=$3
  mkdir -p "$dir"
  cp -r "$source/examples" "$dir/make"
  CFLAGS=-Werror make -s -C "$dir/make" >"$dir/make.log" 2>&1 ||
    fail "the examples do not build with their Makefile: $(cat "$dir/make.log")"
  cat >"$dir/list_readers_cxx.cpp" <<'PROGRAM'
#include <cstdio>
#include <qvlib.hpp>
int main() {
  for (const auto& path : qv::ListReaders(qv::Family::kQV8800))
    std::printf("QV8800: %s\n", path.c_str());
}
PROGRAM
  # As the README builds a program: pkg-config's options, and the library's folder as run path.
  # shellcheck disable=SC2046 # pkg-config's output is a list of options
  c++ -std=c++20 -Wall -Werror "$dir/list_readers_cxx.cpp" -o "$dir/make/list_readers_cxx" \
    $(pkg-config --cflags --libs qvlib) -Wl,-rpath,"$(pkg-config --variable=libdir qvlib)" \
    >"$dir/cxx.log" 2>&1 ||
    fail "a C++ program does not build with qvlib.hpp: $(cat "$dir/cxx.log")"
  cmake -S "$source/examples" -B "$dir/cmake" -DCMAKE_PREFIX_PATH="$cmake_prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-Werror >"$dir/cmake.log" 2>&1 &&
    cmake --build "$dir/cmake" >>"$dir/cmake.log" 2>&1 ||
    fail "the examples do not build with find_package(qvlib): $(cat "$dir/cmake.log")"
}

run_examples() {
  local examples
  for examples in "$@"; do
    expect_output "list_readers" "QV8800: $QV8800_USB" "$("$examples/list_readers")"
    [[ ! -e $examples/list_readers_cxx ]] ||
      expect_output "list_readers_cxx" "QV8800: $QV8800_USB" "$("$examples/list_readers_cxx")"
    expect_output "reader_info" "model   QV8800" "$("$examples/reader_info" "$QV8800_USB")"
    expect_output "reader_info" "model   QV7200" "$("$examples/reader_info" "$QV7200_SERIAL")"
    expect_output "watch_cards" "card presence: value" \
      "$("$examples/watch_cards" qv7200 "$QV7200_USB" 1 5)"
    expect_output "list_cards (C++)" "SELECT MF: 90 00" "$("$examples/list_cards" "$QV7200_USB")"
    run_card_examples "$examples"
  done
}

# The card examples of DIR: an APDU exchange with the demo's first card, and a Mifare Classic dump
# that is the card's memory byte for byte, as the emulator saves it; a wrong key leaves every
# sector out.
run_card_examples() {
  local examples=$1 output status
  output=$("$examples/apdu_exchange" "$QV7200_SERIAL" 00A4040007A000000003101000 00A4000C023F00) ||
    fail "apdu_exchange exited with $?: $output"
  expect_output "apdu_exchange" "< 6F 10 84 07 A0 00 00 00 03 10 10" "$output"
  expect_output "apdu_exchange" "(no data) SW 9000" "$output"
  "$examples/mifare_dump" "$QV7200_USB" "$fixture_work/dump.mfd" >/dev/null ||
    fail "mifare_dump exited with $?"
  qvemu_command "save mifare $fixture_work/card.mfd" | grep -q '^ok' || fail "qvemu save"
  cmp "$fixture_work/dump.mfd" "$fixture_work/card.mfd" || fail "mifare_dump's image differs"
  status=0
  output=$("$examples/mifare_dump" "$QV7200_USB" "$fixture_work/dump.mfd" A0A1A2A3A4A5) || status=$?
  [[ $status == 3 ]] || fail "mifare_dump with a wrong key exited with $status, not 3"
  expect_output "mifare_dump with a wrong key" "0 of 16 sectors read" "$output"
}

# expect_library PROGRAM DIR: PROGRAM loads libqvlib.so.1 from DIR, in the environment given.
expect_library() {
  local loaded
  loaded=$(ldd "$1" | sed -n 's/^\s*libqvlib\.so\.1 => \(\S*\) .*/\1/p')
  [[ $(dirname "$loaded") -ef $2 ]] || fail "$1 loads libqvlib.so.1 from '$loaded', not from $2"
}
