#!/usr/bin/env bash
# Runs lintian over the Debian packages of VERSION in DEB_DIR; any warning
# or error fails.
#   lintian.sh DEB_DIR VERSION
# Exit status 77 (skipped) when lintian or the packages are missing; on CI
# missing packages are a failure, since the test script builds them.
set -euo pipefail
deb_dir=$1 version=$2
skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $* (CI builds the packages before the tests)" >&2; exit 1; fi
  echo "SKIPPED: $*"; exit 77
}
command -v lintian >/dev/null 2>&1 || skip "lintian is not installed"
command -v dpkg >/dev/null 2>&1 || skip "dpkg is not installed"
arch=$(dpkg --print-architecture)
debs=()
for package in libpki1 libpki-dev pkitool; do
  deb=$(ls "$deb_dir/${package}_${version}"*"_$arch.deb" 2>/dev/null | head -n1 || true)
  [ -n "$deb" ] || skip "no ${package}_${version} package in $deb_dir; build them with scripts/package.sh"
  debs+=("$deb")
done
# (A note that lintian itself runs as root is about this run, not the
# packages, and is not one of its tags.)
status=0
output=$(lintian --fail-on warning,error "${debs[@]}" 2>&1) || status=$?
[ -z "$output" ] || echo "$output"
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports warnings or errors (exit status $status)" >&2; exit 1; }
echo "PASS: lintian reports no warnings on ${debs[*]##*/}"
