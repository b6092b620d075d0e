// Forgeries and broken stores against the system store: only a chain whose
// root is a genuine, current trust anchor of the OS trust store or ROOT/
// passes, and only when the session lets the system store take part.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/system_store/system_store_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

// One byte more than the store reads of one file.
size_t kHugeBytes() { return static_cast<size_t>(stores::kMaxSourceFileBytes) + 1; }

struct Pki {
  TestCert root, intermediate, leaf;
};

class SystemStoreAdversarialTest : public SystemStoreTest {
 protected:
  Pki Make() {
    Pki pki;
    pki.root = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root"));
    pki.intermediate = builder_.Issue(pki.root, CertSpec::Ca("/C=US/O=Example/CN=Adversarial Intermediate"));
    pki.leaf = builder_.Issue(pki.intermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
    return pki;
  }
};

TEST_F(SystemStoreAdversarialTest, OnlyTheGenuineCasePasses) {
  const Pki pki = Make();
  // The same names as the genuine root and intermediate, other keys.
  const TestCert impostorRoot = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root"));
  const TestCert forgedIntermediate =
      builder_.Issue(impostorRoot, CertSpec::Ca("/C=US/O=Example/CN=Adversarial Intermediate"));
  const TestCert forgedLeaf = builder_.Issue(forgedIntermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
  CertSpec expiredSpec = CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root");
  expiredSpec.notBefore = pki_test::Now() - 400 * pki_test::kDay;
  expiredSpec.notAfter = pki_test::Now() - pki_test::kDay;
  expiredSpec.key = pki.root.sharedKey();  // the genuine key, an expired certificate
  const TestCert expiredRoot = builder_.Root(expiredSpec);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    const TestCert* leaf;
    std::vector<TestCert> sent;  // what the server sends besides the leaf
    SessionSpec session;
    uint32_t expected;
  };
  SessionSpec switchOff, strict;
  switchOff.config = "SslUseSystemTrusts = 0\n";
  strict.strict = 1;
  const std::string huge(kHugeBytes(), 'A');
  const std::vector<Case> cases = {
      {"genuine: root in the bundle, intermediate in CA/", [&] { WriteBundle({pki.root}); }, &pki.leaf, {}, {}, 1},
      {"genuine: root in ROOT/", [&] { Put("ROOT", "root.pem", pki.root); }, &pki.leaf, {}, {}, 1},
      {"root in CA/ only", [&] { Put("CA", "root.pem", pki.root); }, &pki.leaf, {}, {}, 5},
      {"root in MY/ only", [&] { Put("MY", "root.pem", pki.root, true); }, &pki.leaf, {}, {}, 5},
      {"expired root in ROOT/", [&] { Put("ROOT", "root.pem", expiredRoot); }, &pki.leaf, {}, {}, 5},
      {"leaf under an impostor with the root's name", [&] { WriteBundle({pki.root}); }, &forgedLeaf,
       {forgedIntermediate}, {}, 5},
      {"impostor root sent by the server", [&] { WriteBundle({pki.root}); }, &forgedLeaf,
       {forgedIntermediate, impostorRoot}, {}, 5},
      {"SslUseSystemTrusts = 0", [&] { WriteBundle({pki.root}); }, &pki.leaf, {}, switchOff, 5},
      {"strict session", [&] { WriteBundle({pki.root}); }, &pki.leaf, {}, strict, 5},
      {"garbage bundle",
       [&] {
         pki_test::WriteFile(Bundle(), "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n\x01\x02garbage");
       },
       &pki.leaf, {}, {}, 5},
      {"bundle is a folder",
       [&] {
         std::filesystem::remove(Bundle());
         std::filesystem::create_directories(Bundle());
       },
       &pki.leaf, {}, {}, 5},
      {"bundle is a dangling link",
       [&] {
         std::filesystem::remove(Bundle());
         std::filesystem::create_symlink(os_.File("missing.pem"), Bundle());
       },
       &pki.leaf, {}, {}, 5},
      {"huge bundle holding the root",
       [&] { pki_test::WriteFile(Bundle(), huge + "\n" + pki.root.ToPem()); }, &pki.leaf, {}, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* folder : {"ROOT", "CA", "MY"}) {
      std::filesystem::remove_all(Folder(folder));
      std::filesystem::create_directories(Folder(folder));
    }
    std::filesystem::remove_all(Bundle());
    WriteBundle({});
    Put("CA", "intermediate.pem", pki.intermediate);
    c.arrange();
    log_.Clear();
    Start(c.session);
    EXPECT_EQ(Verify(*c.leaf, c.sent), c.expected) << log_.Dump();
    pki_.reset();
  }
}

// A bundle replaced between two validations by one without the root: the
// second validation fails.
TEST_F(SystemStoreAdversarialTest, ARootRemovedFromTheBundleIsNoLongerTrusted) {
  const Pki pki = Make();
  Put("CA", "intermediate.pem", pki.intermediate);
  WriteBundle({pki.root});
  Start();
  ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
  WriteBundle({});
  EXPECT_EQ(Verify(pki.leaf), 5u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Adding 0 trust anchors from the System Trust Store")) << log_.Dump();
}

// A bundle too large to be a trust store is not read, and says so.
TEST_F(SystemStoreAdversarialTest, AHugeBundleIsRefusedWithItsLine) {
  const Pki pki = Make();
  pki_test::WriteFile(Bundle(), std::string(kHugeBytes(), '\n') + pki.root.ToPem());
  LogCapture storeLog;
  stores::MSProvider system("MY", "CA", "ROOT", false, storeLog.logger());
  EXPECT_EQ(AnchorSubjects(system), std::vector<std::string>{});
  EXPECT_TRUE(storeLog.Has("Microsoft Store: " + Bundle() + " is larger than 16777216 bytes and is not read"))
      << storeLog.Dump();
}

}  // namespace
}  // namespace pki::test
