// Small self-signed certificates and CRLs for tests that only need some
// valid DER objects (made with OpenSSL directly).
#ifndef PKI_TESTS_SUPPORT_QUICK_CERTS_H
#define PKI_TESTS_SUPPORT_QUICK_CERTS_H

#include <string>
#include <vector>

namespace pki::test {

using Der = std::vector<unsigned char>;

// A self-signed EC P-256 certificate with subject CN=<commonName>.
Der MakeCertificate(const std::string& commonName);
// PEM text of a new self-signed certificate for CN=<commonName> followed by
// its private key, as a TLS server loads them.
std::string MakeServerPem(const std::string& commonName);
// An empty CRL issued by CN=<issuerName>, signed with a fresh key.
Der MakeCrl(const std::string& issuerName);
// PEM text of a DER certificate ("CERTIFICATE") or CRL ("X509 CRL").
std::string ToPem(const Der& der, const std::string& label);
// Upper-case hexadecimal text of the bytes.
std::string ToHex(const Der& der);

}  // namespace pki::test

#endif
