#!/usr/bin/env bash
# Makes the seed corpus of the ocsp_response fuzz target: answers of
# `openssl ocsp` acting as a responder for the fuzzer's own fixed chain
# (which the built fuzzer writes out), signed by the CA, by a delegate of
# the CA, by a delegate of the root, by a certificate without authority,
# good, revoked and unknown, with and without nonce, next update and
# certificates, a forged delegate, plus an error answer.
#   fuzz/make_ocsp_response_seeds.sh [FUZZER]   (default build/fuzz/bin/ocsp_response_fuzzer)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fuzzer=${1:-$root/build/fuzz/bin/ocsp_response_fuzzer}
out=$root/fuzz/corpus/ocsp_response
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
OCSP_FUZZER_WRITE_CHAIN=$work "$fuzzer" >/dev/null 2>&1

# A certificate for CN=$1 issued by $2 (ca or root), with extensions $3.
issue() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/C=US/O=Fuzz PKI/CN=$1" 2>/dev/null
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 36500 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
issue ca-delegate ca "extendedKeyUsage=OCSPSigning"
issue root-delegate root "extendedKeyUsage=OCSPSigning"
issue server root "extendedKeyUsage=serverAuth"

expiry=991231235959Z
printf 'V\t%s\t\t1000\tunknown\t/C=US/O=Fuzz PKI/CN=Fuzz CA\n' "$expiry" > good.idx
printf 'V\t%s\t\t2000\tunknown\t/C=US/O=Fuzz PKI/CN=leaf.fuzz.test\n' "$expiry" >> good.idx
printf 'R\t%s\t240101000000Z,keyCompromise\t2000\tunknown\t/C=US/O=Fuzz PKI/CN=leaf.fuzz.test\n' \
  "$expiry" > revoked.idx
: > empty.idx
cat ca.pem root.pem > issuers.pem

# respond NAME INDEX SIGNER REQUEST-OPTIONS... -- RESPONSE-OPTIONS...
respond() {
  local name=$1 index=$2 signer=$3
  shift 3
  local request=()
  while [ "$1" != -- ]; do request+=("$1"); shift; done
  shift
  openssl ocsp "${request[@]}" -reqout "$name.req" >/dev/null 2>&1
  openssl ocsp -index "$index" -CA issuers.pem -rsigner "$signer.pem" -rkey "$signer.key" \
    -reqin "$name.req" -respout "$out/$name.der" "$@" >/dev/null 2>&1
}
leaf=(-issuer ca.pem -cert leaf.pem)
both=(-issuer ca.pem -cert leaf.pem -issuer root.pem -cert ca.pem)

mkdir -p "$out"
respond good-by-ca good.idx ca "${leaf[@]}" -no_nonce -- -ndays 36500
respond revoked-by-ca revoked.idx ca "${leaf[@]}" -no_nonce -- -ndays 36500
respond unknown-by-ca empty.idx ca "${leaf[@]}" -no_nonce -- -ndays 36500
respond good-no-next-update good.idx ca "${leaf[@]}" -no_nonce --
respond good-nonce good.idx ca "${leaf[@]}" --
respond good-by-ca-delegate good.idx ca-delegate "${leaf[@]}" -no_nonce -- -ndays 36500 -resp_key_id
respond both-by-root-delegate good.idx root-delegate "${both[@]}" -no_nonce -- -ndays 36500
respond both-no-certs good.idx root-delegate "${both[@]}" -no_nonce -- -ndays 36500 -resp_no_certs
respond both-by-server good.idx server "${both[@]}" -no_nonce -- -ndays 36500
# A forged delegate: the root's name as issuer, OCSPSigning, no key
# identifiers, signed by a key of its own, whose RSA-PSS key then has its
# salt length raised beyond what the key holds (in the certificate the answer
# carries; the answer's own signature parameters come first).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout fake-root.key -out fake-root.pem \
  -subj "/C=US/O=Fuzz PKI/CN=Fuzz Root" -days 36500 2>/dev/null
openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_pss_keygen_md:sha256 \
  -pkeyopt rsa_pss_keygen_mgf1_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:21 -out forged.key 2>/dev/null
openssl req -new -key forged.key -subj "/C=US/O=Fuzz PKI/CN=Forged OCSP" -out forged.csr
printf 'extendedKeyUsage=OCSPSigning\nauthorityKeyIdentifier=none\nsubjectKeyIdentifier=none\n' > forged.ext
openssl x509 -req -in forged.csr -CA fake-root.pem -CAkey fake-root.key -set_serial 7 -days 36500 \
  -extfile forged.ext -out forged.pem 2>/dev/null
respond forged-delegate good.idx forged "${both[@]}" -no_nonce -- -ndays 36500
python3 - "$out/forged-delegate.der" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
at = bytes(data).rfind(bytes.fromhex("a203020115"))
data[at + 4] = 0x7F
open(path, "wb").write(data)
PY
# tryLater, no response bytes.
printf '\x30\x03\x0a\x01\x03' > "$out/try-later.der"
