#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/validation_caches/caches_fixture.h"

namespace pki::test {
namespace {

namespace fs = std::filesystem;
using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::kDay;
using pki_test::Now;

// Waits, bounded, until `done` holds.
template <class Condition>
bool WaitFor(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A CRL of `ca` that expired a day ago.
class PurgeTest : public CachesTest {
 protected:
  pki_test::TestCrl ExpiredCrl(const pki_test::TestCert& ca) {
    CrlSpec recipe;
    recipe.lastUpdate = Now() - 10 * kDay;
    recipe.nextUpdate = Now() - kDay;
    return pki.IssueCrl(ca, recipe);
  }
};

// The one purge thread of this process: started by the first load that meets
// an expired CRL, it deletes that CRL's file and leaves everything else.
TEST_F(PurgeTest, AnExpiredCrlIsDeletedByThePurgeThreadShortlyAfter) {
  if (FileCaches::PurgeThreadStarted()) GTEST_SKIP() << "this process has used its purge thread already";
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Purge Thread Root"));
  const pki_test::TestCrl expired = ExpiredCrl(ca);
  const pki_test::TestCrl valid = pki.IssueCrl(ca, CrlSpec{});
  ASSERT_TRUE(caches.Store(NVX::Crl(expired.crl())));
  ASSERT_TRUE(caches.Store(NVX::Crl(valid.crl())));
  ca.WritePem(crlDir + "/ca.cer");
  const std::string expiredFile = crlDir + "/Purge Thread Root_" + Digest8(expired.crl()) + ".crl";
  const std::string validFile = crlDir + "/Purge Thread Root_" + Digest8(valid.crl()) + ".crl";
  ASSERT_TRUE(fs::exists(expiredFile));

  std::vector<NVX::Crl> crls;
  caches.LoadCrlFileCache(crls);
  ASSERT_EQ(crls.size(), 1u);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Expired CRL in cache", "Crl file cache loaded with 1 crls"}));
  EXPECT_TRUE(FileCaches::PurgeThreadStarted());

  EXPECT_TRUE(WaitFor([&] { return !fs::exists(expiredFile); })) << "the expired CRL was not purged";
  EXPECT_TRUE(fs::exists(validFile));
  EXPECT_TRUE(fs::exists(crlDir + "/ca.cer"));

  // Later loads find the cache clean.
  log.Clear();
  crls.clear();
  caches.LoadCrlFileCache(crls);
  EXPECT_EQ(crls.size(), 1u);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Crl file cache loaded with 1 crls"});
}

// A process that ends while its purge thread is still at work stops the
// thread at the next file and waits for it: exit is not held up by the rest
// of a long purge, no code of the library runs on while the process is torn
// down, and the thread's OpenSSL state is released before OpenSSL cleans up
// (the sanitizer builds end the process with an error when anything is
// left behind).
TEST_F(PurgeTest, AProcessEndingDuringThePurgeStopsItAtTheNextFile) {
  if (FileCaches::PurgeThreadStarted()) GTEST_SKIP() << "this process has used its purge thread already";
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Purge At Exit Root"));
  const pki_test::TestCrl expired = ExpiredCrl(ca);
  // Enough files that the purge has only begun when the process ends, and
  // garbage among them that leaves errors on the thread's queue.
  constexpr int kExpired = 400;
  for (int i = 0; i < kExpired; ++i) {
    expired.WritePem(crlDir + "/expired-" + std::to_string(i) + ".crl");
    if (i % 2 == 0) {
      pki_test::WriteFile(crlDir + "/garbage-" + std::to_string(i) + ".crl",
                          std::string("-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"));
    }
  }

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<NVX::Crl> crls;
    caches.LoadCrlFileCache(crls);
    std::exit(FileCaches::PurgeThreadStarted() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int left = 0;
  for (const std::string& name : Names(crlDir)) left += name.rfind("expired-", 0) == 0 ? 1 : 0;
  EXPECT_GE(left, kExpired / 2) << "the purge ran on to the end while the process was ending";
}

// Expiry is judged at every load, also for a file whose parse is reused.
TEST_F(CachesTest, ACrlThatExpiresWhileCachedIsReportedAtTheNextLoad) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Short Lived"));
  CrlSpec recipe;
  recipe.nextUpdate = Now() + 4;
  const pki_test::TestCrl crl = pki.IssueCrl(ca, recipe);
  crl.WritePem(crlDir + "/short.crl");
  std::vector<X509_CRLPtr> first;
  caches.LoadCrlFileCache(first);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(WaitFor([&] {
    std::vector<X509_CRLPtr> crls;
    caches.LoadCrlFileCache(crls);
    return crls.empty();
  }));
  EXPECT_TRUE(log.Has("Expired CRL in cache")) << log.Dump();
  EXPECT_TRUE(log.Has("Crl file cache empty or missing")) << log.Dump();
}

// Several engines load the same folders at once while one of them stores
// new objects: every load sees complete objects only.
TEST_F(CachesTest, ConcurrentLoadsAndStoresSeeWholeObjects) {
  const pki_test::TestCert ca = pki.Root(CertSpec::Ca("/CN=Busy Root"));
  std::vector<pki_test::TestCert> certs;
  for (int i = 0; i < 8; ++i) certs.push_back(pki.Issue(ca, CertSpec::Ca("/CN=Inter " + std::to_string(i))));
  CrlSpec big;
  for (int i = 0; i < 2000; ++i) big.revoked.emplace_back(std::to_string(0x10000 + i));
  const pki_test::TestCrl crl = pki.IssueCrl(ca, big);
  ASSERT_TRUE(caches.Store(NVX::Crl(crl.crl())));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(caches.Store(NVX::Cert(certs[i].x509())));

  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      LogCapture readerLog;
      FileCaches reader(readerLog.logger());
      reader.Configure(certDir, crlDir, false, settings.path());
      for (int round = 0; round < 30; ++round) {
        std::vector<NVX::Cert> loaded;
        std::vector<NVX::Crl> crls;
        reader.LoadCertificateFileCache(loaded);
        reader.LoadCrlFileCache(crls);
        if (loaded.size() < 4 || loaded.size() > 8 || crls.size() != 1) failed = true;
        for (const NVX::Cert& cert : loaded) {
          if (cert.GetX509() == nullptr) failed = true;
        }
      }
    });
  }
  for (int i = 4; i < 8; ++i) ASSERT_TRUE(caches.Store(NVX::Cert(certs[i].x509())));
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(failed);

  std::vector<NVX::Cert> all;
  caches.LoadCertificateFileCache(all);
  EXPECT_EQ(all.size(), 8u);
}

}  // namespace
}  // namespace pki::test
