#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every qvtool command of the docs' shell examples, run as written against the default scenario
# in the order a reader meets them: the driver directory where the library looks by default
# ($XDG_RUNTIME_DIR/qvlib), the serial ports of the examples standing for the emulator's serial
# QV7200. An example that shows qvtool's error must fail, every other must succeed; one that
# runs until Ctrl-C is stopped after a while; an APDU script is piped to qvtool apdu. README
# links every document of docs/.
#   doc_examples_test.sh QVTOOL QVEMU SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
qvtool=$(realpath "$1") qvemu=$2 source_dir=$3

for doc in "$source_dir"/docs/*.md; do
  grep -qF "(docs/$(basename "$doc"))" "$source_dir/README.md" ||
    fail "README links no $(basename "$doc")"
done

start_qvemu "$qvemu"
# The fixture's driver directory as the one the library finds by default; its own variable
# would hide whether the examples work without it.
export XDG_RUNTIME_DIR=$fixture_work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
ln -s "$QVLIB_DRIVER_DIR" "$XDG_RUNTIME_DIR/qvlib"
unset QVLIB_DRIVER_DIR
serial=${QV7200_SERIAL#\\\\.\\}

# Examples that need more than the emulator gives: a device server on the network, an MQTT
# broker (fleet_test.sh runs docs/fleet.md's recipe with one on the loopback).
needs_more() { [[ $1 == *'$HOME/qv7200-gate'* || $1 == *mosquitto* ]]; }
# Examples that run until Ctrl-C.
runs_on() { [[ $1 =~ qvtool\ (scan|watch)\  && ! $1 =~ --(count|timeout|wait) ]]; }

ran=0
while IFS=$'\t' read -r where expect command; do
  needs_more "$command" && continue
  # The docs' serial ports stand for the emulator's QV7200, never for a port of this machine.
  # The docs' pts/3 is replaced first, and only whole: the emulator's own port may begin with it.
  command=$(sed -E "s#pts/3([^0-9]|\$)#${serial}\1#g" <<<"$command")
  command=${command//ttyUSB0/$serial}
  limit=30
  runs_on "$command" && limit=2
  run_status env PATH="$(dirname "$qvtool"):$PATH" timeout "$limit" bash -c "cd '$fixture_work' && $command"
  ran=$((ran + 1))
  if runs_on "$command" && [[ $status == 124 ]]; then continue; fi
  case $expect in
  ok) [[ $status == 0 ]] || fail "$where: \"$command\" exited with $status: $output" ;;
  fails) [[ $status != 0 && $output == qvtool:* ]] || fail "$where: \"$command\" should fail: $output" ;;
  # A script is taken whole: its responses may differ from the patterns (status 5), its lines
  # may not be refused (status 2).
  script) [[ $status == 0 || $status == 5 ]] || fail "$where: the APDU script: $status: $output" ;;
  esac
done < <(python3 "$(dirname "$0")/doc_examples.py" "$fixture_work" "$source_dir/README.md" \
  "$source_dir"/docs/*.md)
[[ $ran -gt 0 ]] || fail "no example found"
echo "PASS ($ran examples)"
