#!/usr/bin/env bash
# Makes the seed corpus of the crl fuzz target with `openssl ca`: CRLs with
# revoked entries and reasons, issuing distribution points (a directory
# name, a URI, a name relative to the issuer, scope flags), an expired one,
# PEM files with several blocks, and one without nextUpdate (written with
# asn1parse, since `openssl ca` always sets one).
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/crl
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/C=US/O=Example/CN=CRL Seed CA" -days 36500 -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout user.key -out user.csr \
  -subj "/C=US/O=Example/CN=Revoked User" 2>/dev/null
: > index.txt
echo 1000 > crlnumber
cat > ca.cnf <<'CNF'
[ca]
default_ca = seed
[seed]
database = index.txt
crlnumber = crlnumber
certificate = ca.pem
private_key = ca.key
new_certs_dir = .
serial = serial
default_md = sha256
default_days = 3650
policy = any
[any]
commonName = supplied
[plain]
authorityKeyIdentifier = keyid
[idp_dirname]
issuingDistributionPoint = critical, @idp_dirname_section
[idp_dirname_section]
fullname = dirName:dp_name, URI:http://crl.example.test/seed.crl
[dp_name]
C = US
O = Example
CN = Partition 7
[idp_uri]
issuingDistributionPoint = critical, @idp_uri_section
[idp_uri_section]
fullname = URI:ldap://ldap.example.test/cn=CRL%20Seed%20CA?certificateRevocationList
onlysomereasons = keyCompromise, CACompromise
[idp_relative]
issuingDistributionPoint = critical, @idp_relative_section
[idp_relative_section]
relativename = relative_name
onlyuser = TRUE
[relative_name]
CN = Part1
[idp_indirect]
issuingDistributionPoint = critical, @idp_indirect_section
[idp_indirect_section]
indirectCRL = TRUE
onlyCA = TRUE
CNF
echo 01 > serial
openssl ca -batch -config ca.cnf -in user.csr -out user.pem -notext 2>/dev/null
openssl ca -batch -config ca.cnf -revoke user.pem -crl_reason keyCompromise 2>/dev/null

mkdir -p "$out"
crl() {  # crl NAME EXTENSION-SECTION [openssl ca options...]
  local name=$1 section=$2
  shift 2
  openssl ca -batch -config ca.cnf -gencrl -crlexts "$section" "$@" -out "$name.pem" 2>/dev/null
}
crl revoked plain -crldays 36500
crl idp-dirname idp_dirname -crldays 36500
crl idp-uri idp_uri -crldays 36500
crl idp-relative idp_relative -crldays 36500
crl idp-indirect idp_indirect -crldays 36500
crl expired plain -crl_lastupdate 20000101000000Z -crl_nextupdate 20010101000000Z
for name in revoked idp-dirname idp-uri idp-relative idp-indirect; do
  openssl crl -in "$name.pem" -outform DER -out "$out/$name.der"
done
# PEM files as the cache holds them: one CRL; several; a CRL beside a
# certificate; only an expired one.
cp idp-relative.pem "$out/idp-relative.pem"
cat revoked.pem expired.pem idp-uri.pem > "$out/several.pem"
cat ca.pem idp-dirname.pem > "$out/with-certificate.pem"
cp expired.pem "$out/expired.pem"

# No nextUpdate. The signature is not checked when a CRL is read.
cat > undated.cnf <<'CNF'
asn1 = SEQUENCE:crl
[crl]
tbs = SEQUENCE:tbs
algorithm = SEQUENCE:ecdsa_sha256
signature = FORMAT:HEX,BITSTRING:00
[tbs]
version = INTEGER:1
algorithm = SEQUENCE:ecdsa_sha256
issuer = SEQUENCE:issuer
thisUpdate = UTCTIME:240101000000Z
[ecdsa_sha256]
oid = OID:ecdsa-with-SHA256
[issuer]
cn = SET:cn
[cn]
entry = SEQUENCE:cn_entry
[cn_entry]
type = OID:commonName
value = UTF8:Undated Issuer
CNF
openssl asn1parse -genconf undated.cnf -out "$out/undated.der" >/dev/null
