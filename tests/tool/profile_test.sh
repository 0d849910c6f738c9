#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# qvtool profile against qvemu readers of every combination of the firmware keys, with reader
# times: the profile written gives back each reader's keys exactly and its times within the
# measurement's spread, and a profile replayed in qvemu measures the same again.
#
#   profile_test.sh QVTOOL QVEMU
set -euo pipefail
qvtool=$1
qvemu=$2
source "$(dirname "$0")/qvemu_fixture.sh"

work=$(mktemp -d)
trap 'stop_qvemu; rm -rf "$work"' EXIT

# The cards the profile asks for: an ISO 14443-4 card whose current file holds 256 bytes, two
# Mifare Classic cards in their transport state, and an NTAG213.
cards() {
  local n=$1 long
  long="$(printf 'AB%.0s' $(seq 256))9000"
  cat <<JSON
{"type": "iso14443a", "name": "apdu", "uid": "0811220$n", "sak": "20",
 "apdu": {"responses": {"00B0000000": "$long"}}},
{"type": "mifare_classic", "name": "m1", "uid": "A1B2C30$n"},
{"type": "mifare_classic", "name": "m2", "uid": "B1B2C30$n"},
{"type": "type2", "name": "tag", "uid": "04B1C2D3E4F50$n"}
JSON
}

bool() { (($1)) && echo true || echo false; }

# Reader n (0 to 7) has the combination of the bits of n; every odd one takes reader times.
{
  echo '{"readers": ['
  for n in 0 1 2 3 4 5 6 7; do
    timing='{}'
    ((n % 2)) && timing="{\"0\": $((2 + n)), \"16\": 6, \"26\": 4}"
    cat <<JSON
{"name": "r$n", "family": "QV7200", "version": $((256 + n)), "hardware": "0203", "build": "250101",
 "split_long_responses": $(bool $((n & 1))), "mifare_auth_selects": $(bool $((n & 2))),
 "type2_block_commands": $(bool $((n & 4))), "timing": $timing,
 "field": [$(cards $n)]},
JSON
  done
  cat <<JSON
{"name": "q8", "family": "QV8800", "serial_number": "QV8800-000000042", "timing": {"12": 5},
 "transports": ["serial", "usb"]},
{"name": "short", "family": "QV7200",
 "field": [{"type": "iso14443a", "uid": "08112299", "sak": "20", "apdu": {"default": "6A82"}}]},
{"name": "asked", "family": "QV7200", "mifare_auth_selects": false, "spares": [$(cards 9)]}
]}
JSON
} >"$work/readers.json"
start_qvemu "$qvemu" --scenario "$work/readers.json"
device() { echo "$QVLIB_DRIVER_DIR/usb/$1"; }

# compare CONFIG PROFILE READER: the profile's keys are the reader's in the scenario, exactly;
# each time it measured is the configured one within its spread and the rounding to whole ms.
compare() {
  perl -MJSON::PP -e '
    sub load { local $/; open my $f, "<", $_[0] or die "$_[0]: $!"; decode_json(<$f>) }
    my ($config) = grep { $_->{name} eq $ARGV[2] } @{load($ARGV[0])->{readers}};
    my $profile = load($ARGV[1])->{readers}[0];
    my %default = (version => 263, hardware => "0100", build => "240517",
                   map { $_ => JSON::PP::true } qw(split_long_responses mifare_auth_selects
                                                   type2_block_commands));
    my $json = JSON::PP->new->canonical->allow_nonref;
    my @fail;
    for my $key (qw(family version hardware build serial_number split_long_responses
                    mifare_auth_selects type2_block_commands)) {
      # A firmware key the profile could not decide is left out, as the scenario may leave it.
      next if !exists $profile->{$key} && !exists $config->{$key};
      my $want = $json->encode($config->{$key} // $default{$key});
      my $got = $json->encode($profile->{$key});
      push @fail, "$key: want $want, got $got" if $want ne $got;
    }
    my $spread = $profile->{profile}{timing_spread_ms};
    for my $code (keys %$spread) {
      my $want = $config->{timing}{$code} // 0;
      my $got = $profile->{timing}{$code} // 0;
      push @fail, "timing $code: want $want ms, got $got (spread $spread->{$code})"
        if abs($got - $want) > $spread->{$code} + 1;
    }
    for my $code (keys %{$config->{timing} // {}}) {
      push @fail, "timing $code not measured"
        unless exists $spread->{$code} || ($code eq "26" && !$config->{type2_block_commands});
    }
    die join("\n", "$ARGV[2]:", @fail) . "\n" if @fail;' "$1" "$2" "$3"
}

for n in 0 1 2 3 4 5 6 7; do
  "$qvtool" profile "$(device r$n)" --yes --out "$work/r$n.json" 2>"$work/r$n.err" ||
    fail "profile r$n: $(cat "$work/r$n.err")"
  compare "$work/readers.json" "$work/r$n.json" "r$n" || fail "profile r$n differs"
done
expect_output "the tool says it writes nothing" "never writes a block" "$(cat "$work/r0.err")"
"$qvtool" profile "$(device q8)" --yes --out "$work/q8.json" 2>/dev/null
compare "$work/readers.json" "$work/q8.json" q8 || fail "profile q8 differs"

# On a serial link the bytes take as long as the reader: no times, and the file says why.
"$qvtool" profile "$QV8800_SERIAL" --yes --out "$work/q8-serial.json" 2>/dev/null
perl -MJSON::PP -e '
  local $/; open my $f, "<", $ARGV[0] or die; my $r = decode_json(<$f>)->{readers}[0];
  die "timing written on a serial link\n" if exists $r->{timing};
  die "timing step not named as skipped\n" unless grep { $_->{step} eq "timing" } @{$r->{profile}{skipped}};
  die "serial number not measured\n" unless $r->{serial_number} eq "QV8800-000000042";' \
  "$work/q8-serial.json" || fail "serial profile: $(cat "$work/q8-serial.json")"

# A card with nothing to read decides nothing, nor do steps without their cards: every firmware
# key is left out, and each step is named with why.
"$qvtool" profile "$(device short)" --yes --out "$work/short.json" 2>/dev/null
perl -MJSON::PP -e '
  local $/; open my $f, "<", $ARGV[0] or die; my $r = decode_json(<$f>)->{readers}[0];
  my %skipped = map { $_->{step} => $_->{why} } @{$r->{profile}{skipped}};
  for (qw(split_long_responses mifare_auth_selects type2_block_commands)) {
    die "$_ written without a measurement\n" if exists $r->{$_};
  }
  die "steps not named: @{[sort keys %skipped]}\n" unless keys %skipped == 3;
  die "why the APDU step decided nothing: $skipped{q(iso14443-4)}\n"
    unless $skipped{"iso14443-4"} =~ /gave 2 bytes/;' "$work/short.json" ||
  fail "short profile: $(cat "$work/short.json")"

# An answer to a prompt is a short line: a stream without end is refused, not read to its end.
expect_status 2 bash -c 'head -c 100000 /dev/zero | "$1" profile "$2"' - "$qvtool" "$(device r0)"
expect_output "an endless answer" "longer than 256 bytes" "$output"

# The steps driven as a user takes them: each prompt answered once the cards are on the reader
# (added through the control channel); the Type 2 step is skipped, so its key is left out.
mkfifo "$work/answers"
"$qvtool" profile "$(device asked)" --out "$work/asked.json" <"$work/answers" 2>"$work/asked.err" &
tool=$!
exec 3>"$work/answers"
answer_when_asked() {
  for _ in $(seq 100); do
    (($(grep -c 'press Enter' "$work/asked.err" || true) >= $1)) && break
    sleep 0.05
  done
  shift
  for card in "${@:2}"; do qvemu_command "@asked add $card" >/dev/null; done
  echo "$1" >&3
}
answer_when_asked 1 "" apdu
answer_when_asked 2 "" m1 m2
answer_when_asked 3 s
exec 3>&-
wait "$tool" || fail "interactive profile: $(cat "$work/asked.err")"
compare "$work/readers.json" "$work/asked.json" asked || fail "interactive profile differs"
perl -MJSON::PP -e '
  local $/; open my $f, "<", $ARGV[0] or die; my $r = decode_json(<$f>)->{readers}[0];
  die "type2 key written though skipped\n" if exists $r->{type2_block_commands};
  die "mifare_auth_selects not measured\n" unless exists $r->{mifare_auth_selects} && !$r->{mifare_auth_selects};
  die "split_long_responses not measured\n" unless $r->{split_long_responses};
  die "skipped step not named\n" unless grep { $_->{step} eq "type2" } @{$r->{profile}{skipped}};' \
  "$work/asked.json" || fail "interactive profile: $(cat "$work/asked.json")"

# Replayed: the profile of r5, with the user's cards, is a reader that profiles the same.
stop_qvemu
fixture_work=$(mktemp -d)
perl -MJSON::PP -e '
  local $/; open my $f, "<", $ARGV[0] or die; my $s = decode_json(<$f>);
  $s->{readers}[0]{name} = "r5"; $s->{readers}[0]{field} = decode_json("[" . $ARGV[1] . "]");
  print encode_json($s);' "$work/r5.json" "$(cards 5)" >"$work/replay.json"
start_qvemu "$qvemu" --scenario "$work/replay.json"
"$qvtool" profile "$(device r5)" --yes --out "$work/again.json" 2>/dev/null
compare "$work/replay.json" "$work/again.json" r5 || fail "the replayed profile differs"
echo "profile: all readers reproduced"
