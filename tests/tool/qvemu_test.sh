#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvemu from the shell: its command line, scenario values it must refuse, and what it leaves in
# the driver directory when a second emulator is started beside it or when it stops.
#   qvemu_test.sh arguments QVEMU
#   qvemu_test.sh directory QVEMU QVTOOL
#   qvemu_test.sh trace QVEMU QVTOOL
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
mode=$1 qvemu=$2

# refuse_scenario MESSAGE READER-JSON: qvemu refuses a scenario of that one reader with MESSAGE.
refuse_scenario() {
  local file="$fixture_work/scenario.json"
  echo "{\"readers\": [$2]}" >"$file"
  run_status timeout 10 "$qvemu" "$file" --driver-dir "$fixture_work/unused"
  [[ $status == 1 ]] || fail "scenario $2: expected exit 1, got $status: $output"
  expect_output "scenario $2" "$1" "$output"
}

test_arguments() {
  local bad
  for bad in "--no-such-option" "--baud fast" "no-such-scenario"; do
    # shellcheck disable=SC2086
    run_status "$qvemu" $bad
    [[ $status == 2 ]] || fail "qvemu $bad: expected exit 2, got $status: $output"
  done
  expect_output "unknown scenario" "no scenario file no-such-scenario (looked in" "$output"
  run_status "$qvemu" -V
  [[ $status == 0 && $output =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "qvemu -V: $status $output"

  # An installed scenario by name, without a path or its .json.
  start_qvemu "$qvemu" qv8800-qtags
  grep -q "^QV8800 on USB: open .*(qv8800-tags)" "$fixture_work/qvemu.out" ||
    fail "qvemu qv8800-qtags: $(cat "$fixture_work/qvemu.out")"

  # The prompt shows on a terminal only: piped output stays plain.
  grep -qF "qvemu> " "$fixture_work/qvemu.out" && fail "a prompt without a terminal"
  if command -v script >/dev/null; then
    output=$( (echo readers; sleep 0.5; echo quit; sleep 0.5) | QVLIB_DRIVER_DIR="$fixture_work/tty" \
      timeout 10 script -qec "$qvemu --usb" /dev/null | tr -d '\r')
    expect_output "a prompt on a terminal" "qvemu> " "$output"
    expect_output "a prompt on a terminal" "ok 2 readers" "$output"
  fi

  # Numbers that do not fit their field are refused, naming the reader, the object and the key.
  local qtag='"type": "qtag", "name": "t1", "id": "01020304"'
  refuse_scenario 'reader "qv7200-0": "version" is 70000; it takes a whole number from 0 to 65535' \
    '{"family": "QV7200", "version": 70000}'
  refuse_scenario 'reader "qv8800-0": qtag "t1": "signal" is 1000' \
    "{\"family\": \"QV8800\", \"field\": [{$qtag, \"signal\": 1000}]}"
  refuse_scenario 'reader "qv8800-0": qtag "t1": "presence" is -1' \
    "{\"family\": \"QV8800\", \"field\": [{$qtag, \"presence\": -1}]}"
  refuse_scenario 'qtag "t1": band key "4294967296" is not a whole number from 0 to 15' \
    "{\"family\": \"QV8800\", \"field\": [{$qtag, \"bands\": {\"4294967296\": \"00\"}}]}"
  refuse_scenario 'qtag "t1": band key "99999999999999999999999" is not' \
    "{\"family\": \"QV8800\", \"field\": [{$qtag, \"bands\": {\"99999999999999999999999\": \"00\"}}]}"
}

test_directory() {
  local qvtool=$3
  # A link left by an emulator that died (its terminal is gone) is taken over.
  local stale="$fixture_work/stale-driver"
  mkdir -p "$stale/serial"
  ln -s /dev/pts/999999 "$stale/serial/qv7200-0"
  run_status timeout 1 "$qvemu" --serial --driver-dir "$stale" --control "$fixture_work/stale.control"
  expect_output "a stale serial link" "QV7200 on serial: open" "$output"
  [[ ! -e $stale/serial/qv7200-0 && ! -L $stale/serial/qv7200-0 ]] ||
    fail "the stale link outlived the emulator that took it over"

  start_qvemu "$qvemu"
  local link="$QVLIB_DRIVER_DIR/serial/qv7200-0" before
  before=$(readlink "$link")
  # A second emulator serving the same names is refused and leaves the first one's entries.
  run_status timeout 10 "$qvemu" --serial --usb --driver-dir "$QVLIB_DRIVER_DIR" \
    --control "$fixture_work/second.control"
  [[ $status == 1 ]] || fail "a second qvemu: expected exit 1, got $status: $output"
  expect_output "a second qvemu" "is served by another driver" "$output"
  [[ $(readlink "$link") == "$before" ]] || fail "the second qvemu replaced or removed $link"
  expect_output "listing after the second qvemu" "$QV7200_SERIAL" "$("$qvtool" list)"
  expect_output "first qvemu still answers" '"model": "QV7200"' \
    "$("$qvtool" --json info "$QV7200_SERIAL")"

  # On its way out the emulator removes what it created, folders included.
  kill "$QVEMU_PID"
  wait "$QVEMU_PID" || true
  QVEMU_PID=
  [[ ! -e $QVLIB_DRIVER_DIR ]] || fail "left behind: $(find "$QVLIB_DRIVER_DIR")"
}

# --trace FILE.pcapng: the frames go to that capture file, a section that starts with its header
# and names the reader's link; a file that cannot be opened sends the trace to standard error.
test_trace() {
  local qvtool=$3 capture="$fixture_work/qvemu.pcapng"
  run_status "$qvemu" --trace "$fixture_work/frames.txt"
  [[ $status == 2 ]] || fail "--trace with a text file: expected exit 2, got $status: $output"
  expect_output "--trace with a text file" "a capture file ends in .pcapng" "$output"

  start_qvemu "$qvemu" --trace "$capture"
  "$qvtool" info "$QV7200_SERIAL" >/dev/null
  kill "$QVEMU_PID"
  wait "$QVEMU_PID" || true
  QVEMU_PID=
  [[ $(od -An -tx1 -N4 "$capture" | tr -d ' ') == 0a0d0d0a ]] || fail "no section header"
  grep -qaF "qv7200-0 serial" "$capture" || fail "the capture does not name the serial link"
  grep -qaF "QV7200 reader, reader side" "$capture" || fail "no interface description"
  grep -q " > " "$fixture_work/qvemu.out" && fail "frames on standard error beside the capture"

  start_qvemu "$qvemu" --trace "$fixture_work/no/such/folder/qvemu.pcapng"
  "$qvtool" info "$QV7200_SERIAL" >/dev/null
  expect_output "an unopenable capture" "the file cannot be opened; the trace goes to standard" \
    "$(cat "$fixture_work/qvemu.out")"
  expect_output "an unopenable capture" " > 00 00  reader-info" "$(cat "$fixture_work/qvemu.out")"
}

"test_$mode" "$@"
echo "PASS: qvemu $mode"
