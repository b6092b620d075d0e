#!/usr/bin/env bash
# Installs every system package that building, testing and running pki needs.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

packages=(
  build-essential binutils cmake pkg-config git
  clang llvm libclang-rt-14-dev
  libssl-dev openssl
  libcurl4-openssl-dev
  libldap2-dev slapd ldap-utils
  libp11-kit-dev softhsm2 opensc gnutls-bin
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3
  ccache
  debhelper dpkg-dev go-md2man man-db lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo -E); fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
"${SUDO[@]}" apt-get update -qq
# slapd asks debconf questions on install; answer them with the defaults.
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
# Tests start their own slapd; never leave the packaged daemon running.
if command -v service >/dev/null 2>&1 && [ -x /etc/init.d/slapd ]; then
  "${SUDO[@]}" service slapd stop >/dev/null 2>&1 || true
fi
