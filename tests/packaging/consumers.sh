#!/usr/bin/env bash
# Builds and runs two programs against an installed libpki: a C program
# compiled with `pkg-config --cflags --libs pki` and a C++ program configured
# with CMake's find_package(pki).
#   consumers.sh install BUILD_DIR LIBDIR   installs BUILD_DIR with
#       cmake --install into a staging root (DESTDIR) and moves the installed
#       prefix elsewhere before using it (LIBDIR as configured)
#   consumers.sh deb DEB_DIR VERSION        unpacks the Debian packages of
#       VERSION found in DEB_DIR into a scratch root with dpkg -x
# Environment: SCRATCH (an empty work folder is made there), CC, CMAKE,
# CONSUMER_FLAGS (compiler and linker flags both programs need, e.g. the
# sanitizers the library was built with).
# Exit status 77 (skipped) when the packaging tools or packages are missing;
# on CI missing packages are a failure, since the test script builds them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
: "${SCRATCH:?}" "${CC:=cc}" "${CMAKE:=cmake}" "${CONSUMER_FLAGS:=}"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  if [ "${CI:-}" = true ]; then fail "$* (CI builds the packages before the tests)"; fi
  echo "SKIPPED: $*"; exit 77
}

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"

case "$mode" in
  install)
    build=$2 libdir=$3
    # Installed under a staging root (DESTDIR) for the prefix /opt/pki and
    # then moved elsewhere: pki.pc and the CMake package must find the files
    # where they are now, not where they were meant to go.
    "$CMAKE" -E env DESTDIR="$SCRATCH/staging" "$CMAKE" --install "$build" --prefix /opt/pki \
      >"$SCRATCH/install.log" || { cat "$SCRATCH/install.log" >&2; fail "cmake --install failed"; }
    root=$SCRATCH/moved
    mv "$SCRATCH/staging/opt/pki" "$root"
    rm -rf "$SCRATCH/staging"
    cmake_prefix=$root
    tool=$root/bin/pkitool
    libpath=$root/$libdir
    pc_dir=$libpath/pkgconfig
    pkgconfig=(env PKG_CONFIG_PATH="$pc_dir" pkg-config)
    ;;
  deb)
    deb_dir=$2 version=$3
    command -v dpkg-deb >/dev/null 2>&1 || skip "dpkg-deb is not installed"
    arch=$(dpkg --print-architecture)
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
    debs=()
    for package in libpki1 libpki-dev pkitool; do
      deb=$(ls "$deb_dir/${package}_${version}"*"_$arch.deb" 2>/dev/null | head -n1 || true)
      [ -n "$deb" ] || skip "no ${package}_${version} package in $deb_dir; build them with scripts/package.sh"
      debs+=("$deb")
    done
    root=$SCRATCH/root
    for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
    # Each package holds what it should, and the manual pages are not in
    # the library package. (The listings are read whole: grep -q stopping
    # early would break dpkg-deb's pipe.)
    lib_files=$(dpkg-deb -c "${debs[0]}") dev_files=$(dpkg-deb -c "${debs[1]}")
    tool_files=$(dpkg-deb -c "${debs[2]}")
    has() { grep -q -- "$2" <<<"$1"; }
    has "$lib_files" "\./usr/lib/$multiarch/libpki\.so\.$version\$" || fail "libpki1 lacks libpki.so.$version"
    has "$lib_files" "\./usr/lib/$multiarch/nvx_openssl\.cnf\$" || fail "libpki1 lacks nvx_openssl.cnf"
    if has "$lib_files" "/usr/share/man/"; then fail "libpki1 holds a manual page"; fi
    has "$dev_files" "\./usr/lib/$multiarch/libpki\.so -> libpki\.so\.${version%%.*}\$" ||
      fail "libpki-dev lacks the unversioned link"
    for file in usr/bin/pkitool usr/share/man/man1/pkitool.1.gz usr/share/man/man5/pki_config.5.gz \
                usr/share/bash-completion/completions/pkitool; do
      has "$tool_files" "\./$file\$" || fail "pkitool lacks /$file"
    done
    has "$(dpkg-deb -f "${debs[0]}" Depends)" "libssl3" || fail "libpki1 does not depend on libssl3"
    has "$(dpkg-deb -f "${debs[2]}" Depends)" "libpki1 (>= $version)" || fail "pkitool does not depend on libpki1"
    has "$(dpkg-deb -f "${debs[2]}" Recommends)" "bash-completion" || fail "pkitool does not recommend bash-completion"
    # Each package carries the machine-readable copyright notice.
    for deb in "${debs[@]}"; do
      package=$(dpkg-deb -f "$deb" Package)
      notice=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/copyright") ||
        fail "$package carries no copyright file"
      has "$notice" "^Upstream-Name: pki\$" || fail "$package: the copyright file does not name pki"
      has "$notice" "^Copyright: .*The pki developers" || fail "$package: the copyright file has no notice"
    done
    dpkg-deb -I "${debs[0]}" symbols >"$SCRATCH/symbols" 2>/dev/null || fail "libpki1 carries no symbols file"
    has "$(cat "$SCRATCH/symbols")" "^ PKI_Verify@Base" || fail "the symbols file lacks PKI_Verify"
    cmake_prefix=$root/usr
    tool=$root/usr/bin/pkitool
    libpath=$root/usr/lib/$multiarch
    pc_dir=$libpath/pkgconfig
    # Under a sysroot, /usr/include and the multiarch folder are the root's,
    # not system folders to leave out.
    # pki.pc finds its prefix from its own place, so no sysroot is needed;
    # /usr/include and the multiarch folder are the root's, not system
    # folders to leave out.
    pkgconfig=(env PKG_CONFIG_PATH="$pc_dir" PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1
               PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config)
    ;;
  *) fail "unknown mode $mode" ;;
esac

# The pkg-config file finds its prefix from where it lies, and names
# OpenSSL only for static links.
pc=$pc_dir/pki.pc
[ -f "$pc" ] || fail "no $pc"
grep -q '^prefix=${pcfiledir}/' "$pc" || fail "$pc names a fixed prefix: $(grep '^prefix=' "$pc")"
grep -q '^Requires.private:.*libssl' "$pc" || fail "$pc has no OpenSSL in Requires.private"
if grep -Eq '^(Libs|Requires):.*(ssl|crypto)' "$pc"; then fail "$pc links OpenSSL into every consumer"; fi

# A certificate for the programs to read, and a file that is none.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$SCRATCH/key.pem" \
  -subj "/CN=packaging consumer" -days 2 -out "$SCRATCH/cert.pem" 2>/dev/null
der_bytes=$(openssl x509 -in "$SCRATCH/cert.pem" -outform DER | wc -c)
echo "not a certificate" >"$SCRATCH/garbage.pem"

flags=$("${pkgconfig[@]}" --cflags --libs pki) || fail "pkg-config does not find pki"
includedir=$("${pkgconfig[@]}" --variable=includedir pki)
[ "$(cd "$includedir" 2>/dev/null && pwd -P)" = "$(cd "$cmake_prefix/include" && pwd -P)" ] ||
  fail "pki.pc places the headers in '$includedir', not in $cmake_prefix/include"
echo "pkg-config --cflags --libs pki: $flags"
# shellcheck disable=SC2086  # the flags are split on purpose
"$CC" -std=c11 -Wall -Wextra -Werror $CONSUMER_FLAGS -o "$SCRATCH/c_consumer" "$here/c_consumer.c" $flags ||
  fail "the C consumer does not build with pkg-config's flags"

"$CMAKE" -S "$here/cmake_consumer" -B "$SCRATCH/cmake_consumer" -DCMAKE_PREFIX_PATH="$cmake_prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_FLAGS="$CONSUMER_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$CONSUMER_FLAGS" >"$SCRATCH/cmake.log" 2>&1 ||
  { cat "$SCRATCH/cmake.log" >&2; fail "find_package(pki) fails"; }
pki_dir=$(sed -n 's/^pki_DIR:PATH=//p' "$SCRATCH/cmake_consumer/CMakeCache.txt")
case "$pki_dir" in "$root"/*) ;; *) fail "find_package(pki) found $pki_dir, not the package in $root" ;; esac
"$CMAKE" --build "$SCRATCH/cmake_consumer" >"$SCRATCH/cmake-build.log" 2>&1 ||
  { cat "$SCRATCH/cmake-build.log" >&2; fail "the CMake consumer does not build"; }

run() { env LD_LIBRARY_PATH="$libpath" "$@"; }
expect() {
  local want=$1; shift
  local got
  got=$(run "$@") || fail "$* exited with $?"
  [ "$got" = "$want" ] || fail "$*: printed '$got', expected '$want'"
  echo "$* -> $got"
}
expect "status=1 certificates=1 bytes=$der_bytes" "$SCRATCH/c_consumer" "$SCRATCH/cert.pem"
expect "status=29 certificates=0 bytes=0" "$SCRATCH/c_consumer" "$SCRATCH/garbage.pem"
# The library loads nvx_openssl.cnf from its own folder; without it the
# facade reports the error state.
expect "fips=FIPS_NOTSET status=1 bytes=$der_bytes" "$SCRATCH/cmake_consumer/cmake_consumer" "$SCRATCH/cert.pem"
# The installed tool runs against the installed library.
version_text=$(run "$tool" --version) || fail "$tool --version exited with $?"
grep -q "^pkitool .*libpki $(sed -n 's/^Version: //p' "$pc")" <<<"$version_text" ||
  fail "$tool --version printed '$version_text'"
echo "$tool --version -> $(head -n1 <<<"$version_text")"
rm "$libpath/nvx_openssl.cnf"
expect "fips=FIPS_ERR status=1 bytes=$der_bytes" "$SCRATCH/cmake_consumer/cmake_consumer" "$SCRATCH/cert.pem"
echo "PASS: $mode consumers"
