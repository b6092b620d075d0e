// Shared material of the session tests: an isolated home for every test
// binary, a library object with its log captured over a settings folder,
// identity files made with OpenSSL, and signature checks.
#ifndef PKI_TESTS_SESSIONS_SESSION_FIXTURES_H
#define PKI_TESTS_SESSIONS_SESSION_FIXTURES_H

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/providers.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki_builder.h"

namespace sessiontest {

using pki_test::Der;

// HOME, the XDG folders and TMPDIR point into one temporary folder for the
// whole test binary, so that nothing lands in the real user's folders; the
// FIPS group policy is absent.
void IsolateHome();

// Number of trust anchors / identities / selector-0 certificates a provider
// hands out.
size_t CountAnchors(X509Provider* provider);
size_t CountIdentities(X509Provider* provider);
size_t CountCerts(MutableX509Provider* provider, uint32_t selector);
// SHA-1 fingerprints (lower-case hex) of the trust anchors, in order.
std::vector<std::string> AnchorPrints(X509Provider* provider);
std::string Print(X509* cert);

// The first identity of a provider, or null.
std::unique_ptr<IdentityRef> FirstIdentity(X509Provider* provider);

// A PKCS#12 file (DER) holding the identities (key and certificate each),
// keys shrouded and the MAC made with `password`.
std::string Pkcs12(const std::vector<pki_test::TestCert>& identities, const std::string& password);

// A PKCS#7 bundle (DER) holding the certificates.
std::string Pkcs7(const std::vector<pki_test::TestCert>& certs);

// Verifies `signature` over `data` with the certificate's public key.
// md null: `data` is the digest. pss: RSASSA-PSS with the salt as long as
// the digest.
bool SignatureVerifies(X509* cert, const EVP_MD* md, const std::string& data, const unsigned char* signature,
                       size_t length, bool pss);

std::string ToString(const Der& der);

}  // namespace sessiontest

#endif
