// The built-in installer-helper component: fixed folders, the buffer
// contract of its entry points, and the administrator check.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "pki/installer/nvxmsi.h"
#include "tests/support/unprivileged.h"

namespace fs = std::filesystem;

namespace pki::installer {
namespace {

// Sets or unsets an environment variable for its own lifetime. On destruction it restores the
// earlier value, or the variable's absence.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because a later setenv can change the storage that getenv pointed to.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the variable is removed for the scope.
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // Not copyable, so the restore happens only once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty when the variable was absent, so the destructor unsets it instead of setting it.
  std::optional<std::string> old_;
};

// Fixed folders that do not depend on the machine running the test.
class InstallerTest : public ::testing::Test {
 protected:
  // Members are built in order and destroyed in reverse. HOME is fixed and the three other
  // variables are removed, so every expected path below depends only on HOME.
  ScopedEnv home_{"HOME", "/home/tester"};
  ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv state_{"XDG_STATE_HOME", nullptr};
  ScopedEnv machine_{"NVX_PKI_MACHINE_DIR", nullptr};
  const CNVXMSI& helper_ = InstallerHelper();
};

// A base with or without a trailing slash gives a single separator, and a subpath with its own
// slash is kept whole.
TEST_F(InstallerTest, SettingsFolderCodeJoinsTheBaseFolder) {
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("pki_config", kPkiSettingsFolder, "/srv/pki"), "/srv/pki/pki_config");
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("pki_config", kPkiSettingsFolder, "/srv/pki/"), "/srv/pki/pki_config");
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("cache/crls", kPkiSettingsFolder, "/srv/pki"), "/srv/pki/cache/crls");
}

// With no base, the path lies under HOME's .config. A null base and an empty base answer alike.
TEST_F(InstallerTest, UserConfigurationFolderWithoutBase) {
  const std::string expected = "/home/tester/.config/nvx-pki/trust_store.p12";
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("trust_store.p12", kPkiSettingsFolder, nullptr), expected);
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("trust_store.p12", kPkiSettingsFolder, ""), expected);
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("trust_store.p12", kUserAppDataFolder, nullptr), expected);
  // The base only counts for the settings folder code.
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("trust_store.p12", kUserAppDataFolder, "/srv/pki"), expected);

  ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/config");
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("pki_config", kUserAppDataFolder, nullptr),
            "/xdg/config/nvx-pki/pki_config");
  // Nested scopes unwind in reverse: this one restores "/xdg/config", then xdg's restores the
  // unset value the fixture left.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");  // ignored, as XDG demands
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("pki_config", kUserAppDataFolder, nullptr),
            "/home/tester/.config/nvx-pki/pki_config");
}

// Without the override the machine folder is fixed; with it, the file goes straight into the given
// folder.
TEST_F(InstallerTest, MachineFolder) {
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("trust_store.p12", kMachineDataFolder, nullptr),
            "/etc/nvx/pki/trust_store.p12");
  ScopedEnv machine("NVX_PKI_MACHINE_DIR", "/opt/nvx");
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("trust_store.p12", kMachineDataFolder, nullptr),
            "/opt/nvx/trust_store.p12");
}

TEST_F(InstallerTest, LogAndUserFolders) {
  EXPECT_EQ(helper_.GetLogDirectory(), "/home/tester/.local/state/nvx-pki/log");
  {
    // The trailing slash of the variable is not doubled in the answer.
    ScopedEnv state("XDG_STATE_HOME", "/xdg/state/");
    EXPECT_EQ(helper_.GetLogDirectory(), "/xdg/state/nvx-pki/log");
  }
  // A trailing "/" so that ".pki" appended to it names a folder inside it.
  EXPECT_EQ(helper_.GetUserDirectory(), "/home/tester/");
  EXPECT_EQ(helper_.GetUserDirectory() + ".pki", "/home/tester/.pki");
  // A HOME that already ends in "/" still yields exactly one slash.
  ScopedEnv slash("HOME", "/home/tester/");
  EXPECT_EQ(helper_.GetUserDirectory(), "/home/tester/");
}

// With HOME unset or empty, the home folder comes from the password database entry of the
// effective user. The expectation adds a trailing slash the way GetUserDirectory does.
TEST_F(InstallerTest, WithoutHomeTheUserDatabaseAnswers) {
  const struct passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  std::string home = entry->pw_dir;
  if (home.back() != '/') home += '/';
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv noHome("HOME", value);
    EXPECT_EQ(helper_.GetUserDirectory(), home);
    EXPECT_EQ(helper_.GetPKIAppDataFileFolder("pki_config", kUserAppDataFolder, nullptr),
              home + ".config/nvx-pki/pki_config");
  }
}

// Entry points answer 1 on success and 0 on failure, writing a zero-terminated path into the
// caller's buffer.
TEST_F(InstallerTest, EntryPointsKeepTheBufferContract) {
  char buffer[kLegacyPathBufferSize] = {};
  EXPECT_EQ(NVXMSIgetPKIAppDataFileFolder("pki_config", 59, "/a", buffer, sizeof(buffer)), 1u);
  EXPECT_STREQ(buffer, "/a/pki_config");

  // No answer: 0 and the buffer stays as the caller initialised it.
  char untouched[kLegacyPathBufferSize] = {};
  EXPECT_EQ(NVXMSIgetPKIAppDataFileFolder("pki_config", 12345, nullptr, untouched, sizeof(untouched)), 0u);
  EXPECT_EQ(NVXMSIgetPKIAppDataFileFolder(nullptr, 59, "/a", untouched, sizeof(untouched)), 0u);
  const std::string longBase = "/" + std::string(300, 'x');
  // A base of 301 characters plus the subpath overflows the fixed buffer, so the call answers 0
  // without writing.
  EXPECT_EQ(NVXMSIgetPKIAppDataFileFolder("pki_config", 59, longBase.c_str(), untouched, sizeof(untouched)), 0u);
  // Compares the whole buffer, not only up to the first zero, so any partial write after the three
  // failures shows up.
  EXPECT_EQ(std::string(untouched, sizeof(untouched)), std::string(sizeof(untouched), '\0'));
  EXPECT_EQ(NVXMSIgetPKIAppDataFileFolder("pki_config", 59, "/a", nullptr, 260), 0u);

  // The path and its zero must fit; exactly fitting is fine.
  char exact[sizeof("/a/pki_config")] = {};
  // sizeof here is 14: 13 characters plus the terminating zero. The 13-byte buffer below has no
  // room for the zero and gets 0.
  EXPECT_EQ(NVXMSIgetPKIAppDataFileFolder("pki_config", 59, "/a", exact, sizeof(exact)), 1u);
  EXPECT_STREQ(exact, "/a/pki_config");
  char shorter[sizeof("/a/pki_config") - 1] = {};
  EXPECT_EQ(NVXMSIgetPKIAppDataFileFolder("pki_config", 59, "/a", shorter, sizeof(shorter)), 0u);

  char home[8] = {};
  EXPECT_EQ(NVXMSIgetUserDirectory(home, sizeof(home)), 0u);  // "/home/tester/" needs 14
  char log[kLegacyPathBufferSize] = {};
  EXPECT_EQ(NVXMSIgetLogDirectory(log, sizeof(log)), 1u);
  EXPECT_STREQ(log, "/home/tester/.local/state/nvx-pki/log");
}

// The same 301-character base the entry point refused is answered in full by the string-returning
// wrapper.
TEST_F(InstallerTest, WrapperAnswersPathsLongerThanTheLegacyBuffer) {
  const std::string longBase = "/" + std::string(300, 'x');
  EXPECT_EQ(helper_.GetPKIAppDataFileFolder("pki_config", kPkiSettingsFolder, longBase.c_str()),
            longBase + "/pki_config");
}

class UserAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place and creates the folder for its owner only.
    std::string pattern = (fs::temp_directory_path() / "pki-installer-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Opened to everyone so the unprivileged check can get through the root to the folders below.
    fs::permissions(root_, fs::perms::all);
    writable_ = root_ / "writable";
    readOnly_ = root_ / "readonly";
    fs::create_directory(writable_);
    fs::create_directory(readOnly_);
    fs::permissions(writable_, fs::perms::all);
    // Only the owner can write here; others may list and enter but not create files.
    fs::permissions(readOnly_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  // Removes the whole tree, both folders included.
  void TearDown() override { fs::remove_all(root_); }

  // The answer for `path` as an ordinary user (the test itself may be root).
  int AskUnprivileged(const fs::path& path) {
    // Copied before the lambda, which captures by reference and runs inside RunUnprivileged.
    const std::string text = path.string();
    return test::RunUnprivileged([&] { return static_cast<int>(NVXMSIisUserAdmin(text.c_str())); });
  }

  fs::path root_, writable_, readOnly_;
};

TEST_F(UserAdminTest, AnswersWhetherTheFolderOfThePathIsWritable) {
  EXPECT_EQ(AskUnprivileged(writable_ / "trust_store.p12"), 1);
  EXPECT_EQ(AskUnprivileged(readOnly_ / "trust_store.p12"), 0);
  // A folder that does not exist yet counts as writable when it could be
  // created.
  EXPECT_EQ(AskUnprivileged(writable_ / "new" / "trust_store.p12"), 1);
  EXPECT_EQ(AskUnprivileged(readOnly_ / "new" / "trust_store.p12"), 0);
  // Null and empty paths answer 0 directly, without running as an unprivileged user.
  EXPECT_EQ(NVXMSIisUserAdmin(nullptr), 0u);
  EXPECT_EQ(NVXMSIisUserAdmin(""), 0u);
  // Runs with the test's own privileges, which is enough because writable_ is open to all.
  EXPECT_TRUE(InstallerHelper().IsUserAdmin((writable_ / "x").string()));
}

}  // namespace
}  // namespace pki::installer
