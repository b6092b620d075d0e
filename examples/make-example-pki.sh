#!/usr/bin/env bash
# Regenerates the example PKI of this folder with the openssl command:
#   root.pem          a self-signed root CA ("Example Root CA")
#   intermediate.pem  an intermediate CA issued by the root
#   leaf.pem          a TLS server certificate for www.example.test, issued by
#                     the intermediate
# All three are EC P-256 certificates signed with SHA-256. They carry no
# CRL distribution points or AIA addresses, so validating them needs no
# network. The private keys are made in a temporary folder and thrown away:
# the example only needs the certificates.
#
#   examples/make-example-pki.sh [OUTPUT_FOLDER] [HOST_NAME]
set -euo pipefail

out=${1:-"$(cd "$(dirname "$0")" && pwd)"}
host=${2:-www.example.test}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/ext.cnf" <<CNF
[req]
distinguished_name = dn
[dn]

[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[leaf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:$host
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

# Runs openssl quietly; its messages are shown only when it fails.
ossl() { openssl "$@" 2>"$work/messages" || { cat "$work/messages" >&2; exit 1; }; }
key() { ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

key "$work/root.key"
ossl req -new -x509 -key "$work/root.key" -sha256 -days 7300 \
  -subj "/C=US/O=Example PKI/CN=Example Root CA" \
  -config "$work/ext.cnf" -extensions root -set_serial 0x1001 -out "$out/root.pem"

key "$work/intermediate.key"
ossl req -new -key "$work/intermediate.key" -subj "/C=US/O=Example PKI/CN=Example Intermediate CA" \
  -config "$work/ext.cnf" -out "$work/intermediate.csr"
ossl x509 -req -in "$work/intermediate.csr" -CA "$out/root.pem" -CAkey "$work/root.key" \
  -set_serial 0x2001 -days 3650 -sha256 -extfile "$work/ext.cnf" -extensions intermediate \
  -out "$out/intermediate.pem"

key "$work/leaf.key"
ossl req -new -key "$work/leaf.key" -subj "/C=US/O=Example PKI/CN=$host" \
  -config "$work/ext.cnf" -out "$work/leaf.csr"
ossl x509 -req -in "$work/leaf.csr" -CA "$out/intermediate.pem" -CAkey "$work/intermediate.key" \
  -set_serial 0x3001 -days 1825 -sha256 -extfile "$work/ext.cnf" -extensions leaf \
  -out "$out/leaf.pem"

# The chain must hold together before anything relies on it.
ossl verify -CAfile "$out/root.pem" -untrusted "$out/intermediate.pem" "$out/leaf.pem" >/dev/null
echo "Example PKI for $host written to $out: root.pem intermediate.pem leaf.pem"
