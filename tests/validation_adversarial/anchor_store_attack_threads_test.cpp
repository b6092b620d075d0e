// Engines validating at the same time while the own trust file is replaced
// under them: the file's anchors are shared by every engine's trust store
// (not copied), so a replacement must reach each engine whole, and no
// validation may take anchors of a file that was not in place throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pki/crypto/owned.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_file.h"
#include "pki/stores/store_manager.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

class AnchorStoreThreadsTest : public EngineTest {};

TEST_F(AnchorStoreThreadsTest, EnginesSeeAReplacedOwnTrustFileWhole) {
  constexpr int kEngines = 3;
  constexpr int kRounds = 12;
  constexpr int kStablePerRound = 2;
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Swapped Root"));
  const TestCert impostor = builder_.Root(CertSpec::Ca("/O=Example/CN=Swapped Root"));
  const TestCert leaf = builder_.Issue(root, CertSpec::Leaf("/O=Example/CN=swapped.example"));
  const TestCert forgedLeaf = builder_.Issue(impostor, CertSpec::Leaf("/O=Example/CN=swapped.example"));
  std::vector<TestCert> others;
  for (int i = 0; i < 50; ++i) {
    others.push_back(builder_.Root(CertSpec::Ca("/O=Example/CN=Swapped Other " + std::to_string(i))));
  }

  Prepare();
  auto* own = dynamic_cast<stores::CVProvider*>(GetStoreManager()->GetCVProvider());
  ASSERT_NE(own, nullptr);
  const std::string path = own->TrustPath();
  ASSERT_FALSE(path.empty());
  // The two files: one trusting the genuine root, one trusting the
  // impostor of its name, each among the same others.
  auto write = [&](const TestCert& anchor, const std::string& to) {
    stores::StoreContents contents;
    for (const TestCert& cert : others) contents.certificates.push_back(ShareX509(cert.x509()));
    contents.certificates.push_back(ShareX509(anchor.x509()));
    stores::WriteStoreFile(to, contents);
    return pki_test::ReadFile(to);
  };
  const pki_test::Der genuineFile = write(root, path + ".genuine");
  const pki_test::Der forgedFile = write(impostor, path + ".forged");
  std::filesystem::remove(path + ".genuine");
  std::filesystem::remove(path + ".forged");
  int replaced = 0;
  auto install = [&](const pki_test::Der& bytes) {
    const std::string next = path + ".next" + std::to_string(replaced++);
    pki_test::WriteFile(next, bytes);
    std::filesystem::rename(next, path);
  };
  install(genuineFile);

  SessionSpec recipe;
  recipe.config = "SslUseSystemTrusts = 0\n";
  std::vector<std::unique_ptr<LogCapture>> logs;
  std::vector<std::unique_ptr<CPKI>> engines;
  for (int i = 0; i < kEngines; ++i) {
    logs.push_back(std::make_unique<LogCapture>());
    engines.push_back(StartAnother(*logs.back(), recipe));
  }

  // Even: a file in place, the genuine one when generation / 2 is even.
  // Odd: a file being replaced.
  std::atomic<int> generation{0};
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> stable(kEngines);
  std::vector<std::vector<std::string>> wrong(kEngines);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEngines; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        const int before = generation.load();
        if (before % 2 != 0) {
          std::this_thread::yield();
          continue;
        }
        const uint32_t genuine = Verify(*engines[i], leaf);
        const uint32_t forged = Verify(*engines[i], forgedLeaf);
        const int after = generation.load();
        if (before != after) {
          // The file changed meanwhile: either answer, never another.
          if ((genuine != 1 && genuine != 5) || (forged != 1 && forged != 5)) {
            wrong[i].push_back("unexpected status during a replacement");
          }
          continue;
        }
        const bool genuineInPlace = (before / 2) % 2 == 0;
        if (genuine != (genuineInPlace ? 1u : 5u) || forged != (genuineInPlace ? 5u : 1u)) {
          wrong[i].push_back("generation " + std::to_string(before) + ": genuine leaf " + std::to_string(genuine) +
                             ", forged leaf " + std::to_string(forged));
        }
        stable[i].fetch_add(1);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    // Every engine answers from the file in place a few times first.
    std::vector<int> target(kEngines);
    for (int i = 0; i < kEngines; ++i) target[i] = stable[i].load() + kStablePerRound;
    for (int i = 0; i < kEngines; ++i) {
      while (stable[i].load() < target[i]) std::this_thread::yield();
    }
    generation.fetch_add(1);
    install(round % 2 == 0 ? forgedFile : genuineFile);
    generation.fetch_add(1);
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kEngines; ++i) {
    SCOPED_TRACE("engine " + std::to_string(i));
    EXPECT_EQ(wrong[i], std::vector<std::string>{}) << logs[i]->Dump();
    EXPECT_GE(stable[i].load(), kRounds * kStablePerRound);
  }
  engines.clear();
}

}  // namespace
}  // namespace pki::test
