#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A fleet of readers as docs/fleet.md sets it up, on the loopback: three emulated door readers,
# each watched by `qvtool watch --json` piped into mosquitto_pub, a broker, and one subscriber
# that must receive every reader's lines, each reader's in order: watching, the card's arrival
# and departure, stopped. Skipped (77) without mosquitto and its clients.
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

# The broker on a free loopback port, without persistence.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$fixture_work/broker.conf"
mosquitto -c "$fixture_work/broker.conf" >"$fixture_work/broker.log" 2>&1 &
broker=$!
subscriber=
cleanup() {
  [[ -n $subscriber ]] && kill "$subscriber" 2>/dev/null || true
  kill "$broker" 2>/dev/null || true
  stop_qvemu
}
trap cleanup EXIT
received=$fixture_work/received
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t probe -m up 2>/dev/null && break
  sleep 0.1
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'doors/#' -q 1 -v >"$received" &
subscriber=$!
# Subscribed once a message published now comes through.
for _ in $(seq 50); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t doors/probe -q 1 -m ready
  grep -q '^doors/probe ready$' "$received" && break
  sleep 0.1
done
grep -q '^doors/probe ready$' "$received" || fail "the subscriber received nothing"

# One pipeline a reader host, as docs/fleet.md gives it.
pipelines=()
for door in "${doors[@]}"; do
  "$qvtool" --json watch -r "$door" --count 2 --timeout 30 |
    mosquitto_pub -h 127.0.0.1 -p "$port" -t "doors/$door" -q 1 -l &
  pipelines+=($!)
done
for _ in $(seq 100); do
  [[ $(grep -c '"event":"watching"' "$received") == 3 ]] && break
  sleep 0.1
done
for door in "${doors[@]}"; do
  expect_output "tap at $door" "ok" "$(qvemu_command "@$door tap badge 400")"
done
for pipeline in "${pipelines[@]}"; do
  wait "$pipeline" || fail "a pipeline failed: $(cat "$received")"
done
for _ in $(seq 100); do
  [[ $(grep -c '"event":"stopped"' "$received") == 3 ]] && break
  sleep 0.1
done

for i in 0 1 2; do
  door=${doors[i]}
  events=$(sed -n "s|^doors/$door {\"event\":\"\([a-z]*\)\".*|\1|p" "$received" | tr '\n' ' ')
  [[ $events == "watching arrived departed stopped " ]] ||
    fail "$door: the subscriber received \"$events\": $(cat "$received")"
  grep -qF "doors/$door {\"event\":\"arrived\"" "$received" &&
    grep "doors/$door {\"event\":\"arrived\"" "$received" |
    grep -qF "\"reader\":\"$door\",\"type\":\"A\",\"type_byte\":16,\"uid\":\"0411223344550$i\"" ||
    fail "$door: the arrival names the reader and the card: $(cat "$received")"
done
echo "PASS"
