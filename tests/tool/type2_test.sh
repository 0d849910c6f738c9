#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvtool cards, type2 and ndef against the default scenario's Type 2 tags, as a user runs them:
# the kind in the listing, pages read and written, a dump compared page by page, refusals that
# name the locked page, NDEF read and written (the bytes checked through raw page reads), and a
# reader whose firmware refuses the block commands.
#   type2_test.sh QVTOOL QVEMU
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
qvtool=$1 qvemu=$2

expect_output() {
  [[ $3 == *"$2"* ]] || fail "$1: expected \"$2\" in: $3"
}

start_qvemu "$qvemu"
reader=$QV7200_USB blank=04B1C2D3E4F501 uri=04B2C3D4E5F602 locked=04B3C4D5E6F703

# cards: each Type 2 tag named by what it does, among the other kinds.
expect_status 0 "$qvtool" cards "$reader"
for uid in $blank $uri $locked; do
  [[ $output =~ "A  $uid"\ +"Type 2 tag" ]] || fail "cards: $uid as a Type 2 tag: $output"
done
expect_output "cards" "Mifare Classic 1K" "$output"
expect_status 0 "$qvtool" --json cards "$QV7200_SERIAL"
expect_output "cards --json" '"uid": "04B2C3D4E5F602",
      "uid_length": 7,
      "family": "other",
      "kind": "Type 2 tag"' "$output"

# Pages: the UID with its check bytes (BCC0 = 88 ^ 04 ^ B1 ^ C2), a write read back, a refusal
# that names the locked page, a read past the last page.
expect_status 0 "$qvtool" type2 read "$reader" 0 2 --uid $blank
[[ $output == "page 0  04 B1 C2 FF
page 1  D3 E4 F5 01" ]] || fail "type2 read: $output"
expect_status 0 "$qvtool" type2 write "$reader" 30 CAFEF00D --uid $blank
expect_status 0 "$qvtool" --json type2 read "$QV7200_SERIAL" 30 --uid $blank
expect_output "type2 read back" '"data": "CA FE F0 0D"' "$output"
expect_status 1 "$qvtool" type2 write "$reader" 6 00000000 --uid $locked
expect_output "locked page" "page 6 is locked" "$output"
expect_status 1 "$qvtool" type2 read "$reader" 45 --uid $blank
expect_output "past the end" "page 45 is past the tag's last page (44)" "$output"
expect_status 2 "$qvtool" type2 write "$reader" 4 0011 --uid $blank

# dump: a plain image of all 135 pages of the NTAG215, the same bytes as its pages read.
expect_status 0 "$qvtool" type2 dump "$reader" "$fixture_work/uri.bin" --uid $uri
[[ $(stat -c %s "$fixture_work/uri.bin") == 540 ]] || fail "dump: $(stat -c %s "$fixture_work/uri.bin") bytes"
expect_status 0 "$qvtool" type2 read "$reader" 3 3 --uid $uri
dumped=$(od -An -tx1 -j12 -N12 "$fixture_work/uri.bin" | tr -d ' \n' | tr a-f A-F)
[[ $dumped == $(sed 's/^page [0-9]*  //' <<<"$output" | tr -d ' \n') ]] || fail "dump: pages 3-5 $dumped: $output"

# NDEF: the scenario's URI, a message written and checked page by page, the read-only tag.
expect_status 0 "$qvtool" --json ndef read "$reader" --uid $uri
expect_output "ndef read" '"uri": "https://example.com/type2"' "$output"
expect_status 0 "$qvtool" ndef write "$reader" --uri https://example.org/t2 --uid $blank
expect_status 0 "$qvtool" type2 read "$reader" 4 7 --uid $blank
# Lock Control TLV kept, then 03, the length, D1 01 0C 55 04 "example.org/t2", FE.
raw=$(sed 's/^page [0-9]*  //' <<<"$output" | tr -d ' \n')
[[ $raw == 0103A00C340313D1010F55046578616D706C652E6F72672F7432FE* ]] || fail "ndef raw: $raw"
expect_status 0 "$qvtool" --json ndef read "$reader" --uid $blank
expect_output "ndef read back" '"uri": "https://example.org/t2"' "$output"
expect_status 7 "$qvtool" ndef write "$reader" --uri https://example.org/no --uid $locked
expect_output "read-only" "read-only" "$output"
expect_status 0 "$qvtool" ndef format "$reader" --uid $blank
expect_status 0 "$qvtool" --json ndef read "$reader" --uid $blank
expect_output "formatted" '"records": []' "$output"

# A reader that does not serve Type 2 tags through its block commands: a clear refusal. A
# second reader's tag is loaded from the dump taken above, as the emulator loads such dumps.
image=$(mktemp)
cp "$fixture_work/uri.bin" "$image"
stop_qvemu
fixture_work=$(mktemp -d)
printf '{"readers": [{"name": "plain", "family": "QV7200", "transports": ["usb"],
  "type2_block_commands": false,
  "field": [{"type": "type2", "model": "ntag213", "uid": "04000000000001"}]},
  {"name": "copy", "family": "QV7200", "transports": ["usb"],
  "field": [{"type": "type2", "model": "ntag215", "image": "%s"}]}]}' "$image" >"$fixture_work/s.json"
start_qvemu "$qvemu" "$fixture_work/s.json"
expect_status 0 "$qvtool" --json ndef read "$QVLIB_DRIVER_DIR/usb/copy" --uid $uri
rm -f "$image"
expect_output "ndef read from the dump" '"uri": "https://example.com/type2"' "$output"
plain=$QVLIB_DRIVER_DIR/usb/plain
expect_status 0 "$qvtool" cards "$plain"
expect_output "cards, refusing reader" "unknown" "$output"
expect_status 1 "$qvtool" type2 read "$plain" 0 --uid 04000000000001
expect_output "refusing reader" "did not answer a READ of page 0" "$output"
expect_output "refusing reader" "firmware" "$output"
echo "type2: all passed"
