// An OCSP answer the server stapled (SetStapledOcsp) across the revocation
// switches: with CRLs, with revocation checking off, and with OCSP and no
// responder at hand. A verified revocation or a forgery about the target
// refuses the path in every one; a good answer settles OCSP by itself; an
// answer about another certificate counts for nothing.
#include <openssl/ocsp.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ocsp_responses.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

class StapledOcspTest : public EngineTest {};

TEST_F(StapledOcspTest, OnlyAGoodAnswerAboutTheTargetPasses) {
  enum class Switches { kCrls, kOff, kOcspWithoutResponder };
  enum class Staple { kNone, kGood, kRevoked, kForged, kOtherCertificate };
  struct Row {
    Switches switches;
    Staple staple;
    uint32_t status;
    int error;
  };
  const std::vector<Row> rows = {
      {Switches::kCrls, Staple::kNone, 1, X509_V_OK},
      {Switches::kCrls, Staple::kGood, 1, X509_V_OK},
      {Switches::kCrls, Staple::kRevoked, 5, X509_V_ERR_CERT_REVOKED},
      {Switches::kCrls, Staple::kForged, 5, X509_V_ERR_OCSP_VERIFY_FAILED},
      {Switches::kCrls, Staple::kOtherCertificate, 1, X509_V_OK},
      {Switches::kOff, Staple::kNone, 1, X509_V_OK},
      {Switches::kOff, Staple::kGood, 1, X509_V_OK},
      {Switches::kOff, Staple::kRevoked, 5, X509_V_ERR_CERT_REVOKED},
      {Switches::kOff, Staple::kForged, 5, X509_V_ERR_OCSP_VERIFY_FAILED},
      {Switches::kOff, Staple::kOtherCertificate, 1, X509_V_OK},
      {Switches::kOcspWithoutResponder, Staple::kNone, 5, X509_V_ERR_OCSP_VERIFY_FAILED},
      {Switches::kOcspWithoutResponder, Staple::kGood, 1, X509_V_OK},
      {Switches::kOcspWithoutResponder, Staple::kRevoked, 5, X509_V_ERR_CERT_REVOKED},
      {Switches::kOcspWithoutResponder, Staple::kForged, 5, X509_V_ERR_OCSP_VERIFY_FAILED},
      {Switches::kOcspWithoutResponder, Staple::kOtherCertificate, 5, X509_V_ERR_OCSP_VERIFY_FAILED},
  };
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Staple Test/CN=Root"));
  const TestCert forger = builder_.Root(CertSpec::Ca("/O=Staple Test/CN=Root"));
  const TestCert leaf = builder_.Issue(root, CertSpec::Leaf("/O=Staple Test/CN=server"));
  const TestCert other = builder_.Issue(root, CertSpec::Leaf("/O=Staple Test/CN=server"));
  OcspAnswerSpec revoked;
  revoked.status = V_OCSP_CERTSTATUS_REVOKED;
  AddAnchor(root);
  CacheCrl(builder_.IssueCrl(root, pki_test::CrlSpec()), "root");

  for (const Switches switches : {Switches::kCrls, Switches::kOff, Switches::kOcspWithoutResponder}) {
    SessionSpec recipe;
    recipe.useCrls = switches == Switches::kCrls ? 1 : 0;
    recipe.useOcsp = switches == Switches::kOcspWithoutResponder ? 1 : 0;
    // Each set of switches in a session of its own engine.
    LogCapture log;
    const std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
    for (const Row& row : rows) {
      if (row.switches != switches) continue;
      SCOPED_TRACE("switches " + std::to_string(static_cast<int>(switches)) + ", staple " +
                   std::to_string(static_cast<int>(row.staple)));
      std::vector<unsigned char> staple;
      if (row.staple == Staple::kGood) staple = MakeOcspResponse(leaf, root, root);
      if (row.staple == Staple::kRevoked) staple = MakeOcspResponse(leaf, root, root, revoked);
      if (row.staple == Staple::kForged) staple = MakeOcspResponse(leaf, root, forger);
      if (row.staple == Staple::kOtherCertificate) staple = MakeOcspResponse(other, root, root, revoked);
      engine->SetStapledOcsp(staple);
      EXPECT_EQ(Verify(*engine, leaf), row.status) << log.Dump();
      EXPECT_EQ(engine->LastVerifyError(), row.error);
      engine->SetStapledOcsp({});
    }
  }
}

}  // namespace
}  // namespace pki::test
