#!/usr/bin/env bash
# Makes the seed corpus of the certfile fuzz target: a small CA and leaf
# (EC P-256) as DER, PEM, a PKCS#7 bundle and PKCS#12 files (new and legacy
# encryption, with and without password). Low iteration counts keep the
# fuzzer fast.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/certfile
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=Seed CA" -days 3650 -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr \
  -subj "/CN=Seed Leaf" 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 3650 \
  -extfile leaf.ext 2>/dev/null
mkdir -p "$out"
openssl x509 -in ca.pem -outform DER -out "$out/ca.der"
cp leaf.pem "$out/leaf.pem"
openssl crl2pkcs7 -nocrl -certfile ca.pem -certfile leaf.pem -outform DER -out "$out/bundle.p7b"
openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem -out "$out/identity.p12" \
  -passout pass:fuzz -iter 1
openssl pkcs12 -export -in leaf.pem -inkey leaf.key -out "$out/nopass.p12" -passout pass: -iter 1
openssl pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -certfile ca.pem -out "$out/legacy.p12" \
  -passout pass:fuzz -iter 1
openssl pkcs12 -export -in leaf.pem -inkey leaf.key -out "$out/plain.p12" -passout pass: \
  -keypbe NONE -certpbe NONE
