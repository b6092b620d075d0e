// Several library objects in one process, as a host with several connections
// has them: each with its own log callback, sharing the process-wide store
// manager, created, closed and deleted while the others work. The shared
// store objects log through the calling object only, are kept alive by every
// call that uses them, and never call a host callback under an internal lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "session_fixtures.h"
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

// The lines of the store manager's creation reach the creating object's
// callback, and that callback may call into the library while they arrive.
TEST_F(InstancesTest, LogCallbackMayCallIntoTheLibraryDuringStoreSetUp) {
  struct Reentrant {
    LogCapture log;
    std::atomic<bool> managerSeen{false};
    static void Callback(const char* line, uint64_t context) {
      auto* self = reinterpret_cast<Reentrant*>(static_cast<uintptr_t>(context));
      LogCapture::Callback(line, self->log.Context());
      // Takes the store manager's lock; the store manager's own lines must
      // arrive after it is set up and unlocked.
      const bool present = pki::GetStoreManager() != nullptr;
      if (std::string(line).rfind("PKI: Store manager: ", 0) == 0) self->managerSeen = present;
    }
  } reentrant;
  pki::CPKI instance(nullptr);
  instance.SetLogCallback(&Reentrant::Callback, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&reentrant)));
  const PkiSessionParams params = Params();
  ASSERT_EQ(instance.CreateSession(&params), 1u);
  EXPECT_TRUE(reentrant.log.Has("Store manager: no system store or PKCS#11 providers are available; only the own "
                                "and alternate stores are used."))
      << reentrant.log.Dump();
  EXPECT_TRUE(reentrant.managerSeen.load());
  // A store line of a later call, too, may call back in.
  const std::string personal = dir_.File("identity_store.p12");
  const std::string trust = dir_.File("trust_store.p12");
  EXPECT_EQ(instance.StoreMgr_SetStoreFiles(personal.c_str(), trust.c_str()), 1u);
  EXPECT_TRUE(reentrant.log.Has("Corvane Store: Personal store file to load/save: \"" + personal + "\""));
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

}  // namespace
