#!/bin/sh
# SPDX-License-Identifier: MIT
# The system calls of one single-frame exchange, counted with strace -c on the calling thread:
# the difference between runs of SHORT and LONG exchanges, divided by their difference.
# Usage: syscalls_per_exchange.sh PROBE pty|socket MOST
set -eu
probe=$1 transport=$2 most=$3
command -v strace >/dev/null 2>&1 || { echo "strace is not installed"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
short=200 long=2200

calls() {
  strace -c -o "$out/$1.txt" "$probe" "$transport" "$1" || exit 1
  awk '$NF == "total" { print $4 }' "$out/$1.txt"
}

a=$(calls $short)
b=$(calls $long)
per=$(awk -v a="$a" -v b="$b" -v n=$((long - short)) 'BEGIN { printf "%.2f", (b - a) / n }')
echo "$transport: $per system calls per exchange (at most $most)"
awk -v per="$per" -v most="$most" 'BEGIN { exit !(per <= most) }' || {
  echo "the calls of the longer run:"
  cat "$out/$long.txt"
  exit 1
}
