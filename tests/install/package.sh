#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian packages with CPack and checks them as a Debian user would meet them: each
# file in the package it belongs to and every installed file in one package, the library in the
# multiarch folder, the dependencies, stripped binaries. Then unpacks them into a scratch root,
# builds the examples against it (pkg-config with a sysroot, CMake with a prefix path) and runs
# them, and the unpacked qvtool, against the unpacked qvemu. lintian finds no error or warning in
# any package.
#   package.sh BUILD_DIR SOURCE_DIR PACKAGE...   (the packages this build makes)
set -euo pipefail
build=$1 source=$2
packages=("${@:3}")
source "$source/tests/tool/qvemu_fixture.sh"
source "$source/tests/install/examples.sh"
work=$fixture_work
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib="usr/lib/$multiarch"

# Where each file belongs: the patterns (extended regular expressions) of each package's files;
# every pattern matches at least one file of the package, and every file one pattern.
declare -A layout=(
  [libqvlib1]="$lib/libqvlib\.so\.1 $lib/libqvlib\.so\.1\.[0-9]+\.[0-9]+"
  [libqvlib-dev]="usr/include/qvlib\.h usr/include/qvlib\.hpp usr/include/qvndef\.hpp usr/include/qvndef_tags\.hpp usr/include/qviso15693\.hpp $lib/libqvlib\.so
    $lib/pkgconfig/qvlib\.pc $lib/cmake/qvlib/qvlibConfig\.cmake
    $lib/cmake/qvlib/qvlib(ConfigVersion|Targets.*)\.cmake
    usr/share/doc/qvlib/.+\.md usr/share/doc/qvlib/copyright usr/share/doc/qvlib/examples/.+"
  [qvtool]="usr/bin/qvtool usr/bin/qvemu usr/share/man/man1/qvtool\.1\.gz
    usr/share/man/man1/qvemu\.1\.gz
    usr/share/qvlib/scenarios/default\.json usr/share/qvlib/scenarios/.+\.json
    usr/share/qvlib/wireshark/qvlib\.lua"
  [libifd-qvlib]="usr/lib/pcsc/drivers/serial/libifd-qvlib\.so
    usr/share/doc/qvlib/pcsc/reader\.conf\.example"
  [python3-qvlib]="usr/lib/python3/dist-packages/qvlib/__init__\.py
    usr/lib/python3/dist-packages/qvlib/[a-z_0-9]+\.py usr/lib/python3/dist-packages/qvlib/py\.typed"
)

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
# lintian's notes on a package built as root are not about the package.
lintian --no-cfg --fail-on error,warning "$work"/packages/*.deb >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(grep -v 'root privileges' "$work/lintian.log")"
made=$(cd "$work/packages" && ls -- *.deb | sed 's/_.*//' | sort)
[[ $made == "$(printf '%s\n' "${packages[@]}" | sort)" ]] ||
  fail "cpack made the packages ${made//$'\n'/ } instead of ${packages[*]}"

# Files (and links) below a folder, as relative paths.
files_below() {
  (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort)
}

mkdir "$work/root"
for package in "${packages[@]}"; do
  [[ -n ${layout[$package]:-} ]] || fail "no layout for the package $package in this test"
  # Each package documents itself: its licence and its changelog.
  read -r -a patterns <<<"${layout[$package]//$'\n'/ } usr/share/doc/$package/copyright \
    usr/share/doc/$package/changelog\.gz"
  dpkg-deb --extract "$work"/packages/"${package}"_*.deb "$work/$package"
  dpkg-deb --extract "$work"/packages/"${package}"_*.deb "$work/root"
  contents=$(files_below "$work/$package")
  for pattern in "${patterns[@]}"; do
    grep -Eqx "$pattern" <<<"$contents" || fail "$package holds no $pattern: $contents"
  done
  while read -r file; do
    matched=0
    for pattern in "${patterns[@]}"; do
      grep -Eqx "$pattern" <<<"$file" && matched=1 && break
    done
    ((matched)) || fail "$package holds $file, which belongs to another package or to none"
  done <<<"$contents"
done

# Every file that an install puts in place is in one of the packages.
DESTDIR="$work/installed" cmake --install "$build" --prefix /usr >/dev/null
missing=$(comm -23 <(files_below "$work/installed") <(files_below "$work/root"))
[[ -z $missing ]] || fail "installed but in no package: $missing"

runtime_version=$(dpkg-deb --field "$work"/packages/libqvlib1_*.deb Version)
# Every other package depends on the runtime library at its own version.
for package in "${packages[@]}"; do
  [[ $package == libqvlib1 ]] && continue
  depends=$(dpkg-deb --field "$work"/packages/"${package}"_*.deb Depends)
  grep -Fq "libqvlib1 (= $runtime_version)" <<<"$depends" ||
    fail "$package does not depend on libqvlib1 (= $runtime_version): $depends"
done
# The Python package is the same on every architecture and needs python3 besides the library.
if [[ " ${packages[*]} " == *" python3-qvlib "* ]]; then
  [[ $(dpkg-deb --field "$work"/packages/python3-qvlib_*.deb Architecture) == all ]] ||
    fail "python3-qvlib is not Architecture: all"
  grep -Eq '(^|, )python3(,|$)' <<<"$(dpkg-deb --field "$work"/packages/python3-qvlib_*.deb Depends)" ||
    fail "python3-qvlib does not depend on python3"
fi
dpkg-deb --ctrl-tarfile "$work"/packages/libqvlib1_*.deb | tar -xO ./shlibs |
  grep -Eq '^libqvlib 1 libqvlib1' || fail "libqvlib1 has no shlibs entry for libqvlib.so.1"

while read -r file; do
  if [[ $(head -c 4 "$work/root/$file" | od -An -c | tr -d ' ') == 177ELF ]]; then
    sections=$(readelf --section-headers --wide "$work/root/$file")
    grep -Eq ' \.(debug_[a-z]+|symtab) ' <<<"$sections" && fail "$file is not stripped"
  fi
done < <(cd "$work/root" && find . -type f | sed 's|^\./||')

grep -qx 'prefix=/usr' "$work/root/$lib/pkgconfig/qvlib.pc" || fail "qvlib.pc does not name /usr"

# A program built against the unpacked packages, run with the unpacked library.
PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_LIBDIR="$work/root/$lib/pkgconfig" \
  build_examples "$source" "$work/examples" "$work/root/usr"
export LD_LIBRARY_PATH="$work/root/$lib"
for program in "$work"/examples/{make,cmake}/list_readers; do
  expect_library "$program" "$work/root/$lib"
done
start_qvemu "$work/root/usr/bin/qvemu"
run_examples "$work/examples/make" "$work/examples/cmake"
# The unpacked qvtool finds the unpacked library by its run path alone.
unset LD_LIBRARY_PATH
expect_library "$work/root/usr/bin/qvtool" "$work/root/$lib"
expect_output "unpacked qvtool" '"model": "QV8800"' \
  "$("$work/root/usr/bin/qvtool" --json info "$QV8800_USB")"
# The unpacked Python package runs the unpacked Python example, loading the unpacked library by
# its name as python3 finds both once the packages are installed.
if [[ -e "$work/root/usr/lib/python3/dist-packages/qvlib/__init__.py" ]]; then
  output=$(env -u QVLIB_LIBRARY PYTHONPATH="$work/root/usr/lib/python3/dist-packages" \
    LD_LIBRARY_PATH="$work/root/$lib" /usr/bin/python3 -B \
    "$work/root/usr/share/doc/qvlib/examples/qvlib_demo.py" "$QV7200_USB" "$QV8800_USB" 2>&1) ||
    fail "the Python demo with the unpacked python3-qvlib: $output"
  expect_output "the Python demo" "block 4: b'QVLIB demo block'" "$output"
  expect_output "the Python demo" "serial number b'QV8800-000012345'" "$output"
fi
echo "PASS: $(cd "$work/packages" && stat -c '%n %s bytes' -- *.deb | paste -sd ',')"
