// Who may answer OCSP for a certificate: the CA itself or a delegate the CA
// certified, and beyond that only a configured responder certified for OCSP
// signing by the trust anchor of the checked path, held in the own or the
// alternate store. Real `openssl ocsp` responders answer "good" for every
// leaf; only the signer and the way the answer was reached differ. Every row
// runs with CRLs on and off, with and without a nonce.
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "tests/support/ocsp_responder.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

// Builds a leaf recipe whose key may sign; with ocspSigning false its extended key usage is
// serverAuth instead of OCSPSigning, which is how kRootNoOcspSigning gets a certificate that can
// sign answers but is not certified for OCSP signing.
CertSpec OcspSigner(const char* subject, bool ocspSigning = true) {
  CertSpec recipe = CertSpec::Leaf(subject);
  recipe.keyUsage = KU_DIGITAL_SIGNATURE;
  recipe.extKeyUsage = ocspSigning ? std::vector<int>{NID_OCSP_sign} : std::vector<int>{NID_server_auth};
  return recipe;
}

// The signers of the leaves' answers.
enum class Signer { kCa, kCaDelegate, kRootDelegate, kOtherRootDelegate, kRootNoOcspSigning };

// Built once per suite: root and otherRoot, the issuing ca, five signers, one running responder
// per signer and the leaves; the responders must exist before the leaves because each AIA leaf
// carries a responder's URL, so the responders are given separately issued certificates with the
// same issuer, subject and serial.
struct AuthorityMaterial {
  AuthorityMaterial() {
    root = builder.Root(CertSpec::Ca("/C=US/O=Authority/CN=Authority Root"));
    otherRoot = builder.Root(CertSpec::Ca("/C=US/O=Elsewhere/CN=Elsewhere Root"));
    // The CA's own status comes from the root itself.
    CertSpec caSpec = CertSpec::Ca("/C=US/O=Authority/CN=Authority Issuing CA");
    // The fixed serial lets the certificate handed to rootResponder match the ca issued below,
    // which can only be issued once rootResponder's URL exists for its AIA.
    caSpec.serial = "CA01";
    rootResponder = std::make_unique<OcspResponder>(root, root, std::vector<TestCert>{StandIn(root, caSpec)},
                                                    std::vector<TestCert>{});
    caSpec.ocspUrls = {rootResponder->Url()};
    ca = builder.Issue(root, caSpec);

    // std::map orders by the enum, so both loops below visit kCa through kRootNoOcspSigning in
    // declaration order, giving them aia1/B001 up to aia5/B005.
    signers[Signer::kCa] = ca;
    signers[Signer::kCaDelegate] = builder.Issue(ca, OcspSigner("/C=US/O=Authority/CN=Authority CA OCSP"));
    signers[Signer::kRootDelegate] = builder.Issue(root, OcspSigner("/C=US/O=Authority/CN=Authority Root OCSP"));
    signers[Signer::kOtherRootDelegate] =
        builder.Issue(otherRoot, OcspSigner("/C=US/O=Elsewhere/CN=Elsewhere Root OCSP"));
    signers[Signer::kRootNoOcspSigning] =
        builder.Issue(root, OcspSigner("/C=US/O=Authority/CN=server.authority.example", false));

    // One leaf without AIA, and per signer one whose AIA names that
    // signer's responder; every responder knows them all.
    CertSpec plainSpec = CertSpec::Leaf("/C=US/O=Authority/CN=plain.authority.example");
    // B000 keeps plain's serial apart from the AIA leaves' B001 to B005, since all six are known
    // to the same responders.
    plainSpec.serial = "B000";
    std::map<Signer, CertSpec> aiaSpecs;
    int serial = 1;
    std::vector<TestCert> standIns = {StandIn(ca, plainSpec)};
    for (const auto& [kind, signer] : signers) {
      CertSpec spec = CertSpec::Leaf("/C=US/O=Authority/CN=aia" + std::to_string(serial) + ".authority.example");
      spec.serial = "B00" + std::to_string(serial++);
      standIns.push_back(StandIn(ca, spec));
      aiaSpecs[kind] = spec;
    }
    // Each responder answers as issuer ca but signs with its own signer and knows every leaf, so
    // the rows differ only in who signed and how the responder was reached.
    for (const auto& [kind, signer] : signers) {
      responders[kind] = std::make_unique<OcspResponder>(ca, signer, standIns, std::vector<TestCert>{});
    }
    // Issued only now, after the responders, with the subject and serial they already hold.
    plain = builder.Issue(ca, plainSpec);
    // Taken by reference so the URL set here is in the recipe that gets issued.
    for (auto& [kind, spec] : aiaSpecs) {
      spec.ocspUrls = {responders[kind]->Url()};
      viaAia[kind] = builder.Issue(ca, spec);
    }
  }

  // Issues through the same builder, so the result carries the recipe's subject and serial under
  // that issuer.
  TestCert StandIn(const TestCert& issuer, const CertSpec& recipe) { return builder.Issue(issuer, recipe); }

  pki_test::PkiBuilder builder;
  TestCert root, otherRoot, ca;
  std::map<Signer, TestCert> signers;
  std::map<Signer, TestCert> viaAia;  // AIA: the responder of that signer
  TestCert plain;                     // no AIA
  // Owned by the material so it keeps running for the whole suite while ca's AIA names its URL.
  std::unique_ptr<OcspResponder> rootResponder;
  std::map<Signer, std::unique_ptr<OcspResponder>> responders;
};

struct Row {
  const char* name;
  Signer signer;
  bool configured;  // the leaf without AIA, the responder configured; else the leaf's AIA names it
  bool passes;
  std::vector<std::string> lines;
};

// Matched exactly by log.Has; kNotAuthorized appears in passing and failing rows alike, so only
// kTrustedDelegate or kFailedToAuthorize separates the outcomes.
const char kNotAuthorized[] = "OCSP: OCSP responder cert not authorized, check for responder in trust store.";
const char kTrustedDelegate[] = "OCSP: OCSP responder cert is a trusted delegate";
const char kFailedToAuthorize[] = "OCSP: Error: Failed to authorize OCSP responder";
const char kNotOwnAnchor[] =
    "OCSP: OCSP responder certificate is not issued by a trust anchor of the certificate's path held in the own, "
    "alternate or token trust store";

class OcspAuthorityAttackTest : public EngineTest {
 protected:
  // The material with its running responders is made once and only when openssl ocsp can run;
  // SetUp then skips every test when it is missing, so m() is never reached with a null pointer.
  static void SetUpTestSuite() {
    if (OcspResponder::Available()) material_ = std::make_unique<AuthorityMaterial>();
  }
  static void TearDownTestSuite() { material_.reset(); }
  void SetUp() override {
    if (material_ == nullptr) GTEST_SKIP() << "openssl ocsp is not available";
  }

  // Const access, which is why RunRows looks up the maps with at().
  static const AuthorityMaterial& m() { return *material_; }

  // Every row, with CRLs on and off and with and without a nonce, each on a
  // fresh session over the anchors already in place.
  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      for (uint32_t useCrls : {0u, 1u}) {
        for (bool nonce : {false, true}) {
          SCOPED_TRACE(std::string(row.name) + (useCrls ? ", CRLs on" : ", CRLs off") +
                       (nonce ? ", nonce" : ", no nonce"));
          // Configured rows always use plain, whatever the signer; otherwise the leaf whose AIA
          // names that signer's responder.
          const TestCert& leaf = row.configured ? m().plain : m().viaAia.at(row.signer);
          const std::string url = m().responders.at(row.signer)->Url();
          SessionSpec recipe;
          recipe.useCrls = useCrls;
          recipe.useOcsp = 1;
          // Only configured rows name a responder in the config; the others leave it empty so the
          // responder is reached solely through the leaf's AIA.
          if (row.configured) recipe.config = "OCSPResponders = 1;" + url + "\n";
          if (nonce) recipe.config += "OCSPNonce = 1\n";
          LogCapture log;
          std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
          // ca is supplied as the intermediate; 1 means the path validated and 5 that it was
          // refused.
          EXPECT_EQ(Verify(*engine, leaf, {m().ca}), row.passes ? 1u : 5u) << log.Dump();
          for (const std::string& line : row.lines) EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Dump();
          // A refused row must never have reached the trusted-delegate decision.
          if (!row.passes) {
            EXPECT_FALSE(log.Has(kTrustedDelegate)) << log.Dump();
          }
          EXPECT_TRUE(log.Has(row.passes ? "Certificate path validated using OCSP"
                                         : "Failed to validate certificate path with OCSP"))
              << log.Dump();
        }
      }
    }
  }

  static inline std::unique_ptr<AuthorityMaterial> material_;
};

// Both roots are anchors in the own store, so the other root's delegate chains to a trust anchor
// and is still refused: it is not the anchor of the leaf's path.
TEST_F(OcspAuthorityAttackTest, OnlyTheCaOrABoundedTrustedDelegateAnswersWithOwnStoreAnchors) {
  AddAnchor(m().root);
  AddAnchor(m().otherRoot);
  // Expected only for the root's delegate reached through the leaf's AIA, naming that responder's
  // URL.
  const std::string viaAiaNotConfigured = "OCSP: Responder " + m().responders.at(Signer::kRootDelegate)->Url() +
                                          " is not a configured OCSP responder, its answer needs the CA's authority";
  RunRows({
      {"the CA itself", Signer::kCa, false, true, {"OCSP: OCSP basic response verified and signer authorized"}},
      {"the CA's delegate", Signer::kCaDelegate, false, true,
       {"OCSP: OCSP basic response verified and signer authorized"}},
      {"the path's root's delegate, configured", Signer::kRootDelegate, true, true,
       {kNotAuthorized, kTrustedDelegate}},
      {"the path's root's delegate, through the leaf's AIA", Signer::kRootDelegate, false, false,
       {kNotAuthorized, viaAiaNotConfigured, kFailedToAuthorize}},
      {"another root's delegate, configured", Signer::kOtherRootDelegate, true, false,
       {kNotAuthorized, kNotOwnAnchor, kFailedToAuthorize}},
      {"another root's delegate, through the leaf's AIA", Signer::kOtherRootDelegate, false, false,
       {kNotAuthorized, kFailedToAuthorize}},
      {"the root's certificate without OCSPSigning, configured", Signer::kRootNoOcspSigning, true, false,
       {kNotAuthorized, "OCSP: OCSP responder certificate is not certified for OCSP signing", kFailedToAuthorize}},
  });
}

// Both roots are anchors in the alternate store only, none in the own store; the delegate rows of
// the own-store test are repeated against that.
TEST_F(OcspAuthorityAttackTest, TheAlternateStoresAnchorBoundsTheTrustedDelegateAlike) {
  Prepare();
  StoreManager* manager = GetStoreManager().get();
  ASSERT_NE(manager, nullptr);
  // The alternate store is built over the manager's own store.
  auto alternate = std::make_unique<AltProvider>(nullptr, manager->OwnStore());
  alternate->SetAddFlags(0x204);
  for (const TestCert* anchor : {&m().root, &m().otherRoot}) {
    const pki_test::Der der = anchor->ToDer();
    alternate->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  }
  // The manager takes ownership, so alternate is not touched after the move; the "Adding 2 trust
  // anchors" line expected below counts the two anchors added in the loop above.
  manager->SetAlternateStore(std::move(alternate));
  RunRows({
      {"the path's root's delegate, configured", Signer::kRootDelegate, true, true,
       {"Adding 2 trust anchors from the Alternate Trust Store", kNotAuthorized, kTrustedDelegate}},
      {"the path's root's delegate, through the leaf's AIA", Signer::kRootDelegate, false, false,
       {kNotAuthorized, kFailedToAuthorize}},
      {"another root's delegate, configured", Signer::kOtherRootDelegate, true, false,
       {kNotAuthorized, kNotOwnAnchor, kFailedToAuthorize}},
      {"another root's delegate, through the leaf's AIA", Signer::kOtherRootDelegate, false, false,
       {kNotAuthorized, kFailedToAuthorize}},
  });
}

}  // namespace
}  // namespace pki::test
