#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvtool's mifare and iso15693 commands against a running qvemu, as a user runs them.
#   mifare_iso15693_test.sh mifare QVTOOL QVEMU SCENARIO_DIR
#   mifare_iso15693_test.sh iso15693 QVTOOL QVEMU
#   mifare_iso15693_test.sh iso15693_layouts QVTOOL QVEMU SCENARIO_DIR
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
mode=$1 qvtool=$2 qvemu=$3
work=$fixture_work


# A 16-byte trailer: key A, access bits and user byte, key B (hex).
trailer() { printf '%s%s%s' "$1" "$2" "$3"; }
TRANSPORT_TRAILER=FFFFFFFFFFFFFF078069FFFFFFFFFFFF
# Key B writes keys and access bits, both keys read and write the data blocks; no key reads back.
KEYB_TRAILER=A0A1A2A3A4A57F078869B0B1B2B3B4B5

# make_image FRESH OUT: FRESH's block 0, numbered data in every other block, the transport
# trailer in even sectors and KEYB_TRAILER in odd ones.
make_image() {
  perl -e '
    my ($fresh, $out, $transport, $keyb) = @ARGV;
    open my $in, "<:raw", $fresh or die; local $/; my $image = <$in>;
    for my $block (1 .. 63) {
      my $data = ($block % 4 == 3) ? pack("H*", (int($block / 4) % 2) ? $keyb : $transport)
                                   : pack("C*", map { ($block * 16 + $_) & 0xFF } 0 .. 15);
      substr($image, $block * 16, 16) = $data;
    }
    open my $o, ">:raw", $out or die; print $o $image;' "$1" "$2" "$TRANSPORT_TRAILER" "$KEYB_TRAILER"
}

# replace_block IMAGE BLOCK HEX: writes 16 bytes into IMAGE at BLOCK.
replace_block() {
  perl -e 'my ($f, $b, $h) = @ARGV; open my $fh, "+<:raw", $f or die; seek $fh, $b * 16, 0;
           print $fh pack("H*", $h);' "$1" "$2" "$3"
}

test_mifare() {
  start_qvemu "$qvemu" "$1/qv7200-cards.json"
  local reader=$QV7200_USB
  cat >"$work/keys.txt" <<'KEYS'
# candidate keys, one a line
FFFFFFFFFFFF
A0A1A2A3A4A5   # key A of the odd sectors
b0b1b2b3b4b5
KEYS

  # A 1K image restored and dumped again is identical, byte for byte, and so is the card's memory.
  expect_status 0 "$qvtool" mifare dump "$reader" "$work/fresh.mfd"
  [[ $(stat -c %s "$work/fresh.mfd") == 1024 ]] || fail "a 1K dump is not 1024 bytes"
  make_image "$work/fresh.mfd" "$work/image.mfd"
  expect_status 0 "$qvtool" mifare restore "$reader" "$work/image.mfd" --keys "$work/keys.txt" --trailers
  expect_status 0 "$qvtool" mifare dump "$reader" "$work/again.mfd" --keys "$work/keys.txt"
  cmp "$work/image.mfd" "$work/again.mfd" || fail "the dump after a restore differs from the image"
  # --keys takes a dump image as the widespread Mifare tools do: the keys of its trailers. Any
  # other binary file is refused without being echoed.
  expect_status 0 "$qvtool" mifare dump "$reader" "$work/by-image.mfd" --keys "$work/again.mfd" --no-default-keys
  cmp "$work/again.mfd" "$work/by-image.mfd" || fail "a dump with the keys of a dump image differs"
  printf 'FFFFFFFFFFFF\n\001\033[2J\n' >"$work/binary.keys"
  expect_status 2 "$qvtool" mifare dump "$reader" "$work/none.mfd" --keys "$work/binary.keys"
  expect_output "a binary key file" "is no key file: it holds binary data" "$output"
  [[ $output != *$'\033'* ]] || fail "a binary key file echoed: $output"
  [[ $output != *"16/16 sectors"* ]] || fail "a progress bar without a terminal: $output"
  if command -v script >/dev/null; then
    output=$(script -qec "$qvtool mifare dump $reader $work/tty.mfd --keys $work/keys.txt" /dev/null)
    expect_output "a progress bar on a terminal" "] 16/16 sectors" "$output"
    cmp "$work/image.mfd" "$work/tty.mfd" || fail "the dump on a terminal differs"
  fi
  qvemu_command "save classic1k $work/saved.mfd" | grep -q '^ok' || fail "qvemu save"
  cmp "$work/image.mfd" "$work/saved.mfd" || fail "the card's memory differs from the image"
  # Restoring over the card's new keys: the odd sectors' trailers now need key B.
  expect_status 0 "$qvtool" mifare restore -r qv7200-cards "$work/image.mfd" --keys "$work/keys.txt" --trailers
  expect_status 0 "$qvtool" mifare dump "$reader" "$work/third.mfd" --keys "$work/keys.txt"
  cmp "$work/image.mfd" "$work/third.mfd" || fail "a second restore changed the card"


  # -k adds to the default keys (A0A1A2A3A4A5 among them); the text summary ends with the keys
  # that worked, sector by sector, and --keys-out writes them as a key file that --keys reads.
  expect_status 0 "$qvtool" mifare dump "$reader" "$work/added.mfd" -k 112233445566 --keys-out "$work/found.keys"
  [[ $output == "file          $work/added.mfd"$'\n'"sectors read  16"$'\n'"sector  key A         key B"$'\n'* ]] ||
    fail "the dump's summary, without a reader header: $output"
  # Key A reads every block here, so key B is not looked for.
  expect_output "the key table" "0       FFFFFFFFFFFF  -"$'\n'"1       A0A1A2A3A4A5  -" "$output"
  expect_output "--keys-out" "A0A1A2A3A4A5  # key A of sectors 1, 3, 5, 7, 9, 11, 13, 15" "$(cat "$work/found.keys")"
  expect_status 0 "$qvtool" mifare dump "$reader" "$work/reused.mfd" --keys "$work/found.keys" --no-default-keys
  cmp "$work/added.mfd" "$work/reused.mfd" || fail "a dump with the keys written by --keys-out differs"

  # Without the odd sectors' keys, those sectors are zeros and listed; exit 6.
  expect_status 6 "$qvtool" --json mifare dump "$reader" "$work/partial.mfd" -k FFFFFFFFFFFF --no-default-keys
  local listed
  listed=$(perl -MJSON::PP -0777 -ne 'print join(",", map { $_->{sector} } @{decode_json($_)->{incomplete_sectors}})' <<<"$output")
  [[ $listed == 1,3,5,7,9,11,13,15 ]] || fail "unreadable sectors listed: $listed ($output)"
  cmp -s -n 64 -i 64 "$work/partial.mfd" /dev/zero || fail "an unread sector is not zeros"
  cmp -s -n 64 -i 128 "$work/partial.mfd" "$work/image.mfd" || fail "a readable sector is missing"
  expect_output "the no-key reason" "no candidate key authenticated" "$output"

  # A data block that no key may read is zeros and reported; the rest of its sector is read.
  expect_status 0 "$qvtool" mifare write "$reader" 11 "$(trailer FFFFFFFFFFFF EE169169 FFFFFFFFFFFF)"
  expect_status 6 "$qvtool" mifare dump "$reader" "$work/locked.mfd" --keys "$work/keys.txt"
  expect_output "locked block" "sector 2: the card refused the read (blocks 8)" "$output"
  cmp -s -n 16 -i 128 "$work/locked.mfd" /dev/zero || fail "the unreadable block is not zeros"
  cmp -s -n 16 -i 144:144 "$work/locked.mfd" "$work/image.mfd" || fail "block 9 was not read"
  # A restore reports the block it may not write, and still writes the trailer that frees it.
  expect_status 6 "$qvtool" mifare restore "$reader" "$work/image.mfd" --keys "$work/keys.txt" --trailers
  expect_output "unwritable block" "sector 2: the card refused the write (blocks 8)" "$output"
  expect_status 0 "$qvtool" mifare restore "$reader" "$work/image.mfd" --keys "$work/keys.txt"
  expect_output "restore without --trailers says so" \
    "not written: the card keeps its own keys and access bits (--trailers writes the image's)" "$output"

  # Trailers that would spoil a sector are refused before anything is written, unless --force.
  local case_image=$work/case.mfd
  while IFS='|' read -r access message; do
    cp "$work/image.mfd" "$case_image"
    replace_block "$case_image" 15 "$(trailer FFFFFFFFFFFF "$access" FFFFFFFFFFFF)"
    expect_status 2 "$qvtool" mifare restore "$reader" "$case_image" --keys "$work/keys.txt" --trailers
    expect_output "restore of $access" "sector 3: $message" "$output"
    expect_status 2 "$qvtool" mifare write "$reader" 15 "$(trailer FFFFFFFFFFFF "$access" FFFFFFFFFFFF)"
    expect_output "write of $access" "$message" "$output"
  done <<'CASES'
00F0FF69|no key could ever change its access bits again
7F0F0869|no key could ever change its access bits again
F78F0069|no key could ever change its access bits again
FFFFFF69|its access bits contradict their inverted copies
CASES
  # Without --trailers they are not written, so the same image restores (the last case kept).
  expect_status 0 "$qvtool" mifare restore "$reader" "$case_image" --keys "$work/keys.txt"
  # An invalid pattern forced through is written, as the card takes it, and locks the sector.
  expect_status 0 "$qvtool" mifare restore "$reader" "$case_image" --keys "$work/keys.txt" --trailers --force
  expect_status 6 "$qvtool" mifare dump "$reader" "$work/spoilt.mfd" --keys "$work/keys.txt"
  expect_output "locked by a forced trailer" "sector 3: the card refused the read (blocks 12, 13, 14)" "$output"

  # Single operations: authentication, read, write, value blocks, the key store.
  expect_status 0 "$qvtool" mifare auth "$reader" 4 -k A0A1A2A3A4A5
  expect_status 1 "$qvtool" mifare auth "$reader" 4 -k FFFFFFFFFFFF
  expect_output "wrong key" "SCARD_F_COMM_ERROR (0x80100013): the card did not accept the key" "$output"
  expect_output "wrong key" "key A FFFFFFFFFFFF (from -k) did not open sector 1 (block 4)" "$output"
  expect_output "wrong key" "qvtool mifare dump FILE --keys KEYFILE" "$output"
  expect_status 1 "$qvtool" --json mifare read "$reader" 5
  expect_output "wrong key, --json" '"notes": [
      "key A FFFFFFFFFFFF (the default key; give the card'"'"'s with -k KEY) did not open sector 1 (block 5)"' "$output"
  expect_status 0 "$qvtool" mifare save-key "$reader" 7 B0B1B2B3B4B5 -B
  expect_status 0 "$qvtool" mifare write "$reader" 5 00112233445566778899AABBCCDDEEFF -s 7 -B
  # A command prints its result; the reader and card header only with -v (and in --json).
  expect_status 0 "$qvtool" mifare read "$reader" 4 2 -k A0A1A2A3A4A5
  [[ $output == "block 4  "*$'\n'"block 5  00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF" ]] ||
    fail "mifare read prints its blocks alone: $output"
  expect_status 0 "$qvtool" -v mifare read "$reader" 4 -k A0A1A2A3A4A5
  expect_output "mifare read -v" "family      Mifare Classic 1K" "$output"
  expect_status 0 "$qvtool" --json mifare read "$reader" 4 2 -k A0A1A2A3A4A5
  expect_output "read" '"data": "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"' "$output"
  expect_output "read decodes the block" '"sector": 1' "$output"
  expect_status 0 "$qvtool" --json mifare read "$reader" 7 -k A0A1A2A3A4A5
  expect_output "a trailer's access bits" '"bits": "7F 07 88"' "$output"
  expect_output "a trailer's conditions" '"011"' "$output"
  expect_status 0 "$qvtool" --json mifare value init "$reader" 6 -5 -k A0A1A2A3A4A5
  expect_output "init" '"value": -5' "$output"
  expect_status 0 "$qvtool" --json mifare value increment "$reader" 6 12 -k A0A1A2A3A4A5
  expect_output "increment" '"value": 7' "$output"
  expect_status 0 "$qvtool" --json mifare value decrement "$reader" 6 3 --to 4 -k B0B1B2B3B4B5 -B
  expect_output "decrement into another block" '"value": 4' "$output"
  expect_status 0 "$qvtool" --json mifare value transfer "$reader" 4 5 -k B0B1B2B3B4B5 -B
  expect_status 0 "$qvtool" --json mifare value get "$reader" 5 -k A0A1A2A3A4A5
  expect_output "transfer" '"value": 4' "$output"
  expect_status 1 "$qvtool" mifare value get "$reader" 7 -k A0A1A2A3A4A5
  expect_output "a trailer is no value block" "ERROR_INVALID_DATA" "$output"

  # Usage errors, before any reader is opened.
  printf 'FFFFFFFFFFFF\n\nFFFFFFFFFFF # one digit short\n' >"$work/bad-keys.txt"
  while IFS='|' read -r arguments message; do
    # shellcheck disable=SC2086
    expect_status 2 "$qvtool" mifare $arguments
    expect_output "mifare $arguments" "$message" "$output"
  done <<CASES
read $reader 300|block "300" is not a number from 0 to 255
write $reader 4 0011|block data must be 16 bytes
auth $reader 4 -k FFFF|key "FFFF" is not 12 hex digits
read $reader 4 -s 32|stored key number "32" is not a number from 0 to 31
read $reader 4 -s 1 -k FFFFFFFFFFFF|not both
value transfer $reader 4 9|the target block must be in the sector of block 4
restore $reader $work/keys.txt|a raw Mifare Classic image has 320 (Mini), 1024 (1K) or 4096 (4K)
restore $reader $work/image.mfd -u 04D1D2D3D4D5D6|but the card is a Mifare Classic 4K of 4096 bytes
dump $reader $work/x.mfd --keys $work/bad-keys.txt|bad-keys.txt line 3: "FFFFFFFFFFF" is not a key of 12 hex digits
CASES

  # A 4K card: 4096 bytes, its large sectors included, as the card holds them.
  expect_status 0 "$qvtool" mifare dump "$reader" "$work/4k.mfd" --uid 04D1D2D3D4D5D6
  expect_output "4K" "sectors read  40" "$output"
  qvemu_command "save classic4k $work/4k-saved.mfd" | grep -q '^ok' || fail "qvemu save 4K"
  cmp "$work/4k.mfd" "$work/4k-saved.mfd" || fail "the 4K dump differs from the card"
  # Data in a large sector (32 to 39 have 16 blocks) and its trailer restored and read back.
  replace_block "$work/4k.mfd" 200 00112233445566778899AABBCCDDEEFF
  replace_block "$work/4k.mfd" 207 "$KEYB_TRAILER"
  expect_status 0 "$qvtool" mifare restore "$reader" "$work/4k.mfd" -u 04D1D2D3D4D5D6 --trailers
  expect_status 0 "$qvtool" mifare dump "$reader" "$work/4k-again.mfd" -u 04D1D2D3D4D5D6 --keys "$work/keys.txt"
  cmp "$work/4k.mfd" "$work/4k-again.mfd" || fail "the 4K image restored and dumped again differs"

  # A reader whose authentication reaches only the card its last search selected: after each key
  # the card refuses, the dump finds the card again, and reads all of it.
  cp "$work/image.mfd" "$work/strict-card.mfd"
  cat >"$work/strict.json" <<JSON
{"readers": [{"name": "strict", "family": "QV7200", "transports": ["usb"],
  "mifare_auth_selects": false,
  "field": [{"name": "m", "type": "mifare_classic", "image": "$work/strict-card.mfd"}]}]}
JSON
  kill "$QVEMU_PID" && wait "$QVEMU_PID" 2>/dev/null || true
  start_qvemu "$qvemu" "$work/strict.json"
  expect_status 0 "$qvtool" mifare dump "$QV7200_USB" "$work/strict.mfd" --keys "$work/keys.txt"
  cmp "$work/image.mfd" "$work/strict.mfd" || fail "the dump through a strict reader differs"
}

test_iso15693() {
  start_qvemu "$qvemu"
  local reader=$QV7200_SERIAL label=E004010012345678 shelf=E007000011223344
  expect_status 0 "$qvtool" --json iso15693 inventory "$reader"
  expect_output "inventory" "\"uid\": \"$label\"" "$output"
  expect_output "inventory" "\"uid\": \"$shelf\"" "$output"
  expect_output "inventory DSFID" '"dsfid": "0x01"' "$output"

  expect_status 0 "$qvtool" --json iso15693 read "$reader" 0 4 -u "$label"
  expect_output "read" '"data": "51 56 4C 49"' "$output"
  expect_output "read" '"block": 3' "$output"
  expect_status 0 "$qvtool" iso15693 write "$reader" 20 "CAFEF00D DEADBEEF" -u "$label"
  expect_status 0 "$qvtool" --json iso15693 read "$reader" 20 2 --security -u "$label"
  expect_output "written" '"data": "DE AD BE EF"' "$output"
  expect_output "not locked" '"locked": false' "$output"
  expect_status 0 "$qvtool" iso15693 lock "$reader" 20 -u "$label"
  expect_status 1 "$qvtool" iso15693 write "$reader" 20 00000000 -u "$label"
  expect_output "a locked block" "SCARD_F_COMM_ERROR (0x80100013): block 20 is locked" "$output"
  expect_status 1 "$qvtool" iso15693 lock "$reader" 20 -u "$label"
  expect_output "a locked block locked again" "block 20 is locked" "$output"
  # In text, one line a block as mifare read prints them, nothing before.
  expect_status 0 "$qvtool" iso15693 read "$reader" 20 2 --security -u "$label"
  [[ $output == $'block 20  CA FE F0 0D  locked\nblock 21  DE AD BE EF' ]] ||
    fail "iso15693 read in text: $output"
  expect_status 0 "$qvtool" iso15693 data "$reader" info -u "$shelf"
  expect_output "AFI in hex" "afi           0x42" "$output"
  expect_status 1 "$qvtool" iso15693 read "$reader" 30 -u "$label"
  expect_output "a block beyond the tag" "the tag has no block 30" "$output"
  expect_output "a block beyond the tag" "the tag has 28 blocks, 0 to 27" "$output"
  # A tag that is not there is the no-tag status, as for cards.
  expect_status 4 "$qvtool" iso15693 read "$reader" 0 -u E0040100DEADBEEF
  expect_output "an absent tag" "no tag with UID E0040100DEADBEEF answered" "$output"
  expect_output "an absent tag" "the tags in the field: $label, $shelf" "$output"
  expect_status 0 "$qvtool" --json iso15693 read "$reader" 20 --security -u "$label"
  expect_output "locked" '"locked": true' "$output"
  expect_output "kept" '"data": "CA FE F0 0D"' "$output"

  # Two tags answer a non-addressed request at once. (A selection ends with the field, which
  # every close switches off, so the selected tag is addressed within one run only.)
  expect_status 1 "$qvtool" --json iso15693 read "$reader" 0
  expect_output "a collision" '"message": "2 tags answered at once",
    "notes": [
      "a request without --uid reaches every tag in the field: address one with -u UID (the tags: '"$label, $shelf"')"' "$output"
  expect_status 0 "$qvtool" iso15693 control "$reader" select -u "$shelf"
  expect_status 1 "$qvtool" iso15693 read "$reader" 0 --selected
  expect_status 0 "$qvtool" --json iso15693 data "$reader" info -u "$shelf"
  expect_output "system information" "\"uid\": \"$shelf\"" "$output"
  expect_output "system information" '"blocks": 64' "$output"
  expect_output "system information" '"afi": "0x42"' "$output"
  expect_status 0 "$qvtool" iso15693 data "$reader" write-dsfid 7 -u "$label"
  expect_status 0 "$qvtool" --json iso15693 inventory -r qv7200-0
  expect_output "new DSFID" '"dsfid": "0x07"' "$output"

  # Raw frames: an addressed read single block (UID least significant byte first), and an error.
  expect_status 0 "$qvtool" --json iso15693 raw "$reader" "22 20 78 56 34 12 00 01 04 E0 00"
  expect_output "raw read" '"data": "51 56 4C 49"' "$output"
  expect_status 0 "$qvtool" --json iso15693 raw "$reader" "22 20 78 56 34 12 00 01 04 E0 FF"
  expect_output "raw error" '"error_code": 16' "$output"

  while IFS='|' read -r arguments message; do
    # shellcheck disable=SC2086
    expect_status 2 "$qvtool" iso15693 $arguments
    expect_output "iso15693 $arguments" "$message" "$output"
  done <<CASES
read $reader 0 -u E004|UID "E004" is not 8 bytes
write $reader 0 CAFE -u $label|block data must be whole blocks of 4 bytes
control $reader select|select needs the tag's --uid
control $reader sideways|"sideways" is not a tag control operation
data $reader wipe|"wipe" is not a data operation; they are: write-afi
read $reader 0 -u $label --selected|give --uid or --selected, not both
read $reader 0 65 -u $label|count "65" is not a number from 0 to 64
read $reader 0 52 --security -u $label|count "52" is not a number from 0 to 51
CASES
}

# Tags of several memory layouts, whose system information leaves out different fields: the
# block count the tool reports is each tag's own. Then a field of more tags than one inventory
# reply holds.
test_iso15693_layouts() {
  start_qvemu "$qvemu" "$1/qv7200-iso15693.json"
  local reader="-r qv7200-tags" uid blocks size fields
  # UID | blocks | block size | the fields besides those, as the tool prints them
  while IFS='|' read -r uid blocks size fields; do
    # shellcheck disable=SC2086
    expect_status 0 "$qvtool" --json iso15693 data $reader info -u "$uid"
    local info
    info=$(tr -d ' \n' <<<"$output")
    if [[ -n $blocks ]]; then
      expect_output "$uid system information" "\"blocks\":$blocks,\"block_size\":$size" "$info"
    else
      [[ $info != *'"blocks"'* ]] || fail "$uid tells no memory size, yet: $info"
    fi
    expect_output "$uid system information" "{\"uid\":\"$uid\"$fields" "$info"
    if [[ -n $blocks && $blocks -lt 256 ]]; then
      # shellcheck disable=SC2086
      expect_status 1 "$qvtool" iso15693 read $reader "$blocks" -u "$uid"
      expect_output "$uid beyond its memory" "the tag has no block $blocks" "$output"
      expect_output "$uid beyond its memory" "the tag has $blocks blocks, 0 to $((blocks - 1))" "$output"
    fi
    if [[ -n $blocks ]]; then
      # shellcheck disable=SC2086
      expect_status 0 "$qvtool" --json iso15693 read $reader "$((blocks - 1))" -u "$uid"
      expect_output "$uid last block" "\"data\": \"00$(printf ' 00%.0s' $(seq 2 "$size"))\"" "$output"
    fi
  done <<CASES
E000000000000801|8|4|,"blocks"
E000000000002802|28|4|,"dsfid":"0x02","afi":"0x07","blocks"
E000000000006403|64|4|,"afi":"0x07","blocks"
E00000000000FF04|256|4|,"dsfid":"0x04","blocks"
E000000000006405|64|8|,"dsfid":"0x05","afi":"0x07","blocks"
E00000000000FF06|256|8|,"dsfid":"0x06","afi":"0x07","blocks":256,"block_size":8}
E000000000001C07|||,"dsfid":"0x07","afi":"0x07"}
CASES
  # The tag without Read Multiple Blocks holds an NDEF message, which its container says is
  # read one block at a time.
  # shellcheck disable=SC2086
  expect_status 0 "$qvtool" --json ndef read $reader --uid E000000000000801
  expect_output "NDEF on 8 blocks" '"uri": "https://e.io"' "$output"

  # Sixty tags: the inventory lists every one (the listed ones quieted, the field listed again),
  # and leaves them ready; one round lists the 25 that one reply holds.
  kill "$QVEMU_PID" && wait "$QVEMU_PID" 2>/dev/null || true
  {
    printf '{"readers": [{"name": "crowd", "family": "QV7200", "transports": ["usb"], "field": ['
    for number in $(seq 1 60); do
      printf '%s{"type": "iso15693", "uid": "E0040100000000%02X", "dsfid": %d}' \
        "$([[ $number == 1 ]] || echo ,)" "$number" "$number"
    done
    printf ']}]}\n'
  } >"$work/crowd.json"
  start_qvemu "$qvemu" "$work/crowd.json"
  local round
  for round in 1 2; do
    expect_status 0 "$qvtool" --json iso15693 inventory -r crowd
    [[ $(grep -c '"uid"' <<<"$output") == 60 ]] || fail "round $round: not 60 tags: $output"
    [[ $(grep -o '"uid": "[0-9A-F]*"' <<<"$output" | sort -u | wc -l) == 60 ]] ||
      fail "round $round: a tag listed twice: $output"
    [[ $output != *'"more"'* ]] || fail "round $round: every tag listed, yet more: $output"
  done
  expect_status 0 "$qvtool" --json iso15693 inventory -r crowd --one-round
  [[ $(grep -c '"uid"' <<<"$output") == 25 ]] || fail "one round: not 25 tags: $output"
  expect_output "one round" '"more": true' "$output"
  expect_output "one round, the first tag ready again" '"uid": "E004010000000001"' "$output"
}

"test_$mode" "${@:4}"
