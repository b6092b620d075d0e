// Threads that sign with one provider's identities while the same provider
// writes the store (its kept read and keys are dropped under them) and
// another program replaces the file: every signature matches the
// certificate of its reference, and a key that needs a password is never
// handed out without one.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pki/stores/cv_provider.h"
#include "store_memo_support.h"

using pki::stores::CVProvider;
using namespace storetest;

TEST(StoreMemoAttackThreads, OwnWritesAndOutsideReplacementsNeverMixKeys) {
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair alice = MakePair("Alice", 1);
  const Pair other = MakePair("Alice", 1);  // Alice again, with another key
  const Pair locked = MakePair("Locked", 2);
  const Pair bob = MakePair("Bob", 3);
  CVProvider store(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);
  for (const auto& [pair, password] : {std::pair{&alice, ""}, std::pair{&locked, "typed"}}) {
    const Der key = KeyDer(pair->key.get());
    const Der cert = CertDer(pair->cert.get());
    store.addIdentity(key.data(), static_cast<uint32_t>(key.size()), cert.data(), static_cast<uint32_t>(cert.size()),
                      password);
  }
  Settle({path});

  std::atomic<bool> done{false};
  std::atomic<int> signatures{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> lockedOpened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!done.load()) {
        std::unique_ptr<IdentityRef> ref(t == 0 ? store.nextIdentity(nullptr)
                                                : Find(store, (t == 1 ? alice : other).cert.get()).release());
        for (; ref != nullptr; ref.reset(store.nextIdentity(ref.get()))) {
          const NVX::Cert cert = ref->getCert();
          if (cert.GetSubjectCommonName() == "Locked") {
            try {
              if (store.getPrivateKey(ref.get(), nullptr) != nullptr) lockedOpened++;
            } catch (const ProviderException&) {
            }
            continue;
          }
          if (!SignsFor(*ref, X509_get0_pubkey(cert.GetX509()))) mismatches++;
          signatures++;
        }
      }
    });
  }
  // This provider adds and removes Bob; between the writes the file
  // settles, so reads and keys are kept and then dropped.
  threads.emplace_back([&] {
    const Der key = KeyDer(bob.key.get());
    const Der cert = CertDer(bob.cert.get());
    for (int round = 0; round < 2 && !done.load(); ++round) {
      store.addIdentity(key.data(), static_cast<uint32_t>(key.size()), cert.data(), static_cast<uint32_t>(cert.size()),
                        "");
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      std::unique_ptr<IdentityRef> found = Find(store, bob.cert.get());
      if (found != nullptr) store.removeIdentity(found.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
  });

  // Meanwhile another program swaps Alice's key by rename.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    const std::string next = dir.File("swap.p12");
    WriteStore(next, {&other});
    ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  done = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_GT(signatures.load(), 0);
  EXPECT_EQ(0, mismatches.load());
  EXPECT_EQ(0, lockedOpened.load());
}
