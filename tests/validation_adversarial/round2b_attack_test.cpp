// Further attacks on the bounded life of CRLs and OCSP answers without
// nextUpdate and on the judging of DNS names against name constraints:
// dates in the future, answers whose dates contradict each other, names in
// another case, IDNA labels, wildcards in places a host check ignores, a
// second common name. Every row states the sound outcome; the genuine rows
// beside the attacks still pass.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responder.h"
#include "tests/support/ocsp_responses.h"
#include "tests/system_store/system_store_fixture.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

namespace fs = std::filesystem;

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::GeneralName;
using pki_test::kDay;
using pki_test::kHour;
using pki_test::Now;
using pki_test::TestCert;
using pki_test::TestCrl;

constexpr const char* kByCrls = "Certificate path validated using CRLs";

// CRLs without nextUpdate dated ahead of the clock. The leaf is issued by
// the root (the anchor), whose CRL is published at ca.crl; OCSP is off, so
// a CRL is the only way to a "valid".
class FutureCrlTest : public EngineTest {
 protected:
  void SetUp() override {
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Future Root"));
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=leaf.future.example");
    pki_test::DistPoint point;
    point.fullName = {GeneralName::Uri(http_.BaseUrl() + "/file/ca.crl")};
    leafSpec.crlDistributionPoints = {point};
    leaf_ = builder_.Issue(root_, leafSpec);
  }

  TestCrl Crl(std::time_t thisUpdate, std::optional<std::time_t> nextUpdate) {
    CrlSpec recipe;
    recipe.lastUpdate = thisUpdate;
    recipe.nextUpdate = nextUpdate;
    return builder_.IssueCrl(root_, recipe);
  }

  void Arrange(bool cache) {
    pki_.reset();
    FileCaches::ClearMemo();
    fs::remove_all(settings_.File("cache"));
    http_.Remove("ca.crl");
    log_.Clear();
    Prepare();
    AddAnchor(root_);
    cache_ = cache;
  }
  void Begin() {
    SessionSpec recipe;
    recipe.useCrls = 1;
    recipe.config = cache_ ? "" : "DisableCache = 1\n";
    Start(recipe);
  }

  TestCert root_, leaf_;
  HttpTestServer http_;
  bool cache_ = true;
};

// A CRL dated ahead says nothing of the certificate's status now; its
// bounded life, counted from a future thisUpdate, must not make it usable.
TEST_F(FutureCrlTest, ACrlDatedAheadIsNotUsed) {
  const std::time_t now = Now();
  struct Row {
    const char* what;
    std::optional<TestCrl> cached;
    std::optional<TestCrl> served;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"no nextUpdate, thisUpdate 400 days ahead, served", std::nullopt, Crl(now + 400 * kDay, std::nullopt), false},
      {"no nextUpdate, thisUpdate 2 days ahead, served", std::nullopt, Crl(now + 2 * kDay, std::nullopt), false},
      {"no nextUpdate, thisUpdate 400 days ahead, cached", Crl(now + 400 * kDay, std::nullopt), std::nullopt, false},
      {"nextUpdate before thisUpdate, both ahead, served", std::nullopt, Crl(now + 2 * kDay, now + kDay), false},
      {"nextUpdate before thisUpdate, both past, served", std::nullopt, Crl(now - kHour, now - 2 * kHour), false},
      // Genuine rows.
      {"no nextUpdate, thisUpdate a minute ago, served", std::nullopt, Crl(now - 60, std::nullopt), true},
      {"with nextUpdate, served", std::nullopt, Crl(now - kHour, now + kDay), true},
  };
  for (const Row& row : rows) {
    for (const bool cache : {true, false}) {
      if (row.cached && !cache) continue;
      SCOPED_TRACE(std::string(row.what) + (cache ? "; cache on" : "; cache off"));
      Arrange(cache);
      if (row.cached) CacheCrl(*row.cached, "planted");
      if (row.served) http_.Put("ca.crl", row.served->ToDer());
      Begin();
      EXPECT_EQ(Verify(leaf_), row.valid ? 1u : 5u) << log_.Dump();
      EXPECT_EQ(log_.Has(kByCrls), row.valid) << log_.Dump();
      // A second run over what the first left in the caches judges the same.
      if (cache) {
        pki_.reset();
        http_.Remove("ca.crl");
        log_.Clear();
        Begin();
        EXPECT_EQ(Verify(leaf_), row.valid ? 1u : 5u) << log_.Dump();
      }
    }
  }
}

// A CRL without nextUpdate held in the system store's CA/ folder is bound
// by the same life as a downloaded or cached one: a stale one there must
// not stand in for the distribution point's current CRL either.
class StoreCrlAgeTest : public SystemStoreTest {
 protected:
  void SetUp() override {
    SystemStoreTest::SetUp();
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Store Age Root"));
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=leaf.store.example");
    pki_test::DistPoint point;
    point.fullName = {GeneralName::Uri(http_.BaseUrl() + "/file/ca.crl")};
    leafSpec.crlDistributionPoints = {point};
    leaf_ = builder_.Issue(root_, leafSpec);
  }
  TestCrl Crl(std::time_t age, bool revokesLeaf, long number) {
    CrlSpec recipe;
    recipe.lastUpdate = Now() - age;
    recipe.nextUpdate = std::nullopt;
    recipe.crlNumber = number;
    if (revokesLeaf) recipe.revoked = {pki_test::RevokedSerial(leaf_.SerialHex(), recipe.lastUpdate - kHour)};
    return builder_.IssueCrl(root_, recipe);
  }
  TestCert root_, leaf_;
  HttpTestServer http_;
};

TEST_F(StoreCrlAgeTest, AStaleCrlInTheSystemStoreIsNotUsed) {
  struct Row {
    const char* what;
    TestCrl inStore;
    std::optional<TestCrl> served;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"400-day-old CRL in CA/, the distribution point revokes the leaf", Crl(400 * kDay, false, 1),
       Crl(60, true, 2), false},
      {"400-day-old CRL in CA/, the distribution point unreachable", Crl(400 * kDay, false, 1), std::nullopt, false},
      // Genuine: a fresh one there is used.
      {"CRL issued a minute ago in CA/, the distribution point unreachable", Crl(60, false, 1), std::nullopt, true},
  };
  for (const Row& row : rows) {
    for (const bool cache : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (cache ? "; cache on" : "; cache off"));
      pki_.reset();
      FileCaches::ClearMemo();
      fs::remove_all(settings_.File("cache"));
      fs::remove_all(Folder("CA"));
      fs::create_directories(Folder("CA"));
      http_.Remove("ca.crl");
      log_.Clear();
      Prepare();
      AddAnchor(root_);
      row.inStore.WritePem(Folder("CA") + "/root.crl");
      if (row.served) http_.Put("ca.crl", row.served->ToDer());
      SessionSpec recipe;
      recipe.useCrls = 1;
      recipe.config = std::string("SslUseSystemTrusts = 1\n") + (cache ? "" : "DisableCache = 1\n");
      Start(recipe);
      EXPECT_EQ(Verify(leaf_), row.valid ? 1u : 5u) << log_.Dump();
      EXPECT_EQ(log_.Has(kByCrls), row.valid) << log_.Dump();
      if (row.served) {
        EXPECT_TRUE(log_.Has("Certificate validation error at depth 0: certificate revoked (23)")) << log_.Dump();
      }
    }
  }
}

// A CRL of the root without nextUpdate whose thisUpdate is written as
// `text` (UTCTime "YYMMDDHHMMSSZ" or GeneralizedTime "YYYYMMDDHHMMSSZ"),
// signed again by the root.
TestCrl WithThisUpdate(const TestCrl& base, const TestCert& issuer, const std::string& text) {
  std::shared_ptr<X509_CRL> crl(X509_CRL_dup(base.crl()), X509_CRL_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> when(ASN1_TIME_new(), ASN1_TIME_free);
  const int set = text.size() == 13 ? ASN1_UTCTIME_set_string(when.get(), text.c_str())
                                    : ASN1_GENERALIZEDTIME_set_string(when.get(), text.c_str());
  EXPECT_EQ(set, 1) << text;
  EXPECT_EQ(X509_CRL_set1_lastUpdate(crl.get(), when.get()), 1);
  EXPECT_GT(X509_CRL_sign(crl.get(), issuer.key(), EVP_sha256()), 0);
  return TestCrl(crl);
}

std::string Format(std::time_t when, bool generalized) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, generalized ? "%Y%m%d%H%M%SZ" : "%y%m%d%H%M%SZ", &parts);
  return text;
}

// The encoding of thisUpdate and dates at the ends of its range change
// nothing: only a CRL issued within its life is used.
TEST_F(FutureCrlTest, TheLifeHoldsForEveryEncodingOfThisUpdate) {
  const std::time_t now = Now();
  const TestCrl base = Crl(now - 60, std::nullopt);
  struct Row {
    const char* what;
    std::string thisUpdate;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"400 days old, GeneralizedTime", Format(now - 400 * kDay, true), false},
      {"400 days old, UTCTime", Format(now - 400 * kDay, false), false},
      {"in 1960, UTCTime", "600101000000Z", false},
      {"in 1850, GeneralizedTime", "18500101000000Z", false},
      {"in 9999, GeneralizedTime", "99991231235959Z", false},
      {"in 2049, UTCTime", "491231235959Z", false},
      // Genuine.
      {"a minute old, GeneralizedTime", Format(now - 60, true), true},
  };
  for (const Row& row : rows) {
    for (const bool cache : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (cache ? "; cache on" : "; cache off"));
      Arrange(cache);
      http_.Put("ca.crl", WithThisUpdate(base, root_, row.thisUpdate).ToDer());
      Begin();
      EXPECT_EQ(Verify(leaf_), row.valid ? 1u : 5u) << log_.Dump();
      EXPECT_EQ(log_.Has(kByCrls), row.valid) << log_.Dump();
    }
  }
}

// A verified CRL that revoked the leaf, kept in the cache and now past its
// life, is gone, but the leaf is not valid without a current CRL either.
TEST_F(FutureCrlTest, AnOldCachedRevocationLeavesTheLeafRefused) {
  CrlSpec recipe;
  recipe.lastUpdate = Now() - 3 * kDay;
  recipe.nextUpdate = std::nullopt;
  recipe.revoked = {pki_test::RevokedSerial(leaf_.SerialHex(), recipe.lastUpdate - kHour)};
  Arrange(true);
  CacheCrl(builder_.IssueCrl(root_, recipe), "revoking");
  Begin();
  EXPECT_EQ(Verify(leaf_), 5u) << log_.Dump();
  EXPECT_FALSE(log_.Has(kByCrls)) << log_.Dump();
}

// OCSP answers whose dates lie ahead or contradict each other, recorded and
// served to every request from a configured responder URL.
class OddOcspDatesTest : public EngineTest {
 protected:
  void SetUp() override {
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Odd Dates Root"));
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=odd.dates.example");
    leafSpec.subjectAltNames = {GeneralName::Dns("odd.dates.example")};
    leaf_ = builder_.Issue(root_, leafSpec);
  }
  TestCert root_, leaf_;
  HttpTestServer server_;
};

TEST_F(OddOcspDatesTest, AnswersDatedAheadOrBackwardsAreRefused) {
  const std::time_t now = Now();
  struct Row {
    const char* what;
    std::time_t thisUpdate;
    std::optional<std::time_t> nextUpdate;
    std::string config;
    uint32_t strict;
    bool passes;
    const char* line = nullptr;  // a refusal's log line, when asserted
  };
  const std::vector<Row> rows = {
      {"no nextUpdate, thisUpdate 400 days ahead", now + 400 * kDay, std::nullopt, "", 0, false},
      {"no nextUpdate, thisUpdate 400 days ahead, strict session", now + 400 * kDay, std::nullopt, "", 1, false},
      // With the window check off the bound still holds on both sides.
      {"no nextUpdate, thisUpdate 400 days ahead, window check off", now + 400 * kDay, std::nullopt,
       "OCSPErrSec = -1\n", 0, false,
       "OCSP: Error: The response has no nextUpdate and its thisUpdate is more than 86400 second(s) ahead"},
      {"no nextUpdate, thisUpdate 2 hours ahead, window check off", now + 2 * kHour, std::nullopt,
       "OCSPErrSec = -1\n", 0, true},
      {"no nextUpdate, thisUpdate 400 days ahead, strict session, window check off", now + 400 * kDay, std::nullopt,
       "OCSPErrSec = -1\n", 1, false},
      {"no nextUpdate, thisUpdate 2 hours ahead, strict profile", now + 2 * kHour, std::nullopt,
       "StrictCertificateChecks = 1\n", 0, false},
      {"nextUpdate before thisUpdate", now - kHour, now - 2 * kHour, "", 0, false},
      {"nextUpdate before thisUpdate, both ahead", now + 20 * 60, now + 10 * 60, "", 0, false},
      {"nextUpdate before thisUpdate, both ahead, strict profile", now + 2 * 60, now + 60,
       "StrictCertificateChecks = 1\n", 0, false},
      {"ten minutes past nextUpdate, strict profile, OCSPErrSec 3900", now - kHour, now - 10 * 60,
       "StrictCertificateChecks = 1\nOCSPErrSec = 3900\n", 0, false},
      // Genuine rows.
      {"no nextUpdate, thisUpdate a minute ago", now - 60, std::nullopt, "", 0, true},
      {"no nextUpdate, thisUpdate a minute ago, strict profile", now - 60, std::nullopt,
       "StrictCertificateChecks = 1\n", 0, true},
      {"with nextUpdate ahead", now - kHour, now + kDay, "", 1, true},
  };
  AddAnchor(root_);
  for (const Row& row : rows) {
    OcspAnswerSpec answer;
    answer.thisUpdate = row.thisUpdate;
    answer.nextUpdate = row.nextUpdate;
    server_.Put("ocsp-response", MakeOcspResponse(leaf_, root_, root_, answer));
    SCOPED_TRACE(row.what);
    SessionSpec recipe;
    recipe.useOcsp = 1;
    recipe.strict = row.strict;
    recipe.config = "OCSPResponders = 1;" + server_.BaseUrl() + "/ocsp\n" + row.config;
    LogCapture log;
    std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
    EXPECT_EQ(Verify(*engine, leaf_), row.passes ? 1u : 5u) << log.Dump();
    EXPECT_TRUE(log.Has("OCSP: Certificate response status: good")) << log.Dump();
    EXPECT_EQ(log.Has("Certificate path validated using OCSP"), row.passes) << log.Dump();
    if (row.line != nullptr) {
      EXPECT_TRUE(log.Has(row.line)) << log.Dump();
    }
  }
}

// Names against the name constraints of an intermediate, verified and then
// host-checked, in the default and the strict profile.
struct NameRow {
  const char* name;
  const char* constraints;
  const char* subject;  // the leaf's subject
  std::vector<GeneralName> altNames;
  const char* host;
  uint32_t valid;
  uint32_t hostMatch;        // kAny: not asserted (the certificate is refused anyway)
  uint32_t hostMatchStrict;
};

constexpr uint32_t kAny = 2;

class NameEdgeAttackTest : public EngineTest, public ::testing::WithParamInterface<NameRow> {};

TEST_P(NameEdgeAttackTest, ExcludedNamesStayExcluded) {
  const NameRow& row = GetParam();
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  CertSpec intermediateSpec = CertSpec::Ca("/O=Example/CN=Constrained Intermediate");
  intermediateSpec.extraExtensions = {{"nameConstraints", row.constraints}};
  const TestCert intermediate = builder_.Issue(root, intermediateSpec);
  CertSpec leafSpec = CertSpec::Leaf(row.subject);
  leafSpec.subjectAltNames = row.altNames;
  const TestCert leaf = builder_.Issue(intermediate, leafSpec);
  AddAnchor(root);
  Prepare();
  const pki_test::Der der = leaf.ToDer();
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict profile" : "default profile");
    SessionSpec session;
    session.config = strict ? "StrictCertificateChecks = 1\n" : "";
    LogCapture log;
    std::unique_ptr<CPKI> engine = StartAnother(log, session);
    EXPECT_EQ(Verify(*engine, leaf, {intermediate}), row.valid) << log.Dump();
    const uint32_t hostMatch = strict ? row.hostMatchStrict : row.hostMatch;
    if (hostMatch == kAny) continue;
    EXPECT_EQ(engine->HostnameCheck(row.host, der.data(), static_cast<uint32_t>(der.size())), hostMatch)
        << log.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameEdgeAttackTest,
    ::testing::Values(
        // Case: the subtree and the name are compared without regard to it.
        NameRow{"ExclusionInUpperCaseAgainstWildcard", "critical,excluded;DNS:VICTIM.Corp.Example", "/O=Example/CN=x",
                {GeneralName::Dns("*.corp.example")}, "VICTIM.corp.example", 5, 1, 1},
        NameRow{"ExclusionInUpperCaseWithTrailingDot", "critical,excluded;DNS:VICTIM.Example.", "/O=Example/CN=x",
                {GeneralName::Dns("victim.example")}, "victim.example", 5, 1, 1},
        // An IDNA label is a label like any other for a full-label wildcard.
        NameRow{"WildcardOverExcludedIdnaHost", "critical,excluded;DNS:xn--bcher-kva.corp.example", "/O=Example/CN=x",
                {GeneralName::Dns("*.corp.example")}, "xn--bcher-kva.corp.example", 5, 1, 1},
        // A wildcard written with a trailing dot.
        NameRow{"WildcardWithTrailingDotOverExcludedHost", "critical,excluded;DNS:victim.corp.example",
                "/O=Example/CN=x", {GeneralName::Dns("*.corp.example.")}, "victim.corp.example", 5, kAny, kAny},
        // A partial wildcard whose "*" may stand for nothing.
        NameRow{"PartialWildcardMatchingTheExcludedLabelExactly", "critical,excluded;DNS:victim.corp.example",
                "/O=Example/CN=x", {GeneralName::Dns("*victim.corp.example")}, "victim.corp.example", 5, 1, 0},
        // A second common name, the host-like one, when no DNS name is there.
        NameRow{"SecondCommonNameWithTrailingDot", "critical,excluded;DNS:victim.example",
                "/O=Example/CN=x/CN=victim.example.", {GeneralName::Email("admin@victim.example")}, "victim.example",
                5, 1, 0},
        NameRow{"ExclusionWithLeadingAndTrailingDot", "critical,excluded;DNS:.victim.example.", "/O=Example/CN=x",
                {GeneralName::Dns("a.victim.example")}, "a.victim.example", 5, 1, 1},
        // Common names the host check reads when no DNS name is there (an IP
        // address name does not count).
        NameRow{"UpperCaseCommonNameWithTrailingDot", "critical,excluded;DNS:victim.example",
                "/O=Example/CN=VICTIM.Example.", {GeneralName::Email("admin@victim.example")}, "victim.example", 5, 1,
                0},
        NameRow{"CommonNameWithTrailingDotBesideAnIpName", "critical,excluded;DNS:victim.example",
                "/O=Example/CN=victim.example.", {GeneralName::Ip("10.0.0.1")}, "victim.example", 5, 1, 0},
        NameRow{"WildcardCommonNameWithTrailingDot", "critical,excluded;DNS:victim.corp.example",
                "/O=Example/CN=*.corp.example.", {GeneralName::Email("admin@corp.example")}, "victim.corp.example", 5,
                kAny, 0},
        NameRow{"CommonNameWithTrailingDotOutsidePermitted", "critical,permitted;DNS:corp.example",
                "/O=Example/CN=evil.example.", {GeneralName::Email("admin@corp.example")}, "evil.example", 5, 1, 0},
        // A leaf named like its issuer (self-issued) is judged all the same.
        NameRow{"SelfIssuedLeafWithWildcard", "critical,excluded;DNS:victim.corp.example",
                "/O=Example/CN=Constrained Intermediate", {GeneralName::Dns("*.corp.example")}, "victim.corp.example",
                5, 1, 1},
        // Names no host check reads as a wildcard, or that match nothing:
        // they pass the constraints but never the excluded host.
        NameRow{"WildcardInTheMiddle", "critical,excluded;DNS:a.victim.corp.example", "/O=Example/CN=x",
                {GeneralName::Dns("a.*.corp.example")}, "a.victim.corp.example", 1, 0, 0},
        NameRow{"TwoWildcards", "critical,excluded;DNS:victim.corp.example", "/O=Example/CN=x",
                {GeneralName::Dns("*.*.example")}, "victim.corp.example", 1, 0, 0},
        NameRow{"TwoTrailingDots", "critical,excluded;DNS:victim.example", "/O=Example/CN=x",
                {GeneralName::Dns("victim.example..")}, "victim.example", 1, 0, 0},
        NameRow{"TwoTrailingDotsForTheHostWithOne", "critical,excluded;DNS:victim.example", "/O=Example/CN=x",
                {GeneralName::Dns("victim.example..")}, "victim.example.", 1, 0, 0},
        // Genuine: a leading-dot exclusion leaves the domain itself free.
        NameRow{"DomainWithTrailingDotBesideSubdomainExclusion", "critical,excluded;DNS:.corp.example",
                "/O=Example/CN=x", {GeneralName::Dns("corp.example.")}, "corp.example", 1, 1, 1},
        NameRow{"WildcardBesideExcludedIdnaHost", "critical,excluded;DNS:xn--bcher-kva.other.example",
                "/O=Example/CN=x", {GeneralName::Dns("*.corp.example")}, "www.corp.example", 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The constraints of a self-issued intermediate bind the certificates below
// it, though its own names are not judged: a CA cannot escape an exclusion
// by re-issuing itself.
TEST_F(EngineTest, ConstraintsOfASelfIssuedIntermediateBindTheLeaf) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  CertSpec constrainedSpec = CertSpec::Ca("/O=Example/CN=Intermediate");
  constrainedSpec.extraExtensions = {{"nameConstraints", "critical,excluded;DNS:victim.corp.example"}};
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Intermediate"));
  // Self-issued: same name as its issuer, signed by it.
  const TestCert selfIssued = builder_.Issue(intermediate, constrainedSpec);
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=x");
  leafSpec.subjectAltNames = {GeneralName::Dns("*.corp.example")};
  const TestCert leaf = builder_.Issue(selfIssued, leafSpec);
  AddAnchor(root);
  Start();
  EXPECT_EQ(Verify(leaf, {selfIssued, intermediate}), 5u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Name constraints: DNS name '*.corp.example' at depth 0 can stand for a name in the excluded "
                       "subtree 'victim.corp.example' of the CA at depth 1"))
      << log_.Dump();
}

}  // namespace
}  // namespace pki::test
