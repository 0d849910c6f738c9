#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvtool ndef against the default scenario: URIs written to the Type 5 poster, the Type 4
# sticker and the Mifare Classic nfc-card, read back by qvtool, and read raw (blocks, APDUs)
# and decoded here by a decoder of the test's own; the refusals and their exit status.
#   ndef_test.sh QVTOOL QVEMU
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
qvtool=$1 qvemu=$2

expect_output() {
  [[ $3 == *"$2"* ]] || fail "$1: expected \"$2\" in: $3"
}

# The URI of a one-record message in hex ("D1 01 ..."): header, type U, the prefix code (only
# the codes the test writes) and the rest.
decode_uri() {
  python3 -c '
import sys
b = bytes.fromhex(sys.argv[1])
assert b[0] & 0x10 and b[1] == 1 and b[3] == 0x55, b.hex()
n = b[2]
prefixes = {0: "", 1: "http://www.", 3: "http://", 4: "https://"}
print(prefixes[b[4]] + b[5:4 + n].decode())' "$1"
}

# The message of a Type 5 tag's memory (hex): E1 container of 4 bytes, then TLVs.
message_of_type5_memory() {
  python3 -c '
import sys
m = bytes.fromhex(sys.argv[1])
assert m[0] == 0xE1 and m[1] >> 6 == 1, m[:4].hex()
i = 4
while m[i] != 0x03:
    i += 1 if m[i] == 0 else 2 + m[i + 1]
n = m[i + 1]
print(m[i + 2:i + 2 + n].hex())' "$1"
}

# The "data" or "response" fields of qvtool --json output, joined.
hex_fields() { sed -n "s/.*\"$1\": \"\([0-9A-F ]*\)\".*/\1/p" <<<"$2" | tr -d ' \n'; }

start_qvemu "$qvemu"
reader=$QV7200_USB poster=E004010055667788 sticker=04C1D2E3F40512 label=E004010012345678

# The demo's tag as the scenario has it.
expect_status 0 "$qvtool" --json ndef read "$reader" --uid "$poster"
expect_output "poster" '"uri": "https://example.com/type5"' "$output"

# Type 5: written by qvtool, the blocks read raw and decoded here.
expect_status 0 "$qvtool" ndef write "$reader" --uri https://example.org/poster --uid "$poster"
expect_status 0 "$qvtool" --json iso15693 read "$reader" 0 16 -u "$poster"
uri=$(decode_uri "$(message_of_type5_memory "$(hex_fields data "$output")")")
[[ $uri == https://example.org/poster ]] || fail "type 5 raw read: $uri"
expect_status 0 "$qvtool" --json ndef read "$reader" --uid "$poster"
expect_output "type 5 read back" '"uri": "https://example.org/poster"' "$output"

# Type 4: written by qvtool, the NDEF file read raw with APDUs and decoded here.
expect_status 0 "$qvtool" ndef write "$QV7200_SERIAL" --uri http://www.example.net/sticker --uid "$sticker"
expect_status 0 "$qvtool" --json apdu "$reader" -u "$sticker" 00A4040007D276000085010100 \
  00A4000C02E104 00B0000040
response=$(sed -n 's/.*"response": "\([0-9A-F ]*\)".*/\1/p' <<<"$output" | tail -n 1 | tr -d ' ')
length=$((16#${response:0:4}))
uri=$(decode_uri "${response:4:$((length * 2))}")
[[ $uri == http://www.example.net/sticker ]] || fail "type 4 raw read: $uri ($response)"
expect_status 0 "$qvtool" ndef read "$reader" --uid "$sticker"
expect_output "type 4 read back" "uri http://www.example.net/sticker" "$output"

# Mifare Classic: written by qvtool, the NDEF sectors' data blocks read raw with the public NDEF
# key (sector 1: blocks 4-6, sector 2: 8-10) and decoded here.
expect_status 0 "$qvtool" ndef write "$reader" --uri https://example.org/a/card/whose/uri/runs/into/sector/two \
  --uid C4D3E2F1
raw=
for block in 4 8; do
  expect_status 0 "$qvtool" --json mifare read "$reader" "$block" 3 --key D3F7D3F7D3F7 -u C4D3E2F1
  raw+=$(hex_fields data "$output")
done
tlv_length=$((16#${raw:2:2}))
[[ ${raw:0:2} == 03 ]] || fail "mifare raw read: no message TLV first: $raw"
uri=$(decode_uri "${raw:4:$((tlv_length * 2))}")
[[ $uri == https://example.org/a/card/whose/uri/runs/into/sector/two ]] || fail "mifare raw read: $uri"
expect_status 0 "$qvtool" --json ndef read "$reader" --uid C4D3E2F1
expect_output "mifare read back" '"family": "mifare-classic"' "$output"
expect_output "mifare read back" '"uri": "https://example.org/a/card/whose/uri/runs/into/sector/two"' "$output"
# The blank Mifare card formatted with a secret key B from a file, then written; key B opens
# the MAD sector and an NDEF sector, the transport key B no longer does.
printf '# key B of the NFC cards\n0123456789AB\n' >"$fixture_work/key-b.txt"
expect_status 0 "$qvtool" ndef format "$reader" --uid A1B2C3D4 --key-b-file "$fixture_work/key-b.txt"
for block in 1 4; do
  expect_status 0 "$qvtool" mifare auth "$reader" "$block" -B -k 0123456789AB -u A1B2C3D4
  expect_status 1 "$qvtool" mifare auth "$reader" "$block" -B -k FFFFFFFFFFFF -u A1B2C3D4
done
printf 'FFFFFFFFFFFF\n0123456789AB\n' >"$fixture_work/two-keys.txt"
expect_status 2 "$qvtool" ndef format "$reader" --uid C4D3E2F1 --key-b-file "$fixture_work/two-keys.txt"
expect_output "a key file of two keys" "holds 2 keys" "$output"
expect_status 2 "$qvtool" ndef format "$reader" --uid "$label" --key-b-file "$fixture_work/key-b.txt"
expect_status 0 "$qvtool" ndef write "$reader" --uri tel:+41441234567 --uid A1B2C3D4
expect_status 0 "$qvtool" --json ndef read "$reader" --uid A1B2C3D4
expect_output "formatted mifare" '"uri": "tel:+41441234567"' "$output"

# Without --uid: the first tag that holds NDEF (the label and the shelf do not).
expect_status 0 "$qvtool" --json ndef read "$reader"
expect_output "first NDEF tag" "\"uid\": \"$poster\"" "$output"
# Reads at the wire's floor: the walk stops at the first tag that holds NDEF (no ISO 14443
# search, commands 10-16, once the poster answered), and a read stops where the message ends:
# the poster's message ends in block 6, the nfc-card's (written above) in block 8 (sector 2).
frames=$(QVLIB_TRACE=1 "$qvtool" ndef read "$reader" 2>&1 >/dev/null | sed -n 's/.* > \(..\).*/\1/p')
grep -qE '^1[0-6]$' <<<"$frames" && fail "ndef read searched for cards after the poster: $frames"
frames=$(QVLIB_TRACE=1 "$qvtool" ndef read "$reader" --uid "$poster" 2>&1 >/dev/null | grep ' > 33 ')
grep -q ' 01 1d$' <<<"$frames" && fail "ndef read read the poster's whole area: $frames"
frames=$(QVLIB_TRACE=1 "$qvtool" ndef read "$reader" --uid C4D3E2F1 2>&1 >/dev/null | grep ' > 1a 01 ')
grep -q ' > 1a 01 08$' <<<"$frames" || fail "ndef read did not read the message's end: $frames"
grep -q ' > 1a 01 09$' <<<"$frames" && fail "ndef read read a block after the message: $frames"

# Format, then text and MIME records.
expect_status 0 "$qvtool" ndef format "$reader" --uid "$label"
expect_status 0 "$qvtool" --json ndef read "$reader" --uid "$label"
expect_output "formatted" '"records": []' "$output"
expect_status 0 "$qvtool" ndef write "$reader" --text "Grüezi" --lang de-CH --uid "$label"
expect_status 0 "$qvtool" --json ndef read "$reader" --uid "$label"
expect_output "text" '"text": "Gr\u00fcezi"' "$output"
expect_output "text" '"language": "de-CH"' "$output"
printf 'BEGIN:VCARD\r\nEND:VCARD\r\n' >"$fixture_work/card.vcf"
expect_status 0 "$qvtool" ndef write "$reader" --mime text/vcard "$fixture_work/card.vcf" --uid "$label"
expect_status 0 "$qvtool" --json ndef read "$reader" --uid "$label"
expect_output "mime" '"mime_type": "text/vcard"' "$output"
# --mime's two words with the reader chosen by -r or QVTOOL_READER, no path word at all.
name=$(basename "$reader")
for choice in "-r $name" "QVTOOL_READER=$name"; do
  printf 'BEGIN:VCARD\r\nFN:%s\r\nEND:VCARD\r\n' "${choice%%[ =]*}" >"$fixture_work/card.vcf"
  if [[ $choice == -r* ]]; then
    expect_status 0 "$qvtool" ndef write -r "$name" --mime text/vcard "$fixture_work/card.vcf" --uid "$label"
  else
    expect_status 0 env "$choice" "$qvtool" ndef write --mime text/vcard "$fixture_work/card.vcf" --uid "$label"
  fi
  expect_status 0 "$qvtool" --json ndef read "$reader" --uid "$label"
  expect_output "mime by $choice" "$(od -An -tx1 "$fixture_work/card.vcf" | tr -d ' \n' | tr a-f A-F)" \
    "$(tr -d ' ' <<<"$output")"
done
expect_status 2 "$qvtool" ndef write "$reader" --uid "$label" --mime text/vcard

# Every record's payload, a Smart Poster decoded (URI, title, action, size, type), an
# absolute-URI record, a vCard and a handover select with its nested alternative carrier,
# written raw to the Type 4 sticker's NDEF file.
message=$(python3 -c '
def rec(tnf, typ, payload, mb=False, me=False):
    return bytes([tnf | 0x10 | (0x80 if mb else 0) | (0x40 if me else 0), len(typ), len(payload)]) + typ + payload
poster = (rec(1, b"U", b"\x04example.com/sp", mb=True) + rec(1, b"T", b"\x02enHello") +
          rec(1, b"act", b"\x01") + rec(1, b"s", b"\x00\x00\x10\x00") + rec(1, b"t", b"text/html", me=True))
carrier = rec(1, b"ac", b"\x01\x01\x30\x00", mb=True, me=True)
message = (rec(1, b"Sp", poster, mb=True) + rec(3, b"https://example.org/abs", b"hi") +
           rec(2, b"text/vcard", b"BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n") + rec(1, b"Hs", b"\x12" + carrier, me=True))
file = len(message).to_bytes(2, "big") + message
print("00D60000%02X%s" % (len(file), file.hex().upper()))')
expect_status 0 "$qvtool" apdu "$reader" -u "$sticker" '00A4040007D276000085010100 = 9000' \
  '00A4000C02E104 = 9000' "$message = 9000"
expect_status 0 "$qvtool" --json ndef read "$reader" --uid "$sticker"
flat=$(tr -d ' \n' <<<"$output")
for part in '"kind":"SmartPoster"' '"smart_poster":{"uri":"https://example.com/sp","titles":[{"text":"Hello","language":"en"}],"action":"save","size":4096,"type":"text/html"' \
  '"tnf":"absolute-uri","type":"https://example.org/abs","uri":"https://example.org/abs","payload":"6869"' \
  '"kind":"vCard","mime_type":"text/vcard","text":"BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n"' \
  '"kind":"connectionhandoverselect","version":"1.2","records":[{"tnf":"well-known","type":"ac","kind":"alternativecarrier","payload":"01013000"}]'; do
  expect_output "records decoded" "$part" "$flat"
done
expect_status 0 "$qvtool" ndef read "$reader" --uid "$sticker"
expect_output "a Smart Poster in text" "https://example.com/sp" "$output"

# Refusals: exit 7 with the kind, usage errors exit 2.
long=$(printf 'a%.0s' $(seq 200))
expect_status 7 "$qvtool" --json ndef write "$reader" --uri "https://$long" --uid "$label"
expect_output "too large" '"ndef": "too-large"' "$output"
expect_status 7 "$qvtool" ndef read "$reader" --uid E007000011223344
expect_output "not formatted" "(not-formatted)" "$output"
expect_status 7 "$qvtool" ndef write "$reader" --uri https://example.org --uid E007000011223344
expect_output "not formatted, written" "becomes an NDEF tag with \`qvtool ndef format\`" "$output"
expect_status 0 "$qvtool" ndef format --help
expect_output "format's --uid" "without it, the one ISO 15693 tag in the field" "$output"
expect_status 2 "$qvtool" ndef write "$reader" --uid "$label"
expect_output "no record" "give one of --uri, --text or --mime" "$output"
expect_status 2 "$qvtool" ndef format "$reader"
expect_output "several tags" "name one with --uid" "$output"
echo "PASS"
