#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows tests: cross-builds QVLIB.dll, its test program and qvtool.exe for x86_64 and i686,
# checks that each DLL exports exactly the export table at its ordinals and imports system DLLs
# only, then runs each build's test program and qvtool.exe under wine (64-bit and 32-bit) against
# the emulator: its pseudo-terminals become COM ports of a throw-away wine prefix, and its USB
# readers devices of the wine test driver (scripts/wine-usb.sh). Needs the emulator of the Linux
# build (build/default, built if missing), python3 and, for i686, Debian's wine32.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# ---- Cross-builds ---------------------------------------------------------------------------

presets=(mingw64 mingw32)
for preset in "${presets[@]}"; do
  echo "=== ${preset} build ($(date +%T)) ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  cmake --build --preset "$preset" --target windows_release | { grep -v '^\[' || true; }
done

# ---- Export table and imports of each DLL ---------------------------------------------------

expected_exports=$(awk '/^[0-9]/ {print $1, $2}' src/frame/exports.txt | sort)
expected_ordinals=$(awk '/^[0-9]/ {print $1}' src/frame/exports.txt | sort)
system_dlls='^(kernel32|advapi32|setupapi|winmm|msvcrt)\.dll$'

# Prints "ordinal name" for every named export of the DLL.
named_exports() {
  x86_64-w64-mingw32-objdump -p "$1" | awk '
    /^Ordinal Base/ { base = $3 }
    /\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
    table && NF == 0 { table = 0 }
    table { gsub(/[][]/, " "); print $1 + base, $2 }' | sort
}

# Prints the ordinal of every entry of the DLL's export address table.
exported_ordinals() {
  x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/.*+base\[ *\([0-9]*\)\].*/\1/p' | sort
}

check_dll() {
  local dll=$1 failed=0
  if [[ "$(named_exports "$dll")" != "$expected_exports" ]]; then
    echo "FAILED: the named exports of $dll differ from src/frame/exports.txt:"
    diff <(echo "$expected_exports") <(named_exports "$dll") || true
    failed=1
  fi
  if [[ "$(exported_ordinals "$dll")" != "$expected_ordinals" ]]; then
    echo "FAILED: the ordinals of $dll differ from src/frame/exports.txt:"
    diff <(echo "$expected_ordinals") <(exported_ordinals "$dll") || true
    failed=1
  fi
  local imports
  imports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
  if grep -Evq "$system_dlls" <<<"$imports"; then
    echo "FAILED: $dll imports DLLs that are not system DLLs:"
    grep -Ev "$system_dlls" <<<"$imports"
    failed=1
  fi
  return $failed
}

echo "=== export table and imports ==="
check_dll build/mingw64/src/QVLIB.dll
check_dll build/mingw32/src/QVLIB.dll
echo "both DLLs export the table and import system DLLs only"

echo "=== QVLIB.lib, the import libraries for Microsoft's linker ==="
python3 tests/windows/example/check_import_lib.py src/frame/exports.txt build/mingw64/src/QVLIB.lib x64
python3 tests/windows/example/check_import_lib.py src/frame/exports.txt build/mingw32/src/QVLIB.lib x86
# qvlib.h under Microsoft's compiler's rules, without any SDK header: Clang in MSVC mode, C and C++,
# both widths, pedantic (no GNU extensions), warnings as errors.
for triple in x86_64-pc-windows-msvc i686-pc-windows-msvc; do
  for language in c c++; do
    echo '#include <qvlib.h>' | clang --target="$triple" -x "$language" -fsyntax-only -Wall -Wextra \
      -pedantic -Werror -I include - || {
      echo "FAILED: qvlib.h does not compile in MSVC mode ($triple, $language)"
      exit 1
    }
  done
done
echo "qvlib.h compiles in MSVC mode (x64 and x86, C and C++) without SDK headers"

# ---- The test program under wine against the emulator ---------------------------------------

qvemu=build/default/emulator/qvemu
if [[ ! -x $qvemu ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target qvemu -j "$jobs"
fi
# The 64-bit programs run with wine64; the 32-bit ones with Debian's wine32 (its loader is
# /usr/lib/wine/wine, which /usr/bin/wine prefers), in the same WoW64 prefix.
wine64=$(command -v wine64 || command -v wine)
wine32=/usr/lib/wine/wine
[[ -x $wine32 ]] || {
  echo "FAILED: wine32 is missing: the i686 build cannot run (scripts/install-deps.sh with" \
    "QVLIB_WITH_WINDOWS=1 installs it)"
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvlib-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d"
qvemu_pid=
cleanup() {
  scripts/wine-usb.sh stop >/dev/null 2>&1 || true
  WINEPREFIX=$work/by-hand/qv-wine TMPDIR=$work/by-hand/tmp scripts/wine-usb.sh stop \
    >/dev/null 2>&1 || true
  [[ -n $qvemu_pid ]] && kill "$qvemu_pid" 2>/dev/null && wait "$qvemu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "=== wine prefix and emulator ==="
# Wine's background processes keep the standard output they were started with: a file, not a
# pipe, so that nobody waits for them to close it.
wineboot -i >"$work/wineboot.log" 2>&1 </dev/null
"$qvemu" --serial --usb --driver-dir "$work/driver" >"$work/qvemu.log" 2>&1 </dev/null &
qvemu_pid=$!
for _ in $(seq 100); do
  [[ -L $work/driver/serial/qv7200-0 && -L $work/driver/serial/qv8800-0 &&
    -S $work/driver/usb/qv8800-0.notify ]] && break
  sleep 0.1
done
# High port numbers, clear of the ports the prefix maps itself. COM35 is a pseudo-terminal that
# nobody answers: opening /dev/ptmx makes a new one, whose other side stays closed.
ln -s "$(readlink "$work/driver/serial/qv7200-0")" "$WINEPREFIX/dosdevices/com33"
ln -s "$(readlink "$work/driver/serial/qv8800-0")" "$WINEPREFIX/dosdevices/com34"
ln -s /dev/ptmx "$WINEPREFIX/dosdevices/com35"

echo "=== wine test driver for the USB readers ($(date +%T)) ==="
# The three ports become serial-port devices of the driver too, so that the serial enumeration
# finds and probes them.
scripts/wine-usb.sh start "$work/driver" COM33 COM34 COM35
bridge_port=$(cat "$WINEPREFIX/qvusb/port")
usb7200=$(awk '$1 == "qv7200-0" {print $2}' "$WINEPREFIX/qvusb/paths")
usb8800=$(awk '$1 == "qv8800-0" {print $2}' "$WINEPREFIX/qvusb/paths")
[[ -n $usb7200 && -n $usb8800 ]] || {
  echo "FAILED: the test driver does not list both USB readers"
  exit 1
}
# A second start in the prefix is refused, and leaves the first one's relay and bridge running.
if scripts/wine-usb.sh start "$work/driver" >"$work/second-start.log" 2>&1 ||
  ! grep -q 'already started' "$work/second-start.log"; then
  echo "FAILED: a second wine-usb.sh start was not refused: $(cat "$work/second-start.log")"
  exit 1
fi

# run_windows_tests PRESET WINE: the preset's test program, and its qvtool.exe deployed as a user
# does (the program and the one DLL in a folder of their own), under the given wine.
run_windows_tests() {
  local preset=$1 wine=$2 status=0 log="$work/$1-test.log"
  echo "=== ${preset}: Windows test program under wine ($(date +%T)) ==="
  timeout 300 "$wine" "build/$preset/tests/windows/qvlib_windows_test.exe" \
    '\\.\COM33' '\\.\COM34' '\\.\COM35' "$bridge_port" "$usb7200" "$usb8800" \
    >"$log" 2>&1 </dev/null || status=$?
  cat "$log"
  if [[ $status -ne 0 ]] || ! tr -d '\r' <"$log" | grep -q ' passed, 0 failed$'; then
    echo "FAILED: the ${preset} Windows test program (exit status $status); emulator log:"
    cat "$work/qvemu.log"
    exit 1
  fi

  echo "=== ${preset}: qvtool.exe under wine ==="
  local bin  # the release archive's bin folder: qvtool.exe and QVLIB.dll
  bin="$work/$preset-release/$(release_name "$preset")/bin"
  log="$work/$preset-qvtool.log"
  timeout 60 "$wine" "$bin/qvtool.exe" info '\\.\COM33' >"$log" 2>&1 </dev/null || status=$?
  cat "$log"
  if [[ $status -ne 0 ]] || ! tr -d '\r' <"$log" | grep -Eq '^model +QV7200$'; then
    echo "FAILED: ${preset} qvtool.exe info (exit status $status)"
    exit 1
  fi
  # The library's frame trace, from the Win32 backend: QVLIB_TRACE names a file in the prefix.
  local trace="$WINEPREFIX/drive_c/$preset-trace.log"
  QVLIB_TRACE='C:\'"$preset-trace.log" timeout 60 "$wine" "$bin/qvtool.exe" info '\\.\COM33' \
    >"$log" 2>&1 </dev/null || status=$?
  if [[ $status -ne 0 ]] || ! grep -Fq '\\.\COM33 < 00 0d 51 56 37 32 30 30' "$trace" 2>/dev/null; then
    echo "FAILED: ${preset} qvtool.exe with QVLIB_TRACE (exit status $status): $(cat "$trace" "$log")"
    exit 1
  fi
  # The capture file from the DLL, read back by tshark with the dissector: the reader's port is
  # its interface, and its information reply is decoded.
  local capture="$WINEPREFIX/drive_c/$preset-trace.pcapng" decoded
  QVLIB_TRACE='C:\'"$preset-trace.pcapng" timeout 60 "$wine" "$bin/qvtool.exe" info '\\.\COM33' \
    >"$log" 2>&1 </dev/null || status=$?
  decoded=$(tshark -X lua_script:tools/wireshark/qvlib.lua -r "$capture" -T fields \
    -e frame.interface_name -e qvlib.info.identity 2>&1) || status=$?
  if [[ $status -ne 0 ]] || ! grep -Fq "$(printf '\\\\.\\COM33\tQV7200')" <<<"$decoded"; then
    echo "FAILED: ${preset} qvtool.exe with a capture file (exit status $status): $decoded $(cat "$log")"
    exit 1
  fi

  echo "=== ${preset}: qvtool.exe over USB ==="
  log="$work/$preset-qvtool-usb.log"
  { timeout 60 "$wine" "$bin/qvtool.exe" list --identify &&
    timeout 60 "$wine" "$bin/qvtool.exe" info "$usb8800"; } >"$log" 2>&1 </dev/null || status=$?
  cat "$log"
  if [[ $status -ne 0 ]] || ! tr -d '\r' <"$log" | grep -Eq '^model +QV8800$' ||
    ! grep -qF "$usb7200" "$log"; then
    echo "FAILED: ${preset} qvtool.exe over USB (exit status $status)"
    exit 1
  fi
}

release_name() {
  echo "QVLIB-$(sed -n 's/^project(qvlib VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-$([[ $1 == mingw64 ]] && echo win64 || echo win32)"
}

# unpack_release PRESET: the preset's release archive, unpacked in the work folder, holds exactly
# the files it should.
unpack_release() {
  local preset=$1 name
  name=$(release_name "$preset")
  echo "=== ${preset}: release archive $name.zip ($(date +%T)) ==="
  mkdir -p "$work/$preset-release"
  (cd "$work/$preset-release" && unzip -q "$OLDPWD/build/$preset/packages/$name.zip")
  local want have
  want=$({
    printf '%s\n' bin/QVLIB.dll bin/qvtool.exe lib/QVLIB.lib lib/libQVLIB.dll.a lib/qvlib.def \
      lib/cmake/qvlib/qvlibConfig.cmake lib/cmake/qvlib/qvlibConfigVersion.cmake LICENSE README.txt
    (cd include && printf 'include/%s\n' *.h *.hpp)
  } | sort)
  have=$(cd "$work/$preset-release/$name" && find . -type f | sed 's|^\./||' | sort)
  if [[ $want != "$have" ]]; then
    echo "FAILED: $name.zip does not hold what it should:"
    diff <(echo "$want") <(echo "$have") || true
    exit 1
  fi
  echo "$(grep -c . <<<"$have") files, as listed in cmake/WindowsRelease.cmake"
}

# run_release_examples PRESET WIDTH WINE: tests/windows/example built from the unpacked release
# archive through its CMake package, with MinGW (libQVLIB.dll.a) and as an MSVC application
# (Clang in MSVC mode and lld-link: QVLIB.lib). The MSVC program's import table, read back, names
# each function of QVLIB.dll by its undecorated name with its ordinal of the export table as the
# hint. Each program runs against the emulator's QV7200 on COM33 with the archive's DLL beside it.
run_release_examples() {
  local preset=$1 width=$2 wine=$3 release status=0 toolchain kind
  release="$work/$preset-release/$(release_name "$preset")"
  for kind in mingw msvc; do
    echo "=== ${preset}: the example from the release archive, ${kind} toolchain ($(date +%T)) ==="
    if [[ $kind == msvc ]]; then
      toolchain=$PWD/tests/windows/example/clang-msvc-$width.cmake
    else
      toolchain=$PWD/cmake/toolchains/mingw-$([[ $width == x64 ]] && echo x86_64 || echo i686).cmake
    fi
    local build="$work/$preset-example-$kind"
    if ! cmake -S tests/windows/example -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dqvlib_DIR="$release/lib/cmake/qvlib" >"$build.log" 2>&1 ||
      ! cmake --build "$build" >>"$build.log" 2>&1; then
      cat "$build.log"
      echo "FAILED: the example does not build from $release with the $kind toolchain"
      exit 1
    fi
    if [[ $kind == msvc ]]; then
      local imports
      imports=$(llvm-readobj --coff-imports "$build/example.exe" | awk '
        /Name: / { dll = $2 } dll == "QVLIB.dll" && /Symbol: / { gsub(/[()]/, "", $3); print $3, $2 }')
      if [[ -z $imports ]] || grep -Fxvq -f <(echo "$expected_exports") <<<"$imports"; then
        echo "FAILED: the MSVC example imports from QVLIB.dll what the table does not name so:"
        echo "$imports"
        exit 1
      fi
      echo "imports from QVLIB.dll, hint and name as in the table: $(tr '\n' ' ' <<<"$imports")"
      # The package refuses a project of the other width.
      local other=x86
      [[ $width == x86 ]] && other=x64
      if cmake -S tests/windows/example -B "$build-$other" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/windows/example/clang-msvc-$other.cmake" \
        -Dqvlib_DIR="$release/lib/cmake/qvlib" >"$build-$other.log" 2>&1 ||
        ! grep -q 'not accepted' "$build-$other.log"; then
        echo "FAILED: the $width archive's package was taken by an $other project"
        exit 1
      fi
    fi
    cp "$release/bin/QVLIB.dll" "$build/"
    timeout 60 "$wine" "$build/example.exe" '\\.\COM33' >"$build/run.log" 2>&1 </dev/null ||
      status=$?
    cat "$build/run.log"
    if [[ $status -ne 0 ]] || ! tr -d '\r' <"$build/run.log" | grep -qx 'example passed'; then
      echo "FAILED: the ${preset} example built with the $kind toolchain (exit status $status)"
      exit 1
    fi
  done
}

unpack_release mingw64
unpack_release mingw32
run_windows_tests mingw64 "$wine64"
run_release_examples mingw64 x64 "$wine64"
run_windows_tests mingw32 "$wine32"
run_release_examples mingw32 x86 "$wine32"

# ---- The relay ends under open devices ------------------------------------------------------

# A 64-bit program holds the QV7200 and a 32-bit one the QV8800 when the relay of the test driver
# ends: the driver hangs up every open device, so each program's calls fail with
# ERROR_DEVICE_NOT_CONNECTED until the close, and an open without a relay fails. The relay is not
# started again: this comes after every other use of the USB readers in this prefix.
echo "=== the relay ends under open USB devices, 64-bit and 32-bit ($(date +%T)) ==="
rm -f "$WINEPREFIX/drive_c/relay-gone"
timeout 120 "$wine64" build/mingw64/tests/windows/qvlib_windows_test.exe --relay-gone QV7200 \
  "$usb7200" 'C:\relay-gone' >"$work/relay-gone-64.log" 2>&1 </dev/null &
gone64=$!
timeout 120 "$wine32" build/mingw32/tests/windows/qvlib_windows_test.exe --relay-gone QV8800 \
  "$usb8800" 'C:\relay-gone' >"$work/relay-gone-32.log" 2>&1 </dev/null &
gone32=$!
for _ in $(seq 300); do
  grep -q '^opened' "$work/relay-gone-64.log" && grep -q '^opened' "$work/relay-gone-32.log" && break
  sleep 0.1
done
relay_pid=$(cat "$WINEPREFIX/qvusb/relay.pid")
kill "$relay_pid"
for _ in $(seq 100); do
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 0.5  # the wine server closes the relay's handles, and the driver hangs up its devices
touch "$WINEPREFIX/drive_c/relay-gone"
status=0
wait "$gone64" || status=$?
wait "$gone32" || status=$?
cat "$work/relay-gone-64.log" "$work/relay-gone-32.log"
if [[ $status -ne 0 ]]; then
  echo "FAILED: the programs whose devices lost the relay (exit status $status)"
  exit 1
fi

# ---- docs/windows.md followed as written ----------------------------------------------------

# The commands of its "By hand" section, as they stand there, with a folder of this run in place
# of /tmp and in a TMPDIR of its own: qvtool.exe lists both USB readers from the build tree, and
# wine-usb.sh stop leaves nothing behind (no prefix, no wine server folder, no bridge).
echo "=== docs/windows.md: USB readers under wine, by hand ($(date +%T)) ==="
by_hand=$work/by-hand
mkdir -p "$by_hand/tmp"
commands=$(awk '/^### By hand/ { on = 1; next } /^###/ { on = 0 }
  on && /^```sh/ { code = 1; next } code && /^```/ { code = 0 } code' docs/windows.md |
  sed "s|/tmp/|$by_hand/|g")
status=0
(
  unset WINEPREFIX
  export TMPDIR=$by_hand/tmp
  # The emulator the commands start in the background ends with them, whatever happens.
  timeout 300 bash -euo pipefail -c "trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT
$commands"
) >"$by_hand.log" 2>&1 </dev/null || status=$?
tr -d '\r' <"$by_hand.log" | grep -v '^\[' || true  # the log without the build's progress lines
leftovers=$(compgen -G "$by_hand/tmp/*" || true; compgen -G "$by_hand/qv-wine" || true;
  pgrep -f "qvusb-bridge --driver-dir $by_hand/" || true)
if [[ $status -ne 0 ]] || ! grep -q 'usb.*qvusbtest#qv7200-0' "$by_hand.log" ||
  ! grep -q 'usb.*qvusbtest#qv8800-0' "$by_hand.log" || [[ -n $leftovers ]]; then
  echo "FAILED: docs/windows.md's commands (exit status $status); left behind: ${leftovers:-nothing}"
  exit 1
fi
echo "the commands ran as written; stop left nothing behind"
