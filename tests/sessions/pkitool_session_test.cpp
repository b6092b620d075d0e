// pkitool sign and pkitool verify, run as processes over settings folders
// and certificates made for each test.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "session_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/pki_builder.h"
#include "tests/support/process.h"
#include "tests/support/silent_listener.h"
#include "tests/support/tls_server.h"

namespace {

using pki::test::ProcessResult;
using pki::test::RunProcess;

// The comma expression runs sessiontest::IsolateHome() while this namespace-scope constant is
// initialized, so it happens once, before any test in this file starts; the stored value is only
// the trailing true.
const bool kIsolated = (sessiontest::IsolateHome(), true);

// Every run uses the pkitool binary from the test binary directory, not one found on the search
// path.
std::string Pkitool() { return pki::test::BinaryDir() + "/pkitool"; }

// The argument vector is taken by value, so putting the binary path in front as the first argument
// leaves the caller's vector unchanged; the result carries exitCode, output (stdout) and errors
// (stderr).
ProcessResult RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), Pkitool());
  return RunProcess(args);
}

// Counts overlapping matches, because each search restarts one character past the last hit: "aaa"
// holds "aa" twice. The tests count "\n" with it to check that JSON output is a single line.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// --- pkitool sign -------------------------------------------------------------

class PkitoolSignTest : public ::testing::Test {
 protected:
  // The signer is a self-signed certificate made from a leaf recipe with an RSA-2048 key. data_
  // keeps the exact bytes written to data.txt so that SignatureVerifies can check the signature
  // against them.
  void SetUp() override {
    settings_ = dir_.File("settings");
    std::filesystem::create_directories(settings_);
    pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=signer");
    recipe.keyType = pki_test::KeyType::kRsa2048;
    signer_ = builder_.Root(recipe);
    data_ = "the file that is signed\n";
    pki_test::WriteFile(dir_.File("data.txt"), data_);
  }

  // Imports the signer into the settings folder's identity store, its key
  // kept under `password`; returns its label.
  std::string Import(const std::string& password) {
    // Steps: write a PKCS#12 file holding the signer under `password`, open the settings folder's
    // store manager through a library object of this process, import the file, then clean the
    // store manager up again before any pkitool process runs over the same folder.
    const std::string p12 = dir_.File("signer.p12");
    pki_test::WriteFile(p12, sessiontest::Pkcs12({signer_}, password));
    pki::CPKI instance(nullptr);
    EXPECT_NE(instance.InitializeStoreManager(settings_.c_str(), nullptr, 0), nullptr);
    // Zero-filled, so the std::string returned below ends at the first NUL even if the library
    // writes nothing into the buffer.
    char label[256] = {};
    EXPECT_EQ(instance.AddIdentitiesFromFile(p12.c_str(), password.c_str(), label, sizeof label), 1u);
    instance.CleanupStoreManager();
    return label;
  }

  // Reads the data.sig that pkitool wrote and checks it with the signer's certificate over data_,
  // using digest `md` and PSS padding when `pss` is set.
  bool SignatureVerifies(const EVP_MD* md, bool pss) {
    const std::string signature = pki::test::ReadFile(dir_.File("data.sig"));
    return sessiontest::SignatureVerifies(signer_.x509(), md, data_,
                                          reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                          pss);
  }

  // A complete sign command apart from extra options. Tests append options after it, and the
  // UnknownLabel and MissingInput cases below append a second --label or --in, so they rely on the
  // later occurrence taking effect.
  std::vector<std::string> SignArgs(const std::string& label) {
    return {"sign", "--label", label, "--in", dir_.File("data.txt"), "--out", dir_.File("data.sig"),
            "--settings", settings_};
  }

  pki_test::TempDir dir_;
  std::string settings_;
  pki_test::PkiBuilder builder_;
  // The same certificate is both imported as the identity and used to check the signatures, so a
  // signature made with any other key fails SignatureVerifies.
  pki_test::TestCert signer_;
  std::string data_;
};

// One signing variant: `name` becomes the test name suffix, `options` are appended to the sign
// command, and `md` and `pss` say which digest and padding OpenSSL must accept the signature with.
struct SignCase {
  const char* name;
  std::vector<std::string> options;
  const EVP_MD* (*md)();
  bool pss;
};

class PkitoolSignatureTest : public PkitoolSignTest, public ::testing::WithParamInterface<SignCase> {};

// Imported with an empty password, so no password option is needed. The label must begin with the
// prefix asserted here, and a successful sign writes nothing to stdout.
TEST_P(PkitoolSignatureTest, SignatureVerifiesWithOpenSSL) {
  const std::string label = Import("");
  ASSERT_EQ(label.rfind("CorvaneCert:signer#SHA1_HASH:", 0), 0u) << label;
  std::vector<std::string> args = SignArgs(label);
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const ProcessResult result = RunTool(args);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(SignatureVerifies(GetParam().md(), GetParam().pss));
}

// Numeric ids and names are both covered: "8" with "912" and "sha384" with "pss" must yield the
// same kind of signature. "--hash=9" and "--hash=SHA1" use the joined form, and the second shows
// that names are matched without regard to case. The lambda uses each case's name as the test
// name, so names must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Options, PkitoolSignatureTest,
    ::testing::Values(SignCase{"DefaultSha256", {}, &EVP_sha256, false},
                      SignCase{"Sha384Pss", {"--hash", "8", "--padding", "912"}, &EVP_sha384, true},
                      SignCase{"Sha512", {"--hash=9"}, &EVP_sha512, false},
                      SignCase{"NamedSha384Pss", {"--hash", "sha384", "--padding", "pss"}, &EVP_sha384, true},
                      SignCase{"NamedSha1", {"--hash=SHA1"}, &EVP_sha1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The password file ends in a newline, yet the key was imported under "s3cret-pass" without one,
// so signing succeeds only if the tool drops that trailing newline.
TEST_F(PkitoolSignTest, PasswordFromAFileNeverShown) {
  const std::string label = Import("s3cret-pass");
  pki_test::WriteFile(dir_.File("password"), std::string("s3cret-pass\n"));
  std::vector<std::string> args = SignArgs(label);
  args.insert(args.end(), {"--password-file", dir_.File("password")});
  ProcessResult result = RunTool(args);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_TRUE(SignatureVerifies(EVP_sha256(), false));

  // A wrong password signs nothing and leaves no file.
  std::filesystem::remove(dir_.File("data.sig"));
  // The same arguments are reused with only the file's contents changed, so the sole difference
  // between the two runs is the password.
  pki_test::WriteFile(dir_.File("password"), std::string("wrong-pass\n"));
  result = RunTool(args);
  // Exit 1 is the code for a failure during signing itself, as opposed to 2 for bad input or
  // usage.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.errors.find("pkitool sign: wrong password"), std::string::npos) << result.errors;
  // The signature file was removed above, so its absence shows that a failed signing wrote nothing
  // at --out.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("data.sig")));
  // Neither the wrong password nor the right one may be echoed on stdout or stderr.
  for (const std::string* text : {&result.output, &result.errors}) {
    EXPECT_EQ(text->find("wrong-pass"), std::string::npos);
    EXPECT_EQ(text->find("s3cret-pass"), std::string::npos);
  }
}

// Two exit codes are distinguished: 2 for missing options, unreadable input, a missing settings
// folder or an unknown hash or padding, and 1 when no identity matches the label. otherLabel is
// well formed, but no imported identity has that hash.
TEST_F(PkitoolSignTest, FailuresAndUsage) {
  const std::string label = Import("");
  const std::string otherLabel = "CorvaneCert:signer#SHA1_HASH:AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"sign", "--in", dir_.File("data.txt"), "--out", dir_.File("data.sig"), "--settings", settings_}, 2},
      {{"sign", "--label", label, "--out", dir_.File("data.sig"), "--settings", settings_}, 2},
      {{"sign", "--label", label, "--in", dir_.File("data.txt"), "--settings", settings_}, 2},
      // Neither a label nor the subject or fingerprint of an identity: not found.
      {{"sign", "--label", "no label", "--in", dir_.File("data.txt"), "--out", dir_.File("data.sig"), "--settings",
        settings_},
       1},
      {{"sign", "--label", label, "--in", dir_.File("missing.txt"), "--out", dir_.File("data.sig"), "--settings",
        settings_},
       2},
      {{"sign", "--label", label, "--in", dir_.File("data.txt"), "--out", dir_.File("data.sig"), "--settings",
        dir_.File("missing-folder")},
       2},
      {{"sign", "--label", label, "--in", dir_.File("data.txt"), "--out", dir_.File("data.sig"), "--settings",
        settings_, "--hash", "seven"},
       2},
      {{"sign", "--label", otherLabel, "--in", dir_.File("data.txt"), "--out", dir_.File("data.sig"), "--settings",
        settings_},
       1},
      // Ids the library does not know are refused before anything is read.
      {{"sign", "--label", label, "--in", dir_.File("data.txt"), "--out", dir_.File("data.sig"), "--settings",
        settings_, "--hash", "99"},
       2},
      {{"sign", "--label", label, "--in", dir_.File("data.txt"), "--out", dir_.File("data.sig"), "--settings",
        settings_, "--padding", "7"},
       2},
  };
  // No case may succeed, so data.sig must not exist after any of them; a case that signed would
  // leave the file and make every later check in this loop fail too.
  for (const Case& c : cases) {
    const ProcessResult result = RunTool(c.args);
    std::string line;
    // Joins the arguments with spaces, only so that a failure message shows which command line
    // failed.
    for (const std::string& arg : c.args) line += arg + " ";
    EXPECT_EQ(result.exitCode, c.exitCode) << line << "\n" << result.errors;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("data.sig"))) << line;
  }
  // cases.size() - 2 is the "--hash 99" entry; appending or reordering cases moves this index onto
  // a different case.
  const ProcessResult unknownHash = RunTool(cases[cases.size() - 2].args);
  EXPECT_NE(unknownHash.errors.find("--hash needs sha256, sha384, sha512, sha224, sha1, md5 or a hash id"),
            std::string::npos)
      << unknownHash.errors;

  // --help is not an error: it exits 0 and prints usage on stdout.
  const ProcessResult help = RunTool({"sign", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage: pkitool sign --label LABEL --in FILE --out FILE"), std::string::npos);
}

// --out naming the --in file, by any name, is refused before anything is
// signed: the signature would take the place of the data it signs.
TEST_F(PkitoolSignTest, OutputThatIsTheInputFileIsRefused) {
  // Each case names the same file as --in and --out in a different way: the literal path, a path
  // through "sub/..", a symbolic link, a chain of two links, a link as --in, and a hard link.
  const std::string label = Import("");
  const std::string data = dir_.File("data.txt");
  std::filesystem::create_symlink(data, dir_.File("link-to-data"));
  std::filesystem::create_symlink(dir_.File("link-to-data"), dir_.File("link-to-link"));
  std::filesystem::create_hard_link(data, dir_.File("hard-link"));
  // "sub" must exist so that "sub/../data.txt" resolves to data.txt.
  std::filesystem::create_directories(dir_.File("sub"));
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"SamePath", data, data},
      {"SameFileOtherSpelling", data, dir_.File("sub/../data.txt")},
      {"OutIsALinkToIn", data, dir_.File("link-to-data")},
      {"OutIsALinkToALinkToIn", data, dir_.File("link-to-link")},
      {"InIsALinkToOut", dir_.File("link-to-data"), data},
      {"OutIsAHardLinkOfIn", data, dir_.File("hard-link")},
  };
  // After each refusal (exit 2, nothing on stdout) data.txt must still hold data_ and link-to-data
  // must still be a symbolic link, so that no case has written through a link or replaced one.
  for (const Case& c : cases) {
    const ProcessResult result = RunTool({"sign", "--label", label, "--in", c.in, "--out", c.out, "--settings",
                                          settings_});
    EXPECT_EQ(result.exitCode, 2) << c.name << "\n" << result.errors;
    EXPECT_NE(result.errors.find("is the --in file"), std::string::npos) << c.name << "\n" << result.errors;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_EQ(pki::test::ReadFile(data), data_) << c.name;
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("link-to-data"))) << c.name;
  }
}

// The signature replaces --out only once it is whole: a failed signing
// leaves an earlier --out as it was, a good one replaces it and leaves no
// temporary file behind.
TEST_F(PkitoolSignTest, ExistingOutputIsReplacedOnlyBySignatureThatIsWhole) {
  // --out already exists with known contents; each failing run must leave those bytes exactly as
  // they were.
  const std::string label = Import("s3cret-pass");
  const std::string out = dir_.File("data.sig");
  const std::string earlier = "an earlier signature";
  pki_test::WriteFile(out, earlier);
  pki_test::WriteFile(dir_.File("wrong"), std::string("wrong-pass\n"));
  pki_test::WriteFile(dir_.File("right"), std::string("s3cret-pass\n"));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int exitCode;
  };
  // One failure in signing (wrong password), one in finding the identity, one in reading --in; the
  // last two are appended after SignArgs' own --label and --in.
  const std::vector<Case> failing = {
      {"WrongPassword", {"--password-file", dir_.File("wrong")}, 1},
      {"UnknownLabel", {"--label", "CorvaneCert:signer#SHA1_HASH:AAAAAAAAAAAAAAAAAAAAAAAAAAA="}, 1},
      {"MissingInput", {"--in", dir_.File("missing.txt")}, 2},
  };
  for (const Case& c : failing) {
    std::vector<std::string> args = SignArgs(label);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult result = RunTool(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.errors;
    EXPECT_EQ(pki::test::ReadFile(out), earlier) << c.name;
  }
  std::vector<std::string> args = SignArgs(label);
  args.insert(args.end(), {"--password-file", dir_.File("right")});
  const ProcessResult result = RunTool(args);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_TRUE(SignatureVerifies(EVP_sha256(), false));
  // A successful run must leave no name containing ".tmp" in the folder that holds data.sig. Only
  // that folder is listed, not subfolders.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// --- pkitool verify -----------------------------------------------------------

class PkitoolVerifyTest : public ::testing::Test {
 protected:
  // Builds root, intermediate and leaf, with the leaf's name also a DNS subject alternative name.
  // The leaf is written as DER on its own and as PEM after it in chain.pem. expired.der is the
  // same leaf recipe with both dates in the past, issued by the same intermediate.
  void SetUp() override {
    pki_test::CertSpec rootSpec = pki_test::CertSpec::Ca("/C=US/O=Example/CN=Test Root");
    root_ = builder_.Root(rootSpec);
    intermediate_ = builder_.Issue(root_, pki_test::CertSpec::Ca("/C=US/O=Example/CN=Test Intermediate", 0));
    pki_test::CertSpec leafSpec = pki_test::CertSpec::Leaf("/C=US/O=Example/CN=host.example.test");
    leafSpec.subjectAltNames = {pki_test::GeneralName::Dns("host.example.test")};
    leaf_ = builder_.Issue(intermediate_, leafSpec);
    root_.WritePem(dir_.File("root.pem"));
    intermediate_.WritePem(dir_.File("intermediate.pem"));
    leaf_.WriteDer(dir_.File("leaf.der"));
    pki_test::WriteFile(dir_.File("chain.pem"), leaf_.ToPem() + intermediate_.ToPem());
    pki_test::CertSpec expiredSpec = leafSpec;
    expiredSpec.notBefore = pki_test::Now() - 30 * pki_test::kDay;
    expiredSpec.notAfter = pki_test::Now() - pki_test::kDay;
    builder_.Issue(intermediate_, expiredSpec).WriteDer(dir_.File("expired.der"));
  }

  // A fresh settings folder for each run, so that no run sees what another
  // one cached.
  std::string Settings() {
    // runs_ gives settings1, settings2, … so every call returns a new empty folder.
    const std::string folder = dir_.File("settings" + std::to_string(++runs_));
    std::filesystem::create_directories(folder);
    return folder;
  }

  // Puts "verify" first and a new --settings folder last, so arguments given by a test cannot
  // change the folder used.
  ProcessResult Verify(std::vector<std::string> args) {
    args.insert(args.begin(), "verify");
    args.insert(args.end(), {"--settings", Settings()});
    return RunTool(args);
  }

  pki_test::TempDir dir_;
  pki_test::PkiBuilder builder_;
  pki_test::TestCert root_, intermediate_, leaf_;
  int runs_ = 0;
};

// Files the tool must reject: PEM armour around text that is not base64, five raw bytes that are
// not a certificate, and a configuration line that is not a setting. Every case, including no
// arguments and two certificates, must exit 2 and write something to stderr.
TEST_F(PkitoolVerifyTest, UsageAndInputErrors) {
  pki_test::WriteFile(dir_.File("garbage.pem"), std::string("-----BEGIN CERTIFICATE-----\nnot!base64\n-----END CERTIFICATE-----\n"));
  pki_test::WriteFile(dir_.File("garbage.der"), std::string("\x30\x03\x02\x01\x00", 5));
  pki_test::WriteFile(dir_.File("broken_config"), std::string("this is not a setting\n"));
  const std::string leaf = dir_.File("leaf.der");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {leaf, leaf},
      {leaf, "--bogus"},
      {leaf, "--purpose", "99"},
      {leaf, "--purpose", "0"},
      {leaf, "--purpose", "email"},
      {leaf, "--host"},
      {dir_.File("missing.pem")},
      {dir_.File("garbage.pem")},
      {dir_.File("garbage.der")},
      {leaf, "--chain", dir_.File("missing.pem")},
      {leaf, "--trust", dir_.File("garbage.der")},
      {leaf, "--config", dir_.File("missing_config")},
      {leaf, "--config", dir_.File("broken_config")},
  };
  for (const auto& args : cases) {
    const ProcessResult result = Verify(args);
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    EXPECT_EQ(result.exitCode, 2) << line << "\n" << result.output << result.errors;
    EXPECT_NE(result.errors, "") << line;
  }
  // The broken_config case is run again only to check the wording of its message.
  const ProcessResult syntax = Verify({leaf, "--config", dir_.File("broken_config")});
  EXPECT_NE(syntax.errors.find("syntax error"), std::string::npos) << syntax.errors;

  const ProcessResult help = RunTool({"verify", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage: pkitool verify CERT"), std::string::npos);
}

// The root comes only from --trust and the intermediate only from --chain, so the path in the JSON
// shows where each came from.
TEST_F(PkitoolVerifyTest, JsonHoldsVerdictChainAndLog) {
  const ProcessResult result = Verify({dir_.File("leaf.der"), "--trust", dir_.File("root.pem"), "--chain",
                                       dir_.File("intermediate.pem"), "--host", "host.example.test", "--purpose", "1",
                                       "--json"});
  ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
  const std::string& out = result.output;
  // One object on one line.
  ASSERT_EQ(Occurrences(out, "\n"), 1u) << out;
  // Together with the single-newline check above, the object must open the output and end with
  // "}\n", so nothing else is printed on stdout.
  EXPECT_EQ(out.front(), '{');
  EXPECT_EQ(out.substr(out.size() - 2), "}\n");
  EXPECT_NE(out.find("\"subject\":\"CN=host.example.test, O=Example, C=US\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"trustAnchors\":1"), std::string::npos) << out;
  EXPECT_NE(out.find("\"host\":{\"name\":\"host.example.test\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"purpose\":{\"value\":1"), std::string::npos) << out;
  // The chain runs from the certificate to the anchor given for this run.
  const size_t leafAt = out.find("{\"subject\":\"CN=host.example.test, O=Example, C=US\",\"issuer\":\"CN=Test Intermediate");
  // leafAt is searched with the issuer after the subject, so it finds the leaf's entry in the path
  // array and not an earlier subject field elsewhere in the object; the three positions must then
  // be in path order.
  const size_t intermediateAt = out.find("{\"subject\":\"CN=Test Intermediate, O=Example, C=US\"");
  const size_t rootAt = out.find("{\"subject\":\"CN=Test Root, O=Example, C=US\"");
  ASSERT_NE(leafAt, std::string::npos) << out;
  ASSERT_NE(intermediateAt, std::string::npos) << out;
  ASSERT_NE(rootAt, std::string::npos) << out;
  EXPECT_LT(leafAt, intermediateAt);
  EXPECT_LT(intermediateAt, rootAt);
  EXPECT_NE(out.find("\"source\":\"trust\"}]"), std::string::npos) << out;
  // The narrated log, as the library delivered it.
  EXPECT_NE(out.find("\"log\":[\"PKI: "), std::string::npos) << out;
  EXPECT_NE(out.find("\"PKI: PKI_CreateSession succeeded\""), std::string::npos) << out;
  // The valid flag agrees with the exit status.
  EXPECT_EQ(out.find("\"valid\":true,") != std::string::npos, result.exitCode == 0) << out;

  // With --quiet the log array is still present, but empty.
  const ProcessResult quiet = Verify({dir_.File("leaf.der"), "--trust", dir_.File("root.pem"), "--json", "--quiet"});
  EXPECT_NE(quiet.output.find("\"log\":[]}"), std::string::npos) << quiet.output;
}

// Exit status and JSON verdict agree for chains that do not validate.
TEST_F(PkitoolVerifyTest, JsonOnExpiredAndUntrustedChains) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The unrelated root goes in a separate temporary folder so that it is not in dir_. The leaf
  // then has a complete chain up to the intermediate and an anchor that did not issue it.
  const pki_test::TempDir other;
  const pki_test::TestCert stranger = builder_.Root(pki_test::CertSpec::Ca("/C=US/O=Elsewhere/CN=Other Root"));
  stranger.WritePem(other.File("other-root.pem"));
  const std::vector<Case> cases = {
      {"expired", {dir_.File("expired.der"), "--trust", dir_.File("root.pem"), "--chain", dir_.File("intermediate.pem")}},
      {"untrusted", {dir_.File("leaf.der"), "--trust", other.File("other-root.pem"), "--chain",
                     dir_.File("intermediate.pem")}},
  };
  // Both cases must exit 1 with valid false, yet still carry a "path" object and stay on one line.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const ProcessResult result = Verify(args);
    EXPECT_EQ(result.exitCode, 1) << c.name << "\n" << result.output << result.errors;
    EXPECT_NE(result.output.find("\"valid\":false,"), std::string::npos) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find("\"path\":{"), std::string::npos) << c.name << "\n" << result.output;
    EXPECT_EQ(Occurrences(result.output, "\n"), 1u) << c.name;
  }
}

// RunTool is called directly rather than Verify so that the settings folder is known and can be
// opened afterwards. Only exit 2 (rejected input) is ruled out, because the point is the anchor
// count and the store, not the verdict.
TEST_F(PkitoolVerifyTest, TrustAnchorsOfThisRunAreNotKept) {
  const std::string settings = dir_.File("kept");
  std::filesystem::create_directories(settings);
  const ProcessResult result = RunTool({"verify", dir_.File("leaf.der"), "--trust", dir_.File("root.pem"), "--trust",
                                    dir_.File("intermediate.pem"), "--settings", settings, "--json"});
  ASSERT_NE(result.exitCode, 2) << result.errors;
  EXPECT_NE(result.output.find("\"trustAnchors\":2"), std::string::npos) << result.output;
  // Nothing was written into the settings folder's trust store.
  pki::CPKI instance(nullptr);
  // Opens the same folder in this process; its own store must hold no anchors, so the two --trust
  // files served only that run.
  ASSERT_NE(instance.InitializeStoreManager(settings.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(sessiontest::CountAnchors(pki::GetStoreManager()->OwnStore()), 0u);
  instance.CleanupStoreManager();
}

// The first run has a full chain and a matching host. Its stdout must begin with the verdict block
// (rfind from position 0 finds only a prefix), while the library's lines and the tool's notes go
// to stderr.
TEST_F(PkitoolVerifyTest, NarratesAndDecides) {
  const std::string leaf = dir_.File("leaf.der");
  const ProcessResult valid =
      Verify({leaf, "--trust", dir_.File("root.pem"), "--chain", dir_.File("intermediate.pem"), "--host",
              "host.example.test"});
  // The narration on stderr, the verdict alone on stdout.
  ASSERT_NE(valid.errors.find("PKI: Verify certificate:"), std::string::npos) << valid.errors;
  EXPECT_EQ(valid.exitCode, 0) << valid.output << valid.errors;
  EXPECT_NE(valid.errors.find("PKI: PKI_CreateSession succeeded\n"), std::string::npos);
  EXPECT_EQ(valid.output.rfind("Verdict: valid (certificate CN=host.example.test, O=Example, C=US)\n"
                           "Trust anchor: CN=Test Root, O=Example, C=US, from the alternate store\n"
                           "Checked: signatures and validity dates ok up to the trust anchor; host host.example.test "
                           "matches; purpose: not checked; revocation: not checked\n"
                           "Path, from the certificate to its trust anchor:\n",
                           0),
            0u)
      << valid.output;
  // Without revocation checking the library logs that it skipped "path
  // validation"; a note after the log says what that line means.
  EXPECT_NE(valid.errors.find("PKI: Skipping certificate path validation (based on configuration settings)\n"),
            std::string::npos);
  EXPECT_NE(valid.errors.find("pkitool verify: the library's \"Skipping certificate path validation\" line and its "
                              "\"(unverified)\" marks mean that revocation was not checked (no --crl or --ocsp); "
                              "every signature and validity date on the path was checked\n"),
            std::string::npos)
      << valid.errors;

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* reason;
  };
  // Cases: chain.pem holds leaf and intermediate together, so --chain is not needed; a host that
  // does not match; no intermediate at all; and purpose given as "2" and as "client", both of
  // which must be valid for this leaf.
  const std::vector<Case> cases = {
      // A PEM file with the certificate and its intermediate.
      {{dir_.File("chain.pem"), "--trust", dir_.File("root.pem")}, 0, "Verdict: valid"},
      {{leaf, "--trust", dir_.File("root.pem"), "--chain", dir_.File("intermediate.pem"), "--host",
        "other.example.test"},
       1, "host name 'other.example.test' does not match (certificate CN=host.example.test"},
      {{leaf, "--trust", dir_.File("root.pem")}, 1, "the certificate path does not validate: "},
      {{leaf, "--trust", dir_.File("root.pem"), "--chain", dir_.File("intermediate.pem"), "--purpose", "2"}, 0,
       "Verdict: valid"},
      {{leaf, "--trust", dir_.File("root.pem"), "--chain", dir_.File("intermediate.pem"), "--purpose", "client"}, 0,
       "Verdict: valid"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Verify(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
  }

  // With --config the library still names the folder's file; the tool says
  // which text it handed over.
  pki_test::WriteFile(dir_.File("other_config"), std::string("LdapTimeout = 5\n"));
  const ProcessResult configured = Verify({leaf, "--trust", dir_.File("root.pem"), "--config", dir_.File("other_config")});
  EXPECT_NE(configured.errors.find("pkitool verify: the configuration comes from " + dir_.File("other_config") +
                                   " (--config); "),
            std::string::npos)
      << configured.errors;
  EXPECT_NE(configured.errors.find("PKI: LDAP Timeout: 5 seconds"), std::string::npos) << configured.errors;

  // --quiet keeps only the verdict.
  const ProcessResult quiet = Verify({leaf, "--trust", dir_.File("root.pem"), "--quiet"});
  EXPECT_EQ(quiet.exitCode, 1);
  EXPECT_EQ(quiet.errors, "");
  EXPECT_EQ(quiet.output.rfind("Verdict: not valid: ", 0), 0u) << quiet.output;
}

// After the verdict pkitool says what the run checked and how, in text and
// in JSON: a valid path means its signatures and dates held; host name and
// purpose only when asked; revocation by the means switched on.
TEST_F(PkitoolVerifyTest, SaysWhatWasChecked) {
  const std::string leaf = dir_.File("leaf.der");
  const std::vector<std::string> path = {leaf, "--trust", dir_.File("root.pem"), "--chain",
                                         dir_.File("intermediate.pem")};
  struct Case {
    std::vector<std::string> extra;
    const char* text;
    const char* json;
  };
  const std::vector<Case> cases = {
      {{"--host", "host.example.test", "--purpose", "server"},
       "signatures and validity dates ok up to the trust anchor; host host.example.test matches; purpose server "
       "allowed; revocation: not checked",
       R"({"path":"ok","host":"match","purpose":"allowed","revocation":"not checked"})"},
      {{"--host", "other.example.test"},
       "signatures and validity dates ok up to the trust anchor; host other.example.test does not match; purpose: "
       "not checked; revocation: not checked",
       R"({"path":"ok","host":"no match","purpose":"not checked","revocation":"not checked"})"},
      // No CRL is to be had for these certificates: the path fails on it.
      {{"--crl"}, "path not valid (see the verdict); host: not checked; purpose: not checked; revocation: by CRL",
       R"({"path":"not valid","host":"not checked","purpose":"not checked","revocation":"CRL"})"},
      {{"--crl", "--ocsp"}, "path not valid (see the verdict); host: not checked; purpose: not checked; revocation: by CRL and OCSP",
       R"({"path":"not valid","host":"not checked","purpose":"not checked","revocation":"CRL and OCSP"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = path;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--quiet");
    const ProcessResult text = Verify(args);
    EXPECT_NE(text.output.find(std::string("\nChecked: ") + c.text + "\n"), std::string::npos)
        << c.extra[0] << "\n" << text.output;
    args.push_back("--json");
    const ProcessResult json = Verify(args);
    EXPECT_NE(json.output.find(std::string("\"checked\":") + c.json), std::string::npos)
        << c.extra[0] << "\n" << json.output;
  }

  // A path that does not validate is not called checked.
  const ProcessResult broken = Verify({leaf, "--trust", dir_.File("root.pem"), "--quiet"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.output.find("\nChecked: path not valid (see the verdict); host: not checked; purpose: not "
                               "checked; revocation: not checked\n"),
            std::string::npos)
      << broken.output;
}

// Error numbers in the library's lines are put into words where pkitool
// shows them, after the library's unchanged text: on stderr and in the
// JSON log.
TEST_F(PkitoolVerifyTest, LibraryErrorNumbersAreShownInWords) {
  // The caIssuers URL points at a loopback port with no listener, so the library's download of the
  // missing intermediate fails and logs the HTTP error line checked below.
  const std::string closed = std::to_string(pki::test::FreeLoopbackPort());
  pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/C=US/O=Example/CN=words.example.test");
  recipe.caIssuersUrls = {"http://127.0.0.1:" + closed + "/intermediate.der"};
  builder_.Issue(intermediate_, recipe).WriteDer(dir_.File("words.der"));
  const std::string line = "HTTP: ERROR: HttpSendRequest Failed: (12029) ";
  const std::string words = "  [12029: the connection to the server failed]";

  const ProcessResult text = Verify({dir_.File("words.der"), "--trust", dir_.File("root.pem")});
  EXPECT_EQ(text.exitCode, 1) << text.output << text.errors;
  // The line is cut at its newline (or at the end of stderr if there is none), and only its ending
  // is compared, so the library's own text before the added words may vary.
  const size_t at = text.errors.find(line);
  ASSERT_NE(at, std::string::npos) << text.errors;
  const std::string shown = text.errors.substr(at, text.errors.find('\n', at) - at);
  EXPECT_EQ(shown.substr(shown.size() - words.size()), words) << shown;

  const ProcessResult json = Verify({dir_.File("words.der"), "--trust", dir_.File("root.pem"), "--json"});
  EXPECT_EQ(json.exitCode, 1);
  const size_t inLog = json.output.find(line);
  ASSERT_NE(inLog, std::string::npos) << json.output;
  // In the JSON log the words must come right before a closing quote, that is, at the end of the
  // same log string as the library's line.
  EXPECT_NE(json.output.find(words + "\"", inLog), std::string::npos) << json.output;
}

// The verdict says why a path does not validate, in the words OpenSSL uses,
// with the depth and the certificate there; --quiet keeps it, and the JSON
// carries it field by field.
TEST_F(PkitoolVerifyTest, VerdictSaysWhy) {
  // A self-signed certificate made from a leaf recipe, unrelated to the root passed with --trust.
  const pki_test::TestCert stranger = builder_.Root(pki_test::CertSpec::Leaf("/C=US/O=Elsewhere/CN=self made"));
  stranger.WriteDer(dir_.File("self.der"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
    int error;
    int depth;
    const char* subject;
    const char* more;  // what the reason adds after the subject
  };
  // Each case gives the reason text, OpenSSL error number, depth and subject the verdict must
  // report; `more` is what follows the subject: the expiry date for the expired leaf, and the
  // status for the other two.
  const std::vector<Case> cases = {
      {"expired", {dir_.File("expired.der"), "--chain", dir_.File("intermediate.pem")}, "certificate has expired",
       10, 0, "CN=host.example.test, O=Example, C=US", ", expired on "},
      {"missing issuer", {dir_.File("leaf.der")}, "unable to get local issuer certificate", 20, 0,
       "CN=host.example.test, O=Example, C=US", " (status 5)"},
      {"self-signed", {dir_.File("self.der")}, "self-signed certificate", 18, 0, "CN=self made, O=Elsewhere, C=US",
       " (status 5)"},
  };
  // --trust root and --quiet are added to every case, so the verdict line must still appear under
  // --quiet. The JSON run then repeats the same arguments plus --json.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--trust", dir_.File("root.pem"), "--quiet"});
    const ProcessResult text = Verify(args);
    EXPECT_EQ(text.exitCode, 1) << c.name;
    const std::string why = std::string("the certificate path does not validate: ") + c.reason + " (OpenSSL error " +
                            std::to_string(c.error) + ") at depth " + std::to_string(c.depth) + ", " + c.subject +
                            c.more;
    EXPECT_NE(text.output.find("Verdict: not valid: " + why), std::string::npos) << c.name << "\n" << text.output;

    args.push_back("--json");
    const ProcessResult json = Verify(args);
    EXPECT_NE(json.output.find(std::string("\"path\":{\"status\":5,\"valid\":false,\"reason\":\"") + c.reason +
                               "\",\"error\":" + std::to_string(c.error) + ",\"depth\":" + std::to_string(c.depth) +
                               ",\"subject\":\"" + c.subject + "\",\"detail\":\""),
              std::string::npos)
        << c.name << "\n" << json.output;
  }
  // A valid path has no reason.
  const ProcessResult valid = Verify({dir_.File("chain.pem"), "--trust", dir_.File("root.pem"), "--json", "--quiet"});
  // For a valid path every reason field is present with the value null, rather than left out.
  EXPECT_NE(valid.output.find("\"path\":{\"status\":1,\"valid\":true,\"reason\":null,\"error\":null,\"depth\":null,"
                              "\"subject\":null,\"detail\":null}"),
            std::string::npos)
      << valid.output;
}

// A PEM file with the intermediate first: the end-entity certificate after
// it is the one checked, and a note says so.
TEST_F(PkitoolVerifyTest, CaFirstInTheFileChecksTheEndEntityCertificate) {
  // The intermediate comes before the leaf in the file. The verdict must be the same as for a
  // correctly ordered file, and stderr must carry a note naming both certificates.
  pki_test::WriteFile(dir_.File("wrongorder.pem"), intermediate_.ToPem() + leaf_.ToPem());
  const ProcessResult result =
      Verify({dir_.File("wrongorder.pem"), "--trust", dir_.File("root.pem"), "--host", "host.example.test"});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_EQ(result.output.rfind("Verdict: valid (certificate CN=host.example.test, O=Example, C=US)\n"
                           "Trust anchor: CN=Test Root, O=Example, C=US, from the alternate store\n"
                           "Checked: signatures and validity dates ok up to the trust anchor; host host.example.test "
                           "matches; purpose: not checked; revocation: not checked\n"
                           "Path, from the certificate to its trust anchor:\n",
                           0),
            0u)
      << result.output;
  EXPECT_NE(result.errors.find("starts with the CA certificate CN=Test Intermediate, O=Example, C=US; checking the "
                               "end-entity certificate CN=host.example.test, O=Example, C=US that follows it"),
            std::string::npos)
      << result.errors;
  // A file of CA certificates only is checked as it is.
  pki_test::WriteFile(dir_.File("cas.pem"), intermediate_.ToPem() + root_.ToPem());
  // With no end-entity certificate in the file, the first certificate, the intermediate, is the
  // one reported; its validity is not asserted.
  const ProcessResult cas = Verify({dir_.File("cas.pem"), "--trust", dir_.File("root.pem"), "--quiet"});
  EXPECT_NE(cas.output.find("(certificate CN=Test Intermediate, O=Example, C=US)"), std::string::npos) << cas.output;
}

// The JSON counts the anchors the library narrates, wherever they came from.
TEST_F(PkitoolVerifyTest, JsonCountsTheAnchorsOfTheSettingsFolder) {
  // The root enters the folder's own trust store through "pkitool trust add", and system trusts
  // are switched off, so the narrated count and the JSON count can only be 1. No --trust is given
  // to this verify run.
  const std::string settings = Settings();
  ASSERT_EQ(RunTool({"trust", "add", dir_.File("root.pem"), "--settings", settings}).exitCode, 0);
  // Without the system store, whose anchors the machine decides.
  ASSERT_EQ(RunTool({"config", "set", "SslUseSystemTrusts", "0", "--settings", settings}).exitCode, 0);
  const ProcessResult result =
      RunTool({"verify", dir_.File("chain.pem"), "--settings", settings, "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("\"PKI: Adding 1 trust anchors from the Corvane Trust Store\""), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("\"trustAnchors\":1,"), std::string::npos) << result.output;
}

TEST_F(PkitoolVerifyTest, TheExampleScriptMakesAChainThatHoldsTogether) {
  const std::string out = dir_.File("example");
  // The script is run from the source tree and writes its chain into "example" for host
  // demo.example.test.
  const ProcessResult made =
      RunProcess({"bash", std::string(PKI_SOURCE_DIR) + "/examples/make-example-pki.sh", out, "demo.example.test"});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  const ProcessResult result = Verify({out + "/leaf.pem", "--trust", out + "/root.pem", "--chain",
                                       out + "/intermediate.pem", "--host", "demo.example.test", "--json"});
  // Only rejected input (exit 2) fails here. The root must end the path with serial 1001 and
  // source "trust"; exit 0 is demanded only when the library narrated a certificate verification
  // in the JSON log.
  ASSERT_NE(result.exitCode, 2) << result.errors;
  EXPECT_NE(result.output.find("\"subject\":\"CN=demo.example.test, O=Example PKI, C=US\""), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("{\"subject\":\"CN=Example Root CA, O=Example PKI, C=US\",\"issuer\":\"CN=Example "
                               "Root CA, O=Example PKI, C=US\",\"serial\":\"1001\",\"source\":\"trust\"}]"),
            std::string::npos)
      << result.output;
  if (result.output.find("\"PKI: Verify certificate:\"") != std::string::npos) {
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }
}

// --- pkitool verify --connect ----------------------------------------------------

using pki::test::TlsServer;

// Unlike the parent's Verify, runs here share one settings folder, set in SetUp, so the root added
// there stays trusted for every Connect call.
class PkitoolConnectTest : public PkitoolVerifyTest {
 protected:
  void SetUp() override {
    PkitoolVerifyTest::SetUp();
    // The server certificate is for "localhost" only; a second one, issued
    // by the root directly, is handed out only to clients that ask for
    // "localhost" by server name indication.
    pki_test::CertSpec leafSpec = pki_test::CertSpec::Leaf("/C=US/O=Example/CN=localhost");
    leafSpec.subjectAltNames = {pki_test::GeneralName::Dns("localhost")};
    const pki_test::TestCert leaf = builder_.Issue(intermediate_, leafSpec);
    leaf.WritePem(dir_.File("server.pem"));
    leaf.WriteKeyPem(dir_.File("server.key"));
    pki_test::CertSpec sniSpec = pki_test::CertSpec::Leaf("/C=US/O=Example/CN=localhost by name");
    sniSpec.subjectAltNames = {pki_test::GeneralName::Dns("localhost")};
    const pki_test::TestCert sni = builder_.Issue(root_, sniSpec);
    sni.WritePem(dir_.File("sni.pem"));
    sni.WriteKeyPem(dir_.File("sni.key"));
    const pki_test::TestCert stranger = builder_.Root(pki_test::CertSpec::Leaf("/C=US/O=Elsewhere/CN=default"));
    stranger.WritePem(dir_.File("stranger.pem"));
    stranger.WriteKeyPem(dir_.File("stranger.key"));

    // The root is trusted through the settings folder's trust store.
    settings_ = dir_.File("connect-settings");
    std::filesystem::create_directories(settings_);
    // The root is trusted only through the folder's store; Connect passes no --trust.
    const ProcessResult added = RunTool({"trust", "add", dir_.File("root.pem"), "--settings", settings_});
    ASSERT_EQ(added.exitCode, 0) << added.errors;
  }

  // Puts "verify --connect" first and this fixture's settings folder last, around the target and
  // options a test gives.
  ProcessResult Connect(std::vector<std::string> args) {
    args.insert(args.begin(), {"verify", "--connect"});
    args.insert(args.end(), {"--settings", settings_});
    return RunTool(args);
  }

  std::string settings_;
};

TEST_F(PkitoolConnectTest, ValidatesWhatTheServerSent) {
  // Three servers: one sending leaf and intermediate, one sending the leaf alone, and one whose
  // default certificate is the unrelated self-signed one, with the root-issued certificate for
  // "localhost" given only when the client names that server.
  TlsServer full({"-cert", dir_.File("server.pem"), "-key", dir_.File("server.key"), "-cert_chain",
                  dir_.File("intermediate.pem")});
  TlsServer leafOnly({"-cert", dir_.File("server.pem"), "-key", dir_.File("server.key")});
  TlsServer byName({"-cert", dir_.File("stranger.pem"), "-key", dir_.File("stranger.key"), "-servername",
                    "localhost", "-cert2", dir_.File("sni.pem"), "-key2", dir_.File("sni.key")});
  ASSERT_TRUE(full.started() && leafOnly.started() && byName.started());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> texts;  // each must be in the output
  };
  const std::vector<Case> cases = {
      {"right chain",
       {"localhost:" + full.Port()},
       0,
       {"the server sent 2 certificates:\n  1. CN=localhost, O=Example, C=US\n",
        "  2. CN=Test Intermediate, O=Example, C=US\n", "\nVerdict: valid (certificate CN=localhost, O=Example, C=US)\n"}},
      {"missing intermediate",
       {"localhost:" + leafOnly.Port()},
       1,
       {"the server sent 1 certificate:\n", "Verdict: not valid: the certificate path does not validate"}},
      // The host name checked is the one connected to.
      {"wrong host name",
       {"127.0.0.1:" + full.Port()},
       1,
       {"Verdict: not valid: host name '127.0.0.1' does not match (certificate CN=localhost"}},
      {"host given", {"127.0.0.1:" + full.Port(), "--host", "localhost"}, 0, {"Verdict: valid"}},
      // The certificate for "localhost" comes only to a client that names it.
      {"server name sent", {"localhost:" + byName.Port()}, 0, {"1. CN=localhost by name", "Verdict: valid"}},
      // No server name is sent for an address: the server's default comes.
      {"no server name for an address",
       {"127.0.0.1:" + byName.Port(), "--host", "localhost"},
       1,
       {"1. CN=default, O=Elsewhere", "Verdict: not valid"}},
  };
  // Every case, valid or not, must print the expected texts on stdout and the library's narration
  // on stderr.
  for (const Case& c : cases) {
    const ProcessResult result = Connect(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << result.output << result.errors;
    for (const std::string& text : c.texts) {
      EXPECT_NE(result.output.find(text), std::string::npos) << c.name << ": " << text << "\n" << result.output;
    }
    // The validation is narrated as for a certificate file.
    EXPECT_NE(result.errors.find("PKI: Verify certificate:"), std::string::npos) << c.name << "\n" << result.errors;
  }
  // Without --host, the name taken from the target ("localhost") is the one the library's
  // host-name check compares.
  const ProcessResult named = Connect({"localhost:" + full.Port()});
  EXPECT_NE(named.errors.find("PKI_HostnameCheck: comparing 'localhost'"), std::string::npos) << named.errors;

  // The JSON names the host and port given and the address actually connected to, marks
  // certificates as coming from the server, and records a host match.
  const ProcessResult json = Connect({"localhost:" + full.Port(), "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.output << json.errors;
  EXPECT_NE(json.output.find("\"server\":{\"host\":\"localhost\",\"port\":" + full.Port() +
                             ",\"address\":\"127.0.0.1:" + full.Port() + "\""),
            std::string::npos)
      << json.output;
  EXPECT_NE(json.output.find("\"source\":\"server\""), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"host\":{\"name\":\"localhost\",\"match\":true}"), std::string::npos)
      << json.output;
}

TEST_F(PkitoolConnectTest, UnreachableServersAreInputErrors) {
  // The silent listener accepts the connection but never answers, so only the one-second --timeout
  // ends that case.
  const pki::test::SilentListener silent;  // accepts, never answers
  const std::string closed = std::to_string(pki::test::FreeLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each target or option must be rejected as input with exit 2 before any verdict: a closed port,
  // a timeout, port 0, a named port, an unclosed IPv6 bracket, a target together with a
  // certificate file, and a zero timeout.
  const std::vector<Case> cases = {
      {{"127.0.0.1:" + closed}, "cannot connect to 127.0.0.1 port " },
      {{"127.0.0.1:" + std::to_string(silent.port()), "--timeout", "1"}, "timed out"},
      {{"localhost:0"}, "the port must be a number from 1 to 65535"},
      {{"localhost:https"}, "the port must be a number"},
      {{"[::1"}, "no closing ']'"},
      {{"localhost", dir_.File("leaf.der")}, "not both"},
      {{"localhost", "--timeout", "0"}, "--timeout needs"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Connect(c.args);
    // Failures are labelled by the first argument only, which is enough to tell the cases apart.
    EXPECT_EQ(result.exitCode, 2) << c.args[0] << "\n" << result.output << result.errors;
    EXPECT_NE(result.errors.find(c.message), std::string::npos) << c.args[0] << "\n" << result.errors;
    EXPECT_EQ(result.output.find("Verdict"), std::string::npos) << result.output;
  }
}

}  // namespace
