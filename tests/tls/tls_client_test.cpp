// TLS clients on the library's validation (pki/tls.h), against a real
// `openssl s_server` on 127.0.0.1 and an OCSP responder that counts what it
// is asked: which servers are accepted, which are refused inside the
// handshake (so that the client never sends application data), with which
// verification error, and when a stapled OCSP answer spares the responder.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/pki.h"
#include "pki/tls.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/ocsp_responses.h"
#include "tests/support/pki_builder.h"
#include "tests/support/tls_server.h"

namespace {

using pki::test::HttpTestServer;
using pki::test::LogCapture;
using pki::test::MakeOcspResponse;
using pki::test::OcspAnswerSpec;
using pki::test::TlsServer;
using pki_test::CertSpec;
using pki_test::GeneralName;
using pki_test::TestCert;

constexpr uint32_t kAlternateStoreFlags = 0x204;  // the session trusts this store alone

struct Outcome {
  bool connected = false;
  uint32_t status = 0;
  std::string reason;
  long verifyResult = X509_V_OK;
  std::string answer;  // what the server answered to a request
};

// One connection to 127.0.0.1:`port` with the process-wide instance
// attached, `host` (null: none) as the name to check, at one protocol
// version. Application data (an HTTP request) is sent only after a
// completed handshake.
Outcome Connect(const std::string& port, const char* host, int version, bool ownStatusCallback = false) {
  Outcome outcome;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (ctx == nullptr) return outcome;
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  EXPECT_EQ(PKI_TlsAttachContext(ctx.get()), 1u);
  if (ownStatusCallback) {
    SSL_CTX_set_tlsext_status_cb(ctx.get(), +[](SSL*, void*) { return 1; });
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (ssl == nullptr) return outcome;
  if (host != nullptr) {
    EXPECT_EQ(PKI_TlsSetHost(ssl.get(), host), 1u);
  }
  BIO* bio = BIO_new_connect(("127.0.0.1:" + port).c_str());
  if (bio == nullptr) return outcome;
  SSL_set_bio(ssl.get(), bio, bio);
  outcome.connected = SSL_connect(ssl.get()) == 1;
  char reason[256] = {};
  outcome.status = PKI_TlsGetResult(ssl.get(), reason, sizeof(reason));
  outcome.reason = reason;
  outcome.verifyResult = SSL_get_verify_result(ssl.get());
  if (outcome.connected) {
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    int got = 0;
    while ((got = SSL_read(ssl.get(), buffer, sizeof(buffer))) > 0) outcome.answer.append(buffer, got);
  }
  return outcome;
}

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/pki-tls-home-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    home_ = new std::string(made);
    setenv("HOME", home_->c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*home_ + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (*home_ + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (*home_ + "/data").c_str(), 1);
    setenv("NVX_POLICY_FILE", (*home_ + "/no-policy.reg").c_str(), 1);
    std::filesystem::create_directories(*home_ + "/settings");
    log_ = new LogCapture();
    PKI_SetLogCallback(&LogCapture::Callback, log_->Context());

    builder_ = new pki_test::PkiBuilder();
    responder_ = new HttpTestServer();
    root_ = new TestCert(builder_->Root(CertSpec::Ca("/O=TLS Test/CN=Root")));
    const pki_test::Der root = root_->ToDer();
    ASSERT_EQ(PKI_AddToStoreDER(root.data(), static_cast<uint32_t>(root.size()), kAlternateStoreFlags), 1u);
    PkiSessionParams params{};
    params.isTls = 1;
    params.useCrls = 0;
    params.useOcsp = 1;
    const std::string settings = *home_ + "/settings";
    params.settingsFolder = settings.c_str();
    params.configText = "DisableCache = 1\n";
    ASSERT_EQ(PKI_CreateSession(&params), 1u) << log_->Dump();
  }

  static void TearDownTestSuite() {
    PKI_DeleteSession();
    PKI_SetLogCallback(nullptr, 0);
    delete root_;
    delete responder_;
    delete builder_;
    delete log_;
    std::error_code ignored;
    std::filesystem::remove_all(*home_, ignored);
    delete home_;
  }

  // A server certificate from `issuer` for `names`, whose OCSP responder is
  // the counting test responder.
  static TestCert Server(const TestCert& issuer, std::vector<GeneralName> names, std::time_t notAfter = 0) {
    CertSpec spec = CertSpec::Leaf("/O=TLS Test/CN=server");
    spec.subjectAltNames = std::move(names);
    spec.ocspUrls = {responder_->BaseUrl() + "/ocsp"};
    if (notAfter != 0) {
      spec.notBefore = notAfter - 30 * pki_test::kDay;
      spec.notAfter = notAfter;
    }
    return builder_->Issue(issuer, spec);
  }

  // Starts s_server with `cert` (and `chain` after it), stapling `staple`
  // when given.
  std::unique_ptr<TlsServer> Serve(const TestCert& cert, const std::vector<TestCert>& chain,
                                   const std::optional<std::vector<unsigned char>>& staple) {
    cert.WritePem(dir_.File("cert.pem"));
    cert.WriteKeyPem(dir_.File("key.pem"));
    std::string chainPem;
    for (const TestCert& c : chain) chainPem += c.ToPem();
    pki::test::WriteFile(dir_.File("chain.pem"), chainPem);
    std::vector<std::string> args = {"-cert", dir_.File("cert.pem"), "-key", dir_.File("key.pem")};
    if (!chain.empty()) args.insert(args.end(), {"-cert_chain", dir_.File("chain.pem")});
    if (staple) {
      pki::test::WriteFile(dir_.File("staple.der"), std::string(staple->begin(), staple->end()));
      args.insert(args.end(), {"-status_file", dir_.File("staple.der")});
    }
    auto server = std::make_unique<TlsServer>(args);
    EXPECT_TRUE(server->started());
    return server;
  }

  static size_t ResponderRequests() {
    size_t count = 0;
    for (const std::string& entry : responder_->Requests()) count += entry.rfind("POST /ocsp", 0) == 0 ? 1 : 0;
    return count;
  }

  static std::string* home_;
  static LogCapture* log_;
  static pki_test::PkiBuilder* builder_;
  static HttpTestServer* responder_;
  static TestCert* root_;
  pki_test::TempDir dir_;
};

std::string* TlsClientTest::home_ = nullptr;
LogCapture* TlsClientTest::log_ = nullptr;
pki_test::PkiBuilder* TlsClientTest::builder_ = nullptr;
HttpTestServer* TlsClientTest::responder_ = nullptr;
TestCert* TlsClientTest::root_ = nullptr;

// The adversarial table of the TLS path. Every row is run over TLS 1.2
// (where a stapled answer comes after the certificate) and TLS 1.3 (where
// it comes with it). Only the genuine rows connect; every refusal happens
// inside the handshake, before the client sends any application data.
TEST_F(TlsClientTest, OnlyTheGenuineServerIsAccepted) {
  enum class Staple { kNone, kGood, kRevoked, kForged, kOtherCertificate };
  struct Row {
    const char* name;
    bool trustedIssuer;
    std::vector<GeneralName> names;
    const char* host;  // null: none set
    bool expired;
    Staple staple;
    bool responderGood;  // what the responder says about the server
    bool accepted;
    long error;           // the verification error of a refusal
    size_t responderAsked;
  };
  const std::vector<Row> rows = {
      {"genuine, the responder asked", true, {GeneralName::Dns("localhost")}, "localhost", false, Staple::kNone,
       true, true, X509_V_OK, 1},
      {"genuine, a good stapled answer spares the responder", true, {GeneralName::Dns("localhost")}, "localhost",
       false, Staple::kGood, false, true, X509_V_OK, 0},
      {"genuine, an IP host against an iPAddress name", true, {GeneralName::Ip("127.0.0.1")}, "127.0.0.1", false,
       Staple::kGood, false, true, X509_V_OK, 0},
      {"a stapled answer about another certificate is passed over", true, {GeneralName::Dns("localhost")},
       "localhost", false, Staple::kOtherCertificate, true, true, X509_V_OK, 1},
      {"a revoked stapled answer", true, {GeneralName::Dns("localhost")}, "localhost", false, Staple::kRevoked, true,
       false, X509_V_ERR_CERT_REVOKED, 0},
      {"a forged stapled answer", true, {GeneralName::Dns("localhost")}, "localhost", false, Staple::kForged, true,
       false, X509_V_ERR_OCSP_VERIFY_FAILED, 0},
      {"the responder says revoked", true, {GeneralName::Dns("localhost")}, "localhost", false, Staple::kNone, false,
       false, X509_V_ERR_CERT_REVOKED, 1},
      {"an untrusted server", false, {GeneralName::Dns("localhost")}, "localhost", false, Staple::kNone, true, false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0},
      {"a wrong host", true, {GeneralName::Dns("localhost")}, "other.example", false, Staple::kGood, true, false,
       X509_V_ERR_HOSTNAME_MISMATCH, 0},
      {"an IP host against a DNS name that spells it", true, {GeneralName::Dns("127.0.0.1")}, "127.0.0.1", false,
       Staple::kGood, true, false, X509_V_ERR_HOSTNAME_MISMATCH, 0},
      {"no host name set", true, {GeneralName::Dns("localhost")}, nullptr, false, Staple::kGood, true, false,
       X509_V_ERR_HOSTNAME_MISMATCH, 0},
      {"an expired server certificate", true, {GeneralName::Dns("localhost")}, "localhost", true, Staple::kGood, true,
       false, X509_V_ERR_CERT_HAS_EXPIRED, 0},
  };
  const TestCert strangerRoot = builder_->Root(CertSpec::Ca("/O=TLS Test/CN=Root"));
  const TestCert forger = builder_->Root(CertSpec::Ca("/O=TLS Test/CN=Root"));
  for (const Row& row : rows) {
    const TestCert& issuer = row.trustedIssuer ? *root_ : strangerRoot;
    const TestCert server =
        Server(issuer, row.names, row.expired ? pki_test::Now() - pki_test::kDay : std::time_t{0});
    const TestCert other = Server(*root_, row.names);
    OcspAnswerSpec revoked;
    revoked.status = V_OCSP_CERTSTATUS_REVOKED;
    std::optional<std::vector<unsigned char>> staple;
    switch (row.staple) {
      case Staple::kNone:
        break;
      case Staple::kGood:
        staple = MakeOcspResponse(server, issuer, issuer);
        break;
      case Staple::kRevoked:
        staple = MakeOcspResponse(server, issuer, issuer, revoked);
        break;
      case Staple::kForged:
        staple = MakeOcspResponse(server, issuer, forger);
        break;
      case Staple::kOtherCertificate:
        staple = MakeOcspResponse(other, issuer, issuer, revoked);
        break;
    }
    const std::vector<unsigned char> answer =
        row.responderGood ? MakeOcspResponse(server, issuer, issuer) : MakeOcspResponse(server, issuer, issuer, revoked);
    responder_->Put("ocsp-response", answer);
    const std::unique_ptr<TlsServer> tls = Serve(server, {}, staple);
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(row.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
      const size_t before = ResponderRequests();
      const Outcome outcome = Connect(tls->Port(), row.host, version);
      EXPECT_EQ(outcome.connected, row.accepted) << log_->Dump();
      EXPECT_EQ(outcome.status, row.accepted ? 1u : 5u) << outcome.reason;
      EXPECT_EQ(outcome.verifyResult, row.error) << outcome.reason;
      EXPECT_EQ(outcome.reason.empty(), row.accepted) << outcome.reason;
      EXPECT_EQ(ResponderRequests() - before, row.responderAsked);
      if (row.accepted) {
        EXPECT_NE(outcome.answer.find("HTTP/1.0 200"), std::string::npos) << outcome.answer;
      } else {
        EXPECT_TRUE(outcome.answer.empty());
      }
    }
  }
}

// The server's intermediate travels in the handshake and completes the path;
// the stapled answer covers the server certificate alone, the responder is
// asked for the intermediate. The library names the outcome in its log.
TEST_F(TlsClientTest, TheChainTheServerSendsIsUsed) {
  CertSpec intermediateSpec = CertSpec::Ca("/O=TLS Test/CN=Intermediate");
  intermediateSpec.ocspUrls = {responder_->BaseUrl() + "/ocsp"};
  const TestCert intermediate = builder_->Issue(*root_, intermediateSpec);
  const TestCert server = Server(intermediate, {GeneralName::Dns("localhost")});
  // The server's own status comes stapled; the intermediate's from the
  // responder.
  responder_->Put("ocsp-response", MakeOcspResponse(intermediate, *root_, *root_));
  const std::unique_ptr<TlsServer> tls =
      Serve(server, {intermediate}, MakeOcspResponse(server, intermediate, intermediate));
  const size_t before = ResponderRequests();
  const Outcome outcome = Connect(tls->Port(), "localhost", TLS1_3_VERSION);
  EXPECT_TRUE(outcome.connected) << log_->Dump();
  EXPECT_EQ(ResponderRequests() - before, 1u);
  EXPECT_TRUE(log_->Has("PKI_TlsVerify: server 'localhost' accepted")) << log_->Dump();
}

// A host that puts its own OCSP status callback on an attached context does
// not make a TLS 1.2 server go unjudged: the decision is then taken in the
// certificate step.
TEST_F(TlsClientTest, AHostStatusCallbackDoesNotSkipTheValidation) {
  const TestCert server = Server(*root_, {GeneralName::Dns("localhost")});
  responder_->Put("ocsp-response", MakeOcspResponse(server, *root_, *root_));
  const std::unique_ptr<TlsServer> tls = Serve(server, {}, std::nullopt);
  const Outcome wrongHost = Connect(tls->Port(), "other.example", TLS1_2_VERSION, true);
  EXPECT_FALSE(wrongHost.connected);
  EXPECT_EQ(wrongHost.status, 5u);
  EXPECT_EQ(wrongHost.verifyResult, X509_V_ERR_HOSTNAME_MISMATCH);
  const Outcome genuine = Connect(tls->Port(), "localhost", TLS1_2_VERSION, true);
  EXPECT_TRUE(genuine.connected) << genuine.reason;
  EXPECT_EQ(genuine.status, 1u);
}

TEST_F(TlsClientTest, ArgumentsAreChecked) {
  EXPECT_EQ(PKI_TlsAttachContext(nullptr), 34u);
  EXPECT_EQ(PKI_TlsSetHost(nullptr, "localhost"), 34u);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  EXPECT_EQ(PKI_TlsSetHost(ssl.get(), ""), 34u);
  EXPECT_EQ(PKI_TlsSetHost(ssl.get(), nullptr), 34u);
  char reason[8];
  EXPECT_EQ(PKI_TlsGetResult(ssl.get(), reason, sizeof(reason)), 0u);
  EXPECT_EQ(std::string(reason), "the ser");  // cut to the buffer, terminated
}

}  // namespace
