// pki_config as it is found on disk: a file others could have written is not
// trusted, one that cannot be read is an error (never the defaults), values
// outside their range read as the default with a log line, and a file that
// root replaces in another user's folder stays that user's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pki/config/config_api.h"
#include "pki/config/engine_settings.h"
#include "pki/config/settings.h"
#include "pki/ipki.h"
#include "pki/pki.h"
#include "pki/stores/store_file.h"
#include "pki/user_certificates.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

using pki::test::kNobodyId;
using pki::test::ReadFile;
using pki::test::RunUnprivileged;
using pki::test::WriteFile;

// The SoftHSM module named in the test files. Its path is looked for in the process's memory map
// to tell whether it was loaded.
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

struct Read {
  uint32_t status = 0;
  pki::config::ConfigPtr config;
  std::vector<std::string> notes;
};

// ReadConfigNoting is given either a folder with a null text, or a null folder with a text. Its
// notes are collected into the vector so the tests can compare them exactly.
Read ReadFolder(const std::string& folder) {
  Read r;
  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  r.status = pki::config::ReadConfigNoting(&raw, folder.c_str(), nullptr, &line, &column, r.notes);
  r.config.reset(raw);
  return r;
}

Read ReadText(const std::string& text) {
  Read r;
  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  r.status = pki::config::ReadConfigNoting(&raw, nullptr, text.c_str(), &line, &column, r.notes);
  r.config.reset(raw);
  return r;
}

// A module counts as loaded when its path appears anywhere in /proc/self/maps.
bool ModuleLoaded(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(path) != std::string::npos;
}

struct Session {
  uint32_t status = 0;
  std::vector<std::string> lines;
};

// A session of a fresh instance over `folder`, with its log.
Session OpenSession(const std::string& folder) {
  // The capture outlives the instance, and its lines are taken before the instance is deleted, so
  // every log line of the session is kept.
  pki::test::LogCapture log;
  Session s;
  IPKI* pki = PKI_newPKI(nullptr);
  // Status 0 stands for an instance that could not be created.
  if (pki == nullptr) return s;
  pki->SetLogCallback(&pki::test::LogCapture::Callback, log.Context());
  PkiSessionParams params{};
  params.isTls = 1;
  params.settingsFolder = folder.c_str();
  s.status = pki->CreateSession(&params);
  s.lines = log.Lines();
  PKI_deletePKI(pki);
  return s;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    // A line matches either on its own or with the "PKI: " prefix in front.
    if (l == line || l == "PKI: " + line) return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// --- ranges --------------------------------------------------------------------

struct RangeCase {
  const char* line;
  const char* key;
  int64_t expected;  // as the record or the engine settings hold it
  const char* note;  // "" when the value is in range
};

// Engine-only keys are looked up in the engine settings. An unknown key gives -12345, so a
// mistyped key fails the comparison.
int64_t ValueOf(const PkiConfig& c, const pki::config::EngineSettings& e, const std::string& key) {
  if (key == "LdapTimeout") return c.ldapTimeout;
  if (key == "PKCS11DisconnectDelay") return c.pkcs11DisconnectDelay;
  if (key == "OCSPMaxAge") return c.ocspMaxAge;
  if (key == "OCSPErrSec") return c.ocspErrSec;
  if (key == "AllowMD5") return c.allowMd5;
  if (key == "DownloadTimeBudget") return e.downloadTimeBudget;
  if (key == "CrlMaxAgeWithoutNextUpdate") return e.crlMaxAgeWithoutNextUpdate;
  return -12345;
}

class ConfigRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ConfigRangeTest, OutOfRangeReadsAsTheDefaultWithOneNote) {
  const RangeCase& c = GetParam();
  const std::string text = std::string(c.line) + "\n";
  Read r = ReadText(text);
  ASSERT_EQ(r.status, 1u);
  // DownloadTimeBudget and CrlMaxAgeWithoutNextUpdate are engine settings, so the same text is
  // also read through ReadEngineSettings. The notes that are checked come from ReadConfigNoting
  // alone.
  const pki::config::EngineSettings engine = pki::config::ReadEngineSettings(nullptr, text.c_str());
  EXPECT_EQ(ValueOf(*r.config, engine, c.key), c.expected) << c.line;
  if (*c.note == '\0') {
    EXPECT_TRUE(r.notes.empty()) << Joined(r.notes);
  } else {
    // An out-of-range value gives exactly one note, naming the key, the value read, the allowed
    // range and the default used.
    EXPECT_EQ(r.notes, std::vector<std::string>{c.note});
  }
}

// For example, LdapTimeout allows 0 to 3600 with both ends included, so -5, 3601 and 4294967295
// fall back to 10 with a note. OCSPMaxAge, OCSPErrSec and AllowMD5 take these values without a
// note. A text that is no number, such as "soon", reads as 0 with no note.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigRangeTest,
    ::testing::Values(
        RangeCase{"LdapTimeout = -5", "LdapTimeout", 10,
                  "Configuration: LdapTimeout = -5 is out of range (from 0 to 3600); the default 10 is used"},
        RangeCase{"LdapTimeout = 3601", "LdapTimeout", 10,
                  "Configuration: LdapTimeout = 3601 is out of range (from 0 to 3600); the default 10 is used"},
        RangeCase{"LdapTimeout = 4294967295", "LdapTimeout", 10,
                  "Configuration: LdapTimeout = 4294967295 is out of range (from 0 to 3600); the default 10 is "
                  "used"},
        RangeCase{"LdapTimeout = 3600", "LdapTimeout", 3600, ""},
        RangeCase{"LdapTimeout = 0", "LdapTimeout", 0, ""},
        RangeCase{"PKCS11DisconnectDelay = 86400", "PKCS11DisconnectDelay", 0,
                  "Configuration: PKCS11DisconnectDelay = 86400 is out of range (from 0 to 3600); the default 0 "
                  "is used"},
        RangeCase{"OCSPMaxAge = -2", "OCSPMaxAge", -2, ""},  // any negative age: no limit
        RangeCase{"OCSPMaxAge = -1", "OCSPMaxAge", -1, ""},
        RangeCase{"OCSPErrSec = -7", "OCSPErrSec", -7, ""},
        RangeCase{"AllowMD5 = 4294967295", "AllowMD5", 4294967295, ""},
        RangeCase{"DownloadTimeBudget = -1", "DownloadTimeBudget", 60,
                  "Configuration: DownloadTimeBudget = -1 is out of range (from 0 to 3600); the default 60 is "
                  "used"},
        // An age the engine caps itself keeps any number.
        RangeCase{"CrlMaxAgeWithoutNextUpdate = 3000000000", "CrlMaxAgeWithoutNextUpdate", 3000000000, ""},
        // No number at all stays 0, as it always read.
        RangeCase{"LdapTimeout = soon", "LdapTimeout", 0, ""}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return "Case" + std::to_string(info.index); });

// An out-of-range value is refused with 34 before any file is created. The in-range value 3600
// creates the file with one line ending in "\r\n".
TEST(ConfigRangeTest, WriteConfigSettingRefusesAValueOutOfRange) {
  pki::test::TempDir dir;
  EXPECT_EQ(PKI_WriteConfigSetting(dir.Path().c_str(), "DownloadTimeBudget", "-5"), 34u);
  EXPECT_EQ(PKI_WriteConfigSetting(dir.Path().c_str(), "DownloadTimeBudget", "3601"), 34u);
  EXPECT_FALSE(fs::exists(dir.File("pki_config")));
  EXPECT_EQ(PKI_WriteConfigSetting(dir.Path().c_str(), "DownloadTimeBudget", "3600"), 1u);
  EXPECT_EQ(ReadFile(dir.File("pki_config")), "DownloadTimeBudget = 3600\r\n");
}

TEST(ConfigRangeTest, SessionLogsTheDefaultItUsesInstead) {
  pki::test::TempDir dir;
  WriteFile(dir.File("pki_config"), "LdapTimeout = -5\r\n");
  // The session reads the file itself. It keeps status 1, uses the default, and logs the note
  // behind the PKI_CreateSession prefix.
  const Session s = OpenSession(dir.Path());
  EXPECT_EQ(s.status, 1u) << Joined(s.lines);
  EXPECT_TRUE(Has(s.lines, "PKI_CreateSession: Configuration: LdapTimeout = -5 is out of range (from 0 to 3600); "
                           "the default 10 is used"))
      << Joined(s.lines);
  EXPECT_TRUE(Has(s.lines, "LDAP Timeout: 10 seconds")) << Joined(s.lines);
}

// --- files that are not read ---------------------------------------------------

struct FileCase {
  const char* name;
  // Puts pki_config (or what stands in its place) into the folder.
  std::function<void(const std::string& file)> make;
  bool asNobody;       // read by "nobody" (when the test runs as root)
  uint32_t status;     // of PKI_ReadConfig
  const char* reason;  // the end of the note, "" for none
};

class ConfigFileTrustTest : public ::testing::TestWithParam<FileCase> {};

// The trust checks look for both settings in the record to tell whether the file's contents were
// used.
void Plain(const std::string& file, mode_t mode) {
  WriteFile(file, "PKCS11Providers = 1;/usr/lib/softhsm/libsofthsm2.so;e;0\r\nAllowMD5 = 1\r\n");
  ::chmod(file.c_str(), mode);
}

TEST_P(ConfigFileTrustTest, FileIsReadOnlyWhenItMayBeTrusted) {
  const FileCase& c = GetParam();
  // These cases need root, either to read as another user or to give the file to another owner.
  if ((c.asNobody || std::string(c.name) == "another user's") && geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as or own files as another user";
  }
  pki::test::TempDir dir;
  ::chmod(dir.Path().c_str(), 01777);
  const std::string file = dir.File("pki_config");
  c.make(file);
  // The expected note quotes the file's full path.
  const std::string note = *c.reason == '\0' ? "" : "Configuration file \"" + file + "\" " + c.reason;
  // The check returns a distinct code for each kind of failure, so a failure inside
  // RunUnprivileged still shows which check broke: 10 for status or missing record, 11 for whether
  // the settings were used, 12 for the notes.
  auto check = [&]() -> int {
    Read r = ReadFolder(dir.Path());
    if (r.status != c.status || !r.config) return 10;
    const bool settingsUsed = r.config->allowMd5 == 1 && r.config->pkcs11ProviderCount == 1;
    // The settings must be used exactly when the read succeeds and the file exists; a missing file
    // gives status 1 with only defaults.
    if (settingsUsed != (c.status == 1 && fs::exists(file))) return 11;
    if (note.empty() ? !r.notes.empty() : r.notes != std::vector<std::string>{note}) return 12;
    return 0;
  };
  if (c.asNobody) {
    EXPECT_EQ(RunUnprivileged(check), 0) << c.name;
  } else {
    EXPECT_EQ(check(), 0) << c.name;
  }
}

// A file of mode 0644 is accepted whether its owner reads it or nobody reads root's. Modes 0666
// and 0660 are refused as writable by others. Root reading nobody's file is refused, user 65534
// against 0. Nobody reading root's 0600 file is denied, and a FIFO, a link to a device or a folder
// is not a regular file. The file of 1048577 bytes is one past the limit, and a missing file gives
// defaults with status 1.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigFileTrustTest,
    ::testing::Values(
        FileCase{"own 0644", [](const std::string& f) { Plain(f, 0644); }, false, 1, ""},
        FileCase{"root's, read by another user", [](const std::string& f) { Plain(f, 0644); }, true, 1, ""},
        FileCase{"world-writable", [](const std::string& f) { Plain(f, 0666); }, false, 28,
                 "refused: it is writable by all users (mode 0666)"},
        FileCase{"group-writable", [](const std::string& f) { Plain(f, 0660); }, false, 28,
                 "refused: it is writable by its group (mode 0660)"},
        FileCase{"another user's",
                 [](const std::string& f) {
                   Plain(f, 0644);
                   if (::chown(f.c_str(), kNobodyId, kNobodyId) != 0) std::abort();
                 },
                 false, 28, "refused: it is owned by user 65534, not by this user (0) or root"},
        FileCase{"no access", [](const std::string& f) { Plain(f, 0600); }, true, 28,
                 "cannot be read: Permission denied"},
        FileCase{"a FIFO", [](const std::string& f) { ::mkfifo(f.c_str(), 0644); }, false, 28,
                 "cannot be read: it is not a regular file"},
        FileCase{"a link to /dev/zero", [](const std::string& f) { fs::create_symlink("/dev/zero", f); }, false, 28,
                 "cannot be read: it is not a regular file"},
        FileCase{"a folder", [](const std::string& f) { fs::create_directory(f); }, false, 28,
                 "cannot be read: it is not a regular file"},
        FileCase{"larger than a configuration",
                 [](const std::string& f) {
                   WriteFile(f, std::string(1024 * 1024 + 1, '#'));
                   ::chmod(f.c_str(), 0644);
                 },
                 false, 28, "cannot be read: it is larger than 1048576 bytes"},
        FileCase{"missing", [](const std::string&) {}, false, 1, ""}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return "Case" + std::to_string(info.index); });

// Others who may write the folder may swap the user's file for theirs or
// for a link to any file of the user's: the file is refused with the
// folder named. A sticky folder (as /tmp) lets nobody rename another's file.
TEST(ConfigFileTrustTest, FileInAFolderOthersCanWriteIsRefused) {
  for (const mode_t mode : {mode_t{0777}, mode_t{0770}, mode_t{01777}, mode_t{0755}}) {
    pki::test::TempDir dir;
    ::chmod(dir.Path().c_str(), mode);
    const std::string file = dir.File("pki_config");
    Plain(file, 0644);
    const Read r = ReadFolder(dir.Path());
    ASSERT_TRUE(r.config) << std::oct << mode;
    // A folder is refused when its group or others may write it (mask 022) and the sticky bit
    // (01000) is clear. So 0777 and 0770 are refused, while 01777 and 0755 are accepted.
    const bool refused = (mode & 022) != 0 && (mode & 01000) == 0;
    char octal[16];
    // The mode is printed as four octal digits, for example "0770", as the note shows it.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(r.status, refused ? 28u : 1u) << octal;
    EXPECT_EQ(r.config->allowMd5 == 1, !refused) << octal;
    const std::vector<std::string> notes =
        refused ? std::vector<std::string>{"Configuration file \"" + file + "\" refused: its folder \"" + dir.Path() +
                                           "\" is writable by group or others (mode " + octal + ")"}
                : std::vector<std::string>{};
    EXPECT_EQ(r.notes, notes) << octal;
  }
}

// A module named by a file that anybody could have written must not be
// loaded: the session fails with the reason in its log. The same file kept
// by its owner alone loads the module.
TEST(ConfigFileTrustTest, WorldWritableFileLoadsNoModule) {
  if (!fs::exists(kSoftHsm)) GTEST_SKIP() << "no SoftHSM module";
  for (const mode_t mode : {mode_t{0666}, mode_t{0644}}) {
    pki::test::TempDir dir;
    ::chmod(dir.Path().c_str(), 01777);
    const std::string file = dir.File("pki_config");
    Plain(file, mode);
    // Runs as another user and returns 20 to 26 for the step that failed. The module must not be
    // loaded beforehand. A 0644 file must give one provider. A 0666 file must give none, load
    // nothing even once a session is opened, and the session must fail with 28 and log the reason.
    const int result = RunUnprivileged([&]() -> int {
      if (ModuleLoaded(kSoftHsm)) return 20;
      PkiStoreManager* manager = PKI_InitializeStoreManager(dir.Path().c_str(), nullptr);
      if (manager == nullptr) return 21;
      const uint32_t providers = manager->GetPkcs11ProviderCount();
      if (mode == 0644) return providers == 1 ? 0 : 22;
      if (providers != 0 || ModuleLoaded(kSoftHsm)) return 23;
      const Session s = OpenSession(dir.Path());
      if (ModuleLoaded(kSoftHsm)) return 24;
      if (s.status != 28) return 25;
      const bool logged = Has(s.lines, "PKI_CreateSession: Configuration file \"" + file +
                                           "\" refused: it is writable by all users (mode 0666)");
      return logged ? 0 : 26;
    });
    EXPECT_EQ(result, 0) << std::oct << mode;
  }
}

// --- files root replaces in a user's folder -------------------------------------

struct Owned {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Owned OwnerOf(const std::string& path) {
  struct stat st {};
  // The lstat reports the link itself, not its target. On failure every field is all ones, which
  // no expected owner matches.
  if (::lstat(path.c_str(), &st) != 0) return {~0u, ~0u, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class ConfigOwnershipTest : public ::testing::Test {
 protected:
  // The parent folder gets 0755 so that nobody can reach the user folder, which nobody owns with
  // mode 0700.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to write another user's folder";
    ::chmod(dir_.Path().c_str(), 0755);
    folder_ = dir_.File("user");
    fs::create_directory(folder_);
    ASSERT_EQ(::chown(folder_.c_str(), kNobodyId, kNobodyId), 0);
    ::chmod(folder_.c_str(), 0700);
  }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  // Puts a file in the user folder as if the user had written it: owned by nobody, with the given
  // mode.
  void PutAsUser(const std::string& name, const std::string& text, mode_t mode) {
    WriteFile(File(name), text);
    ASSERT_EQ(::chown(File(name).c_str(), kNobodyId, kNobodyId), 0);
    ASSERT_EQ(::chmod(File(name).c_str(), mode), 0);
  }

  pki::test::TempDir dir_;
  std::string folder_;
};

TEST_F(ConfigOwnershipTest, ReplacedAndNewFilesStayTheUsers) {
  PutAsUser("pki_config", "# mine\r\n", 0640);
  PutAsUser("trust_store.p12", "old store", 0644);
  const unsigned char store[] = "new store";

  // Root changes the existing files and creates new ones.
  EXPECT_EQ(PKI_WriteConfigSetting(folder_.c_str(), "DownloadTimeBudget", "30"), 1u);
  EXPECT_TRUE(pki::stores::WriteFileAtomically(File("trust_store.p12"), store, sizeof(store) - 1));
  EXPECT_TRUE(pki::stores::WriteFileAtomically(File("identity_store.p12"), store, sizeof(store) - 1));
  const std::string sub = File("sub");
  fs::create_directory(sub);
  ASSERT_EQ(::chown(sub.c_str(), kNobodyId, kNobodyId), 0);
  EXPECT_EQ(PKI_WriteConfigSetting(sub.c_str(), "DownloadTimeBudget", "30"), 1u);

  // Files that already existed keep their modes, 0640 and 0644. A new store is created with 0600,
  // and a new pki_config gets 0666 with the umask's bits removed.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {File("pki_config"), 0640},
           {File("trust_store.p12"), 0644},
           {File("identity_store.p12"), 0600},
           {sub + "/pki_config", 0666 & ~[] {
              // The umask can only be read by setting it, so it is set to 0 and then restored
              // right away.
              const mode_t mask = ::umask(0);
              ::umask(mask);
              return mask;
            }()}}) {
    const Owned owned = OwnerOf(path);
    EXPECT_EQ(owned.uid, kNobodyId) << path;
    EXPECT_EQ(owned.gid, kNobodyId) << path;
    EXPECT_EQ(owned.mode, mode) << path;
  }
  // The file's own text stays first, and the new setting is added after it with "\r\n".
  EXPECT_EQ(ReadFile(File("pki_config")), "# mine\r\nDownloadTimeBudget = 30\r\n");

  // The user still reads and writes them, the lock root created included.
  const std::string folder = folder_;
  // As the user: returns 30 if the read fails, and otherwise the write's status, which must be 1.
  EXPECT_EQ(RunUnprivileged([&] {
              Read r = ReadFolder(folder);
              if (r.status != 1) return 30;
              return static_cast<int>(PKI_WriteConfigSetting(folder.c_str(), "DownloadTimeBudget", "40"));
            }),
            1);
  EXPECT_EQ(ReadFile(File("pki_config")), "# mine\r\nDownloadTimeBudget = 40\r\n");
}

// --- links ----------------------------------------------------------------------

TEST(ConfigLinkTest, StoreFileWrittenThroughALinkKeepsTheLink) {
  pki::test::TempDir dir;
  fs::create_directory(dir.File("real"));
  WriteFile(dir.File("real/trust_store.p12"), "old");
  ::chmod(dir.File("real/trust_store.p12").c_str(), 0640);
  fs::create_symlink(dir.File("real/trust_store.p12"), dir.File("trust_store.p12"));
  const unsigned char data[] = "new";
  // The size 3 leaves out the terminating null of the literal.
  ASSERT_TRUE(pki::stores::WriteFileAtomically(dir.File("trust_store.p12"), data, 3));
  EXPECT_TRUE(fs::is_symlink(dir.File("trust_store.p12")));
  EXPECT_EQ(ReadFile(dir.File("real/trust_store.p12")), "new");
  // The write goes through the link into its target: the link stays a link, and the target keeps
  // its mode 0640.
  EXPECT_EQ(OwnerOf(dir.File("real/trust_store.p12")).mode, 0640u);
}

}  // namespace
