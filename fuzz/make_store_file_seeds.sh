#!/usr/bin/env bash
# Makes the seed corpus of the store_file fuzz target: store files as the
# own store keeps them (empty password; identities with localKeyID and
# friendlyName, listed certificates without attributes), in the store's own
# encryption (3DES, 2048 iterations, MAC iteration 1) and in lighter forms
# (one iteration, plain safes, a key in the clear) that keep the fuzzer fast,
# plus a file that is no PKCS#12.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/store_file
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=Store Seed CA" -days 36500 -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout user.key -out user.pem \
  -subj "/CN=Store Seed User" -days 36500 2>/dev/null
mkdir -p "$out"
# identity_store.p12 in the store's own layout.
openssl pkcs12 -export -in user.pem -inkey user.key -name "Seed User" -passout pass: \
  -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -iter 2048 -nomaciter -out "$out/identity-3des.p12"
# The same with one iteration, a CA certificate beside the identity.
openssl pkcs12 -export -in user.pem -inkey user.key -certfile ca.pem -name "Seed User" -passout pass: \
  -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -iter 1 -nomaciter -out "$out/identity-light.p12"
# Nothing encrypted: the key in the clear, every bag open to the fuzzer.
openssl pkcs12 -export -in user.pem -inkey user.key -certfile ca.pem -name "Seed User" -passout pass: \
  -certpbe NONE -keypbe NONE -nomaciter -out "$out/identity-plain.p12"
# trust_store.p12: listed certificates only, no key, no attributes.
openssl pkcs12 -export -nokeys -in ca.pem -certfile user.pem -passout pass: -certpbe NONE -nomaciter \
  -out "$out/trust-plain.p12"
openssl pkcs12 -export -nokeys -in ca.pem -passout pass: -certpbe PBE-SHA1-3DES -iter 1 -nomaciter \
  -out "$out/trust-light.p12"
# No PKCS#12 at all: an empty store.
openssl x509 -in ca.pem -outform DER -out "$out/not-pkcs12.der"
