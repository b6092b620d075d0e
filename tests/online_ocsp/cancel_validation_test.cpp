// Cancelling a validation from another thread while its download waits for
// a server that never answers: Verify returns 5 long before any time-out,
// starts nothing further, and the next validation on the same engine
// downloads again. A cancel belongs to one engine: other engines' downloads
// go on, and their validations do not undo it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responses.h"
#include "tests/support/silent_listener.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;
using Clock = std::chrono::steady_clock;

// Far below the HTTP stall limit (30 s) and the directory time-out set
// below (60 s): a validation that only ends through a time-out takes longer.
constexpr auto kPrompt = std::chrono::seconds(20);

enum class Hang {
  kIssuerOverHttp,     // the AIA caIssuers URL hangs after the request
  kOcspOverHttp,       // the AIA OCSP responder hangs after the request
  kOcspSilentPeer,     // a configured OCSP responder accepts and never reads
  kIssuerInDirectory,  // the configured directory accepts and never answers
};

struct CancelCase {
  const char* name;
  Hang hang;
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class CancelFixture : public EngineTest {
 protected:
  void SetUp() override {
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Root"));
    ca_ = builder_.Issue(root_, CertSpec::Ca("/C=US/O=Example/CN=Issuing CA"));
    server_ = std::make_unique<HttpTestServer>();
    server_->Put("ca.cer", ca_.ToDer());
  }

  TestCert Leaf(const char* subject, std::vector<std::string> ocsp, std::vector<std::string> caIssuers) {
    CertSpec recipe = CertSpec::Leaf(subject);
    recipe.ocspUrls = std::move(ocsp);
    recipe.caIssuersUrls = std::move(caIssuers);
    return builder_.Issue(ca_, recipe);
  }

  bool ServerSaw(const std::string& prefix) const {
    for (const std::string& request : server_->Requests()) {
      if (request.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  bool Logged(const std::string& prefix) const {
    for (const std::string& message : log_.Messages()) {
      if (message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Runs Verify while another thread waits for `started`, lets the download
  // settle into its wait, and cancels. Returns Verify's result; `elapsed`
  // and `sawStart` report what happened.
  uint32_t VerifyAndCancel(const TestCert& leaf, const std::vector<TestCert>& extra,
                           const std::function<bool()>& started, Clock::duration& elapsed, bool& sawStart) {
    std::atomic<bool> done{false};
    std::atomic<bool> seen{false};
    std::thread canceller([&] {
      const Clock::time_point limit = Clock::now() + kPrompt;
      while (!done && Clock::now() < limit && !started()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = started();
      if (done) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pki_->CancelQueries();
    });
    const Clock::time_point begin = Clock::now();
    const uint32_t result = Verify(leaf, extra);
    elapsed = Clock::now() - begin;
    done = true;
    canceller.join();
    sawStart = seen;
    return result;
  }

  TestCert root_, ca_;
  std::unique_ptr<HttpTestServer> server_;
};

class CancelValidationTest : public CancelFixture, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelValidationTest, CancelEndsTheValidationAndTheNextOneDownloadsAgain) {
  const Hang hang = GetParam().hang;
  const std::string base = server_->BaseUrl();
  SilentListener silent;
  const std::string silentUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";

  SessionSpec recipe;
  TestCert leaf;
  std::vector<TestCert> extra;
  std::function<bool()> started;
  switch (hang) {
    case Hang::kIssuerOverHttp:
      AddAnchor(root_);
      leaf = Leaf("/C=US/O=Example/CN=first.example", {}, {base + "/hang"});
      started = [&] { return ServerSaw("GET /hang"); };
      break;
    case Hang::kOcspOverHttp:
      AddAnchor(ca_);
      recipe.useOcsp = 1;
      leaf = Leaf("/C=US/O=Example/CN=first.example", {base + "/hang"}, {});
      started = [&] { return ServerSaw("POST /hang"); };
      break;
    case Hang::kOcspSilentPeer:
      AddAnchor(ca_);
      recipe.useOcsp = 1;
      recipe.config = "OCSPResponders = 1;" + silentUrl + "\n";
      leaf = Leaf("/C=US/O=Example/CN=first.example", {}, {});
      started = [&] { return log_.Has("Sending ocsp request to '" + silentUrl + "'"); };
      break;
    case Hang::kIssuerInDirectory:
      AddAnchor(root_);
      recipe.config = "LdapURLs = ldap://127.0.0.1:" + std::to_string(silent.port()) + "/\nLdapTimeout = 60\n";
      leaf = Leaf("/C=US/O=Example/CN=first.example", {}, {});
      started = [&] { return Logged("LookupCert: Send query to "); };
      break;
  }
  Start(recipe);

  Clock::duration elapsed{};
  bool sawStart = false;
  EXPECT_EQ(VerifyAndCancel(leaf, extra, started, elapsed, sawStart), 5u) << log_.Dump();
  EXPECT_TRUE(sawStart) << "the download never started\n" << log_.Dump();
  EXPECT_LT(elapsed, kPrompt) << log_.Dump();
  // No further attempt after the cancel.
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 1u) << log_.Dump();
  EXPECT_TRUE(LogsNone("Downloaded new certificates"));
  EXPECT_TRUE(LogsNone("Certificate path validated"));

  // The next validation on the same engine is not cancelled by the last
  // one's cancel: its download (of the issuer, or of an OCSP answer) works.
  log_.Clear();
  TestCert next;
  if (hang == Hang::kIssuerOverHttp || hang == Hang::kIssuerInDirectory) {
    next = Leaf("/C=US/O=Example/CN=next.example", {}, {base + "/file/ca.cer"});
  } else {
    next = Leaf("/C=US/O=Example/CN=next.example", {base + "/ocsp"}, {});
    server_->Put("ocsp-response", MakeOcspResponse(next, ca_, ca_));
  }
  const Clock::time_point begin = Clock::now();
  EXPECT_EQ(Verify(next), 1u) << log_.Dump();
  EXPECT_LT(Clock::now() - begin, kPrompt);
  if (hang == Hang::kIssuerOverHttp || hang == Hang::kIssuerInDirectory) {
    EXPECT_TRUE(log_.Has("Downloaded new certificates.  Try to build and validate path again.")) << log_.Dump();
  } else {
    EXPECT_TRUE(log_.Has("Certificate path validated using OCSP")) << log_.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Hangs, CancelValidationTest,
                         ::testing::Values(CancelCase{"IssuerOverHttp", Hang::kIssuerOverHttp},
                                           CancelCase{"OcspOverHttp", Hang::kOcspOverHttp},
                                           CancelCase{"OcspSilentPeer", Hang::kOcspSilentPeer},
                                           CancelCase{"IssuerInDirectory", Hang::kIssuerInDirectory}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancel while OCSP waits must not be overruled by a later responder that
// would have answered good: the cancelled validation still fails.
TEST_F(CancelFixture, CancelledOcspStageFailsEvenWithAGoodResponderLeft) {
  AddAnchor(ca_);
  const TestCert leaf = Leaf("/C=US/O=Example/CN=first.example", {server_->BaseUrl() + "/hang"}, {});
  HttpTestServer good;
  good.Put("ocsp-response", MakeOcspResponse(leaf, ca_, ca_));
  SessionSpec recipe;
  recipe.useOcsp = 1;
  recipe.config = "OCSPResponders = 1;" + good.BaseUrl() + "/ocsp\n";
  Start(recipe);
  Clock::duration elapsed{};
  bool sawStart = false;
  EXPECT_EQ(VerifyAndCancel(leaf, {}, [&] { return ServerSaw("POST /hang"); }, elapsed, sawStart), 5u)
      << log_.Dump();
  EXPECT_TRUE(sawStart);
  EXPECT_LT(elapsed, kPrompt);
  EXPECT_TRUE(log_.Has("Failed to validate certificate path with OCSP")) << log_.Dump();
  EXPECT_TRUE(LogsNone("Certificate path validated"));
}

// Forwards every line to a LogCapture and, on the first message that starts
// with `trigger`, runs `action` on the logging thread.
class ActingLog {
 public:
  ActingLog(LogCapture& log, std::string trigger, std::function<void()> action)
      : log_(log), trigger_(std::move(trigger)), action_(std::move(action)) {}
  static void Callback(const char* line, uint64_t context) {
    auto* self = reinterpret_cast<ActingLog*>(static_cast<uintptr_t>(context));
    LogCapture::Callback(line, self->log_.Context());
    const std::string message = std::string(line).substr(5);  // "PKI: "
    if (message.rfind(self->trigger_, 0) == 0 && !self->fired_.exchange(true)) self->action_();
  }
  uint64_t Context() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }
  bool Fired() const { return fired_.load(); }

 private:
  LogCapture& log_;
  std::string trigger_;
  std::function<void()> action_;
  std::atomic<bool> fired_{false};
};

// Two engines download at the same time; the one is cancelled (and then
// cancelled again, idle), the other's download must finish untouched.
TEST_F(CancelFixture, OneEnginesCancelLeavesAnotherEnginesDownloadAlone) {
  AddAnchor(root_);
  Start();
  LogCapture otherLog;
  std::unique_ptr<CPKI> other = StartAnother(otherLog);
  const std::string base = server_->BaseUrl();
  const TestCert hanging = Leaf("/C=US/O=Example/CN=hanging.example", {}, {base + "/hang"});
  // The other engine's download waits at a gate that the test opens only
  // after the cancel, so the cancel certainly lands while it is in flight.
  const TestCert gated = Leaf("/C=US/O=Example/CN=gated.example", {}, {base + "/gate/other/ca.cer"});

  std::atomic<uint32_t> cancelledResult{0}, otherResult{0};
  std::thread cancelled([&] { cancelledResult = Verify(hanging); });
  std::thread untouched([&] { otherResult = Verify(*other, gated); });
  const Clock::time_point limit = Clock::now() + kPrompt;
  while (Clock::now() < limit && !(ServerSaw("GET /hang") && ServerSaw("GET /gate/other/ca.cer"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ServerSaw("GET /hang") && ServerSaw("GET /gate/other/ca.cer")) << log_.Dump() << otherLog.Dump();
  pki_->CancelQueries();
  cancelled.join();
  for (int i = 0; i < 10; ++i) pki_->CancelQueries();
  server_->Put("gate-other", std::string());
  untouched.join();

  EXPECT_EQ(cancelledResult.load(), 5u) << log_.Dump();
  EXPECT_TRUE(log_.Has("HTTP: AbortOperation() called.")) << log_.Dump();
  EXPECT_EQ(otherResult.load(), 1u) << otherLog.Dump();
  EXPECT_FALSE(otherLog.Has("HTTP: AbortOperation() called.")) << otherLog.Dump();
  EXPECT_TRUE(otherLog.Has("Downloaded new certificates.  Try to build and validate path again."))
      << otherLog.Dump();
}

// A cancel that arrives while no download runs (between two steps of the
// validation) stops the next download before it starts, even when another
// engine runs a whole validation, downloads included, in between.
struct BetweenCase {
  const char* name;
  const char* trigger;    // the log line at which the cancel comes
  const char* forbidden;  // the request that must never reach the server
};

void PrintTo(const BetweenCase& c, std::ostream* out) { *out << c.name; }

class CancelBetweenDownloadsTest : public CancelFixture, public ::testing::WithParamInterface<BetweenCase> {};

TEST_P(CancelBetweenDownloadsTest, NoDownloadStartsOnceTheEngineIsCancelled) {
  const BetweenCase& c = GetParam();
  const std::string base = server_->BaseUrl();
  server_->Put("ca-own.cer", ca_.ToDer());
  SessionSpec recipe;
  std::vector<TestCert> extra;
  CertSpec leafRecipe = CertSpec::Leaf("/C=US/O=Example/CN=own.example");
  const std::string forbidden = c.forbidden;
  if (forbidden == "GET /file/ca-own.cer") {
    AddAnchor(root_);
    leafRecipe.caIssuersUrls = {base + "/file/ca-own.cer"};
  } else if (forbidden == "GET /file/own.crl") {
    AddAnchor(root_);
    recipe.useCrls = 1;
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri(base + "/file/own.crl")};
    leafRecipe.crlDistributionPoints = {point};
    extra = {ca_};
  } else {
    AddAnchor(ca_);
    recipe.useOcsp = 1;
    leafRecipe.ocspUrls = {base + "/ocsp"};
  }
  const TestCert leaf = builder_.Issue(ca_, leafRecipe);
  // The other engine's chain needs its issuer downloaded in every case.
  AddAnchor(root_);
  const TestCert otherCa = builder_.Issue(root_, CertSpec::Ca("/C=US/O=Example/CN=Other CA"));
  server_->Put("other-ca.cer", otherCa.ToDer());
  CertSpec otherSpec = CertSpec::Leaf("/C=US/O=Example/CN=other.example");
  otherSpec.caIssuersUrls = {base + "/file/other-ca.cer"};
  const TestCert otherLeaf = builder_.Issue(otherCa, otherSpec);
  Start(recipe);
  LogCapture otherLog;
  std::unique_ptr<CPKI> other = StartAnother(otherLog);

  std::atomic<uint32_t> otherResult{0};
  ActingLog acting(log_, c.trigger, [&] {
    pki_->CancelQueries();
    otherResult = Verify(*other, otherLeaf);
  });
  pki_->SetLogCallback(&ActingLog::Callback, acting.Context());

  EXPECT_EQ(Verify(leaf, extra), 5u) << log_.Dump();
  EXPECT_TRUE(acting.Fired()) << log_.Dump();
  EXPECT_FALSE(ServerSaw(forbidden)) << log_.Dump();
  EXPECT_EQ(otherResult.load(), 1u) << otherLog.Dump();
  EXPECT_TRUE(ServerSaw("GET /file/other-ca.cer"));
}

INSTANTIATE_TEST_SUITE_P(
    Sites, CancelBetweenDownloadsTest,
    ::testing::Values(BetweenCase{"Issuer", "LookupCert: Found CA Issuer: ", "GET /file/ca-own.cer"},
                      BetweenCase{"Crl", "LookupCrl: URL in CRL DP: ", "GET /file/own.crl"},
                      BetweenCase{"Ocsp", "Validating certificate path using OCSP", "POST /ocsp"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pki::test
