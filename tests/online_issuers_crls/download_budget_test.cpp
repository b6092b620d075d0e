// The limits on one validation's downloads: a time budget shared by every
// download of the validation (all attempts), no second request for a
// location that failed in the same validation, and a share of locations per
// certificate. A certificate that names many slow or silent locations ends
// as "not valid" within the budget, and a genuine download within the
// budget still leads to a valid path.
#include <chrono>
#include <thread>

#include "tests/online_issuers_crls/online_fixture.h"
#include "tests/support/silent_listener.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

class DownloadBudgetTest : public OnlineTest {
 protected:
  // Requests the server received whose line starts with `prefix`.
  size_t CountRequests(const std::string& prefix) const {
    size_t count = 0;
    for (const std::string& request : http_.Requests()) count += request.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
  // An issuing CA below the intermediate, and a leaf of it.
  TestCert Issuing(const std::vector<std::string>& caIssuers) {
    CertSpec recipe = CertSpec::Ca("/O=Example/CN=Issuing");
    recipe.caIssuersUrls = caIssuers;
    return builder_.Issue(intermediate_, recipe);
  }
  TestCert LeafOf(const TestCert& issuer, const std::vector<std::string>& caIssuers) {
    CertSpec recipe = CertSpec::Leaf("/O=Example/CN=host.example");
    recipe.caIssuersUrls = caIssuers;
    return builder_.Issue(issuer, recipe);
  }

  // A session with a download budget of 3 s in which `leaf` is not valid,
  // found well within the budget and a generous margin, with the budget's
  // line once.
  void ExpectCutByBudget(const TestCert& leaf, uint32_t useCrls, const std::string& config = "") {
    SessionSpec recipe;
    recipe.useCrls = useCrls;
    recipe.config = "DownloadTimeBudget = 3\n" + config;
    Start(recipe);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << log_.Dump();
    EXPECT_EQ(log_.Count("Download time budget of 3 seconds spent: no further downloads in this validation"), 1u)
        << log_.Dump();
  }

  HttpTestServer http_;
  SilentListener silent_;
};

TEST_F(DownloadBudgetTest, SlowAndSilentIssuerLocationsEndWithinTheBudget) {
  const std::string silent = "http://127.0.0.1:" + std::to_string(silent_.port());
  // Each of these alone would hold the download for its 30 s stall limit.
  const TestCert leaf = Leaf({http_.BaseUrl() + "/hang", silent + "/a.cer", http_.BaseUrl() + "/hang-body/x.cer",
                              silent + "/b.cer", http_.BaseUrl() + "/slow/5000/intermediate.cer"},
                             {});
  http_.Put("intermediate.cer", intermediate_.ToDer());
  http_.Put("x.cer", intermediate_.ToDer());
  AddAnchor(root_);
  ExpectCutByBudget(leaf, 0);
  EXPECT_TRUE(log_.Has("Path building incomplete at depth 0: unable to get local issuer certificate (20)"));
  // The first location used up the budget; none of the others was asked.
  EXPECT_EQ(CountRequests("GET /hang\t"), 1u);
  EXPECT_EQ(CountRequests("GET /hang-body/"), 0u);
  EXPECT_EQ(CountRequests("GET /slow/"), 0u);
  EXPECT_TRUE(Files(CertCacheDir()).empty());
}

// An LDAP search that waits for a silent server is cut at the budget too,
// long before its own time-out.
TEST_F(DownloadBudgetTest, SilentLdapSearchIsCutAtTheBudget) {
  const std::string silent = "ldap://127.0.0.1:" + std::to_string(silent_.port());
  const TestCert leaf = Leaf({silent + "/cn=Intermediate,o=Example", silent + "/cn=Other,o=Example"}, {});
  AddAnchor(root_);
  ExpectCutByBudget(leaf, 0, "LdapTimeout = 60\n");
  EXPECT_TRUE(log_.Has("Path building incomplete at depth 0: unable to get local issuer certificate (20)"));
}

// CRL downloads are held to the budget as well.
TEST_F(DownloadBudgetTest, CrlDownloadIsCutAtTheBudget) {
  http_.Put("intermediate.crl", builder_.IssueCrl(intermediate_, pki_test::CrlSpec()).ToDer());
  const TestCert leaf = Leaf({}, {UriPoint(http_.BaseUrl() + "/gate/never/intermediate.crl")});
  AddAnchor(intermediate_);
  ExpectCutByBudget(leaf, 1);
  EXPECT_TRUE(Files(CrlCacheDir()).empty());
}

TEST_F(DownloadBudgetTest, FailedLocationIsAskedOncePerValidation) {
  const std::string missing = http_.BaseUrl() + "/file/missing.cer";
  // Attempt 1 fetches the issuing CA, attempt 2 the intermediate; both
  // certificates name the same broken location first, and the leaf twice.
  const TestCert issuing = Issuing({missing, http_.BaseUrl() + "/file/intermediate.cer"});
  const TestCert leaf = LeafOf(issuing, {missing, missing, http_.BaseUrl() + "/file/issuing.cer"});
  http_.Put("intermediate.cer", intermediate_.ToDer());
  http_.Put("issuing.cer", issuing.ToDer());
  AddAnchor(root_);
  SessionSpec recipe;
  recipe.config = "DisableCache = 1\n";
  Start(recipe);

  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_EQ(CountRequests("GET /file/missing.cer\t"), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count("Download from " + missing + " not repeated: it failed earlier in this validation"), 2u)
      << log_.Dump();
  // The next validation asks again (an engine that holds none of the
  // certificates yet).
  LogCapture log;
  std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
  EXPECT_EQ(Verify(*engine, leaf), 1u) << log.Dump();
  EXPECT_EQ(CountRequests("GET /file/missing.cer\t"), 2u) << log.Dump();
}

TEST_F(DownloadBudgetTest, LocationsPerCertificateAreCapped) {
  std::vector<std::string> urls;
  for (int i = 0; i < 15; ++i) urls.push_back(http_.BaseUrl() + "/file/missing" + std::to_string(i) + ".cer");
  // The genuine location comes last, past the cap.
  urls.push_back(http_.BaseUrl() + "/file/intermediate.cer");
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const TestCert leaf = Leaf(urls, {});
  AddAnchor(root_);
  Start();

  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_EQ(CountRequests("GET /file/missing"), 10u) << log_.Dump();
  EXPECT_EQ(CountRequests("GET /file/intermediate.cer"), 0u) << log_.Dump();
  EXPECT_EQ(log_.Count("10 downloads tried for " + Subject(leaf) +
                       ": its further locations are not tried in this validation"),
            1u)
      << log_.Dump();
}

// The budget covers the whole validation, not each attempt: attempt 1's
// download takes most of it, and attempt 2's download is cut when the rest
// is gone, although on its own it would end within the budget. With the
// default budget the same downloads lead to a valid path.
TEST_F(DownloadBudgetTest, BudgetSpansTheAttemptsAndGenuineDownloadsValidate) {
  struct Row {
    const char* config;
    uint32_t expected;
  };
  AddAnchor(root_);
  for (const Row& row : {Row{"DisableCache = 1\nDownloadTimeBudget = 6\n", 5u}, Row{"DisableCache = 1\n", 1u}}) {
    SCOPED_TRACE(row.config);
    HttpTestServer http;
    const TestCert issuing = Issuing({http.BaseUrl() + "/gate/b/intermediate.cer"});
    const TestCert leaf = LeafOf(issuing, {http.BaseUrl() + "/gate/a/issuing.cer"});
    http.Put("intermediate.cer", intermediate_.ToDer());
    http.Put("issuing.cer", issuing.ToDer());
    LogCapture log;
    SessionSpec recipe;
    recipe.config = row.config;
    std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
    // Opens each gate some seconds after its request came: 3 s for
    // attempt 1's download, 4.5 s for attempt 2's (cut after 3 s with a
    // budget of 6 s for both).
    std::thread opener([&http] {
      const auto seen = [&http](const std::string& prefix) {
        for (int i = 0; i < 3000; ++i) {
          for (const std::string& request : http.Requests()) {
            if (request.rfind(prefix, 0) == 0) return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
      };
      if (!seen("GET /gate/a/")) return;
      std::this_thread::sleep_for(std::chrono::seconds(3));
      http.Put("gate-a", std::string());
      if (!seen("GET /gate/b/")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(4500));
      http.Put("gate-b", std::string());
    });
    EXPECT_EQ(Verify(*engine, leaf), row.expected) << log.Dump();
    http.Put("gate-a", std::string());
    http.Put("gate-b", std::string());
    opener.join();
    // Attempt 1's download came through in both rows.
    EXPECT_TRUE(log.Has("Obtained 1 new certificate(s)")) << log.Dump();
    EXPECT_EQ(log.Count("Download time budget of 6 seconds spent: no further downloads in this validation"),
              row.expected == 5u ? 1u : 0u)
        << log.Dump();
  }
}

}  // namespace
}  // namespace pki::test
