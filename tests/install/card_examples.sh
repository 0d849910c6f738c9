# shellcheck shell=bash
# Sourced by the install tests, after tests/tool/qvemu_fixture.sh and with qvemu serving its
# default scenario: the card examples (an APDU exchange, a Mifare Classic dump) run against it.
#   run_card_examples DIR...   runs each folder's apdu_exchange and mifare_dump

run_card_examples() {
  local examples output status
  for examples in "$@"; do
    output=$("$examples/apdu_exchange" "$QV7200_SERIAL" 00A4040007A000000003101000 00A4000C023F00) ||
      fail "apdu_exchange exited with $?: $output"
    expect_output "apdu_exchange" "< 6F 10 84 07 A0 00 00 00 03 10 10" "$output"
    expect_output "apdu_exchange" "(no data) SW 9000" "$output"
    # The dump is the card's memory, byte for byte, as the emulator saves it.
    "$examples/mifare_dump" "$QV7200_USB" "$fixture_work/dump.mfd" >/dev/null ||
      fail "mifare_dump exited with $?"
    qvemu_command "save mifare $fixture_work/card.mfd" | grep -q '^ok' || fail "qvemu save"
    cmp "$fixture_work/dump.mfd" "$fixture_work/card.mfd" || fail "mifare_dump's image differs"
    status=0
    output=$("$examples/mifare_dump" "$QV7200_USB" "$fixture_work/dump.mfd" A0A1A2A3A4A5) || status=$?
    [[ $status == 3 ]] || fail "mifare_dump with a wrong key exited with $status, not 3"
    expect_output "mifare_dump with a wrong key" "0 of 16 sectors read" "$output"
  done
}
