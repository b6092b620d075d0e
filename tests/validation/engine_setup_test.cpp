// The engine's per-session set-up: settings narrated in order, LDAP URLs and
// OCSP responders checked, cache folders created, moved or switched off.
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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
// as missing, not only as unwritable, and the caches go to the user's own
// cache folder as they do for a folder that cannot be written.
TEST(EngineSetupMissingFolderTest, MissingSettingsFolderIsNamedAsMissing) {
  TempDir temp;
  const std::string settings = temp.File("not-there");
  const char* oldCache = std::getenv("XDG_CACHE_HOME");
  const std::string savedCache = oldCache != nullptr ? oldCache : "";
  setenv("XDG_CACHE_HOME", temp.File("cache").c_str(), 1);
  LogCapture log;
  {
    CPKI pki(nullptr);
    pki.SetLogCallback(&LogCapture::Callback, log.Context());
    PkiSessionParams params{};
    params.settingsFolder = settings.c_str();
    pki.Initialize(&params, nullptr);
  }
  if (oldCache != nullptr) {
    setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
  const long missing = log.IndexOf("PKI settings folder " + settings +
                                  " does not exist yet: nothing is read from it, it is created when settings are "
                                  "first saved, and until then file caches live in the user's own cache folder.");
  ASSERT_GE(missing, 0) << log.Dump();
  EXPECT_EQ(log.IndexOf("PKI settings folder is not writeable.  File cache directories will use the temp folder."),
            missing + 1);
  EXPECT_FALSE(std::filesystem::exists(settings));
}

// A settings folder the user may not write: the caches move to a folder of
// that user alone, and only when the folder found there is the user's own,
// real and closed to others. Run as a second user; root plants what another
// user could plant.
struct MovedCacheCase {
  const char* name;
  bool xdg;   // XDG_CACHE_HOME names a folder in the user's home
  bool home;  // HOME is the user's home (else a folder that does not exist)
  // What root places before the session: "" nothing; "foreign" a folder of
  // root's open to all; "link" a link to a folder of the user's; "loose" a
  // folder of the user's with mode 0755; "home-link" a link in place of the
  // user's cache folder; "open-temp" a temporary folder anybody may change
  // (no sticky bit).
  std::string plant;
  // The cache root expected below the scratch folder ("" when caching is
  // off) or the cause the log names after the scratch folder.
  std::string root;
  std::string cause;
};

void PrintTo(const MovedCacheCase& c, std::ostream* out) { *out << c.name; }

class MovedCacheTest : public ::testing::TestWithParam<MovedCacheCase> {};

TEST_P(MovedCacheTest, CachesMoveOnlyToAFolderOfTheUserAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the body as another user";
  const MovedCacheCase& c = GetParam();
  std::string scratch = "/tmp/pki-engine-cache-XXXXXX";
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
  const std::string settings = scratch + "/settings", temp = scratch + "/tmp", home = scratch + "/home";
  const std::string perUser = temp + "/pki-cache-" + std::to_string(kNobodyId);
  ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);  // root's: the user may not write it
  ASSERT_EQ(mkdir(temp.c_str(), 0777), 0);
  ASSERT_EQ(chmod(temp.c_str(), c.plant == "open-temp" ? 0777 : 01777), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), kNobodyId, kNobodyId), 0);
  const std::string usersOther = scratch + "/users-other";
  ASSERT_EQ(mkdir(usersOther.c_str(), 0700), 0);
  ASSERT_EQ(chown(usersOther.c_str(), kNobodyId, kNobodyId), 0);
  // The folder that root prepared, with a certificate of its choosing in
  // its certificate cache; empty when nothing was planted.
  std::string planted;
  if (c.plant == "foreign") {
    ASSERT_EQ(mkdir(perUser.c_str(), 0777), 0);
    ASSERT_EQ(chmod(perUser.c_str(), 0777), 0);
    planted = perUser;
  } else if (c.plant == "link") {
    ASSERT_EQ(symlink(usersOther.c_str(), perUser.c_str()), 0);
    planted = usersOther;
  } else if (c.plant == "loose") {
    ASSERT_EQ(mkdir(perUser.c_str(), 0755), 0);
    ASSERT_EQ(chown(perUser.c_str(), kNobodyId, kNobodyId), 0);
    planted = perUser;
  } else if (c.plant == "home-link") {
    ASSERT_EQ(mkdir((home + "/.cache").c_str(), 0700), 0);
    ASSERT_EQ(chown((home + "/.cache").c_str(), kNobodyId, kNobodyId), 0);
    ASSERT_EQ(symlink(usersOther.c_str(), (home + "/.cache/nvx-pki").c_str()), 0);
    planted = usersOther;
  }
  pki_test::PkiBuilder builder;
  const pki_test::TestCert issuer = builder.Root(pki_test::CertSpec::Ca("/O=Example/CN=Cached CA"));
  const pki_test::TestCert leaf = builder.Issue(issuer, pki_test::CertSpec::Leaf("/O=Example/CN=host"));
  if (!planted.empty()) {
    std::filesystem::create_directories(planted + "/cache/certs");
    issuer.WritePem(planted + "/cache/certs/planted.cer");
  }

  // The child's findings, one bit each, so that a failure says which.
  const int result = RunUnprivileged([&]() -> int {
    if (c.xdg) {
      setenv("XDG_CACHE_HOME", (home + "/xdg").c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    setenv("HOME", c.home ? home.c_str() : (scratch + "/no-home").c_str(), 1);
    setenv("TMPDIR", temp.c_str(), 1);
    LogCapture log;
    CPKI pki(nullptr);
    pki.SetLogCallback(&LogCapture::Callback, log.Context());
    PkiSessionParams params{};
    params.settingsFolder = settings.c_str();
    pki.Initialize(&params, nullptr);
    // The user's own cache holds the issuer, written as a download would
    // be; the validation reads the cache back.
    if (!pki.CertCacheDir().empty()) issuer.WritePem(pki.CertCacheDir() + "/issuer.cer");
    const pki_test::Der der = leaf.ToDer();
    pki.Verify(der.data(), static_cast<uint32_t>(der.size()), nullptr);

    int findings = 0;
    if (!log.Has("PKI settings folder is not writeable.  File cache directories will use the temp folder.")) {
      findings |= 1;
    }
    const size_t disabledLines = log.Count("Cert and Crl caching disabled, the user's cache folder cannot be used: " +
                                           scratch + c.cause);
    if (c.root.empty()) {
      if (disabledLines != 1) findings |= 2;
      if (!pki.CertCacheDir().empty() || !pki.CrlCacheDir().empty()) findings |= 4;
    } else {
      const std::string root = scratch + c.root;
      if (disabledLines != 0) findings |= 2;
      if (pki.CertCacheDir() != root + "/cache/certs" || pki.CrlCacheDir() != root + "/cache/crls") findings |= 4;
      struct stat info {};
      if (lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 077) != 0) findings |= 8;
      if (!log.Has("Certificate file cache loaded with 1 certificates")) findings |= 16;
    }
    // Nothing is read from a folder that is not the user's own.
    if (c.root.empty()) {
      for (const std::string& message : log.Messages()) {
        if (message.rfind("Certificate file cache loaded", 0) == 0) findings |= 64;
      }
    }
    for (const char* line : {"Certificate caching disabled", "CRL caching disabled"}) {
      for (const std::string& message : log.Messages()) {
        if (message.rfind(line, 0) == 0) findings |= 32;
      }
    }
    if (findings != 0) std::fprintf(stderr, "%s", log.Dump().c_str());
    return findings;
  });
  EXPECT_EQ(result, 0) << c.name;
  // Nothing is placed in a folder that was planted, nor in the settings
  // folder.
  std::error_code error;
  if (!planted.empty()) {
    size_t entries = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(planted, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      ++entries;
    }
    EXPECT_EQ(entries, 3u) << planted;  // cache, cache/certs, cache/certs/planted.cer
  }
  EXPECT_FALSE(std::filesystem::exists(settings + "/cache"));
  std::filesystem::remove_all(scratch, error);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, MovedCacheTest,
    ::testing::Values(
        MovedCacheCase{"XdgCacheHome", true, true, "", "/home/xdg/nvx-pki", ""},
        MovedCacheCase{"HomeCache", false, true, "", "/home/.cache/nvx-pki", ""},
        MovedCacheCase{"NoHomeTakesTheUsersTemporaryFolder", false, false, "", "/tmp/pki-cache-65534", ""},
        MovedCacheCase{"FolderOfAnotherUser", false, false, "foreign", "",
                       "/tmp/pki-cache-65534 belongs to another user (uid 0)"},
        MovedCacheCase{"PlantedLink", false, false, "link", "", "/tmp/pki-cache-65534 is a link"},
        MovedCacheCase{"LooseMode", false, false, "loose", "",
                       "/tmp/pki-cache-65534 is open to other users (mode 0755)"},
        MovedCacheCase{"LinkInTheHomeCache", false, true, "home-link", "", "/home/.cache/nvx-pki is a link"},
        MovedCacheCase{"TemporaryFolderOthersMayChange", false, false, "open-temp", "",
                       "/tmp/pki-cache-65534 lies in a folder that other users may change"}),
    [](const auto& info) { return std::string(info.param.name); });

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
