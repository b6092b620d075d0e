// The system store shared by several threads: validations on two engines,
// identity walks and chain requests run while the files change under them.
// Every answer must be one the files held at some moment.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace pki::test
