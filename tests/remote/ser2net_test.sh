#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A serial reader on another machine, reached the way serial device servers are: ser2net serves
# qvemu's serial QV7200 over TCP on the loopback, socat gives the connection a local terminal,
# and an application session (remote_session, the library's C interface) opens that terminal as
# any serial reader: a card listed, an APDU exchanged. Then the line is lost mid-session twice:
# the server stalls and comes back (the calls in between fail within the port's time-outs, and
# the same open reader works again), and the server goes away (the terminal hangs up, the calls
# fail as on a local terminal that hangs up; once the line is back, the reader is opened again).
#   ser2net_test.sh REMOTE_SESSION QVEMU SER2NET SOCAT
set -euo pipefail
session_program=$1 qvemu=$2 ser2net=$3 socat=$4
source "$(dirname "$0")/../tool/qvemu_fixture.sh"
work=$fixture_work

ser2net_pid= socat_pid= session_pid=
stop_all() {
  for pid in $session_pid $socat_pid $ser2net_pid; do
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  stop_qvemu
}
trap stop_all EXIT

start_qvemu "$qvemu"
device="/dev/${QV7200_SERIAL#\\\\.\\}"

# The device server: one TCP port on the loopback for the emulated reader's terminal. A port that
# is taken makes ser2net exit at once; another is tried then.
start_ser2net() {
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    cat >"$work/ser2net.yaml" <<YAML
connection: &reader
  accepter: tcp,127.0.0.1,$port
  connector: serialdev,$device,57600n81,local
  options:
    kickolduser: true
YAML
    "$ser2net" -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
    ser2net_pid=$!
    for _ in $(seq 50); do
      if ss -ltn "sport = :$port" | grep -q LISTEN; then return 0; fi
      kill -0 "$ser2net_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$ser2net_pid" 2>/dev/null || true
    wait "$ser2net_pid" 2>/dev/null || true
  done
  fail "ser2net did not listen: $(cat "$work/ser2net.log")"
}

# The local terminal of the connection, as an application machine makes it; its path, below
# /dev/pts, goes to remote_terminal.
start_socat() {
  rm -f "$work/remote-tty"
  "$socat" pty,link="$work/remote-tty",rawer "tcp:127.0.0.1:$port" >"$work/socat.log" 2>&1 &
  socat_pid=$!
  for _ in $(seq 50); do
    [[ -L $work/remote-tty ]] && break
    sleep 0.1
  done
  [[ -L $work/remote-tty ]] || fail "socat made no terminal: $(cat "$work/socat.log")"
  remote_terminal="\\\\.\\$(readlink "$work/remote-tty" | sed 's|^/dev/||')"
}

# The session reads commands from a pipe and writes its answers to a file, one line each.
mkfifo "$work/commands"
"$session_program" <"$work/commands" >"$work/answers" 2>"$work/session.err" &
session_pid=$!
exec 3>"$work/commands"
# ask COMMAND: sends one command and prints its answer (waiting at most 60 s for it).
ask() {
  local before
  before=$(wc -l <"$work/answers")
  echo "$1" >&3
  for _ in $(seq 600); do
    (($(wc -l <"$work/answers") > before)) && break
    sleep 0.1
  done
  (($(wc -l <"$work/answers") > before)) || fail "no answer to '$1'"
  sed -n "$((before + 1))p" "$work/answers"
}
expect_answer() {
  local answer
  answer=$(ask "$1")
  [[ $answer == "$2"* ]] || fail "$1: expected '$2', got '$answer'"
}

start_ser2net
start_socat
expect_answer "open $remote_terminal" "ok"
expect_answer card "ok 04A1B2C3D4E5F6"
select="00A4040007A000000003101000"
expect_answer "apdu $select" "ok 6F108407A0000000031010A5055003564953419000"

# The line stalls: the server stops forwarding. The calls meanwhile fail with a read fault once
# the port's time-outs have run out; when the line comes back, the same open reader works again
# (the late replies of the failed calls are drained, not taken for new ones).
kill -STOP "$ser2net_pid"
expect_answer card "error 0x0000001E"
kill -CONT "$ser2net_pid"
expect_answer card "ok 04A1B2C3D4E5F6"
expect_answer "apdu $select" "ok 6F10"

# The line goes away: the server ends, socat ends with the connection, and the local terminal
# hangs up under the open reader. The calls fail at once as on a local terminal that hangs up:
# ERROR_IO_DEVICE (1117).
kill "$ser2net_pid"
wait "$ser2net_pid" 2>/dev/null || true
wait "$socat_pid" 2>/dev/null || true
ser2net_pid= socat_pid=
expect_answer card "error 0x0000045D"
# Once the line is back (a new terminal), the application opens the reader again.
start_ser2net
start_socat
expect_answer "open $remote_terminal" "ok"
expect_answer card "ok 04A1B2C3D4E5F6"
expect_answer "apdu $select" "ok 6F10"
expect_answer close "ok"
echo "PASS: remote serial reader through ser2net and socat, the line stalled and hung up"
