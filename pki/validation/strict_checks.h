// The rules of the strict certificate profile that OpenSSL does not apply
// itself, even with X509_V_FLAG_X509_STRICT and security level 2: serial
// numbers, empty name-constraint subtrees, malformed authority information
// access, and what a TLS server certificate must be.
#ifndef PKI_VALIDATION_STRICT_CHECKS_H
#define PKI_VALIDATION_STRICT_CHECKS_H

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace pki {

// Why `x509` breaks the profile's rules for every certificate of a chain;
// empty when it keeps them.
std::string StrictCertificateProblem(X509* x509);
// Why `x509` may not serve as a TLS server certificate under the profile: a
// CA, no subjectAltName, no extended key usage, or one that names only
// anyExtendedKeyUsage. Empty when it may.
std::string StrictServerProblem(X509* x509);
// Whether an X509_V_ERR_ code at `depth` is one that only the profile's
// verification settings (X509_V_FLAG_X509_STRICT, security level 2) raise.
// X509_V_ERR_INVALID_CA also refuses a non-CA issuer; on the end entity it
// means keyCertSign without being a CA.
bool IsStrictVerifyError(int error, int depth);

// The security level of the profile's verification: 112 bits, so RSA and
// DSA keys of 2048 bits, EC keys of 224 bits, no SHA-1 or MD5 signatures
// but on a trust anchor's self-signature.
constexpr int kStrictAuthLevel = 2;
// Flags of X509_check_host under the profile: no partial wildcards and no
// common-name fallback.
constexpr unsigned int kStrictHostFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

}  // namespace pki

#endif
