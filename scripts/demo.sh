#!/usr/bin/env bash
# Installs what is missing, builds pki and runs pkitool on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The demo needs the tool and the library only (and the manual pages, so
# that `cmake --install build/release` finds everything it installs); the
# tests are built by scripts/test.sh.
PKI_BUILD_TARGETS="pkitool man_pages" bash scripts/build.sh release
pkitool=build/release/bin/pkitool
echo
echo "== pkitool crypto: the crypto facade of libpki"
"$pkitool" crypto

# The example PKI of examples/: root.pem -> intermediate.pem -> leaf.pem for
# www.example.test (examples/make-example-pki.sh makes a new one). Each run
# gets a fresh settings folder, which keeps it away from the user's own
# stores and from what earlier runs cached; --trust puts the root into the
# library's in-memory trust store for that run only.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
verify() {
  echo
  echo "\$ pkitool verify $*"
  local status=0 settings
  settings=$(mktemp -d "$scratch/settings.XXXXXX")
  "$pkitool" verify "$@" --settings "$settings" || status=$?
  echo "(exit status $status)"
}
echo
echo "== pkitool verify: the example chain, narrated step by step"
verify examples/leaf.pem --trust examples/root.pem --chain examples/intermediate.pem --host www.example.test
echo
echo "== the same certificate for a host name it was not issued for"
verify examples/leaf.pem --trust examples/root.pem --chain examples/intermediate.pem --host mail.example.test --quiet
echo
echo "== without the intermediate the path cannot be built"
verify examples/leaf.pem --trust examples/root.pem --quiet
