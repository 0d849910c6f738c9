# SPDX-License-Identifier: MIT
# Sourced by the test scripts: starts qvemu serving the default scenario in a private driver
# directory and reads the device paths it announces.
#
#   start_qvemu QVEMU [SCENARIO]
#
# sets QVLIB_DRIVER_DIR (exported, so the library sees only this emulator), QV7200_SERIAL,
# QV7200_USB, QV8800_SERIAL, QV8800_USB and QVEMU_CONTROL; qvemu stops when the script exits.
# qvemu_command LINE sends one line to its control socket and prints the reply, all its lines.

fixture_work=$(mktemp -d)
QVEMU_PID=

stop_qvemu() {
  if [[ -n "$QVEMU_PID" ]]; then
    kill "$QVEMU_PID" 2>/dev/null || true
    wait "$QVEMU_PID" 2>/dev/null || true
  fi
  rm -rf "$fixture_work"
}
trap stop_qvemu EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# run_status COMMAND...: runs it with output in $output and its exit status in $status.
run_status() {
  status=0
  output=$("$@" 2>&1) || status=$?
}

# expect_status STATUS COMMAND...: runs it and fails unless it exits with STATUS.
expect_status() {
  local want=$1
  shift
  run_status "$@"
  [[ $status == "$want" ]] || fail "$*: expected exit $want, got $status: $output"
}

# The path announced on the line "FAMILY on TRANSPORT: open PATH   (NAME)".
announced_path() {
  sed -n "s/^$1 on $2: open \(.*\)   (.*)\$/\1/p" "$fixture_work/qvemu.out" | head -n 1
}

start_qvemu() {
  export QVLIB_DRIVER_DIR="$fixture_work/driver"
  "$@" --serial --usb --driver-dir "$QVLIB_DRIVER_DIR" >"$fixture_work/qvemu.out" 2>&1 </dev/null &
  QVEMU_PID=$!
  for _ in $(seq 100); do
    grep -q '^control: ' "$fixture_work/qvemu.out" && break
    kill -0 "$QVEMU_PID" 2>/dev/null || fail "qvemu exited: $(cat "$fixture_work/qvemu.out")"
    sleep 0.1
  done
  QV7200_SERIAL=$(announced_path QV7200 serial)
  QV7200_USB=$(announced_path QV7200 USB)
  QV8800_SERIAL=$(announced_path QV8800 serial)
  QV8800_USB=$(announced_path QV8800 USB)
  QVEMU_CONTROL=$(sed -n 's/^control: \([^ ]*\) .*/\1/p' "$fixture_work/qvemu.out")
  # The default scenario serves both families; a scenario given after QVEMU may not.
  [[ $# -gt 1 || (-n "$QV7200_SERIAL" && -n "$QV7200_USB" && -n "$QV8800_SERIAL" && -n "$QV8800_USB") ]] ||
    fail "qvemu did not announce both readers on both transports: $(cat "$fixture_work/qvemu.out")"
}

qvemu_command() {
  perl -MIO::Socket::UNIX -e '
    my $socket = IO::Socket::UNIX->new(Peer => $ARGV[0]) or die "control socket: $!\n";
    print $socket "$ARGV[1]\n";
    while (my $line = <$socket>) {
      print $line;
      last if $line =~ /^(ok|error)/;
    }' "$QVEMU_CONTROL" "$1"
}

# expect_output DESCRIPTION PATTERN TEXT: TEXT contains the fixed string PATTERN.
expect_output() {
  grep -qF -- "$2" <<<"$3" || fail "$1: expected \"$2\" in: $3"
}

# The JSON spelling of a path: backslashes doubled.
json_string() {
  sed 's/\\/\\\\/g' <<<"$1"
}
