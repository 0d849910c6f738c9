#!/usr/bin/env bash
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

# run_status COMMAND...: runs it with output in $output and its exit status in $status.
run_status() {
  status=0
  output=$("$@" 2>&1) || status=$?
}

test_help() {
  check_help
  for sub in list info rf powerdown scan qtag demo; do
    "$qvtool" "$sub" --help >/dev/null || fail "qvtool $sub --help"
  done
  run_status "$qvtool" rf somewhere sideways
  [[ $status == 2 ]] || fail "a bad argument should exit with 2, got $status: $output"
}

test_readers() {
  start_qvemu "$3"
  local listing
  listing=$("$qvtool" --json list)
  for path in "$QV7200_USB" "$QV8800_USB" "$QV7200_SERIAL" "$QV8800_SERIAL"; do
    expect_output "list" "\"path\": \"$(json_string "$path")\"" "$listing"
  done
  listing=$("$qvtool" list --family qv8800 --json)
  grep -qF "$(json_string "$QV7200_SERIAL")" <<<"$listing" &&
    fail "the QV8800 listing shows the QV7200 serial reader: $listing"
  listing=$("$qvtool" list --identify)
  expect_output "list --identify" "model QV8800" "$listing"

  # The family is found by trying QV7200 first, then QV8800, on either transport.
  local info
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

  # A time-out before the count is reached is reported by the exit status.
  run_status "$qvtool" scan "$QV8800_USB" --count 5 --timeout 0.5
  [[ $status == 3 ]] || fail "scan time-out before the count should exit with 3, got $status"
}

"test_$mode" "$@"
echo "PASS: qvtool $mode"
