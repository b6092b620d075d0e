#include "pki/retrieval/query_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "pki/retrieval/http_client.h"
#include "pki/retrieval/ldap_query.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"

namespace pki {
namespace {

using test::HttpTestServer;
using test::LogCapture;

// A query whose result the test chooses.
class FixedQuery : public RemoteQuery {
 public:
  explicit FixedQuery(bool result, const Logger* logger = nullptr)
      : RemoteQuery(logger, "http://unused/", nullptr, 0), result_(result) {}
  bool Run() override {
    ++runs;
    return result_;
  }
  std::atomic<int> runs{0};

 private:
  bool result_;
};

// A query that downloads over HTTP the way the certificate and CRL queries
// do: its client is created and destroyed under the query's lock, and an
// abort acts on the client only under that lock.
class HttpFetchQuery : public RemoteQuery {
 public:
  HttpFetchQuery(const Logger* logger, int port, std::string path)
      : RemoteQuery(logger, "http://127.0.0.1/", nullptr, 0), port_(port), path_(std::move(path)) {}

  bool Run() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (AbortRequested()) return false;
      client_ = std::make_unique<HttpClient>(logger());
    }
    unsigned char* data = nullptr;
    uint32_t length = 0;
    status = client_->Get("127.0.0.1", static_cast<uint32_t>(port_), false, path_.c_str(), &data, &length);
    std::free(data);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client_.reset();
    }
    finished = true;
    return status == 0 && length > 0;
  }

  void AbortOperation() override {
    ++aborts;
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_) client_->AbortOperation();
  }

  std::atomic<uint32_t> status{0xFFFFFFFF};
  std::atomic<bool> finished{false};
  std::atomic<int> aborts{0};

 private:
  int port_;
  std::string path_;
  std::mutex mutex_;
  std::unique_ptr<HttpClient> client_;
};

// A query that searches a directory the way certificate and CRL queries do.
class LdapSearchQuery : public RemoteQuery {
 public:
  LdapSearchQuery(const Logger* logger, uint32_t port) : RemoteQuery(logger, "ldap://127.0.0.1/", nullptr, 0), port_(port) {}

  bool Run() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (AbortRequested()) return false;
      ldap_ = std::make_unique<LdapQuery>(GetTimeout(), logger());
    }
    searching = true;
    const auto values = ldap_->Search("127.0.0.1", port_, "o=Example", kCertificateAttributes, 0, "(objectClass=*)");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ldap_.reset();
    }
    finished = true;
    return !values.empty();
  }

  void AbortOperation() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ldap_) ldap_->Cancel();
  }

  std::atomic<bool> searching{false};
  std::atomic<bool> finished{false};

 private:
  uint32_t port_;
  std::mutex mutex_;
  std::unique_ptr<LdapQuery> ldap_;
};

// A query that blocks until released, for the runner's own bookkeeping.
class GateQuery : public RemoteQuery {
 public:
  GateQuery() : RemoteQuery(nullptr, "http://unused/", nullptr, 0) {}
  bool Run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ || aborts_ >= releaseAfterAborts_; });
    return true;
  }
  void AbortOperation() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++aborts_;
    changed_.notify_all();
  }
  void WaitStarted() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void ReleaseAfterAborts(int n) { releaseAfterAborts_ = n; }
  int aborts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool open_ = false;
  int aborts_ = 0;
  int releaseAfterAborts_ = 1 << 30;
};

class RemoteQueryRunnerTest : public ::testing::Test {
 protected:
  // Waits until the server has seen a request whose line starts with `prefix`.
  static bool WaitForRequest(const HttpTestServer& server, const std::string& prefix) {
    for (int i = 0; i < 400; ++i) {
      for (const std::string& r : server.Requests())
        if (r.rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST_F(RemoteQueryRunnerTest, ExitCodeFollowsTheResultOfRun) {
  RemoteQueryRunner runner;
  FixedQuery obtained(true);
  FixedQuery nothing(false);
  EXPECT_EQ(runner.Execute(&obtained), 0u);
  EXPECT_EQ(runner.Execute(&nothing), 31u);
  EXPECT_EQ(obtained.runs, 1);
  EXPECT_EQ(nothing.runs, 1);
  EXPECT_FALSE(runner.Running());
}

TEST_F(RemoteQueryRunnerTest, NoQueryGivesAllOnes) {
  RemoteQueryRunner runner;
  EXPECT_EQ(runner.Execute(nullptr), 0xFFFFFFFFu);
}

TEST_F(RemoteQueryRunnerTest, BaseQueryRefusesToRun) {
  RemoteQuery base(nullptr, "http://x/", nullptr, 0);
  try {
    base.Run();
    FAIL() << "Run of the base class returned";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Base class method not implemented");
  }
  // On a worker the exception ends the run as "nothing obtained".
  LogCapture log;
  RemoteQuery logged(log.logger(), "http://x/", nullptr, 0);
  RemoteQueryRunner runner;
  EXPECT_EQ(runner.Execute(&logged), 31u);
  EXPECT_TRUE(log.Has("Remote query failed: Base class method not implemented"));
}

TEST_F(RemoteQueryRunnerTest, TimeoutIsStoredForTheQuery) {
  FixedQuery query(true);
  EXPECT_EQ(query.GetTimeout(), 0u);
  query.SetTimeout(17);
  EXPECT_EQ(query.GetTimeout(), 17u);
}

TEST_F(RemoteQueryRunnerTest, SecondExecuteWhileBusyReturnsAtOnceWithoutRunning) {
  RemoteQueryRunner runner;
  GateQuery gate;
  std::atomic<uint32_t> first{1234};
  std::thread caller([&] { first = runner.Execute(&gate); });
  gate.WaitStarted();
  EXPECT_TRUE(runner.Running());
  FixedQuery second(false);
  EXPECT_EQ(runner.Execute(&second), 0u);
  EXPECT_EQ(second.runs, 0);
  gate.Open();
  caller.join();
  EXPECT_EQ(first, 0u);
  EXPECT_FALSE(runner.Running());
}

TEST_F(RemoteQueryRunnerTest, CancelWhileDownloadHangsAbortsJoinsAndRecoversAfterReset) {
  HttpTestServer server;
  server.Put("ca.cer", std::string("0123456789abcdef"));
  LogCapture log;
  RemoteQueryRunner runner;
  HttpFetchQuery hanging(log.logger(), server.port(), "/hang");

  std::thread canceller([&] {
    if (WaitForRequest(server, "GET /hang")) runner.Cancel();
  });
  const uint32_t code = runner.Execute(&hanging);
  canceller.join();

  EXPECT_EQ(code, 259u);
  EXPECT_EQ(hanging.aborts, 1);
  // The worker was joined: Run has finished and its client reported the abort.
  EXPECT_TRUE(hanging.finished);
  EXPECT_EQ(hanging.status, 995u);
  EXPECT_TRUE(log.Has("HTTP: AbortOperation() called."));
  EXPECT_TRUE(log.Has("HTTP: Operation canceled"));
  EXPECT_FALSE(runner.Running());

  // The cancel stays in force on this runner: later queries end at once.
  EXPECT_TRUE(runner.CancelRequested());
  FixedQuery skipped(true);
  EXPECT_EQ(runner.Execute(&skipped), 259u);
  EXPECT_EQ(skipped.runs, 0);
  // Another runner is not cancelled.
  RemoteQueryRunner other;
  FixedQuery elsewhere(true);
  EXPECT_FALSE(other.CancelRequested());
  EXPECT_EQ(other.Execute(&elsewhere), 0u);
  EXPECT_EQ(elsewhere.runs, 1);

  // After a reset the same runner downloads again.
  runner.ResetCancel();
  EXPECT_FALSE(runner.CancelRequested());
  HttpFetchQuery fetch(log.logger(), server.port(), "/file/ca.cer");
  EXPECT_EQ(runner.Execute(&fetch), 0u);
  EXPECT_EQ(fetch.status, 0u);
}

TEST_F(RemoteQueryRunnerTest, CancelEndsAnLdapSearchThatWaitsForASilentServer) {
  // Connections are accepted by the kernel; nobody ever answers.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  LogCapture log;
  LdapSearchQuery query(log.logger(), ntohs(addr.sin_port));
  query.SetTimeout(600);
  RemoteQueryRunner runner;
  std::thread canceller([&] {
    while (!query.searching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    runner.Cancel();
  });
  EXPECT_EQ(runner.Execute(&query), 259u);
  canceller.join();
  close(fd);
  EXPECT_TRUE(query.finished);
  EXPECT_FALSE(log.Has("LDAP: No objects returned from query"));
}

TEST_F(RemoteQueryRunnerTest, CancelOnOneRunnerLeavesAnotherRunnersQueryAlone) {
  RemoteQueryRunner waiting;
  RemoteQueryRunner cancelling;
  GateQuery gate;
  std::atomic<uint32_t> code{1234};
  std::thread caller([&] { code = waiting.Execute(&gate); });
  gate.WaitStarted();
  cancelling.Cancel();
  EXPECT_TRUE(cancelling.CancelRequested());
  EXPECT_FALSE(waiting.CancelRequested());
  // The waiting query finishes on its own, untouched by the other cancel.
  gate.Open();
  caller.join();
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(gate.aborts(), 0);
}

TEST_F(RemoteQueryRunnerTest, CancelBetweenTwoQueriesStopsTheNextOne) {
  // The cancel comes while nothing runs; it must not be lost.
  RemoteQueryRunner runner;
  runner.Cancel();
  EXPECT_FALSE(runner.Running());
  FixedQuery next(true);
  EXPECT_EQ(runner.Execute(&next), 259u);
  EXPECT_EQ(next.runs, 0);
}

TEST_F(RemoteQueryRunnerTest, AbortIsRepeatedUntilTheWorkerLeavesRun) {
  // The query misses the first abort (as when it is still creating its
  // client); the runner keeps asking and never returns under a running Run.
  RemoteQueryRunner runner;
  GateQuery gate;
  gate.ReleaseAfterAborts(2);
  std::atomic<uint32_t> code{0};
  std::thread caller([&] { code = runner.Execute(&gate); });
  gate.WaitStarted();
  runner.Cancel();
  caller.join();
  EXPECT_EQ(code, 259u);
  EXPECT_EQ(gate.aborts(), 2);
}

TEST_F(RemoteQueryRunnerTest, RequestAbortIsVisibleToTheQuery) {
  FixedQuery query(true);
  EXPECT_FALSE(query.AbortRequested());
  query.RequestAbort();
  EXPECT_TRUE(query.AbortRequested());
}

}  // namespace
}  // namespace pki
