// What a path is checked for beyond its signatures and dates: the use the
// caller asks for along the whole path, the self-signature of a certificate
// that is its own trust anchor, and which CRLs may decide a certificate.
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "pki/validation/file_caches.h"
#include "tests/system_store/system_store_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::KeyType;
using pki_test::TestCert;

constexpr uint32_t kServer = 1, kClient = 2;

// One row: the purpose asked for, the usages of the intermediate and of the
// leaf, the leaf's key, and what the path check and PKI_PurposeCheck say.
struct PurposeRow {
  const char* name;
  uint32_t purpose;
  std::vector<int> intermediateEku;  // empty: none
  std::vector<int> leafEku;          // empty: none
  std::optional<uint32_t> leafKu;    // nullopt: none
  KeyType leafKey;
  uint32_t path;    // Verify
  uint32_t usable;  // PurposeCheck with the same purpose
};

class PathPurposeTest : public EngineTest, public ::testing::WithParamInterface<PurposeRow> {};

TEST_P(PathPurposeTest, WholePathIsCheckedForTheUseAskedFor) {
  const PurposeRow& row = GetParam();
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Purpose Root"));
  CertSpec interSpec = CertSpec::Ca("/O=Example/CN=Purpose Intermediate");
  interSpec.extKeyUsage = row.intermediateEku;
  const TestCert intermediate = builder_.Issue(root, interSpec);
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=purpose.example");
  leafSpec.extKeyUsage = row.leafEku;
  leafSpec.keyUsage = row.leafKu;
  leafSpec.keyType = row.leafKey;
  const TestCert leaf = builder_.Issue(intermediate, leafSpec);
  AddAnchor(root);
  Start();
  ASSERT_EQ(pki_->SetVerifyPurpose(row.purpose), 1u);
  EXPECT_EQ(Verify(leaf, {intermediate}), row.path) << log_.Dump();
  const pki_test::Der der = leaf.ToDer();
  EXPECT_EQ(pki_->PurposeCheck(row.purpose, der.data(), static_cast<uint32_t>(der.size())), row.usable);
}

constexpr int kServerAuth = NID_server_auth, kClientAuth = NID_client_auth;
constexpr uint32_t kDs = KU_DIGITAL_SIGNATURE, kKe = KU_KEY_ENCIPHERMENT, kKa = KU_KEY_AGREEMENT;

INSTANTIATE_TEST_SUITE_P(
    Purposes, PathPurposeTest,
    ::testing::Values(
        // Extended key usage of the leaf.
        PurposeRow{"ServerLeafForServer", kServer, {}, {kServerAuth}, kDs, KeyType::kEcP256, 1, 1},
        PurposeRow{"ClientLeafForServer", kServer, {}, {kClientAuth}, kDs, KeyType::kEcP256, 5, 0},
        PurposeRow{"ClientLeafForClient", kClient, {}, {kClientAuth}, kDs, KeyType::kEcP256, 1, 1},
        PurposeRow{"ServerLeafForClient", kClient, {}, {kServerAuth}, kDs, KeyType::kEcP256, 5, 0},
        // Extended key usage of the intermediate binds the leaf below it.
        PurposeRow{"ServerIntermediateForClient",
                   kClient,
                   {kServerAuth},
                   {kServerAuth, kClientAuth},
                   kDs,
                   KeyType::kEcP256,
                   5,
                   1},
        PurposeRow{"ClientIntermediateForClient",
                   kClient,
                   {kClientAuth},
                   {kServerAuth, kClientAuth},
                   kDs,
                   KeyType::kRsa2048,
                   1,
                   1},
        PurposeRow{"ClientIntermediateForServer",
                   kServer,
                   {kClientAuth},
                   {kServerAuth, kClientAuth},
                   kDs,
                   KeyType::kEcP256,
                   5,
                   1},
        PurposeRow{"ServerIntermediateForServer", kServer, {kServerAuth}, {kServerAuth}, kDs, KeyType::kRsa2048, 1, 1},
        // Key usage of the leaf, as OpenSSL's TLS purposes read it.
        PurposeRow{"RsaKeyEnciphermentOnlyForServer", kServer, {}, {kServerAuth}, kKe, KeyType::kRsa2048, 1, 1},
        PurposeRow{"EcKeyEnciphermentOnlyForServer", kServer, {}, {kServerAuth}, kKe, KeyType::kEcP256, 1, 1},
        PurposeRow{"RsaDigitalSignatureOnlyForServer", kServer, {}, {kServerAuth}, kDs, KeyType::kRsa2048, 1, 1},
        PurposeRow{"EcKeyAgreementOnlyForServer", kServer, {}, {kServerAuth}, kKa, KeyType::kEcP256, 1, 1},
        PurposeRow{"CertSignOnlyForServer", kServer, {}, {kServerAuth}, KU_KEY_CERT_SIGN, KeyType::kEcP256, 5, 0},
        PurposeRow{"RsaKeyEnciphermentOnlyForClient", kClient, {}, {kClientAuth}, kKe, KeyType::kRsa2048, 5, 0},
        PurposeRow{"EcKeyAgreementOnlyForClient", kClient, {}, {kClientAuth}, kKa, KeyType::kEcP256, 1, 1},
        PurposeRow{
            "NonRepudiationOnlyForClient", kClient, {}, {kClientAuth}, KU_NON_REPUDIATION, KeyType::kEcP256, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, VerifyPurposeStaysUntilChangedAndRefusesUnknownIds) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Purpose Root"));
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=client.example");
  leafSpec.extKeyUsage = {NID_client_auth};
  const TestCert leaf = builder_.Issue(root, leafSpec);
  AddAnchor(root);
  Start();
  EXPECT_EQ(Verify(leaf), 5u) << "server use is the default";
  ASSERT_EQ(pki_->SetVerifyPurpose(kClient), 1u);
  EXPECT_TRUE(log_.Has("PKI_SetVerifyPurpose: paths are checked for TLS client use"));
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_EQ(pki_->SetVerifyPurpose(7), 34u);
  EXPECT_TRUE(log_.Has("PKI_SetVerifyPurpose: unknown purpose 7"));
  // A new session keeps the purpose; the store it reuses gets it again.
  Start();
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  ASSERT_EQ(pki_->SetVerifyPurpose(3), 1u);
  EXPECT_EQ(Verify(leaf), 5u);
}

// The certificate with the last byte of its signature changed: it still
// decodes, and its key no longer verifies it.
TestCert WithBrokenSignature(const TestCert& cert) {
  pki_test::Der der = cert.ToDer();
  der.back() ^= 0x01;
  const unsigned char* cursor = der.data();
  std::shared_ptr<X509> parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free);
  if (parsed == nullptr) throw std::runtime_error("the changed certificate does not decode");
  return TestCert(parsed, cert.sharedKey());
}

enum class AnchorStore { kOwn, kAlternate, kSystem };

struct SelfIssuedRow {
  const char* name;
  AnchorStore store;
  bool crls;
  bool forged;
};

class SelfIssuedAnchorTest : public SystemStoreTest, public ::testing::WithParamInterface<SelfIssuedRow> {};

// A self-issued end entity trusted as it is: only the one its own key
// signed validates, from whichever store it is trusted in.
TEST_P(SelfIssuedAnchorTest, OwnSignatureIsChecked) {
  const SelfIssuedRow& row = GetParam();
  CertSpec spec = CertSpec::Leaf("/O=Example/CN=self.example");
  const TestCert genuine = builder_.Root(spec);
  const TestCert leaf = row.forged ? WithBrokenSignature(genuine) : genuine;
  ASSERT_EQ(X509_verify(leaf.x509(), leaf.key()), row.forged ? 0 : 1);
  Prepare();
  StoreManager* manager = GetStoreManager().get();
  ASSERT_NE(manager, nullptr);
  const pki_test::Der der = leaf.ToDer();
  switch (row.store) {
    case AnchorStore::kOwn:
      AddAnchor(leaf);
      break;
    case AnchorStore::kAlternate: {
      auto alternate = std::make_unique<AltProvider>(nullptr, manager->OwnStore());
      alternate->SetAddFlags(0x204);
      alternate->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
      manager->SetAlternateStore(std::move(alternate));
      break;
    }
    case AnchorStore::kSystem:
      WriteBundle({leaf});
      break;
  }
  SessionSpec recipe;
  recipe.useCrls = row.crls ? 1 : 0;
  recipe.config = std::string("SslUseSystemTrusts = ") + (row.store == AnchorStore::kSystem ? "1" : "0") + "\n";
  Start(recipe);
  EXPECT_EQ(Verify(leaf), row.forged ? 5u : 1u) << log_.Dump();
  if (row.forged) {
    EXPECT_TRUE(log_.Has("Certificate validation error at depth 0: certificate signature failure (7)")) << log_.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Anchors, SelfIssuedAnchorTest,
                         ::testing::Values(SelfIssuedRow{"GenuineOwn", AnchorStore::kOwn, false, false},
                                           SelfIssuedRow{"GenuineOwnCrls", AnchorStore::kOwn, true, false},
                                           SelfIssuedRow{"GenuineAlternate", AnchorStore::kAlternate, false, false},
                                           SelfIssuedRow{"GenuineSystemCrls", AnchorStore::kSystem, true, false},
                                           SelfIssuedRow{"ForgedOwn", AnchorStore::kOwn, false, true},
                                           SelfIssuedRow{"ForgedOwnCrls", AnchorStore::kOwn, true, true},
                                           SelfIssuedRow{"ForgedAlternate", AnchorStore::kAlternate, false, true},
                                           SelfIssuedRow{"ForgedAlternateCrls", AnchorStore::kAlternate, true, true},
                                           SelfIssuedRow{"ForgedSystem", AnchorStore::kSystem, false, true},
                                           SelfIssuedRow{"ForgedSystemCrls", AnchorStore::kSystem, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which CRL lists the certificate under test, and how.
enum class Lister {
  kCa,        // the leaf's issuer
  kRoot,      // the issuer of the leaf's issuer (the CA is listed)
  kIndirect,  // another CA, as an indirect CRL naming the leaf's issuer
};

struct ScopeRow {
  const char* name;
  Lister lister;
  pki_test::IdpSpec idp;
  bool hasIdp;
  bool delta;              // the listing CRL is a delta of the complete CRL
  bool leafNamesIndirect;  // the leaf's distribution point names the other CA as cRLIssuer
  bool inStore;            // the CRLs lie in the system store's CA/ folder instead of the cache
  uint32_t expected;
};

// An issuing distribution point: the restrictions in `flags`, and the
// point's name when `point` is given.
enum ScopeFlag : unsigned { kOnlyUser = 1, kOnlyCa = 2, kOnlyAttributes = 4, kIndirect = 8, kKeyCompromiseOnly = 16 };
pki_test::IdpSpec Idp(unsigned flags, const char* point = nullptr) {
  pki_test::IdpSpec idp;
  if (point != nullptr) idp.fullName = {pki_test::GeneralName::Uri(point)};
  idp.onlyUserCerts = (flags & kOnlyUser) != 0;
  idp.onlyCaCerts = (flags & kOnlyCa) != 0;
  idp.onlyAttributeCerts = (flags & kOnlyAttributes) != 0;
  idp.indirectCrl = (flags & kIndirect) != 0;
  if ((flags & kKeyCompromiseOnly) != 0) idp.onlySomeReasons = std::vector<int>{1};
  return idp;
}

constexpr char kLeafPoint[] = "http://127.0.0.1:9/scope-ca.crl";
constexpr char kOtherPoint[] = "http://127.0.0.1:9/other.crl";

class CrlScopeTest : public SystemStoreTest, public ::testing::WithParamInterface<ScopeRow> {};

// Every CRL is genuine and verified, and each row's second CRL lists the
// certificate: only where that CRL's scope covers the certificate may it
// revoke it. The complete CRLs the path needs list nothing.
TEST_P(CrlScopeTest, OnlyCrlsInScopeDecide) {
  const ScopeRow& row = GetParam();
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Scope Root"));
  const TestCert ca = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Scope CA"));
  const TestCert other = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Scope Indirect CA"));
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=scope.example");
  pki_test::DistPoint point;
  point.fullName = {pki_test::GeneralName::Uri(kLeafPoint)};
  if (row.leafNamesIndirect) point.crlIssuer = {pki_test::GeneralName::Directory("/O=Example/CN=Scope Indirect CA")};
  leafSpec.crlDistributionPoints = {point};
  const TestCert leaf = builder_.Issue(ca, leafSpec);

  pki_test::CrlSpec plain;
  const pki_test::TestCrl rootCrl = builder_.IssueCrl(root, plain);
  const pki_test::TestCrl caCrl = builder_.IssueCrl(ca, plain);

  pki_test::CrlSpec listing;
  listing.crlNumber = 2;
  if (row.hasIdp) listing.issuingDistributionPoint = row.idp;
  if (row.delta) listing.deltaBase = 1;
  const TestCert* signer = &ca;
  switch (row.lister) {
    case Lister::kCa:
      listing.revoked = {pki_test::RevokedSerial(leaf.SerialHex(), pki_test::Now() - pki_test::kHour,
                                                 row.idp.onlySomeReasons ? CRL_REASON_KEY_COMPROMISE : -1)};
      break;
    case Lister::kRoot:
      listing.revoked = {pki_test::RevokedSerial(ca.SerialHex())};
      signer = &root;
      break;
    case Lister::kIndirect: {
      pki_test::RevokedSerial entry(leaf.SerialHex());
      entry.certificateIssuer = {pki_test::GeneralName::Directory("/O=Example/CN=Scope CA")};
      listing.revoked = {entry};
      signer = &other;
      break;
    }
  }
  const pki_test::TestCrl listingCrl = builder_.IssueCrl(*signer, listing);
  const pki_test::TestCrl otherCrl = builder_.IssueCrl(other, plain);

  AddAnchor(root);
  const std::vector<std::pair<std::string, pki_test::TestCrl>> crls = {
      {"root", rootCrl}, {"ca", caCrl}, {"other", otherCrl}, {"listing", listingCrl}};
  for (const auto& [name, crl] : crls) {
    if (row.inStore) {
      crl.WritePem(Folder("CA") + "/" + name + ".crl");
    } else {
      CacheCrl(crl, name);
    }
  }
  SessionSpec recipe;
  recipe.useCrls = 1;
  recipe.config = row.inStore ? "SslUseSystemTrusts = 1\n" : "SslUseSystemTrusts = 0\n";
  Start(recipe);
  EXPECT_EQ(Verify(leaf, {ca, other}), row.expected) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, CrlScopeTest,
    ::testing::Values(
        // In scope: the listing revokes.
        ScopeRow{"NoIssuingPoint", Lister::kCa, {}, false, false, false, false, 5},
        ScopeRow{"SamePointName", Lister::kCa, Idp(0, kLeafPoint), true, false, false, false, 5},
        ScopeRow{"OnlyUserForLeaf", Lister::kCa, Idp(kOnlyUser), true, false, false, false, 5},
        ScopeRow{"OnlyCaForCa", Lister::kRoot, Idp(kOnlyCa), true, false, false, false, 5},
        ScopeRow{"SomeReasonsListed", Lister::kCa, Idp(kKeyCompromiseOnly), true, false, false, false, 5},
        ScopeRow{"IndirectNamedByLeaf", Lister::kIndirect, Idp(kIndirect), true, false, true, false, 5},
        ScopeRow{"IndirectNamedByLeafInStore", Lister::kIndirect, Idp(kIndirect), true, false, true, true, 5},
        // Out of scope: the listing says nothing, the path is valid.
        ScopeRow{"OnlyCaForLeaf", Lister::kCa, Idp(kOnlyCa), true, false, false, false, 1},
        ScopeRow{"OnlyCaForLeafInStore", Lister::kCa, Idp(kOnlyCa), true, false, false, true, 1},
        ScopeRow{"OnlyUserForCa", Lister::kRoot, Idp(kOnlyUser), true, false, false, false, 1},
        ScopeRow{"OnlyAttributes", Lister::kCa, Idp(kOnlyAttributes), true, false, false, false, 1},
        ScopeRow{"OtherPointName", Lister::kCa, Idp(0, kOtherPoint), true, false, false, false, 1},
        ScopeRow{"OtherPointNameDelta", Lister::kCa, Idp(0, kOtherPoint), true, true, false, false, 1},
        ScopeRow{"OnlyCaDeltaForLeaf", Lister::kCa, Idp(kOnlyCa), true, true, false, false, 1},
        ScopeRow{"IndirectNotNamedByLeaf", Lister::kIndirect, Idp(kIndirect), true, false, false, false, 1},
        ScopeRow{"IndirectNotNamedByLeafInStore", Lister::kIndirect, Idp(kIndirect), true, false, false, true, 1},
        ScopeRow{"IndirectMarkMissing", Lister::kIndirect, {}, false, false, true, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pki::test
