// The validation loop: results and narration for CRL checking, revocation,
// partial chains, trust anchors without CRLs, and the switches that skip
// revocation checking.
#include <openssl/x509v3.h>

#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::TestCert;
using pki_test::TestCrl;

// Each test gets a fresh three-level chain from SetUp (root signs intermediate, intermediate signs
// leaf), then chooses which certificate is the anchor and which CRLs are cached.
class ValidationLoopTest : public EngineTest {
 protected:
  void SetUp() override {
    // The order is required: each Issue call signs with the certificate built on the line before,
    // so leaf_ needs intermediate_ and intermediate_ needs root_.
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Root"));
    intermediate_ = builder_.Issue(root_, CertSpec::Ca("/C=US/O=Example/CN=Intermediate"));
    leaf_ = builder_.Issue(intermediate_, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
  }
  TestCrl RootCrl() { return builder_.IssueCrl(root_, CrlSpec()); }
  // With revokeLeaf false the CRL lists no serials, so the leaf counts as not revoked; with true
  // it lists only the leaf's serial, taken from leaf_.SerialHex().
  TestCrl IntermediateCrl(bool revokeLeaf) {
    CrlSpec recipe;
    if (revokeLeaf) recipe.revoked = {{leaf_.SerialHex()}};
    return builder_.IssueCrl(intermediate_, recipe);
  }

  TestCert root_, intermediate_, leaf_;
};

TEST_F(ValidationLoopTest, FullChainWithCrlsValidates) {
  AddAnchor(root_);
  CacheCrl(RootCrl(), "root");
  CacheCrl(IntermediateCrl(false), "intermediate");
  SessionSpec recipe;
  recipe.useCrls = 1;
  recipe.useOcsp = 1;
  Start(recipe);
  // The intermediate is passed as the application-provided path and the root comes only from the
  // anchor store; 1u is the passing answer here.
  EXPECT_EQ(Verify(leaf_, {intermediate_}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"Verify certificate:", "   subject:" + Subject(leaf_),
                           "   issuer:" + Subject(intermediate_),
                           "Build and validate certificate path (CRLs=yes, OCSP=yes)...",
                           "Adding 1 trust anchors from the Corvane Trust Store",
                           "Set application provided certificate path", "  subject: " + Subject(intermediate_),
                           "Calling X509_verify_cert...", "  0 " + Subject(leaf_) + " (verified)",
                           "  1 " + Subject(intermediate_) + " (verified)", "  2 " + Subject(root_) + " (trusted)",
                           "Certificate path built", "Certificate path validated using CRLs"}));
  // CRLs settled it: OCSP is not asked.
  EXPECT_TRUE(LogsNone("Validating certificate path using OCSP"));
}

TEST_F(ValidationLoopTest, RevokedLeafIsFinalWithoutOcsp) {
  AddAnchor(root_);
  CacheCrl(RootCrl(), "root");
  CacheCrl(IntermediateCrl(true), "intermediate");
  SessionSpec recipe;
  recipe.useCrls = 1;
  recipe.useOcsp = 1;
  Start(recipe);
  // A revocation found through CRLs ends validation at once: 5u comes back, the chain entries stay
  // "(unverified)", and neither OCSP nor "Certificate path built" is logged.
  EXPECT_EQ(Verify(leaf_, {intermediate_}), 5u);
  EXPECT_TRUE(LogsInOrder({"Calling X509_verify_cert...", "  0 " + Subject(leaf_) + " (unverified)",
                           "  1 " + Subject(intermediate_) + " (unverified)", "  2 " + Subject(root_) + " (trusted)",
                           "Certificate validation error at depth 0: certificate revoked (23)"}));
  EXPECT_TRUE(LogsNone("Validating certificate path using OCSP"));
  EXPECT_TRUE(LogsNone("Certificate path built"));
}

TEST_F(ValidationLoopTest, MissingCrlLeavesRevocationIncomplete) {
  AddAnchor(root_);
  CacheCrl(RootCrl(), "root");
  SessionSpec recipe;
  recipe.useCrls = 1;
  Start(recipe);
  // Only the root's CRL is cached, so nothing covers the leaf at depth 0; with CRLs as the only
  // revocation source this gives 5u and OpenSSL error 3, not a pass.
  EXPECT_EQ(Verify(leaf_, {intermediate_}), 5u);
  EXPECT_TRUE(log_.Has("Revocation checking incomplete at depth 0: unable to get certificate CRL (3)."))
      << log_.Dump();
}

TEST_F(ValidationLoopTest, TrustAnchorWithoutCrlIsNotCheckedForRevocation) {
  // The intermediate is the anchor; nobody published a CRL covering it.
  AddAnchor(intermediate_);
  // This one CRL is enough: it covers the leaf, and the anchored intermediate at depth 1 is
  // skipped, as the logged "Skip CRL checking on trust anchor" shows.
  CacheCrl(IntermediateCrl(false), "intermediate");
  SessionSpec recipe;
  recipe.useCrls = 1;
  Start(recipe);
  EXPECT_EQ(Verify(leaf_), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"Calling X509_verify_cert...", "Skip CRL checking on trust anchor",
                           "  0 " + Subject(leaf_) + " (verified)", "  1 " + Subject(intermediate_) + " (trusted)",
                           "Certificate path built", "Certificate path validated using CRLs"}));
}

TEST_F(ValidationLoopTest, PartialChainEndsAtAnIntermediateInTheTrustStore) {
  AddAnchor(intermediate_);
  // A default SessionSpec skips path validation, but the path is still built and ends at the
  // anchored intermediate, so no depth 2 entry is logged.
  Start();
  EXPECT_EQ(Verify(leaf_), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"  1 " + Subject(intermediate_) + " (trusted)", "Certificate path built",
                           "Skipping certificate path validation (based on configuration settings)"}));
  EXPECT_TRUE(LogsNone("  2 "));
}

TEST_F(ValidationLoopTest, ChecksOffStillNeedAPathToAnAnchor) {
  Start();
  // No anchor was added, so building fails at depth 1 (OpenSSL error 20) and 5u is returned; the
  // skip message never appears because path building comes before that decision.
  EXPECT_EQ(Verify(leaf_, {intermediate_}), 5u);
  EXPECT_TRUE(log_.Has("Path building incomplete at depth 1: unable to get local issuer certificate (20)"))
      << log_.Dump();
  EXPECT_TRUE(LogsNone("Skipping certificate path validation"));
}

// An indirect CRL whose signer's own path cannot be checked for revocation:
// the verify callback of the signer's path (a context without the engine)
// finds the engine through its parent and narrates the failure.
TEST_F(ValidationLoopTest, FailingCrlSignerPathIsNarratedByTheCallback) {
  const pki_test::Name signerName("/C=US/O=Example/CN=CRL Signer");
  CertSpec signerSpec = CertSpec::Leaf(signerName);
  // CRL-sign usage lets this certificate sign the indirect CRL, and the empty extKeyUsage leaves
  // it no extended usages.
  signerSpec.keyUsage = KU_CRL_SIGN | KU_DIGITAL_SIGNATURE;
  signerSpec.extKeyUsage = {};
  const TestCert signer = builder_.Issue(root_, signerSpec);
  const std::string url = "http://127.0.0.1:9/indirect.crl";
  CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=indirect.example");
  pki_test::DistPoint point;
  point.fullName = {pki_test::GeneralName::Uri(url)};
  // Naming the signer as crlIssuer makes the leaf's CRL indirect: it is signed by the signer, not
  // by the leaf's issuer, the intermediate.
  point.crlIssuer = {pki_test::GeneralName::Directory(signerName)};
  leafSpec.crlDistributionPoints = {point};
  const TestCert leaf = builder_.Issue(intermediate_, leafSpec);
  CrlSpec crlSpec;
  pki_test::IdpSpec idp;
  idp.fullName = {pki_test::GeneralName::Uri(url)};
  // The CRL's issuing distribution point repeats the leaf's URI and sets the indirect flag, so the
  // CRL matches the leaf's distribution point.
  idp.indirectCrl = true;
  crlSpec.issuingDistributionPoint = idp;
  CacheCrl(builder_.IssueCrl(signer, crlSpec), "indirect");
  AddAnchor(root_);  // no CRL of the root: the signer's revocation is unknown
  SessionSpec recipe;
  recipe.useCrls = 1;
  Start(recipe);
  // The signer travels with the leaf so that its own path to the root can be built; that path has
  // no root CRL, so the answer is 5u with error 54.
  EXPECT_EQ(Verify(leaf, {intermediate_, signer}), 5u);
  EXPECT_TRUE(LogsInOrder({"VerifyCallback: CRL path validation failure.  Lookup all crls in the path.",
                           "  0 " + Subject(signer) + " (unverified)", "  1 " + Subject(root_) + " (trusted)",
                           "Revocation checking incomplete at depth 0: CRL path validation error (54)."}));
}

TEST_F(ValidationLoopTest, AnEarlierCancelDoesNotPoisonTheNextValidation) {
  AddAnchor(root_);
  Start();
  // A cancel made before Verify leaves Cancelled() true, yet the next validation still returns 1u,
  // and the flag reads false afterwards.
  pki_->CancelQueries();
  EXPECT_TRUE(pki_->Cancelled());
  EXPECT_EQ(Verify(leaf_, {intermediate_}), 1u);
  EXPECT_FALSE(pki_->Cancelled());
}

}  // namespace
}  // namespace pki::test
