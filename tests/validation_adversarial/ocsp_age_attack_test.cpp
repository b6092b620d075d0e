// How old an OCSP "good" may be. An answer without nextUpdate names no end
// of its validity: it is used only up to OCSPMaxAgeWithoutNextUpdate after
// its thisUpdate (or OCSPMaxAge when that is smaller), even when OCSPErrSec
// switches the window check off, so a recorded answer cannot be replayed for
// ever. An answer past its nextUpdate is tolerated for OCSPErrSec, and under
// the strict profile for a few minutes at most. Recorded answers are served
// by the scriptable HTTP server to every request (a replay); fresh ones come
// from a real `openssl ocsp`. Every row runs with CRLs off and on (OCSP as
// the fallback when no CRL can be had).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responder.h"
#include "tests/support/ocsp_responses.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::kDay;
using pki_test::kHour;
using pki_test::Now;
using pki_test::TestCert;

struct AgeMaterial {
  AgeMaterial() {
    root = builder.Root(CertSpec::Ca("/C=US/O=Age/CN=Age Root"));
    // The leaf whose AIA names the server of recorded answers, and one
    // without AIA for the configured responders.
    CertSpec viaAiaSpec = Leaf("/C=US/O=Age/CN=aia.age.example", "aia.age.example");
    viaAiaSpec.ocspUrls = {server.BaseUrl() + "/ocsp"};
    viaAia = builder.Issue(root, viaAiaSpec);
    plain = builder.Issue(root, Leaf("/C=US/O=Age/CN=plain.age.example", "plain.age.example"));
    live = std::make_unique<OcspResponder>(root, root, std::vector<TestCert>{plain, viaAia}, std::vector<TestCert>{},
                                           0);
  }

  // A server certificate the strict profile accepts.
  static CertSpec Leaf(const char* subject, const char* host) {
    CertSpec recipe = CertSpec::Leaf(subject);
    recipe.subjectAltNames = {pki_test::GeneralName::Dns(host)};
    return recipe;
  }

  pki_test::PkiBuilder builder;
  HttpTestServer server;  // POST /ocsp: the recorded answer
  TestCert root, viaAia, plain;
  std::unique_ptr<OcspResponder> live;  // fresh answers without nextUpdate
};

// How the answer is reached.
enum class Source {
  kRecorded,        // `plain`, the recorded answer's server configured
  kRecordedViaAia,  // `viaAia`, the live responder configured after it
  kLive,            // `plain`, the live responder configured
};

// Which profile the session follows.
enum class Profile { kDefault, kStrictSession, kStrictSetting };

struct AgeRow {
  const char* name;
  Source source;
  std::time_t thisUpdate;                // kRecorded*
  std::optional<std::time_t> nextUpdate;  // kRecorded*
  Profile profile;
  std::string config;
  bool passes;
  std::vector<std::string> lines;
};

const char kValidityFailed[] = "OCSP: Error: Response validity check failed";

std::string OlderThan(long seconds) {
  return "OCSP: Error: The response has no nextUpdate and is older than " + std::to_string(seconds) + " second(s)";
}

class OcspAgeAttackTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    if (OcspResponder::Available()) material_ = std::make_unique<AgeMaterial>();
  }
  static void TearDownTestSuite() { material_.reset(); }
  void SetUp() override {
    if (material_ == nullptr) GTEST_SKIP() << "openssl ocsp is not available";
  }

  static AgeMaterial& m() { return *material_; }

  void RunRows(const std::vector<AgeRow>& rows) {
    AddAnchor(m().root);
    const std::string recordedUrl = m().server.BaseUrl() + "/ocsp";
    for (const AgeRow& row : rows) {
      if (row.source != Source::kLive) {
        OcspAnswerSpec answer;
        answer.thisUpdate = row.thisUpdate;
        answer.nextUpdate = row.nextUpdate;
        const TestCert& leaf = row.source == Source::kRecorded ? m().plain : m().viaAia;
        m().server.Put("ocsp-response", MakeOcspResponse(leaf, m().root, m().root, answer));
      }
      // A recorded answer cannot repeat the request's nonce; only the live
      // responder is asked with one too.
      const std::vector<bool> nonces = row.source == Source::kLive ? std::vector<bool>{false, true}
                                                                    : std::vector<bool>{false};
      for (uint32_t useCrls : {0u, 1u}) {
        for (bool nonce : nonces) {
          SCOPED_TRACE(std::string(row.name) + (useCrls ? ", CRLs on" : ", CRLs off") + (nonce ? ", nonce" : ""));
          SessionSpec recipe;
          recipe.useCrls = useCrls;
          recipe.useOcsp = 1;
          recipe.strict = row.profile == Profile::kStrictSession ? 1 : 0;
          recipe.config = "OCSPResponders = 1;" + (row.source == Source::kRecorded ? recordedUrl : m().live->Url()) +
                          "\n" + row.config;
          if (row.profile == Profile::kStrictSetting) recipe.config += "StrictCertificateChecks = 1\n";
          if (nonce) recipe.config += "OCSPNonce = 1\n";
          LogCapture log;
          std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
          const TestCert& leaf = row.source == Source::kRecordedViaAia ? m().viaAia : m().plain;
          EXPECT_EQ(Verify(*engine, leaf), row.passes ? 1u : 5u) << log.Dump();
          EXPECT_TRUE(log.Has("OCSP: Certificate response status: good")) << log.Dump();
          const std::vector<std::string> messages = log.Messages();
          const bool nextUpdateLogged = std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
            return line.rfind("OCSP: Certificate response next update: ", 0) == 0;
          });
          EXPECT_EQ(nextUpdateLogged, row.source != Source::kLive && row.nextUpdate.has_value()) << log.Dump();
          for (const std::string& line : row.lines) EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Dump();
          if (row.passes) {
            EXPECT_FALSE(log.Has(kValidityFailed)) << log.Dump();
          }
          EXPECT_TRUE(log.Has(row.passes ? "Certificate path validated using OCSP"
                                         : "Failed to validate certificate path with OCSP"))
              << log.Dump();
          // A definite answer ends the search, refused for its age or not.
          if (row.source == Source::kRecordedViaAia) {
            EXPECT_FALSE(log.Has("Sending ocsp request to '" + m().live->Url() + "'")) << log.Dump();
          }
        }
      }
    }
  }

  static inline std::unique_ptr<AgeMaterial> material_;
};

TEST_F(OcspAgeAttackTest, AnAnswerWithoutNextUpdateHasABoundedAge) {
  const std::time_t now = Now();
  RunRows({
      {"fresh from a real responder", Source::kLive, 0, std::nullopt, Profile::kDefault, "", true, {}},
      {"recorded a minute ago", Source::kRecorded, now - 60, std::nullopt, Profile::kDefault, "", true, {}},
      {"recorded 400 days ago", Source::kRecorded, now - 400 * kDay, std::nullopt, Profile::kDefault, "", false,
       {kValidityFailed, OlderThan(86400)}},
      {"recorded 2 days ago", Source::kRecorded, now - 2 * kDay, std::nullopt, Profile::kDefault, "", false,
       {kValidityFailed, OlderThan(86400)}},
      {"recorded 2 days ago, replayed by the certificate's own responder", Source::kRecordedViaAia, now - 2 * kDay,
       std::nullopt, Profile::kDefault, "", false, {kValidityFailed, OlderThan(86400)}},
      // A negative OCSPErrSec switches the clock leeway off, not the bound.
      {"recorded 2 days ago, window check off", Source::kRecorded, now - 2 * kDay, std::nullopt, Profile::kDefault,
       "OCSPErrSec = -1\n", false, {kValidityFailed, OlderThan(86400)}},
      // A larger OCSPMaxAge does not lift it; a smaller one applies.
      {"recorded 2 days ago, OCSPMaxAge 10 days", Source::kRecorded, now - 2 * kDay, std::nullopt, Profile::kDefault,
       "OCSPMaxAge = 864000\n", false, {kValidityFailed, OlderThan(86400)}},
      {"recorded 2 hours ago, OCSPMaxAge 1 hour", Source::kRecorded, now - 2 * kHour, std::nullopt, Profile::kDefault,
       "OCSPMaxAge = 3600\n", false, {kValidityFailed, OlderThan(3600)}},
      {"recorded 2 days ago, bound raised to 10 days", Source::kRecorded, now - 2 * kDay, std::nullopt,
       Profile::kDefault, "OCSPMaxAgeWithoutNextUpdate = 864000\n", true,
       {"OCSP response without nextUpdate maximum age is 864000 second(s)"}},
      {"recorded 2 hours ago, bound lowered to 1 hour", Source::kRecorded, now - 2 * kHour, std::nullopt,
       Profile::kDefault, "OCSPMaxAgeWithoutNextUpdate = 3600\n", false, {kValidityFailed, OlderThan(3600)}},
      {"recorded 2 days ago, strict session", Source::kRecorded, now - 2 * kDay, std::nullopt,
       Profile::kStrictSession, "", false, {kValidityFailed, OlderThan(86400)}},
  });
}

TEST_F(OcspAgeAttackTest, TheStrictProfileToleratesOnlyMinutesPastNextUpdate) {
  const std::time_t now = Now();
  const std::string defaultLeeway = "OCSP response tolerated error range is 3900 second(s)";
  const std::string strictLeeway = "OCSP response tolerated error range is 300 second(s)";
  RunRows({
      {"an hour past nextUpdate, default session", Source::kRecorded, now - 2 * kHour, now - kHour,
       Profile::kDefault, "", true, {defaultLeeway}},
      {"an hour past nextUpdate, strict session", Source::kRecorded, now - 2 * kHour, now - kHour,
       Profile::kStrictSession, "", false, {strictLeeway, kValidityFailed}},
      {"an hour past nextUpdate, StrictCertificateChecks", Source::kRecorded, now - 2 * kHour, now - kHour,
       Profile::kStrictSetting, "", false, {strictLeeway, kValidityFailed}},
      {"an hour past nextUpdate, strict session, window check off", Source::kRecorded, now - 2 * kHour, now - kHour,
       Profile::kStrictSession, "OCSPErrSec = -1\n", false, {strictLeeway, kValidityFailed}},
      {"two minutes past nextUpdate, strict session", Source::kRecorded, now - 2 * kHour, now - 120,
       Profile::kStrictSession, "", true, {strictLeeway}},
      {"two minutes past nextUpdate, StrictCertificateChecks", Source::kRecorded, now - 2 * kHour, now - 120,
       Profile::kStrictSetting, "", true, {strictLeeway}},
      // A smaller OCSPErrSec stays the smaller.
      {"two minutes past nextUpdate, strict session, OCSPErrSec 60", Source::kRecorded, now - 2 * kHour, now - 120,
       Profile::kStrictSession, "OCSPErrSec = 60\n", false,
       {"OCSP response tolerated error range is 60 second(s)", kValidityFailed}},
  });
}

}  // namespace
}  // namespace pki::test
