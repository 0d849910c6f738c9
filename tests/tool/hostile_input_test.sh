#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvtool against input from outside: a tag whose records are not valid UTF-8 and carry terminal
# control sequences, shown escaped and never thrown over; URIs that are not URIs refused; files
# and streams past what a command can use (an endless /dev/zero, a pipe) refused with a usage
# error, in bounded time and memory.
#   hostile_input_test.sh tag|files QVTOOL QVEMU
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
mode=$1 qvtool=$2 qvemu=$3
label=E004010012345678

# The bytes no terminal may get from a tag: ESC, BEL, the C1 CSI (raw or as UTF-8), the
# right-to-left override.
expect_no_control_bytes() {
  if LC_ALL=C grep -q $'[\x1b\x07\x9b]\|\xe2\x80\xae' <<<"$2"; then
    fail "$1: control bytes reached the output: $(od -c <<<"$2" | head -20)"
  fi
}

# A message of three records written raw to the label's memory after its capability container:
# a URI whose bytes are not UTF-8, a text with an OSC title sequence and SGR colours, and a text
# with a C1 CSI (as UTF-8 and as a raw byte) and a right-to-left override.
hostile_memory() {
  python3 -c '
def record(flags, payload, rtype):
    return bytes([flags | 0x10 | 0x01, 1, len(payload)]) + rtype + payload
message = (record(0x80, b"\x04ex.org/\xff\xc0\xafa", b"U")
           + record(0x00, b"\x02en\x1b]0;pwned\x07\x1b[31mred", b"T")
           + record(0x40, b"\x02en\xc2\x9b2J\xe2\x80\xaegnp.exe\x9b", b"T"))
tlv = bytes([0x03, len(message)]) + message + b"\xfe"
tlv += bytes(-len(tlv) % 4)
print(tlv.hex().upper())'
}

check_tag() {
  local reader=$QV7200_USB
  expect_status 0 "$qvtool" ndef format "$reader" --uid "$label"
  expect_status 0 "$qvtool" iso15693 write "$reader" 1 "$(hostile_memory)" -u "$label"

  expect_status 0 "$qvtool" --json ndef read "$reader" --uid "$label"
  expect_no_control_bytes "json read" "$output"
  python3 -c '
import json, sys
records = json.loads(sys.argv[1])["records"]
uri, osc, csi = records
assert uri["uri"] == "https://ex.org/\ufffd\ufffd\ufffda", uri
assert uri["uri_utf8"] is False and uri["uri_hex"] == "68 74 74 70 73 3A 2F 2F 65 78 2E 6F 72 67 2F FF C0 AF 61", uri
assert osc["text"] == "\x1b]0;pwned\x07\x1b[31mred" and "text_utf8" not in osc, osc
assert csi["text"] == "\u009b2J\u202egnp.exe\ufffd" and csi["text_hex"].endswith("65 78 65 9B"), csi
' "$output" || fail "json read: $output"

  expect_status 0 "$qvtool" ndef read "$reader" --uid "$label"
  expect_no_control_bytes "text read" "$output"
  expect_output "text read" 'https://ex.org/' "$output"
  expect_output "text read" 'uri utf8' "$output"
  expect_output "text read" '\x1B]0;pwned\x07\x1B[31mred' "$output"
  expect_output "text read" '\x9B2J\u{202E}gnp.exe' "$output"

  # Written URIs: UTF-8 of URI characters only, percent-encoded otherwise.
  local uri
  for uri in $'https://ex.org/\xff' $'https://ex.org/\x1b[2J' 'https://ex.org/a b' \
    'https://ex.org/Grüezi' 'https://ex.org/100%'; do
    expect_status 2 "$qvtool" ndef write "$reader" --uri "$uri" --uid "$label"
    expect_output "write $uri" "--uri" "$output"
    expect_no_control_bytes "write refusal" "$output"
  done
  expect_status 0 "$qvtool" ndef write "$reader" --uri "https://ex.org/Gr%C3%BCezi?a=1&b=[x]#~" \
    --uid "$label"
}

# A sanitizer build reserves terabytes of address space: it runs without a bound on it.
if grep -qa __asan_init "$qvtool"; then sanitized=1; else sanitized=; fi

# run_limited KB COMMAND...: run_status with the address space bounded to KB kilobytes, and the
# time to 30 s.
run_limited() {
  local kb=$1
  shift
  [[ -z $sanitized ]] || kb=unlimited
  run_status bash -c 'ulimit -v "$1"; shift; exec timeout 30 "$@"' - "$kb" "$@"
}

# The command, bounded in time and address space, must end with a usage error that says what it
# refused.
expect_refused() {
  local what=$1 message=$2
  shift 2
  run_limited 1000000 "$@"
  [[ $status == 2 ]] || fail "$what: expected exit 2, got $status: $output"
  expect_output "$what" "$message" "$output"
}

check_files() {
  local reader=$QV7200_USB
  expect_refused "script /dev/zero" "line 1 is longer than 524288 bytes" \
    "$qvtool" apdu "$reader" --script /dev/zero
  expect_refused "endless piped script" "is longer than 1048576 bytes" \
    bash -c 'yes 00A4040000 | "$1" apdu "$2" --script -' - "$qvtool" "$reader"
  expect_refused "key file /dev/zero" "the key file /dev/zero is longer than 1048576 bytes" \
    "$qvtool" mifare dump "$reader" "$fixture_work/card.mfd" --keys /dev/zero
  expect_refused "image /dev/zero" "is longer than 4096 bytes" \
    "$qvtool" mifare restore "$reader" /dev/zero
  expect_refused "MIME content /dev/zero" "is longer than 65535 bytes" \
    "$qvtool" ndef write "$reader" --mime application/octet-stream /dev/zero --uid "$label"
  # Out of memory (a script within the bounds, the address space not): a message and exit 8.
  if [[ -z $sanitized ]]; then
    python3 -c 'import sys; sys.stdout.write("00A40400 = 9000\n" * (1048576 // 16))' \
      >"$fixture_work/many.apdu"
    local base
    for base in 8000 12000 16000 20000 24000 28000 32000; do
      run_limited "$base" "$qvtool" apdu "$reader" --script /dev/null
      [[ $status == 127 ]] || break
    done
    run_limited $((base + 12000)) "$qvtool" apdu "$reader" --script "$fixture_work/many.apdu"
    [[ $status == 8 ]] || fail "out of memory: expected exit 8, got $status: $output"
    expect_output "out of memory" "qvtool: out of memory" "$output"
  fi
  # At the limit a script is read: its APDUs go to the card.
  printf '00A4040007D276000085010100 = 9000\n%.0s' 1 2 >"$fixture_work/select.apdu"
  expect_status 0 "$qvtool" apdu "$reader" --script "$fixture_work/select.apdu" -u 04C1D2E3F40512
}

start_qvemu "$qvemu"
"check_$mode"
echo "PASS"
