// Several library objects in one process, as a host with several connections
// has them: each with its own log callback, sharing the process-wide store
// manager, created, closed and deleted while the others work. The shared
// store objects log through the calling object only, are kept alive by every
// call that uses them, and never call a host callback under an internal lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "pki/validation/file_caches.h"
#include "session_fixtures.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki_builder.h"

namespace {

using pki::test::LogCapture;
using pki_test::CertSpec;
using pki_test::TestCert;

class InstancesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sessiontest::IsolateHome(); }
  void TearDown() override {
    while (pki::GetStoreManager() != nullptr) pki::CleanupStoreManager();
  }

  PkiSessionParams Params() const {
    PkiSessionParams params{};
    params.isTls = 1;
    params.settingsFolder = dir_.path().c_str();
    return params;
  }

  // A new library object logging to `log`, with a session open.
  std::unique_ptr<pki::CPKI> Open(LogCapture& log) {
    auto instance = std::make_unique<pki::CPKI>(nullptr);
    instance->SetLogCallback(&LogCapture::Callback, log.Context());
    const PkiSessionParams params = Params();
    EXPECT_EQ(instance->CreateSession(&params), 1u);
    return instance;
  }

  pki_test::TempDir dir_;
};

// The store manager was created through the first object; after that object
// is gone, the store's lines of another object's call go to that other
// object's callback (and the first one's callback hears nothing more).
TEST_F(InstancesTest, SharedStoreLogsThroughTheCallingObject) {
  LogCapture logA, logB;
  auto a = Open(logA);
  auto b = Open(logB);
  a.reset();
  const size_t heardByA = logA.Lines().size();
  logB.Clear();

  const std::string personal = dir_.File("other_identity.p12");
  const std::string trust = dir_.File("other_trust.p12");
  EXPECT_EQ(b->StoreMgr_SetStoreFiles(personal.c_str(), trust.c_str()), 1u) << logB.Dump();
  EXPECT_TRUE(logB.Has("Corvane Store: Personal store file to load/save: \"" + personal + "\"")) << logB.Dump();
  EXPECT_TRUE(logB.Has("Corvane Store: Trust store file to load/save: \"" + trust + "\"")) << logB.Dump();
  EXPECT_EQ(logA.Lines().size(), heardByA);
}

// A log callback may call into the library while the store manager is set
// up (the creation's lines, if any, arrive after its lock is released) and
// while the stores log later.
TEST_F(InstancesTest, LogCallbackMayCallIntoTheLibraryDuringStoreSetUp) {
  struct Reentrant {
    LogCapture log;
    std::atomic<bool> managerSeen{false};
    static void Callback(const char* line, uint64_t context) {
      auto* self = reinterpret_cast<Reentrant*>(static_cast<uintptr_t>(context));
      LogCapture::Callback(line, self->log.Context());
      // Takes the store manager's lock.
      const bool present = pki::GetStoreManager() != nullptr;
      if (std::string(line).rfind("PKI: PKCS11: Added provider", 0) == 0) self->managerSeen = present;
    }
  } reentrant;
  // A token entry makes the store manager's creation log.
  pki_test::WriteFile(dir_.File("pki_config"), "PKCS11Providers = 1;/usr/lib/softhsm/libsofthsm2.so;;0\n");
  pki::CPKI instance(nullptr);
  instance.SetLogCallback(&Reentrant::Callback, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&reentrant)));
  const PkiSessionParams params = Params();
  ASSERT_EQ(instance.CreateSession(&params), 1u);
  EXPECT_TRUE(reentrant.log.Has("PKCS11: Added provider (0) notification for slot event for reader "
                                "(/usr/lib/softhsm/libsofthsm2.so)."))
      << reentrant.log.Dump();
  EXPECT_TRUE(reentrant.managerSeen.load());
  // A store line of a later call, too, may call back in.
  const std::string personal = dir_.File("identity_store.p12");
  const std::string trust = dir_.File("trust_store.p12");
  EXPECT_EQ(instance.StoreMgr_SetStoreFiles(personal.c_str(), trust.c_str()), 1u);
  EXPECT_TRUE(reentrant.log.Has("Corvane Store: Personal store file to load/save: \"" + personal + "\""));
  EXPECT_TRUE(reentrant.managerSeen.load());
  instance.DeleteSession();
}

// A reference taken for a call keeps the store manager (and its alternate
// store) alive after every object has released it, until the call is done.
TEST_F(InstancesTest, StoreManagerInUseOutlivesTheLastCleanup) {
  LogCapture log;
  auto instance = Open(log);
  const pki::StoreManagerRef inUse(nullptr);
  ASSERT_TRUE(inUse);
  auto alternate = std::make_shared<pki::AltProvider>(nullptr, inUse->OwnStore());
  inUse->SetAlternateStore(alternate);
  const std::shared_ptr<pki::AltProvider> heldAlternate = inUse->SharedAlternateStore();
  alternate.reset();
  inUse->SetAlternateStore(nullptr);
  instance->DeleteSession();
  EXPECT_EQ(pki::GetStoreManager(), nullptr);
  // Still usable: neither object was freed under this call.
  EXPECT_EQ(inUse->OwnStore()->PersonalPath(), dir_.File("identity_store.p12"));
  EXPECT_EQ(inUse->SharedAlternateStore(), nullptr);
  ASSERT_NE(heldAlternate, nullptr);
  EXPECT_EQ(heldAlternate->getType(), static_cast<uint32_t>(PKI_PROVIDER_ALTERNATE));
}

// Holds the logging thread at the first line that starts with `at` until
// the test lets it go.
class PausingLog {
 public:
  explicit PausingLog(std::string at) : at_(std::move(at)) {}
  static void Callback(const char* line, uint64_t context) {
    auto* self = reinterpret_cast<PausingLog*>(static_cast<uintptr_t>(context));
    LogCapture::Callback(line, self->log.Context());
    if (std::string(line).rfind("PKI: " + self->at_, 0) != 0) return;
    std::unique_lock<std::mutex> lock(self->mutex_);
    if (self->paused_) return;
    self->paused_ = true;
    self->changed_.notify_all();
    // Bounded, so that a broken test fails instead of hanging.
    self->changed_.wait_for(lock, std::chrono::seconds(60), [self] { return self->released_; });
  }
  uint64_t Context() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }
  bool WaitPaused() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return paused_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  LogCapture log;

 private:
  std::string at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool released_ = false;
};

// DeleteSession on another thread while the same object's validation is in
// the middle of gathering its trust material from the store manager: the
// validation keeps what it uses alive and finishes; the store manager goes
// away only when it is done.
TEST_F(InstancesTest, DeleteSessionDuringValidationLeavesItsStoresAlive) {
  pki_test::PkiBuilder builder;
  const TestCert root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Root"));
  const TestCert leaf = builder.Issue(root, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
  PausingLog pausing("Adding 1 trust anchors from the Corvane Trust Store");
  pki::CPKI instance(nullptr);
  instance.SetLogCallback(&PausingLog::Callback, pausing.Context());
  const PkiSessionParams params = Params();
  ASSERT_EQ(instance.CreateSession(&params), 1u);
  const pki_test::Der rootDer = root.ToDer();
  pki::GetStoreManager()->OwnStore()->addTrustAnchor(rootDer.data(), static_cast<uint32_t>(rootDer.size()), false);

  const pki_test::Der der = leaf.ToDer();
  std::atomic<uint32_t> result{0};
  std::thread validation([&] { result = instance.Verify(der.data(), static_cast<uint32_t>(der.size()), nullptr); });
  ASSERT_TRUE(pausing.WaitPaused()) << pausing.log.Dump();
  instance.DeleteSession();
  EXPECT_EQ(pki::GetStoreManager(), nullptr);  // released by the session ...
  pausing.Release();
  validation.join();
  // ... and the validation went on with the anchors it had gathered.
  EXPECT_EQ(result.load(), 1u) << pausing.log.Dump();
  EXPECT_EQ(pki::GetStoreManager(), nullptr);
}

// Many connections at once over one settings folder: long-lived objects
// validate chains that need their issuer and CRLs downloaded (with the CRL
// purge thread running), the process-wide instance validates while its
// trust sources are set again and again, one object's hanging download is
// cancelled over and over, and other threads create and delete objects and
// sessions, fill alternate stores, list user certificates and swap log
// callbacks. Nobody else's cancel may cost a validation its result. Run
// under ThreadSanitizer in CI.
TEST_F(InstancesTest, ManyConnectionsAtOnce) {
  constexpr int kValidators = 3;
  constexpr int kRounds = 8;
  constexpr int kChurns = 10;
  pki::test::HttpTestServer server;
  const std::string base = server.BaseUrl();
  pki_test::PkiBuilder builder;
  const TestCert root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Root"));
  pki_test::DistPoint rootPoint;
  rootPoint.fullName = {pki_test::GeneralName::Uri(base + "/file/root.crl")};
  std::vector<TestCert> leaves;
  for (int i = 0; i < kValidators + 1; ++i) {
    CertSpec caSpec = CertSpec::Ca("/C=US/O=Example/CN=Issuing CA " + std::to_string(i));
    caSpec.crlDistributionPoints = {rootPoint};
    const TestCert ca = builder.Issue(root, caSpec);
    const std::string name = "ca" + std::to_string(i);
    server.Put(name + ".cer", ca.ToDer());
    server.Put(name + ".crl", builder.IssueCrl(ca, {}).ToDer());
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=host" + std::to_string(i) + ".example");
    leafSpec.caIssuersUrls = {base + "/file/" + name + ".cer"};
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri(base + "/file/" + name + ".crl")};
    leafSpec.crlDistributionPoints = {point};
    leaves.push_back(builder.Issue(ca, leafSpec));
  }
  server.Put("root.crl", builder.IssueCrl(root, {}).ToDer());
  CertSpec hangingSpec = CertSpec::Leaf("/C=US/O=Example/CN=hanging.example");
  hangingSpec.caIssuersUrls = {base + "/hang"};
  const TestCert hangingLeaf = builder.Issue(builder.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Hidden CA")),
                                             hangingSpec);
  // An expired CRL in the cache sets the purge thread going.
  {
    pki_test::CrlSpec expired;
    expired.lastUpdate = pki_test::Now() - 3 * pki_test::kDay;
    expired.nextUpdate = pki_test::Now() - 2 * pki_test::kDay;
    std::filesystem::create_directories(dir_.File("cache/crls"));
    builder.IssueCrl(root, expired).WritePem(dir_.File("cache/crls/expired.crl"));
  }

  PkiSessionParams params = Params();
  params.useCrls = 1;
  LogCapture keeperLog;
  auto keeper = std::make_unique<pki::CPKI>(nullptr);  // keeps the store manager from the start
  keeper->SetLogCallback(&LogCapture::Callback, keeperLog.Context());
  ASSERT_EQ(keeper->CreateSession(&params), 1u);
  const pki_test::Der rootDer = root.ToDer();
  pki::GetStoreManager()->OwnStore()->addTrustAnchor(rootDer.data(), static_cast<uint32_t>(rootDer.size()), false);

  auto verify = [](IPKI& instance, const TestCert& leaf) {
    const pki_test::Der der = leaf.ToDer();
    return instance.Verify(der.data(), static_cast<uint32_t>(der.size()), nullptr);
  };

  // Long-lived validators, each logging to one of two captures that another
  // thread swaps.
  std::vector<std::unique_ptr<LogCapture>> logs;
  std::vector<std::unique_ptr<pki::CPKI>> validators;
  for (int i = 0; i < kValidators; ++i) {
    logs.push_back(std::make_unique<LogCapture>());
    logs.push_back(std::make_unique<LogCapture>());
    validators.push_back(std::make_unique<pki::CPKI>(nullptr));
    validators.back()->SetLogCallback(&LogCapture::Callback, logs[2 * i]->Context());
    ASSERT_EQ(validators.back()->CreateSession(&params), 1u);
  }
  LogCapture processLog;
  PKI_SetLogCallback(&LogCapture::Callback, processLog.Context());
  ASSERT_EQ(PKI_CreateSession(&params), 1u);
  LogCapture cancelledLog;
  pki::CPKI cancelled(nullptr);
  cancelled.SetLogCallback(&LogCapture::Callback, cancelledLog.Context());
  ASSERT_EQ(cancelled.CreateSession(&params), 1u);

  std::atomic<bool> validating{true};
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kValidators; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) (verify(*validators[i], leaves[i]) == 1u ? good : bad)++;
    });
  }
  threads.emplace_back([&] {
    const pki_test::Der der = leaves[kValidators].ToDer();
    for (int round = 0; round < kRounds; ++round) {
      (PKI_Verify(der.data(), static_cast<uint32_t>(der.size()), nullptr) == 1u ? good : bad)++;
    }
  });
  std::atomic<int> cancelledResults{0}, cancelledRuns{0};
  std::thread hangingThread([&] {
    while (validating) {
      cancelledRuns++;
      if (verify(cancelled, hangingLeaf) == 5u) cancelledResults++;
    }
  });
  std::thread canceller([&] {
    while (validating) {
      cancelled.CancelQueries();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread trustFlags([&] {
    for (uint32_t n = 0; validating; ++n) {
      PKI_UseTrustStore((n % 2) != 0 ? 0x3u : 0x2u);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread swapper([&] {
    for (int n = 0; validating; ++n) {
      for (int i = 0; i < kValidators; ++i) {
        validators[i]->SetLogCallback(&LogCapture::Callback, logs[2 * i + (n % 2)]->Context());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread churn([&] {
    const pki_test::Der der = leaves[0].ToDer();
    for (int n = 0; n < kChurns; ++n) {
      LogCapture churnLog;
      IPKI* instance = PKI_newPKI(nullptr);
      ASSERT_NE(instance, nullptr);
      instance->SetLogCallback(&LogCapture::Callback, churnLog.Context());
      // Filled before the session, handed to the store manager by it.
      instance->AddToStoreDER(rootDer.data(), static_cast<uint32_t>(rootDer.size()), 0x204);
      instance->CreateSession(&params);
      IUserCertificateList* list = nullptr;
      instance->GetUserCertificateList(PKI_STORE_OWN, &list);
      instance->DeleteUserCertificateList(list);
      IUserCertificate* found = nullptr;
      instance->FindUserCertificate("CorvaneCert:x#SHA1_HASH:AAAAAAAAAAAAAAAAAAAAAAAAAAA=", &found);
      instance->DeleteUserCertificate(found);
      if (n % 2 == 0) {
        // Deleted in the middle of its own validation.
        std::thread late([instance, &der] { instance->Verify(der.data(), static_cast<uint32_t>(der.size()), nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(n));
        instance->DeleteSession();
        late.join();
      }
      PKI_deletePKI(instance);
    }
  });

  for (int i = 0; i < kValidators + 1; ++i) threads[i].join();
  churn.join();
  validating = false;
  for (std::thread* t : {&hangingThread, &canceller, &trustFlags, &swapper}) t->join();

  // Every validation that nobody cancelled got its downloads and succeeded.
  EXPECT_EQ(good.load(), (kValidators + 1) * kRounds) << processLog.Dump();
  EXPECT_EQ(bad.load(), 0);
  bool downloaded = false;
  for (const auto& log : logs) {
    EXPECT_FALSE(log->Has("HTTP: AbortOperation() called.")) << log->Dump();
    downloaded = downloaded || log->Has("Downloaded new certificates.  Try to build and validate path again.");
  }
  EXPECT_TRUE(downloaded);
  EXPECT_TRUE(pki::FileCaches::PurgeThreadStarted());
  EXPECT_EQ(cancelledResults.load(), cancelledRuns.load());
  PKI_DeleteSession();
  PKI_SetLogCallback(nullptr, 0);
}

}  // namespace

namespace {

// Two objects validating at the same time on two threads: each one's
// outcome is its own last validation's, never the other's.
TEST_F(InstancesTest, EachObjectKeepsItsOwnOutcome) {
  pki_test::PkiBuilder builder;
  const TestCert root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Outcome Root"));
  const TestCert good = builder.Issue(root, CertSpec::Leaf("/C=US/O=Example/CN=outcome-good.example.test"));
  CertSpec oldSpec = CertSpec::Leaf("/C=US/O=Example/CN=outcome-expired.example.test");
  oldSpec.notBefore = pki_test::Now() - 10 * pki_test::kDay;
  oldSpec.notAfter = pki_test::Now() - pki_test::kDay;
  const TestCert expired = builder.Issue(root, oldSpec);
  const pki_test::Der rootDer = root.ToDer();
  const PkiSessionParams params = Params();

  struct Worker {
    pki_test::Der leaf;
    uint32_t status;
    int32_t error;
  };
  const std::vector<Worker> workers = {{good.ToDer(), 1u, 0}, {expired.ToDer(), 5u, X509_V_ERR_CERT_HAS_EXPIRED}};
  std::vector<std::unique_ptr<pki::CPKI>> instances;
  for (size_t i = 0; i < workers.size(); ++i) {
    instances.push_back(std::make_unique<pki::CPKI>(nullptr));
    instances.back()->AddToStoreDER(rootDer.data(), static_cast<uint32_t>(rootDer.size()), 0x204);
    ASSERT_EQ(instances.back()->CreateSession(&params), 1u);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers.size(); ++i) {
    threads.emplace_back([&, i] {
      pki::CPKI& instance = *instances[i];
      const Worker& worker = workers[i];
      for (int round = 0; round < 20; ++round) {
        const uint32_t status =
            instance.Verify(worker.leaf.data(), static_cast<uint32_t>(worker.leaf.size()), nullptr);
        PkiOutcome* outcome = nullptr;
        if (instance.GetLastOutcome(&outcome) != 1u || outcome == nullptr) {
          ++wrong;
          continue;
        }
        const bool same = status == worker.status && outcome->status == worker.status &&
                          outcome->error == worker.error && outcome->certCount >= 1 &&
                          outcome->certs[0].length == worker.leaf.size() &&
                          std::equal(worker.leaf.begin(), worker.leaf.end(), outcome->certs[0].der);
        if (!same) ++wrong;
        instance.FreeOutcome(outcome);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto& instance : instances) instance->DeleteSession();
}

}  // namespace
