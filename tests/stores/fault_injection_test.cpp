// Faults injected into the writers of the settings folder: a full disk, a
// writer killed while it holds the lock, damaged files, planted links,
// FIFOs and folders in the place of the lock files, loose folders and many
// writers at once. pkitool runs as the built binary; each row checks that
// nothing stored is lost, replaced or handed to another user.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pki/config/config_file.h"
#include "pki/stores/store_lock.h"
#include "tests/support/pki_builder.h"
#include "tests/support/process.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using pki::test::ProcessResult;
using pki::test::ReadFile;
using pki_test::CertSpec;
using pki_test::PkiBuilder;
using pki_test::TestCert;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The label pkitool gives an own-store identity.
std::string Label(const X509* cert, const std::string& simpleName) {
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key)), digest);
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest, sizeof(digest));
  return "CorvaneCert:" + simpleName + "#SHA1_HASH:" + reinterpret_cast<char*>(base64);
}

// Owner, mode and bytes of a file, to tell whether anything touched it.
struct FileState {
  bool exists = false;
  uid_t owner = 0;
  mode_t mode = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
  FileState state;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return state;
  state.exists = true;
  state.owner = info.st_uid;
  state.mode = info.st_mode;
  if (S_ISREG(info.st_mode)) state.bytes = ReadFile(path);
  return state;
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(settings_.c_str(), 0700), 0); }

  std::string Tool() const { return pki::test::BinaryDir() + "/pkitool"; }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", dir_.File("home")},
            {"XDG_CONFIG_HOME", dir_.File("home/.config")},
            {"XDG_STATE_HOME", dir_.File("home/.state")},
            {"TMPDIR", dir_.Path()}};
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), Tool());
    return pki::test::RunProcess(args, Env());
  }

  // Runs pkitool as if the disk were full: no file may grow beyond zero
  // bytes, and the signal that would end the process is ignored, so each
  // write fails as it does on a full file system.
  ProcessResult RunOnFullDisk(std::vector<std::string> args) {
    args.insert(args.begin(), {"bash", "-c", "ulimit -f 0 && trap '' XFSZ && exec \"$@\"", "full-disk", Tool()});
    return pki::test::RunProcess(args, Env());
  }

  std::string Write(const std::string& name, const std::string& content) {
    pki::test::WriteFile(dir_.File(name), content);
    return dir_.File(name);
  }

  std::string ConfigFile() const { return settings_ + "/pki_config"; }
  std::string IdentityStore() const { return settings_ + "/identity_store.p12"; }
  std::string TrustStore() const { return settings_ + "/trust_store.p12"; }

  TestCert Leaf(const std::string& cn) {
    if (!root_.x509()) root_ = pki_.Root(CertSpec::Ca("/O=Example/CN=Example Root"));
    return pki_.Issue(root_, CertSpec::Leaf("/O=Example/CN=" + cn));
  }
  TestCert Root(const std::string& cn) { return pki_.Root(CertSpec::Ca("/O=Example/CN=" + cn)); }

  // A configuration, a trust store and an identity store with one entry each.
  void FillFolder() {
    pki::test::WriteFile(ConfigFile(), "AllowMD5 = 1\r\nLdapTimeout = 20\r\n");
    chmod(ConfigFile().c_str(), 0600);
    alice_ = Leaf("Alice");
    ASSERT_EQ(Run({"identities", "import", Write("alice.pem", alice_.ToPem() + alice_.KeyPem()),
                   "--key-password-file", Write("alice.pw", "alice-pass\n"), "--settings", settings_})
                  .exitCode,
              0);
    ASSERT_EQ(Run({"trust", "add", Write("root.pem", root_.ToPem()), "--settings", settings_}).exitCode, 0);
  }

  // The writing commands, each with the file it changes.
  struct Writer {
    const char* name;
    std::vector<std::string> args;
    std::string file;
    std::string lockName;  // the lock file it takes, in the settings folder
  };
  std::vector<Writer> Writers() {
    const TestCert bob = Leaf("Bob");
    return {
        {"config set", {"config", "set", "OCSPNonce", "0", "--settings", settings_}, ConfigFile(), "pki_config.lock"},
        {"trust add",
         {"trust", "add", Write("other-root.pem", Root("Other Root").ToPem()), "--settings", settings_},
         TrustStore(),
         "trust_store.p12.lock"},
        {"identities import",
         {"identities", "import", Write("bob.pem", bob.ToPem() + bob.KeyPem()), "--settings", settings_},
         IdentityStore(),
         "identity_store.p12.lock"},
    };
  }

  // The filled settings folder becomes nobody's; root runs the tool.
  void GiveFolderToNobody() {
    FillFolder();
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    ASSERT_EQ(chown(settings_.c_str(), pki::test::kNobodyId, pki::test::kNobodyId), 0);
    for (const auto& entry : fs::directory_iterator(settings_)) {
      ASSERT_EQ(lchown(entry.path().c_str(), pki::test::kNobodyId, pki::test::kNobodyId), 0) << entry.path();
    }
  }

  // A symbolic link as nobody would plant it.
  static void PlantLink(const std::string& target, const std::string& name) {
    fs::create_symlink(target, name);
    ASSERT_EQ(lchown(name.c_str(), pki::test::kNobodyId, pki::test::kNobodyId), 0);
  }

  // A file of root's beside the folder (a hard link needs the same file
  // system).
  std::string RootsFile() {
    const std::string file = Write("roots-secret", "root's data\n");
    chmod(file.c_str(), 0600);
    return file;
  }

  pki::test::TempDir dir_;
  std::string settings_ = dir_.File("settings");
  PkiBuilder pki_;
  TestCert root_;
  TestCert alice_;
};

// --- a full disk ---------------------------------------------------------------

// Every writer fails with a message when the new file cannot be written
// whole; the file it would replace stays as it was and no temporary file is
// left behind.
TEST_F(FaultInjectionTest, FullDiskLeavesEveryFileAsItWas) {
  FillFolder();
  std::vector<Writer> writers = Writers();
  const std::string oldSignature = "an earlier signature";
  writers.push_back({"sign",
                     {"sign", "--label", Label(alice_.x509(), "Alice"), "--in", Write("data", "data to sign"), "--out",
                       Write("data.sig", oldSignature), "--password-file", dir_.File("alice.pw"), "--settings",
                       settings_},
                     dir_.File("data.sig"),
                     ""});
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const FileState before = StateOf(writer.file);
    const ProcessResult r = RunOnFullDisk(writer.args);
    EXPECT_NE(r.exitCode, 0) << r.output << r.errors;
    EXPECT_FALSE(r.errors.empty()) << "a failed write is reported";
    EXPECT_FALSE(Contains(r.output, "Added") || Contains(r.output, "Imported")) << r.output;
    EXPECT_TRUE(StateOf(writer.file) == before);
    for (const std::string& folder : {settings_, dir_.Path()}) {
      for (const std::string& name : pki::test::FolderNames(folder)) {
        EXPECT_FALSE(Contains(name, ".tmp-")) << "a temporary file is left: " << name;
      }
    }
  }
  // With room again the same writers succeed.
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const ProcessResult r = Run(writer.args);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
  }
  EXPECT_NE(ReadFile(dir_.File("data.sig")), oldSignature);
}

// --- a writer killed while it holds the lock -------------------------------------

// A writer that dies holding the lock, halfway through its temporary file:
// the next writer is not kept waiting, removes the torn temporary file and
// keeps everything the folder held.
TEST_F(FaultInjectionTest, WriterKilledHoldingTheLockLosesNothing) {
  FillFolder();
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.name);
    const std::string before = ReadFile(writer.file);
    const bool config = writer.file == ConfigFile();
    const std::string file = writer.file;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The lock of the real writers, then half a file, then SIGKILL.
      std::optional<pki::config::ConfigLock> configLock;
      std::optional<pki::stores::StoreLock> storeLock;
      if (config) {
        configLock.emplace(file);
        if (!configLock->Held()) _exit(3);
      } else {
        storeLock.emplace(file);
      }
      const std::string temporary = file + ".tmp-" + std::to_string(getpid()) + "-0-12345";
      pki::test::WriteFile(temporary, before.substr(0, before.size() / 2));
      raise(SIGKILL);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string torn = file + ".tmp-" + std::to_string(child) + "-0-12345";
    ASSERT_TRUE(fs::exists(torn));

    const ProcessResult r = Run(writer.args);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_FALSE(fs::exists(torn)) << "the dead writer's temporary file is removed";
  }
  // Everything stored before is still there, beside what was added.
  EXPECT_TRUE(Contains(ReadFile(ConfigFile()), "AllowMD5 = 1")) << ReadFile(ConfigFile());
  EXPECT_TRUE(Contains(ReadFile(ConfigFile()), "LdapTimeout = 20")) << ReadFile(ConfigFile());
  EXPECT_TRUE(Contains(ReadFile(ConfigFile()), "OCSPNonce = 0")) << ReadFile(ConfigFile());
  ProcessResult r = Run({"trust", "list", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(Contains(r.output, "Example Root") && Contains(r.output, "Other Root")) << r.output;
  r = Run({"identities", "list", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(Contains(r.output, "Alice") && Contains(r.output, "Bob")) << r.output;
}

// Real pkitool writers killed at moments spread over their run: whenever
// the kill lands, the store still reads with everything it held, and the
// next writer removes what the killed ones left.
TEST_F(FaultInjectionTest, WritersKilledAtAnyMomentLoseNothing) {
  FillFolder();
  const std::string anchor = Write("late-root.pem", Root("Late Root").ToPem());
  const std::vector<std::string> args = {Tool(), "trust", "add", anchor, "--settings", settings_};
  const auto env = Env();
  for (int step = 0; step < 24; ++step) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    usleep(static_cast<useconds_t>(step) * 2500);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Whatever the moment, the store reads and holds the first anchor.
    const ProcessResult list = Run({"trust", "list", "--settings", settings_});
    ASSERT_EQ(list.exitCode, 0) << "after a kill at step " << step << ": " << list.errors;
    ASSERT_TRUE(Contains(list.output, "Example Root")) << list.output;
    // Undo a write that completed, so each kill meets the same work.
    if (Contains(list.output, "Late Root")) {
      ASSERT_EQ(Run({"trust", "remove", "CN=Late Root, O=Example", "--settings", settings_}).exitCode, 0);
    }
  }
  const ProcessResult r = Run({"trust", "add", anchor, "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  for (const std::string& name : pki::test::FolderNames(settings_)) {
    EXPECT_FALSE(Contains(name, ".tmp-")) << "left by a killed writer: " << name;
  }
}

// --- things planted in the place of the lock files -------------------------------

// root edits a folder that "nobody" owns, and nobody planted something under
// the name of the lock file. Whatever the plant, no file outside the folder
// changes owner, mode or content; a lock that cannot be taken is an error
// and nothing is written; a write that went ahead kept the folder's data.
TEST_F(FaultInjectionTest, PlantedLockFilesGiveNothingAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write another user's folder";
  ASSERT_NO_FATAL_FAILURE(GiveFolderToNobody());
  const uid_t nobody = pki::test::kNobodyId;
  const std::string rootsFile = RootsFile();

  struct Plant {
    const char* name;
    std::function<void(const std::string& lock)> make;
  };
  const std::vector<Plant> plants = {
      {"a link to root's file", [&](const std::string& lock) { PlantLink(rootsFile, lock); }},
      // Made by root here; a user can make it where hard links are not
      // protected. The file stays root's.
      {"a hard link to root's file", [&](const std::string& lock) { fs::create_hard_link(rootsFile, lock); }},
      {"a dangling link", [&](const std::string& lock) { PlantLink(dir_.File("made-by-root"), lock); }},
      {"a FIFO",
       [&](const std::string& lock) {
         ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
         ASSERT_EQ(chown(lock.c_str(), nobody, nobody), 0);
       }},
      {"a folder", [](const std::string& lock) { fs::create_directory(lock); }},
  };
  for (const Plant& plant : plants) {
    for (const Writer& writer : Writers()) {
      SCOPED_TRACE(std::string(plant.name) + ": " + writer.name);
      const std::string lock = settings_ + "/" + writer.lockName;
      fs::remove(lock);
      plant.make(lock);
      const FileState rootsBefore = StateOf(rootsFile);
      const FileState before = StateOf(writer.file);

      const ProcessResult r = Run(writer.args);
      EXPECT_TRUE(StateOf(rootsFile) == rootsBefore) << "root's file was changed through the lock";
      EXPECT_FALSE(fs::exists(dir_.File("made-by-root")));
      const FileState after = StateOf(writer.file);
      if (r.exitCode == 0) {
        EXPECT_EQ(after.owner, nobody) << "the file stays nobody's";
        EXPECT_TRUE(Contains(after.bytes, "AllowMD5 = 1") || writer.file != ConfigFile()) << after.bytes;
      } else {
        EXPECT_FALSE(r.errors.empty());
        EXPECT_TRUE(after == before) << "nothing is written without the lock";
      }
      fs::remove_all(lock);
    }
  }
}

// The same with the plant under the name of the file written: a link to
// root's file, a hard link to it, a link to where root's file would go. The
// write never goes through to root's file, creates nothing outside the
// folder and leaves nobody nothing of root's to read.
TEST_F(FaultInjectionTest, PlantedFileNamesGiveNothingAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write another user's folder";
  ASSERT_NO_FATAL_FAILURE(GiveFolderToNobody());
  const std::string rootsFile = RootsFile();
  const std::string elsewhere = dir_.File("made-by-root");
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> plants = {
      {"a link to root's file", [&](const std::string& name) { PlantLink(rootsFile, name); }},
      {"a hard link to root's file", [&](const std::string& name) { fs::create_hard_link(rootsFile, name); }},
      {"a dangling link", [&](const std::string& name) { PlantLink(elsewhere, name); }},
  };
  for (const auto& [plantName, plant] : plants) {
    for (const Writer& writer : Writers()) {
      SCOPED_TRACE(std::string(plantName) + ": " + writer.name);
      fs::rename(writer.file, writer.file + ".kept");
      plant(writer.file);
      const FileState rootsBefore = StateOf(rootsFile);
      const ProcessResult r = Run(writer.args);
      EXPECT_TRUE(StateOf(rootsFile) == rootsBefore) << r.output << r.errors;
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere))) << r.output << r.errors;
      const FileState after = StateOf(writer.file);
      if (after.exists && Contains(after.bytes, "root's data")) {
        EXPECT_EQ(after.owner, 0u);
        EXPECT_EQ(after.mode & 0077, 0u) << "root's data is not given to others to read";
      }
      fs::remove(writer.file);
      fs::rename(writer.file + ".kept", writer.file);
    }
  }
}

// --- loose folders ------------------------------------------------------------

// A pki_config in a folder that others may write (without the sticky bit)
// could be renamed away and replaced by a link to any file of the user:
// it is refused, however the file itself is kept. In a sticky folder, as
// /tmp is, the user's own file is read.
TEST_F(FaultInjectionTest, ConfigurationInAFolderOthersCanWriteIsRefused) {
  const std::string settings = settings_;
  pki::test::WriteFile(ConfigFile(), "AllowMD5 = 1\r\n");
  ASSERT_EQ(chmod(ConfigFile().c_str(), 0644), 0);
  // A file of the user's that somebody else chose the content of, and a
  // link to it under the configuration's name.
  const std::string download = Write("download.txt", "PKCS11Providers = 1;/tmp/planted.so;e;0\r\n");
  struct Case {
    const char* name;
    mode_t folderMode;
    bool linked;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"own folder", 0700, false, 0},
      {"sticky folder others can write", 01777, false, 0},
      {"folder others can write", 0777, false, 2},
      {"folder its group can write", 0770, false, 2},
      {"link planted in a folder others can write", 0777, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(settings.c_str(), c.folderMode), 0);
    if (c.linked) {
      fs::rename(ConfigFile(), dir_.File("pki_config.moved"));
      fs::create_symlink(download, ConfigFile());
      if (geteuid() == 0) {
        ASSERT_EQ(lchown(ConfigFile().c_str(), pki::test::kNobodyId, pki::test::kNobodyId), 0);
      }
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"config", "show", "--settings", settings},
                                                                  {"config", "get", "AllowMD5", "--settings", settings}}) {
      const ProcessResult r = Run(args);
      EXPECT_EQ(r.exitCode, c.exitCode) << args[1] << ": " << r.output << r.errors;
      if (c.exitCode != 0) {
        EXPECT_TRUE(Contains(r.errors, "writable by group or others")) << r.errors;
        EXPECT_FALSE(Contains(r.output, "planted")) << r.output;
      }
    }
  }
}

// --- many writers at once ---------------------------------------------------------

// Several processes add anchors, import identities and set keys in one
// folder at the same time: every one of them succeeds and every change is
// kept.
TEST_F(FaultInjectionTest, ConcurrentWritersKeepEveryChange) {
  const std::vector<std::string> keys = {"AllowMD5",   "AllowMD2",           "SshUseSystemTrusts",
                                         "OCSPNonce", "IncludeExpiredCerts", "DisableCache"};
  std::string script;
  auto launch = [&](const std::vector<std::string>& args, const std::string& tag) {
    script += "{ \"$0\"";
    for (const std::string& arg : args) script += " '" + arg + "'";
    script += " >" + dir_.File(tag + ".out") + " 2>&1; echo $? >" + dir_.File(tag + ".rc") + "; } & ";
  };
  std::vector<std::string> tags;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string n = std::to_string(i);
    launch({"trust", "add", Write("root" + n + ".pem", Root("Concurrent Root " + n).ToPem()), "--settings", settings_},
           "trust" + n);
    const TestCert leaf = Leaf("Concurrent Leaf " + n);
    launch({"identities", "import", Write("leaf" + n + ".pem", leaf.ToPem() + leaf.KeyPem()), "--settings", settings_},
           "identity" + n);
    launch({"config", "set", keys[i], i % 2 == 0 ? "1" : "0", "--settings", settings_}, "config" + n);
    for (const char* kind : {"trust", "identity", "config"}) tags.push_back(kind + n);
  }
  script += "wait";
  const ProcessResult all = pki::test::RunProcess({"bash", "-c", script, Tool()}, Env());
  ASSERT_EQ(all.exitCode, 0) << all.errors;
  for (const std::string& tag : tags) {
    EXPECT_EQ(ReadFile(dir_.File(tag + ".rc")), "0\n") << tag << ": " << ReadFile(dir_.File(tag + ".out"));
  }
  const std::string config = ReadFile(ConfigFile());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(Contains(config, keys[i] + " = " + (i % 2 == 0 ? "1" : "0"))) << keys[i] << "\n" << config;
  }
  const ProcessResult trust = Run({"trust", "list", "--settings", settings_});
  const ProcessResult identities = Run({"identities", "list", "--settings", settings_});
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(Contains(trust.output, "Concurrent Root " + std::to_string(i))) << trust.output;
    EXPECT_TRUE(Contains(identities.output, "Concurrent Leaf " + std::to_string(i))) << identities.output;
  }
  for (const std::string& name : pki::test::FolderNames(settings_)) {
    EXPECT_FALSE(Contains(name, ".tmp-")) << name;
  }
}

// --- damaged files --------------------------------------------------------------

// An edit of a configuration that cannot be read whole keeps the file as
// it is: a file too large for a configuration stays,
// and a FIFO or a folder in its place is an error without a wait. An empty
// store holds nothing that could be lost: it is written as a fresh one.
TEST_F(FaultInjectionTest, DamagedFilesAreKept) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"larger than a configuration",
       [](const std::string& f) { pki::test::WriteFile(f, std::string(1024 * 1024 + 1, '#')); }, true},
      {"a FIFO", [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, true},
      {"a folder", [](const std::string& f) { fs::create_directory(f); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ConfigFile());
    c.make(ConfigFile());
    const FileState before = StateOf(ConfigFile());
    const ProcessResult r = Run({"config", "set", "AllowMD5", "1", "--settings", settings_});
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_TRUE(Contains(r.errors, ConfigFile())) << r.errors;
    EXPECT_TRUE(StateOf(ConfigFile()) == before);
  }

  pki::test::WriteFile(TrustStore(), "");
  ASSERT_EQ(chmod(TrustStore().c_str(), 0600), 0);
  const ProcessResult r = Run({"trust", "add", Write("root.pem", Root("Only Root").ToPem()), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(Contains(Run({"trust", "list", "--settings", settings_}).output, "Only Root"));
}

}  // namespace
