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
#   scripts/wine-usb.sh stop               stops the relay, the bridge and the prefix's wineserver,
#                                          and removes what start made: the prefix if it made it
#                                          (and its temporary folder), the wine server's folder
#
# A second start while one runs in the prefix is refused; a start that fails cleans up as stop.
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

# A process of this session (relay, bridge) that still runs: its pid file names a live process.
running() {
  [[ -f $state/$1.pid ]] && kill -0 "$(cat "$state/$1.pid")" 2>/dev/null
}

# The folder of the prefix's wine server: wine makes it in TMPDIR, as wine-XXXXXX/server-DEV-INODE
# (device and inode of the prefix, in hex), so it is found only under the TMPDIR of the start.
server_folders() {
  local id
  id=$(printf 'server-%s-%x' "$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
  compgen -G "${TMPDIR:-/tmp}/wine-*/$id" || true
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
  # The emulator may have been started a moment ago: give it a few seconds to make its sockets.
  local names=()
  for _ in $(seq 50); do
    mapfile -t names < <(reader_names "$driver_dir")
    [[ ${#names[@]} -gt 0 ]] && break
    sleep 0.1
  done
  [[ ${#names[@]} -gt 0 ]] || die "no USB reader in $driver_dir/usb: is qvemu running there?"

  # What this start makes, so that stop (or a failure here) removes exactly that: a prefix made
  # here (and the temporary folder made for it), the wine server's folder, the processes.
  local made=''
  if [[ -z ${WINEPREFIX:-} ]]; then
    made=$(mktemp -d "${TMPDIR:-/tmp}/qvlib-wine-usb.XXXXXX")
    WINEPREFIX=$made/prefix
  elif [[ ! -d $WINEPREFIX/drive_c ]]; then
    [[ -e $WINEPREFIX ]] || made=$WINEPREFIX
  fi
  export WINEPREFIX
  state=$WINEPREFIX/qvusb
  if running relay || running bridge; then
    die "already started in $WINEPREFIX: run 'scripts/wine-usb.sh stop' first"
  fi
  mkdir -p "$state"
  printf 'made=%q\ntmpdir=%q\n' "$made" "${TMPDIR:-}" >"$state/session"
  trap 'echo "wine-usb: start failed; cleaning up" >&2; stop >/dev/null 2>&1' EXIT
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot -i </dev/null >"$state/wineboot.log" 2>&1
  fi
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
    running relay || die "the relay ended: $(cat "$state/relay.log")"
    sleep 0.05
  done
  grep -q '^relaying' "$state/relay.log" || die "the relay did not start"
  printf '%s\n' "$paths" >"$state/paths"
  trap - EXIT
  echo "WINEPREFIX=$WINEPREFIX"
  echo "bridge: 127.0.0.1:$(cat "$state/port")"
  while read -r name path; do
    echo "$name on USB (wine): open $path"
  done <<<"$paths"
}

# Ends the relay and the bridge and waits for them, ends the prefix's wine server (found under
# the TMPDIR of the start) and removes its folder, and removes the prefix if start made it.
stop() {
  [[ -n ${WINEPREFIX:-} ]] || die "WINEPREFIX is not set"
  [[ -d $WINEPREFIX ]] || return 0
  state=$WINEPREFIX/qvusb
  local made='' tmpdir=${TMPDIR:-} pid process
  # shellcheck disable=SC1091
  [[ -f $state/session ]] && source "$state/session"
  for process in relay bridge; do
    running "$process" || continue
    pid=$(cat "$state/$process.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
  rm -f "$state"/*.pid
  if [[ -n $tmpdir ]]; then export TMPDIR=$tmpdir; else unset TMPDIR; fi
  wineserver -k >/dev/null 2>&1 || true
  timeout 10 wineserver -w >/dev/null 2>&1 || true
  local folder
  for folder in $(server_folders); do
    rm -rf "$folder"
    rmdir "$(dirname "$folder")" 2>/dev/null || true  # the wine-XXXXXX folder, once empty
  done
  [[ -n $made ]] && rm -rf "$made"
  return 0
}

case ${1:-} in
  start) start "${@:2}" ;;
  stop) stop ;;
  *) die "usage: wine-usb.sh start DRIVER_DIR [COMn...] | stop" ;;
esac
