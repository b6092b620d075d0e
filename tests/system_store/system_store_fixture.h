// A system store laid out on disk for one test: the OS trust store as a
// bundle file (SSL_CERT_FILE) and a hashed folder (SSL_CERT_DIR), and the
// system-store root ($NVX_SYSTEM_STORE) with its ROOT/, CA/ and MY/ folders.
// The variables are set before the engine exists and removed afterwards.
#ifndef PKI_TESTS_SYSTEM_STORE_FIXTURE_H
#define PKI_TESTS_SYSTEM_STORE_FIXTURE_H

#include <string>
#include <vector>

#include "pki/stores/ms_provider.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {

class SystemStoreTest : public EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Bundle() const { return os_.File("bundle.pem"); }
  std::string HashedFolder() const { return os_.File("certs"); }
  std::string Folder(const char* name) const { return system_.File(name); }

  // Replaces the bundle with these certificates (atomically, as package
  // tools do).
  void WriteBundle(const std::vector<pki_test::TestCert>& certs);
  // Puts the certificate into the hashed folder under its subject hash.
  void AddHashed(const pki_test::TestCert& cert);
  // Writes the certificate (and, when given, its key) as PEM into a folder
  // of the system-store root.
  void Put(const char* folder, const std::string& name, const pki_test::TestCert& cert, bool withKey = false);
  void PutPkcs12(const std::string& name, const pki_test::TestCert& cert);

  // The system store of the process-wide store manager (after Prepare).
  stores::MSProvider* System();

  pki_test::TempDir os_;
  pki_test::TempDir system_;
};

// The subjects a provider's walk hands out, in order.
std::vector<std::string> IdentitySubjects(X509Provider& provider);
std::vector<std::string> AnchorSubjects(X509Provider& provider);

}  // namespace pki::test

#endif
