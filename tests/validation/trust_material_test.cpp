// Trust material of a validation: the anchor sources, the anchors' validity,
// the acceptance filter of untrusted certificates, the file caches and the
// reuse of the own store's parsed trust file.
#include <openssl/x509.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "tests/validation/clock_step.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::kDay;
using pki_test::Now;
using pki_test::TestCert;

TEST_F(EngineTest, AlternateStoreReplacesEveryOtherAnchorSource) {
  const TestCert ownRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Own Root"));
  const TestCert altRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Alternate Root"));
  const TestCert ownLeaf = builder_.Issue(ownRoot, CertSpec::Leaf("/O=Example/CN=own.example"));
  const TestCert altLeaf = builder_.Issue(altRoot, CertSpec::Leaf("/O=Example/CN=alt.example"));
  AddAnchor(ownRoot);
  StoreManager* manager = GetStoreManager().get();
  auto alternate = std::make_unique<AltProvider>(nullptr, manager->OwnStore());
  alternate->SetAddFlags(0x204);
  const pki_test::Der der = altRoot.ToDer();
  alternate->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  manager->SetAlternateStore(std::move(alternate));
  Start();

  EXPECT_EQ(Verify(altLeaf), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Adding 1 trust anchors from the Alternate Trust Store"));
  EXPECT_TRUE(LogsNone("Adding 1 trust anchors from the Corvane"));
  EXPECT_TRUE(LogsNone("Adding 0 trust anchors from the Corvane"));
  EXPECT_EQ(Verify(ownLeaf), 5u);
}

TEST_F(EngineTest, EverySourceLogsItsAnchorCountEvenWhenEmpty) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  const TestCert leaf = builder_.Issue(root, CertSpec::Leaf("/O=Example/CN=host"));
  Start();
  EXPECT_EQ(Verify(leaf), 5u);
  EXPECT_TRUE(LogsInOrder({"Build and validate certificate path (CRLs=no, OCSP=no)...",
                           "Adding 0 trust anchors from the Corvane Trust Store", "Calling X509_verify_cert...",
                           "  0 " + Subject(leaf) + " (unverified)",
                           "Path building incomplete at depth 0: unable to get local issuer certificate (20)"}));
  // Intermediate and CRL sources with nothing to add say nothing.
  EXPECT_TRUE(LogsNone("Adding 0 intermediate"));
}

struct AnchorLifetimeCase {
  const char* name;
  std::time_t notBefore;
  std::time_t notAfter;
  bool includeExpired;
  bool excluded;
};

class AnchorLifetimeTest : public EngineTest, public ::testing::WithParamInterface<AnchorLifetimeCase> {};

TEST_P(AnchorLifetimeTest, AnchorsOutsideTheirLifetimeAreExcludedUnlessIncludeExpiredCerts) {
  CertSpec rootSpec = CertSpec::Ca("/O=Example/CN=Dated Root");
  rootSpec.notBefore = Now() + GetParam().notBefore;
  rootSpec.notAfter = Now() + GetParam().notAfter;
  const TestCert root = builder_.Root(rootSpec);
  const TestCert leaf = builder_.Issue(root, CertSpec::Leaf("/O=Example/CN=host"));
  AddAnchor(root);
  SessionSpec recipe;
  recipe.config = GetParam().includeExpired ? "IncludeExpiredCerts = 1\n" : "";
  Start(recipe);
  EXPECT_EQ(Verify(leaf), 5u);
  const std::string line = "Excluding trust anchor, expired or not yet valid: " + Subject(root);
  EXPECT_EQ(log_.Has(line), GetParam().excluded) << log_.Dump();
  // An excluded anchor leaves the issuer missing; an included one is found
  // and then fails OpenSSL's own time check.
  EXPECT_EQ(log_.Has("Path building incomplete at depth 0: unable to get local issuer certificate (20)"),
            GetParam().excluded);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, AnchorLifetimeTest,
    ::testing::Values(AnchorLifetimeCase{"Expired", -30 * kDay, -kDay, false, true},
                      AnchorLifetimeCase{"NotYetValid", kDay, 30 * kDay, false, true},
                      AnchorLifetimeCase{"ExpiredIncluded", -30 * kDay, -kDay, true, false},
                      AnchorLifetimeCase{"NotYetValidIncluded", kDay, 30 * kDay, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One session while the clock is stepped to and fro, as NTP or an
// administrator steps it under a client that runs for weeks: every
// validation judges the anchors by the clock it sees, in either direction.
struct ClockStepCase {
  const char* name;
  std::time_t notBefore;  // the anchor's dates, from the real clock
  std::time_t notAfter;
  std::vector<int64_t> steps;  // the clock's step at each validation
  std::vector<uint32_t> statuses;
};

constexpr int64_t kThirtyYears = int64_t{30} * 365 * kDay;
// "Now" is a minute on: the trust file written just before has settled by
// then, so its parsed anchors are kept from one validation to the next, as
// in a session that has run for a while.
constexpr int64_t kNowStep = 60;

void PrintTo(const ClockStepCase& c, std::ostream* out) { *out << c.name; }

class AnchorClockStepTest : public EngineTest, public ::testing::WithParamInterface<ClockStepCase> {};

TEST_P(AnchorClockStepTest, EachValidationJudgesAnchorsByTheClockItSees) {
  const ClockStepReset reset;
  CertSpec rootSpec = CertSpec::Ca("/O=Example/CN=Stepped Root");
  rootSpec.notBefore = Now() + GetParam().notBefore;
  rootSpec.notAfter = Now() + GetParam().notAfter;
  const TestCert root = builder_.Root(rootSpec);
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=host");
  leafSpec.notBefore = rootSpec.notBefore;
  leafSpec.notAfter = rootSpec.notAfter;
  const TestCert leaf = builder_.Issue(root, leafSpec);
  AddAnchor(root);
  SessionSpec recipe;
  recipe.config = "SslUseSystemTrusts = 0\n";
  Start(recipe);
  const std::string excluded = "Excluding trust anchor, expired or not yet valid: " + Subject(root);
  ASSERT_EQ(GetParam().steps.size(), GetParam().statuses.size());
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    SetClockStep(GetParam().steps[i]);
    log_.Clear();
    EXPECT_EQ(Verify(leaf), GetParam().statuses[i]) << "validation " << i << "\n" << log_.Dump();
    // The anchor is left out exactly when the clock is outside its life.
    EXPECT_EQ(log_.Has(excluded), GetParam().statuses[i] != 1u) << "validation " << i << "\n" << log_.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AnchorClockStepTest,
    ::testing::Values(
        // Ahead past the anchor's end and back, twice.
        ClockStepCase{"AheadAndBack",
                      -kDay,
                      30 * kDay,
                      {kNowStep, kThirtyYears, kNowStep, kThirtyYears, kNowStep},
                      {1, 5, 1, 5, 1}},
        // Back before the anchor's start and forward again.
        ClockStepCase{"BackAndAhead",
                      -kDay,
                      30 * kDay,
                      {kNowStep, -kThirtyYears, kNowStep, -kThirtyYears, kNowStep},
                      {1, 5, 1, 5, 1}},
        // Both ways in turn, past both ends.
        ClockStepCase{"BackThenAhead",
                      -kDay,
                      30 * kDay,
                      {kNowStep, -kThirtyYears, kNowStep, kThirtyYears, kNowStep},
                      {1, 5, 1, 5, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, StrictSessionDropsAVersionOnePathCertificate) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  CertSpec intermediateSpec = CertSpec::Ca("/O=Example/CN=Old Intermediate");
  intermediateSpec.version = 1;
  const TestCert intermediate = builder_.Issue(root, intermediateSpec);
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=host"));
  AddAnchor(root);
  SessionSpec recipe;
  recipe.strict = 1;
  recipe.useCrls = 1;
  Start(recipe);
  EXPECT_EQ(Verify(leaf, {intermediate}), 5u);
  EXPECT_TRUE(LogsInOrder({"Set application provided certificate path", "  subject: " + Subject(intermediate),
                           "      Version 1 certificates not allowed.",
                           "Path building incomplete at depth 0: unable to get local issuer certificate (20)"}));
}

TEST_F(EngineTest, NonStrictSessionKeepsAVersionOnePathCertificate) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  CertSpec intermediateSpec = CertSpec::Ca("/O=Example/CN=Old Intermediate");
  intermediateSpec.version = 1;
  const TestCert intermediate = builder_.Issue(root, intermediateSpec);
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=host"));
  AddAnchor(root);
  Start();
  Verify(leaf, {intermediate});
  EXPECT_TRUE(LogsNone("      Version"));
  EXPECT_FALSE(log_.Has("Path building incomplete at depth 0: unable to get local issuer certificate (20)"));
}

struct Md5Case {
  const char* name;
  uint32_t strict;
  bool fips;
  const char* config;
  bool refused;
};

class Md5Test : public EngineTest, public ::testing::WithParamInterface<Md5Case> {};

TEST_P(Md5Test, Md5SignedIntermediateIsRefusedUnlessAllowedOutsideStrictAndFips) {
  CertSpec rootSpec = CertSpec::Ca("/O=Example/CN=RSA Root");
  rootSpec.keyType = pki_test::KeyType::kRsa2048;
  const TestCert root = builder_.Root(rootSpec);
  CertSpec intermediateSpec = CertSpec::Ca("/O=Example/CN=MD5 Intermediate");
  intermediateSpec.digest = "MD5";
  const TestCert intermediate = builder_.Issue(root, intermediateSpec);
  ASSERT_EQ(X509_get_signature_nid(intermediate.x509()), NID_md5WithRSAEncryption);
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=host"));
  AddAnchor(root);
  SessionSpec recipe;
  recipe.strict = GetParam().strict;
  recipe.fips = GetParam().fips;
  recipe.config = GetParam().config;
  Start(recipe);
  // Accepted, the intermediate completes the path.
  EXPECT_EQ(Verify(leaf, {intermediate}), GetParam().refused ? 5u : 1u);
  EXPECT_EQ(log_.Has("      MD5 signature not allowed, ignoring 'MD5 Intermediate'."), GetParam().refused)
      << log_.Dump();
  EXPECT_EQ(log_.Has("Path building incomplete at depth 0: unable to get local issuer certificate (20)"),
            GetParam().refused);
}

INSTANTIATE_TEST_SUITE_P(Sessions, Md5Test,
                         ::testing::Values(Md5Case{"Default", 0, false, "", true},
                                           Md5Case{"Allowed", 0, false, "AllowMD5 = 1\n", false},
                                           Md5Case{"AllowedButStrict", 1, false, "AllowMD5 = 1\n", true},
                                           Md5Case{"AllowedButFips", 0, true, "AllowMD5 = 1\n", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, CertificateFileCacheSuppliesAMissingIntermediate) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Cached Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=host"));
  AddAnchor(root);
  CacheCert(intermediate, "intermediate");
  Start();
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"Certificate path built",
                           "Skipping certificate path validation (based on configuration settings)"}));
}

TEST_F(EngineTest, DisableCacheNeitherReadsNorWritesTheFileCaches) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Cached Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=host"));
  const TestCert other = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Downloaded Intermediate"));
  AddAnchor(root);
  CacheCert(intermediate, "intermediate");
  SessionSpec recipe;
  recipe.config = "DisableCache = 1\n";
  Start(recipe);
  EXPECT_EQ(Verify(leaf), 5u);
  EXPECT_TRUE(log_.Has("Path building incomplete at depth 0: unable to get local issuer certificate (20)"));

  // A certificate obtained later joins the untrusted set but no file.
  STACK_OF(X509)* obtained = sk_X509_new_null();
  sk_X509_push(obtained, X509_dup(other.x509()));
  EXPECT_EQ(pki_->AddNewCertificates(nullptr, obtained), 1);
  sk_X509_pop_free(obtained, X509_free);
  EXPECT_TRUE(log_.Has("Obtained 1 new certificate(s)"));
  EXPECT_TRUE(pki_->DownloadedNew());
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(settings_.File("cache/certs"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // only the file the test placed there
}

TEST_F(EngineTest, RewrittenOwnTrustStoreIsSeenByTheNextValidation) {
  const TestCert first = builder_.Root(CertSpec::Ca("/O=Example/CN=First Root"));
  const TestCert second = builder_.Root(CertSpec::Ca("/O=Example/CN=Second Root"));
  const TestCert firstLeaf = builder_.Issue(first, CertSpec::Leaf("/O=Example/CN=first.example"));
  const TestCert secondLeaf = builder_.Issue(second, CertSpec::Leaf("/O=Example/CN=second.example"));
  CertSpec expiredSpec = CertSpec::Ca("/O=Example/CN=Expired Root");
  expiredSpec.notBefore = Now() - 30 * kDay;
  expiredSpec.notAfter = Now() - kDay;
  const TestCert expired = builder_.Root(expiredSpec);
  const std::string excluded = "Excluding trust anchor, expired or not yet valid: " + Subject(expired);
  AddAnchor(first);
  AddAnchor(expired);
  Start();
  // A file changed within the last second is never reused unread.
  EXPECT_EQ(Verify(firstLeaf), 1u);
  EXPECT_EQ(pki_->OwnTrustMemoHits(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Verify(firstLeaf), 1u);
  EXPECT_EQ(Verify(firstLeaf), 1u);
  EXPECT_EQ(pki_->OwnTrustMemoHits(), 1u);
  // The same anchors again: the store is reused, and still says what it
  // leaves out.
  EXPECT_EQ(pki_->PreparedStoreReuses(), 1u);
  EXPECT_EQ(log_.Count(excluded), 3u);

  // Replace the anchor: the very next validation sees the new file.
  StoreManager* manager = GetStoreManager().get();
  manager->GetCVProvider()->removeAllTrustAnchors();
  AddAnchor(second);
  EXPECT_EQ(Verify(secondLeaf), 1u) << log_.Dump();
  EXPECT_EQ(Verify(firstLeaf), 5u);
  EXPECT_EQ(pki_->OwnTrustMemoHits(), 1u);
  EXPECT_EQ(pki_->PreparedStoreReuses(), 1u);
}

// Without a trust file there is nothing to read at every validation; the
// file appearing is seen by the very next one.
TEST_F(EngineTest, AMissingOwnTrustFileIsRememberedUntilItAppears) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Late Root"));
  const TestCert leaf = builder_.Issue(root, CertSpec::Leaf("/O=Example/CN=late.example"));
  Start();
  EXPECT_EQ(Verify(leaf), 5u);
  EXPECT_EQ(Verify(leaf), 5u);
  EXPECT_EQ(pki_->OwnTrustMemoHits(), 1u);
  AddAnchor(root);
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_EQ(pki_->OwnTrustMemoHits(), 1u);
}

// A certificate trusted in memory only is not in the trust file: adding one
// while the file stays unchanged still reaches the very next validation.
TEST_F(EngineTest, MemoryOnlyAnchorIsSeenWhileTheFileIsUnchanged) {
  const TestCert filed = builder_.Root(CertSpec::Ca("/O=Example/CN=Filed Root"));
  const TestCert memory = builder_.Root(CertSpec::Ca("/O=Example/CN=Memory Root"));
  const TestCert memoryLeaf = builder_.Issue(memory, CertSpec::Leaf("/O=Example/CN=memory.example"));
  AddAnchor(filed);
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(Verify(memoryLeaf), 5u);
  EXPECT_EQ(Verify(memoryLeaf), 5u);  // the file's anchors may now be reused
  const pki_test::Der der = memory.ToDer();
  GetStoreManager()->GetCVProvider()->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), true);
  EXPECT_EQ(Verify(memoryLeaf), 1u) << log_.Dump();
}

}  // namespace
}  // namespace pki::test
