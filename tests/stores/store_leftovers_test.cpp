// Temporary files that store writers killed mid-write left behind: the next
// writer of the same store removes them while it holds the store's lock,
// and nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pki/stores/cv_provider.h"
#include "store_fixtures.h"
#include "tests/support/process.h"

using pki::stores::CVProvider;
using namespace storetest;

namespace {

TEST(StoreLeftoversTest, NextWriterRemovesOnlyItsStoresDeadTemporaries) {
  TempDir dir;
  TempDir outside;
  const std::string trust = dir.File("trust_store.p12");
  CapturingLogger log;
  CVProvider store(&log, dir.File("identity_store.p12"), trust, "", "", "", 0);
  Cert first = MakeCert(SharedKey(KeyKind::kEcP256), "First", 1);
  Der firstDer = CertDer(first.get());
  store.addTrustAnchor(firstDer.data(), static_cast<uint32_t>(firstDer.size()), false);
  const std::string storeBefore = ReadFile(trust);

  // What killed writers of this store leave: "<name>.tmp-" and six letters
  // or digits, empty or cut short anywhere.
  const std::vector<std::string> strays = {"trust_store.p12.tmp-a1B2c3", "trust_store.p12.tmp-000000",
                                           "trust_store.p12.tmp-ZzZzZz"};
  WriteFile(dir.File(strays[0]), "");
  WriteFile(dir.File(strays[1]), storeBefore.substr(0, storeBefore.size() / 2));
  WriteFile(dir.File(strays[2]), storeBefore);

  // Everything else stays: other stores' temporaries, names that only look
  // alike, a link (and what it points to) and a folder with a stray's name.
  const std::string target = outside.File("precious");
  WriteFile(target, "keep me");
  const std::vector<std::string> decoys = {"identity_store.p12.tmp-a1B2c3", "trust_store.p12.tmp-a1B2c",
                                           "trust_store.p12.tmp-a1B2c3d", "trust_store.p12.tmp-a1B2_3",
                                           "trust_store.p12.backup",      "xtrust_store.p12.tmp-a1B2c3",
                                           "trust_store.p12.tmp-link01",  "trust_store.p12.tmp-folder"};
  for (const std::string& name : decoys) {
    if (name == "trust_store.p12.tmp-link01") {
      ASSERT_EQ(symlink(target.c_str(), dir.File(name).c_str()), 0);
    } else if (name == "trust_store.p12.tmp-folder") {
      ASSERT_EQ(mkdir(dir.File(name).c_str(), 0700), 0);
    } else {
      WriteFile(dir.File(name), "not a temporary of the trust store");
    }
  }

  Cert second = MakeCert(SharedKey(KeyKind::kEcP256), "Second", 2);
  Der secondDer = CertDer(second.get());
  store.addTrustAnchor(secondDer.data(), static_cast<uint32_t>(secondDer.size()), false);

  std::vector<std::string> expected = decoys;
  expected.push_back("trust_store.p12");
  expected.push_back("trust_store.p12.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pki::test::FolderNames(dir.Path()), expected);
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_EQ(ReadFile(dir.File("identity_store.p12.tmp-a1B2c3")), "not a temporary of the trust store");
  size_t certs = 0;
  ASSERT_TRUE(StoreFileParses(trust, &certs));
  EXPECT_EQ(certs, 2u);
}

TEST(StoreLeftoversTest, OtherUsersTemporariesStay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  TempDir dir;
  const std::string trust = dir.File("trust_store.p12");
  const std::string foreign = dir.File("trust_store.p12.tmp-f0r31g");
  WriteFile(foreign, "");
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  CapturingLogger log;
  CVProvider store(&log, dir.File("identity_store.p12"), trust, "", "", "", 0);
  Cert cert = MakeCert(SharedKey(KeyKind::kEcP256), "Only", 1);
  Der der = CertDer(cert.get());
  store.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  EXPECT_TRUE(Exists(foreign));
  EXPECT_TRUE(StoreFileParses(trust));
}

}  // namespace
