// The path picture that ends pkitool verify: one line per certificate from
// the certificate checked to its trust anchor, with issuer, validity, where
// the certificate came from and a mark; the same fields in --json; colour
// on a terminal only. The tool runs as the built binary with a home and a
// system store of its own.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/pki_builder.h"
#include "tests/support/process.h"
#include "tests/support/tls_server.h"

namespace {

using pki::test::ProcessResult;
using pki_test::CertSpec;
using pki_test::TestCert;

// The exact heading the text picture starts under; PictureLines looks for it followed by a
// newline, and the JSON test checks that it is absent there.
constexpr char kHeading[] = "Path, from the certificate to its trust anchor:";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Writes a certificate time the way the tool's picture and JSON write it, in UTC with a trailing
// Z. Expected lines are then built from the certificates' own dates rather than from fixed text.
std::string TimeText(const ASN1_TIME* time) {
  struct tm parts {};
  // A time OpenSSL cannot convert becomes "?", which then matches no real line.
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// The picture's line for a certificate at hand.
std::string Line(size_t depth, const std::string& subject, const std::string& issuer, const TestCert& cert,
                 const std::string& source, const std::string& mark) {
  // The fields are joined in the order the tool prints them: two spaces, depth, subject, "issued
  // by" issuer, validity as from..to, source and mark, separated by "; ". For the root this gives
  // "  2 CN=Path Root, O=Example, C=US; issued by CN=Path Root, O=Example, C=US; valid
  // <from>..<to>; own store; ok".
  return "  " + std::to_string(depth) + " " + subject + "; issued by " + issuer + "; valid " +
         TimeText(X509_get0_notBefore(cert.x509())) + ".." + TimeText(X509_get0_notAfter(cert.x509())) + "; " +
         source + "; " + mark;
}

// The lines after the heading.
std::vector<std::string> PictureLines(const std::string& output) {
  std::vector<std::string> lines;
  // The heading must end its own line. Output without it, such as a JSON run or a failure before
  // the picture, gives an empty vector, which differs from any expected list.
  const size_t at = output.find(std::string(kHeading) + "\n");
  if (at == std::string::npos) return lines;
  // sizeof(kHeading) counts the terminating NUL, one more than the heading's length. The skip
  // therefore covers exactly the heading and its newline, and the stream starts at the depth-0
  // line.
  std::istringstream rest(output.substr(at + sizeof(kHeading)));
  // Every later line is kept, so a test that compares the whole vector with three lines also
  // checks that nothing follows the picture.
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own temporary folder with a settings folder, a system store, a hashed folder
// and a home, plus a freshly issued root, intermediate and leaf written as PEM files.
class VerifyPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are the folders Env() names: settings for --settings, system/ROOT, CA and MY under
    // NVX_SYSTEM_STORE, hashed for SSL_CERT_DIR and home for HOME.
    for (const char* folder : {"settings", "system/ROOT", "system/CA", "system/MY", "hashed", "home"}) {
      std::filesystem::create_directories(dir_.File(folder));
    }
    // With an empty bundle under SSL_CERT_FILE, no anchor comes from there unless a case writes
    // one in.
    pki_test::WriteFile(Bundle(), std::string());
    // Root, intermediate and leaf form a three-deep path, shown at depths 2, 1 and 0 in the
    // picture.
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Path Root"));
    intermediate_ = builder_.Issue(root_, CertSpec::Ca("/C=US/O=Example/CN=Path Intermediate"));
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=path.example.test");
    // The DNS name lets --host path.example.test match in the TLS test.
    leafSpec.subjectAltNames = {pki_test::GeneralName::Dns("path.example.test")};
    leaf_ = builder_.Issue(intermediate_, leafSpec);
    // The files are written once here; a test that issues a certificate again rewrites its file.
    root_.WritePem(dir_.File("root.pem"));
    intermediate_.WritePem(dir_.File("intermediate.pem"));
    leaf_.WritePem(dir_.File("leaf.pem"));
  }

  std::string Bundle() const { return dir_.File("bundle.pem"); }
  std::string Settings() const { return dir_.File("settings"); }

  // Every location the tool or OpenSSL reads is pointed inside the temporary folder, so the user's
  // own home, stores and policy file stay out of the path. NO_COLOR is given as empty, which the
  // terminal test turns into an unset variable.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", dir_.File("home")},
            {"XDG_CONFIG_HOME", dir_.File("home/.config")},
            {"XDG_STATE_HOME", dir_.File("home/.state")},
            {"XDG_DATA_HOME", ""},
            {"TMPDIR", dir_.Path()},
            {"NVX_POLICY_FILE", dir_.File("no-policy.reg")},
            {"NVX_SYSTEM_STORE", dir_.File("system")},
            {"SSL_CERT_FILE", Bundle()},
            {"SSL_CERT_DIR", dir_.File("hashed")},
            {"NO_COLOR", ""}};
  }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    // The binary path comes first as argv[0], then the verify command, then the test's own
    // arguments.
    args.insert(args.begin(), {pki::test::BinaryDir() + "/pkitool", "verify"});
    // These are appended last, so every run uses the fixture's settings folder whatever its other
    // arguments.
    args.insert(args.end(), {"--settings", Settings(), "--quiet"});
    return args;
  }

  // One run of pkitool verify in the fixture's environment; the result carries the exit code, the
  // output and the errors.
  ProcessResult Run(const std::vector<std::string>& args) const { return pki::test::RunProcess(Args(args), Env()); }

  // Adds cert as an anchor of the tool's own store through `pkitool trust add`, in the same
  // settings folder that verify reads. The PEM passes through one fixed file name, so each call
  // overwrites the previous copy.
  void TrustInOwnStore(const TestCert& cert) {
    const std::string file = dir_.File("own-anchor.pem");
    cert.WritePem(file);
    const ProcessResult r = pki::test::RunProcess(
        {pki::test::BinaryDir() + "/pkitool", "trust", "add", file, "--settings", Settings(), "--quiet"}, Env());
    ASSERT_EQ(r.exitCode, 0) << r.errors;
  }

  // Expected picture lines for the fixture's certificates. Subjects are in the tool's order, most
  // specific part first, so "/C=US/O=Example/CN=Path Root" is printed as "CN=Path Root, O=Example,
  // C=US".
  std::string LeafLine(const std::string& source, const std::string& mark = "ok") const {
    return Line(0, "CN=path.example.test, O=Example, C=US", "CN=Path Intermediate, O=Example, C=US", leaf_, source,
                mark);
  }
  std::string IntermediateLine(const std::string& source, const std::string& mark = "ok") const {
    return Line(1, "CN=Path Intermediate, O=Example, C=US", "CN=Path Root, O=Example, C=US", intermediate_, source,
                mark);
  }
  // The root issued itself, so its subject and issuer are the same name; its mark is fixed to
  // "ok".
  std::string RootLine(const std::string& source) const {
    return Line(2, "CN=Path Root, O=Example, C=US", "CN=Path Root, O=Example, C=US", root_, source, "ok");
  }

  pki::test::TempDir dir_;
  pki_test::PkiBuilder builder_;
  // These are members, so a test can issue one again and the Line helpers then use the new
  // certificate's dates.
  TestCert root_, intermediate_, leaf_;
};

// Where each certificate of a valid path came from, for each place the
// library takes certificates from.
TEST_F(VerifyPathTest, NamesWhereEachCertificateCameFrom) {
  // The certificate file itself holds the leaf and then the intermediate, so the intermediate
  // comes in through CERT and is named "given", like the leaf.
  pki_test::WriteFile(dir_.File("bundle-with-leaf.pem"), leaf_.ToPem() + intermediate_.ToPem());
  // One row per place an issuer or anchor can be found; anchorPlace chooses where the root is put
  // before the run.
  struct Case {
    const char* name;
    const char* anchorPlace;  // "own", "system" or "trust"
    bool intermediateInSystemCa;
    std::vector<std::string> args;
    std::string intermediateSource, rootSource;
  };
  const std::vector<Case> cases = {
      {"chain file, own store", "own", false, {dir_.File("leaf.pem"), "--chain", dir_.File("intermediate.pem")},
       "chain file", "own store"},
      {"system store for both", "system", true, {dir_.File("leaf.pem")}, "system store", "system store"},
      {"given in CERT, run's anchor", "trust", false,
       {dir_.File("bundle-with-leaf.pem"), "--trust", dir_.File("root.pem")}, "given", "alternate store"},
  };
  // Every case starts from the same state: an empty own store, no intermediate in the system CA
  // folder, and a bundle that is empty or holds only the root.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the settings folder drops the anchor an earlier case added to the own store.
    std::filesystem::remove_all(Settings());
    std::filesystem::create_directories(Settings());
    std::filesystem::remove(dir_.File("system/CA/intermediate.pem"));
    // For "system" the root goes into the SSL_CERT_FILE bundle, and the tool reports it as "system
    // store"; for any other case the bundle is emptied again.
    pki_test::WriteFile(Bundle(), std::string(c.anchorPlace) == "system" ? root_.ToPem() : std::string());
    if (std::string(c.anchorPlace) == "own") TrustInOwnStore(root_);
    // An intermediate in system/CA under NVX_SYSTEM_STORE is likewise reported as "system store".
    if (c.intermediateInSystemCa) intermediate_.WritePem(dir_.File("system/CA/intermediate.pem"));

    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    // The leaf is always "given", since it is the certificate being checked.
    const std::vector<std::string> expected = {LeafLine("given"), IntermediateLine(c.intermediateSource),
                                               RootLine(c.rootSource)};
    EXPECT_EQ(PictureLines(r.output), expected) << r.output;
  }
}

// The certificates a TLS server sent are the server's.
TEST_F(VerifyPathTest, NamesCertificatesTheServerSent) {
  // The server needs the leaf's private key. With -cert, -key and -cert_chain it sends both the
  // leaf and the intermediate in its handshake.
  leaf_.WriteKeyPem(dir_.File("leaf.key"));
  pki::test::TlsServer server(
      {"-cert", dir_.File("leaf.pem"), "-key", dir_.File("leaf.key"), "-cert_chain", dir_.File("intermediate.pem")});
  // Without a listening server, every expectation below would be about a failed connection.
  ASSERT_TRUE(server.started());
  TrustInOwnStore(root_);
  // The host matches the leaf's DNS name, so the leaf's line keeps its "ok" mark.
  const ProcessResult r = Run({"--connect", "127.0.0.1:" + server.Port(), "--host", "path.example.test"});
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
  // Both certificates from the handshake are named "server", while the anchor still comes from the
  // own store.
  const std::vector<std::string> expected = {LeafLine("server"), IntermediateLine("server"), RootLine("own store")};
  EXPECT_EQ(PictureLines(r.output), expected) << r.output;
}

// An expired intermediate: the mark names the reason at depth 1, and only
// there; the verdict says the same.
TEST_F(VerifyPathTest, MarksTheCertificateWherethePathFails) {
  CertSpec recipe = CertSpec::Ca("/C=US/O=Example/CN=Path Intermediate");
  // Valid from 30 days ago until one day ago, so it has expired by the time of the run.
  recipe.notBefore = pki_test::Now() - 30 * pki_test::kDay;
  recipe.notAfter = pki_test::Now() - pki_test::kDay;
  intermediate_ = builder_.Issue(root_, recipe);
  intermediate_.WritePem(dir_.File("intermediate.pem"));
  // The leaf is issued again under the new intermediate, so its signature is checked against the
  // certificate that is now in the chain file; it has no DNS name.
  leaf_ = builder_.Issue(intermediate_, CertSpec::Leaf("/C=US/O=Example/CN=path.example.test"));
  leaf_.WritePem(dir_.File("leaf.pem"));
  TrustInOwnStore(root_);

  const ProcessResult r = Run({dir_.File("leaf.pem"), "--chain", dir_.File("intermediate.pem")});
  // A path that does not validate gives exit code 1.
  EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
  // OpenSSL's error 10 is X509_V_ERR_CERT_HAS_EXPIRED; the verdict gives the same depth as the
  // picture.
  EXPECT_TRUE(Contains(r.output, "certificate has expired (OpenSSL error 10) at depth 1")) << r.output;
  // Only depth 1 carries FAILED; the leaf and the root keep "ok".
  const std::vector<std::string> expected = {LeafLine("given"),
                                             IntermediateLine("chain file", "FAILED: certificate has expired"),
                                             RootLine("own store")};
  EXPECT_EQ(PictureLines(r.output), expected) << r.output;

  // A host name that does not match marks the certificate checked as well.
  const ProcessResult host =
      Run({dir_.File("leaf.pem"), "--chain", dir_.File("intermediate.pem"), "--host", "other.example.test"});
  // The intermediate's expiry still stands in this run, but only the leaf's line is compared.
  const std::vector<std::string> lines = PictureLines(host.output);
  ASSERT_EQ(lines.size(), 3u) << host.output;
  EXPECT_EQ(lines[0], LeafLine("given", "FAILED: host name 'other.example.test' does not match"));
}

// A revoked intermediate, found with --crl through the CRLs that the
// certificates name: the mark at depth 1 says so.
TEST_F(VerifyPathTest, MarksARevokedIntermediate) {
  pki::test::HttpTestServer server;
  // Builds a CRL distribution point whose one full name is a URI on the test server; each
  // certificate names the CRL of its own issuer.
  auto pointAt = [&](const std::string& name) {
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri(server.BaseUrl() + "/file/" + name)};
    return std::vector<pki_test::DistPoint>{point};
  };
  CertSpec recipe = CertSpec::Ca("/C=US/O=Example/CN=Path Intermediate");
  // The intermediate points at the root's CRL, and the leaf at the intermediate's.
  recipe.crlDistributionPoints = pointAt("root.crl");
  intermediate_ = builder_.Issue(root_, recipe);
  intermediate_.WritePem(dir_.File("intermediate.pem"));
  recipe = CertSpec::Leaf("/C=US/O=Example/CN=path.example.test");
  recipe.crlDistributionPoints = pointAt("intermediate.crl");
  leaf_ = builder_.Issue(intermediate_, recipe);
  leaf_.WritePem(dir_.File("leaf.pem"));
  pki_test::CrlSpec revoking;
  // CRL entries are matched by serial, so the root's CRL revokes exactly this intermediate.
  revoking.revoked = {{intermediate_.SerialHex()}};
  server.Put("root.crl", builder_.IssueCrl(root_, revoking).ToDer());
  // The intermediate's CRL is empty, so the leaf stays good and the failure is only at depth 1.
  server.Put("intermediate.crl", builder_.IssueCrl(intermediate_, pki_test::CrlSpec()).ToDer());
  TrustInOwnStore(root_);

  // --crl turns on CRL checking, without which neither CRL would be fetched.
  const ProcessResult r = Run({dir_.File("leaf.pem"), "--chain", dir_.File("intermediate.pem"), "--crl"});
  EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
  const std::vector<std::string> lines = PictureLines(r.output);
  ASSERT_EQ(lines.size(), 3u) << r.output;
  EXPECT_EQ(lines[1], IntermediateLine("chain file", "FAILED: certificate revoked")) << r.output;
  // The anchor is still named, with its plain "ok" mark.
  EXPECT_EQ(lines[2], RootLine("own store"));
}

// Without an issuer anywhere the path is the certificate alone, with the
// reason; --json carries the same fields as an array.
TEST_F(VerifyPathTest, JsonCarriesEachCertificatesFields) {
  TrustInOwnStore(root_);
  // With the chain file and the root in the own store the path validates, so the exit code is 0.
  ProcessResult r = Run({dir_.File("leaf.pem"), "--chain", dir_.File("intermediate.pem"), "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
  // One element of pathCertificates as the tool prints it: fixed key order and no spaces. The
  // reason is inserted raw, so callers pass either null or a quoted string. Revocation is null
  // because neither --crl nor --ocsp is given.
  auto element = [](size_t depth, const std::string& subject, const std::string& issuer, const TestCert& cert,
                    const std::string& source, const std::string& status, const std::string& reason) {
    return "{\"depth\":" + std::to_string(depth) + ",\"subject\":\"" + subject + "\",\"issuer\":\"" + issuer +
           "\",\"notBefore\":\"" + TimeText(X509_get0_notBefore(cert.x509())) + "\",\"notAfter\":\"" +
           TimeText(X509_get0_notAfter(cert.x509())) + "\",\"source\":\"" + source + "\",\"status\":\"" + status +
           "\",\"reason\":" + reason + ",\"revocation\":null}";
  };
  const std::string leaf = "CN=path.example.test, O=Example, C=US";
  const std::string intermediate = "CN=Path Intermediate, O=Example, C=US";
  const std::string root = "CN=Path Root, O=Example, C=US";
  // The whole array is matched as one substring, so the elements must appear in depth order with
  // nothing between them.
  const std::string path = "\"pathCertificates\":[" + element(0, leaf, intermediate, leaf_, "given", "good", "null") + "," +
                           element(1, intermediate, root, intermediate_, "chain file", "good", "null") + "," +
                           element(2, root, root, root_, "own store", "good", "null") + "]";
  EXPECT_TRUE(Contains(r.output, path)) << r.output;
  // JSON output carries no text picture.
  EXPECT_FALSE(Contains(r.output, kHeading)) << r.output;

  // Without --chain the intermediate is in no store, and the leaf names no place to download it
  // from, so the path stops at the leaf.
  r = Run({dir_.File("leaf.pem"), "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.output << r.errors;
  const std::string alone =
      "\"pathCertificates\":[" +
      element(0, leaf, intermediate, leaf_, "given", "failed", "\"unable to get local issuer certificate\"") + "]";
  EXPECT_TRUE(Contains(r.output, alone)) << r.output;
}

// An issuer the library fetched from the address in the certificate is
// "downloaded"; the next run finds it in the library's cache.
TEST_F(VerifyPathTest, NamesFetchedIssuers) {
  pki::test::HttpTestServer server;
  // The server holds the intermediate as DER at the path the leaf's issuers URL names.
  server.Put("intermediate.der", intermediate_.ToDer());
  CertSpec recipe = CertSpec::Leaf("/C=US/O=Example/CN=path.example.test");
  recipe.caIssuersUrls = {server.BaseUrl() + "/file/intermediate.der"};
  // The leaf is issued again to carry the URL, and no --chain is passed, so the download is the
  // only way to reach the intermediate.
  leaf_ = builder_.Issue(intermediate_, recipe);
  leaf_.WritePem(dir_.File("leaf.pem"));
  TrustInOwnStore(root_);

  ProcessResult r = Run({dir_.File("leaf.pem")});
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
  std::vector<std::string> lines = PictureLines(r.output);
  ASSERT_EQ(lines.size(), 3u) << r.output;
  EXPECT_EQ(lines[1], IntermediateLine("downloaded"));
  EXPECT_EQ(lines[2], RootLine("own store"));

  // A second run in the same environment with nothing else changed.
  r = Run({dir_.File("leaf.pem")});
  EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
  lines = PictureLines(r.output);
  ASSERT_EQ(lines.size(), 3u) << r.output;
  // The source is now the cache the first run left behind.
  EXPECT_EQ(lines[1], IntermediateLine("download cache"));
}

// Colour for a person at a terminal; never in a pipe, nor with NO_COLOR.
TEST_F(VerifyPathTest, ColoursOnlyATerminal) {
  TrustInOwnStore(root_);
  const std::vector<std::string> args = {dir_.File("leaf.pem"), "--chain", dir_.File("intermediate.pem")};

  // RunProcess reads the output through a pipe, not a terminal.
  const ProcessResult piped = Run(args);
  EXPECT_EQ(piped.exitCode, 0) << piped.errors;
  EXPECT_EQ(PictureLines(piped.output).size(), 3u) << piped.output;
  // No escape character at all means no colour code of any kind.
  EXPECT_FALSE(Contains(piped.output, "\033")) << piped.output;

  // The same run on a pseudo-terminal, with and without NO_COLOR.
  auto onTerminal = [&](const std::string& noColour) {
    // Same arguments and environment as Run, but the process is started here because a
    // pseudo-terminal is needed.
    std::vector<std::string> argv = Args(args);
    std::map<std::string, std::string> env = Env();
    env["NO_COLOR"] = noColour;
    // A terminal type is set so the tool finds a terminal it can colour.
    env["TERM"] = "xterm";
    int master = -1;
    // forkpty makes a new pseudo-terminal the child's standard input, output and error, and hands
    // the parent its master side to read.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return std::string("forkpty failed");
    if (child == 0) {
      for (const auto& [name, value] : env) {
        // An empty value removes the variable, so "" leaves NO_COLOR unset while "1" sets it.
        if (value.empty()) {
          unsetenv(name.c_str());
        } else {
          setenv(name.c_str(), value.c_str(), 1);
        }
      }
      std::vector<char*> pointers;
      // execv takes a null-terminated array of char*; arg.data() points into argv, which lives in
      // the child until exec replaces it.
      for (std::string& arg : argv) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      execv(pointers[0], pointers.data());
      // Reached only if execv fails; _exit leaves the forked copy without running the test
      // program's exit handlers.
      _exit(127);
    }
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Reads what the terminal shows until a read returns 0 or an error once the child's side
    // closes, or until two minutes pass. poll waits 200 ms at a time, so the deadline is checked
    // between waits.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master, POLLIN, 0};
      if (poll(&fd, 1, 200) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(master, buffer, sizeof(buffer));
      if (n <= 0) break;
      screen.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    // Reaps the child so it does not stay a zombie; its exit status is not checked here.
    waitpid(child, &status, 0);
    return screen;
  };
  const std::string coloured = onTerminal("");
  // With NO_COLOR unset, the mark is wrapped in the ANSI codes for green and reset, while the
  // source before it stays plain.
  EXPECT_TRUE(Contains(coloured, "; own store; \033[32mok\033[0m")) << coloured;
  const std::string plain = onTerminal("1");
  // With NO_COLOR=1 the same line has the plain mark and no escape anywhere.
  EXPECT_TRUE(Contains(plain, "; own store; ok")) << plain;
  EXPECT_FALSE(Contains(plain, "\033")) << plain;
}

}  // namespace

namespace {

// --purpose asks for the use the whole path is checked for: the extended key
// usages of the intermediate bind the leaf below it, and the leaf's key
// usages are read as OpenSSL's TLS purposes read them.
TEST_F(VerifyPathTest, PurposeIsCheckedAlongThePath) {
  // A row gives the optional --purpose value, the EKUs of the intermediate and the leaf, the
  // leaf's key usage bits and key type, and the expected exit code and verdict text.
  struct Case {
    const char* name;
    const char* purpose;  // nullptr: no --purpose (server use)
    std::vector<int> intermediateEku;
    std::vector<int> leafEku;
    uint32_t leafKu;
    pki_test::KeyType key;
    int exitCode;
    const char* verdict;
  };
  // Key usage bits as OpenSSL defines them, kept short for the table.
  constexpr uint32_t kDs = KU_DIGITAL_SIGNATURE, kKe = KU_KEY_ENCIPHERMENT, kKa = KU_KEY_AGREEMENT;
  const int server = NID_server_auth, client = NID_client_auth;
  // The trailing comma ends the depth number, so "at depth 0," cannot match a failure at any other
  // depth.
  const char* const atLeaf =
      "Verdict: not valid: the certificate path does not validate: unsuitable certificate purpose (OpenSSL error 26) "
      "at depth 0,";
  const char* const atIntermediate =
      "Verdict: not valid: the certificate path does not validate: unsuitable certificate purpose (OpenSSL error 26) "
      "at depth 1,";
  // The rows show what the check keeps. An intermediate's EKU limits the leaf even when the leaf
  // lists both uses. For server use, digitalSignature alone or keyEncipherment alone passes with
  // either key type. For client use, keyAgreement alone passes with an EC key, but keyEncipherment
  // alone with an RSA key does not. One row gives the client purpose as "2".
  const std::vector<Case> cases = {
      {"server leaf, default", nullptr, {}, {server}, kDs, pki_test::KeyType::kEcP256, 0, "Verdict: valid"},
      {"client leaf, default", nullptr, {}, {client}, kDs, pki_test::KeyType::kEcP256, 1,
       atLeaf},
      {"client leaf for client", "client", {}, {client}, kDs, pki_test::KeyType::kEcP256, 0, "Verdict: valid"},
      {"server leaf for client", "client", {}, {server}, kDs, pki_test::KeyType::kRsa2048, 1,
       atLeaf},
      {"server intermediate for client", "client", {server}, {server, client}, kDs, pki_test::KeyType::kEcP256, 1,
       atIntermediate},
      {"client intermediate for client", "2", {client}, {server, client}, kDs, pki_test::KeyType::kRsa2048, 0,
       "Verdict: valid"},
      {"client intermediate for server", "server", {client}, {server, client}, kDs, pki_test::KeyType::kEcP256, 1,
       atIntermediate},
      {"RSA keyEncipherment only for server", "server", {}, {server}, kKe, pki_test::KeyType::kRsa2048, 0,
       "Verdict: valid"},
      {"EC keyEncipherment only for server", "server", {}, {server}, kKe, pki_test::KeyType::kEcP256, 0,
       "Verdict: valid"},
      {"EC keyAgreement only for client", "client", {}, {client}, kKa, pki_test::KeyType::kEcP256, 0,
       "Verdict: valid"},
      {"RSA keyEncipherment only for client", "client", {}, {client}, kKe, pki_test::KeyType::kRsa2048, 1,
       atLeaf},
  };
  // One anchor serves every row, since each row's intermediate is issued by the same root.
  TrustInOwnStore(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets new certificates, written over the same two files.
    CertSpec interSpec = CertSpec::Ca("/C=US/O=Example/CN=Purpose Intermediate");
    interSpec.extKeyUsage = c.intermediateEku;
    const TestCert intermediate = builder_.Issue(root_, interSpec);
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=purpose.example.test");
    leafSpec.extKeyUsage = c.leafEku;
    leafSpec.keyUsage = c.leafKu;
    leafSpec.keyType = c.key;
    const TestCert leaf = builder_.Issue(intermediate, leafSpec);
    intermediate.WritePem(dir_.File("purpose-intermediate.pem"));
    leaf.WritePem(dir_.File("purpose-leaf.pem"));
    std::vector<std::string> args = {dir_.File("purpose-leaf.pem"), "--chain", dir_.File("purpose-intermediate.pem")};
    // --purpose is passed only when the row names one; otherwise the tool checks for server use.
    if (c.purpose != nullptr) args.insert(args.end(), {"--purpose", c.purpose});
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output << r.errors;
    EXPECT_TRUE(Contains(r.output, c.verdict)) << r.output;
  }
}

}  // namespace
