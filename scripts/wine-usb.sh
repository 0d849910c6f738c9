#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Serves a running qvemu's USB readers to Windows programs under wine, through the test driver
# (tests/windows/wine-usb):
#
#   scripts/wine-usb.sh start DRIVER_DIR [COMn...]
#                                          prepares the wine prefix ($WINEPREFIX, or a new one in
#                                          a temporary folder), installs and starts the driver
#                                          with one device per USB reader of DRIVER_DIR (and one
#                                          serial-port device per COM port named, so that the
#                                          library's serial enumeration lists the prefix's
#                                          ports), starts the relay and its bridge, and prints
#                                          each reader's device path
#   scripts/wine-usb.sh stop               stops the relay, the bridge and the prefix's wineserver
#
# QVLIB.dll, qvtool.exe or any program then opens a reader by the printed path, in the same
# prefix (export the WINEPREFIX that start prints). Needs the mingw64 build (build/mingw64, or
# $QVLIB_MINGW64_BUILD) and python3. The state of a start is kept in $WINEPREFIX/qvusb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QVLIB_MINGW64_BUILD:-$root/build/mingw64}
# The test driver's sources, and where the mingw64 build puts the driver, its INF and the relay.
driver_source=$root/tests/windows/wine-usb
driver_build=$build/tests/windows/wine-usb
# Drivers load only in the 64-bit winedevice; the 64-bit loader also keeps the service key free
# of the WOW64 mark that the 32-bit tools set.
wine64=/usr/lib/wine/wine64
[[ -x $wine64 ]] || wine64=$(command -v wine64)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d"}

die() {
  echo "wine-usb: $*" >&2
  exit 1
}

# Runs a 64-bit wine program with no standard input; wine's background processes keep the
# output they were started with, so it goes to a file.
run64() {
  local log=$state/wine.log
  timeout 120 "$wine64" "$@" </dev/null >"$log" 2>&1 || {
    cat "$log" >&2
    return 1
  }
  cat "$log"
}

reader_names() {
  local socket
  for socket in "$1"/usb/*; do
    [[ -S $socket && $socket != *.notify ]] && basename "$socket"
  done
  return 0
}

start() {
  local driver_dir=${1:?usage: wine-usb.sh start DRIVER_DIR [COMn...]} port ports=()
  for port in "${@:2}"; do
    [[ $port =~ ^COM[0-9]+$ ]] || die "not a COM port name: $port"
    ports+=(--port "$port")
  done
  driver_dir=$(cd "$driver_dir" && pwd)
  [[ -f $driver_build/qvusbtest.sys ]] ||
    die "no test driver in $build (cmake --preset mingw64 && cmake --build --preset mingw64)"
  mapfile -t names < <(reader_names "$driver_dir")
  [[ ${#names[@]} -gt 0 ]] || die "no USB reader in $driver_dir/usb: is qvemu running there?"

  if [[ -z ${WINEPREFIX:-} ]]; then
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qvlib-wine-usb.XXXXXX")/prefix
  fi
  export WINEPREFIX
  state=$WINEPREFIX/qvusb
  if [[ ! -d $WINEPREFIX/drive_c ]]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i </dev/null >"$WINEPREFIX.wineboot.log" 2>&1
  fi
  mkdir -p "$state"
  # The driver's service lives as long as the wine server; without -p the server, and with it the
  # service, would end with the last program.
  wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running already

  local relay=$driver_build/qvusbrelay.exe
  run64 "$relay" install "$driver_build/qvusbtest.inf" "${ports[@]}" "${names[@]}" \
    >/dev/null
  run64 net start qvusbtest >/dev/null 2>&1 || true  # already running after a first install

  local bridge_log=$state/bridge.log
  rm -f "$state/port"
  python3 "$driver_source/qvusb-bridge" --driver-dir "$driver_dir" \
    --port-file "$state/port" </dev/null >"$bridge_log" 2>&1 &
  echo $! >"$state/bridge.pid"
  for _ in $(seq 100); do
    [[ -s $state/port ]] && break
    sleep 0.05
  done
  [[ -s $state/port ]] || die "the bridge did not start: $(cat "$bridge_log")"

  # The devices appear once the driver has started them; its control device is there by then.
  local paths=
  for _ in $(seq 100); do
    paths=$(run64 "$relay" paths | tr -d '\r')
    [[ $(grep -c . <<<"$paths") -ge ${#names[@]} ]] && break
    sleep 0.1
  done
  [[ -n $paths ]] || die "the driver lists no device"

  "$wine64" "$relay" serve "$(cat "$state/port")" </dev/null >"$state/relay.log" 2>&1 &
  echo $! >"$state/relay.pid"
  for _ in $(seq 100); do
    grep -q '^relaying' "$state/relay.log" && break
    kill -0 "$(cat "$state/relay.pid")" 2>/dev/null || die "the relay ended: $(cat "$state/relay.log")"
    sleep 0.05
  done
  grep -q '^relaying' "$state/relay.log" || die "the relay did not start"
  printf '%s\n' "$paths" >"$state/paths"
  echo "WINEPREFIX=$WINEPREFIX"
  echo "bridge: 127.0.0.1:$(cat "$state/port")"
  while read -r name path; do
    echo "$name on USB (wine): open $path"
  done <<<"$paths"
}

stop() {
  [[ -n ${WINEPREFIX:-} ]] || die "WINEPREFIX is not set"
  state=$WINEPREFIX/qvusb
  local pid
  for pid in relay bridge; do
    [[ -f $state/$pid.pid ]] && { kill "$(cat "$state/$pid.pid")" 2>/dev/null || true; }
    rm -f "$state/$pid.pid"
  done
  wineserver -k >/dev/null 2>&1 || true
}

case ${1:-} in
  start) start "${@:2}" ;;
  stop) stop ;;
  *) die "usage: wine-usb.sh start DRIVER_DIR [COMn...] | stop" ;;
esac
