#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the example as a Microsoft toolchain builds it, with Clang in MSVC mode and lld-link,
# against QVLIB.lib and without the SDK or the C runtime: kernel32.lib is made from
# kernel32.def by llvm-dlltool, and the program starts at msvc_entry.c's qv_entry.
#
#   build-msvc.sh x64|x86 INCLUDE_DIR QVLIB_LIB OUTPUT_DIR     makes OUTPUT_DIR/example.exe
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
width=$1 include=$2 qvlib_lib=$3 out=$4
case $width in
  x64) triple=x86_64-pc-windows-msvc machine=i386:x86-64 ;;
  x86) triple=i686-pc-windows-msvc machine=i386 ;;
  *) echo "build-msvc.sh: x64 or x86, not $width" >&2; exit 1 ;;
esac
mkdir -p "$out"
if [[ $width == x86 ]]; then
  llvm-dlltool -m i386 --kill-at -d "$here/kernel32.def" -l "$out/kernel32.lib"
else
  sed 's/@[0-9]*$//' "$here/kernel32.def" >"$out/kernel32-x64.def"
  llvm-dlltool -m "$machine" -d "$out/kernel32-x64.def" -l "$out/kernel32.lib"
fi
for source in example msvc_entry; do
  clang --target="$triple" -std=c11 -O1 -Wall -Wextra -Werror -ffreestanding -I "$include" \
    -c "$here/$source.c" -o "$out/$source.obj"
done
lld-link /nologo /nodefaultlib /entry:qv_entry /subsystem:console /out:"$out/example.exe" \
  "$out/example.obj" "$out/msvc_entry.obj" "$qvlib_lib" "$out/kernel32.lib"
