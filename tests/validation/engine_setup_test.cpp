// The engine's per-session set-up: settings narrated in order, LDAP URLs and
// OCSP responders checked, cache folders created, moved or switched off.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/unprivileged.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

bool IsDir(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST_F(EngineTest, SettingsAreNarratedInOrderWithOcspOn) {
  SessionSpec recipe;
  recipe.useOcsp = 1;
  recipe.config =
      "LdapTimeout = 0\n"
      "LdapURLs = ldap://127.0.0.1:3890/, http://127.0.0.1/, ldaps://127.0.0.1:6360/\n"
      "OCSPResponders = 1;http://127.0.0.1:8001/ocsp, 0;http://127.0.0.1:8002/ocsp\n"
      "OCSPNonce = 1\n"
      "OCSPMaxAge = 600\n";
  Start(recipe);
  EXPECT_TRUE(LogsInOrder({
      "Using PKI configuration file: " + settings_.File("pki_config"),
      "Using Corvane trust store file: " + settings_.File("trust_store.p12"),
      "Certificate file cache: " + settings_.File("cache/certs"),
      "CRL file cache: " + settings_.File("cache/crls"),
      "Validate self signed trust anchors: no",
      "Include expired certificates: no",
      "Using CRLs: no",
      "Using OCSP: yes",
      "LDAP Timeout: not set, using default of 30 seconds",
      "LDAP URL: ldap://127.0.0.1:3890/",
      "Skipping LDAP URL (parsing error): http://127.0.0.1/",
      "LDAP URL: ldaps://127.0.0.1:6360/",
      "OCSP Responder: http://127.0.0.1:8001/ocsp",
      "OCSP Nonce: enabled",
      "OCSP response tolerated error range is 3900 second(s)",
      "OCSP response maximum age is 600 second(s)",
      "OCSP response without nextUpdate maximum age is 86400 second(s)",
  }));
  EXPECT_EQ(pki_->LdapTimeout(), 30u);
  EXPECT_EQ(pki_->LdapServers(), (std::vector<std::string>{"ldap://127.0.0.1:3890/", "ldaps://127.0.0.1:6360/"}));
  // The disabled responder is never taken.
  EXPECT_EQ(pki_->OcspResponders(), std::vector<std::string>{"http://127.0.0.1:8001/ocsp"});
  EXPECT_FALSE(log_.Has("OCSP Responder: http://127.0.0.1:8002/ocsp"));
  EXPECT_TRUE(IsDir(settings_.File("cache/certs")));
  EXPECT_TRUE(IsDir(settings_.File("cache/crls")));
}

TEST_F(EngineTest, OcspOffNarratesNoOcspSettings) {
  SessionSpec recipe;
  recipe.useCrls = 1;
  recipe.config = "LdapTimeout = 20\nOCSPResponders = 1;http://127.0.0.1:8001/ocsp\nValidateTrustAnchors = 1\n";
  Start(recipe);
  EXPECT_TRUE(LogsInOrder({"Validate self signed trust anchors: yes", "Include expired certificates: no",
                           "Using CRLs: yes", "Using OCSP: no", "LDAP Timeout: 20 seconds"}));
  EXPECT_TRUE(LogsNone("OCSP "));
  // Enabled responders are kept for the session all the same.
  EXPECT_EQ(pki_->OcspResponders(), std::vector<std::string>{"http://127.0.0.1:8001/ocsp"});
}

TEST_F(EngineTest, StrictSessionWithoutRevocationChecksUsesCrlsAndNoSystemStore) {
  SessionSpec recipe;
  recipe.strict = 1;
  Start(recipe);
  EXPECT_TRUE(LogsInOrder({"Using CRLs: yes", "Using OCSP: no"}));
  EXPECT_EQ(pki_->UseCrls(), 1u);
  EXPECT_EQ(pki_->GetUseSystemStore(), 0u);
}

struct SystemTrustCase {
  uint32_t isTls;
  const char* config;
  uint32_t expected;
};

class SystemTrustTest : public EngineTest, public ::testing::WithParamInterface<SystemTrustCase> {};

TEST_P(SystemTrustTest, OnlyTheValueOneOfTheSessionKindsKeyTurnsItOn) {
  SessionSpec recipe;
  recipe.isTls = GetParam().isTls;
  recipe.config = GetParam().config;
  Start(recipe);
  EXPECT_EQ(pki_->GetUseSystemStore(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, SystemTrustTest,
                         ::testing::Values(SystemTrustCase{1, "", 1}, SystemTrustCase{1, "SslUseSystemTrusts = 2\n", 0},
                                           SystemTrustCase{1, "SshUseSystemTrusts = 0\n", 1},
                                           SystemTrustCase{0, "SshUseSystemTrusts = 0\n", 0},
                                           SystemTrustCase{0, "SslUseSystemTrusts = 0\n", 1}));

TEST_F(EngineTest, DisableCacheEmptiesBothCachePathsAndCreatesNothing) {
  SessionSpec recipe;
  recipe.config = "DisableCache = 1\n";
  Start(recipe);
  EXPECT_TRUE(log_.Has("Cert and Crl caching disabled in configuration file"));
  EXPECT_EQ(pki_->CertCacheDir(), "");
  EXPECT_EQ(pki_->CrlCacheDir(), "");
  EXPECT_FALSE(std::filesystem::exists(settings_.File("cache")));
}

TEST_F(EngineTest, SetUpRunsOncePerSessionAndAgainInFullAfterReset) {
  SessionSpec recipe;
  recipe.config = "DisableCache = 1\nLdapURLs = ldap://127.0.0.1:3890/\n";
  Start(recipe);
  log_.Clear();
  recipe.config = "";
  Start(recipe);  // same session: only the folders step, which is done already
  EXPECT_TRUE(LogsNone("Using CRLs"));
  EXPECT_EQ(pki_->CertCacheDir(), "");
  // The running session keeps its LDAP servers.
  EXPECT_EQ(pki_->LdapServers(), std::vector<std::string>{"ldap://127.0.0.1:3890/"});

  pki_->Reset();
  Start(recipe);
  EXPECT_TRUE(log_.Has("Using CRLs: no"));
  // The next session is not stuck with the previous one's switched-off caches.
  EXPECT_EQ(pki_->CertCacheDir(), settings_.File("cache/certs"));
  EXPECT_EQ(pki_->CrlCacheDir(), settings_.File("cache/crls"));
}

// A settings folder that does not exist yet (a new user's ~/.pki) is named
// as missing, not only as unwritable, and the caches go to the temporary
// folder as they do for a folder that cannot be written.
TEST(EngineSetupMissingFolderTest, MissingSettingsFolderIsNamedAsMissing) {
  TempDir temp;
  const std::string settings = temp.File("not-there");
  const char* oldTemp = std::getenv("TMPDIR");
  const std::string savedTemp = oldTemp != nullptr ? oldTemp : "";
  setenv("TMPDIR", temp.File("tmp").c_str(), 1);
  std::filesystem::create_directory(temp.File("tmp"));
  LogCapture log;
  {
    CPKI pki(nullptr);
    pki.SetLogCallback(&LogCapture::Callback, log.Context());
    PkiSessionParams params{};
    params.settingsFolder = settings.c_str();
    pki.Initialize(&params, nullptr);
  }
  if (oldTemp != nullptr) {
    setenv("TMPDIR", savedTemp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  const long missing = log.IndexOf("PKI settings folder " + settings +
                                  " does not exist yet: nothing is read from it, it is created when settings are "
                                  "first saved, and until then file caches live in the temp folder.");
  ASSERT_GE(missing, 0) << log.Dump();
  EXPECT_EQ(log.IndexOf("PKI settings folder is not writeable.  File cache directories will use the temp folder."),
            missing + 1);
  EXPECT_FALSE(std::filesystem::exists(settings));
}

// A settings folder the user may not write: both caches move below the
// temporary folder's ".pki" subfolder, created for the user alone.
TEST(EngineSetupUnprivilegedTest, ReadOnlySettingsFolderMovesTheCachesToTheTemporaryFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the body as another user";
  std::string settings = "/tmp/pki-engine-settings-XXXXXX";
  std::string temp = "/tmp/pki-engine-temp-XXXXXX";
  ASSERT_NE(mkdtemp(settings.data()), nullptr);
  ASSERT_NE(mkdtemp(temp.data()), nullptr);
  ASSERT_EQ(chmod(settings.c_str(), 0755), 0);
  ASSERT_EQ(chown(temp.c_str(), kNobodyId, kNobodyId), 0);

  const int result = RunUnprivileged([&]() -> int {
    setenv("TMPDIR", temp.c_str(), 1);
    setenv("HOME", temp.c_str(), 1);
    LogCapture log;
    CPKI pki(nullptr);
    pki.SetLogCallback(&LogCapture::Callback, log.Context());
    PkiSessionParams params{};
    params.settingsFolder = settings.c_str();
    pki.Initialize(&params, nullptr);
    const std::string base = temp + "/Security/.pki/";
    if (!log.Has("PKI settings folder is not writeable.  File cache directories will use the temp folder.")) return 1;
    // The folder is there, only not writable: it is not called missing.
    if (log.Has("PKI settings folder " + settings +
                " does not exist yet: nothing is read from it, it is created when settings are first saved, and "
                "until then file caches live in the temp folder.")) {
      return 7;
    }
    if (pki.CertCacheDir() != base + "cache/certs") return 2;
    if (pki.CrlCacheDir() != base + "cache/crls") return 3;
    if (!IsDir(base + "cache/certs") || !IsDir(base + "cache/crls")) return 4;
    struct stat info {};
    if (stat((temp + "/Security/.pki").c_str(), &info) != 0 || (info.st_mode & 077) != 0) return 5;
    if (log.Has("Certificate caching disabled, unable to create or write to directory: " + base + "cache/certs")) {
      return 6;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(std::filesystem::exists(settings + "/cache"));
  std::error_code ignored;
  std::filesystem::remove_all(settings, ignored);
  std::filesystem::remove_all(temp, ignored);
}

// A cache folder in the shared temporary folder that another user could
// swap is not used.
TEST(EngineSetupUnprivilegedTest, TemporaryCacheFolderOfAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the body as another user";
  std::string settings = "/tmp/pki-engine-settings-XXXXXX";
  std::string temp = "/tmp/pki-engine-temp-XXXXXX";
  ASSERT_NE(mkdtemp(settings.data()), nullptr);
  ASSERT_NE(mkdtemp(temp.data()), nullptr);
  ASSERT_EQ(chmod(settings.c_str(), 0755), 0);
  // Root owns the temporary folder and lets everybody write it, without the
  // sticky bit; the user's ".pki" inside can be renamed away by others.
  ASSERT_EQ(chmod(temp.c_str(), 0777), 0);

  const int result = RunUnprivileged([&]() -> int {
    setenv("TMPDIR", temp.c_str(), 1);
    setenv("HOME", temp.c_str(), 1);
    LogCapture log;
    CPKI pki(nullptr);
    pki.SetLogCallback(&LogCapture::Callback, log.Context());
    PkiSessionParams params{};
    params.settingsFolder = settings.c_str();
    pki.Initialize(&params, nullptr);
    const std::string base = temp + "/Security/.pki/";
    if (!log.Has("Certificate caching disabled, unable to create or write to directory: " + base + "cache/certs")) {
      return 1;
    }
    if (!log.Has("CRL caching disabled, unable to create or write to directory: " + base + "cache/crls")) return 2;
    if (!pki.CertCacheDir().empty() || !pki.CrlCacheDir().empty()) return 3;
    return 0;
  });
  EXPECT_EQ(result, 0);
  std::error_code ignored;
  std::filesystem::remove_all(settings, ignored);
  std::filesystem::remove_all(temp, ignored);
}

}  // namespace
}  // namespace pki::test

namespace {

// Releasing the store manager and setting up again for another folder uses
// that folder's files, not the first folder's.
TEST(EngineFoldersTest, AnotherFolderAfterCleanupIsResolvedAnew) {
  pki::test::TempDir first, second;
  pki::CPKI instance(nullptr);
  ASSERT_NE(instance.InitializeStoreManager(first.Path().c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(instance.ConfigFile(), first.File("pki_config"));
  instance.CleanupStoreManager();
  ASSERT_NE(instance.InitializeStoreManager(second.Path().c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(instance.ConfigFile(), second.File("pki_config"));
  EXPECT_EQ(instance.TrustStoreFile(), second.File("trust_store.p12"));
  instance.CleanupStoreManager();
}

}  // namespace
