#!/usr/bin/env bash
# Makes the Debian package with CPack and checks what it holds.
#   package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
package=$(ls "$work"/*.deb)
contents=$(dpkg-deb --contents "$package")
for file in 'lib/.*/\?libqvlib\.so\.1 ' 'include/qvlib\.h' 'bin/qvtool' 'bin/qvemu' \
  'pkgconfig/qvlib\.pc' 'cmake/qvlib/qvlibConfig\.cmake' 'man1/qvtool\.1' \
  'share/qvlib/scenarios/default\.json'; do
  grep -q "$file" <<<"$contents" || fail "$file is not in the package: $contents"
done
dpkg-deb --extract "$package" "$work/root"
grep -qx 'prefix=/usr' "$(find "$work/root" -name qvlib.pc)" || fail "qvlib.pc does not name /usr"
echo "PASS: $(basename "$package")"
