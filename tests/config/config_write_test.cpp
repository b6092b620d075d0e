// PKI_ReadConfig and PKI_WriteConfig on real files: what the writer keeps,
// changes, removes and appends, and that a failed write loses nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pki/config/settings.h"
#include "pki/pki.h"
#include "tests/support/unprivileged.h"

namespace fs = std::filesystem;

namespace pki::config {
namespace {

// Reads the whole file in binary mode, so CR LF pairs reach the comparison exactly as they are on
// disk, and a file that cannot be opened yields an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates and writes the text in binary mode, so each test starts from exactly the bytes it
// spells out, including every \r\n and the lack of a final line end.
void Put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lists the entries in the order the directory iterator yields them; the result is not sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// One reader call: the owned record, the reader's status, and the line and column it reports,
// which stay 0 unless the reader sets them.
struct Read {
  ConfigPtr config;
  uint32_t status = 0;
  uint32_t line = 0;
  uint32_t column = 0;
};

// Hands the raw record to ConfigPtr straight after the call, whatever the status, because the
// reader also returns a record with an error (see the missing-file test) and an ASSERT in a caller
// must not leak it.
Read ReadFolder(const char* folder) {
  Read r;
  PkiConfig* raw = nullptr;
  r.status = PKI_ReadConfig(&raw, folder, &r.line, &r.column);
  r.config.reset(raw);
  return r;
}

// Parses text the way ReadFolder parses a file; ReadText("") is used throughout as a record
// holding only defaults.
Read ReadText(const std::string& text) {
  Read r;
  PkiConfig* raw = nullptr;
  r.status = PKI_ReadConfigString(&raw, text.c_str(), &r.line, &r.column);
  r.config.reset(raw);
  return r;
}

// Each test gets its own mkdtemp root with an empty settings folder; file_ names the pki_config
// inside it, which SetUp does not create.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the name of
    // the folder it created.
    std::string pattern = (fs::temp_directory_path() / "pki-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Reachable by the unprivileged child of the permission tests.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // folder_ is what the tests pass to the reader and writer; they find file_ inside it.
    folder_ = root_ / "settings";
    fs::create_directory(folder_);
    file_ = folder_ / "pki_config";
  }
  // Several tests strip write permission from folders and files, and remove_all cannot delete
  // inside a folder that is not writable, so permission is restored first; error_code overloads
  // keep teardown from throwing.
  void TearDown() override {
    std::error_code ignored;
    // Give write permission back everywhere so that the tree can go.
    for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
      // fs::permissions follows links, so links are skipped to avoid changing their targets
      // through them.
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root_, ignored);
  }

  // Reads the file, lets `change` edit the record, writes it back.
  uint32_t Rewrite(const std::function<void(PkiConfig&)>& change) {
    // Goes through the file on disk, as a caller of the library would, so the writer gets the
    // record read from this exact text.
    Read r = ReadFolder(folder_.c_str());
    EXPECT_TRUE(r.config);
    // Returns 0, which no write in these tests is expected to return, so the caller's ASSERT_EQ
    // against 1 fails as well.
    if (!r.config) return 0;
    change(*r.config);
    // The caller asserts on this status; 1 is what every successful write here returns.
    return PKI_WriteConfig(r.config.get(), folder_.c_str());
  }

  fs::path root_;
  fs::path folder_;
  fs::path file_;
};

// The first line is spelled in lower case and reads as no key, as the check for 20 shows, so the
// second line supplies LdapTimeout; the AllowMD5 line comes back as "AllowMD5 = 2", without its
// indentation or trailing comment.
TEST_F(ConfigFileTest, KeepsCommentsUnknownKeysAndOrderAndTouchesOnlyChangedLines) {
  Put(file_,
      "# PKI settings\r\n"
      "ldaptimeout = 99\r\n"
      "Unknown = x # keep me\r\n"
      "LdapTimeout=20 # mine\r\n"
      "OCSPMaxAge = 600\r\n"
      "\r\n"
      "  AllowMD5\t=  1   # old value\r\n"
      "   # indented note\r\n");
  ASSERT_EQ(Rewrite([](PkiConfig& c) {
              EXPECT_EQ(c.ldapTimeout, 20u);
              c.ocspMaxAge = -1;  // back to the default: the line goes
              c.allowMd5 = 2;     // changed: the line is rewritten in place
              c.disableCache = 1; // new: appended
            }),
            1u);
  EXPECT_EQ(Slurp(file_),
            "# PKI settings\r\n"
            "ldaptimeout = 99\r\n"
            "Unknown = x # keep me\r\n"
            "LdapTimeout=20 # mine\r\n"
            "\r\n"
            "AllowMD5 = 2\r\n"
            "   # indented note\r\n"
            "DisableCache = 1\r\n");
}

// Nothing changed, so the odd spacing in the list value and the trailing comment must survive
// untouched.
TEST_F(ConfigFileTest, UnchangedFileIsWrittenBackByteForByte) {
  const std::string text = "LdapTimeout=20 # twenty\r\n# c\r\nLdapURLs =  ldap://a ,ldap://b\r\nX = y\r\n";
  Put(file_, text);
  ASSERT_EQ(Rewrite([](PkiConfig&) {}), 1u);
  EXPECT_EQ(Slurp(file_), text);
}

// A key with no line is appended in the writer's form, "Key = value" followed by CR LF.
TEST_F(ConfigFileTest, NewKeyIsAppendedAtTheEnd) {
  Put(file_, "# only a comment\r\nAllowMD2 = 1\r\n");
  ASSERT_EQ(Rewrite([](PkiConfig& c) { c.ldapTimeout = 20; }), 1u);
  EXPECT_EQ(Slurp(file_), "# only a comment\r\nAllowMD2 = 1\r\nLdapTimeout = 20\r\n");
}

// With LF line ends the writer drops the blank lines and ends every line, changed or not, with CR
// LF.
TEST_F(ConfigFileTest, LfFileLosesBlankLinesAndGetsCrLf) {
  Put(file_, "# a\n\nAllowMD2 = 1\n\n# b\n");
  ASSERT_EQ(Rewrite([](PkiConfig&) {}), 1u);
  EXPECT_EQ(Slurp(file_), "# a\r\nAllowMD2 = 1\r\n# b\r\n");
}

// In a CR LF file the blank lines stay; only the AllowMD5 line differs.
TEST_F(ConfigFileTest, CrLfFileKeepsBlankLines) {
  Put(file_, "# a\r\n\r\nAllowMD2 = 1\r\n\r\n# b\r\n");
  ASSERT_EQ(Rewrite([](PkiConfig& c) { c.allowMd2 = 3; }), 1u);
  EXPECT_EQ(Slurp(file_), "# a\r\n\r\nAllowMD2 = 3\r\n\r\n# b\r\n");
}

// Every known key in the record has its default, so each line of a known key goes, while the
// comment, the malformed line and the unknown key stay.
TEST_F(ConfigFileTest, AllDefaultsRemoveTheLinesOfKnownKeys) {
  Put(file_,
      "# keep\r\nLdapURLs = ldap://a\r\nLdapTimeout = 5\r\nbroken line\r\nOCSPResponders = 1;http://o\r\n"
      "PKCS11Providers = 1;/m.so;;0\r\nUnknown = 1\r\n");
  Read defaults = ReadText("");
  ASSERT_EQ(PKI_WriteConfig(defaults.config.get(), folder_.c_str()), 1u);
  EXPECT_EQ(Slurp(file_), "# keep\r\nbroken line\r\nUnknown = 1\r\n");
}

TEST_F(ConfigFileTest, DefaultValueRemovesEveryLineOfItsKey) {
  // Removing only the first line would let the second one take effect.
  Put(file_, "LdapTimeout = 20\r\n# c\r\nLdapTimeout = 30\r\n");
  // 10 is the LdapTimeout default, as the missing-file test shows, so both lines are removed and
  // only the comment is left.
  ASSERT_EQ(Rewrite([](PkiConfig& c) { c.ldapTimeout = 10; }), 1u);
  EXPECT_EQ(Slurp(file_), "# c\r\n");
  // With no line left, reading back gives the default again.
  EXPECT_EQ(ReadFolder(folder_.c_str()).config->ldapTimeout, 10u);
}

TEST_F(ConfigFileTest, ChangedValueReplacesOnlyTheFirstLineOfItsKey) {
  Put(file_, "LdapTimeout = 20\r\nLdapTimeout = 30\r\n");
  // Only the first line changes; the read-back 40 shows that the first line of a key is the one
  // the reader uses.
  ASSERT_EQ(Rewrite([](PkiConfig& c) { c.ldapTimeout = 40; }), 1u);
  EXPECT_EQ(Slurp(file_), "LdapTimeout = 40\r\nLdapTimeout = 30\r\n");
  EXPECT_EQ(ReadFolder(folder_.c_str()).config->ldapTimeout, 40u);
}

// The list values are parsed and compared with the record; equal lists keep their empty items,
// trailing comma and spacing as written.
TEST_F(ConfigFileTest, EqualListItemsLeaveTheLineAlone) {
  Put(file_, "LdapURLs = ldap://a , , ldap://b,\r\nPKCS11Providers=1;/m.so;;0 # token\r\n");
  ASSERT_EQ(Rewrite([](PkiConfig&) {}), 1u);
  EXPECT_EQ(Slurp(file_), "LdapURLs = ldap://a , , ldap://b,\r\nPKCS11Providers=1;/m.so;;0 # token\r\n");
  // One changed slot id rewrites the whole line in the writer's form, and its trailing comment
  // goes with it.
  ASSERT_EQ(Rewrite([](PkiConfig& c) { c.pkcs11Providers[0].slotId = 2; }), 1u);
  EXPECT_EQ(Slurp(file_), "LdapURLs = ldap://a , , ldap://b,\r\nPKCS11Providers = 1;/m.so;;2\r\n");
}

// Compares the two records through their string form instead of field by field; both strings are
// released with PKI_FreeConfigString.
TEST_F(ConfigFileTest, WrittenFileReadsBackTheRecord) {
  Read source = ReadText(
      "LdapURLs = ldap://a,ldap://b\nLdapTimeout = 25\nPKCS11Providers = 1;/m.so;e;4\n"
      "OCSPResponders = 1;http://o.example\nOCSPErrSec = -3\nValidateTrustAnchors = 1\n");
  ASSERT_EQ(PKI_WriteConfig(source.config.get(), folder_.c_str()), 1u);
  Read back = ReadFolder(folder_.c_str());
  ASSERT_EQ(back.status, 1u);
  char* a = nullptr;
  char* b = nullptr;
  ASSERT_EQ(PKI_WriteConfigString(source.config.get(), &a), 1u);
  ASSERT_EQ(PKI_WriteConfigString(back.config.get(), &b), 1u);
  EXPECT_STREQ(a, b);
  PKI_FreeConfigString(a);
  PKI_FreeConfigString(b);
}

TEST_F(ConfigFileTest, CreatesMissingFoldersWithTheirParents) {
  const fs::path deep = root_ / "a" / "b" / "c";
  Read r = ReadText("AllowMD5 = 1\n");
  // None of a, b or c exists yet; the writer creates the whole chain before writing the file.
  ASSERT_EQ(PKI_WriteConfig(r.config.get(), deep.c_str()), 1u);
  EXPECT_EQ(Slurp(deep / "pki_config"), "AllowMD5 = 1\r\n");
}

TEST_F(ConfigFileTest, SuccessfulWriteLeavesNoTemporaryFile) {
  Put(file_, "AllowMD5 = 1\r\n");
  ASSERT_EQ(Rewrite([](PkiConfig& c) { c.allowMd2 = 1; }), 1u);
  // The lock file stays beside the config after a successful write; nothing else does.
  EXPECT_EQ(Names(folder_), std::vector<std::string>({"pki_config", "pki_config.lock"}));
}

TEST_F(ConfigFileTest, KeepsThePermissionsOfTheOldFile) {
  Put(file_, "AllowMD5 = 1\r\n");
  // Mode 0640, which the rewritten file must still have.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ(Rewrite([](PkiConfig& c) { c.allowMd2 = 1; }), 1u);
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ConfigFileTest, NewFileGetsThePermissionsOfTheUmask) {
  // With umask 027 the group loses write and others lose everything; the expected mode, 0640,
  // leaves the owner read and write and the group read.
  const mode_t old = umask(027);
  Read r = ReadText("AllowMD5 = 1\n");
  const uint32_t status = PKI_WriteConfig(r.config.get(), folder_.c_str());
  // Restored before any assertion, so a failing check cannot leave the test process with the
  // changed umask.
  umask(old);
  ASSERT_EQ(status, 1u);
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(ConfigFileTest, SymbolicLinkIsWrittenThrough) {
  const fs::path real = root_ / "real";
  fs::create_directory(real);
  Put(real / "pki_config", "# shared\r\n");
  fs::create_symlink(real / "pki_config", file_);
  ASSERT_EQ(Rewrite([](PkiConfig& c) { c.allowMd5 = 1; }), 1u);
  // The link itself is kept; only the file it points to gets the new text.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(Slurp(real / "pki_config"), "# shared\r\nAllowMD5 = 1\r\n");
}

TEST_F(ConfigFileTest, ReadReportsTheFirstBadLineOfTheFile) {
  Put(file_, "\n\n# c\r\nLdapTimeout = # none\r\nAllowMD5 = 1\r\n");
  Read r = ReadFolder(folder_.c_str());
  // Status 8 comes with a record all the same: the reader goes on past the bad line, reads
  // AllowMD5 from the next one, and leaves LdapTimeout at its default of 10.
  EXPECT_EQ(r.status, 8u);
  EXPECT_EQ(r.line, 2u);
  EXPECT_EQ(r.column, 15u);
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->allowMd5, 1u);
  EXPECT_EQ(r.config->ldapTimeout, 10u);
}

// A missing file is the defaults; one that cannot be read is an error (28),
// with the defaults in the record for a caller that goes on regardless.
TEST_F(ConfigFileTest, MissingFileGivesDefaultsUnreadableOneAnError) {
  // No pki_config at all is not an error: status 1 and the defaults.
  Read missing = ReadFolder(folder_.c_str());
  EXPECT_EQ(missing.status, 1u);
  ASSERT_TRUE(missing.config);
  EXPECT_EQ(missing.config->ldapTimeout, 10u);

  fs::create_directory(file_);  // a folder where the file should be
  Read folder = ReadFolder(folder_.c_str());
  EXPECT_EQ(folder.status, 28u);
  ASSERT_TRUE(folder.config);
  // 3900 is the OCSPErrSec default that the show tests also print.
  EXPECT_EQ(folder.config->ocspErrSec, 3900);
  // Whatever the record, the writer cannot keep what it could not read.
  Read change = ReadText("AllowMD5 = 1\n");
  // The writer fails with 7 and leaves the folder that stands in the file's place.
  EXPECT_EQ(PKI_WriteConfig(change.config.get(), folder_.c_str()), 7u);
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(ConfigFileTest, RefusedRecordLeavesTheFileAlone) {
  Put(file_, "AllowMD5 = 1\r\n");
  // A null record is refused with 34 before anything on disk is touched.
  EXPECT_EQ(PKI_WriteConfig(nullptr, folder_.c_str()), 34u);
  Read r = ReadText("");
  // The URL holds a line break, so written out it would turn into a second line, "DisableCache =
  // 1"; the writer refuses the whole record with 34 instead.
  char* url = const_cast<char*>("ldap://a\nDisableCache = 1");
  PkiConfig config = *r.config;  // numbers only; no arrays owned
  config.ldapUrls = &url;
  config.ldapUrlCount = 1;
  EXPECT_EQ(PKI_WriteConfig(&config, folder_.c_str()), 34u);
  EXPECT_EQ(Slurp(file_), "AllowMD5 = 1\r\n");
}

// --- failures that must lose nothing ------------------------------------------

TEST_F(ConfigFileTest, ReadOnlyFolderGivesSevenAndKeepsTheOldFile) {
  // Folder and file are both made read-only before the writer runs in the unprivileged child.
  const std::string old = "# precious\r\nAllowMD5 = 1\r\n";
  Put(file_, old);
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string folder = folder_.string();
  const int status = test::RunUnprivileged([&] {
    Read r = ReadFolder(folder.c_str());
    // 100 tells a failed read apart from any status the writer returns.
    if (!r.config || r.config->allowMd5 != 1) return 100;
    r.config->disableCache = 1;
    return static_cast<int>(PKI_WriteConfig(r.config.get(), folder.c_str()));
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(Slurp(file_), old);
  // No lock or temporary file appears in the read-only folder.
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"pki_config"});
}

TEST_F(ConfigFileTest, FolderThatCannotBeCreatedGivesSeven) {
  // root_ loses write permission, so "new" cannot be created beneath it.
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  const std::string folder = (root_ / "new" / "deeper").string();
  const int status = test::RunUnprivileged([&] {
    Read r = ReadText("AllowMD5 = 1\n");
    return static_cast<int>(PKI_WriteConfig(r.config.get(), folder.c_str()));
  });
  EXPECT_EQ(status, 7);
  // The failed write leaves no part of the chain behind.
  EXPECT_FALSE(fs::exists(root_ / "new"));
}

TEST_F(ConfigFileTest, ReadOnlyFileInWritableFolderIsNotReplaced) {
  const std::string old = "AllowMD5 = 1\r\n";
  Put(file_, old);
  fs::permissions(folder_, fs::perms::all);
  // The folder is writable, so the writer could create files beside the file, yet the read-only
  // file must not be replaced.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string folder = folder_.string();
  const int status = test::RunUnprivileged([&] {
    Read r = ReadText("AllowMD2 = 1\n");
    return static_cast<int>(PKI_WriteConfig(r.config.get(), folder.c_str()));
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(Slurp(file_), old);
}

TEST_F(ConfigFileTest, FileThatCannotBeReadIsNotOverwritten) {
  const std::string old = "# not readable for the writer\r\nAllowMD5 = 1\r\n";
  Put(file_, old);
  fs::permissions(folder_, fs::perms::all);
  // Write-only for everyone: the writer cannot read the old lines, so it cannot keep them, and
  // must not write over them.
  fs::permissions(file_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
  const std::string folder = folder_.string();
  const int status = test::RunUnprivileged([&] {
    Read r = ReadText("AllowMD2 = 1\n");
    return static_cast<int>(PKI_WriteConfig(r.config.get(), folder.c_str()));
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(Slurp(file_), old);
}

TEST_F(ConfigFileTest, WriteCutShortKeepsTheOldFile) {
  // The file-size limit makes the write of the new text fail half way, as a
  // full disk would.
  std::string old = "# old\r\n";
  // Seven bytes, which fit under the 16-byte limit set below, unlike the new text.
  Put(file_, old);
  fs::permissions(folder_, fs::perms::all);
  const std::string folder = folder_.string();
  const int status = test::RunUnprivileged([&] {
    // The signal is ignored so that a write past the limit fails with an error instead of killing
    // the child.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 16;
    // 101 tells a failed setrlimit apart from the writer's statuses.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
    Read r = ReadText("LdapURLs = ldap://a-long-enough-name.example,ldap://another.example\n");
    return static_cast<int>(PKI_WriteConfig(r.config.get(), folder.c_str()));
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(Slurp(file_), old);
  // The partly written new text is gone; only the old file and the lock remain.
  EXPECT_EQ(Names(folder_), std::vector<std::string>({"pki_config", "pki_config.lock"}));
}

TEST_F(ConfigFileTest, ParallelWritersLeaveOneWholeFile) {
  // Writers are not serialised: the last one wins, but the file is always
  // one writer's complete text.
  Put(file_, "# shared\r\n");
  std::vector<std::thread> writers;
  for (uint32_t id = 1; id <= 4; ++id) {
    // Each thread writes its own pair, LdapTimeout 100 + id and the URL of writer id, 25 times.
    writers.emplace_back([this, id] {
      for (int round = 0; round < 25; ++round) {
        Read r = ReadText("LdapTimeout = " + std::to_string(100 + id) + "\nLdapURLs = ldap://writer" +
                          std::to_string(id) + ".example\n");
        EXPECT_EQ(PKI_WriteConfig(r.config.get(), folder_.c_str()), 1u);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  Read r = ReadFolder(folder_.c_str());
  ASSERT_EQ(r.status, 1u);
  ASSERT_EQ(r.config->ldapUrlCount, 1u);
  // The timeout names the writer whose text won: 103, for example, gives id 3, and the file must
  // then hold writer3's URL and that timeout, and no line of any other writer.
  const std::string id = std::to_string(r.config->ldapTimeout - 100);
  // The URL line comes before the timeout line, and "# shared" survives every rewrite.
  EXPECT_EQ(Slurp(file_), "# shared\r\nLdapURLs = ldap://writer" + id + ".example\r\nLdapTimeout = " +
                              std::to_string(r.config->ldapTimeout) + "\r\n");
  EXPECT_EQ(Names(folder_), std::vector<std::string>({"pki_config", "pki_config.lock"}));
}

// --- the user's folder --------------------------------------------------------

class ScopedEnv {
 public:
  // Remembers the variable's current value, then sets it or, for a null value, unsets it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts the environment back: the old value if there was one, otherwise no variable at all.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was not set before, so the destructor unsets it instead of setting an
  // empty value.
  std::optional<std::string> old_;
};

TEST_F(ConfigFileTest, NullOrEmptyFolderUsesTheUsersConfigurationFolder) {
  // Points the user's configuration folder into the test's root, so neither the writer nor the
  // reader touches the real one.
  ScopedEnv config("XDG_CONFIG_HOME", (root_ / "xdg").c_str());
  Read r = ReadText("LdapTimeout = 33\n");
  // A null folder makes the writer use the user's configuration folder, and the file lands in a
  // subfolder of XDG_CONFIG_HOME.
  ASSERT_EQ(PKI_WriteConfig(r.config.get(), nullptr), 1u);
  EXPECT_EQ(Slurp(root_ / "xdg" / "nvx-pki" / "pki_config"), "LdapTimeout = 33\r\n");
  // Both null and the empty string make the reader look in that same folder.
  EXPECT_EQ(ReadFolder(nullptr).config->ldapTimeout, 33u);
  EXPECT_EQ(ReadFolder("").config->ldapTimeout, 33u);
}

}  // namespace
}  // namespace pki::config
