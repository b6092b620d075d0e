// Why a path is refused, told truly: each case runs pkitool verify (text and
// --json) and the same validation through the library's outcome API
// (PKI_newPKI, Verify, GetLastOutcome), against real CRLs on an HTTP server
// and real `openssl ocsp` responders on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/ipki.h"
#include "pki/pki.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/ocsp_responder.h"
#include "tests/support/pki_builder.h"
#include "tests/support/process.h"

namespace {

using pki::test::OcspResponder;
using pki::test::ProcessResult;
using pki_test::CertSpec;
using pki_test::TestCert;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The library's way of writing a date in a reason.
std::string Utc(std::time_t when) {
  // gmtime_r breaks the time down in UTC, so the text is the same in any machine time zone. The
  // format is year-month-day, then hours:minutes:seconds, then " UTC".
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The certificate's notAfter in seconds since the epoch. timegm reads the broken-down time as UTC,
// so expected reason dates agree with the library's to the second.
std::time_t NotAfter(const TestCert& cert) {
  struct tm parts {};
  ASN1_TIME_to_tm(X509_get0_notAfter(cert.x509()), &parts);
  return timegm(&parts);
}
// The same for notBefore, used for the "valid from" reasons.
std::time_t NotBefore(const TestCert& cert) {
  struct tm parts {};
  ASN1_TIME_to_tm(X509_get0_notBefore(cert.x509()), &parts);
  return timegm(&parts);
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  // Binding port zero (the zero-initialised address) lets the kernel choose a free loopback port,
  // and getsockname reads which one it chose. Closing the socket then leaves nothing listening
  // there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    // If bind or getsockname fails, port 1 is returned.
    return 1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

// One certificate of the library's outcome.
struct OutcomeCert {
  // The subject is X509_NAME_oneline's form, decoded from the certificate's DER, not the library's
  // comma-separated form.
  std::string subject;
  // Copies of the library's numeric fields, compared with the PKI_SOURCE_, PKI_CERT_ and
  // PKI_REVOCATION_ constants.
  uint32_t source = 0, status = 0, revocationSource = 0, revocationState = 0;
  // Stays -1 until copied from the outcome.
  int32_t revocationReason = -1;
  int64_t revocationTime = 0;
};

// The library's outcome of one validation, with the host and purpose checks.
struct Outcome {
  uint32_t verified = 0;  // what Verify returned
  // The path outcome's status; Run checks that it equals verified.
  uint32_t status = 0;
  // Depth and anchor default to -1, as in the library's outcome for no error or no anchor.
  int32_t error = 0, errorDepth = -1, anchor = -1;
  uint32_t anchorStore = 0;
  std::string reason;
  std::vector<OutcomeCert> certs;
  // Host and purpose stay 1 when a case asks for neither check; tests that expect a failure check
  // for a value other than 1.
  uint32_t host = 1, purpose = 1;
  // The log messages captured during the validation.
  std::vector<std::string> log;
};

// One case, filled positionally by brace lists in the tests, so the member order matters in every
// table: name, trust, cert, chain, crl, ocsp, host, purpose, exit, text, json, absent, library,
// logs.
struct Case {
  std::string name;
  std::vector<std::string> trust;  // PEM files trusted in the own store
  std::string cert;                // the certificate checked
  std::vector<std::string> chain;  // --chain files
  // These become --crl and --ocsp for pkitool, and useCrls and useOcsp for the library.
  bool crl = false, ocsp = false;
  std::optional<std::string> host;
  std::optional<std::string> purpose;
  // The expected exit code for both the text run and the --json run.
  int exit = 1;
  std::vector<std::string> text;  // parts of the text output
  std::vector<std::string> json;  // parts of the JSON output
  std::vector<std::string> absent;  // what the text must not say
  // Checks on the library's outcome; may be left empty.
  std::function<void(const Outcome&)> library;
  // Lines of the library's log ("PKI: " left off); a final "*" matches any
  // line that starts with the text before it.
  std::vector<std::string> logs = {};
};

class VerifyReasonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test of this fixture skips when the openssl binary is missing, since the OCSP
    // responders run it.
    if (!OcspResponder::Available()) GTEST_SKIP() << "openssl is not installed";
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Reason Root"));
    CertSpec intermediate = CertSpec::Ca("/C=US/O=Example/CN=Reason Intermediate");
    // The intermediate names the root's CRL on the server. The CRL itself is put there only by the
    // test that checks revocation.
    intermediate.crlDistributionPoints = {pki_test::DistPoint{{pki_test::GeneralName::Uri(Url("root.crl"))}, {}, {}}};
    intermediate_ = builder_.Issue(root_, intermediate);
    // root.pem and intermediate.pem are shared by all cases, which trust or chain them by path.
    Write(root_, "root.pem");
    Write(intermediate_, "intermediate.pem");
  }

  // The address of a file put on the HTTP server. server_ is a member built before SetUp runs, so
  // its port is already known.
  std::string Url(const std::string& name) const { return server_.BaseUrl() + "/file/" + name; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // Writes the certificate and returns its path, so a table entry can write a file where it names
  // it.
  std::string Write(const TestCert& cert, const std::string& name) const {
    cert.WritePem(File(name));
    return File(name);
  }

  // A leaf with its CN repeated as a DNS name, so a host check against that name matches.
  CertSpec LeafSpec(const std::string& cn) const {
    CertSpec spec = CertSpec::Leaf("/C=US/O=Example/CN=" + cn);
    spec.subjectAltNames = {pki_test::GeneralName::Dns(cn)};
    return spec;
  }

  // A folder of its own for each case: settings, home, caches.
  std::map<std::string, std::string> Env(const std::string& home) const {
    // The same variables as in the path tests, rooted in the case's own folder, so stores, caches
    // and settings never cross between cases.
    return {{"HOME", home + "/home"},
            {"XDG_CONFIG_HOME", home + "/home/.config"},
            {"XDG_STATE_HOME", home + "/home/.state"},
            {"XDG_DATA_HOME", ""},
            {"TMPDIR", home},
            {"NVX_POLICY_FILE", home + "/no-policy.reg"},
            {"NVX_SYSTEM_STORE", home + "/system"},
            {"SSL_CERT_FILE", home + "/bundle.pem"},
            {"SSL_CERT_DIR", home + "/hashed"},
            {"NO_COLOR", ""}};
  }

  ProcessResult Pkitool(const std::string& home, const std::vector<std::string>& args) const {
    // Every pkitool call of a case uses that case's settings folder.
    std::vector<std::string> argv = {pki::test::BinaryDir() + "/pkitool"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--settings", home + "/settings", "--quiet"});
    return pki::test::RunProcess(argv, Env(home));
  }

  // The case's validation through the library, in this process, over the
  // same settings folder and environment as pkitool's.
  Outcome Library(const std::string& home, const Case& c) const {
    // The process's own environment comes back afterwards.
    struct Restore {
      // Holds each variable's value from before the call, or nullopt for one that was unset. The
      // destructor restores them on every way out, including the early return when PKI_newPKI
      // fails.
      std::map<std::string, std::optional<std::string>> saved;
      ~Restore() {
        for (const auto& [name, value] : saved) {
          if (value) {
            setenv(name.c_str(), value->c_str(), 1);
          } else {
            unsetenv(name.c_str());
          }
        }
      }
    } restore;
    // The library reads the same environment as pkitool, so each variable is set in this process,
    // or removed when its value is empty, after its old value has been saved.
    for (const auto& [name, value] : Env(home)) {
      const char* old = std::getenv(name.c_str());
      restore.saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    Outcome result;
    std::vector<std::vector<unsigned char>> chain;
    // Reads one PEM certificate and returns its DER. A missing or unreadable file gives an empty
    // vector, which Verify then receives as it is.
    auto der = [](const std::string& path) {
      std::vector<unsigned char> bytes;
      FILE* file = std::fopen(path.c_str(), "r");
      if (file == nullptr) return bytes;
      X509* x509 = PEM_read_X509(file, nullptr, nullptr, nullptr);
      std::fclose(file);
      if (x509 == nullptr) return bytes;
      unsigned char* out = nullptr;
      // With a null output pointer, i2d_X509 allocates the buffer itself; it is freed after the
      // bytes are copied.
      const int length = i2d_X509(x509, &out);
      if (length > 0) bytes.assign(out, out + length);
      OPENSSL_free(out);
      X509_free(x509);
      return bytes;
    };
    const std::vector<unsigned char> leaf = der(c.cert);
    for (const std::string& path : c.chain) chain.push_back(der(path));
    // extra is sized once, before the nodes are linked, because each node holds a pointer to the
    // next element. The nodes point into chain's buffers, which must stay unchanged until Verify
    // returns.
    std::vector<PkiAsnBufferList> extra(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
      // The last node's next pointer is null; with chain files a and b the list is a, then b, then
      // null.
      extra[i] = PkiAsnBufferList{chain[i].data(), static_cast<uint32_t>(chain[i].size()),
                                  i + 1 < chain.size() ? &extra[i + 1] : nullptr};
    }
    // If no instance is made, the default outcome comes back.
    IPKI* pki = PKI_newPKI(nullptr);
    if (pki == nullptr) return result;
    pki::test::LogCapture capture;
    // The callback is set before the session is created, so messages from creating it are captured
    // too.
    pki->SetLogCallback(&pki::test::LogCapture::Callback, capture.Context());
    const std::string settings = home + "/settings";
    PkiSessionParams params{};
    // isTls set to 1 asks for the TLS path check; the wrong-purpose case expects that check to
    // refuse a client-only leaf.
    params.isTls = 1;
    params.useCrls = c.crl ? 1 : 0;
    params.useOcsp = c.ocsp ? 1 : 0;
    // The pointer refers into settings, which lives until the end of the function.
    params.settingsFolder = settings.c_str();
    EXPECT_EQ(pki->CreateSession(&params), 1u) << c.name;
    // With no chain files a null list is passed.
    result.verified = pki->Verify(leaf.data(), static_cast<uint32_t>(leaf.size()), extra.empty() ? nullptr : &extra[0]);
    PkiOutcome* outcome = nullptr;
    // The outcome handed back is released by FreeOutcome below, once its fields have been copied.
    EXPECT_EQ(pki->GetLastOutcome(&outcome), 1u) << c.name;
    if (outcome != nullptr) {
      // size carries the struct's size, so a header and a library whose layouts differ fail here.
      EXPECT_EQ(outcome->size, sizeof(PkiOutcome));
      result.status = outcome->status;
      result.error = outcome->error;
      result.errorDepth = outcome->errorDepth;
      result.anchor = outcome->anchor;
      result.anchorStore = outcome->anchorStore;
      // A null reason is kept as "(null)" so it differs from the empty string a valid path gives.
      result.reason = outcome->reason != nullptr ? outcome->reason : "(null)";
      for (uint32_t i = 0; i < outcome->certCount; ++i) {
        const PkiOutcomeCert& cert = outcome->certs[i];
        OutcomeCert copy;
        const unsigned char* cursor = cert.der;
        // Each certificate comes back as DER, and only its subject is decoded.
        X509* x509 = d2i_X509(nullptr, &cursor, cert.length);
        if (x509 != nullptr) {
          char* name = X509_NAME_oneline(X509_get_subject_name(x509), nullptr, 0);
          copy.subject = name != nullptr ? name : "";
          OPENSSL_free(name);
          X509_free(x509);
        }
        copy.source = cert.source;
        copy.status = cert.status;
        copy.revocationSource = cert.revocationSource;
        copy.revocationState = cert.revocationState;
        copy.revocationReason = cert.revocationReason;
        copy.revocationTime = cert.revocationTime;
        result.certs.push_back(copy);
      }
      pki->FreeOutcome(outcome);
    }
    // The host and purpose checks run on the same session after Verify, on the leaf alone.
    // "server" is passed as 1 and any other purpose as 2.
    if (c.host) result.host = pki->HostnameCheck(c.host->c_str(), leaf.data(), static_cast<uint32_t>(leaf.size()));
    if (c.purpose) result.purpose = pki->PurposeCheck(*c.purpose == "server" ? 1 : 2, leaf.data(), static_cast<uint32_t>(leaf.size()));
    pki->DeleteSession();
    // The callback is removed before the instance is deleted, and the log is read only afterwards,
    // so it holds everything up to teardown.
    pki->SetLogCallback(nullptr, 0);
    PKI_deletePKI(pki);
    result.log = capture.Messages();
    return result;
  }

  void Run(const std::vector<Case>& cases) {
    // index numbers each case's folder case0, case1 and so on, so cases share no settings, caches
    // or stores.
    int index = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string home = File("case" + std::to_string(index++));
      for (const char* folder : {"settings", "system/ROOT", "system/CA", "system/MY", "hashed", "home"}) {
        std::filesystem::create_directories(home + "/" + folder);
      }
      // An empty bundle means no anchors come from SSL_CERT_FILE.
      pki_test::WriteFile(home + "/bundle.pem", std::string());
      // Anchors are added through pkitool into the case's own store, which both the library and
      // pkitool then read.
      for (const std::string& anchor : c.trust) {
        const ProcessResult added = Pkitool(home, {"trust", "add", anchor});
        ASSERT_EQ(added.exitCode, 0) << added.output << added.errors;
      }
      // The library first: a download is then still a download.
      const Outcome outcome = Library(home, c);
      // Verify's return value and the outcome's status must agree.
      EXPECT_EQ(outcome.status, outcome.verified);
      if (c.library) c.library(outcome);
      for (const std::string& line : c.logs) {
        // A trailing '*' turns the line into a prefix, so "revoked on *" matches any message that
        // starts "revoked on"; rfind(text, 0) == 0 is the starts-with test. Each expected line
        // needs one matching message, in any order.
        const bool prefix = !line.empty() && line.back() == '*';
        const std::string text = prefix ? line.substr(0, line.size() - 1) : line;
        const bool found = std::any_of(outcome.log.begin(), outcome.log.end(), [&](const std::string& logged) {
          return prefix ? logged.rfind(text, 0) == 0 : logged == text;
        });
        EXPECT_TRUE(found) << line;
      }

      std::vector<std::string> args = {"verify", c.cert};
      for (const std::string& file : c.chain) args.insert(args.end(), {"--chain", file});
      if (c.crl) args.push_back("--crl");
      if (c.ocsp) args.push_back("--ocsp");
      if (c.host) args.insert(args.end(), {"--host", *c.host});
      if (c.purpose) args.insert(args.end(), {"--purpose", *c.purpose});
      // The text run comes before the --json run, and both see the caches the library run left.
      const ProcessResult text = Pkitool(home, args);
      EXPECT_EQ(text.exitCode, c.exit) << text.output << text.errors;
      // Each expected part is a substring, so it can cover part of a line, or several lines joined
      // by "\n".
      for (const std::string& part : c.text) EXPECT_TRUE(Contains(text.output, part)) << part << "\n" << text.output;
      for (const std::string& part : c.absent) EXPECT_FALSE(Contains(text.output, part)) << part << "\n" << text.output;
      // The same arguments with --json, which must give the same exit code.
      args.push_back("--json");
      const ProcessResult json = Pkitool(home, args);
      EXPECT_EQ(json.exitCode, c.exit) << json.output << json.errors;
      for (const std::string& part : c.json) EXPECT_TRUE(Contains(json.output, part)) << part << "\n" << json.output;
    }
  }

  pki::test::TempDir dir_;
  pki::test::HttpTestServer server_;
  pki_test::PkiBuilder builder_;
  TestCert root_, intermediate_;
};

// Names as the tool and the library print them, most specific part first.
constexpr char kRoot[] = "CN=Reason Root, O=Example, C=US";
constexpr char kIntermediate[] = "CN=Reason Intermediate, O=Example, C=US";

// Expiry and dates: the anchor left out for its dates is still named, with
// the date, and the path stays refused.
TEST_F(VerifyReasonsTest, ExpiryReasonsNameTheCertificateAndTheDate) {
  const std::time_t now = pki_test::Now();
  CertSpec oldRoot = CertSpec::Ca("/C=US/O=Example/CN=Reason Expired Root");
  // Expired a day ago; the intermediate and leaf under it have default dates.
  oldRoot.notBefore = now - 30 * pki_test::kDay;
  oldRoot.notAfter = now - pki_test::kDay;
  const TestCert expiredRoot = builder_.Root(oldRoot);
  const TestCert underExpired = builder_.Issue(expiredRoot, CertSpec::Ca("/C=US/O=Example/CN=Reason Under Expired"));
  const TestCert leafUnderExpired = builder_.Issue(underExpired, LeafSpec("expired-root.example.test"));

  CertSpec oldIntermediate = CertSpec::Ca("/C=US/O=Example/CN=Reason Old Intermediate");
  oldIntermediate.notBefore = now - 30 * pki_test::kDay;
  // Expired an hour ago, under the fixture root, which stays valid.
  oldIntermediate.notAfter = now - pki_test::kHour;
  const TestCert expiredIntermediate = builder_.Issue(root_, oldIntermediate);
  const TestCert leafUnderOld = builder_.Issue(expiredIntermediate, LeafSpec("old-intermediate.example.test"));

  CertSpec selfSpec = LeafSpec("expired-self.example.test");
  selfSpec.notBefore = now - 30 * pki_test::kDay;
  selfSpec.notAfter = now - 2 * pki_test::kDay;
  // A self-signed leaf, trusted directly, that expired two days ago.
  const TestCert expiredSelf = builder_.Root(selfSpec);

  CertSpec earlySpec = LeafSpec("early.example.test");
  // Valid only from ten days ahead; its issuers are current.
  earlySpec.notBefore = now + 10 * pki_test::kDay;
  const TestCert early = builder_.Issue(intermediate_, earlySpec);

  CertSpec futureRootSpec = CertSpec::Ca("/C=US/O=Example/CN=Reason Future Root");
  futureRootSpec.notBefore = now + 5 * pki_test::kDay;
  // A root valid only from five days ahead. The leaf under it is dated from a day ago, so only the
  // root's date fails.
  const TestCert futureRoot = builder_.Root(futureRootSpec);
  const TestCert underFuture = builder_.Issue(futureRoot, CertSpec::Ca("/C=US/O=Example/CN=Reason Under Future"));
  CertSpec afterFutureSpec = LeafSpec("future-root.example.test");
  afterFutureSpec.notBefore = now - pki_test::kDay;
  const TestCert leafUnderFuture = builder_.Issue(underFuture, afterFutureSpec);

  // A look-alike of the expired root, with a key of its own: its
  // intermediate is not the expired anchor's, so nothing is said of the
  // anchor's dates.
  const TestCert forgedRoot = builder_.Root(oldRoot);
  // The same subject as the expired root's own intermediate, issued under the look-alike.
  const TestCert forgedIntermediate = builder_.Issue(forgedRoot, CertSpec::Ca("/C=US/O=Example/CN=Reason Under Expired"));
  const TestCert forgedLeaf = builder_.Issue(forgedIntermediate, LeafSpec("forged.example.test"));

  const std::string expiredRootName = "CN=Reason Expired Root, O=Example, C=US";
  const std::string expiredOn = ", expired on ";
  std::vector<Case> cases = {
      {"expired root",
       {Write(expiredRoot, "expired-root.pem")},
       Write(leafUnderExpired, "leaf-expired-root.pem"),
       {Write(underExpired, "under-expired.pem")},
       false, false, {}, {}, 1,
       {"Verdict: not valid: the certificate path does not validate: certificate has expired (OpenSSL error 10) at "
        "depth 2, trust anchor " + expiredRootName + expiredOn + Utc(NotAfter(expiredRoot)) + " (status 5)",
        "  2 " + expiredRootName + "; issued by " + expiredRootName,
        "; own store; FAILED: certificate has expired\n"},
       {"\"reason\":\"certificate has expired\",\"error\":10,\"depth\":2,\"subject\":\"" + expiredRootName + "\""},
       {"given; FAILED", "chain file; FAILED"},
       [&](const Outcome& o) {
         // Status 5 with the error at depth 2, while anchor 2 is still reported. The two
         // certificates below stay unverified, since the failure is at the anchor.
         EXPECT_EQ(o.status, 5u);
         EXPECT_EQ(o.error, X509_V_ERR_CERT_HAS_EXPIRED);
         EXPECT_EQ(o.errorDepth, 2);
         EXPECT_EQ(o.anchor, 2);
         EXPECT_EQ(o.anchorStore, uint32_t{PKI_SOURCE_OWN_STORE});
         ASSERT_EQ(o.certs.size(), 3u);
         EXPECT_EQ(o.certs[2].status, uint32_t{PKI_CERT_FAILED});
         EXPECT_EQ(o.certs[0].status, uint32_t{PKI_CERT_UNVERIFIED});
         EXPECT_EQ(o.certs[1].status, uint32_t{PKI_CERT_UNVERIFIED});
         // The chain-file intermediate is reported with the "given" source.
         EXPECT_EQ(o.certs[1].source, uint32_t{PKI_SOURCE_GIVEN});
         EXPECT_TRUE(Contains(o.reason, Utc(NotAfter(expiredRoot)))) << o.reason;
       },
       {"Excluding trust anchor, expired or not yet valid: " + expiredRootName,
        "Trust anchor " + expiredRootName + " expired on " + Utc(NotAfter(expiredRoot)),
        "Certificate validation error at depth 2: certificate has expired (10)",
        "Path validation failed: certificate has expired (OpenSSL error 10) at depth 2, trust anchor " +
            expiredRootName + expiredOn + Utc(NotAfter(expiredRoot))}},
      {"expired intermediate",
       {Write(root_, "root.pem")},
       Write(leafUnderOld, "leaf-old.pem"),
       {Write(expiredIntermediate, "old-intermediate.pem")},
       false, false, {}, {}, 1,
       {"certificate has expired (OpenSSL error 10) at depth 1, CN=Reason Old Intermediate, O=Example, C=US" +
        expiredOn + Utc(NotAfter(expiredIntermediate)) + " (status 5)"},
       {"\"reason\":\"certificate has expired\",\"error\":10,\"depth\":1,"},
       {},
       [&](const Outcome& o) {
         // Here the expired intermediate at depth 1 is the certificate that failed.
         EXPECT_EQ(o.error, X509_V_ERR_CERT_HAS_EXPIRED);
         EXPECT_EQ(o.errorDepth, 1);
         ASSERT_GE(o.certs.size(), 2u);
         EXPECT_EQ(o.certs[1].status, uint32_t{PKI_CERT_FAILED});
       }},
      {"expired directly trusted certificate",
       {Write(expiredSelf, "expired-self.pem")},
       File("expired-self.pem"),
       {},
       false, false, {}, {}, 1,
       {"certificate has expired (OpenSSL error 10) at depth 0, trust anchor CN=expired-self.example.test, "
        "O=Example, C=US" + expiredOn + Utc(NotAfter(expiredSelf)) + " (status 5)"},
       {"\"reason\":\"certificate has expired\",\"error\":10,\"depth\":0,"},
       {"self-signed certificate"},
       [&](const Outcome& o) {
         // The certificate checked is its own anchor, so the error depth and the anchor are both
         // 0. The absent list keeps "self-signed certificate" out of the text.
         EXPECT_EQ(o.status, 5u);
         EXPECT_EQ(o.error, X509_V_ERR_CERT_HAS_EXPIRED);
         EXPECT_EQ(o.errorDepth, 0);
         EXPECT_EQ(o.anchor, 0);
         EXPECT_EQ(o.anchorStore, uint32_t{PKI_SOURCE_OWN_STORE});
       }},
      {"not yet valid certificate",
       {Write(root_, "root.pem")},
       Write(early, "early.pem"),
       {File("intermediate.pem")},
       false, false, {}, {}, 1,
       {"certificate is not yet valid (OpenSSL error 9) at depth 0, CN=early.example.test, O=Example, C=US, valid "
        "from " + Utc(NotBefore(early)) + " (status 5)"},
       {"\"reason\":\"certificate is not yet valid\",\"error\":9,\"depth\":0,"},
       {},
       [&](const Outcome& o) {
         // The anchor is found at depth 2 even though the leaf fails on its date.
         EXPECT_EQ(o.error, X509_V_ERR_CERT_NOT_YET_VALID);
         EXPECT_EQ(o.errorDepth, 0);
         EXPECT_EQ(o.anchor, 2);
       }},
      {"not yet valid root",
       {Write(futureRoot, "future-root.pem")},
       Write(leafUnderFuture, "leaf-future.pem"),
       {Write(underFuture, "under-future.pem")},
       false, false, {}, {}, 1,
       {"certificate is not yet valid (OpenSSL error 9) at depth 2, trust anchor CN=Reason Future Root, O=Example, "
        "C=US, valid from " + Utc(NotBefore(futureRoot))},
       {"\"reason\":\"certificate is not yet valid\",\"error\":9,\"depth\":2,"},
       {},
       [&](const Outcome& o) {
         // The reason at depth 2 names the anchor and its start date, and the log says the same.
         EXPECT_EQ(o.status, 5u);
         EXPECT_EQ(o.error, X509_V_ERR_CERT_NOT_YET_VALID);
         EXPECT_EQ(o.anchor, 2);
       },
       {"Trust anchor CN=Reason Future Root, O=Example, C=US is valid only from " + Utc(NotBefore(futureRoot))}},
      // Adversarial: the expired anchor's name over a key it never had.
      {"forged signature under an expired anchor's name",
       {File("expired-root.pem")},
       Write(forgedLeaf, "forged-leaf.pem"),
       {Write(forgedIntermediate, "forged-intermediate.pem")},
       false, false, {}, {}, 1,
       {"unable to get local issuer certificate (OpenSSL error 20) at depth 1"},
       {"\"valid\":false"},
       {"expired", "Trust anchor:"},
       [&](const Outcome& o) {
         // The forged intermediate does not chain to the trusted root's key, so the search stops
         // at depth 1 with error 20, no anchor, and nothing said about expiry.
         EXPECT_EQ(o.status, 5u);
         EXPECT_EQ(o.error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
         EXPECT_EQ(o.anchor, -1);
       }},
      // Adversarial: the forged intermediate with the expired anchor's own
      // intermediate offered as well; still refused.
      {"forged leaf beside the genuine intermediate",
       {File("expired-root.pem")},
       File("forged-leaf.pem"),
       {File("under-expired.pem")},
       false, false, {}, {}, 1,
       {"Verdict: not valid: "},
       {"\"valid\":false"},
       {"Trust anchor:", "expired on"},
       [&](const Outcome& o) { EXPECT_EQ(o.status, 5u); }},
  };
  // File("expired-root.pem"), File("forged-leaf.pem") and File("under-expired.pem") name files
  // written by Write in earlier entries. A braced list is evaluated in order, so those files exist
  // by the time they are used.
  Run(cases);
}

// Revocation: which means said so, with the reason and date the CRL or the
// OCSP answer gives; responders that are missing or do not answer are
// reasons of their own.
TEST_F(VerifyReasonsTest, RevocationReasonsNameTheirSource) {
  const std::time_t now = pki_test::Now();
  // CRLs: the root's (revoking one intermediate), the intermediate's
  // (revoking a leaf), and a complete CRL with a delta.
  CertSpec revokedCaSpec = CertSpec::Ca("/C=US/O=Example/CN=Reason Revoked Intermediate");
  // Both this CA and the fixture's intermediate point at the root's CRL, which revokes only this
  // one.
  revokedCaSpec.crlDistributionPoints = {pki_test::DistPoint{{pki_test::GeneralName::Uri(Url("root.crl"))}, {}, {}}};
  const TestCert revokedCa = builder_.Issue(root_, revokedCaSpec);
  pki_test::CrlSpec rootCrl;
  // Revoked three hours ago for CA compromise.
  rootCrl.revoked = {{revokedCa.SerialHex(), now - 3 * pki_test::kHour, CRL_REASON_CA_COMPROMISE}};
  server_.Put("root.crl", builder_.IssueCrl(root_, rootCrl).ToDer());

  CertSpec crlLeafSpec = LeafSpec("crl-revoked.example.test");
  crlLeafSpec.crlDistributionPoints = {pki_test::DistPoint{{pki_test::GeneralName::Uri(Url("int.crl"))}, {}, {}}};
  const TestCert crlRevoked = builder_.Issue(intermediate_, crlLeafSpec);
  // Kept so the revocation date in the reason and in the outcome can be compared.
  const std::time_t crlRevokedAt = now - 2 * pki_test::kHour;
  pki_test::CrlSpec intCrl;
  // Revoked two hours ago for key compromise.
  intCrl.revoked = {{crlRevoked.SerialHex(), crlRevokedAt, CRL_REASON_KEY_COMPROMISE}};
  server_.Put("int.crl", builder_.IssueCrl(intermediate_, intCrl).ToDer());

  // The delta's issuer is a CA of its own, so that its complete CRL is the
  // only one of that issuer.
  CertSpec deltaCaSpec = CertSpec::Ca("/C=US/O=Example/CN=Reason Delta CA");
  deltaCaSpec.crlDistributionPoints = {pki_test::DistPoint{{pki_test::GeneralName::Uri(Url("root.crl"))}, {}, {}}};
  const TestCert deltaCa = builder_.Issue(root_, deltaCaSpec);
  CertSpec deltaLeafSpec = LeafSpec("delta-revoked.example.test");
  deltaLeafSpec.crlDistributionPoints = {pki_test::DistPoint{{pki_test::GeneralName::Uri(Url("full.crl"))}, {}, {}}};
  // The leaf names the complete CRL and, as its freshest CRL, the delta.
  deltaLeafSpec.freshestCrl = {pki_test::DistPoint{{pki_test::GeneralName::Uri(Url("delta.crl"))}, {}, {}}};
  const TestCert deltaRevoked = builder_.Issue(deltaCa, deltaLeafSpec);
  const std::time_t deltaRevokedAt = now - pki_test::kHour;
  pki_test::CrlSpec fullCrl;
  // The complete CRL, number 1, revokes nothing and also names the delta. Only the delta's entry
  // revokes the leaf, which is why the reason says "by a delta CRL".
  fullCrl.crlNumber = 1;
  fullCrl.freshestCrl = deltaLeafSpec.freshestCrl;
  server_.Put("full.crl", builder_.IssueCrl(deltaCa, fullCrl).ToDer());
  pki_test::CrlSpec deltaCrl;
  deltaCrl.crlNumber = 2;
  // deltaBase 1 makes this CRL a delta on CRL number 1.
  deltaCrl.deltaBase = 1;
  deltaCrl.revoked = {{deltaRevoked.SerialHex(), deltaRevokedAt, CRL_REASON_SUPERSEDED}};
  server_.Put("delta.crl", builder_.IssueCrl(deltaCa, deltaCrl).ToDer());

  // OCSP: the root's responder answers for an intermediate that names it;
  // that intermediate's responder answers for its leaves. A responder must
  // know a serial before the certificate can name its port, so each is
  // started with a stand-in of the same serial.
  CertSpec ocspCaSpec = CertSpec::Ca("/C=US/O=Example/CN=Reason OCSP CA");
  // Both issues of this CA share this serial, so the responder that knew the first also answers
  // for the second, which carries the responder's URL.
  ocspCaSpec.serial = "7A0001";
  const TestCert ocspCaStandIn = builder_.Issue(root_, ocspCaSpec);
  // The root's responder: the root is both issuer and signer, the CA's serial is listed as good,
  // and nothing is revoked.
  OcspResponder rootResponder(root_, root_, {ocspCaStandIn}, {});
  ocspCaSpec.ocspUrls = {rootResponder.Url()};
  const TestCert ocspCa = builder_.Issue(root_, ocspCaSpec);

  CertSpec ocspRevokedSpec = LeafSpec("ocsp-revoked.example.test");
  ocspRevokedSpec.serial = "7A0002";
  CertSpec ocspGoodSpec = LeafSpec("ocsp-good.example.test");
  ocspGoodSpec.serial = "7A0003";
  const TestCert revokedStandIn = builder_.Issue(ocspCa, ocspRevokedSpec);
  const TestCert goodStandIn = builder_.Issue(ocspCa, ocspGoodSpec);
  // The responder for this CA's leaves, listing the good and the revoked serial, with
  // keyCompromise as the revocation reason.
  OcspResponder caResponder(ocspCa, ocspCa, {goodStandIn}, {revokedStandIn}, 60, "keyCompromise");
  ocspRevokedSpec.ocspUrls = {caResponder.Url()};
  const TestCert ocspRevoked = builder_.Issue(ocspCa, ocspRevokedSpec);
  // This leaf names no OCSP URL at all.
  const TestCert noResponder = builder_.Issue(ocspCa, LeafSpec("no-responder.example.test"));
  CertSpec unreachableSpec = LeafSpec("unreachable.example.test");
  // A URL on a port where nothing listens, so the request cannot connect.
  unreachableSpec.ocspUrls = {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"};
  const TestCert unreachable = builder_.Issue(ocspCa, unreachableSpec);

  // The intermediate of the CRLs names no responder: with CRLs on as well,
  // its CRL settles it and OCSP is asked for the leaf alone.
  CertSpec settledLeafSpec = LeafSpec("settled.example.test");
  settledLeafSpec.serial = "7A0004";
  const TestCert settledStandIn = builder_.Issue(intermediate_, settledLeafSpec);
  CertSpec underRevokedSpec = LeafSpec("under-revoked.example.test");
  underRevokedSpec.serial = "7A0005";
  const TestCert underRevokedStandIn = builder_.Issue(revokedCa, underRevokedSpec);
  // Responders for a leaf under the fixture intermediate and a leaf under the revoked CA; neither
  // CA names a responder for itself.
  OcspResponder intermediateResponder(intermediate_, intermediate_, {settledStandIn}, {});
  OcspResponder revokedCaResponder(revokedCa, revokedCa, {underRevokedStandIn}, {});
  settledLeafSpec.ocspUrls = {intermediateResponder.Url()};
  const TestCert settled = builder_.Issue(intermediate_, settledLeafSpec);
  underRevokedSpec.ocspUrls = {revokedCaResponder.Url()};
  const TestCert underRevoked = builder_.Issue(revokedCa, underRevokedSpec);

  const std::string root = Write(root_, "root.pem");
  // Returns a check for a path that fails at depth: status 5, the error at that depth, and that
  // certificate FAILED with the given revocation state and source.
  auto failedAt = [](int depth, uint32_t state, uint32_t source) {
    return [=](const Outcome& o) {
      EXPECT_EQ(o.status, 5u);
      EXPECT_EQ(o.errorDepth, depth);
      ASSERT_GT(o.certs.size(), static_cast<size_t>(depth));
      EXPECT_EQ(o.certs[depth].revocationState, state);
      EXPECT_EQ(o.certs[depth].revocationSource, source);
      EXPECT_EQ(o.certs[depth].status, uint32_t{PKI_CERT_FAILED});
    };
  };
  std::vector<Case> cases = {
      {"revoked by a CRL",
       {root}, Write(crlRevoked, "crl-revoked.pem"), {File("intermediate.pem")}, true, false, {}, {}, 1,
       {"certificate revoked (OpenSSL error 23) at depth 0, CN=crl-revoked.example.test, O=Example, C=US, by a CRL: "
        "reason keyCompromise, revoked on " + Utc(crlRevokedAt) + " (status 5)"},
       {"\"reason\":\"certificate revoked\",\"error\":23,\"depth\":0,", "\"revocation\":\"crl\""},
       {"delta"},
       [&](const Outcome& o) {
         // The CRL entry's reason code and time reach the leaf's outcome unchanged.
         failedAt(0, PKI_REVOCATION_REVOKED, PKI_REVOCATION_CRL)(o);
         ASSERT_FALSE(o.certs.empty());
         EXPECT_EQ(o.error, X509_V_ERR_CERT_REVOKED);
         EXPECT_EQ(o.certs[0].revocationReason, CRL_REASON_KEY_COMPROMISE);
         EXPECT_EQ(o.certs[0].revocationTime, crlRevokedAt);
       },
       {"Path validation failed: certificate revoked (OpenSSL error 23) at depth 0, CN=crl-revoked.example.test, "
        "O=Example, C=US, by a CRL: reason keyCompromise, revoked on " + Utc(crlRevokedAt)}},
      {"revoked by a delta CRL",
       {root}, Write(deltaRevoked, "delta-revoked.pem"), {Write(deltaCa, "delta-ca.pem")}, true, false, {}, {}, 1,
       {"certificate revoked (OpenSSL error 23) at depth 0, CN=delta-revoked.example.test, O=Example, C=US, by a "
        "delta CRL: reason superseded, revoked on " + Utc(deltaRevokedAt)},
       {"\"reason\":\"certificate revoked\",\"error\":23,\"depth\":0,", "\"revocation\":\"delta crl\""},
       {},
       [&](const Outcome& o) {
         failedAt(0, PKI_REVOCATION_REVOKED, PKI_REVOCATION_DELTA_CRL)(o);
         ASSERT_FALSE(o.certs.empty());
         EXPECT_EQ(o.certs[0].revocationReason, CRL_REASON_SUPERSEDED);
       }},
      {"revoked by OCSP",
       {root}, Write(ocspRevoked, "ocsp-revoked.pem"), {Write(ocspCa, "ocsp-ca.pem")}, false, true, {}, {}, 1,
       {"certificate revoked (OpenSSL error 23) at depth 0, CN=ocsp-revoked.example.test, O=Example, C=US, by OCSP: "
        "reason keyCompromise, revoked on "},
       {"\"reason\":\"certificate revoked\",\"error\":23,\"depth\":0,", "\"revocation\":\"ocsp\""},
       {},
       [&](const Outcome& o) {
         failedAt(0, PKI_REVOCATION_REVOKED, PKI_REVOCATION_OCSP)(o);
         ASSERT_EQ(o.certs.size(), 3u);
         EXPECT_EQ(o.certs[0].revocationReason, CRL_REASON_KEY_COMPROMISE);
         // The responder sets the revocation time itself, so the test only bounds it within the
         // last two hours.
         EXPECT_GT(o.certs[0].revocationTime, now - 2 * pki_test::kHour);
         EXPECT_LT(o.certs[0].revocationTime, now);
         // The stage stops at the first certificate it cannot settle.
         EXPECT_EQ(o.certs[1].revocationState, uint32_t{PKI_REVOCATION_NOT_CHECKED});
       },
       {"OCSP: Certificate 'CN=ocsp-revoked.example.test, O=Example, C=US' is revoked (reason: keyCompromise, "
        "revoked on *",
        "Path validation failed: certificate revoked (OpenSSL error 23) at depth 0, CN=ocsp-revoked.example.test, "
        "O=Example, C=US, by OCSP: reason keyCompromise, revoked on *"}},
      {"no responder",
       {root}, Write(noResponder, "no-responder.pem"), {File("ocsp-ca.pem")}, false, true, {}, {}, 1,
       {"no OCSP responder for CN=no-responder.example.test, O=Example, C=US (depth 0)"},
       {"\"reason\":\"no OCSP responder\","},
       {},
       failedAt(0, PKI_REVOCATION_NO_RESPONDER, PKI_REVOCATION_OCSP),
       {"OCSP: Error: No OCSP responder for 'CN=no-responder.example.test, O=Example, C=US'",
        "Path validation failed: no OCSP responder for CN=no-responder.example.test, O=Example, C=US (depth 0): its "
        "revocation cannot be checked"}},
      {"responder unreachable",
       {root}, Write(unreachable, "unreachable.pem"), {File("ocsp-ca.pem")}, false, true, {}, {}, 1,
       {"OCSP responder unreachable for CN=unreachable.example.test, O=Example, C=US (depth 0)"},
       {"\"reason\":\"OCSP responder unreachable\","},
       {},
       failedAt(0, PKI_REVOCATION_UNREACHABLE, PKI_REVOCATION_OCSP),
       {"OCSP: Error: No OCSP responder could be reached for 'CN=unreachable.example.test, O=Example, C=US'",
        "Path validation failed: OCSP responder unreachable for CN=unreachable.example.test, O=Example, C=US (depth "
        "0)"}},
      // By default (OCSP alone) a CA that names no responder cannot be
      // checked, and the path fails there.
      {"intermediate without a responder, OCSP alone",
       {root}, Write(settled, "settled.pem"), {File("intermediate.pem")}, false, true, {}, {}, 1,
       {"no OCSP responder for " + std::string(kIntermediate) + " (depth 1)"},
       {"\"reason\":\"no OCSP responder\",", "\"depth\":1,"},
       {},
       failedAt(1, PKI_REVOCATION_NO_RESPONDER, PKI_REVOCATION_OCSP)},
      // With CRLs on as well, its CRL settles it.
      {"intermediate without a responder, CRLs settle it",
       {root}, File("settled.pem"), {File("intermediate.pem")}, true, true, {}, {}, 0,
       {"Verdict: valid", "Trust anchor: " + std::string(kRoot)},
       {"\"valid\":true", "\"revocation\":\"ocsp\"", "\"revocation\":\"crl\""},
       {},
       [&](const Outcome& o) {
         // Valid: the leaf is good by OCSP, and the intermediate is good by the root's CRL, which
         // revokes a different intermediate.
         EXPECT_EQ(o.status, 1u);
         ASSERT_EQ(o.certs.size(), 3u);
         EXPECT_EQ(o.certs[0].revocationSource, uint32_t{PKI_REVOCATION_OCSP});
         EXPECT_EQ(o.certs[0].revocationState, uint32_t{PKI_REVOCATION_GOOD});
         EXPECT_EQ(o.certs[1].revocationSource, uint32_t{PKI_REVOCATION_CRL});
         EXPECT_EQ(o.certs[1].revocationState, uint32_t{PKI_REVOCATION_GOOD});
       },
       {"OCSP: No OCSP responder for '" + std::string(kIntermediate) + "'; its revocation was settled by a CRL",
        "Certificate path validated using OCSP"}},
      // Adversarial: a CRL that revokes the intermediate is never passed
      // over for a good OCSP answer about the leaf.
      {"intermediate revoked by a CRL, leaf good by OCSP",
       {root}, Write(underRevoked, "under-revoked.pem"), {Write(revokedCa, "revoked-ca.pem")}, true, true, {}, {}, 1,
       {"certificate revoked (OpenSSL error 23) at depth 1, CN=Reason Revoked Intermediate, O=Example, C=US, by a "
        "CRL: reason cACompromise"},
       {"\"reason\":\"certificate revoked\",\"error\":23,\"depth\":1,"},
       {"Trust anchor:"},
       [&](const Outcome& o) {
         // Revoked at depth 1 by the root's CRL, while anchor 2 is still reported.
         failedAt(1, PKI_REVOCATION_REVOKED, PKI_REVOCATION_CRL)(o);
         EXPECT_EQ(o.anchor, 2);
       }},
  };
  Run(cases);
}

// A valid path: host and purpose failures are the verdict's reasons while
// the library's path outcome stays valid; the anchor named is the one that
// ended the path, also after a download.
TEST_F(VerifyReasonsTest, AnchorsAndLeafChecks) {
  const TestCert leaf = builder_.Issue(intermediate_, LeafSpec("reason.example.test"));
  CertSpec clientSpec = LeafSpec("client.example.test");
  // With client authentication as its only EKU, a check for server use fails.
  clientSpec.extKeyUsage = {NID_client_auth};
  const TestCert client = builder_.Issue(intermediate_, clientSpec);
  // The intermediate as DER on the server, for the leaf that names it as its issuers URL.
  server_.Put("intermediate.der", intermediate_.ToDer());
  CertSpec fetchingSpec = LeafSpec("fetching.example.test");
  fetchingSpec.caIssuersUrls = {Url("intermediate.der")};
  const TestCert fetching = builder_.Issue(intermediate_, fetchingSpec);

  const std::string root = Write(root_, "root.pem");
  const std::string intermediate = File("intermediate.pem");
  // Every valid path shows status 1, no error, no error depth and an empty reason.
  auto validPath = [](const Outcome& o) {
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.errorDepth, -1);
    EXPECT_EQ(o.reason, "");
  };
  std::vector<Case> cases = {
      {"wrong host",
       {root}, Write(leaf, "leaf.pem"), {intermediate}, false, false, std::string("other.example.test"), {}, 1,
       {"Verdict: not valid: host name 'other.example.test' does not match", "Trust anchor: " + std::string(kRoot)},
       {"\"host\":{\"name\":\"other.example.test\",\"match\":false}", "\"path\":{\"status\":1,\"valid\":true"},
       {"path does not validate"},
       [&](const Outcome& o) {
         validPath(o);
         // The host check differs from 1 while the path outcome itself stays valid, as pkitool's
         // JSON also reports.
         EXPECT_NE(o.host, 1u);
       }},
      {"wrong purpose",
       {root}, Write(client, "client.pem"), {intermediate}, false, false, {}, std::string("server"), 1,
       // The path check is the one for TLS servers: it refuses the purpose
       // too.
       {"Verdict: not valid: the certificate path does not validate: unsuitable certificate purpose (OpenSSL error "
        "26) at depth 0, CN=client.example.test, O=Example, C=US (status 5); its key usage does not allow server "
        "authentication (purpose 1)"},
       {"\"purpose\":{\"value\":1,\"name\":\"server\",\"usable\":false}",
        "\"reason\":\"unsuitable certificate purpose\",\"error\":26,\"depth\":0,"},
       {"Trust anchor:"},
       [&](const Outcome& o) {
         // The path itself fails with error 26 (X509_V_ERR_INVALID_PURPOSE) at depth 0, the anchor
         // is still found at depth 2, and PurposeCheck on the leaf fails too.
         EXPECT_EQ(o.status, 5u);
         EXPECT_EQ(o.error, X509_V_ERR_INVALID_PURPOSE);
         EXPECT_EQ(o.errorDepth, 0);
         EXPECT_EQ(o.anchor, 2);
         EXPECT_NE(o.purpose, 1u);
       }},
      {"downloaded intermediate",
       {root}, Write(fetching, "fetching.pem"), {}, false, false, {}, {}, 0,
       {"Verdict: valid", "Trust anchor: " + std::string(kRoot) + ", from the "},
       {"\"anchor\":{\"subject\":\"" + std::string(kRoot) + "\""},
       {},
       [&](const Outcome& o) {
         validPath(o);
         ASSERT_EQ(o.certs.size(), 3u);
         // The intermediate came from the download, and the root, from the own store, is marked
         // TRUSTED.
         EXPECT_EQ(o.certs[1].source, uint32_t{PKI_SOURCE_DOWNLOAD});
         EXPECT_EQ(o.anchor, 2);
         EXPECT_EQ(o.anchorStore, uint32_t{PKI_SOURCE_OWN_STORE});
         EXPECT_EQ(o.certs[2].status, uint32_t{PKI_CERT_TRUSTED});
       }},
      {"root and intermediate trusted",
       {root, intermediate}, File("leaf.pem"), {intermediate}, false, false, {}, {}, 0,
       {"Verdict: valid", "Trust anchor: " + std::string(kIntermediate) + ", from the "},
       {"\"anchor\":{\"subject\":\"" + std::string(kIntermediate) + "\""},
       {"Trust anchor: " + std::string(kRoot)},
       [&](const Outcome& o) {
         validPath(o);
         // With the intermediate trusted too, the path ends at it: two certificates, the anchor at
         // depth 1, and the root not named. File("leaf.pem") was written by the first case's
         // Write.
         ASSERT_EQ(o.certs.size(), 2u);
         EXPECT_EQ(o.anchor, 1);
         EXPECT_EQ(o.anchorStore, uint32_t{PKI_SOURCE_OWN_STORE});
       }},
  };
  Run(cases);
}

// Each instance keeps the outcome of its own last validation, also while
// another instance validates on another thread; before any validation the
// outcome is empty.
TEST(ValidationOutcome, BeforeAnyValidationAndNullArguments) {
  IPKI* pki = PKI_newPKI(nullptr);
  ASSERT_NE(pki, nullptr);
  // A null out pointer is refused with PKI_STATUS_INVALID_ARGUMENT.
  EXPECT_EQ(pki->GetLastOutcome(nullptr), uint32_t{PKI_STATUS_INVALID_ARGUMENT});
  PkiOutcome* outcome = nullptr;
  // Before any Verify the call still succeeds and gives an empty outcome: status 0, no
  // certificates, anchor -1 and an empty reason.
  ASSERT_EQ(pki->GetLastOutcome(&outcome), 1u);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->status, 0u);
  EXPECT_EQ(outcome->certCount, 0u);
  EXPECT_EQ(outcome->anchor, -1);
  EXPECT_STREQ(outcome->reason, "");
  // Freed through the free function PKI_FreeOutcome, which is also called with a null pointer.
  PKI_FreeOutcome(outcome);
  PKI_FreeOutcome(nullptr);
  // The free function is refused the same way when given no out pointer.
  EXPECT_EQ(PKI_GetLastOutcome(nullptr), uint32_t{PKI_STATUS_INVALID_ARGUMENT});
  PKI_deletePKI(pki);
}

}  // namespace
