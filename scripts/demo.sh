#!/usr/bin/env bash
# Installs what is missing, builds pki and runs pkitool on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
echo
echo "== pkitool crypto: the crypto facade of libpki"
build/release/bin/pkitool crypto
