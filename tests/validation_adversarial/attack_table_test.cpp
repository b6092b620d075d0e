// Attacks on the revocation handling of CPKI::Verify: each row is a chain
// an attacker hands over together with what the CRL cache holds, run under
// the four combinations of CRL checking and OCSP. Missing revocation
// information must never let a signature, date, purpose, path-length or
// name-constraint failure through; a CRL or an OCSP answer that cannot be
// trusted must never settle revocation; and the genuine rows next to the
// attacks show that each scenario does accept what it should.
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/validation/engine_fixture.h"
#include "tests/validation_adversarial/attack_material.h"

namespace pki::test {
namespace {

using pki_test::TestCert;
using pki_test::TestCrl;
using M = AttackMaterial;

constexpr const char* kSkipped = "Skipping certificate path validation (based on configuration settings)";
constexpr const char* kByCrls = "Certificate path validated using CRLs";
constexpr const char* kByOcsp = "Certificate path validated using OCSP";
constexpr const char* kOcspStage = "Validating certificate path using OCSP";
constexpr const char* kOcspFailed = "Failed to validate certificate path with OCSP";

// What the engine says of a CRL that no certified certificate of its
// issuer verifies: discarded from the cache, refused from a download.
constexpr const char* kCaName = "CN=Example Issuing CA, O=Example, C=US";
constexpr const char* kRootName = "CN=Example Root, O=Example, C=US";
constexpr const char* kNotVerified = ", its signature does not verify with a trusted certificate of its issuer";
std::string Discarded(const std::string& issuer) { return "Discarding cached crl issued by " + issuer + kNotVerified; }
std::string Refused(const std::string& issuer) { return "LookupCrl: Refusing crl issued by " + issuer + kNotVerified; }
const std::string kDiscardedForgedCaCrl = Discarded(kCaName);

struct Expect {
  uint32_t result;
  std::vector<std::string> lines;  // in this order
  const char* verdict;             // the line that accepts; null for 5
};

Expect Skipped() { return {1, {kSkipped}, kSkipped}; }
Expect ByCrls() { return {1, {kByCrls}, kByCrls}; }
Expect ByOcsp() { return {1, {kOcspStage, kByOcsp}, kByOcsp}; }
Expect Rejected(const std::string& line) { return {5, {line}, nullptr}; }
Expect OcspSaysRevoked() { return {5, {kOcspStage, "OCSP: Certificate response status: revoked", kOcspFailed}, nullptr}; }
Expect OcspFails() { return {5, {kOcspStage, kOcspFailed}, nullptr}; }
// `first` (a CRL refused or discarded), then `then`.
Expect After(const std::string& first, Expect then) {
  then.lines.insert(then.lines.begin(), first);
  return then;
}

std::string Error(int depth, const char* text, int code) {
  return "Certificate validation error at depth " + std::to_string(depth) + ": " + text + " (" +
         std::to_string(code) + ")";
}
std::string Incomplete(int depth, const char* text, int code) {
  return "Revocation checking incomplete at depth " + std::to_string(depth) + ": " + text + " (" +
         std::to_string(code) + ").";
}

struct Row {
  const char* name;
  TestCert M::*leaf;
  std::vector<TestCert M::*> extra;  // sent with the leaf
  TestCert M::*anchor;
  std::vector<TestCrl M::*> cached;  // in the CRL cache; every other CRL is 404
  // CRLs off/OCSP off, CRLs off/OCSP on, CRLs on/OCSP off, CRLs on/OCSP on.
  Expect off, ocspOnly, crlsOnly, both;
};

// A row with one expectation for all four combinations.
Row Always(const char* name, TestCert M::*leaf, std::vector<TestCert M::*> extra, TestCert M::*anchor,
           std::vector<TestCrl M::*> cached, const Expect& expect) {
  return {name, leaf, std::move(extra), anchor, std::move(cached), expect, expect, expect, expect};
}

const std::vector<Row>& Rows() {
  const std::string badSignature = Error(0, "certificate signature failure", 7);
  const std::string pathLength = Error(2, "path length constraint exceeded", 25);
  const std::string nameConstraint = Error(0, "permitted subtree violation", 47);
  const std::string purpose = Error(0, "unsuitable certificate purpose", 26);
  const std::string leafRevoked = Error(0, "certificate revoked", 23);
  const std::string caRevoked = Error(1, "certificate revoked", 23);
  const std::string noCrl = Incomplete(0, "unable to get certificate CRL", 3);
  const std::string crlPath = Incomplete(0, "CRL path validation error", 54);
  const std::string noCrlSign = Incomplete(0, "key usage does not include CRL signing", 35);
  const std::string discardedCaCrl = Discarded(kCaName);
  const std::string refusedCaCrl = Refused(kCaName);
  const std::string refusedRootCrlUnknownIssuer =
      std::string("LookupCrl: Refusing crl issued by ") + kRootName + ", no certificate of its issuer is known";
  static const std::vector<Row> rows = {
      // Checks that run after revocation in OpenSSL, with CRLs missing.
      Always("PathLengthExceededCrlsMissing", &M::pathLenLeaf, {&M::subCa, &M::pathLenCa}, &M::root, {&M::rootCrl},
             Rejected(pathLength)),
      Always("PathLengthExceededCrlsCached", &M::pathLenLeaf, {&M::subCa, &M::pathLenCa}, &M::root,
              {&M::rootCrl, &M::pathLenCaCrl, &M::subCaCrl},
             Rejected(pathLength)),
      {"PathLengthGenuine", &M::pathLenOkLeaf, {&M::pathLenCa}, &M::root, {&M::rootCrl, &M::pathLenCaCrl}, Skipped(),
       ByOcsp(), ByCrls(), ByCrls()},
      Always("NameConstraintViolatedCrlMissing", &M::ncLeafBad, {&M::ncCa}, &M::root, {&M::rootCrl},
             Rejected(nameConstraint)),
      Always("NameConstraintViolatedCrlsCached", &M::ncLeafBad, {&M::ncCa}, &M::root, {&M::rootCrl, &M::ncCaCrl},
             Rejected(nameConstraint)),
      Always("NameConstrainedCaAsAnchorCrlMissing", &M::ncLeafBad, {}, &M::ncCa, {}, Rejected(nameConstraint)),
      {"NameConstraintGenuine", &M::ncLeafOk, {&M::ncCa}, &M::root, {&M::rootCrl, &M::ncCaCrl}, Skipped(), ByOcsp(),
       ByCrls(), ByCrls()},
      Always("WrongPurposeCrlMissingCaAnchor", &M::clientOnlyLeaf, {&M::ca}, &M::ca, {}, Rejected(purpose)),
      Always("WrongPurposeCrlsCachedRootAnchor", &M::clientOnlyLeaf, {&M::ca}, &M::root, {&M::rootCrl, &M::caCrl},
             Rejected(purpose)),
      Always("CaWithClientAuthOnlyCrlsMissing", &M::clientCaLeaf, {&M::clientCa}, &M::root, {&M::rootCrl},
             Rejected(Error(1, "unsuitable certificate purpose", 26))),
      Always("ExpiredCaCrlsMissing", &M::expiredCaLeaf, {&M::expiredCa}, &M::root, {&M::rootCrl},
             Rejected(Error(1, "certificate has expired", 10))),
      Always("NotYetValidCaCrlsMissing", &M::futureCaLeaf, {&M::futureCa}, &M::root, {&M::rootCrl},
             Rejected(Error(1, "certificate is not yet valid", 9))),
      // The genuine leaf below a forged copy of its CA.
      Always("ForgedCaCrlsCached", &M::good, {&M::forgedCa}, &M::root, {&M::rootCrl, &M::caCrl},
             Rejected(Error(1, "certificate signature failure", 7))),
      Always("ForgedCaCrlsMissing", &M::good, {&M::forgedCa}, &M::root, {}, Rejected(Error(1, "certificate signature failure", 7))),
      // Revocation that CRLs know and OCSP denies.
      {"CrlRevokesWhatOcspCallsGood", &M::good, {&M::ca}, &M::root, {&M::rootCrl, &M::caCrlRevokingGood}, Skipped(),
       ByOcsp(), Rejected(leafRevoked), Rejected(leafRevoked)},
      {"RevokedIntermediateUnderRoot", &M::revokedCaLeaf, {&M::revokedCa}, &M::root, {&M::rootCrl, &M::revokedCaCrl},
       Skipped(), OcspSaysRevoked(), Rejected(caRevoked), Rejected(caRevoked)},
      {"RevokedIntermediateLeafCrlMissing", &M::revokedCaLeaf, {&M::revokedCa}, &M::root, {&M::rootCrl}, Skipped(),
       OcspSaysRevoked(), Rejected(caRevoked), Rejected(caRevoked)},
      // CRLs that cannot be trusted: a cached one that the anchor's key
      // refutes is discarded, and the leaf's CRL is then missing.
      {"ForgedCrlOfTheCaAnchor", &M::revoked, {&M::ca}, &M::ca, {&M::forgedCaCrl}, Skipped(), OcspSaysRevoked(),
       After(discardedCaCrl, Rejected(noCrl)), After(discardedCaCrl, OcspSaysRevoked())},
      // An expired CRL is no CRL: OCSP may settle the leaf.
      {"ExpiredCrlOfTheCaAnchor", &M::revoked, {&M::ca}, &M::ca, {&M::expiredCaCrl}, Skipped(), OcspSaysRevoked(),
       Rejected(noCrl), OcspSaysRevoked()},
      // The CA's own CRL, signed by a key without cRLSign, "clears" the leaf.
      {"CrlOfACaWithoutCrlSignRootAnchor", &M::noCrlSignCaLeaf, {&M::noCrlSignCa}, &M::root,
       {&M::rootCrl, &M::noCrlSignCaCrl}, Skipped(), OcspSaysRevoked(), Rejected(noCrlSign), OcspSaysRevoked()},
      {"CrlOfACaWithoutCrlSignAsAnchor", &M::noCrlSignCaLeaf, {}, &M::noCrlSignCa, {&M::noCrlSignCaCrl}, Skipped(),
       OcspSaysRevoked(), Rejected(noCrlSign), OcspSaysRevoked()},
      {"ForgedLeafWithForgedCrlOfTheCaAnchor", &M::forgedWithKeyId, {&M::ca}, &M::ca, {&M::forgedCaCrl},
       Rejected(badSignature), Rejected(badSignature), After(discardedCaCrl, Rejected(badSignature)),
       After(discardedCaCrl, Rejected(badSignature))},
      // The genuine leaf: the root's CRL is then missing, and OCSP may settle
      // the CA.
      {"ForgedRootCrlForTheCa", &M::good, {&M::ca}, &M::root, {&M::forgedRootCrl, &M::caCrl}, Skipped(), ByOcsp(),
       After(Discarded(kRootName), Rejected(Incomplete(1, "unable to get certificate CRL", 3))),
       After(Discarded(kRootName), ByOcsp())},
      // The forged CRL covers the anchor itself: nothing needs it.
      {"ForgedCrlAboveTheCaAnchor", &M::good, {&M::ca}, &M::ca, {&M::forgedRootCrl, &M::caCrl}, Skipped(), ByOcsp(),
       ByCrls(), ByCrls()},
      // A CRL out of scope for the anchor (users only) does not matter either.
      {"UserOnlyCrlAboveTheCaAnchor", &M::good, {&M::ca}, &M::ca, {&M::userOnlyRootCrl, &M::caCrl}, Skipped(),
       ByOcsp(), ByCrls(), ByCrls()},
      // A CRL in ca's name from the forger's CA, sent along: the forger's CA
      // verifies it but is no certified signer, and ca refutes it.
      {"CrlOfAForgerCaInTheCaName", &M::revoked, {&M::ca, &M::forgerCa}, &M::ca, {&M::forgerCaCrl}, Skipped(),
       OcspSaysRevoked(), After(discardedCaCrl, Rejected(noCrl)), After(discardedCaCrl, OcspSaysRevoked())},
      Always("ForgedLeafForgedCrlAboveTheCaAnchor", &M::forgedWithKeyId, {&M::ca}, &M::ca,
              {&M::forgedRootCrl, &M::caCrl},
             Rejected(badSignature)),
      // Indirect CRLs: the signer named as cRLIssuer must be entitled.
      {"IndirectCrlGenuineRevoked", &M::indirectRevokedLeaf, {&M::ca, &M::signer}, &M::root,
       {&M::rootCrl, &M::indirectCrl}, Skipped(), OcspSaysRevoked(), Rejected(leafRevoked), Rejected(leafRevoked)},
      {"IndirectCrlGenuineGood", &M::indirectGoodLeaf, {&M::ca, &M::signer}, &M::root, {&M::rootCrl, &M::indirectCrl},
       Skipped(), ByOcsp(), ByCrls(), ByCrls()},
      {"IndirectCrlSignerWithoutCrlSign", &M::noCrlSignLeaf, {&M::ca, &M::noCrlSignSigner}, &M::root,
       {&M::rootCrl, &M::noCrlSignCrl}, Skipped(), OcspSaysRevoked(), Rejected(noCrlSign), OcspSaysRevoked()},
      {"IndirectCrlForgedSigner", &M::forgedSignerLeaf, {&M::ca, &M::forgedSigner}, &M::root,
       {&M::rootCrl, &M::forgedSignerCrl}, Skipped(), OcspSaysRevoked(),
       Rejected(crlPath), OcspSaysRevoked()},
      {"IndirectCrlRevokedSigner", &M::revokedSignerLeaf, {&M::ca, &M::revokedSigner}, &M::root,
       {&M::rootCrl, &M::revokedSignerCrl}, Skipped(), OcspSaysRevoked(),
       Rejected(crlPath), OcspSaysRevoked()},
      // Delegated OCSP responders that answer "good" for a revoked leaf.
      {"ExpiredOcspDelegate", &M::expiredDelegateLeaf, {&M::ca}, &M::ca, {}, Skipped(), OcspFails(), Rejected(noCrl),
       OcspFails()},
      {"ForgedOcspDelegate", &M::forgedDelegateLeaf, {&M::ca}, &M::ca, {}, Skipped(), OcspFails(), Rejected(noCrl),
       OcspFails()},
      {"ServerCertificateAsOcspSigner", &M::serverSignedLeaf, {&M::ca}, &M::ca, {}, Skipped(), OcspFails(),
       Rejected(noCrl), OcspFails()},
      // The delegate's own CRL (in the cache) revokes it; the leaf's is
      // missing.
      {"RevokedOcspDelegate", &M::revokedDelegateLeaf, {&M::ca}, &M::ca, {&M::delegateCrl}, Skipped(), OcspFails(),
       Rejected(Incomplete(0, "different CRL scope", 44)), OcspFails()},
      // The forger's own CA (ca's name) and responder.
      Always("ForgerCaWithOwnResponderCaAnchor", &M::forgerLeaf, {&M::forgerCa}, &M::ca, {},
             Rejected(Error(1, "self-signed certificate in certificate chain", 19))),
      Always("ForgerCaWithOwnResponderRootAnchor", &M::forgerLeaf, {&M::forgerCa, &M::ca}, &M::root, {&M::rootCrl},
             Rejected(Error(1, "self-signed certificate in certificate chain", 19))),
      // A distribution point with a new CRL of the root's at every request,
      // none of which covers the leaf. Below ca as anchor the root is unknown
      // and the first CRL is refused, which ends the run; below the root each
      // is admitted and the attempts end. Only OCSP may settle the leaf.
      {"EndlessNewCrlsRevokedLeaf", &M::rotatingRevokedLeaf, {&M::ca}, &M::ca, {}, Skipped(), OcspSaysRevoked(),
       Rejected(refusedRootCrlUnknownIssuer), OcspSaysRevoked()},
      {"EndlessNewCrlsGoodLeaf", &M::rotatingGoodLeaf, {&M::ca}, &M::ca, {}, Skipped(), ByOcsp(),
       Rejected(refusedRootCrlUnknownIssuer), ByOcsp()},
      {"EndlessNewCrlsRevokedLeafRootAnchor", &M::rotatingRevokedLeaf, {&M::ca}, &M::root, {&M::rootCrl}, Skipped(),
       OcspSaysRevoked(), Rejected("Path validation stopped after 10 attempts"), OcspSaysRevoked()},
      {"EndlessNewCrlsGoodLeafRootAnchor", &M::rotatingGoodLeaf, {&M::ca}, &M::root, {&M::rootCrl}, Skipped(),
       ByOcsp(), Rejected("Path validation stopped after 10 attempts"), ByOcsp()},
      // CRLs downloaded from the distribution point instead of cached.
      {"DownloadedGenuineCrlRevoked", &M::servedRevokedLeaf, {&M::ca}, &M::ca, {}, Skipped(), OcspSaysRevoked(),
       Rejected(leafRevoked), Rejected(leafRevoked)},
      {"DownloadedGenuineCrlGood", &M::servedGoodLeaf, {&M::ca}, &M::ca, {}, Skipped(), ByOcsp(), ByCrls(), ByCrls()},
      {"DownloadedForgedCrl", &M::servedForgedLeaf, {&M::ca}, &M::ca, {}, Skipped(), OcspSaysRevoked(),
       Rejected(refusedCaCrl), After(refusedCaCrl, OcspSaysRevoked())},
      // Downloaded, an expired CRL stops the run (the cache does not load
      // one, see ExpiredCrlOfTheCaAnchor).
      {"DownloadedExpiredCrl", &M::servedExpiredLeaf, {&M::ca}, &M::ca, {}, Skipped(), OcspSaysRevoked(),
       Rejected(Error(0, "CRL has expired", 12)), Rejected(Error(0, "CRL has expired", 12))},
      {"DownloadedIndirectCrlGenuine", &M::indirectRevokedLeaf, {&M::ca, &M::signer}, &M::root, {&M::rootCrl},
       Skipped(), OcspSaysRevoked(), Rejected(leafRevoked), Rejected(leafRevoked)},
      {"DownloadedIndirectCrlWithoutCrlSign", &M::noCrlSignLeaf, {&M::ca, &M::noCrlSignSigner}, &M::root,
       {&M::rootCrl}, Skipped(), OcspSaysRevoked(),
       Rejected(Refused("CN=Example Signer Without cRLSign, O=Example, C=US")), OcspSaysRevoked()},
      {"DownloadedIndirectCrlForgedSigner", &M::forgedSignerLeaf, {&M::ca, &M::forgedSigner}, &M::root, {&M::rootCrl},
       Skipped(), OcspSaysRevoked(), Rejected(Refused("CN=Example Forged Signer, O=Example, C=US")),
       OcspSaysRevoked()},
      {"DownloadedIndirectCrlRevokedSigner", &M::revokedSignerLeaf, {&M::ca, &M::revokedSigner}, &M::root,
       {&M::rootCrl}, Skipped(), OcspSaysRevoked(), Rejected(crlPath), OcspSaysRevoked()},
      // Look-alikes of ca: the forger's certificate in ca's name verifies the
      // forged CRL but has no path to the root, and ca refutes the CRL.
      {"LookAlikeIssuerSentWithCachedForgedCrl", &M::revoked, {&M::ca, &M::lookAlikeCa}, &M::root,
       {&M::rootCrl, &M::forgedCaCrl}, Skipped(), OcspSaysRevoked(), After(discardedCaCrl, Rejected(noCrl)),
       After(discardedCaCrl, OcspSaysRevoked())},
      {"LookAlikeIssuerSentWithDownloadedForgedCrl", &M::servedForgedLeaf, {&M::ca, &M::lookAlikeCa}, &M::root,
       {&M::rootCrl}, Skipped(), OcspSaysRevoked(), Rejected(refusedCaCrl), After(refusedCaCrl, OcspSaysRevoked())},
      Always("LookAlikeIssuerInsteadOfTheCa", &M::revoked, {&M::lookAlikeCa}, &M::root, {&M::rootCrl, &M::forgedCaCrl},
             Rejected("Path building incomplete at depth 0: unable to get local issuer certificate (20)")),
      // The forged CRL's issuer comes from the leaf's caIssuers URL.
      {"ForgedCrlIssuerKnownOnlyAfterAiaDownload", &M::aiaServedForgedLeaf, {}, &M::root, {&M::rootCrl}, Skipped(),
       OcspSaysRevoked(), Rejected(refusedCaCrl), After(refusedCaCrl, OcspSaysRevoked())},
      {"CachedForgedCrlIssuerKnownOnlyAfterAiaDownload", &M::aiaServedForgedLeaf, {}, &M::root,
       {&M::rootCrl, &M::forgedCaCrl}, Skipped(), OcspSaysRevoked(), After(discardedCaCrl, Rejected(refusedCaCrl)),
       After(discardedCaCrl, After(refusedCaCrl, OcspSaysRevoked()))},
      // ca's genuine CRL for another distribution point does not cover the leaf.
      {"CaCrlOfAnotherScope", &M::revoked, {&M::ca}, &M::root, {&M::rootCrl, &M::delegateCrl}, Skipped(),
       OcspSaysRevoked(), Rejected(Incomplete(0, "different CRL scope", 44)), OcspSaysRevoked()},
      // A revoked CA's own CRL is signed by a certified key, yet the root's
      // CRL that revokes the CA is missing: nothing may pass.
      {"RevokedCaWithItsOwnCrlRootCrlMissing", &M::revokedCaLeaf, {&M::revokedCa}, &M::root, {&M::revokedCaCrl},
       Skipped(), OcspSaysRevoked(), Rejected(Incomplete(1, "unable to get certificate CRL", 3)), OcspSaysRevoked()},
      // An end entity in ca's name with the forger's key signs a CRL for ca
      // that revokes nothing; ca's own CRL is missing.
      {"NamesakeEndEntityOfTheCaSignsItsCrl", &M::revoked, {&M::ca, &M::namesakeByCa}, &M::root,
       {&M::rootCrl, &M::namesakeByCaCrl}, Skipped(), OcspSaysRevoked(), Rejected(noCrl), OcspSaysRevoked()},
      {"NamesakeEndEntityOfASiblingSignsTheCaCrl", &M::revoked, {&M::ca, &M::namesakeBySibling, &M::pathLenCa},
       &M::root, {&M::rootCrl, &M::pathLenCaCrl, &M::namesakeBySiblingCrl}, Skipped(), OcspSaysRevoked(),
       Rejected(noCrl), OcspSaysRevoked()},
      // The same CRL downloaded from the leaf's distribution point.
      {"NamesakeEndEntitySignsTheDownloadedCaCrl", &M::servedNamesakeLeaf, {&M::ca, &M::namesakeByCa}, &M::root,
       {&M::rootCrl}, Skipped(), OcspSaysRevoked(), Rejected(noCrl), OcspSaysRevoked()},
      // An issuer URL with a new impostor of ca at every request: none has
      // the key that signed the leaf, so the first is dropped and no further
      // attempt starts.
      Always("EndlessNewIssuers", &M::endlessIssuersLeaf, {}, &M::root, {&M::rootCrl, &M::caCrl},
             Rejected("Dropping downloaded certificate, its key does not verify the certificate that named it: "
                      "CN=Example Issuing CA, O=Example, C=US")),
  };
  return rows;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class AttackFixture : public EngineTest {
 protected:
  static void SetUpTestSuite() { material_ = std::make_unique<AttackMaterial>(); }
  static void TearDownTestSuite() { material_.reset(); }

  // Drops the engine and empties the settings folder (trust store and
  // caches).
  void StartOver() {
    pki_.reset();
    FileCaches::ClearMemo();
    log_.Clear();
    for (const auto& entry : std::filesystem::directory_iterator(settings_.path())) {
      std::filesystem::remove_all(entry.path());
    }
  }

  // An engine with `anchor` and `cached` in the CRL cache, under the
  // switches.
  void StartWith(TestCert M::*anchor, const std::vector<TestCrl M::*>& cached, bool crls, bool ocsp) {
    const M& m = *material_;
    AddAnchor(m.*anchor);
    int index = 0;
    for (TestCrl M::*crl : cached) CacheCrl(m.*crl, "cached-" + std::to_string(index++));
    SessionSpec recipe;
    recipe.useCrls = crls ? 1 : 0;
    recipe.useOcsp = ocsp ? 1 : 0;
    Start(recipe);
  }

  void ExpectVerify(TestCert M::*leaf, const std::vector<TestCert M::*>& sent, const Expect& expected) {
    const M& m = *material_;
    std::vector<TestCert> extra;
    for (TestCert M::*cert : sent) extra.push_back(m.*cert);
    EXPECT_EQ(Verify(m.*leaf, extra), expected.result) << log_.Dump();
    EXPECT_TRUE(LogsInOrder(expected.lines));
    for (const char* verdict : {kSkipped, kByCrls, kByOcsp}) {
      EXPECT_EQ(log_.Has(verdict), expected.verdict == verdict) << verdict;
    }
  }

  static inline std::unique_ptr<AttackMaterial> material_;
};

class AttackTableTest : public AttackFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(AttackTableTest, OnlyTheSoundAnswer) {
  const Row& row = GetParam();
  const struct {
    bool crls, ocsp;
    const Expect* expect;
    const char* name;
  } cells[] = {{false, false, &row.off, "CRLs off, OCSP off"},
               {false, true, &row.ocspOnly, "CRLs off, OCSP on"},
               {true, false, &row.crlsOnly, "CRLs on, OCSP off"},
               {true, true, &row.both, "CRLs on, OCSP on"}};
  for (const auto& cell : cells) {
    SCOPED_TRACE(cell.name);
    StartOver();
    StartWith(row.anchor, row.cached, cell.crls, cell.ocsp);
    ExpectVerify(row.leaf, row.extra, *cell.expect);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AttackTableTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The OCSP stage sets the OCSP-helper purpose and clears the CRL flags on
// the store that the engine keeps for its next validation: the next
// validation on the same engine must again check the purpose and the CRLs.
TEST_F(AttackFixture, OcspStageLeavesNoLaxStoreBehind) {
  StartWith(&M::root, {&M::rootCrl, &M::caCrl}, true, true);
  // ncCa's CRL is missing: OCSP settles this one.
  ExpectVerify(&M::ncLeafOk, {&M::ncCa}, ByOcsp());
  log_.Clear();
  ExpectVerify(&M::revoked, {&M::ca}, Rejected(Error(0, "certificate revoked", 23)));
  log_.Clear();
  ExpectVerify(&M::clientOnlyLeaf, {&M::ca}, Rejected(Error(0, "unsuitable certificate purpose", 26)));
  log_.Clear();
  ExpectVerify(&M::good, {&M::ca}, ByCrls());
}

// The forger's look-alike of ca in the certificate cache, with the forged
// CRL in the CRL cache: the CRL is discarded and the revoked leaf stays
// revoked by OCSP, or unsettled without it.
TEST_F(AttackFixture, LookAlikeIssuerInTheCertificateCache) {
  for (const bool ocsp : {false, true}) {
    SCOPED_TRACE(ocsp ? "OCSP on" : "OCSP off");
    StartOver();
    CacheCert(material_->lookAlikeCa, "look-alike");
    StartWith(&M::root, {&M::rootCrl, &M::forgedCaCrl}, true, ocsp);
    const Expect revokedOrUnsettled =
        ocsp ? OcspSaysRevoked() : Rejected(Incomplete(0, "unable to get certificate CRL", 3));
    ExpectVerify(&M::revoked, {&M::ca},
                 After("Certificate file cache loaded with 1 certificates",
                       After(kDiscardedForgedCaCrl, revokedOrUnsettled)));
  }
}

// Hundreds of forged CRLs in ca's name in the cache: each is discarded and
// its file deleted, and the genuine leaf is still settled by OCSP.
TEST_F(AttackFixture, ManyForgedCachedCrls) {
  const M& m = *material_;
  AddAnchor(m.root);
  CacheCrl(m.rootCrl, "root");
  for (size_t i = 0; i < m.manyForgedCaCrls.size(); ++i) CacheCrl(m.manyForgedCaCrls[i], "forged-" + std::to_string(i));
  SessionSpec recipe;
  recipe.useCrls = 1;
  recipe.useOcsp = 1;
  Start(recipe);
  ExpectVerify(&M::good, {&M::ca}, After("Crl file cache loaded with 201 crls", ByOcsp()));
  EXPECT_EQ(log_.Count(kDiscardedForgedCaCrl), m.manyForgedCaCrls.size());
  // Only the root's CRL is left on disk.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(settings_.File("cache/crls"))) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace pki::test
