#!/usr/bin/env bash
# Installs a build tree as the README's demo leaves it into a scratch
# staging root (DESTDIR) and checks that every installed part is there.
#   demo_install.sh BUILD_DIR
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
cmake -E env DESTDIR="$dest" cmake --install "$build" --prefix /usr/local >"$dest.log" 2>&1 ||
  { cat "$dest.log" >&2; rm -f "$dest.log"; fail "cmake --install $build fails after the demo build"; }
rm -f "$dest.log"
for file in bin/pkitool share/man/man1/pkitool.1 share/man/man5/pki_config.5 \
            share/bash-completion/completions/pkitool include/pki/pki.h; do
  [ -f "$dest/usr/local/$file" ] || fail "cmake --install left out $file"
done
for name in 'libpki.so.*' nvx_openssl.cnf pki.pc pkiConfig.cmake; do
  [ -n "$(find "$dest/usr/local" -name "$name" -print -quit)" ] || fail "cmake --install left out $name"
done
echo "PASS: cmake --install after the demo build"
