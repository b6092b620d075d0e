// The system store shared by several threads: validations on two engines,
// identity walks and chain requests run while the files change under them.
// Every answer must be one the files held at some moment.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_store/system_store_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

TEST_F(SystemStoreTest, ConcurrentReadersWhileTheFilesChange) {
  const TestCert root = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Threads Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Threads Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
  CertSpec aliceSpec = CertSpec::Leaf("/C=US/O=Example/CN=Alice");
  aliceSpec.extKeyUsage = {NID_client_auth};
  const TestCert alice = builder_.Issue(root, aliceSpec);
  WriteBundle({root});
  Put("CA", "intermediate.pem", intermediate);
  Put("MY", "alice.pem", alice, true);
  Start();
  LogCapture otherLog;
  std::unique_ptr<CPKI> other = StartAnother(otherLog);
  stores::MSProvider* system = System();
  ASSERT_NE(system, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (CPKI* engine : {pki_.get(), other.get()}) {
    threads.emplace_back([&, engine] {
      while (!stop) {
        // The intermediate is sent too: the root decides alone.
        const uint32_t status = Verify(*engine, leaf, {intermediate});
        if (status != 1 && status != 5) ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      const std::vector<std::string> identities = IdentitySubjects(*system);
      if (identities.size() > 1) ++bad;
      const pki_test::Der der = leaf.ToDer();
      NVX::Cert** chain = nullptr;
      const uint32_t count = system->getSystemCertChains(der.data(), static_cast<uint32_t>(der.size()), &chain);
      std::unique_ptr<NVX::Cert*[]> owned(chain);
      for (uint32_t i = 0; i < count; ++i) std::unique_ptr<NVX::Cert> element(chain[i]);
    }
  });
  for (int round = 0; round < 20; ++round) {
    WriteBundle(round % 2 == 0 ? std::vector<TestCert>{} : std::vector<TestCert>{root});
    Put("MY", "alice.pem", alice, round % 3 != 0);
    Put("CA", "intermediate.pem", intermediate);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);

  // Settled again: the last state counts.
  WriteBundle({root});
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  WriteBundle({});
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  other.reset();
}

// A root file that ROOT/ and the hashed folder both link to is renamed away
// and written anew again and again while two engines validate; once the
// churn ends, a rewrite in place of the last file is still seen.
TEST_F(SystemStoreTest, ASharedTargetChurnedUnderValidationsStaysWatched) {
  const TestCert root = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Churn Root"));
  const TestCert impostor = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Churn Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Churn Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
  pki_test::TempDir outside;
  const std::string target = outside.File("root.pem");
  root.WritePem(target);
  char hashed[32];
  std::snprintf(hashed, sizeof(hashed), "/%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(root.x509()), nullptr, nullptr, nullptr));
  std::filesystem::create_symlink(target, Folder("ROOT") + "/root.pem");
  std::filesystem::create_symlink(target, HashedFolder() + hashed);
  Put("CA", "intermediate.pem", intermediate);
  Start();
  LogCapture otherLog;
  std::unique_ptr<CPKI> other = StartAnother(otherLog);
  ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (CPKI* engine : {pki_.get(), other.get()}) {
    threads.emplace_back([&, engine] {
      while (!stop) {
        const uint32_t status = Verify(*engine, leaf);
        if (status != 1 && status != 5) ++bad;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    // The old file stays alive under another name.
    std::filesystem::rename(target, outside.File("old" + std::to_string(round) + ".pem"));
    root.WritePem(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);

  ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
  ASSERT_EQ(Verify(*other, leaf), 1u) << otherLog.Dump();
  std::ofstream(target, std::ios::binary | std::ios::trunc) << impostor.ToPem();
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_EQ(Verify(*other, leaf), 5u) << otherLog.Dump();
  other.reset();
}

}  // namespace
}  // namespace pki::test
