#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A fleet of readers as docs/fleet.md sets it up, on the loopback: three emulated door readers,
# each reader host's `qvtool watch --json` piped into mosquitto_pub towards the host's own broker,
# which bridges to the central broker, and one persistent subscriber there. The subscriber must
# receive every reader's events in order, without loss, and repeated only as whole messages
# (QoS 1's redelivery): across taps, a restart of the central broker with taps while it is down,
# and a restart of one reader host's pipeline while a card stays in its field. Skipped (77)
# without mosquitto and its clients.
#   fleet_test.sh QVTOOL QVEMU
set -euo pipefail
source "$(dirname "$0")/qvemu_fixture.sh"
qvtool=$1 qvemu=$2
for program in mosquitto mosquitto_pub mosquitto_sub; do
  command -v "$program" >/dev/null || { echo "SKIP: no $program"; exit 77; }
done

doors=(door-a door-b door-c)
{
  printf '{"readers": ['
  for i in 0 1 2; do
    ((i > 0)) && printf ','
    printf '{"name": "%s", "family": "QV7200", "transports": ["usb"], "field": [],
      "spares": [{"name": "badge", "type": "iso14443a", "uid": "0411223344550%d"}]}' "${doors[i]}" "$i"
  done
  printf ']}\n'
} >"$fixture_work/doors.json"
start_qvemu "$qvemu" "$fixture_work/doors.json"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {
  for _ in $(seq 50); do
    mosquitto_pub -h 127.0.0.1 -p "$1" -t probe -m up 2>/dev/null && return
    sleep 0.1
  done
  fail "no broker on port $1"
}

# The central broker, with persistence as Debian ships it.
central=$(free_port)
mkdir "$fixture_work/central"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\n' \
  "$central" "$fixture_work/central" >"$fixture_work/central.conf"
declare -A broker=() host_port=() pipe_watch=() pipe_pub=()
start_central() {
  mosquitto -c "$fixture_work/central.conf" >>"$fixture_work/central.log" 2>&1 &
  broker[central]=$!
  wait_for_port "$central"
}
stop_process() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
subscriber=
cleanup() {
  [[ -n $subscriber ]] && stop_process "$subscriber"
  for pid in "${pipe_watch[@]}" "${pipe_pub[@]}" "${broker[@]}"; do stop_process "$pid"; done
  stop_qvemu
}
trap cleanup EXIT
start_central

# Each reader host's broker: persistent, bridging the doors' topics to the central broker with
# QoS 1 in a persistent session, retried every second.
for door in "${doors[@]}"; do
  port=$(free_port)
  mkdir "$fixture_work/$door"
  cat >"$fixture_work/$door.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence true
persistence_location $fixture_work/$door/
connection central
address 127.0.0.1:$central
topic site/doors/# out 1
cleansession false
clientid bridge-$door
restart_timeout 1 1
CONF
  mosquitto -c "$fixture_work/$door.conf" >"$fixture_work/$door.log" 2>&1 &
  broker[$door]=$!
  wait_for_port "$port"
  host_port[$door]=$port
done

received=$fixture_work/received
mosquitto_sub -h 127.0.0.1 -p "$central" -t 'site/doors/#' -q 1 -v -c -i doors-log >"$received" &
subscriber=$!
# The bridges are up once a message published on a reader host comes through.
for door in "${doors[@]}"; do
  for _ in $(seq 50); do
    mosquitto_pub -h 127.0.0.1 -p "${host_port[$door]}" -t "site/doors/probe-$door" -q 1 -m ready
    grep -q "^site/doors/probe-$door ready$" "$received" && break
    sleep 0.1
  done
  grep -q "^site/doors/probe-$door ready$" "$received" || fail "nothing came from $door's host"
done

# The recipe's pipeline on the host of `door` (a named pipe, so that the watch can be stopped
# as a supervisor stops it).
start_pipeline() {
  local door=$1 fifo=$fixture_work/$1.fifo
  rm -f "$fifo" && mkfifo "$fifo"
  mosquitto_pub -h 127.0.0.1 -p "${host_port[$door]}" -t "site/doors/$door" -q 1 -l \
    -i "watch-$door" <"$fifo" &
  pipe_pub[$door]=$!
  "$qvtool" --json watch -r "$door" >"$fifo" &
  pipe_watch[$door]=$!
}
stop_pipeline() {
  kill -TERM "${pipe_watch[$1]}"
  wait "${pipe_watch[$1]}" || true
  wait "${pipe_pub[$1]}" || fail "$1's publisher failed"
}
count_of() { grep -c "^site/doors/$1 {\"event\":\"$2\"" "$received" || true; }
wait_for() { # DOOR EVENT COUNT
  for _ in $(seq 100); do
    (($(count_of "$1" "$2") >= $3)) && return
    sleep 0.05
  done
  fail "$1: fewer than $3 \"$2\" lines: $(cat "$received")"
}
tap_all() {
  for door in "${doors[@]}"; do
    expect_output "tap at $door" "ok" "$(qvemu_command "@$door tap badge 400")"
  done
  sleep 0.6
}

for door in "${doors[@]}"; do start_pipeline "$door"; done
for door in "${doors[@]}"; do wait_for "$door" watching 1; done
tap_all
for door in "${doors[@]}"; do wait_for "$door" departed 1; done

# The central broker restarts; the doors see a tap while it is away, and one after.
stop_process "${broker[central]}"
tap_all
start_central
tap_all
for door in "${doors[@]}"; do wait_for "$door" departed 3; done

# door-a's host restarts its pipeline while a card stays in the field.
expect_output "badge into door-a's field" "ok" "$(qvemu_command "@door-a add badge")"
wait_for door-a arrived 4
stop_pipeline door-a
start_pipeline door-a
wait_for door-a watching 2
expect_output "badge out of door-a's field" "ok" "$(qvemu_command "@door-a remove badge")"
wait_for door-a departed 4
for door in "${doors[@]}"; do stop_pipeline "$door"; done
wait_for door-a stopped 2
for door in door-b door-c; do wait_for "$door" stopped 1; done

# Each door's messages, each repeat of an earlier message dropped, are exactly the events in
# order; nothing else came.
taps="arrived departed arrived departed arrived departed"
declare -A expected=(
  [door-a]="watching $taps arrived stopped watching arrived departed stopped "
  [door-b]="watching $taps stopped "
  [door-c]="watching $taps stopped ")
for i in 0 1 2; do
  door=${doors[i]}
  events=$(grep "^site/doors/$door " "$received" | awk '!seen[$0]++' |
    sed -n "s|^site/doors/$door {\"event\":\"\([a-z]*\)\".*|\1|p" | tr '\n' ' ')
  [[ $events == "${expected[$door]}" ]] ||
    fail "$door: the subscriber received \"$events\": $(cat "$received")"
  grep "^site/doors/$door {\"event\":\"arrived\"" "$received" |
    grep -qF "\"reader\":\"$door\",\"type\":\"A\",\"type_byte\":16,\"uid\":\"0411223344550$i\"" ||
    fail "$door: the arrival names the reader and the card: $(cat "$received")"
done
repeats=$(grep '^site/doors/door-' "$received" | sort | uniq -d | wc -l)
echo "PASS ($repeats messages delivered twice)"
