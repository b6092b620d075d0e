// Certificate and CRL queries against real servers on 127.0.0.1: the
// scriptable HTTP server and an OpenLDAP slapd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pki/retrieval/cert_query.h"
#include "pki/retrieval/crl_query.h"
#include "pki/retrieval/query_runner.h"
#include "tests/queries/query_material.h"
#include "tests/support/silent_listener.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/quick_certs.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/slapd_server.h"

namespace pki {
namespace {

using test::AsBytes;
using test::AsText;
using test::Bytes;
using test::CrlStack;
using test::Encode;
using test::Encodings;
using test::HttpTestServer;
using test::LogCapture;
using test::SilentListener;
using test::SlapdServer;
using test::X509Stack;

constexpr char kCaName[] = "CN=Example CA, O=Example, C=US";
constexpr char kReceivedCa[] = "  Received Cert: CN=Example CA, O=Example, C=US";
constexpr char kReceivedCaCrl[] = "  Received CRL: CN=Example CA, O=Example, C=US";
constexpr char kCertHttpFailure[] = "Failed to parse certificate returned from http response.";
constexpr char kCrlHttpFailure[] = "Failed to parse crl returned from http response.";
constexpr char kCertLdapFailure[] = "Failed to parse certificate returned from ldap response.";
constexpr char kCrlLdapFailure[] = "Failed to parse crl returned from ldap response.";

// The messages that tell how a query judged what it received.
std::vector<std::string> Verdicts(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& m : log.Messages()) {
    if (m.rfind("  Received ", 0) == 0 || m.rfind("Failed to parse ", 0) == 0 || m == "URL parsing error")
      out.push_back(m);
  }
  return out;
}

std::vector<Bytes> CertResults(const CertQuery& query) {
  X509Stack stack(sk_X509_new_null());
  query.GetResults(stack.get());
  return Encodings(stack.get());
}

std::vector<Bytes> CrlResults(const CrlQuery& query, int32_t* count = nullptr) {
  CrlStack stack(sk_X509_CRL_new_null());
  const int32_t held = query.GetResults(stack.get());
  if (count != nullptr) *count = held;
  return Encodings(stack.get());
}

// ---------------------------------------------------------------- HTTP

class HttpQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::QueryPki>();
    server_ = std::make_unique<HttpTestServer>();
    const test::QueryPki& p = *pki_;
    server_->Put("ca.der", p.ca.ToDer());
    server_->Put("ca.pem", p.ca.ToPem());
    server_->Put("ca.crl", p.crl.ToDer());
    server_->Put("ca-crl.pem", p.crl.ToPem());
    server_->Put("two.pem", p.alice.ToPem() + p.bob.ToPem());
    server_->Put("bundle.p7c", test::Pkcs7Bundle({p.ca.x509(), p.alice.x509()}));
    static const char kGarbage[] = "0\x82\x01\x00 this is not DER at all, only text";
    server_->Put("garbage.bin", std::string(kGarbage, sizeof kGarbage - 1));
    server_->Put("empty.bin", std::string());
    server_->Put("html.txt", std::string("<html><body>Moved</body></html>"));
  }
  static void TearDownTestSuite() {
    server_.reset();
    pki_.reset();
  }

  static std::string Url(const std::string& path) { return server_->BaseUrl() + path; }

  static inline std::unique_ptr<test::QueryPki> pki_;
  static inline std::unique_ptr<HttpTestServer> server_;
  LogCapture log_;
};

// DER and PEM bodies both give the one object they hold.
struct BodyCase {
  const char* name;
  const char* path;
  bool crl;
};

class HttpBodyTest : public HttpQueryTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HttpBodyTest, ObjectIsDecodedKeptAndLogged) {
  const BodyCase& c = GetParam();
  const std::string url = Url(c.path);
  if (c.crl) {
    CrlQuery query(log_.logger(), url.c_str(), nullptr, 0);
    ASSERT_TRUE(query.Run()) << log_.Dump();
    int32_t count = -1;
    EXPECT_EQ(CrlResults(query, &count), std::vector<Bytes>{pki_->crl.ToDer()});
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Verdicts(log_), std::vector<std::string>{kReceivedCaCrl});
  } else {
    CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
    ASSERT_TRUE(query.Run()) << log_.Dump();
    EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->ca.ToDer()});
    EXPECT_EQ(Verdicts(log_), std::vector<std::string>{kReceivedCa});
  }
  // The "Received" line comes after the transfer has finished.
  EXPECT_LT(log_.IndexOf("HTTP: returning " + std::to_string((c.crl ? pki_->crl.ToDer() : pki_->ca.ToDer()).size()) +
                         " bytes."),
            log_.IndexOf(c.crl ? kReceivedCaCrl : kReceivedCa));
}

INSTANTIATE_TEST_SUITE_P(Bodies, HttpBodyTest,
                         ::testing::Values(BodyCase{"CertDer", "/file/ca.der", false},
                                           BodyCase{"CertPem", "/file/ca.pem", false},
                                           BodyCase{"CrlDer", "/file/ca.crl", true},
                                           BodyCase{"CrlPem", "/file/ca-crl.pem", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpQueryTest, RequestsThePathOfTheUrl) {
  const std::string url = Url("/file/ca.der");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  ASSERT_TRUE(query.Run());
  const std::vector<std::string> requests = server_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().substr(0, requests.back().find('\t')), "GET /file/ca.der");
}

TEST_F(HttpQueryTest, UrlInAngleBracketsWithPrefix) {
  const std::string url = "<URL:" + Url("/file/ca.der") + ">";
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->ca.ToDer()});
}

TEST_F(HttpQueryTest, SeveralPemBlocksGiveTheFirstOnly) {
  const std::string url = Url("/file/two.pem");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->alice.ToDer()});
  EXPECT_EQ(Verdicts(log_), std::vector<std::string>{"  Received Cert: CN=Alice, O=Example, C=US"});
}

// Bodies that are not an object of the query's type: nothing is kept and
// the query's own parse-failure line is logged once.
struct UnparsableCase {
  const char* name;
  const char* path;
  bool crl;
  const char* expected;
};

class HttpUnparsableTest : public HttpQueryTest, public ::testing::WithParamInterface<UnparsableCase> {};

TEST_P(HttpUnparsableTest, NothingIsKept) {
  const UnparsableCase& c = GetParam();
  const std::string url = Url(c.path);
  if (c.crl) {
    CrlQuery query(log_.logger(), url.c_str(), nullptr, 0);
    EXPECT_FALSE(query.Run());
    int32_t count = -1;
    EXPECT_TRUE(CrlResults(query, &count).empty());
    EXPECT_EQ(count, 0);
  } else {
    CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
    EXPECT_FALSE(query.Run());
    EXPECT_TRUE(CertResults(query).empty());
  }
  EXPECT_EQ(Verdicts(log_), std::vector<std::string>{c.expected}) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpUnparsableTest,
    ::testing::Values(UnparsableCase{"GarbageAsCert", "/file/garbage.bin", false, kCertHttpFailure},
                      UnparsableCase{"GarbageAsCrl", "/file/garbage.bin", true, kCrlHttpFailure},
                      UnparsableCase{"TextAsCert", "/file/html.txt", false, kCertHttpFailure},
                      UnparsableCase{"CertAsCrl", "/file/ca.der", true, kCrlHttpFailure},
                      UnparsableCase{"CrlAsCert", "/file/ca.crl", false, kCertHttpFailure},
                      // A PKCS#7 bundle is not a certificate.
                      UnparsableCase{"Pkcs7Bundle", "/file/bundle.p7c", false, kCertHttpFailure}),
    [](const auto& info) { return std::string(info.param.name); });

// Transfers that fail or bring nothing: no parse attempt, nothing kept.
struct TransferFailureCase {
  const char* name;
  const char* path;
  const char* line;  // a line of the HTTP client that must be there ("" for none)
};

class HttpTransferFailureTest : public HttpQueryTest, public ::testing::WithParamInterface<TransferFailureCase> {};

TEST_P(HttpTransferFailureTest, NothingIsKeptAndNothingParsed) {
  const TransferFailureCase& c = GetParam();
  const std::string url = Url(c.path);
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  EXPECT_FALSE(query.Run());
  EXPECT_TRUE(CertResults(query).empty());
  EXPECT_TRUE(Verdicts(log_).empty()) << log_.Dump();
  if (*c.line != '\0') {
    EXPECT_TRUE(log_.Has(c.line)) << log_.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HttpTransferFailureTest,
    ::testing::Values(TransferFailureCase{"NotFound", "/file/missing.der", "HTTP: HttpSendRequest failed."},
                      TransferFailureCase{"ServerError", "/status/500", "HTTP: HttpSendRequest failed."},
                      TransferFailureCase{"EmptyBody", "/file/empty.bin", "HTTP: returning 0 bytes."},
                      TransferFailureCase{"ConnectionReset", "/reset", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpQueryTest, NotFoundLogsTheStatusBeforeTheFailure) {
  const std::string url = Url("/file/missing.der");
  CrlQuery query(log_.logger(), url.c_str(), nullptr, 0);
  EXPECT_FALSE(query.Run());
  const long status = log_.IndexOf("HTTP: Request status code: 404.");
  ASSERT_GE(status, 0) << log_.Dump();
  EXPECT_LT(status, log_.IndexOf("HTTP: HttpSendRequest failed."));
}

TEST_F(HttpQueryTest, NoServerListening) {
  const int port = test::FreeLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ca.crl";
  CrlQuery query(log_.logger(), url.c_str(), nullptr, 0);
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(query.GetResults(nullptr), 0);
  EXPECT_TRUE(Verdicts(log_).empty()) << log_.Dump();
}

struct BadUrlCase {
  const char* name;
  const char* url;
};

class BadUrlTest : public ::testing::TestWithParam<BadUrlCase> {
 protected:
  LogCapture log_;
};

TEST_P(BadUrlTest, CertQueryLogsUrlParsingError) {
  CertQuery query(log_.logger(), GetParam().url, nullptr, 0);
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"URL parsing error"});
}

TEST_P(BadUrlTest, CrlQueryLogsUrlParsingError) {
  CrlQuery query(log_.logger(), GetParam().url, nullptr, 0);
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(query.GetResults(nullptr), 0);
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"URL parsing error"});
}

INSTANTIATE_TEST_SUITE_P(Urls, BadUrlTest,
                         ::testing::Values(BadUrlCase{"Null", nullptr}, BadUrlCase{"Empty", ""},
                                           BadUrlCase{"Ftp", "ftp://127.0.0.1/ca.crl"},
                                           BadUrlCase{"NoScheme", "127.0.0.1/ca.crl"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryResultsTest, NullStackAndEmptyQueryAddNothing) {
  LogCapture log;
  CertQuery certs(log.logger(), "http://127.0.0.1/unused", nullptr, 0);
  certs.GetResults(nullptr);
  X509Stack stack(sk_X509_new_null());
  certs.GetResults(stack.get());
  EXPECT_EQ(sk_X509_num(stack.get()), 0);

  CrlQuery crls(log.logger(), "http://127.0.0.1/unused", nullptr, 0);
  CrlStack crlStack(sk_X509_CRL_new_null());
  EXPECT_EQ(crls.GetResults(crlStack.get()), 0);
  EXPECT_EQ(sk_X509_CRL_num(crlStack.get()), 0);
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(HttpQueryTest, ResultsAreCopiesThatAppendToTheCallersStack) {
  const std::string url = Url("/file/ca.der");
  X509Stack stack(sk_X509_new_null());
  {
    CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
    ASSERT_TRUE(query.Run());
    sk_X509_push(stack.get(), X509_dup(pki_->alice.x509()));
    query.GetResults(stack.get());
    query.GetResults(stack.get());
  }
  // The caller's copies outlive the query.
  EXPECT_EQ(Encodings(stack.get()), (std::vector<Bytes>{pki_->alice.ToDer(), pki_->ca.ToDer(), pki_->ca.ToDer()}));
  EXPECT_NE(sk_X509_value(stack.get(), 1), sk_X509_value(stack.get(), 2));
}

TEST_F(HttpQueryTest, CrlCountIsWhatTheQueryHoldsEvenWithoutAStack) {
  const std::string url = Url("/file/ca.crl");
  CrlQuery query(log_.logger(), url.c_str(), nullptr, 0);
  ASSERT_TRUE(query.Run());
  EXPECT_EQ(query.GetResults(nullptr), 1);
  CrlStack stack(sk_X509_CRL_new_null());
  sk_X509_CRL_push(stack.get(), X509_CRL_dup(pki_->otherCrl.crl()));
  EXPECT_EQ(query.GetResults(stack.get()), 1);
  EXPECT_EQ(Encodings(stack.get()), (std::vector<Bytes>{pki_->otherCrl.ToDer(), pki_->crl.ToDer()}));
}

TEST_F(HttpQueryTest, AbortRequestedBeforeRunStartsNoTransfer) {
  const size_t before = server_->Requests().size();
  const std::string url = Url("/file/ca.der");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.RequestAbort();
  query.AbortOperation();  // no client yet: nothing to act on
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(server_->Requests().size(), before);
  EXPECT_TRUE(CertResults(query).empty());
}

TEST_F(HttpQueryTest, RunThroughTheRunner) {
  RemoteQueryRunner runner;
  const std::string good = Url("/file/ca.crl");
  CrlQuery obtained(log_.logger(), good.c_str(), nullptr, 0);
  EXPECT_EQ(runner.Execute(&obtained), RemoteQueryRunner::kObtained);
  EXPECT_EQ(obtained.GetResults(nullptr), 1);

  const std::string bad = Url("/file/missing.crl");
  CrlQuery nothing(log_.logger(), bad.c_str(), nullptr, 0);
  EXPECT_EQ(runner.Execute(&nothing), RemoteQueryRunner::kNothingObtained);
  EXPECT_EQ(nothing.GetResults(nullptr), 0);
}

// An https URL asks for a secure transfer: the server's chain is checked
// against the roots of SSL_CERT_FILE.
TEST(HttpsQueryTest, SecureTransfer) {
  const test::QueryPki pki;
  const std::string pem = test::MakeServerPem("127.0.0.1");
  HttpTestServer tls(pem);
  tls.Put("ca.der", pki.ca.ToDer());
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/file/ca.der";
  LogCapture log;
  {
    // Not trusted: nothing is fetched.
    CertQuery query(log.logger(), url.c_str(), nullptr, 0);
    EXPECT_FALSE(query.Run());
    EXPECT_TRUE(tls.Requests().empty());
  }
  test::ScratchDir roots;
  roots.Write("roots.pem", pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----")));
  setenv("SSL_CERT_FILE", roots.File("roots.pem").c_str(), 1);
  CertQuery query(log.logger(), url.c_str(), nullptr, 0);
  const bool obtained = query.Run();
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(obtained) << log.Dump();
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki.ca.ToDer()});
  ASSERT_EQ(tls.Requests().size(), 1u);
}

// ---------------------------------------------------------------- LDAP

class LdapQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::QueryPki>();
    const test::QueryPki& p = *pki_;
    const Bytes notACert = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
    const std::string ldif =
        "dn: cn=Example CA,o=Example\n"
        "objectClass: organizationalRole\n"
        "objectClass: certificationAuthority\n"
        "cn: Example CA\n"
        "cACertificate;binary:: " + test::Base64(AsText(p.ca.ToDer())) + "\n"
        "certificateRevocationList;binary:: " + test::Base64(AsText(p.crl.ToDer())) + "\n"
        "authorityRevocationList;binary:: " + test::Base64(AsText(p.otherCrl.ToDer())) + "\n\n"
        "dn: cn=Alice,o=Example\n"
        "objectClass: person\n"
        "objectClass: strongAuthenticationUser\n"
        "cn: Alice\n"
        "sn: A\n"
        "userCertificate;binary:: " + test::Base64(AsText(p.alice.ToDer())) + "\n\n"
        "dn: cn=Values,o=Example\n"
        "objectClass: organizationalRole\n"
        "objectClass: pkiTestHolder\n"
        "cn: Values\n"
        "pkiTestValue:: " + test::Base64(AsText(p.alice.ToDer())) + "\n"
        "pkiTestValue:: " + test::Base64(AsText(notACert)) + "\n"
        "pkiTestValue:: " + test::Base64(AsText(p.bob.ToDer())) + "\n\n"
        "dn: cn=Lists,o=Example\n"
        "objectClass: organizationalRole\n"
        "objectClass: pkiTestHolder\n"
        "cn: Lists\n"
        "pkiTestValue:: " + test::Base64(AsText(p.crl.ToDer())) + "\n"
        "pkiTestValue:: " + test::Base64(AsText(p.alice.ToDer())) + "\n\n";
    server_ = std::make_unique<SlapdServer>(ldif);
  }
  static void TearDownTestSuite() {
    server_.reset();
    pki_.reset();
  }

  static std::string Url(const std::string& rest) { return server_->Url() + "/" + rest; }
  static std::string AttemptLine() {
    return "LDAP: Attempt to download objects from '127.0.0.1' port " + std::to_string(server_->port());
  }

  static inline std::unique_ptr<test::QueryPki> pki_;
  static inline std::unique_ptr<SlapdServer> server_;
  LogCapture log_;
};

TEST_F(LdapQueryTest, CertificateByUrlWithAttribute) {
  const std::string url = Url("cn=Example%20CA,o=Example?cACertificate;binary?base?(objectClass=*)");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->ca.ToDer()});
  EXPECT_EQ(log_.Messages(),
            (std::vector<std::string>{AttemptLine(), "LDAP: Received 1 objects from query", kReceivedCa}));
}

TEST_F(LdapQueryTest, CertificateByUrlWithDefaultAttributes) {
  const std::string url = Url("cn=Alice,o=Example");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->alice.ToDer()});
}

TEST_F(LdapQueryTest, CrlsByUrlWithDefaultAttributes) {
  const std::string url = Url("cn=Example%20CA,o=Example");
  CrlQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  int32_t count = 0;
  std::vector<Bytes> got = CrlResults(query, &count);
  EXPECT_EQ(count, 2);
  std::sort(got.begin(), got.end());
  std::vector<Bytes> expected = {pki_->crl.ToDer(), pki_->otherCrl.ToDer()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(log_.Count(kReceivedCaCrl), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count("  Received CRL: CN=Other CA, O=Example, C=US"), 1u);
}

// The DN given to the query is searched on the server of the URL, as the
// engine asks a configured directory for an issuer's name.
TEST_F(LdapQueryTest, DnOnAConfiguredServer) {
  const std::string url = server_->Url();
  const std::string dn = "CN=Example CA,O=Example";
  CrlQuery query(log_.logger(), url.c_str(), dn.c_str(), static_cast<uint32_t>(dn.size()));
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(query.GetResults(nullptr), 2);
  EXPECT_EQ(query.parsed.path, dn);
}

TEST_F(LdapQueryTest, DnReplacesTheDnOfTheUrl) {
  const std::string url = Url("cn=Alice,o=Example?cACertificate;binary,userCertificate;binary");
  const std::string dn = "cn=Example CA,o=Example";
  CertQuery query(log_.logger(), url.c_str(), dn.c_str(), static_cast<uint32_t>(dn.size()));
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  // The CA's entry, not Alice's; the URL's attributes still apply.
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->ca.ToDer()});
}

TEST_F(LdapQueryTest, DnIsReadNoFurtherThanItsLength) {
  // The DN text is not terminated where its length ends.
  const std::string buffer = "cn=Example CA,o=Example,ou=not part of it";
  const uint32_t length = static_cast<uint32_t>(std::strlen("cn=Example CA,o=Example"));
  const std::string url = server_->Url();
  CertQuery query(log_.logger(), url.c_str(), buffer.c_str(), length);
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(query.parsed.path, std::string("cn=Example CA,o=Example"));
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->ca.ToDer()});
}

TEST_F(LdapQueryTest, ZeroLengthDnKeepsTheDnOfTheUrl) {
  const std::string url = Url("cn=Alice,o=Example");
  const std::string dn = "cn=Example CA,o=Example";
  CertQuery query(log_.logger(), url.c_str(), dn.c_str(), 0);
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->alice.ToDer()});
}

// Three values, one of which is DER but not a certificate: two kept, one
// failure logged, order kept.
TEST_F(LdapQueryTest, MultiValueAnswerSkipsWhatDoesNotParse) {
  const std::string url = Url("cn=Values,o=Example?pkiTestValue");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(CertResults(query), (std::vector<Bytes>{pki_->alice.ToDer(), pki_->bob.ToDer()}));
  EXPECT_EQ(Verdicts(log_), (std::vector<std::string>{"  Received Cert: CN=Alice, O=Example, C=US",
                                                         kCertLdapFailure,
                                                         "  Received Cert: CN=Bob, O=Example, C=US"}));
}

TEST_F(LdapQueryTest, CrlQueryKeepsOnlyCrls) {
  const std::string url = Url("cn=Lists,o=Example?pkiTestValue");
  CrlQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(CrlResults(query), std::vector<Bytes>{pki_->crl.ToDer()});
  EXPECT_EQ(log_.Count(kCrlLdapFailure), 1u) << log_.Dump();
}

TEST_F(LdapQueryTest, OnlyUnparsableValuesGiveFalse) {
  const std::string url = Url("cn=Lists,o=Example?pkiTestValue");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(10);
  // The CRL fails as a certificate, Alice's certificate is kept.
  ASSERT_TRUE(query.Run());
  const std::string aliceUrl = Url("cn=Alice,o=Example?userCertificate;binary");
  CrlQuery crls(log_.logger(), aliceUrl.c_str(), nullptr, 0);
  crls.SetTimeout(10);
  EXPECT_FALSE(crls.Run());
  EXPECT_EQ(crls.GetResults(nullptr), 0);
  EXPECT_EQ(log_.Count(kCrlLdapFailure), 1u) << log_.Dump();
}

TEST_F(LdapQueryTest, MissingEntryGivesNothing) {
  const std::string url = Url("cn=Nobody,o=Example");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(10);
  EXPECT_FALSE(query.Run());
  EXPECT_TRUE(CertResults(query).empty());
  EXPECT_TRUE(log_.Has("LDAP: ldap_result failed (32): No such object")) << log_.Dump();
  EXPECT_TRUE(Verdicts(log_).empty());
}

TEST_F(LdapQueryTest, SubtreeSearchByFilter) {
  const std::string url = Url("o=Example??sub?(cn=Alice)");
  CertQuery query(log_.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(10);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(CertResults(query), std::vector<Bytes>{pki_->alice.ToDer()});
}

TEST(LdapTimeoutTest, SilentServerTimesOut) {
  SilentListener silent;
  LogCapture log;
  const std::string url = "ldap://127.0.0.1:" + std::to_string(silent.port()) + "/cn=Example%20CA,o=Example";
  CrlQuery query(log.logger(), url.c_str(), nullptr, 0);
  query.SetTimeout(1);
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(query.GetResults(nullptr), 0);
  EXPECT_TRUE(log.Has("LDAP: No objects returned from query")) << log.Dump();
  EXPECT_TRUE(Verdicts(log).empty());
}

}  // namespace
}  // namespace pki
