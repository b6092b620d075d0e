/*
 * Test helpers for session tests. A gtest environment points HOME, the XDG directories, TMPDIR and
 * NVX_POLICY_FILE at a fresh temporary directory and deletes it afterward. Cursor walkers count
 * and fingerprint the items a provider yields. Builders serialize test certificates into PKCS#12
 * and PKCS#7 DER, and a checker verifies signatures against a certificate's public key.
 * IsolateHome must run before RUN_ALL_TESTS so that gtest calls SetUp and TearDown around every
 * test.
 */
#include "session_fixtures.h"

#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

namespace sessiontest {

namespace {

// Runs once around the whole test program; if mkdtemp fails, ASSERT_NE returns from SetUp early
// and no variables are redirected.
struct IsolatedHome : ::testing::Environment {
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/pki-sessions-home-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    home = made;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    std::filesystem::create_directories(home + "/tmp");
    setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    // Points the policy lookup at a path under the temporary home that SetUp never creates.
    setenv("NVX_POLICY_FILE", (home + "/no-policy.reg").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps cleanup failures from throwing during teardown.
    std::filesystem::remove_all(home, ignored);
  }
  std::string home;
};

// Walks a cursor: next(nullptr) yields the first item and next(prev) the one after prev, counting
// until null comes back.
template <class Next>
size_t Count(Next next) {
  size_t count = 0;
  auto current = next(nullptr);
  while (current != nullptr) {
    ++count;
    // The successor is fetched before current is replaced, so the pointer handed to the provider
    // is still alive during the call.
    auto following = next(current.get());
    current = std::move(following);
  }
  return count;
}

}  // namespace

void IsolateHome() {
  // Repeated calls register only one environment.
  static bool done = false;
  if (done) return;
  done = true;
  ::testing::AddGlobalTestEnvironment(new IsolatedHome);  // gtest owns it
}

size_t CountAnchors(X509Provider* provider) {
  if (provider == nullptr) return 0;
  return Count([&](CertRef* prev) { return std::unique_ptr<CertRef>(provider->nextTrustAnchor(prev)); });
}

size_t CountIdentities(X509Provider* provider) {
  if (provider == nullptr) return 0;
  return Count([&](IdentityRef* prev) { return std::unique_ptr<IdentityRef>(provider->nextIdentity(prev)); });
}

size_t CountCerts(MutableX509Provider* provider, uint32_t selector) {
  if (provider == nullptr) return 0;
  return Count([&](CertRef* prev) { return std::unique_ptr<CertRef>(provider->nextCert(selector, prev)); });
}

std::string Print(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Returns an empty string for a null certificate or a failed digest; otherwise the SHA-1 in
  // lowercase hex, 20 bytes giving 40 characters.
  if (cert == nullptr || X509_digest(cert, EVP_sha1(), digest, &length) != 1) return {};
  std::string out;
  // Two hex digits plus the terminator.
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::vector<std::string> AnchorPrints(X509Provider* provider) {
  std::vector<std::string> prints;
  if (provider == nullptr) return prints;
  std::unique_ptr<CertRef> current(provider->nextTrustAnchor(nullptr));
  while (current != nullptr) {
    prints.push_back(Print(current->getCert().GetX509()));
    std::unique_ptr<CertRef> next(provider->nextTrustAnchor(current.get()));
    current = std::move(next);
  }
  return prints;
}

std::unique_ptr<IdentityRef> FirstIdentity(X509Provider* provider) {
  return std::unique_ptr<IdentityRef>(provider != nullptr ? provider->nextIdentity(nullptr) : nullptr);
}

std::string Pkcs12(const std::vector<pki_test::TestCert>& identities, const std::string& password) {
  STACK_OF(PKCS12_SAFEBAG)* keyBags = sk_PKCS12_SAFEBAG_new_null();
  STACK_OF(PKCS12_SAFEBAG)* certBags = sk_PKCS12_SAFEBAG_new_null();
  for (size_t i = 0; i < identities.size(); ++i) {
    // Local key id i+1 (1 for the first identity, 2 for the second) pairs each certificate bag
    // with its key bag.
    unsigned char keyId[1] = {static_cast<unsigned char>(i + 1)};
    PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&certBags, identities[i].x509());
    PKCS12_add_localkeyid(certBag, keyId, 1);
    PKCS12_SAFEBAG* keyBag = PKCS12_add_key(&keyBags, identities[i].key(), 0, PKCS12_DEFAULT_ITER,
                                            NID_aes_256_cbc, password.c_str());
    PKCS12_add_localkeyid(keyBag, keyId, 1);
  }
  STACK_OF(PKCS7)* safes = nullptr;
  // Certificates go into a password-encrypted safe; keys are already shrouded by PKCS12_add_key,
  // so their safe is added with -1, meaning no further encryption.
  PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password.c_str());
  PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  // A password length of -1 means the password is NUL-terminated; a null digest selects the
  // default MAC digest.
  PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  // A negative length from i2d yields an empty string.
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  return out;
}

std::string Pkcs7(const std::vector<pki_test::TestCert>& certs) {
  PKCS7* p7 = PKCS7_new();
  // Builds signed-data with no signers and empty data content, used only to carry the
  // certificates.
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (const pki_test::TestCert& cert : certs) PKCS7_add_certificate(p7, cert.x509());
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  PKCS7_free(p7);
  return out;
}

bool SignatureVerifies(X509* cert, const EVP_MD* md, const std::string& data, const unsigned char* signature,
                       size_t length, bool pss) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr || signature == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // A null md verifies the raw data directly without setting a signature digest.
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) > 0 && (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) > 0);
  if (ok && pss) {
    // PSS is checked with a salt length equal to the digest length.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const unsigned char* input = reinterpret_cast<const unsigned char*>(data.data());
  size_t inputLength = data.size();
  // EVP_PKEY_verify takes a digest rather than the message, so with md set the data is hashed here
  // first.
  if (ok && md != nullptr) {
    ok = EVP_Digest(data.data(), data.size(), digest, &digestLength, md, nullptr) == 1;
    input = digest;
    inputLength = digestLength;
  }
  ok = ok && EVP_PKEY_verify(ctx, signature, length, input, inputLength) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Copies the Der bytes into a string byte for byte.
std::string ToString(const Der& der) { return std::string(der.begin(), der.end()); }

}  // namespace sessiontest
