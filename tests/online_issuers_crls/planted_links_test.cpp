// Symbolic links planted under the names the library writes: the cache name
// of a downloaded certificate or CRL (predictable from what a server hands
// out), the own store's lock file, a file to be deleted securely, the
// configuration file and a cache file that the merge of an old cache
// copies over. Each link points at a victim outside the folder, an existing
// file or a path not there yet. The folder belongs to the user who planted
// the links; when the tests run as root, the folder and the links are handed
// to "nobody" first, as when root runs a validation over a user's folder.
// Afterwards the victim is unchanged (bytes and mode) or still missing, and
// the library went on: the link itself was replaced by a regular file of its
// own, or the write was refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "pki/config/config_api.h"
#include "pki/crypto/secure_delete.h"
#include "pki/stores/store_manager.h"
#include "tests/online_issuers_crls/online_fixture.h"
#include "tests/support/unprivileged.h"

namespace pki::test {
namespace {

namespace fs = std::filesystem;
using pki_test::TestCert;
using pki_test::TestCrl;

constexpr const char* kVictimBytes = "the victim's own bytes\n";
constexpr mode_t kVictimMode = 0644;

enum class Victim { kExisting, kMissing };

std::string VictimName(Victim victim) { return victim == Victim::kExisting ? "Existing" : "Missing"; }

class PlantedLinksTest : public OnlineTest, public ::testing::WithParamInterface<Victim> {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    victim_ = outside_.File(GetParam() == Victim::kExisting ? "victim" : "absent");
    if (GetParam() == Victim::kExisting) {
      pki_test::WriteFile(victim_, std::string(kVictimBytes));
      ASSERT_EQ(chmod(victim_.c_str(), kVictimMode), 0);
    }
  }

  static bool Root() { return geteuid() == 0; }

  // A link named `link` to the victim, owned by the folder's user.
  void Plant(const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    ASSERT_EQ(symlink(victim_.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
    if (Root()) {
      ASSERT_EQ(lchown(link.c_str(), kNobodyId, kNobodyId), 0);
    }
  }

  // Running as root: the settings folder and everything in it become
  // nobody's, as a user's folder that root works on.
  void HandFolderToUser() {
    if (!Root()) return;
    ASSERT_EQ(lchown(settings_.path().c_str(), kNobodyId, kNobodyId), 0);
    for (const auto& entry : fs::recursive_directory_iterator(settings_.path())) {
      ASSERT_EQ(lchown(entry.path().c_str(), kNobodyId, kNobodyId), 0) << entry.path();
    }
  }

  void ExpectVictimUntouched() const {
    struct stat st {};
    if (GetParam() == Victim::kMissing) {
      EXPECT_NE(lstat(victim_.c_str(), &st), 0) << victim_ << " was created";
      return;
    }
    ASSERT_EQ(lstat(victim_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, kVictimMode);
    EXPECT_EQ(ReadText(victim_), kVictimBytes);
  }

  // `path` is now a regular file of its own, readable by its owner only,
  // holding `contents`.
  static void ExpectOwnFile(const std::string& path, const std::string& contents) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is still a link";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadText(path), contents);
  }

  pki_test::TempDir outside_;
  std::string victim_;
  HttpTestServer http_;
};

// A downloaded issuer is cached under its predictable name: the link there
// is replaced, and the next engine finds the issuer in the cache.
TEST_P(PlantedLinksTest, CachedCertificateName) {
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const TestCert leaf = Leaf({http_.BaseUrl() + "/file/intermediate.cer"}, {});
  AddAnchor(root_);
  const std::string cached = CertCacheDir() + "/" + CacheName(intermediate_);
  Plant(cached);
  HandFolderToUser();
  Start();
  ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
  ExpectVictimUntouched();
  ExpectOwnFile(cached, intermediate_.ToPem());
  EXPECT_EQ(Files(CertCacheDir()), std::vector<std::string>{CacheName(intermediate_)});

  Restart({});
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Certificate file cache loaded with 1 certificates")) << log_.Dump();
  EXPECT_EQ(Asked(http_, "/file/intermediate.cer"), 1u);
}

// The same for a downloaded CRL under its issuer's name.
TEST_P(PlantedLinksTest, CachedCrlName) {
  const TestCrl crl = builder_.IssueCrl(intermediate_, pki_test::CrlSpec{});
  http_.Put("intermediate.crl", crl.ToDer());
  const TestCert leaf = Leaf({}, {UriPoint(http_.BaseUrl() + "/file/intermediate.crl")});
  AddAnchor(intermediate_);
  const std::string cached = CrlCacheDir() + "/" + CacheName(crl);
  Plant(cached);
  HandFolderToUser();
  SessionSpec crls;
  crls.useCrls = 1;
  Start(crls);
  ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
  ExpectVictimUntouched();
  ExpectOwnFile(cached, crl.ToPem());

  Restart(crls);
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Crl file cache loaded with 1 crls")) << log_.Dump();
  EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 1u);
}

// The lock of the own trust store is no lock when its name is a link: the
// change is refused, and neither the victim nor the store is touched.
TEST_P(PlantedLinksTest, StoreLockName) {
  Prepare();
  StoreManager* manager = GetStoreManager().get();
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(manager->GetCVProvider(), nullptr);
  const std::string store = settings_.File("trust_store.p12");
  Plant(store + ".lock");
  HandFolderToUser();
  const pki_test::Der der = root_.ToDer();
  try {
    manager->GetCVProvider()->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
    ADD_FAILURE() << "the store was changed without its lock";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to acquire lock on file mutex");
  }
  ExpectVictimUntouched();
  EXPECT_FALSE(fs::exists(store));
  EXPECT_TRUE(fs::is_symlink(store + ".lock"));
}

// Secure deletion overwrites the file it is given, never the target of a
// link given in its place; the link stays.
TEST_P(PlantedLinksTest, SecureDeleteTarget) {
  const std::string doomed = settings_.File("secret.key");
  Plant(doomed);
  HandFolderToUser();
  EXPECT_EQ(SecureDeleteFile(doomed.c_str(), static_cast<uint32_t>(doomed.size())), -1);
  ExpectVictimUntouched();
  EXPECT_TRUE(fs::is_symlink(doomed));
}

// The old cache under the settings folder is copied into caches that moved:
// a link under a copied file's name in the new folder is replaced.
TEST_P(PlantedLinksTest, MergedCacheFileName) {
  const std::string oldCerts = settings_.File("cache/certs");
  fs::create_directories(oldCerts);
  pki_test::WriteFile(oldCerts + "/" + CacheName(root_), root_.ToPem());
  pki_test::TempDir moved;
  const std::string certs = moved.File("certs");
  const std::string crls = moved.File("crls");
  fs::create_directories(crls);
  Plant(certs + "/" + CacheName(root_));
  if (Root()) {
    for (const std::string& dir : {moved.path(), certs, crls}) ASSERT_EQ(chown(dir.c_str(), kNobodyId, kNobodyId), 0);
  }
  FileCaches caches(nullptr);
  caches.Configure(certs, crls, false, settings_.path());
  caches.MergeFileCaches();
  ExpectVictimUntouched();
  struct stat st {};
  ASSERT_EQ(lstat((certs + "/" + CacheName(root_)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadText(certs + "/" + CacheName(root_)), root_.ToPem());
}

// Root writing the configuration of a user's folder follows a link named
// pki_config only to a file of the link's owner: a link of the user to a
// file of somebody else is refused (status 7); a link to nothing is
// replaced.
TEST_P(PlantedLinksTest, ConfigurationLinkToAnotherUsersFile) {
  if (!Root()) GTEST_SKIP() << "only a privileged writer can be led to another user's file";
  const std::string config = settings_.File("pki_config");
  Plant(config);
  HandFolderToUser();
  PkiConfig* record = nullptr;
  uint32_t line = 0, column = 0;
  ASSERT_EQ(config::ReadConfigString(&record, "LdapTimeout = 20\n", &line, &column), 1u);
  const uint32_t status = config::WriteConfig(record, settings_.path().c_str());
  config::FreeConfig(record);
  ExpectVictimUntouched();
  if (GetParam() == Victim::kExisting) {
    EXPECT_EQ(status, 7u);
    EXPECT_TRUE(fs::is_symlink(config));
  } else {
    // A link that leads nowhere is replaced by the file itself.
    EXPECT_EQ(status, 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
  }
}

INSTANTIATE_TEST_SUITE_P(Victims, PlantedLinksTest, ::testing::Values(Victim::kExisting, Victim::kMissing),
                         [](const ::testing::TestParamInfo<Victim>& info) { return VictimName(info.param); });

// The edit of a linked configuration still goes to the link's target when
// the link's owner owns that file too, also for root.
TEST_F(OnlineTest, ConfigurationLinkToTheUsersOwnFileIsFollowed) {
  pki_test::TempDir elsewhere;
  const std::string target = elsewhere.File("my_pki_config");
  pki_test::WriteFile(target, std::string("# mine\n"));
  const std::string config = settings_.File("pki_config");
  ASSERT_EQ(symlink(target.c_str(), config.c_str()), 0);
  if (geteuid() == 0) {
    for (const std::string& path : {settings_.path(), elsewhere.path(), target, config}) {
      ASSERT_EQ(lchown(path.c_str(), kNobodyId, kNobodyId), 0) << path;
    }
  }
  PkiConfig* record = nullptr;
  uint32_t line = 0, column = 0;
  ASSERT_EQ(config::ReadConfigString(&record, "LdapTimeout = 20\n", &line, &column), 1u);
  EXPECT_EQ(config::WriteConfig(record, settings_.path().c_str()), 1u);
  config::FreeConfig(record);
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(ReadText(target), "# mine\r\nLdapTimeout = 20\r\n");
}

}  // namespace
}  // namespace pki::test
