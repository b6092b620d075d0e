// CRLs without nextUpdate. Such a CRL says nothing of when it stops being
// current, so an old one, replayed by whoever sits between the engine and
// the distribution point or left in the CRL cache, could stand in for the
// current CRL for ever. The engine gives it a bounded life counted from its
// thisUpdate (CrlMaxAgeWithoutNextUpdate, one day by default): past that it
// is neither used nor cached, and its cache file goes; within it, it is an
// ordinary CRL. A revocation it lists still counts at any age.
//
// The leaf is issued by the root (the trust anchor, in the own store), so
// the only CRL looked for is the root's, published at ca.crl. The OCSP
// responder answers "good" for the leaf, as an out-of-date one would. Rows
// run with OCSP off and on and the caches on and off.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responder.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

namespace fs = std::filesystem;

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::RevokedSerial;
using pki_test::TestCert;
using pki_test::TestCrl;

constexpr const char* kRevokedLine = "Certificate validation error at depth 0: certificate revoked (23)";
constexpr const char* kNoCrlLine =
    "Revocation checking incomplete at depth 0: unable to get certificate CRL (3).";
constexpr const char* kByCrls = "Certificate path validated using CRLs";
constexpr const char* kByOcsp = "Certificate path validated using OCSP";
constexpr const char* kFromMemory = "GetAllCrls: Found valid crl in memory cache issued by";

struct Switches {
  bool ocsp = false;
  bool cache = true;
  std::string Describe() const {
    return std::string("OCSP ") + (ocsp ? "on" : "off") + ", cache " + (cache ? "on" : "off");
  }
};

enum class Outcome {
  kRevoked,      // not valid: the leaf is revoked
  kByCrls,       // valid through a CRL
  kUnknown,      // CRL status unknown: not valid without OCSP, valid only through OCSP with it
};

class CrlAgeAttackTest : public EngineTest {
 protected:
  void SetUp() override {
    if (!OcspResponder::Available()) GTEST_SKIP() << "openssl ocsp is not available";
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Age Root"));
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=leaf.age.example");
    leafSpec.serial = "A001";
    responder_ = std::make_unique<OcspResponder>(root_, root_, std::vector<TestCert>{builder_.Issue(root_, leafSpec)},
                                                 std::vector<TestCert>{});
    leafSpec.ocspUrls = {responder_->Url()};
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri(http_.BaseUrl() + "/file/ca.crl")};
    leafSpec.crlDistributionPoints = {point};
    leaf_ = builder_.Issue(root_, leafSpec);
  }

  // A CRL of the root: thisUpdate `age` seconds ago, nextUpdate a week
  // ahead or none, listing the leaf or not.
  TestCrl Crl(std::time_t age, bool withNextUpdate, bool revokesLeaf, long number = 1) {
    CrlSpec recipe;
    recipe.lastUpdate = pki_test::Now() - age;
    recipe.nextUpdate = withNextUpdate ? std::optional<std::time_t>(pki_test::Now() + 7 * pki_test::kDay)
                                       : std::nullopt;
    recipe.crlNumber = number;
    if (revokesLeaf) recipe.revoked = {RevokedSerial(leaf_.SerialHex(), recipe.lastUpdate - pki_test::kHour)};
    return builder_.IssueCrl(root_, recipe);
  }

  std::string CrlCacheDir() const { return settings_.File("cache/crls"); }
  std::vector<std::string> CachedCrlFiles() const {
    std::vector<std::string> names;
    if (!fs::is_directory(CrlCacheDir())) return names;
    for (const auto& entry : fs::directory_iterator(CrlCacheDir())) names.push_back(entry.path().filename().string());
    return names;
  }

  // A fresh engine over empty caches; nothing served at ca.crl yet.
  void Arrange() {
    pki_.reset();
    FileCaches::ClearMemo();
    fs::remove_all(settings_.File("cache"));
    http_.Remove("ca.crl");
    log_.Clear();
    Prepare();
    AddAnchor(root_);
  }
  void Begin(const Switches& switches, const std::string& extraConfig = "") {
    SessionSpec recipe;
    recipe.useCrls = 1;
    recipe.useOcsp = switches.ocsp ? 1 : 0;
    recipe.config = std::string(switches.cache ? "" : "DisableCache = 1\n") + extraConfig;
    Start(recipe);
  }

  void ExpectOutcome(Outcome outcome, const Switches& switches) {
    const uint32_t result = Verify(leaf_);
    switch (outcome) {
      case Outcome::kRevoked:
        EXPECT_EQ(result, 5u) << log_.Dump();
        EXPECT_TRUE(log_.Has(kRevokedLine)) << log_.Dump();
        break;
      case Outcome::kByCrls:
        EXPECT_EQ(result, 1u) << log_.Dump();
        EXPECT_TRUE(log_.Has(kByCrls)) << log_.Dump();
        break;
      case Outcome::kUnknown:
        EXPECT_TRUE(log_.Has(kNoCrlLine)) << log_.Dump();
        EXPECT_FALSE(log_.Has(kByCrls)) << log_.Dump();
        if (switches.ocsp) {
          EXPECT_EQ(result, 1u) << log_.Dump();
          EXPECT_TRUE(log_.Has(kByOcsp)) << log_.Dump();
        } else {
          EXPECT_EQ(result, 5u) << log_.Dump();
        }
        break;
    }
  }

  static std::vector<Switches> AllSwitches() {
    std::vector<Switches> all;
    for (bool ocsp : {false, true}) {
      for (bool cache : {true, false}) all.push_back(Switches{ocsp, cache});
    }
    return all;
  }

  std::string Refused(std::time_t life) const {
    return "LookupCrl: Refusing crl issued by " + Subject(root_) +
           ", it has no nextUpdate and its thisUpdate is more than " + std::to_string(life) + " second(s) ago";
  }

  TestCert root_, leaf_;
  std::unique_ptr<OcspResponder> responder_;
  HttpTestServer http_;
};

constexpr std::time_t kOld = 400 * pki_test::kDay;
constexpr std::time_t kMinute = 60;

// An old CRL without nextUpdate, cached or replayed, never stands in for
// the current one; a fresh one and one with nextUpdate are used as ever.
TEST_F(CrlAgeAttackTest, OldCrlWithoutNextUpdateIsNeitherUsedNorKept) {
  struct Row {
    const char* what;
    std::optional<TestCrl> cached;  // in cache/crls before the run (rows that need the cache)
    std::optional<TestCrl> served;  // at the distribution point
    Outcome outcome;
    bool refusedDownload;  // the "Refusing" line for the served CRL
    bool cachedAfter;      // with the cache on, a CRL file is there after the run
  };
  const std::vector<Row> rows = {
      {"400-day-old CRL without nextUpdate cached; the distribution point revokes the leaf",
       Crl(kOld, false, false), Crl(kMinute, true, true, 2), Outcome::kRevoked, false, true},
      {"the 400-day-old CRL without nextUpdate replayed by the distribution point", std::nullopt,
       Crl(kOld, false, false), Outcome::kUnknown, true, false},
      {"the 400-day-old CRL cached and replayed", Crl(kOld, false, false), Crl(kOld, false, false),
       Outcome::kUnknown, true, false},
      {"the 400-day-old CRL cached, the distribution point unreachable", Crl(kOld, false, false), std::nullopt,
       Outcome::kUnknown, false, false},
      {"a two-day-old CRL without nextUpdate served", std::nullopt, Crl(2 * pki_test::kDay, false, false),
       Outcome::kUnknown, true, false},
      // A revocation never expires.
      {"the 400-day-old CRL without nextUpdate revoking the leaf served", std::nullopt, Crl(kOld, false, true),
       Outcome::kRevoked, true, false},
      // Genuine rows.
      {"a CRL without nextUpdate issued a minute ago served", std::nullopt, Crl(kMinute, false, false),
       Outcome::kByCrls, false, true},
      {"a CRL without nextUpdate issued a minute ago cached", Crl(kMinute, false, false), std::nullopt,
       Outcome::kByCrls, false, true},
      {"a 400-day-old CRL with nextUpdate served", std::nullopt, Crl(kOld, true, false), Outcome::kByCrls, false,
       true},
  };
  for (const Row& row : rows) {
    for (const Switches& switches : AllSwitches()) {
      if (row.cached && !switches.cache) continue;
      SCOPED_TRACE(std::string(row.what) + "; " + switches.Describe());
      Arrange();
      if (row.cached) CacheCrl(*row.cached, "planted");
      if (row.served) http_.Put("ca.crl", row.served->ToDer());
      Begin(switches);
      ExpectOutcome(row.outcome, switches);
      EXPECT_EQ(log_.Has(Refused(86400)), row.refusedDownload) << log_.Dump();
      if (row.cached && row.outcome != Outcome::kByCrls) {
        // Neither taken from the set nor kept on disk.
        EXPECT_FALSE(log_.Has(kFromMemory)) << log_.Dump();
        EXPECT_TRUE(log_.Has("Expired CRL in cache: no nextUpdate and thisUpdate more than 86400 second(s) ago"))
            << log_.Dump();
        EXPECT_FALSE(fs::exists(CrlCacheDir() + "/planted.crl"));
      }
      if (switches.cache) {
        EXPECT_EQ(!CachedCrlFiles().empty(), row.cachedAfter) << log_.Dump();
      } else {
        EXPECT_TRUE(CachedCrlFiles().empty());
      }
    }
  }
}

// The life is the CrlMaxAgeWithoutNextUpdate setting: a longer one takes an
// older CRL, 0 takes no CRL without nextUpdate at all, and no setting makes
// it longer than 366 days.
TEST_F(CrlAgeAttackTest, TheLifeFollowsTheSetting) {
  struct Row {
    const char* what;
    std::string config;
    TestCrl served;
    Outcome outcome;
    std::optional<std::time_t> refusedLife;
  };
  const std::vector<Row> rows = {
      {"a life of 30 days takes a 20-day-old CRL", "CrlMaxAgeWithoutNextUpdate = 2592000\n",
       Crl(20 * pki_test::kDay, false, false), Outcome::kByCrls, std::nullopt},
      {"a life of an hour refuses a two-hour-old CRL", "CrlMaxAgeWithoutNextUpdate = 3600\n",
       Crl(2 * pki_test::kHour, false, false), Outcome::kUnknown, 3600},
      {"a life of 0 refuses a CRL issued a minute ago", "CrlMaxAgeWithoutNextUpdate = 0\n",
       Crl(kMinute, false, false), Outcome::kUnknown, 0},
      {"-1 is capped at 366 days and refuses a 400-day-old CRL", "CrlMaxAgeWithoutNextUpdate = -1\n",
       Crl(kOld, false, false), Outcome::kUnknown, 31622400},
  };
  for (const Row& row : rows) {
    for (const Switches& switches : AllSwitches()) {
      SCOPED_TRACE(std::string(row.what) + "; " + switches.Describe());
      Arrange();
      http_.Put("ca.crl", row.served.ToDer());
      Begin(switches, row.config);
      ExpectOutcome(row.outcome, switches);
      if (row.refusedLife) {
        EXPECT_TRUE(log_.Has(Refused(*row.refusedLife))) << log_.Dump();
      }
    }
  }
}

}  // namespace
}  // namespace pki::test
