/*
 * Lays out a per-test system store on disk and points the engine at it through NVX_SYSTEM_STORE,
 * SSL_CERT_FILE and SSL_CERT_DIR. SetUp builds the folders and an empty bundle before any engine
 * starts, and TearDown removes the variables after the engine is torn down. The helpers then place
 * certificates, keys or PKCS#12 files where the provider reads them. System() and the subject
 * walkers read back what the provider hands out.
 */
#include "tests/system_store/system_store_fixture.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "nvx/text.h"
#include "pki/stores/store_manager.h"

namespace pki::test {

void SystemStoreTest::SetUp() {
  for (const char* folder : {"ROOT", "CA", "MY"}) std::filesystem::create_directories(system_.File(folder));
  std::filesystem::create_directories(HashedFolder());
  // An empty bundle still exists, so SSL_CERT_FILE names a real file from the start.
  WriteBundle({});
  setenv("NVX_SYSTEM_STORE", system_.path().c_str(), 1);
  setenv("SSL_CERT_FILE", Bundle().c_str(), 1);
  setenv("SSL_CERT_DIR", HashedFolder().c_str(), 1);
}

void SystemStoreTest::TearDown() {
  EngineTest::TearDown();
  unsetenv("NVX_SYSTEM_STORE");
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

void SystemStoreTest::WriteBundle(const std::vector<pki_test::TestCert>& certs) {
  std::string pem;
  for (const pki_test::TestCert& cert : certs) pem += cert.ToPem();
  // Writing beside the bundle and renaming over it means a reader sees either the old file or the
  // new one, never a half-written file.
  const std::string temporary = Bundle() + ".new";
  pki_test::WriteFile(temporary, pem);
  std::filesystem::rename(temporary, Bundle());
}

void SystemStoreTest::AddHashed(const pki_test::TestCert& cert) {
  char name[32];
  // The name is the subject hash as eight hex digits plus ".0", e.g. hash 0x1a2b gives
  // "00001a2b.0". A second certificate with the same subject hash replaces the first.
  std::snprintf(name, sizeof(name), "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(cert.x509()), nullptr, nullptr, nullptr));
  cert.WritePem(HashedFolder() + "/" + name);
}

void SystemStoreTest::Put(const char* folder, const std::string& name, const pki_test::TestCert& cert, bool withKey) {
  pki_test::WriteFile(system_.File(folder) + "/" + name, cert.ToPem() + (withKey ? cert.KeyPem() : ""));
}

void SystemStoreTest::PutPkcs12(const std::string& name, const pki_test::TestCert& cert) {
  // Empty password and the friendly name "identity"; the zeros leave the algorithms, iteration
  // counts and key type at their defaults.
  PKCS12* p12 = PKCS12_create("", "identity", cert.key(), cert.x509(), nullptr, 0, 0, 0, 0, 0);
  ASSERT_NE(p12, nullptr);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  ASSERT_GT(length, 0);
  pki_test::WriteFile(system_.File("MY") + "/" + name, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
  OPENSSL_free(der);
}

stores::MSProvider* SystemStoreTest::System() {
  // Prepare must run first; otherwise there may be no store manager and the result is null.
  Prepare();
  StoreManager* manager = GetStoreManager().get();
  return manager != nullptr ? dynamic_cast<stores::MSProvider*>(manager->GetMSProvider()) : nullptr;
}

std::vector<std::string> IdentitySubjects(X509Provider& provider) {
  std::vector<std::string> subjects;
  std::unique_ptr<IdentityRef> ref(provider.nextIdentity(nullptr));
  while (ref != nullptr) {
    subjects.push_back(ref->getCert().GetSubject(NVX::kNameDisplay));
    // The next ref is fetched while the current one is still alive, because it is the walk's
    // cursor.
    std::unique_ptr<IdentityRef> next(provider.nextIdentity(ref.get()));
    ref = std::move(next);
  }
  return subjects;
}

std::vector<std::string> AnchorSubjects(X509Provider& provider) {
  std::vector<std::string> subjects;
  std::unique_ptr<CertRef> ref(provider.nextTrustAnchor(nullptr));
  while (ref != nullptr) {
    subjects.push_back(ref->getCert().GetSubject(NVX::kNameDisplay));
    std::unique_ptr<CertRef> next(provider.nextTrustAnchor(ref.get()));
    ref = std::move(next);
  }
  return subjects;
}

}  // namespace pki::test
