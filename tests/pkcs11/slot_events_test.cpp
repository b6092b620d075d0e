// Card insertion and removal through the event thread, over the virtual
// token module: what the provider does with its session, what the host is
// told for each setting, a removal during a signature, and the end of the
// event thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/stores/caller_log.h"
#include "pki/stores/pkcs11_provider.h"
#include "pki/stores/store_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki_builder.h"

namespace pki::test {
namespace {

using pki::stores::CPKCS11Provider;
using pki::stores::Pkcs11Settings;
using pki_test::CertSpec;
using pki_test::TestCert;

constexpr uint32_t kSlot = 7;

// The slot events a host callback received.
class Events {
 public:
  static void Callback(uint32_t slot, uint32_t event, uint64_t context) {
    auto* self = reinterpret_cast<Events*>(static_cast<uintptr_t>(context));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seen_.emplace_back(slot, event);
    self->changed_.notify_all();
  }
  uint64_t Context() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }
  std::vector<std::pair<uint32_t, uint32_t>> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, uint32_t>> seen_;
};

// Where the event thread's lines arrive when no library object relays them.
LogCapture* g_relayed = nullptr;
void Relay(const char* line, uint64_t) {
  if (g_relayed != nullptr) LogCapture::Callback(line, g_relayed->Context());
}

// Waits (bounded) until `log` holds `message`.
::testing::AssertionResult Eventually(const LogCapture& log, const std::string& message) {
  for (int i = 0; i < 2000; ++i) {
    if (log.Has(message)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionFailure() << "never logged: " << message << "\n" << log.Dump();
}

class SlotEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = dlopen(PKI_VIRTUAL_TOKEN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    CertSpec recipe = CertSpec::Leaf("/O=Example/CN=Card Holder");
    recipe.keyType = pki_test::KeyType::kEcP256;
    holder_ = builder_.Issue(builder_.Root(CertSpec::Ca("/O=Example/CN=Card Issuer")), recipe);
    const pki_test::Der cert = holder_.ToDer();
    unsigned char* key = nullptr;
    const int keyLength = i2d_PrivateKey(holder_.key(), &key);
    ASSERT_GT(keyLength, 0);
    Control<void (*)(const unsigned char*, size_t, const unsigned char*, size_t)>("VirtualToken_Reset")(
        cert.data(), cert.size(), key, static_cast<size_t>(keyLength));
    OPENSSL_free(key);
    g_relayed = &log_;
    SetInstanceLogRelay(&Relay);
  }

  void TearDown() override {
    provider_.reset();
    SetInstanceLogRelay(nullptr);
    g_relayed = nullptr;
    if (module_ != nullptr) dlclose(module_);
  }

  template <class F>
  F Control(const char* name) {
    auto function = reinterpret_cast<F>(dlsym(module_, name));
    EXPECT_NE(function, nullptr) << name;
    return function;
  }
  void SetPresent(bool present) { Control<void (*)(int)>("VirtualToken_SetPresent")(present ? 1 : 0); }
  // Events are handled in order: once the line of an event for slot 8
  // (which no provider serves) is logged, everything before it is done.
  void Settle() {
    static unsigned long marker = 100;
    const unsigned long slot = ++marker;
    Control<void (*)(unsigned long)>("VirtualToken_EventFor")(slot);
    ASSERT_TRUE(Eventually(log_, "PKCS11: Slot event notification on slot " + std::to_string(slot) + "."));
  }

  CPKCS11Provider& Provider(const Pkcs11Settings& settings) {
    auto reader = std::make_shared<CPKCS11Reader>(PKI_VIRTUAL_TOKEN, log_.logger());
    provider_ = CPKCS11Provider::Create(reader, kSlot, 0, settings, log_.logger());
    // The session is open once the token's certificates are read.
    std::unique_ptr<IdentityRef> identity(provider_->nextIdentity(nullptr));
    EXPECT_NE(identity, nullptr) << log_.Dump();
    EXPECT_TRUE(provider_->HasSession());
    return *provider_;
  }

  Pkcs11Settings Settings(uint32_t connect, uint32_t disconnect, uint32_t delay) {
    Pkcs11Settings settings;
    settings.callback = &Events::Callback;
    settings.context = events_.Context();
    settings.connectOnInsert = connect;
    settings.disconnectOnRemove = disconnect;
    settings.disconnectDelay = delay;
    return settings;
  }

  void* module_ = nullptr;
  pki_test::PkiBuilder builder_;
  TestCert holder_;
  LogCapture log_;
  Events events_;
  std::shared_ptr<CPKCS11Provider> provider_;
};

struct SettingCase {
  const char* name;
  uint32_t connectOnInsert;
  uint32_t disconnectOnRemove;
  std::vector<std::pair<uint32_t, uint32_t>> afterRemoval;
  std::vector<std::pair<uint32_t, uint32_t>> afterInsertion;
};

class SlotSettingTest : public SlotEventTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SlotSettingTest, RemovalClosesTheSessionAndInsertionReopensIt) {
  const SettingCase& c = GetParam();
  CPKCS11Provider& provider = Provider(Settings(c.connectOnInsert, c.disconnectOnRemove, 0));
  EXPECT_TRUE(log_.Has("PKCS11: Added provider (7) notification for slot event for reader (" +
                       std::string(PKI_VIRTUAL_TOKEN) + ")."));

  SetPresent(false);
  Settle();
  EXPECT_TRUE(log_.Has("PKCS11: Slot event notification on slot 7."));
  EXPECT_TRUE(log_.Has("PKCS11: Slot event notifiy provider (" + std::string(PKI_VIRTUAL_TOKEN) + ", 7)."));
  EXPECT_TRUE(log_.Has("PKCS11: Slot event token (card) removed."));
  EXPECT_TRUE(log_.Has("PKCS11: Close provider session."));
  EXPECT_FALSE(provider.HasSession());
  EXPECT_FALSE(provider.isTokenPresent());
  EXPECT_EQ(Control<int (*)()>("VirtualToken_OpenSessions")(), 0);
  EXPECT_EQ(events_.Seen(), c.afterRemoval);
  EXPECT_EQ(log_.Has("PKCS11: Token (card) removed. Send card removed event to client."), c.disconnectOnRemove != 0);

  SetPresent(true);
  Settle();
  EXPECT_TRUE(log_.Has("PKCS11: Slot event token (card) present."));
  EXPECT_TRUE(log_.Has("PKCS11: Re-open provider session."));
  EXPECT_TRUE(provider.HasSession());
  EXPECT_TRUE(provider.isTokenPresent());
  auto expected = c.afterRemoval;
  expected.insert(expected.end(), c.afterInsertion.begin(), c.afterInsertion.end());
  EXPECT_EQ(events_.Seen(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SlotSettingTest,
    ::testing::Values(SettingCase{"Neither", 0, 0, {}, {}},
                      SettingCase{"DisconnectOnRemove", 0, 1, {{7, 1}}, {}},
                      SettingCase{"ConnectOnInsert", 1, 0, {}, {{7, 2}}},
                      SettingCase{"Both", 1, 1, {{7, 1}}, {{7, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlotEventTest, ACardBackWithinTheDelayIsNoDisconnection) {
  CPKCS11Provider& provider = Provider(Settings(0, 1, 1));
  SetPresent(false);
  ASSERT_TRUE(Eventually(log_, "PKCS11: Wait 1 seconds before disconnecting."));
  SetPresent(true);
  Settle();
  EXPECT_TRUE(log_.Has("PKCS11: Token (card) replaced, re-open provider session."));
  EXPECT_TRUE(events_.Seen().empty());
  EXPECT_TRUE(provider.HasSession());

  // A card that stays out past the delay is reported.
  SetPresent(false);
  Settle();
  EXPECT_EQ(events_.Seen(), (std::vector<std::pair<uint32_t, uint32_t>>{{7, 1}}));
  char callback[32];
  std::snprintf(callback, sizeof(callback), "%p", reinterpret_cast<void*>(&Events::Callback));
  EXPECT_TRUE(log_.Has("PKCS11: Notify Client using slot (7) event callback (" + std::string(callback) + ")."));
  EXPECT_TRUE(log_.Has("PKCS11: Client has been notified."));
}

TEST_F(SlotEventTest, AnEventForAnotherSlotOnlyLogs) {
  Provider(Settings(1, 1, 0));
  Control<void (*)(unsigned long)>("VirtualToken_EventFor")(8);
  ASSERT_TRUE(Eventually(log_, "PKCS11: Only notify slot 8."));
  Settle();
  EXPECT_TRUE(log_.Has("PKCS11: Slot event notification on slot 8."));
  EXPECT_FALSE(log_.Has("PKCS11: Slot event notifiy provider (" + std::string(PKI_VIRTUAL_TOKEN) + ", 8)."));
  EXPECT_TRUE(events_.Seen().empty());
  EXPECT_TRUE(provider_->HasSession());
}

TEST_F(SlotEventTest, ARemovalWaitsForTheSignatureInProgress) {
  CPKCS11Provider& provider = Provider(Settings(0, 1, 0));
  std::unique_ptr<IdentityRef> identity(provider.nextIdentity(nullptr));
  ASSERT_NE(identity, nullptr);
  const std::vector<unsigned char> data{'d', 'a', 't', 'a'};
  // A signature without interference verifies.
  const NVX::Bytes first = identity->signData(data.data(), 4, 7, 0, nullptr);
  ASSERT_NE(first.Len(), 0u) << log_.Dump();
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(holder_.x509())), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, first.GetData(), first.Len(), data.data(), data.size()), 1);
    EVP_MD_CTX_free(ctx);
  }

  Control<void (*)(int)>("VirtualToken_HoldSigning")(1);
  NVX::Bytes during;
  std::thread signer([&] { during = identity->signData(data.data(), 4, 7, 0, nullptr); });
  Control<void (*)()>("VirtualToken_AwaitSigning")();
  SetPresent(false);
  // The event thread has reached the provider, which waits for the signature.
  ASSERT_TRUE(Eventually(log_, "PKCS11: Slot event notifiy provider (" + std::string(PKI_VIRTUAL_TOKEN) + ", 7)."));
  Control<void (*)(int)>("VirtualToken_HoldSigning")(0);
  signer.join();
  Settle();
  // The session was not closed under the signature; the signature itself
  // failed cleanly because the card had gone.
  EXPECT_EQ(Control<int (*)()>("VirtualToken_ClosedWhileSigning")(), 0);
  EXPECT_EQ(during.Len(), 0u);
  EXPECT_TRUE(log_.Has("PKCS11: Failed to sign data."));
  EXPECT_FALSE(provider.HasSession());
  EXPECT_EQ(events_.Seen(), (std::vector<std::pair<uint32_t, uint32_t>>{{7, 1}}));

  // With the card back, the same identity signs again.
  SetPresent(true);
  Settle();
  EXPECT_NE(identity->signData(data.data(), 4, 7, 0, nullptr).Len(), 0u) << log_.Dump();
}

TEST_F(SlotEventTest, TheLastProviderStopsTheEventThread) {
  Provider(Settings(0, 0, 0));
  Control<void (*)()>("VirtualToken_AwaitWaiter")();
  provider_.reset();
  // C_Finalize ended the wait and the thread was joined.
  EXPECT_EQ(Control<int (*)()>("VirtualToken_Waiters")(), 0);
  EXPECT_EQ(Control<int (*)()>("VirtualToken_FinalizeCalls")(), 1);
  for (const std::string& line : log_.Messages()) EXPECT_EQ(line.find("did not end"), std::string::npos) << line;
}

TEST_F(SlotEventTest, AThreadThatDoesNotEndLeavesTheModuleLoaded) {
  Control<void (*)(int)>("VirtualToken_IgnoreFinalize")(1);
  Provider(Settings(0, 0, 0));
  Control<void (*)()>("VirtualToken_AwaitWaiter")();
  provider_.reset();
  EXPECT_TRUE(log_.Has("PKCS11: Slot event thread of reader (" + std::string(PKI_VIRTUAL_TOKEN) +
                       ") did not end within 3000 ms; the module stays loaded."))
      << log_.Dump();
  EXPECT_EQ(Control<int (*)()>("VirtualToken_Waiters")(), 1);
  // The module's code is still mapped for the thread, which ends once the
  // module lets it go.
  Control<void (*)()>("VirtualToken_ReleaseWaiters")();
  EXPECT_EQ(Control<int (*)()>("VirtualToken_Waiters")(), 0);
}

TEST_F(SlotEventTest, AModuleWithoutSlotEventsGetsNoThreadThatSpins) {
  Control<void (*)(int)>("VirtualToken_SetWaitSupported")(0);
  CPKCS11Provider& provider = Provider(Settings(1, 1, 0));
  ASSERT_TRUE(Eventually(log_, "PKCS11: Slot event thread for reader (" + std::string(PKI_VIRTUAL_TOKEN) +
                                   ") ended. Error 0x00000054."));
  EXPECT_FALSE(provider.Reader()->EventThreadRunning());
  // The token still works as a store.
  EXPECT_TRUE(provider.HasSession());
}

// Without slot events nobody says that the card went: the next walk asks the
// slot, and what was read from a card that is gone is gone with it.
TEST_F(SlotEventTest, WithoutSlotEventsARemovedCardTakesItsCertificatesAlong) {
  Control<void (*)(int)>("VirtualToken_SetWaitSupported")(0);
  CPKCS11Provider& provider = Provider(Settings(1, 1, 0));
  const auto identities = [&] {
    std::unique_ptr<IdentityRef> first(provider.nextIdentity(nullptr));
    return first != nullptr;
  };
  ASSERT_TRUE(identities());
  Control<void (*)(int)>("VirtualToken_SetPresent")(0);
  EXPECT_FALSE(identities());
  EXPECT_FALSE(provider.HasSession());
  std::unique_ptr<CertRef> anchor(provider.nextTrustAnchor(nullptr));
  EXPECT_EQ(anchor, nullptr);
  // The card back: read again.
  Control<void (*)(int)>("VirtualToken_SetPresent")(1);
  EXPECT_TRUE(identities());
}

// The whole way: a configured token, the store manager, the instance's relay
// and the host's callback, with the event thread's lines in the instance's
// log.
TEST_F(SlotEventTest, TheHostHearsOfARemovalThroughItsInstance) {
  SetInstanceLogRelay(nullptr);  // the instance installs its own relay
  g_relayed = nullptr;
  pki_test::TempDir folder;
  LogCapture hostLog;
  Events host;
  {
    CPKI instance(nullptr);
    instance.SetLogCallback(&LogCapture::Callback, hostLog.Context());
    instance.SetSlotEventCallback(&Events::Callback, host.Context());
    const std::string config = "PKCS11Providers = 1;" + std::string(PKI_VIRTUAL_TOKEN) +
                               ";;7\nPKCS11DisconnectOnRemove = 1\nPKCS11ConnectOnInsert = 1\n";
    instance.PrepareFolders(folder.path().c_str(), config.c_str());
    StoreManagerPtr manager = GetStoreManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->GetPkcs11ProviderCount(), 1u);
    SetPresent(false);
    ASSERT_TRUE(Eventually(hostLog, "PKI API OnSlotEvent callback complete (7, 1).")) << hostLog.Dump();
    SetPresent(true);
    ASSERT_TRUE(Eventually(hostLog, "PKI API OnSlotEvent callback complete (7, 2)."));
    EXPECT_TRUE(hostLog.Has("Calling PKI API OnSlotEvent callback (7, 1)..."));
    EXPECT_TRUE(hostLog.Has("PKCS11: Slot event notification on slot 7."));
    EXPECT_TRUE(hostLog.Has("PKCS11: Client has been notified."));
    EXPECT_EQ(host.Seen(), (std::vector<std::pair<uint32_t, uint32_t>>{{7, 1}, {7, 2}}));
  }
}

}  // namespace
}  // namespace pki::test
