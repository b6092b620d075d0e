// Cancelling queries through the runner while their transfer hangs: the
// runner's wait ends, the query's client is told to stop under the query's
// lock, and the query hands out nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pki/retrieval/cert_query.h"
#include "pki/retrieval/crl_query.h"
#include "pki/retrieval/ocsp_query.h"
#include "pki/retrieval/query_runner.h"
#include "tests/queries/query_material.h"
#include "tests/support/silent_listener.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/ocsp_responder.h"

namespace pki {
namespace {

using test::Bytes;
using test::HttpTestServer;
using test::LogCapture;
using test::SilentListener;

// Counts the runner's calls of AbortOperation.
template <class Query>
class Counting : public Query {
 public:
  using Query::Query;
  void AbortOperation() override {
    ++aborts;
    Query::AbortOperation();
  }
  std::atomic<int> aborts{0};
};

// Calls runner.Cancel() from another thread once `ready` holds.
class Canceller {
 public:
  Canceller(RemoteQueryRunner& runner, std::function<bool()> ready)
      : thread_([&runner, ready = std::move(ready), this] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!stop_ && !ready() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (!stop_) runner.Cancel();
        }) {}
  ~Canceller() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CancelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::QueryPki>();
    server_ = std::make_unique<HttpTestServer>();
    server_->Put("ca.der", pki_->ca.ToDer());
    server_->Put("ca.crl", pki_->crl.ToDer());
  }
  static void TearDownTestSuite() {
    server_.reset();
    pki_.reset();
  }
  // True once the server has seen a request whose line begins `start`.
  static bool Seen(const std::string& start) {
    for (const std::string& request : server_->Requests()) {
      if (request.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  static inline std::unique_ptr<test::QueryPki> pki_;
  static inline std::unique_ptr<HttpTestServer> server_;
  LogCapture log_;
};

TEST_F(CancelTest, CertQueryWaitingForAnAnswer) {
  const std::string url = server_->BaseUrl() + "/hang";
  Counting<CertQuery> query(log_.logger(), url.c_str(), nullptr, 0);
  RemoteQueryRunner runner;
  uint32_t code = 0;
  {
    Canceller cancel(runner, [] { return Seen("GET /hang"); });
    code = runner.Execute(&query);
  }
  EXPECT_EQ(code, RemoteQueryRunner::kCancelled);
  EXPECT_GE(query.aborts.load(), 1);
  EXPECT_TRUE(log_.Has("HTTP: Operation canceled")) << log_.Dump();
  test::X509Stack stack(sk_X509_new_null());
  query.GetResults(stack.get());
  EXPECT_EQ(sk_X509_num(stack.get()), 0);
}

TEST_F(CancelTest, CrlQueryInTheMiddleOfTheBody) {
  const std::string url = server_->BaseUrl() + "/hang-body/ca.crl";
  Counting<CrlQuery> query(log_.logger(), url.c_str(), nullptr, 0);
  RemoteQueryRunner runner;
  uint32_t code = 0;
  {
    Canceller cancel(runner, [this] { return log_.Has("HTTP: Request status code: 200."); });
    code = runner.Execute(&query);
  }
  EXPECT_EQ(code, RemoteQueryRunner::kCancelled);
  EXPECT_GE(query.aborts.load(), 1);
  EXPECT_EQ(query.GetResults(nullptr), 0);
  EXPECT_FALSE(log_.Has("Failed to parse crl returned from http response.")) << log_.Dump();
}

TEST_F(CancelTest, CrlQueryWaitingForTheDirectory) {
  SilentListener silent;
  const std::string url = "ldap://127.0.0.1:" + std::to_string(silent.port()) + "/cn=Example%20CA,o=Example";
  Counting<CrlQuery> query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(120);
  RemoteQueryRunner runner;
  uint32_t code = 0;
  {
    const std::string attempt =
        "LDAP: Attempt to download objects from '127.0.0.1' port " + std::to_string(silent.port());
    Canceller cancel(runner, [this, attempt] { return log_.Has(attempt); });
    code = runner.Execute(&query);
  }
  EXPECT_EQ(code, RemoteQueryRunner::kCancelled);
  EXPECT_GE(query.aborts.load(), 1);
  EXPECT_EQ(query.GetResults(nullptr), 0);
  EXPECT_FALSE(log_.Has("LDAP: No objects returned from query")) << log_.Dump();
}

TEST_F(CancelTest, OcspQueryWaitingForAnAnswer) {
  const Bytes request = test::MakeOcspRequest(pki_->alice.x509(), pki_->ca.x509());
  const std::string url = server_->BaseUrl() + "/hang";
  Counting<OcspQuery> query(log_.logger(), url.c_str(), request.data(), static_cast<uint32_t>(request.size()));
  RemoteQueryRunner runner;
  uint32_t code = 0;
  {
    Canceller cancel(runner, [] { return Seen("POST /hang"); });
    code = runner.Execute(&query);
  }
  EXPECT_EQ(code, RemoteQueryRunner::kCancelled);
  EXPECT_GE(query.aborts.load(), 1);
  EXPECT_EQ(query.GetResponse(), nullptr);
  EXPECT_TRUE(log_.Has("HTTP: Operation canceled")) << log_.Dump();
}

// Cancels that land anywhere in a quick download (before the client exists,
// during the transfer, after it) end either with the certificate (0) or with
// 259, after which the caller takes nothing; whatever the query holds is
// never a half-made result.
TEST_F(CancelTest, CancelAtAnyMoment) {
  const std::string url = server_->BaseUrl() + "/file/ca.der";
  for (int i = 0; i < 20; ++i) {
    CertQuery query(nullptr, url.c_str(), nullptr, 0);
    RemoteQueryRunner runner;
    std::atomic<bool> started{false};
    std::thread cancel([&] {
      while (!started) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(250 * i));
      runner.Cancel();
    });
    started = true;
    const uint32_t code = runner.Execute(&query);
    cancel.join();
    test::X509Stack stack(sk_X509_new_null());
    query.GetResults(stack.get());
    const std::vector<Bytes> held = test::Encodings(stack.get());
    if (code == RemoteQueryRunner::kObtained) {
      EXPECT_EQ(held, std::vector<Bytes>{pki_->ca.ToDer()});
    } else {
      EXPECT_EQ(code, RemoteQueryRunner::kCancelled);
      EXPECT_TRUE(held.empty() || held == std::vector<Bytes>{pki_->ca.ToDer()});
    }
  }
}

}  // namespace
}  // namespace pki
