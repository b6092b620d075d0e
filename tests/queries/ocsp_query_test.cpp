// OcspQuery against a real `openssl ocsp` responder and the scriptable HTTP
// server, both on 127.0.0.1.
#include <openssl/ocsp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/retrieval/ocsp_query.h"
#include "pki/retrieval/query_runner.h"
#include "tests/queries/query_material.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/ocsp_responder.h"
#include "tests/support/quick_certs.h"
#include "tests/support/scratch_dir.h"

namespace pki {
namespace {

using test::Bytes;
using test::HttpTestServer;
using test::LogCapture;
using test::OcspResponder;

// A CA, a delegated responder it certified for OCSP signing, and three
// end entities: one the responder knows as good, one as revoked, one it
// does not know.
struct OcspPki {
  OcspPki() {
    ca = builder.Root(pki_test::CertSpec::Ca("/C=US/O=Example/CN=Example CA"));
    pki_test::CertSpec responderSpec = pki_test::CertSpec::Leaf("/C=US/O=Example/CN=Example OCSP");
    responderSpec.keyUsage = KU_DIGITAL_SIGNATURE;
    responderSpec.extKeyUsage = {NID_OCSP_sign};
    responder = builder.Issue(ca, responderSpec);
    good = builder.Issue(ca, pki_test::CertSpec::Leaf("/C=US/O=Example/CN=Good"));
    revoked = builder.Issue(ca, pki_test::CertSpec::Leaf("/C=US/O=Example/CN=Revoked"));
    unknown = builder.Issue(ca, pki_test::CertSpec::Leaf("/C=US/O=Example/CN=Unknown"));
  }
  pki_test::PkiBuilder builder;
  pki_test::TestCert ca, responder, good, revoked, unknown;
};

struct BasicFree {
  void operator()(OCSP_BASICRESP* b) const { OCSP_BASICRESP_free(b); }
};
struct CertIdFree {
  void operator()(OCSP_CERTID* id) const { OCSP_CERTID_free(id); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct RequestFree {
  void operator()(OCSP_REQUEST* r) const { OCSP_REQUEST_free(r); }
};

class OcspResponderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<OcspPki>();
    responder_ = std::make_unique<OcspResponder>(pki_->ca, pki_->responder, std::vector<pki_test::TestCert>{pki_->good},
                                                 std::vector<pki_test::TestCert>{pki_->revoked});
  }
  static void TearDownTestSuite() {
    responder_.reset();
    pki_.reset();
  }

  // The status the response gives for `cert`, after checking that OpenSSL
  // takes the response as a successful, correctly signed basic response.
  static int StatusOf(OCSP_RESPONSE* response, const pki_test::TestCert& cert) {
    EXPECT_EQ(OCSP_response_status(response), OCSP_RESPONSE_STATUS_SUCCESSFUL);
    std::unique_ptr<OCSP_BASICRESP, BasicFree> basic(OCSP_response_get1_basic(response));
    if (!basic) return -1;
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), pki_->ca.x509());
    EXPECT_EQ(OCSP_basic_verify(basic.get(), nullptr, store.get(), 0), 1);
    std::unique_ptr<OCSP_CERTID, CertIdFree> id(OCSP_cert_to_id(EVP_sha1(), cert.x509(), pki_->ca.x509()));
    int status = -1;
    int reason = -1;
    ASN1_GENERALIZEDTIME* revokedAt = nullptr;
    if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revokedAt, nullptr, nullptr) != 1) return -1;
    return status;
  }

  static inline std::unique_ptr<OcspPki> pki_;
  static inline std::unique_ptr<OcspResponder> responder_;
  LogCapture log_;
};

struct StatusCase {
  const char* name;
  pki_test::TestCert OcspPki::*cert;
  int status;
};

class OcspStatusTest : public OcspResponderTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(OcspStatusTest, ResponderAnswerIsDecoded) {
  const StatusCase& c = GetParam();
  const pki_test::TestCert& cert = (*pki_).*c.cert;
  const Bytes request = test::MakeOcspRequest(cert.x509(), pki_->ca.x509());
  const std::string url = responder_->Url();
  OcspQuery query(log_.logger(), url.c_str(), request.data(), static_cast<uint32_t>(request.size()));
  EXPECT_EQ(query.GetResponse(), nullptr);
  ASSERT_TRUE(query.Run()) << log_.Dump();
  ASSERT_NE(query.GetResponse(), nullptr);
  EXPECT_EQ(StatusOf(query.GetResponse(), cert), c.status);
  const std::vector<std::string> messages = log_.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Sending ocsp request to '" + url + "'");
  EXPECT_TRUE(log_.Has("HTTP: Status code: 200.")) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(Statuses, OcspStatusTest,
                         ::testing::Values(StatusCase{"Good", &OcspPki::good, V_OCSP_CERTSTATUS_GOOD},
                                           StatusCase{"Revoked", &OcspPki::revoked, V_OCSP_CERTSTATUS_REVOKED},
                                           StatusCase{"Unknown", &OcspPki::unknown, V_OCSP_CERTSTATUS_UNKNOWN}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OcspResponderTest, NonceIsEchoed) {
  const Bytes der = test::MakeOcspRequest(pki_->good.x509(), pki_->ca.x509(), true);
  const std::string url = responder_->Url();
  OcspQuery query(log_.logger(), url.c_str(), der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_TRUE(query.Run()) << log_.Dump();
  const unsigned char* cursor = der.data();
  std::unique_ptr<OCSP_REQUEST, RequestFree> request(d2i_OCSP_REQUEST(nullptr, &cursor, static_cast<long>(der.size())));
  std::unique_ptr<OCSP_BASICRESP, BasicFree> basic(OCSP_response_get1_basic(query.GetResponse()));
  ASSERT_TRUE(basic);
  EXPECT_EQ(OCSP_check_nonce(request.get(), basic.get()), 1);
}

TEST_F(OcspResponderTest, RunThroughTheRunner) {
  RemoteQueryRunner runner;
  const Bytes request = test::MakeOcspRequest(pki_->revoked.x509(), pki_->ca.x509());
  const std::string url = responder_->Url();
  OcspQuery query(log_.logger(), url.c_str(), request.data(), static_cast<uint32_t>(request.size()));
  EXPECT_EQ(runner.Execute(&query), RemoteQueryRunner::kObtained);
  EXPECT_EQ(StatusOf(query.GetResponse(), pki_->revoked), V_OCSP_CERTSTATUS_REVOKED);
}

// The transport against the scriptable server: what is sent where, and
// what comes of answers that are not OCSP responses.
class OcspTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::QueryPki>();
    request_ = std::make_unique<Bytes>(test::MakeOcspRequest(pki_->alice.x509(), pki_->ca.x509()));
  }
  static void TearDownTestSuite() {
    request_.reset();
    pki_.reset();
  }
  void SetUp() override { server_ = std::make_unique<HttpTestServer>(); }

  // A response with an error status and no body ("try later").
  static Bytes TryLaterResponse() {
    OCSP_RESPONSE* response = OCSP_response_create(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
    unsigned char* der = nullptr;
    const int length = i2d_OCSP_RESPONSE(response, &der);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    OCSP_RESPONSE_free(response);
    return out;
  }

  std::string FirstRequestLine() const {
    const std::vector<std::string> requests = server_->Requests();
    return requests.empty() ? "" : requests.front().substr(0, requests.front().find('\t'));
  }

  static inline std::unique_ptr<test::QueryPki> pki_;
  static inline std::unique_ptr<Bytes> request_;
  std::unique_ptr<HttpTestServer> server_;
  LogCapture log_;
};

TEST_F(OcspTransportTest, PostsTheRequestToThePathOfTheUrl) {
  server_->Put("ocsp-response", TryLaterResponse());
  const std::string url = server_->BaseUrl() + "/ocsp";
  OcspQuery query(log_.logger(), url.c_str(), request_->data(), static_cast<uint32_t>(request_->size()));
  // The query does not judge the response status.
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(OCSP_response_status(query.GetResponse()), OCSP_RESPONSE_STATUS_TRYLATER);
  EXPECT_EQ(FirstRequestLine(), "POST /ocsp");
  EXPECT_NE(server_->Requests().front().find("\tContent-Type: application/ocsp-request"), std::string::npos);
  EXPECT_EQ(test::AsBytes(server_->LastPost()), *request_);
}

TEST_F(OcspTransportTest, UrlWithoutPathPostsToTheRoot) {
  server_->Put("ocsp-response", TryLaterResponse());
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
  OcspQuery query(log_.logger(), url.c_str(), request_->data(), static_cast<uint32_t>(request_->size()));
  ASSERT_TRUE(query.Run()) << log_.Dump();
  EXPECT_EQ(FirstRequestLine(), "POST /");
}

TEST_F(OcspTransportTest, HttpsUrlPostsSecurely) {
  const std::string pem = test::MakeServerPem("127.0.0.1");
  HttpTestServer tls(pem);
  tls.Put("ocsp-response", TryLaterResponse());
  test::ScratchDir roots;
  roots.Write("roots.pem", pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----")));
  setenv("SSL_CERT_FILE", roots.File("roots.pem").c_str(), 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/ocsp";
  OcspQuery query(log_.logger(), url.c_str(), request_->data(), static_cast<uint32_t>(request_->size()));
  const bool obtained = query.Run();
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(obtained) << log_.Dump();
  const std::vector<std::string> requests = tls.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().substr(0, requests.front().find('\t')), "POST /ocsp");
  EXPECT_EQ(test::AsBytes(tls.LastPost()), *request_);
}

struct FailureCase {
  const char* name;
  const char* path;        // on the server
  const char* body;        // served as the response ("" for none: the request is echoed)
  const char* line;        // a line that must be logged ("" for none)
};

class OcspFailureTest : public OcspTransportTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OcspFailureTest, NoResponse) {
  const FailureCase& c = GetParam();
  if (*c.body != '\0') server_->Put("ocsp-response", std::string(c.body));
  const std::string url = server_->BaseUrl() + c.path;
  OcspQuery query(log_.logger(), url.c_str(), request_->data(), static_cast<uint32_t>(request_->size()));
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(query.GetResponse(), nullptr);
  EXPECT_TRUE(log_.Has("Sending ocsp request to '" + url + "'")) << log_.Dump();
  if (*c.line != '\0') {
    EXPECT_TRUE(log_.Has(c.line)) << log_.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OcspFailureTest,
    ::testing::Values(FailureCase{"ServerError", "/status/500", "", "HTTP: HttpSendRequest failed."},
                      FailureCase{"NotFound", "/status/404", "", "HTTP: Status code: 404."},
                      FailureCase{"GarbageBody", "/ocsp", "this is not an OCSP response", ""},
                      // The server echoes the request, which is DER but not a response.
                      FailureCase{"RequestEchoed", "/ocsp", "", "HTTP: Status code: 200."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OcspTransportTest, ServerErrorLogsStatusThenFailure) {
  const std::string url = server_->BaseUrl() + "/status/500";
  OcspQuery query(log_.logger(), url.c_str(), request_->data(), static_cast<uint32_t>(request_->size()));
  EXPECT_FALSE(query.Run());
  const long status = log_.IndexOf("HTTP: Status code: 500.");
  ASSERT_GE(status, 0) << log_.Dump();
  EXPECT_LT(status, log_.IndexOf("HTTP: HttpSendRequest failed."));
}

TEST_F(OcspTransportTest, NoServerListening) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/";
  OcspQuery query(log_.logger(), url.c_str(), request_->data(), static_cast<uint32_t>(request_->size()));
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(query.GetResponse(), nullptr);
}

TEST_F(OcspTransportTest, AbortRequestedBeforeRunStartsNoTransfer) {
  server_->Put("ocsp-response", TryLaterResponse());
  const std::string url = server_->BaseUrl() + "/ocsp";
  OcspQuery query(log_.logger(), url.c_str(), request_->data(), static_cast<uint32_t>(request_->size()));
  query.RequestAbort();
  query.AbortOperation();
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(query.GetResponse(), nullptr);
  EXPECT_TRUE(server_->Requests().empty());
}

struct BadUrlCase {
  const char* name;
  const char* url;
};

class OcspBadUrlTest : public ::testing::TestWithParam<BadUrlCase> {};

TEST_P(OcspBadUrlTest, LogsUrlParsingError) {
  LogCapture log;
  const unsigned char request[] = {0x30, 0x00};
  OcspQuery query(log.logger(), GetParam().url, request, sizeof request);
  EXPECT_FALSE(query.Run());
  EXPECT_EQ(query.GetResponse(), nullptr);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"URL parsing error"});
}

INSTANTIATE_TEST_SUITE_P(Urls, OcspBadUrlTest,
                         ::testing::Values(BadUrlCase{"Null", nullptr}, BadUrlCase{"Empty", ""},
                                           BadUrlCase{"Ldap", "ldap://127.0.0.1/cn=x"},
                                           BadUrlCase{"BadPort", "http://127.0.0.1:99999/"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pki
