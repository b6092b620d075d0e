#!/usr/bin/env bash
# Builds the Debian packages libpki1, libpki-dev and pkitool into build/deb/.
#   scripts/package.sh
# The packages are built from a copy of the checkout in
# build/deb/pki-<version>/ (without build/ and .git), because
# dpkg-buildpackage writes its results next to the tree it builds; nothing is
# written outside build/. The package build compiles with Debian's release
# flags and leaves the test suite to scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in dpkg-buildpackage dh dpkg-deb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package.sh: $tool is missing; run scripts/setup.sh first" >&2
    exit 1
  fi
done

# The upstream version is the project version (CMake checks that
# debian/changelog agrees with it).
version=$(sed -n 's/^project(pki VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no project version in CMakeLists.txt" >&2; exit 1; }
out=build/deb
tree=$out/pki-$version
rm -rf "$out"
mkdir -p "$tree"
tar --exclude=./build --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tree" -xf -

export DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(nproc 2>/dev/null || echo 2) ${DEB_BUILD_OPTIONS:-}"
# ccache, when present, makes the next package build cheap. debhelper gives
# the build its own HOME, so the cache folder is named explicitly.
if command -v ccache >/dev/null 2>&1; then
  cache_dir=$(ccache -k cache_dir)
  export PKI_COMPILER_LAUNCHER="/usr/bin/env;CCACHE_DIR=$cache_dir;CCACHE_BASEDIR=$PWD/$tree;CCACHE_NOHASHDIR=1;ccache"
fi
started=$SECONDS
(cd "$tree" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
  tail -40 "$out/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
rm -rf "$tree"
echo "package.sh: built in $((SECONDS - started)) s:"
ls -1 "$out"/*.deb
