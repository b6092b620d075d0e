// The conventions every pkitool command shares, each checked across all
// commands with one table: exit codes, an explicit --settings folder that
// does not exist, "-" for standard input and output, and which stream gets
// what with --quiet and --verbose. The tool runs as the built binary with a
// home of its own.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/pki_builder.h"
#include "tests/support/process.h"

namespace {

using pki::test::ProcessResult;
using pki_test::CertSpec;
using pki_test::TestCert;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Joined(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += arg + " ";
  return line;
}

class PkitoolCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(settings_);
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Cli Root"));
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=cli.example.test");
    leafSpec.subjectAltNames = {pki_test::GeneralName::Dns("cli.example.test")};
    leaf_ = builder_.Issue(root_, leafSpec);
    user_ = builder_.Issue(root_, CertSpec::Leaf("/C=US/O=Example/CN=Cli User"));
    root_.WritePem(File("root.pem"));
    leaf_.WritePem(File("leaf.pem"));
    pki_test::WriteFile(File("user.pem"), user_.ToPem() + user_.KeyPem());
    pki_test::WriteFile(File("garbage"), std::string("neither PEM nor DER"));
    pki_test::WriteFile(File("data"), std::string("signed bytes"));
    pki_test::WriteFile(File("wrong-password"), std::string("not it\n"));
  }

  std::string File(const std::string& name) const { return dir_.File(name); }

  ProcessResult Run(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), pki::test::BinaryDir() + "/pkitool");
    return pki::test::RunProcess(args,
                                 {{"HOME", File("home")},
                                  {"XDG_CONFIG_HOME", File("home/.config")},
                                  {"XDG_STATE_HOME", File("home/.state")},
                                  {"TMPDIR", dir_.Path()},
                                  {"NVX_POLICY_FILE", File("no-policy.reg")}},
                                 input);
  }

  // Imports the user identity, its key kept under `password` (none: "").
  std::string ImportUser(const std::string& password) {
    std::vector<std::string> args = {"identities", "import", File("user.pem"), "--settings", settings_};
    if (!password.empty()) {
      pki_test::WriteFile(File("key-password"), password + "\n");
      args.insert(args.end(), {"--key-password-file", File("key-password")});
    }
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    return "CN=Cli User, O=Example, C=US";
  }

  pki_test::TempDir dir_;
  std::string settings_ = dir_.File("settings");
  pki_test::PkiBuilder builder_;
  TestCert root_, leaf_, user_;
};

// 0 success, 1 a negative answer, 2 a usage or input error: the same
// situation gives the same code in every command.
TEST_F(PkitoolCliTest, ExitCodesMeanTheSameInEveryCommand) {
  ImportUser("key-pass");
  ASSERT_EQ(Run({"trust", "add", File("root.pem"), "--settings", settings_}).exitCode, 0);
  pki_test::WriteFile(File("broken"), std::string("no equals sign here\n"));
  const std::string& s = settings_;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> cases = {
      // Success.
      {{"--version"}, 0},
      {{"crypto"}, 0},
      {{"config", "get", "LdapTimeout", "--settings", s}, 0},
      {{"trust", "list", "--settings", s}, 0},
      {{"identities", "list", "--settings", s}, 0},
      {{"verify", File("leaf.pem"), "--settings", s, "--host", "cli.example.test"}, 0},
      {{"identity-string", "set-filter", "CERT:AT_CX", "issuer=Lab", "--settings", s}, 0},
      // A negative answer: not valid, not found, wrong password.
      {{"verify", File("leaf.pem"), "--settings", s, "--host", "other.example.test"}, 1},
      {{"trust", "remove", "CN=Nobody", "--settings", s}, 1},
      {{"identities", "remove", "CN=Nobody", "--settings", s}, 1},
      {{"identity-string", "show", "CERT:CorvaneCert:Nobody#SHA1_HASH:AA==", "--settings", s}, 1},
      {{"sign", "--label", "CN=Nobody", "--in", File("data"), "--out", File("sig"), "--settings", s}, 1},
      {{"sign", "--label", "CN=Cli User, O=Example, C=US", "--in", File("data"), "--out", File("sig"), "--settings", s,
        "--password-file", File("wrong-password")},
       1},
      // Usage and input errors: unknown commands, options and ids, bad files,
      // a configuration with a syntax error.
      {{"frobnicate"}, 2},
      {{"crypto", "--fips", "maybe"}, 2},
      {{"config", "get", "NoSuchKey", "--settings", s}, 2},
      {{"config", "set", "LdapTimeout", "ten", "--settings", s}, 2},
      {{"trust", "add", File("garbage"), "--settings", s}, 2},
      {{"identities", "import", File("garbage"), "--settings", s}, 2},
      {{"verify", File("garbage"), "--settings", s}, 2},
      {{"verify", File("leaf.pem"), "--purpose", "99", "--settings", s}, 2},
      {{"identity-string", "set-filter", "CERT:AT_CX", "O=CERTCO", "--settings", s}, 2},
      {{"identity-string", "frobnicate", "CERT:AT_CX"}, 2},
      {{"verify", File("leaf.pem"), "--config", File("broken"), "--settings", s}, 2},
      {{"sign", "--label", "CN=Cli User, O=Example, C=US", "--in", File("data"), "--out", File("sig"), "--hash", "42",
        "--settings", s},
       2},
      {{"sign", "--label", "CN=Cli User, O=Example, C=US", "--in", File("data"), "--out", File("sig"), "--padding",
        "oaep", "--settings", s},
       2},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << Joined(c.args) << "\n" << r.output << r.errors;
    if (c.exitCode != 0) {
      EXPECT_FALSE(r.errors.empty()) << Joined(c.args);
    }
  }
  // A configuration syntax error is the same input error for config set.
  std::filesystem::copy_file(File("broken"), settings_ + "/pki_config");
  EXPECT_EQ(Run({"config", "set", "LdapTimeout", "20", "--settings", s}).exitCode, 2);
}

// A folder given with --settings must exist, for every command, before or
// after the command; it is never created.
TEST_F(PkitoolCliTest, ExplicitSettingsFolderMustExist) {
  const std::string missing = File("no/such/folder");
  ImportUser("");
  const std::vector<std::vector<std::string>> commands = {
      {"config", "show"},
      {"config", "get", "LdapTimeout"},
      {"config", "set", "LdapTimeout", "20"},
      {"config", "unset", "LdapTimeout"},
      {"crypto"},
      {"identities", "list"},
      {"identities", "import", File("user.pem")},
      {"identities", "remove", "CN=Cli User, O=Example, C=US"},
      {"trust", "list"},
      {"trust", "add", File("root.pem")},
      {"trust", "remove", "CN=Cli Root, O=Example, C=US"},
      {"verify", File("leaf.pem")},
      {"sign", "--label", "CN=Cli User, O=Example, C=US", "--in", File("data"), "--out", File("sig")},
      {"identity-string", "show", "CERT:CorvaneCert:Cli User#SHA1_HASH:AA=="},
      {"identity-string", "auto", "CERT:L"},
  };
  for (const auto& command : commands) {
    for (const bool before : {false, true}) {
      std::vector<std::string> args = command;
      if (before) {
        args.insert(args.begin(), {"--settings", missing});
      } else {
        args.insert(args.end(), {"--settings", missing});
      }
      const ProcessResult r = Run(args);
      EXPECT_EQ(r.exitCode, 2) << Joined(args) << "\n" << r.output << r.errors;
      EXPECT_TRUE(Contains(r.errors, "the settings folder " + missing + " does not exist")) << Joined(args) << r.errors;
      EXPECT_FALSE(std::filesystem::exists(File("no"))) << Joined(args);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(File("sig")));
}

// "-" is standard input for the files a command reads, and standard output
// for the signature.
TEST_F(PkitoolCliTest, DashIsStandardInputAndOutput) {
  ProcessResult r = Run({"trust", "add", "-", "--settings", settings_}, root_.ToPem());
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(Contains(r.output, "Added CN=Cli Root, O=Example, C=US")) << r.output;

  r = Run({"verify", "-", "--settings", settings_, "--host", "cli.example.test", "--quiet"}, leaf_.ToPem());
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
  // The verdict, the anchor and what was checked come first; the path
  // picture follows.
  EXPECT_EQ(r.output.rfind("Verdict: valid (certificate CN=cli.example.test, O=Example, C=US)\n"
                           "Trust anchor: CN=Cli Root, O=Example, C=US, from the own store\n"
                           "Checked: signatures and validity dates ok up to the trust anchor; host cli.example.test "
                           "matches; purpose: not checked; revocation: not checked\n"
                           "Path, from the certificate to its trust anchor:\n",
                           0),
            0u)
      << r.output;

  r = Run({"identities", "import", "-", "--settings", settings_}, user_.ToPem() + user_.KeyPem());
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(Contains(r.output, "Imported CorvaneCert:Cli User#SHA1_HASH:")) << r.output;

  r = Run({"sign", "--label", "CN=Cli User, O=Example, C=US", "--in", "-", "--out", "-", "--settings", settings_},
          "signed bytes");
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  // The same key signs the same bytes from a file into a file: an ECDSA
  // signature differs each time, so both are checked with OpenSSL instead.
  pki_test::WriteFile(File("stdout.sig"), r.output);
  user_.WritePem(File("user-cert.pem"));
  const ProcessResult pub = pki::test::RunProcess({"openssl", "x509", "-in", File("user-cert.pem"), "-pubkey", "-noout"});
  pki_test::WriteFile(File("user-pub.pem"), pub.output);
  const ProcessResult checked = pki::test::RunProcess(
      {"openssl", "dgst", "-sha256", "-verify", File("user-pub.pem"), "-signature", File("stdout.sig"), File("data")});
  EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;
}

// Results on stdout; the library's log, notes and warnings on stderr.
// --quiet leaves the log and notes out, --verbose shows the library's log
// for commands that do not narrate by default.
TEST_F(PkitoolCliTest, QuietAndVerboseChooseWhatGoesToStderr) {
  ASSERT_EQ(Run({"trust", "add", File("root.pem"), "--settings", settings_}).exitCode, 0);
  ImportUser("");
  struct Case {
    std::vector<std::string> args;
    const char* result;   // part of stdout in every mode
    bool narrates;        // the library's log shows without --verbose
  };
  const std::vector<Case> cases = {
      {{"verify", File("leaf.pem"), "--host", "cli.example.test"}, "Verdict: valid", true},
      {{"trust", "list"}, "CN=Cli Root, O=Example, C=US", false},
      {{"identities", "list"}, "CorvaneCert:Cli User#SHA1_HASH:", false},
      {{"config", "get", "LdapTimeout"}, "10", false},
      {{"crypto", "--fips", "off"}, "FIPS state:", true},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"", "--quiet", "--verbose"}) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--settings", settings_});
      if (*mode != '\0') args.insert(args.begin(), mode);  // a common option before the command
      const ProcessResult r = Run(args);
      EXPECT_EQ(r.exitCode, 0) << Joined(args) << "\n" << r.errors;
      EXPECT_TRUE(Contains(r.output, c.result)) << Joined(args) << "\n" << r.output;
      EXPECT_FALSE(Contains(r.output, "PKI: ")) << Joined(args) << "\n" << r.output;
      const std::string m = mode;
      if (m == "--quiet") {
        EXPECT_EQ(r.errors, "") << Joined(args);
      } else if (m == "--verbose" && c.args[0] != "config" && c.args[0] != "crypto") {
        EXPECT_TRUE(Contains(r.errors, "PKI: ")) << Joined(args) << "\n" << r.errors;
      } else if (m.empty() && !c.narrates) {
        EXPECT_FALSE(Contains(r.errors, "PKI: ")) << Joined(args) << "\n" << r.errors;
      }
    }
  }
  // With --verbose the signing narrates too; the signature alone is on stdout.
  const ProcessResult signedOut = Run({"sign", "--label", "CN=Cli User, O=Example, C=US", "--in", File("data"), "--out",
                                       "-", "--settings", settings_, "--verbose"});
  EXPECT_EQ(signedOut.exitCode, 0) << signedOut.errors;
  EXPECT_TRUE(Contains(signedOut.errors, "PKI: ")) << signedOut.errors;
  EXPECT_FALSE(Contains(signedOut.output, "PKI: "));
}

}  // namespace

namespace {

// --version names the libpki the tool runs with, read from the library file
// it loaded, and the OpenSSL it runs with. A copy of the tool beside a
// library file named for another version shows that version.
TEST(PkitoolVersionTest, NamesTheLibraryAndOpenSslItRunsWith) {
  namespace fs = std::filesystem;
  pki_test::TempDir dir;
  const std::string bin = pki::test::BinaryDir();
  fs::copy_file(bin + "/pkitool", dir.File("pkitool"));
  fs::copy_file(fs::canonical(bin + "/libpki.so.1"), dir.File("libpki.so.1.7.3"));
  fs::create_symlink("libpki.so.1.7.3", dir.File("libpki.so.1"));
  fs::copy_file(bin + "/nvx_openssl.cnf", dir.File("nvx_openssl.cnf"));

  const std::string running = std::string("running with OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING) + "\n";
  for (const std::string& folder : {bin, dir.Path()}) {
    const ProcessResult r = pki::test::RunProcess({folder + "/pkitool", "--version"});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    const std::string library = fs::canonical(folder + "/libpki.so.1").filename().string();
    const std::string version = library.substr(std::string("libpki.so.").size());
    EXPECT_TRUE(Contains(r.output, "(libpki " + version + ")\n")) << r.output;
    EXPECT_TRUE(Contains(r.output, "built with OpenSSL ")) << r.output;
    EXPECT_TRUE(Contains(r.output, running)) << r.output;
  }
}

}  // namespace
