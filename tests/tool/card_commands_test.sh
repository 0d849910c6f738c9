#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvtool's card commands (cards, watch, apdu) against a running qvemu, as a user runs them.
#   card_commands_test.sh cards|watch|apdu QVTOOL QVEMU SCENARIO_DIR
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
mode=$1 qvtool=$2 qvemu=$3 scenarios=$4

# cards: type A (with the family from the type byte) before type B, each with its kind; --json
# decodes each field;
# an empty field answers with status 4.
test_cards() {
  start_qvemu "$qvemu" "$scenarios/qv7200-cards.json"
  local listing
  listing=$("$qvtool" cards "$QV7200_USB")
  [[ $listing == "A  04A1A2A3A4A5A6           ISO 14443-4
A  08B1B2B3                 ISO 14443-4
A  C1C2C3C4                 Mifare Classic 1K
A  04D1D2D3D4D5D6           Mifare Classic 4K
B  B1B2B3B4                 ISO 14443-4" ]] || fail "cards: $listing"
  # The first listing left every card halted; the next one wakes them and finds them all again.
  listing=$("$qvtool" --json cards "$QV7200_SERIAL")
  expect_output "cards --json" '"uid": "C1C2C3C4",
      "uid_length": 4,
      "family": "Mifare Classic 1K",
      "kind": "Mifare Classic"' "$listing"
  expect_output "cards --json" '"type": "B",
      "type_byte": 96,
      "uid": "B1B2B3B4",
      "uid_length": 4,
      "kind": "ISO 14443-4"
    }' "$listing"
  [[ $(grep -c '"type": "A"' <<<"$listing") == 4 ]] || fail "cards --json: four type A cards: $listing"

  # A watch lists the field five times a second: it finds the same cards each time, and reports
  # no departure of a card that stays although each listing leaves the cards halted.
  local events="$fixture_work/watch.out" watcher
  "$qvtool" --json watch --timeout 1 "$QV7200_USB" >"$events"
  [[ $(grep -c '"event":"arrived"' "$events") == 5 ]] || fail "watch: five arrivals: $(cat "$events")"
  grep -q '"event":"departed"' "$events" && fail "watch: a card that stayed departed: $(cat "$events")"

  # A program that dies without closing its reader leaves the field on and its cards halted; the
  # next listings, one after the other, still find every card.
  local full
  full=$("$qvtool" cards "$QV7200_SERIAL")
  "$qvtool" watch "$QV7200_SERIAL" >/dev/null &
  watcher=$!
  sleep 0.5
  kill -KILL "$watcher"
  wait "$watcher" 2>/dev/null || true
  [[ $("$qvtool" cards "$QV7200_SERIAL") == "$full" ]] || fail "cards after a killed watch"
  [[ $("$qvtool" cards "$QV7200_SERIAL") == "$full" ]] || fail "cards, the second run"

  local card
  for card in pay ticket id classic1k classic4k; do qvemu_command "remove $card" >/dev/null; done
  run_status "$qvtool" cards "$QV7200_USB"
  [[ $status == 4 && $output == "no card in the field" ]] || fail "an empty field: $status $output"
  expect_output "cards --json, empty" '"cards": []' "$("$qvtool" --json cards "$QV7200_USB" || true)"
}

# watch --wait returns the UID of a card that comes, or 4 when none came in time; watch shows
# arrivals and departures with their time.
test_watch() {
  start_qvemu "$qvemu" "$scenarios/qv7200-usb.json"
  run_status "$qvtool" watch --wait --timeout 0.5 "$QV7200_USB"
  [[ $status == 4 ]] || fail "watch --wait with no card: expected exit 4, got $status: $output"

  local events="$fixture_work/watch.out" watcher
  "$qvtool" watch --wait --timeout 10 "$QV7200_SERIAL" >"$events" &
  watcher=$!
  sleep 0.3
  expect_output "add" "ok" "$(qvemu_command "add card-a")"
  wait "$watcher" || fail "watch --wait with a card brought in exited with $?: $(cat "$events")"
  [[ $(cat "$events") == 04112233445566 ]] || fail "watch --wait prints the UID: $(cat "$events")"
  qvemu_command "remove card-a" >/dev/null

  "$qvtool" --json watch --count 2 --timeout 10 "$QV7200_USB" >"$events" &
  watcher=$!
  for _ in $(seq 50); do grep -q '"event":"watching"' "$events" && break; sleep 0.1; done
  expect_output "tap" "ok" "$(qvemu_command "tap card-b 600")"
  wait "$watcher" || fail "watch --count 2 exited with $?: $(cat "$events")"
  grep -qE '^\{"event":"arrived","time":"[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}","reader":"qv7200-usb","type":"B","type_byte":96,"uid":"0BADCAFE","uid_length":4\}$' "$events" ||
    fail "watch: the arrival: $(cat "$events")"
  expect_output "watch: the departure" '{"event":"departed",' "$(cat "$events")"
  expect_output "watch: the end" '{"event":"stopped","reason":"count reached","events":2}' "$(cat "$events")"
  [[ $(sed -n 2p "$events") == *arrived* ]] || fail "watch: the arrival comes first: $(cat "$events")"

  run_status "$qvtool" watch --count 3 --timeout 0.5 "$QV7200_USB"
  [[ $status == 3 ]] || fail "watch --count before the time-out: expected exit 3, got $status: $output"

  # Three cards arriving in one listing: --count 2 prints two of them.
  for card in card-a card-b mifare-1k; do qvemu_command "add $card" >/dev/null; done
  run_status "$qvtool" --json watch --count 2 --timeout 10 "$QV7200_USB"
  [[ $status == 0 && $(grep -c '"event":"arrived"' <<<"$output") == 2 ]] ||
    fail "watch --count 2 with three cards: $status: $output"
  expect_output "watch: cut at the count" '"reason":"count reached","events":2' "$output"
}

# apdu: a script whose expectations all match exits 0, one mismatch makes it exit 5; 61 xx and
# 6C xx are followed with --auto-get-response; every response is explained.
test_apdu() {
  cat >"$fixture_work/cards.json" <<'JSON'
{"readers": [{"name": "desk", "family": "QV7200", "transports": ["usb", "serial"], "field": [
  {"name": "mifare", "type": "mifare_classic", "uid": "C1C2C3C4"},
  {"name": "purse", "type": "iso14443a", "uid": "04010203040506", "apdu": {"responses": {
     "00A4000C023F00": "9000", "00CA000000": "6108", "00C0000008": "01020304050607086104",
     "00C0000004": "A1A2A3A49000", "00B0000000": "6C04", "00B0000004": "DEADBEEF9000"},
   "default": "6D00"}},
  {"name": "pass", "type": "iso14443b", "uid": "B1B2B3B4",
   "apdu": {"responses": {"00A4000C023F00": "6283"}, "default": "6A82"}},
  {"name": "tag", "type": "iso14443a", "uid": "04111111111111", "apdu": {"ndef_tag": {}}}]}]}
JSON
  start_qvemu "$qvemu" "$fixture_work/cards.json"
  local script="$fixture_work/check.apdu"
  cat >"$script" <<'SCRIPT'
# the MF is there
00A4000C023F00 = 9000
00 B0 00 00 00 = 6C??     # wrong Le: the card says how many bytes it has

00:CA:00:00:00 = 61 * 08
SCRIPT
  run_status "$qvtool" apdu -r desk --script "$script"
  [[ $status == 0 ]] || fail "a script whose expectations match: expected exit 0, got $status: $output"
  expect_output "apdu: the card" "card  A  04010203040506  ISO 14443-4, CID 0" "$output"
  expect_output "apdu: a 6C explained" "6C04  wrong Le field: 4 bytes available" "$output"
  expect_output "apdu: the summary" "3 APDUs, 3 of 3 expectations matched" "$output"

  # The CI check: one expectation that does not match makes the exit status say so.
  echo "00B0000004 = DEADBEEF 6A82" >>"$script"
  run_status "$qvtool" apdu "$QV7200_USB" --script "$script"
  [[ $status == 5 ]] || fail "a mismatch: expected exit 5, got $status: $output"
  expect_output "apdu: the mismatch" "expected DEADBEEF 6A82: MISMATCH" "$output"
  expect_output "apdu: the summary" "4 APDUs, 3 of 4 expectations matched" "$output"

  # --auto-get-response fetches the rest of a 61 xx and resends with the Le of a 6C xx.
  run_status "$qvtool" apdu -r desk -g '00CA000000 = 0102030405060708 A1A2A3A4 9000' \
    '00B0000000 = DEADBEEF9000'
  [[ $status == 0 ]] || fail "apdu --auto-get-response: $status $output"
  expect_output "GET RESPONSE" "> 00 C0 00 00 04" "$output"
  expect_output "the parts joined" "= 01 02 03 04 05 06 07 08 A1 A2 A3 A4 90 00" "$output"
  # A reset line: the card loses power and so its selection; a script piped in, no --script.
  run_status "$qvtool" apdu -r desk --uid 04111111111111 <<'SCRIPT'
00A4040007D276000085010100 = 9000
00A4000C02E103 = 9000
reset
00A4000C02E103 = 6A82   # nothing selected after the reset
SCRIPT
  [[ $status == 0 ]] || fail "apdu with a reset, from standard input: $status $output"
  expect_output "reset" "reset: field off and on, card connected again" "$output"
  expect_output "reset" "3 APDUs, 3 of 3 expectations matched" "$output"
  # A 0x prefix is taken on APDUs and patterns alike.
  run_status "$qvtool" apdu -r desk '0x00CA000000 = 0x6108' '0x00A4 0x000C 0x02 0x3F00 = 0x9000'
  [[ $status == 0 ]] || fail "apdu with 0x prefixes: $status $output"

  # --json: the card and each exchange decoded; --uid picks the type B card.
  local json
  json=$("$qvtool" --json apdu -r desk --uid 'B1:B2:B3:B4' '00A4000C023F00 = 9000' 00B0000004) &&
    fail "a mismatch with --json exited with 0"
  expect_output "apdu --json" '"card": {
    "type": "B",
    "type_byte": 96,
    "uid": "B1B2B3B4",
    "uid_length": 4,
    "cid": 0
  },' "$json"
  expect_output "apdu --json" '"command": "00 A4 00 0C 02 3F 00",
      "response": "62 83",
      "data": "",
      "status_word": "6283",
      "meaning": "warning, memory unchanged: selected file deactivated",
      "expected": "9000",
      "matched": false' "$json"
  expect_output "apdu --json" '"expectations": {
    "checked": 1,
    "mismatched": 1
  }' "$json"

  # No card to connect is the no-card status; a bad APDU or pattern is a usage error.
  run_status "$qvtool" apdu -r desk --uid 0A0B0C0D 00A4000C023F00
  [[ $status == 4 ]] || fail "--uid of no card: expected exit 4, got $status: $output"
  expect_output "--uid of no card" "no card with UID 0A0B0C0D is in the field" "$output"
  run_status "$qvtool" apdu -r desk --uid C1C2C3C4 00A4000C023F00
  [[ $status == 1 ]] || fail "apdu to a Mifare Classic card: expected exit 1, got $status: $output"
  expect_output "apdu to a Mifare Classic card" \
    "the card C1C2C3C4 is a Mifare Classic 1K card, which takes no APDUs" "$output"
  printf '00A4000C023F00\n00A4 = 9000\n' >"$script"
  while IFS='|' read -r arguments message; do
    # shellcheck disable=SC2086
    run_status "$qvtool" apdu -r desk $arguments </dev/null
    [[ $status == 2 ]] || fail "apdu $arguments: expected exit 2, got $status: $output"
    expect_output "apdu $arguments" "$message" "$output"
  done <<CASES
--script $script|$script line 2: an APDU has 4 to 65544 bytes, not 2
00A4000C023F00=9X00|"9X00" is not a response pattern
00A4000C023F0|"00A4000C023F0" is not an APDU in hex
--uid 0102030405060708090A0B 00A4000C023F00|is not a UID: give 1 to 10 bytes
|give one or more APDUs in hex, or --script FILE
--script $fixture_work/missing.apdu|cannot read the APDU script
00A4O4000C 00A4000C023F00|APDU 1: "00A4O4000C" is not an APDU in hex: 'O' (character 5) is not a hex digit
00A4000C023F00 = 9000|APDU 2 is "=": an APDU and the response it expects are one word; quote them together, as in '00A4000C023F00 = 9000'
00A4000C023F00 =9000|quote them together, as in '00A4000C023F00 =9000'
00A4000C023F00=90|the pattern "90" is one byte, which no response matches
CASES
  # With QVTOOL_READER alone a word that is no device path is an APDU too.
  run_status env QVTOOL_READER=desk "$qvtool" apdu 00A4O4000C
  [[ $status == 2 ]] || fail "a bad first APDU with QVTOOL_READER: expected exit 2, got $status"
  expect_output "a bad first APDU with QVTOOL_READER" "'O' (character 5) is not a hex digit" "$output"
}

"test_$mode"
echo "PASS: qvtool $mode"
