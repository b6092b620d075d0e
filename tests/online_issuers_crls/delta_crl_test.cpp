// Delta CRLs: a complete CRL names where its deltas are published
// (freshestCRL); a delta at hand changes the verdict (a revocation since the
// complete CRL, a certificate taken off hold); deltas are fetched over HTTP
// and LDAP, cached beside the complete CRL under a name of their own, and a
// delta that is based on a newer CRL than the complete one held is not used
// until that complete CRL has been fetched again. Forged, foreign, stale and
// oversized deltas must not lift a hold.
#include <openssl/x509v3.h>

#include "tests/online_issuers_crls/online_fixture.h"

namespace pki::test {
namespace {

using pki_test::CrlSpec;
using pki_test::DistPoint;
using pki_test::GeneralName;
using pki_test::RevokedSerial;
using pki_test::TestCert;
using pki_test::TestCrl;

constexpr const char* kRevoked = "Certificate validation error at depth 0: certificate revoked (23)";
constexpr const char* kDeltaRetry = "Downloaded new delta crls.  Try to build and validate path again.";

class DeltaCrlTest : public OnlineTest {
 protected:
  SessionSpec Crls(const std::string& config = "") {
    SessionSpec recipe;
    recipe.useCrls = 1;
    recipe.config = config;
    return recipe;
  }

  // The intermediate's complete CRL number `number`, naming `deltaPoints` as
  // where its deltas are.
  TestCrl Complete(const std::vector<RevokedSerial>& revoked, long number, const std::vector<DistPoint>& deltaPoints,
                   const TestCert* signer = nullptr) {
    CrlSpec recipe;
    recipe.revoked = revoked;
    recipe.crlNumber = number;
    recipe.freshestCrl = deltaPoints;
    return builder_.IssueCrl(signer != nullptr ? *signer : intermediate_, recipe);
  }
  TestCrl Delta(const std::vector<RevokedSerial>& revoked, long base, long number, const TestCert* signer = nullptr) {
    CrlSpec recipe;
    recipe.revoked = revoked;
    recipe.crlNumber = number;
    recipe.deltaBase = base;
    return builder_.IssueCrl(signer != nullptr ? *signer : intermediate_, recipe);
  }
  static RevokedSerial Hold(const TestCert& cert) {
    return RevokedSerial(cert.SerialHex(), pki_test::Now() - 2 * pki_test::kHour, CRL_REASON_CERTIFICATE_HOLD);
  }
  static RevokedSerial OffHold(const TestCert& cert) {
    return RevokedSerial(cert.SerialHex(), pki_test::Now() - pki_test::kHour, CRL_REASON_REMOVE_FROM_CRL);
  }
  std::string DeltaUrl() const { return http_.BaseUrl() + "/file/delta.crl"; }
  std::string CompleteUrl() const { return http_.BaseUrl() + "/file/complete.crl"; }

  HttpTestServer http_;
};

// The wrong "valid" this closes: the leaf is revoked only in the delta
// held in the cache.
TEST_F(DeltaCrlTest, RevokedOnlyInACachedDeltaIsRejected) {
  const TestCert leaf = Leaf({}, {});
  CacheCrl(Complete({}, 1, {UriPoint(DeltaUrl())}), "complete");
  CacheCrl(Delta({{leaf.SerialHex()}}, 1, 2), "delta");
  AddAnchor(intermediate_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Crl file cache loaded with 2 crls")) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"GetAllCrls: Found valid delta crl in memory cache issued by " + Subject(intermediate_),
                           kRevoked}));
  EXPECT_EQ(http_.Requests().size(), 0u);

  // Without the delta the same complete CRL lets the leaf pass.
  std::filesystem::remove(CrlCacheDir() + "/delta.crl");
  Restart(Crls());
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
}

// The complete CRL puts the leaf on hold; the delta on the HTTP server takes
// it off. The delta is fetched once, cached under its own name beside the
// complete CRL, and a new engine finds it there.
TEST_F(DeltaCrlTest, DeltaFetchedOverHttpTakesTheLeafOffHold) {
  const TestCert leaf = Leaf({}, {UriPoint(CompleteUrl())});
  const TestCrl complete = Complete({Hold(leaf)}, 1, {UriPoint(DeltaUrl())});
  const TestCrl delta = Delta({OffHold(leaf)}, 1, 2);
  http_.Put("complete.crl", complete.ToDer());
  http_.Put("delta.crl", delta.ToDer());
  AddAnchor(intermediate_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  // The hold is not logged as an error: the delta was looked for first.
  EXPECT_FALSE(log_.Has(kRevoked));
  EXPECT_TRUE(LogsInOrder({"LookupCrl: URL in CRL DP: " + CompleteUrl(), "Obtained 1 new crl(s)",
                           "GetAllCrls: A valid delta crl from " + Subject(intermediate_) +
                               " not found in memory cache, do delta crl lookup",
                           "LookupCrl: Number of Freshest CRL DPs: 1", "LookupCrl: URL in Freshest CRL DP: " + DeltaUrl(),
                           "  Received CRL: " + Subject(intermediate_), "Obtained 1 new crl(s)", kDeltaRetry,
                           "Certificate path built", "Certificate path validated using CRLs"}));
  EXPECT_EQ(Asked(http_, "/file/delta.crl"), 1u);

  std::vector<std::string> expected = {CacheName(complete), CacheName(delta)};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(Files(CrlCacheDir()), expected);
  EXPECT_NE(CacheName(delta).find("_delta_"), std::string::npos);
  EXPECT_EQ(ReadText(CrlCacheDir() + "/" + CacheName(delta)), delta.ToPem());

  Restart(Crls());
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Crl file cache loaded with 2 crls")) << log_.Dump();
  EXPECT_EQ(http_.Requests().size(), 2u);
}

// The certificate itself names where the deltas are; the leaf is revoked in
// the fetched delta.
TEST_F(DeltaCrlTest, FreshestPointOfTheCertificateIsUsed) {
  pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=host.example");
  recipe.freshestCrl = {UriPoint(DeltaUrl())};
  const TestCert leaf = builder_.Issue(intermediate_, recipe);
  CacheCrl(Complete({}, 1, {}), "complete");
  http_.Put("delta.crl", Delta({{leaf.SerialHex()}}, 1, 2).ToDer());
  AddAnchor(intermediate_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"LookupCrl: URL in Freshest CRL DP: " + DeltaUrl(),
                           "Obtained 1 new crl(s)", kDeltaRetry, kRevoked}))
      << log_.Dump();
}

TEST_F(DeltaCrlTest, DeltaFetchedFromLdapDeltaRevocationList) {
  const TestCert leaf = Leaf({}, {});
  DistPoint point;
  point.fullName = {GeneralName::Directory("/O=Example/CN=Intermediate")};
  const TestCrl complete = Complete({}, 1, {point});
  const TestCrl delta = Delta({{leaf.SerialHex()}}, 1, 2);
  SlapdServer ldap("dn: cn=Intermediate,o=Example\nobjectClass: organizationalRole\nobjectClass: pkiCA\n"
                   "objectClass: deltaCRL\ncn: Intermediate\n"
                   "certificateRevocationList;binary:: " + Base64(Text(complete.ToDer())) + "\n" +
                   "deltaRevocationList;binary:: " + Base64(Text(delta.ToDer())) + "\n\n");
  CacheCrl(complete, "complete");
  AddAnchor(intermediate_);
  Start(Crls("LdapURLs = " + ldap.Url() + "\nLdapTimeout = 5\n"));
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"LookupCrl: Directory Name in Freshest CRL DP: CN=Intermediate,O=Example",
                           "LookupCrl: Send query to '" + ldap.Url() + "' for 'CN=Intermediate,O=Example'",
                           "Obtained 1 new crl(s)", kDeltaRetry, kRevoked}))
      << log_.Dump();
  EXPECT_TRUE(std::filesystem::exists(CrlCacheDir() + "/" + CacheName(delta)));
}

// The delta held updates complete CRL 2 while the cache holds number 1: it
// is not used, number 2 is fetched from the distribution point, and then the
// delta applies.
TEST_F(DeltaCrlTest, StaleDeltaMakesTheCompleteCrlBeFetchedAgain) {
  const TestCert leaf = Leaf({}, {UriPoint(CompleteUrl())});
  CacheCrl(Complete({}, 1, {UriPoint(DeltaUrl())}), "complete1");
  CacheCrl(Delta({{leaf.SerialHex()}}, 2, 3), "delta");
  http_.Put("complete.crl", Complete({}, 2, {UriPoint(DeltaUrl())}).ToDer());
  AddAnchor(intermediate_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"GetAllCrls: Delta crl issued by " + Subject(intermediate_) +
                               " is based on crl number 2, newer than the complete crl held (number 1); not used",
                           "GetAllCrls: Fetch the complete crl issued by " + Subject(intermediate_) + " again",
                           "LookupCrl: URL in CRL DP: " + CompleteUrl(), "Obtained 1 new crl(s)",
                           "GetAllCrls: Crl number 1 issued by " + Subject(intermediate_) +
                               " superseded by crl number 2",
                           kDeltaRetry, "GetAllCrls: Found valid delta crl in memory cache issued by " +
                                            Subject(intermediate_),
                           kRevoked}))
      << log_.Dump();
  EXPECT_EQ(Asked(http_, "/file/delta.crl"), 0u);
}

// With the newer complete CRL out of reach the stale delta is not applied
// to the older one, but the revocation it lists, verified, still counts.
TEST_F(DeltaCrlTest, StaleDeltaIsNotUsedAgainstAnOlderCompleteCrl) {
  const TestCert leaf = Leaf({}, {UriPoint(CompleteUrl())});
  const TestCert other = Leaf({}, {UriPoint(CompleteUrl())}, "other.example");
  CacheCrl(Complete({}, 1, {UriPoint(DeltaUrl())}), "complete1");
  CacheCrl(Delta({{leaf.SerialHex()}}, 2, 3), "delta");
  AddAnchor(intermediate_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_EQ(Asked(http_, "/file/complete.crl"), 1u);
  const std::string serial = std::to_string(std::stoull(leaf.SerialHex(), nullptr, 16));
  EXPECT_TRUE(LogsInOrder({"GetAllCrls: Fetch the complete crl issued by " + Subject(intermediate_) + " again",
                           "Certificate " + Subject(leaf) + " (serial " + serial +
                               ") is revoked by delta crl number 3 issued by " + Subject(intermediate_),
                           kRevoked}))
      << log_.Dump();
  // A certificate the delta does not list passes on the older complete CRL.
  EXPECT_EQ(Verify(other), 1u) << log_.Dump();
}

// An attacker who wants a held certificate back in service serves a delta
// that takes it off hold. Only the genuine delta may do that.
enum class Served { kGenuine, kOtherKey, kOtherIssuer, kNewerBase, kHuge };
struct ServedRow {
  const char* name;
  Served served;
  uint32_t expected;
};

class DeltaForgeryTest : public DeltaCrlTest, public ::testing::WithParamInterface<ServedRow> {};

TEST_P(DeltaForgeryTest, OnlyAGenuineDeltaLiftsAHold) {
  const ServedRow& row = GetParam();
  const TestCert other = builder_.Issue(root_, pki_test::CertSpec::Ca("/O=Example/CN=Other"));
  // Same name as the intermediate, another key.
  const TestCert impostor = builder_.Root(pki_test::CertSpec::Ca("/O=Example/CN=Intermediate"));
  const std::string deltaUrl =
      row.served == Served::kHuge ? http_.BaseUrl() + "/large-chunked/104857601" : DeltaUrl();
  const TestCert leaf = Leaf({}, {UriPoint(CompleteUrl())});
  const TestCrl complete = Complete({Hold(leaf)}, 1, {UriPoint(deltaUrl)});
  http_.Put("complete.crl", complete.ToDer());
  std::string line;
  switch (row.served) {
    case Served::kGenuine:
      http_.Put("delta.crl", Delta({OffHold(leaf)}, 1, 2).ToDer());
      line = "Certificate path validated using CRLs";
      break;
    case Served::kOtherKey:
      http_.Put("delta.crl", Delta({OffHold(leaf)}, 1, 2, &impostor).ToDer());
      line = "LookupCrl: Refusing crl issued by " + Subject(intermediate_) +
             ", its signature does not verify with a trusted certificate of its issuer";
      break;
    case Served::kOtherIssuer:
      http_.Put("delta.crl", Delta({OffHold(leaf)}, 1, 2, &other).ToDer());
      line = "  Received CRL: " + Subject(other);
      break;
    case Served::kNewerBase:
      http_.Put("delta.crl", Delta({OffHold(leaf)}, 5, 6).ToDer());
      line = "GetAllCrls: Fetch the complete crl issued by " + Subject(intermediate_) + " again";
      break;
    case Served::kHuge:
      line = "HTTP: ERROR: Response larger than 104857600 bytes, download stopped.";
      break;
  }
  CacheCrl(complete, "complete");
  AddAnchor(intermediate_);
  AddAnchor(other);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), row.expected) << log_.Dump();
  EXPECT_TRUE(log_.Has(line)) << log_.Dump();
  if (row.expected != 1) {
    EXPECT_TRUE(log_.Has(kRevoked)) << log_.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Deltas, DeltaForgeryTest,
                         ::testing::Values(ServedRow{"Genuine", Served::kGenuine, 1},
                                           ServedRow{"SignedByAnotherKey", Served::kOtherKey, 5},
                                           ServedRow{"AnotherIssuer", Served::kOtherIssuer, 5},
                                           ServedRow{"BasedOnANewerCompleteCrl", Served::kNewerBase, 5},
                                           ServedRow{"Huge", Served::kHuge, 5}),
                         [](const ::testing::TestParamInfo<ServedRow>& info) { return info.param.name; });

// The purge removes an expired delta and keeps the current CRLs.
TEST_F(DeltaCrlTest, PurgeRemovesExpiredDeltas) {
  const TestCert leaf = Leaf({}, {});
  const TestCrl complete = Complete({}, 3, {UriPoint(DeltaUrl())});
  const TestCrl current = Delta({{leaf.SerialHex()}}, 3, 4);
  CrlSpec expiredRecipe;
  expiredRecipe.crlNumber = 2;
  expiredRecipe.deltaBase = 1;
  expiredRecipe.lastUpdate = pki_test::Now() - 3 * pki_test::kDay;
  expiredRecipe.nextUpdate = pki_test::Now() - pki_test::kDay;
  const TestCrl expired = builder_.IssueCrl(intermediate_, expiredRecipe);
  CacheCrl(complete, "complete");
  CacheCrl(current, "current-delta");
  CacheCrl(expired, "expired-delta");
  EXPECT_EQ(FileCaches::PurgeExpiredCrlFiles(CrlCacheDir(), pki::kDefaultCrlLifeWithoutNextUpdate), 1);
  EXPECT_EQ(Files(CrlCacheDir()), (std::vector<std::string>{"complete.crl", "current-delta.crl"}));
}

}  // namespace
}  // namespace pki::test
