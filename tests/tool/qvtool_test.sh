#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvtool's subcommands against a running qvemu, and --help on every subcommand.
#   qvtool_test.sh help QVTOOL
#   qvtool_test.sh readers QVTOOL QVEMU
#   qvtool_test.sh scan QVTOOL QVEMU
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
mode=$1 qvtool=$2

# Every subcommand that `qvtool [GROUP] --help` lists, found recursively: a new subcommand is
# covered without touching this script.
check_help() {
  local help sub
  help=$("$qvtool" "$@" --help) || fail "qvtool $* --help exited with $?"
  expect_output "qvtool $* --help" "Usage:" "$help"
  for sub in $(sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help"); do
    check_help "$@" "$sub"
  done
}

test_help() {
  # No reader may be found by chance: the driver directory is an empty one of the test's.
  export QVLIB_DRIVER_DIR="$fixture_work/no-driver"
  check_help
  for sub in list info rf powerdown scan qtag demo cards watch apdu; do
    "$qvtool" "$sub" --help >/dev/null || fail "qvtool $sub --help"
  done
  run_status "$qvtool" rf somewhere sideways
  [[ $status == 2 ]] || fail "a bad argument should exit with 2, got $status: $output"
  expect_output "--help" "4  no card or tag present" "$("$qvtool" --help)"
  run_status "$qvtool" -V
  [[ $status == 0 && $output =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "qvtool -V: $status $output"

  # Usage errors say what is wrong and what is allowed, before any reader is opened.
  local usage
  while IFS='|' read -r arguments message; do
    # shellcheck disable=SC2086
    run_status "$qvtool" $arguments
    [[ $status == 2 ]] || fail "qvtool $arguments: expected exit 2, got $status: $output"
    expect_output "qvtool $arguments" "$message" "$output"
  done <<'CASES'
bogus|unknown command "bogus"; the commands are: apdu, cards, demo, info,
|no command given; the commands are: apdu, cards, demo
qtag nope|unknown command "qtag nope"; the qtag commands are: full, band, result
info somewhere --family qv9000|"qv9000" is not a reader family: use qv7200 or qv8800
scan somewhere --timeout 1e10|"1e10" is not a time-out
scan somewhere --timeout 1e308|"1e308" is not a time-out
scan somewhere -t nan|"nan" is not a time-out
qtag band somewhere 256|band "256" is out of range: bands are 0 to 255
qtag band somewhere -1|band "-1" is out of range
info|no reader given, and none is attached: no reader is registered in the driver directory
CASES
  usage=$("$qvtool" --json info somewhere --family qv9000) && fail "a bad --family with --json exited with 0"
  expect_output "usage error as JSON" '"usage": true' "$usage"
  expect_output "usage error as JSON" 'is not a reader family' "$usage"
}

test_readers() {
  start_qvemu "$3"
  qvemu_program=$3
  local listing
  local info
  listing=$("$qvtool" --json list)
  for path in "$QV7200_USB" "$QV8800_USB" "$QV7200_SERIAL" "$QV8800_SERIAL"; do
    expect_output "list" "\"path\": \"$(json_string "$path")\"" "$listing"
  done
  listing=$("$qvtool" list --family qv8800 --json)
  grep -qF "$(json_string "$QV7200_SERIAL")" <<<"$listing" &&
    fail "the QV8800 listing shows the QV7200 serial reader: $listing"
  listing=$("$qvtool" list --identify)
  expect_output "list --identify" "model QV8800" "$listing"
  # --family qv7200 makes the QV7200's listing alone: each serial port is probed once.
  local probes
  probes=$(QVLIB_TRACE=1 "$qvtool" list --family qv7200 2>&1 >/dev/null |
    grep -cF "$QV8800_SERIAL > 55 01 aa" || true)
  [[ $probes == 1 ]] || fail "list --family qv7200 probed the QV8800's serial port $probes times"
  # --family qv8800 alike, numbered on its own: its numbers are what -r N means to a command
  # given --family qv8800.
  probes=$(QVLIB_TRACE=1 "$qvtool" list --family qv8800 2>&1 >/dev/null |
    grep -cF "$QV7200_SERIAL > 55 01 aa" || true)
  [[ $probes == 1 ]] || fail "list --family qv8800 probed the QV7200's serial port $probes times"
  local index
  index=$("$qvtool" list --family qv8800 | P=$QV8800_SERIAL awk '$3 == ENVIRON["P"] { print $1 }')
  [[ -n $index ]] || fail "list --family qv8800 numbers its serial reader $index"
  info=$("$qvtool" --json info --family qv8800 -r "$index")
  expect_output "info --family qv8800 -r $index" '"model": "QV8800"' "$info"
  expect_output "info --family qv8800 -r $index" "$(json_string "$QV8800_SERIAL")" "$info"

  # The family is found by trying QV7200 first, then QV8800, on either transport.
  for path in "$QV8800_SERIAL" "$QV8800_USB"; do
    info=$("$qvtool" --json info "$path")
    expect_output "info $path" '"model": "QV8800"' "$info"
    expect_output "info $path" '"serial_number": {' "$info"
  done
  info=$("$qvtool" info "$QV7200_SERIAL")
  grep -q "^family  *QV7200$" <<<"$info" || fail "info: the family: $info"
  grep -q "^version  *1.7 (0x0107)$" <<<"$info" || fail "info: the firmware version: $info"
  grep -q '^raw  *51 56 37 32 30 30 ' <<<"$info" || fail "info: the raw record in hex: $info"

  "$qvtool" rf "$QV7200_USB" on >/dev/null
  "$qvtool" --json powerdown "$QV8800_USB" | grep -qF '"power_down": true' || fail "powerdown"

  local tag
  for query in "full $QV8800_USB" "band $QV8800_USB 0" "result $QV8800_USB"; do
    # shellcheck disable=SC2086
    tag=$("$qvtool" --json qtag $query)
    grep -qE '"data": "([0-9A-F]{2}( |"))+' <<<"$tag" || fail "qtag $query: $tag"
  done

  # Failures name the error, its code and its meaning, and exit with 1.
  run_status "$qvtool" info --family qv8800 "$QV7200_USB"
  [[ $status == 1 ]] || fail "opening the wrong family should exit with 1, got $status"
  expect_output "wrong family" \
    "QV8800_OpenReader failed: ERROR_INVALID_HANDLE (6): the reader did not identify" "$output"
  run_status "$qvtool" --json qtag full "$QV7200_USB"
  expect_output "qtag on a QV7200" '"name": "ERROR_INVALID_HANDLE"' "$output"
  run_status "$qvtool" info "$QVLIB_DRIVER_DIR/usb/no-such-reader"
  [[ $status == 1 && $output == *"QV7200_OpenReader failed: "*"("*"): "* ]] ||
    fail "a missing device: $status $output"

  test_reader_choice
  test_driver_directory
  test_only_reader
  test_man_examples
  test_open_failures
  test_identify
  test_no_tags
}

# -r by index or name, QVTOOL_READER as the default, and /dev/NAME for a serial port.
test_reader_choice() {
  local listing index
  listing=$("$qvtool" list)
  expect_output "list" "USB readers are listed by both families" "$listing"
  index=$(awk -F'\t' -v path="$QV8800_USB" '$3 == path { print $1 }' <<<"$listing")
  [[ -n $index ]] || fail "list numbers the readers: $listing"
  expect_output "info -r $index" "\"path\": \"$(json_string "$QV8800_USB")\"" \
    "$("$qvtool" --json info -r "$index")"
  expect_output "info -r qv8800-0" '"family": "QV8800"' "$("$qvtool" --json info -r qv8800-0)"
  expect_output "QVTOOL_READER" "rf field   on" "$(QVTOOL_READER=qv7200-0 "$qvtool" rf on)"
  expect_output "QVTOOL_READER band" '"length"' \
    "$(QVTOOL_READER=$index "$qvtool" --json qtag band 0)"
  expect_output "a PATH beside QVTOOL_READER" '"family": "QV7200"' \
    "$(QVTOOL_READER=qv8800-0 "$qvtool" --json info "$QV7200_USB")"
  local node="/dev/${QV7200_SERIAL#\\\\.\\}"
  expect_output "info $node" '"model": "QV7200"' "$("$qvtool" --json info "$node")"
  run_status "$qvtool" info -r 99
  [[ $status == 2 ]] || fail "info -r 99: expected exit 2, got $status: $output"
  expect_output "info -r 99" "there is no reader 99" "$output"
  expect_output "-v" 'call QV7200_OpenReader: ok' "$("$qvtool" -v info "$QV7200_USB" 2>&1)"
  # The library's frame trace: -v shows it on standard error, QVLIB_TRACE=FILE appends it to FILE.
  local trace
  trace=$("$qvtool" -v info "$QV7200_SERIAL" 2>&1 >/dev/null)
  expect_output "-v frame trace" "$QV7200_SERIAL > 00 00" "$trace"
  expect_output "-v frame trace" "$QV7200_SERIAL < 00 0d 51 56 37 32 30 30" "$trace"
  QVLIB_TRACE="$fixture_work/trace" "$qvtool" info "$QV7200_USB" >/dev/null
  QVLIB_TRACE="$fixture_work/trace" "$qvtool" info "$QV8800_SERIAL" >/dev/null
  trace=$(cat "$fixture_work/trace")
  expect_output "QVLIB_TRACE=FILE" "$QV7200_USB < 00 0d 51 56 37 32 30 30" "$trace"
  expect_output "QVLIB_TRACE=FILE, appended" "$QV8800_SERIAL < 00 0d 51 56 38 38 30 30" "$trace"
  [[ -z $(QVLIB_TRACE= "$qvtool" info "$QV7200_USB" 2>&1 >/dev/null) ]] ||
    fail "QVLIB_TRACE empty: something was traced"
  # The names qvemu prints stand for a PATH too; a file of that name stays a path.
  expect_output "info qv8800-0" '"path": "'"$(json_string "$QV8800_USB")"'"' \
    "$("$qvtool" --json info qv8800-0)"
  # Without a reader, several attached are a usage error that numbers them.
  run_status "$qvtool" info
  [[ $status == 2 ]] || fail "info without a reader: expected exit 2, got $status: $output"
  expect_output "info without a reader" "no reader given, and 3 or more readers are attached" "$output"
  expect_output "info without a reader" "-r $index  $QV8800_USB" "$output"
  # The QV7200's listing decided it: no serial port was probed for the QV8800 as well.
  local probes
  probes=$(QVLIB_TRACE=1 "$qvtool" info 2>&1 | grep -cF "$QV7200_SERIAL > 55 01 aa" || true)
  [[ $probes == 1 ]] || fail "info without a reader probed a serial port $probes times"
}

# Where the listing looked, and how that directory was chosen.
test_driver_directory() {
  local listing
  listing=$("$qvtool" list)
  expect_output "list" "searched the driver directory $QVLIB_DRIVER_DIR (QVLIB_DRIVER_DIR)" "$listing"
  run_status env -u QVLIB_DRIVER_DIR XDG_RUNTIME_DIR="$fixture_work/xdg" "$qvtool" --json list
  expect_output "list under XDG_RUNTIME_DIR" '"driver_directory": {
    "path": "'"$fixture_work/xdg/qvlib"'",
    "chosen_by": "XDG_RUNTIME_DIR/qvlib; QVLIB_DRIVER_DIR is not set"' "$output"
  run_status env QVLIB_DRIVER_DIR="$fixture_work/no-driver" "$qvtool" list
  [[ $status == 0 ]] || fail "an empty listing: expected exit 0, got $status"
  expect_output "an empty listing" "no reader found: no reader is registered in the driver directory $fixture_work/no-driver (QVLIB_DRIVER_DIR); an emulator or driver started with another driver directory is not seen" "$output"
}

# With exactly one reader attached, a command without PATH or -r uses it and says which.
test_only_reader() {
  local dir="$fixture_work/one" out="$fixture_work/one.out" pid
  "$qvemu_program" qv7200-usb --usb --driver-dir "$dir" >"$out" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 100); do grep -q '^control: ' "$out" && break; sleep 0.1; done
  run_status env QVLIB_DRIVER_DIR="$dir" "$qvtool" rf on
  [[ $status == 0 ]] || fail "rf on with one reader attached: expected exit 0, got $status: $output"
  expect_output "rf on with the only reader" "rf field   on" "$output"
  run_status env QVLIB_DRIVER_DIR="$dir" "$qvtool" --json info
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  [[ $status == 0 ]] || fail "info with one reader attached: expected exit 0, got $status: $output"
  expect_output "the only reader" "qvtool: using the only reader attached: $dir/usb/qv7200-usb" "$output"
  expect_output "the only reader" '"model": "QV7200"' "$output"
}

# The man page's examples, against the emulator, without XDG_RUNTIME_DIR.
test_man_examples() {
  local page work line
  page="$(dirname "$0")/../../tools/qvtool/qvtool.1"
  work=$(mktemp -d -p "$fixture_work")
  printf '00A4000C023F00\n' >"$work/checks.apdu"
  printf 'FFFFFFFFFFFF\n' >"$work/keys.txt"
  while IFS= read -r line; do
    run_status env -u XDG_RUNTIME_DIR PATH="$(dirname "$qvtool"):$PATH" bash -c "cd '$work' && $line"
    [[ $status == 0 ]] || fail "the man page's example \"$line\" exited with $status: $output"
  done < <(sed -n '/^\.SH EXAMPLES/,/^\.fi/p' "$page" | sed -e '1,2d' -e '$d' -e '/^qvemu/d' \
    -e 's/ *#.*//' -e 's/\\-/-/g' -e 's/\\e/\\/g')
}

# A failed open names the path and says why, where the tool can tell.
test_open_failures() {
  local name="${QV7200_SERIAL#\\\\.\\}"
  run_status "$qvtool" info "\\.$name"
  expect_output "eaten backslashes" "the shell took the backslashes out of the path" "$output"
  run_status "$qvtool" info /dev/ttyQV404
  expect_output "/dev path" 'the path tried: \\.\ttyQV404 (the library'"'"'s form of /dev/ttyQV404)' "$output"
  expect_output "/dev path" "/dev/ttyQV404 does not exist" "$output"
  local stale="$fixture_work/stale.socket"
  perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 1) or die' "$stale"
  run_status "$qvtool" info "$stale"
  expect_output "a socket nothing serves" "a driver socket that nothing serves any more" "$output"
  run_status env QVLIB_DRIVER_DIR="$fixture_work/no-driver" "$qvtool" info "$fixture_work/no-driver/usb/qv7200-0"
  expect_output "no driver" "no reader is registered in the driver directory $fixture_work/no-driver (QVLIB_DRIVER_DIR); an emulator or driver started with another driver directory is not seen" "$output"

  # A silent reader is reported as silent, not as a reader of another family.
  expect_output "silent" "ok" "$(qvemu_command "@qv7200-0 fault silent")"
  run_status "$qvtool" info "$QV7200_USB"
  qvemu_command "@qv7200-0 fault clear" >/dev/null
  [[ $status == 1 ]] || fail "a silent reader: expected exit 1, got $status: $output"
  expect_output "a silent reader" "the reader gave no answer to the identity request" "$output"
  [[ $output != *"did not identify"* && $output != *QV8800_OpenReader* ]] ||
    fail "a silent reader was reported as the wrong family: $output"
}

# list --identify: the family of each reader, and a reader in use elsewhere with its error.
test_identify() {
  local events="$fixture_work/holder.out" listing
  "$qvtool" scan "$QV7200_USB" --timeout 10 >"$events" 2>&1 &
  local holder=$!
  for _ in $(seq 50); do grep -q '^scanning' "$events" && break; sleep 0.1; done
  listing=$("$qvtool" list --identify)
  kill -INT "$holder"
  wait "$holder" || true
  grep -qF "$QV7200_USB"$'\t'"listed by QV7200, QV8800"$'\t'"ERROR_ACCESS_DENIED (5)" <<<"$listing" ||
    fail "list --identify: the held reader with its error: $listing"
  grep -qF "$QV8800_USB"$'\t'"listed by QV7200, QV8800"$'\t'"family QV8800" <<<"$listing" ||
    fail "list --identify: the family: $listing"
}

# No tag in the field is an answer with its own exit status.
test_no_tags() {
  local tag
  for tag in $(qvemu_command "@qv8800-0 list" | sed -n 's/^  \([^ ]*\) qtag .* in-field$/\1/p'); do
    qvemu_command "@qv8800-0 remove $tag" >/dev/null
  done
  run_status "$qvtool" qtag full "$QV8800_USB"
  [[ $status == 4 ]] || fail "qtag full without tags: expected exit 4, got $status: $output"
  expect_output "no tags" "SCARD_E_NO_SMARTCARD (0x8010000C): no card or tag present" "$output"
}

test_scan() {
  start_qvemu "$3"
  # The card already in the field is announced when the scan starts; a tap adds one more.
  local events="$fixture_work/scan.out"
  "$qvtool" --json scan "$QV7200_USB" --count 2 --timeout 10 >"$events" &
  local scanner=$!
  for _ in $(seq 50); do grep -q card_presence "$events" && break; sleep 0.1; done
  expect_output "tap" "ok" "$(qvemu_command "@qv7200-0 tap badge")"
  wait "$scanner" || fail "scan --count 2 exited with $?: $(cat "$events")"
  [[ $(grep -c '"event":"card_presence"' "$events") == 2 ]] || fail "two notifications: $(cat "$events")"
  expect_output "scan" '"reason":"count reached"' "$(cat "$events")"

  # Ctrl-C stops the scan and closes the reader, which switches the field off.
  "$qvtool" scan "$QV7200_USB" >"$events" &
  scanner=$!
  for _ in $(seq 50); do grep -q '^scanning' "$events" && break; sleep 0.1; done
  expect_output "scanning" "field on scanning yes" "$(qvemu_command "@qv7200-0 field")"
  kill -INT "$scanner"
  wait "$scanner" || fail "scan stopped by SIGINT exited with $?"
  expect_output "scan" "stopped (interrupted)" "$(cat "$events")"
  expect_output "after the stop" "field off scanning no" "$(qvemu_command "@qv7200-0 field")"

  # Over a serial line no notification can arrive, and the tool says so.
  run_status "$qvtool" scan "$QV7200_SERIAL" --timeout 0.3
  expect_output "scan on a serial path" "is a serial port, over which a reader sends no" "$output"

  # A time-out before the count is reached is reported by the exit status.
  run_status "$qvtool" scan "$QV8800_USB" --count 5 --timeout 0.5
  [[ $status == 3 ]] || fail "scan time-out before the count should exit with 3, got $status"

  # -v in the demo shows the frames as they crossed the wire, from the emulator's trace.
  expect_output "-v demo" "serial > 55 01 AA  synchronise" "$("$qvtool" -v demo 2>&1 >/dev/null)"

  # The demo's closing hint puts this build's programs on PATH; the commands it gives then run.
  local hint
  hint=$(env PATH=/usr/bin:/bin "$qvtool" demo | sed -n 's/^  0. In each terminal:  //p')
  [[ -n $hint ]] || fail "the demo names no folders for PATH"
  run_status env PATH=/usr/bin:/bin bash -c "$hint && command -v qvemu && qvtool --version"
  [[ $status == 0 ]] || fail "the demo's PATH: $hint: $output"
}

"test_$mode" "$@"
echo "PASS: qvtool $mode"
