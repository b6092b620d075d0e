// pkitool config show|get|set, run as the built binary against real folders.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The user and group ids that Run and the root test switch to.
constexpr unsigned kNobody = 65534;

// Whole file in binary, so CR LF is compared exactly; empty when nothing could be read, as with a
// missing output file.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes the exact bytes given, truncating any earlier content.
void Put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// exitCode stays -1 unless the child exits normally, for example when the alarm signal ends it.
struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh mkdtemp root holding the settings folder that In() passes to the tool,
// plus the files that capture its output.
class PkitoolConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pkitool-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    settings_ = root_ / "settings";
    fs::create_directory(settings_);
  }
  // Only the unwritable-folder test takes write permission away, and it gives it back itself, so a
  // plain remove_all is enough here.
  void TearDown() override { fs::remove_all(root_); }

  // Runs pkitool with `args`; `env` entries are set (empty value: unset) in
  // the child only.
  Result Run(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {}, bool unprivileged = false) {
    // The same two files serve every Run; the child truncates them, so each result holds only that
    // run's output.
    const fs::path outPath = root_ / "stdout";
    const fs::path errPath = root_ / "stderr";
    // PKI_TEST_BIN_DIR names the folder the build put pkitool in.
    std::string tool = std::string(PKI_TEST_BIN_DIR) + "/pkitool";
    if (unprivileged) {
      // "nobody" may not be able to reach the build folder (a checkout in a
      // private folder): run a copy of the tool and its library from the
      // test's own folder instead.
      const fs::path bin = root_ / "bin";
      fs::create_directories(bin);
      // canonical resolves links, so the copies are of the real files and not of links that might
      // point back into the unreachable folder.
      for (const char* name : {"pkitool", "libpki.so.1", "nvx_openssl.cnf"}) {
        fs::copy_file(fs::canonical(std::string(PKI_TEST_BIN_DIR) + "/" + name), bin / name,
                      fs::copy_options::overwrite_existing);
      }
      // Others may enter the folder and read the copies, which is what the switched-to user needs
      // to run them.
      fs::permissions(bin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
      tool = (bin / "pkitool").string();
    }
    // argv[0] is the tool's own path; argv points into argvText, which the child keeps through
    // fork until execv.
    std::vector<std::string> argvText{tool};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
      // Changes apply in the child only, so the test process keeps its environment; an empty value
      // cannot be set and means unset.
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          unsetenv(name.c_str());
        } else {
          setenv(name.c_str(), value.c_str(), 1);
        }
      }
      // The output files are opened before any user switch, so the unprivileged child needs no
      // access to root_ to write them; already open descriptors keep working after setresuid.
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      // 126 marks a failure in the test's own plumbing, before the tool ever ran.
      if (out < 0 || err < 0 || in < 0) _exit(126);
      // Permission failures mean nothing to root: run as "nobody" instead.
      if (unprivileged && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
           setresuid(kNobody, kNobody, kNobody) != 0)) {
        // The order matters: groups and gid have to be dropped while the process still is root,
        // since after setresuid it could no longer change them.
        _exit(125);
      }
      // The tool reads from /dev/null, so a prompt for input ends at once instead of waiting.
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // A tool that hangs is ended (and fails its test) instead of the run.
      alarm(300);
      execv(tool.c_str(), argv.data());
      // Reached only if execv fails.
      _exit(127);
    }
    Result result;
    int status = 0;
    // The exit code is taken only from a child that exited by itself.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    return result;
  }

  // Appends --settings with the test's folder after the command's own arguments, so the tool never
  // reads the user's real settings.
  std::vector<std::string> In(std::vector<std::string> args) {
    args.push_back("--settings");
    args.push_back(settings_.string());
    return args;
  }

  fs::path root_;
  fs::path settings_;
};

// Every verb answers --help with exit 0 and a usage line on stdout, and the top-level help
// mentions config.
TEST_F(PkitoolConfigTest, HelpOnEveryCommand) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "--help"}, {"config", "show", "--help"}, {"config", "get", "--help"},
           {"config", "set", "--help"}, {"config", "unset", "--help"}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << args.back();
    EXPECT_NE(r.out.find("usage: pkitool config"), std::string::npos) << r.out;
  }
  EXPECT_NE(Run({"--help"}).out.find("config"), std::string::npos);
}

TEST_F(PkitoolConfigTest, ShowListsEveryKeyWithDefaults) {
  // Run on an empty folder, so every value shown is a default.
  const Result r = Run(In({"config", "show"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* key : {"LdapURLs", "LdapTimeout", "SshUseSystemTrusts", "SslUseSystemTrusts", "PKCS11Providers",
                          "PKCS11DisconnectOnRemove", "PKCS11DisconnectDelay", "PKCS11ConnectOnInsert",
                          "OCSPResponders", "OCSPNonce", "OCSPErrSec", "OCSPMaxAge", "AllowMD5", "AllowMD2",
                          "IncludeExpiredCerts", "LimitTLSClientAuthAlgs", "ValidateTrustAnchors",
                          "DisableCache", "StrictCertificateChecks", "OCSPMaxAgeWithoutNextUpdate",
                          "DownloadTimeBudget", "CrlMaxAgeWithoutNextUpdate"}) {
    // The leading "\n" pins each key to the start of a line and the trailing space keeps a shorter
    // key, such as OCSPMaxAge, from matching inside a longer one.
    EXPECT_NE(r.out.find(std::string("\n") + key + " "), std::string::npos) << key;
  }
  // Names are padded to 25 characters, then " = ": StrictCertificateChecks (23) gets three spaces
  // in all; names of 25 or more, such as the 26-letter CrlMaxAgeWithoutNextUpdate, get one.
  EXPECT_NE(r.out.find("StrictCertificateChecks   = 0  (default)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OCSPMaxAgeWithoutNextUpdate = 86400  (default)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("DownloadTimeBudget        = 60  (default)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CrlMaxAgeWithoutNextUpdate = 86400  (default)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LdapTimeout               = 10  (default)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OCSPMaxAge                = -1  (default)"), std::string::npos) << r.out;
}

TEST_F(PkitoolConfigTest, SetWritesTheFileAndGetAndShowReadIt) {
  ASSERT_EQ(Run(In({"config", "set", "LdapTimeout", "20"})).exitCode, 0);
  ASSERT_EQ(Run(In({"config", "set", "OCSPMaxAge", "-5"})).exitCode, 0);
  // The key is matched without regard to case on the command line; the list is stored without the
  // space after its comma.
  ASSERT_EQ(Run(In({"config", "set", "ldapurls", "ldap://a.example, ldap://b.example"})).exitCode, 0);
  EXPECT_EQ(Slurp(settings_ / "pki_config"),
            "LdapTimeout = 20\r\nOCSPMaxAge = -5\r\nLdapURLs = ldap://a.example,ldap://b.example\r\n");

  EXPECT_EQ(Run(In({"config", "get", "LdapTimeout"})).out, "20\n");
  EXPECT_EQ(Run(In({"config", "get", "LdapURLs"})).out, "ldap://a.example,ldap://b.example\n");
  // --json prints one object per key, with the value as a string and whether it is the default.
  EXPECT_EQ(Run(In({"config", "get", "AllowMD5", "--json"})).out,
            "{\"key\":\"AllowMD5\",\"value\":\"0\",\"default\":true}\n");

  const Result show = Run(In({"config", "show"}));
  EXPECT_NE(show.out.find("LdapTimeout               = 20\n"), std::string::npos) << show.out;
  const Result json = Run(In({"config", "show", "--json"}));
  ASSERT_EQ(json.exitCode, 0);
  // A file that parses reports syntaxError as null.
  EXPECT_NE(json.out.find("\"syntaxError\":null"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"key\":\"LdapTimeout\",\"value\":\"20\",\"default\":false}"), std::string::npos);
  EXPECT_NE(json.out.find("{\"key\":\"OCSPErrSec\",\"value\":\"3900\",\"default\":true}"), std::string::npos);
}

TEST_F(PkitoolConfigTest, SetKeepsTheRestOfTheFileAndUnsetRemovesTheLine) {
  Put(settings_ / "pki_config", "# mine\r\nLdapTimeout=20 # twenty\r\nAllowMD5 = 1\r\n");
  const Result added = Run(In({"config", "set", "DisableCache", "1"}));
  ASSERT_EQ(added.exitCode, 0);
  EXPECT_EQ(added.out, "Added DisableCache = 1 to " + (settings_ / "pki_config").string() + " (line 4)\n");
  // A default value is written as asked, in the key's own line.
  const Result set = Run(In({"config", "set", "AllowMD5", "0"}));
  ASSERT_EQ(set.exitCode, 0);
  EXPECT_EQ(set.out, "Set AllowMD5 = 0 in " + (settings_ / "pki_config").string() + " (line 3)\n");
  EXPECT_EQ(Slurp(settings_ / "pki_config"),
            "# mine\r\nLdapTimeout=20 # twenty\r\nAllowMD5 = 0\r\nDisableCache = 1\r\n");
  // The trailing comment stays with the line.
  ASSERT_EQ(Run(In({"config", "set", "LdapTimeout", "30"})).exitCode, 0);
  EXPECT_EQ(Slurp(settings_ / "pki_config"),
            "# mine\r\nLdapTimeout = 30 # twenty\r\nAllowMD5 = 0\r\nDisableCache = 1\r\n");
  // Unset names the line it removed.
  const Result unset = Run(In({"config", "unset", "AllowMD5"}));
  ASSERT_EQ(unset.exitCode, 0);
  EXPECT_EQ(unset.out, "Removed AllowMD5 from " + (settings_ / "pki_config").string() + " (line 3)\n");
  EXPECT_EQ(Slurp(settings_ / "pki_config"), "# mine\r\nLdapTimeout = 30 # twenty\r\nDisableCache = 1\r\n");
  ASSERT_EQ(Run(In({"config", "set", "LdapURLs", ""})).exitCode, 0);  // empty list: nothing to write
  EXPECT_EQ(Slurp(settings_ / "pki_config"), "# mine\r\nLdapTimeout = 30 # twenty\r\nDisableCache = 1\r\n");
  // A key that is not set: nothing to remove, the default applies.
  const Result absent = Run(In({"config", "unset", "AllowMD5"}));
  // Unsetting a key that has no line still succeeds, exit 0, and leaves the file as it was.
  EXPECT_EQ(absent.exitCode, 0);
  EXPECT_NE(absent.out.find("AllowMD5 is not set"), std::string::npos) << absent.out;
  EXPECT_EQ(Slurp(settings_ / "pki_config"), "# mine\r\nLdapTimeout = 30 # twenty\r\nDisableCache = 1\r\n");
}

// StrictCertificateChecks lives beside the record: the tool reads and
// writes it through the library's setting functions, and writing the
// record's keys keeps its line.
TEST_F(PkitoolConfigTest, StrictCertificateChecksIsSetAndKept) {
  Put(settings_ / "pki_config", "# mine\r\n");
  ASSERT_EQ(Run(In({"config", "set", "StrictCertificateChecks", "1"})).exitCode, 0);
  // The key is appended after the comment like any other key.
  EXPECT_EQ(Slurp(settings_ / "pki_config"), "# mine\r\nStrictCertificateChecks = 1\r\n");
  ASSERT_EQ(Run(In({"config", "set", "LdapTimeout", "20"})).exitCode, 0);
  // A later set of another key keeps the StrictCertificateChecks line in place.
  EXPECT_EQ(Slurp(settings_ / "pki_config"), "# mine\r\nStrictCertificateChecks = 1\r\nLdapTimeout = 20\r\n");
  EXPECT_EQ(Run(In({"config", "get", "strictcertificatechecks"})).out, "1\n");
  EXPECT_EQ(Run(In({"config", "get", "StrictCertificateChecks", "--json"})).out,
            "{\"key\":\"StrictCertificateChecks\",\"value\":\"1\",\"default\":false}\n");
  const Result json = Run(In({"config", "show", "--json"}));
  EXPECT_NE(json.out.find("{\"key\":\"StrictCertificateChecks\",\"value\":\"1\",\"default\":false}"),
            std::string::npos)
      << json.out;

  const Result bad = Run(In({"config", "set", "StrictCertificateChecks", "yes"}));
  // Exit 2 for a value that is not a number, with a message naming the key.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("StrictCertificateChecks: expected a whole number"), std::string::npos) << bad.err;

  // Setting the default writes it in place, as for every key; unset removes it.
  ASSERT_EQ(Run(In({"config", "set", "StrictCertificateChecks", "0"})).exitCode, 0);
  EXPECT_EQ(Slurp(settings_ / "pki_config"), "# mine\r\nStrictCertificateChecks = 0\r\nLdapTimeout = 20\r\n");
  ASSERT_EQ(Run(In({"config", "unset", "StrictCertificateChecks"})).exitCode, 0);
  EXPECT_EQ(Slurp(settings_ / "pki_config"), "# mine\r\nLdapTimeout = 20\r\n");
}

TEST_F(PkitoolConfigTest, SetRefusesToWriteOverASyntaxErrorUnlessForced) {
  const std::string broken = "# c\r\nLdapTimeout = # none\r\n";
  Put(settings_ / "pki_config", broken);
  // A syntax error in the file blocks set: exit 2, the place of the error reported, the file left
  // as it was.
  const Result refused = Run(In({"config", "set", "AllowMD5", "1"}));
  EXPECT_EQ(refused.exitCode, 2);
  // Column 15 is the "#" after the 14 characters of "LdapTimeout = ".
  EXPECT_NE(refused.err.find("syntax error at line 2, column 15"), std::string::npos) << refused.err;
  EXPECT_EQ(Slurp(settings_ / "pki_config"), broken);

  // show still runs, exit 0, and reports the error's place in its JSON.
  const Result shown = Run(In({"config", "show", "--json"}));
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_NE(shown.out.find("\"syntaxError\":{\"line\":2,\"column\":15}"), std::string::npos) << shown.out;

  const Result forced = Run(In({"config", "set", "AllowMD5", "1", "--force"}));
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  // --force appends the new line and leaves the broken line as it was.
  EXPECT_EQ(Slurp(settings_ / "pki_config"), broken + "AllowMD5 = 1\r\n");
}

TEST_F(PkitoolConfigTest, BadInputIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // 4294967296 is one more than the largest 32-bit unsigned number and 2147483648 one more than
  // the largest signed one; in the LDAP case the comma splits the URL, so "o=Example" becomes an
  // item of its own.
  const std::vector<Case> cases = {
      {{"config", "set", "NoSuchKey", "1"}, "unknown key 'NoSuchKey'"},
      {{"config", "set", "LdapTimeout", "ten"}, "expected a whole number"},
      {{"config", "set", "LdapTimeout", "4294967296"}, "expected a whole number"},
      {{"config", "set", "OCSPErrSec", "2147483648"}, "expected a whole number"},
      {{"config", "set", "LdapURLs", "ldap://a#b"}, "cannot hold a line break or \"#\""},
      {{"config", "set", "LdapURLs", "ldap://dir.example/cn=CA,o=Example"},
       "'o=Example' is not an LDAP URL (items are separated by \",\"; write a comma inside a URL as %2C)"},
      {{"config", "set", "PKCS11Providers", "/usr/lib/token.so"}, "enabled;module path;entry text;slot id"},
      {{"config", "set", "OCSPResponders", "http://ocsp.example"}, "enabled;url"},
      {{"config", "set", "LdapTimeout"}, "usage: pkitool config set"},
      {{"config", "get", "NoSuchKey"}, "unknown key"},
      {{"config", "show", "--bogus"}, "unknown option '--bogus'"},
      {{"config", "frobnicate"}, "unknown verb 'frobnicate'"},
  };
  // Each case must end with exit 2 and its message on stderr.
  for (const Case& c : cases) {
    const Result r = Run(In(c.args));
    EXPECT_EQ(r.exitCode, 2) << c.args[2];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Not one of the refused commands has created the file.
  EXPECT_FALSE(fs::exists(settings_ / "pki_config"));
}

TEST_F(PkitoolConfigTest, CompoundListsAreAccepted) {
  // Items may have a space after the comma; get prints them without it.
  ASSERT_EQ(Run(In({"config", "set", "PKCS11Providers", "1;/usr/lib/token.so;;0, 0;/x.so;e;3"})).exitCode, 0);
  ASSERT_EQ(Run(In({"config", "set", "OCSPResponders", "1;http://ocsp.example/"})).exitCode, 0);
  EXPECT_EQ(Run(In({"config", "get", "PKCS11Providers"})).out, "1;/usr/lib/token.so;;0,0;/x.so;e;3\n");
  EXPECT_EQ(Run(In({"config", "get", "OCSPResponders"})).out, "1;http://ocsp.example/\n");
  // %2C carries a comma inside one URL, so the value stays a single item and get prints it back
  // unchanged.
  ASSERT_EQ(Run(In({"config", "set", "LdapURLs", "ldap://dir.example/cn=CA%2Co=Example"})).exitCode, 0);
  EXPECT_EQ(Run(In({"config", "get", "LdapURLs"})).out, "ldap://dir.example/cn=CA%2Co=Example\n");
}

TEST_F(PkitoolConfigTest, UnwritableFolderFailsAndKeepsTheFile) {
  Put(settings_ / "pki_config", "# old\r\n");
  // Others may enter root_ and the read-only settings folder, so the unprivileged tool can reach
  // the file but cannot write it.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
  fs::permissions(settings_ / "pki_config", fs::perms::owner_read | fs::perms::others_read);
  const Result r = Run(In({"config", "set", "AllowMD5", "1"}), {}, true);
  // Write permission is given back straight away, since TearDown's remove_all cannot delete inside
  // the folder without it.
  fs::permissions(settings_, fs::perms::owner_all);
  // A write failure exits 1, unlike the exit 2 of usage and syntax errors.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot write " + (settings_ / "pki_config").string() + ": Permission denied"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Slurp(settings_ / "pki_config"), "# old\r\n");
}

TEST_F(PkitoolConfigTest, DefaultFolderIsTheUsersSettingsFolder) {
  // The folder every pkitool command uses by default: the user's ~/.pki,
  // where the user's stores live too.
  const std::string home = (root_ / "home").string();
  // The tool is not expected to create ~/.pki itself here, so the test makes it.
  fs::create_directories(root_ / "home" / ".pki");
  // HOME is changed only in the child, and no --settings is passed, so the tool falls back to the
  // folder under HOME.
  ASSERT_EQ(Run({"config", "set", "LdapTimeout", "30"}, {{"HOME", home}}).exitCode, 0);
  EXPECT_EQ(Slurp(root_ / "home" / ".pki" / "pki_config"), "LdapTimeout = 30\r\n");
  const Result show = Run({"config", "show"}, {{"HOME", home}});
  // show begins with a comment line naming the file it read.
  EXPECT_NE(show.out.find("# " + home + "/.pki/pki_config\n"), std::string::npos) << show.out;
}

// A pki_config as administrators leave it: comments, blank lines, values
// that are no numbers, a misspelled and a repeated key, malformed list
// items, another application's key, a CRLF line and no line end at the end.
const std::string kHandEdited =
    "# Settings edited by hand\n"
    "AllowMD5 = yes\n"
    "\n"
    "OCSPMaxAge = \"60\"   # one minute\n"
    "OCSPErrSec = 1h\n"
    "   \t\n"
    "LdapTimeout = 5\n"
    "ldapTimeout = 7\n"
    "LdapTimeout = 9   \n"
    "LdapURLs = ldap://dir.example/cn=CA,o=Example\n"
    "PKCS11Providers = 1;/usr/lib/x.so\n"
    "OCSPResponders = http://ocsp.example\n"
    "SomeOtherAppKey = keep me\r\n"
    "DisableCache = 1";

TEST_F(PkitoolConfigTest, SetChangesOnlyTheAskedLineByteForByte) {
  Put(settings_ / "pki_config", kHandEdited);
  const Result set = Run(In({"config", "set", "LdapTimeout", "20"}));
  ASSERT_EQ(set.exitCode, 0) << set.err;
  std::string expected = kHandEdited;
  const std::string line = "LdapTimeout = 5\n";
  // The new line keeps the LF line end of the one it replaces.
  expected.replace(expected.find(line), line.size(), "LdapTimeout = 20\n");
  EXPECT_EQ(Slurp(settings_ / "pki_config"), expected);
  EXPECT_EQ(Run(In({"config", "get", "LdapTimeout"})).out, "20\n");
  // The values nobody asked to change still read as they did.
  EXPECT_EQ(Run(In({"config", "get", "DisableCache"})).out, "1\n");

  // A key without a line is appended after the last line, which gets its
  // line end; nothing before it moves.
  const Result appended = Run(In({"config", "set", "OCSPNonce", "1"}));
  ASSERT_EQ(appended.exitCode, 0) << appended.err;
  // The last line had no line end: it gets "\n" and the new line follows with an LF of its own,
  // matching the file's other line ends.
  EXPECT_EQ(Slurp(settings_ / "pki_config"), expected + "\nOCSPNonce = 1\n");
  EXPECT_NE(appended.out.find("Added OCSPNonce = 1 to "), std::string::npos) << appended.out;
  EXPECT_NE(appended.out.find("(line 15)"), std::string::npos) << appended.out;
}

// Each line the library reads differently from what it says, with line,
// column and text, from every command that reads the file.
TEST_F(PkitoolConfigTest, EveryMisreadLineIsReportedByEveryReader) {
  struct Expected {
    const char* place;  // "LINE:COLUMN"
    const char* message;
    const char* text;
  };
  // Columns point at the value: "AllowMD5 = " is 11 characters, so the value starts at 12; in the
  // LDAP line the comma after "cn=CA" is at 36, so "o=Example" starts at 37.
  const std::vector<Expected> expected = {
      {"2:12", "'yes' is not a whole number from 0 to 4294967295; the library reads it as 0", "AllowMD5 = yes"},
      {"4:14", "'\"60\"' is not a whole number from -2147483648 to 2147483647; the library reads it as 0",
       "OCSPMaxAge = \"60\"   # one minute"},
      {"5:14", "'1h' is not a whole number", "OCSPErrSec = 1h"},
      {"8:1", "unknown key 'ldapTimeout'; keys are case-sensitive: did you mean 'LdapTimeout'?", "ldapTimeout = 7"},
      {"9:1", "duplicate key 'LdapTimeout': line 7 sets it and wins; this line has no effect", "LdapTimeout = 9   "},
      {"10:37", "list item 'o=Example' is not an LDAP URL", "LdapURLs = ldap://dir.example/cn=CA,o=Example"},
      {"11:19", "list item '1;/usr/lib/x.so' is not 'enabled;module path;entry text;slot id'",
       "PKCS11Providers = 1;/usr/lib/x.so"},
      {"12:18", "list item 'http://ocsp.example' is not 'enabled;url'", "OCSPResponders = http://ocsp.example"},
      {"13:1", "unknown key 'SomeOtherAppKey'", "SomeOtherAppKey = keep me"},
  };
  const std::string leaf = std::string(PKI_SOURCE_DIR) + "/examples/leaf.pem";
  const std::string root = std::string(PKI_SOURCE_DIR) + "/examples/root.pem";
  // Three config verbs and a verify run with the example certificates must all report the same
  // lines.
  const std::vector<std::vector<std::string>> readers = {
      {"config", "show"},
      {"config", "get", "OCSPMaxAge"},
      {"config", "set", "LdapTimeout", "20"},
      {"verify", leaf, "--trust", root, "--quiet"},
  };
  const std::string file = (settings_ / "pki_config").string();
  for (const auto& reader : readers) {
    // Written again before each reader, because set rewrites the file.
    Put(settings_ / "pki_config", kHandEdited);
    const Result r = Run(In(reader));
    // Misread lines are warnings, so no reader fails with the usage error 2 because of them.
    EXPECT_NE(r.exitCode, 2) << reader[1] << "\n" << r.err;
    for (const Expected& e : expected) {
      // Each report starts with "file:line:column: ".
      const std::string place = file + ":" + e.place + ": ";
      const size_t at = r.err.find(place);
      ASSERT_NE(at, std::string::npos) << reader[1] << ": " << e.place << "\n" << r.err;
      const std::string rest = r.err.substr(at + place.size());
      // The message must follow the place directly.
      EXPECT_EQ(rest.find(e.message), 0u) << reader[1] << ": " << rest.substr(0, rest.find('\n'));
      // The line's text follows on the next line.
      EXPECT_EQ(rest.find(std::string("\n    ") + e.text + "\n"), rest.find('\n')) << reader[1] << "\n" << rest;
    }
    // Comments, blank lines and good lines raise nothing.
    EXPECT_EQ(r.err.find(file + ":1:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(file + ":7:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(file + ":14:"), std::string::npos) << r.err;
  }
  // get prints what the library reads, with the warning beside it.
  Put(settings_ / "pki_config", kHandEdited);
  // The quoted "60" reads as 0, and get prints that value, not the text in the file.
  EXPECT_EQ(Run(In({"config", "get", "OCSPMaxAge"})).out, "0\n");
  const Result json = Run(In({"config", "show", "--json"}));
  EXPECT_NE(json.out.find("{\"line\":2,\"column\":12,\"message\":\"'yes' is not a whole number"), std::string::npos)
      << json.out;
}

// --- concurrent writers, ranges, files in odd states -------------------------

// Twelve writers of twelve different keys at once: every one of them keeps
// its line (each reads, edits and replaces the file under one lock).
TEST_F(PkitoolConfigTest, ConcurrentSetsKeepEveryKey) {
  // Twelve different keys, one writer process each.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"LdapTimeout", "20"},       {"SshUseSystemTrusts", "0"},    {"SslUseSystemTrusts", "0"},
      {"PKCS11DisconnectOnRemove", "1"}, {"PKCS11DisconnectDelay", "5"}, {"PKCS11ConnectOnInsert", "1"},
      {"OCSPNonce", "1"},          {"OCSPErrSec", "100"},          {"OCSPMaxAge", "600"},
      {"AllowMD5", "1"},           {"AllowMD2", "1"},              {"IncludeExpiredCerts", "1"}};
  const std::string tool = std::string(PKI_TEST_BIN_DIR) + "/pkitool";
  // Two rounds, each starting with no file, so every round begins from the same state.
  for (int round = 0; round < 2; ++round) {
    fs::remove(settings_ / "pki_config");
    std::vector<pid_t> children;
    for (const auto& [key, value] : settings) {
      const pid_t child = fork();
      if (child == 0) {
        // All three standard streams go to /dev/null; only the exit status is checked.
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        alarm(300);
        execl(tool.c_str(), tool.c_str(), "config", "set", key.c_str(), value.c_str(), "--settings",
              settings_.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      ASSERT_GT(child, 0);
      children.push_back(child);
    }
    // children[i] was started for settings[i], so a failure names its key.
    for (size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << settings[i].first;
    }
    const std::string text = Slurp(settings_ / "pki_config");
    for (const auto& [key, value] : settings) {
      // Each key must end up in the file as its own line in the writer's form.
      EXPECT_NE(text.find(key + " = " + value + "\r\n"), std::string::npos) << "round " << round << ": " << key
                                                                           << " lost\n" << text;
    }
    // Exactly twelve line ends: no duplicate lines and nothing else in the file.
    size_t lines = 0;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, settings.size()) << text;
  }
  // Nothing is left beside the file but its lock.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings_)) names.push_back(entry.path().filename().string());
  // Sorted, since the directory iterator yields no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pki_config", "pki_config.lock"}));
}

TEST_F(PkitoolConfigTest, SetRefusesAValueOutsideTheKeysRange) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;  // null: accepted
  };
  // A null message marks a value that must be accepted.
  const std::vector<Case> cases = {
      {"LdapTimeout", "-5", "LdapTimeout: expected a whole number from 0 to 3600"},
      {"LdapTimeout", "3601", "LdapTimeout: expected a whole number from 0 to 3600"},
      {"PKCS11DisconnectDelay", "86400", "PKCS11DisconnectDelay: expected a whole number from 0 to 3600"},
      {"DownloadTimeBudget", "-1", "DownloadTimeBudget: expected a whole number from 0 to 3600"},
      {"CrlMaxAgeWithoutNextUpdate", "-1", nullptr},  // the engine caps it at 366 days
      {"LdapTimeout", "3600", nullptr},
      {"OCSPMaxAge", "-1", nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts without a file, so a refusal can be checked by the file's absence.
    fs::remove(settings_ / "pki_config");
    const Result r = Run(In({"config", "set", c.key, c.value}));
    if (c.message == nullptr) {
      EXPECT_EQ(r.exitCode, 0) << c.key << " " << c.value << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.exitCode, 2) << c.key << " " << c.value;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused value leaves no file behind.
    EXPECT_FALSE(fs::exists(settings_ / "pki_config")) << c.key << " " << c.value;
  }
  // A hand-edited value out of range is pointed out, and reads as the default.
  Put(settings_ / "pki_config", "LdapTimeout = -5\r\n");
  // A hand-written value out of range is shown as the default, 10, with a warning that names the
  // range.
  const Result get = Run(In({"config", "get", "LdapTimeout"}));
  EXPECT_EQ(get.out, "10\n");
  EXPECT_NE(get.err.find("'-5' is out of range (from 0 to 3600); the library uses the default 10"),
            std::string::npos)
      << get.err;
}

// What stands in the place of pki_config is read as the library reads it:
// never waited on, never read without end, and refused when others may
// write it.
TEST_F(PkitoolConfigTest, ReadersRefuseWhatTheLibraryRefuses) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
  };
  // Something other than a regular file, and a file that every user can write, are each put where
  // pki_config should be.
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "it is not a regular file"},
      {"world-writable",
       [](const fs::path& f) {
         Put(f, "AllowMD5 = 1\r\n");
         // Mode 0666: read and write for owner, group and others.
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
       },
       "it is writable by all users (mode 0666)"},
  };
  for (const Case& c : cases) {
    const fs::path file = settings_ / "pki_config";
    // fs::remove deletes a link itself, not the file it points to, so the /dev/zero case leaves
    // /dev/zero alone.
    fs::remove(file);
    c.make(file);
    const std::string leaf = std::string(PKI_SOURCE_DIR) + "/examples/leaf.pem";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"config", "show"}, {"config", "get", "AllowMD5"}, {"verify", leaf}}) {
      // Every reader must refuse with exit 2, a message on stderr and nothing on stdout.
      const Result r = Run(In(args));
      EXPECT_EQ(r.exitCode, 2) << c.name << ": " << args[1];
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << args[1] << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name << ": " << args[1];
    }
  }
}

TEST_F(PkitoolConfigTest, SetThroughALinkReplacesTheTarget) {
  fs::create_directory(root_ / "real");
  Put(root_ / "real" / "pki_config", "# shared\r\n");
  fs::create_symlink(root_ / "real" / "pki_config", settings_ / "pki_config");
  const Result r = Run(In({"config", "set", "AllowMD5", "1"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // set keeps the link and writes the new text into the file it points to.
  EXPECT_TRUE(fs::is_symlink(settings_ / "pki_config"));
  EXPECT_EQ(Slurp(root_ / "real" / "pki_config"), "# shared\r\nAllowMD5 = 1\r\n");
}

// root editing a user's settings folder leaves the user's file the user's,
// and a file it creates there goes to the user too.
TEST_F(PkitoolConfigTest, RootKeepsTheUsersFileTheUsers) {
  // The test needs root to hand the folder and the file to another user and to act on them.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to edit another user's folder";
  // Others may enter root_, so the user kNobody can reach the settings folder in the later
  // unprivileged runs.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(chown(settings_.c_str(), kNobody, kNobody), 0);
  const fs::path file = settings_ / "pki_config";
  Put(file, "# mine\r\n");
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // lstat reports the entry itself, not what it might point to; only the owner and the permission
  // bits are compared.
  auto owner = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return std::make_pair(st.st_uid, st.st_mode & 07777);
  };
  const Result set = Run(In({"config", "set", "LdapTimeout", "20"}));
  ASSERT_EQ(set.exitCode, 0) << set.err;
  // After root's set the file is still owned by kNobody and keeps mode 0600.
  EXPECT_EQ(owner(file), std::make_pair(uid_t{kNobody}, mode_t{0600}));
  EXPECT_EQ(Slurp(file), "# mine\r\nLdapTimeout = 20\r\n");

  fs::remove(file);
  ASSERT_EQ(Run(In({"config", "set", "LdapTimeout", "30"})).exitCode, 0);
  // A file that root creates anew in the folder belongs to kNobody as well.
  EXPECT_EQ(owner(file).first, uid_t{kNobody});

  // The user reads and changes it afterwards.
  const Result show = Run(In({"config", "get", "LdapTimeout"}), {}, true);
  // The unprivileged run, as kNobody, can read the file root wrote.
  EXPECT_EQ(show.exitCode, 0) << show.err;
  EXPECT_EQ(show.out, "30\n");
  EXPECT_EQ(Run(In({"config", "set", "AllowMD5", "1"}), {}, true).exitCode, 0);
  // "# mine" went with the removed file; the user's own set appends after the line root wrote.
  EXPECT_EQ(Slurp(file), "LdapTimeout = 30\r\nAllowMD5 = 1\r\n");
}

}  // namespace
