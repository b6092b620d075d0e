// Opening, re-entering and deleting sessions of a library object over a
// settings folder in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pki/api/cpki.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "session_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki_builder.h"
#include "tests/support/process.h"
#include "tests/support/unprivileged.h"

namespace {

const bool kIsolated = (sessiontest::IsolateHome(), true);

constexpr const char* kSucceeded = "PKI_CreateSession succeeded";
constexpr const char* kText = "LimitTLSClientAuthAlgs = 3\nLdapTimeout = 40\n";
// A value that no configuration text of these tests sets: it survives until
// the store manager reads its configuration again.
constexpr uint32_t kMarker = 4242;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = std::make_unique<pki::CPKI>(nullptr);
    pki_->SetLogCallback(&pki::test::LogCapture::Callback, log_.Context());
  }
  void TearDown() override {
    pki_.reset();
    while (pki::GetStoreManager() != nullptr) pki::CleanupStoreManager();
  }

  PkiSessionParams Params(const char* text = nullptr) {
    PkiSessionParams params{};
    params.isTls = 1;
    params.settingsFolder = dir_.path().c_str();
    params.configText = text;
    return params;
  }

  // Marks the store manager's configuration record; a refresh replaces the
  // record and so drops the mark.
  static void Mark() {
    const_cast<PkiConfig*>(pki::GetStoreManager()->Config())->ldapTimeout = kMarker;
  }
  static bool Marked() { return pki::GetStoreManager()->Config()->ldapTimeout == kMarker; }

  pki_test::TempDir dir_;
  pki::test::LogCapture log_;
  std::unique_ptr<pki::CPKI> pki_;
};

TEST_F(SessionTest, FirstCallOpensTheSessionAndReadsTheText) {
  const PkiSessionParams params = Params(kText);
  ASSERT_EQ(pki_->CreateSession(&params), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count(kSucceeded), 1u);
  EXPECT_TRUE(log_.Has("Using PKI configuration file: " + dir_.File("pki_config"))) << log_.Dump();
  EXPECT_LT(log_.IndexOf("Using PKI configuration file: " + dir_.File("pki_config")), log_.IndexOf(kSucceeded));
  EXPECT_EQ(pki_->LimitTLSClientAuthAlgs(), 3u);
  EXPECT_TRUE(pki_->OwnsStoreManager());
  EXPECT_TRUE(pki_->Initialised());
  ASSERT_NE(pki::GetStoreManager().get(), nullptr);
  EXPECT_EQ(pki::GetStoreManager()->OwnStore()->PersonalPath(), dir_.File("identity_store.p12"));

  // An open session is not set up again.
  EXPECT_EQ(pki_->CreateSession(&params), 1u);
  EXPECT_EQ(log_.Count(kSucceeded), 1u);
}

TEST_F(SessionTest, WithoutTextTheSettingsFolderFileIsRead) {
  pki_test::WriteFile(dir_.File("pki_config"), std::string("LimitTLSClientAuthAlgs = 5\n"));
  const PkiSessionParams params = Params();
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  EXPECT_EQ(pki_->LimitTLSClientAuthAlgs(), 5u);
}

TEST_F(SessionTest, NullParameters) {
  EXPECT_EQ(pki_->LimitTLSClientAuthAlgs(), 0u);
  EXPECT_EQ(pki_->CreateSession(nullptr), 34u);
  // Refused without opening: the next call opens the session.
  const PkiSessionParams params = Params(kText);
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  EXPECT_EQ(log_.Count(kSucceeded), 1u);
  // On an open session a null block changes nothing.
  EXPECT_EQ(pki_->CreateSession(nullptr), 1u);
}

TEST_F(SessionTest, RepeatedTextRefreshesTheStoreManagerOnlyWhenItChanges) {
  const PkiSessionParams params = Params(kText);
  ASSERT_EQ(pki_->CreateSession(&params), 1u);

  // The opening call saved nothing, so the first repeat refreshes...
  Mark();
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  EXPECT_FALSE(Marked());
  EXPECT_EQ(pki::GetStoreManager()->Config()->ldapTimeout, 40u);

  // ...and the second, with the same bytes, does not.
  Mark();
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  EXPECT_TRUE(Marked());

  // The same text in another buffer is still the same text.
  const std::string copy = kText;
  const PkiSessionParams sameText = Params(copy.c_str());
  ASSERT_EQ(pki_->CreateSession(&sameText), 1u);
  EXPECT_TRUE(Marked());

  // A block without text leaves the store manager alone.
  const PkiSessionParams noText = Params();
  ASSERT_EQ(pki_->CreateSession(&noText), 1u);
  EXPECT_TRUE(Marked());

  // A changed text is read.
  const PkiSessionParams changed = Params("LdapTimeout = 77\n");
  ASSERT_EQ(pki_->CreateSession(&changed), 1u);
  EXPECT_EQ(pki::GetStoreManager()->Config()->ldapTimeout, 77u);
  // The settings of the open session are not read again.
  EXPECT_EQ(pki_->LimitTLSClientAuthAlgs(), 3u);
  EXPECT_EQ(log_.Count(kSucceeded), 1u);
}

TEST_F(SessionTest, SyntaxErrorLeavesTheSessionOpenUntilDeleted) {
  const PkiSessionParams broken = Params("LimitTLSClientAuthAlgs = 3\nthis line is not a setting\n");
  ASSERT_EQ(pki_->CreateSession(&broken), 8u);
  EXPECT_FALSE(log_.Has(kSucceeded));
  EXPECT_TRUE(log_.Has("PKI_CreateSession: configuration syntax error at line 2, column 27")) << log_.Dump();
  EXPECT_EQ(pki_->LimitTLSClientAuthAlgs(), 0u);
  EXPECT_FALSE(pki_->Initialised());
  // Folders and stores were set up before the configuration was read.
  EXPECT_NE(pki::GetStoreManager().get(), nullptr);

  // The session is open: a good text now only re-enters it.
  const PkiSessionParams good = Params(kText);
  EXPECT_EQ(pki_->CreateSession(&good), 1u);
  EXPECT_FALSE(log_.Has(kSucceeded));
  EXPECT_EQ(pki_->LimitTLSClientAuthAlgs(), 0u);

  pki_->DeleteSession();
  EXPECT_EQ(pki::GetStoreManager().get(), nullptr);
  ASSERT_EQ(pki_->CreateSession(&good), 1u);
  EXPECT_EQ(log_.Count(kSucceeded), 1u);
  EXPECT_EQ(pki_->LimitTLSClientAuthAlgs(), 3u);
}

TEST_F(SessionTest, DeleteSessionReleasesThisInstancesStoreManagerReference) {
  auto other = std::make_unique<pki::CPKI>(nullptr);
  const PkiSessionParams params = Params(kText);
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  ASSERT_EQ(other->CreateSession(&params), 1u);
  pki::StoreManager* manager = pki::GetStoreManager().get();
  pki_->DeleteSession();
  EXPECT_FALSE(pki_->Initialised());
  EXPECT_EQ(pki::GetStoreManager().get(), manager);  // the other instance holds it
  other->DeleteSession();
  EXPECT_EQ(pki::GetStoreManager().get(), nullptr);

  // A new session sets everything up again, and its first repeat refreshes.
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  EXPECT_EQ(log_.Count(kSucceeded), 2u);
  Mark();
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  EXPECT_FALSE(Marked());
}

TEST_F(SessionTest, BothStorePathsMoveTheOwnStore) {
  PkiSessionParams params = Params(kText);
  const std::string personal = dir_.File("mine.p12"), trust = dir_.File("trusted.p12");
  params.personalStorePath = personal.c_str();
  params.trustStorePath = trust.c_str();
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  pki::CVProvider* own = pki::GetStoreManager()->OwnStore();
  EXPECT_EQ(own->PersonalPath(), personal);
  EXPECT_EQ(own->TrustPath(), trust);
  EXPECT_TRUE(std::filesystem::exists(personal));
  EXPECT_TRUE(std::filesystem::exists(trust));

  // A repeat moves them again; one path alone moves nothing.
  const std::string personal2 = dir_.File("mine2.p12"), trust2 = dir_.File("trusted2.p12");
  PkiSessionParams onlyOne = Params(kText);
  onlyOne.personalStorePath = personal2.c_str();
  ASSERT_EQ(pki_->CreateSession(&onlyOne), 1u);
  EXPECT_EQ(own->PersonalPath(), personal);
  PkiSessionParams both = onlyOne;
  both.trustStorePath = trust2.c_str();
  ASSERT_EQ(pki_->CreateSession(&both), 1u);
  EXPECT_EQ(own->PersonalPath(), personal2);
  EXPECT_EQ(own->TrustPath(), trust2);
}

TEST_F(SessionTest, StoreFilesInAFolderThatIsMissingAreNotWritable) {
  const PkiSessionParams params = Params(kText);
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  const std::string missing = dir_.File("no/such/folder/store.p12");
  EXPECT_EQ(pki_->StoreMgr_SetStoreFiles(missing.c_str(), missing.c_str()), 16u);
  EXPECT_EQ(pki::GetStoreManager()->OwnStore()->PersonalPath(), dir_.File("identity_store.p12"));
}

// Files that are there but are no stores are never taken over by writing
// empty stores in their place: the call fails with 15 and says why.
TEST_F(SessionTest, StoreFilesThatAreNoStoresAreNotWrittenOver) {
  const PkiSessionParams params = Params(kText);
  ASSERT_EQ(pki_->CreateSession(&params), 1u);
  const std::string personal = dir_.File("personal.pem"), trust = dir_.File("trust.pem");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  pki::test::WriteFile(personal, pem);
  pki::test::WriteFile(trust, pem);
  EXPECT_EQ(pki_->StoreMgr_SetStoreFiles(personal.c_str(), trust.c_str()), 15u);
  EXPECT_EQ(pki::test::ReadFile(personal), pem);
  EXPECT_EQ(pki::test::ReadFile(trust), pem);
  EXPECT_TRUE(log_.Has("Corvane Store: Store file \"" + personal +
                       "\" cannot be read: it is damaged or not a PKCS#12 store"))
      << log_.Dump();
  EXPECT_EQ(pki::GetStoreManager()->OwnStore()->PersonalPath(), dir_.File("identity_store.p12"));
}

TEST_F(SessionTest, StoreFilesInAFolderTheUserMayNotWriteAreRefused) {
  // The unprivileged user may pass through the test's folders, write the
  // settings folder, and only read the other one.
  for (std::filesystem::path p = dir_.path(); p.has_relative_path() && p != "/tmp"; p = p.parent_path()) {
    chmod(p.c_str(), 0755);
  }
  const std::string settings = dir_.File("settings"), readOnly = dir_.File("read-only");
  std::filesystem::create_directory(settings);
  std::filesystem::create_directory(readOnly);
  chmod(settings.c_str(), 0777);
  chmod(readOnly.c_str(), 0555);
  const std::string personal = readOnly + "/identity_store.p12", trust = readOnly + "/trust_store.p12";

  const int result = pki::test::RunUnprivileged([&]() {
    pki::CPKI instance(nullptr);
    PkiSessionParams params{};
    params.settingsFolder = settings.c_str();
    params.configText = kText;
    params.personalStorePath = personal.c_str();
    params.trustStorePath = trust.c_str();
    // The session opens; the store stays where it was.
    if (instance.CreateSession(&params) != 1) return 1;
    if (pki::GetStoreManager()->OwnStore()->PersonalPath() != settings + "/identity_store.p12") return 2;
    if (instance.StoreMgr_SetStoreFiles(personal.c_str(), trust.c_str()) != 16) return 3;
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(std::filesystem::exists(personal));
}

TEST_F(SessionTest, UserStoreManagerLivesInTheUsersPkiFolder) {
  ASSERT_NE(pki_->InitializeUserStoreManager(), nullptr);
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(pki::GetStoreManager()->OwnStore()->PersonalPath(), home + "/.pki/identity_store.p12");
  // Released by the instance that took it, while no session is active.
  pki_->CleanupStoreManager();
  EXPECT_EQ(pki::GetStoreManager().get(), nullptr);
}

TEST_F(SessionTest, StoreManagerWithoutAFolderStaysOutOfSharedTemporaryFolders) {
  // The temporary folder's "Security/" is used when it is this user's own.
  ASSERT_NE(pki_->InitializeStoreManager("", nullptr, 0), nullptr);
  const std::string temp = std::getenv("TMPDIR");
  EXPECT_EQ(pki::GetStoreManager()->OwnStore()->PersonalPath(), temp + "/Security/identity_store.p12");
  pki_->CleanupStoreManager();
  ASSERT_EQ(pki::GetStoreManager().get(), nullptr);

  // One that somebody else could write to is not: the stores then go to the
  // user's settings folder. (A new object: an object keeps the folders it
  // resolved first.)
  std::filesystem::remove_all(temp + "/Security");
  std::filesystem::create_directory(temp + "/Security");
  std::filesystem::permissions(temp + "/Security", std::filesystem::perms::all);
  pki::CPKI fresh(nullptr);
  ASSERT_NE(fresh.InitializeStoreManager(nullptr, nullptr, 0), nullptr);
  const std::string personal = pki::GetStoreManager()->OwnStore()->PersonalPath();
  EXPECT_EQ(personal.find(temp), std::string::npos) << personal;
  EXPECT_EQ(personal, std::string(std::getenv("XDG_CONFIG_HOME")) + "/nvx-pki/identity_store.p12");
  fresh.CleanupStoreManager();
  std::filesystem::remove_all(temp + "/Security");
}

}  // namespace
