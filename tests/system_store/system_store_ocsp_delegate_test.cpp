// A responder certified for OCSP signing by a root that only the system
// store trusts may not answer for certificates its root's CAs issued, even
// when it is configured: the system store holds every public root, and each
// one's responders would vouch for the certificates of all the others. The
// same root held in the own store lets its configured responder answer.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ocsp_responder.h"
#include "tests/system_store/system_store_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

class SystemStoreOcspDelegateTest : public SystemStoreTest {};

TEST_F(SystemStoreOcspDelegateTest, ASystemRootsResponderIsNoTrustedDelegate) {
  if (!OcspResponder::Available()) GTEST_SKIP() << "openssl ocsp is not available";
  pki_test::PkiBuilder builder;
  const TestCert root = builder.Root(CertSpec::Ca("/C=US/O=Public/CN=Public Root"));
  CertSpec caSpec = CertSpec::Ca("/C=US/O=Public/CN=Public Issuing CA");
  caSpec.serial = "CA01";
  OcspResponder rootResponder(root, root, {builder.Issue(root, caSpec)}, {});
  caSpec.ocspUrls = {rootResponder.Url()};
  const TestCert ca = builder.Issue(root, caSpec);
  CertSpec delegateSpec = CertSpec::Leaf("/C=US/O=Public/CN=Public Root OCSP");
  delegateSpec.keyUsage = KU_DIGITAL_SIGNATURE;
  delegateSpec.extKeyUsage = {NID_OCSP_sign};
  const TestCert rootDelegate = builder.Issue(root, delegateSpec);
  const TestCert leaf = builder.Issue(ca, CertSpec::Leaf("/C=US/O=Public/CN=www.public.example"));
  OcspResponder delegated(ca, rootDelegate, {leaf}, {});

  struct Case {
    const char* what;
    bool alsoInOwnStore;
    uint32_t useCrls;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"root in the system store only, CRLs off", false, 0, 5},
      {"root in the system store only, CRLs on", false, 1, 5},
      {"root in the own store as well, CRLs off", true, 0, 1},
      {"root in the own store as well, CRLs on", true, 1, 1},
  };
  WriteBundle({root});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.alsoInOwnStore) AddAnchor(root);
    SessionSpec recipe;
    recipe.useCrls = c.useCrls;
    recipe.useOcsp = 1;
    recipe.config = "OCSPResponders = 1;" + delegated.Url() + "\n";
    LogCapture log;
    std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
    EXPECT_EQ(Verify(*engine, leaf, {ca}), c.expected) << log.Dump();
    EXPECT_TRUE(log.Has("Adding 1 trust anchors from the System Trust Store")) << log.Dump();
    EXPECT_TRUE(log.Has("OCSP: OCSP responder cert not authorized, check for responder in trust store."));
    if (c.expected == 5) {
      EXPECT_TRUE(log.Has("OCSP: OCSP responder certificate is not issued by a trust anchor of the certificate's "
                          "path held in the own, alternate or token trust store"))
          << log.Dump();
      EXPECT_TRUE(log.Has("OCSP: Error: Failed to authorize OCSP responder"));
      EXPECT_FALSE(log.Has("OCSP: OCSP responder cert is a trusted delegate"));
    } else {
      EXPECT_TRUE(log.Has("OCSP: OCSP responder cert is a trusted delegate")) << log.Dump();
    }
  }
}

}  // namespace
}  // namespace pki::test
