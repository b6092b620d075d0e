#include "pki/retrieval/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/retrieval/short_deadline.h"
#include "tests/support/child_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/quick_certs.h"

namespace pki {
namespace {

using test::Der;
using test::HttpTestServer;
using test::LogCapture;
using test::ShortDeadline;

struct Body {
  std::unique_ptr<unsigned char, decltype(&std::free)> data{nullptr, &std::free};
  uint32_t length = 0;
  Der bytes() const { return data ? Der(data.get(), data.get() + length) : Der(); }
};

class HttpClientTest : public ::testing::Test {
 protected:
  uint32_t Get(HttpClient& client, const std::string& path, Body* body, bool secure = false) {
    unsigned char* data = nullptr;
    const uint32_t code = client.Get("127.0.0.1", static_cast<uint32_t>(server_.port()), secure, path.c_str(), &data,
                                     &body->length);
    body->data.reset(data);
    return code;
  }

  uint32_t Get(const std::string& path, Body* body) {
    HttpClient client(log_.logger());
    return Get(client, path, body);
  }

  // Waits until the server has seen a request starting with `prefix`.
  bool WaitForRequest(const std::string& prefix) {
    for (int i = 0; i < 400; ++i) {
      for (const std::string& r : server_.Requests())
        if (r.rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  bool WaitForLog(const std::string& prefix) {
    for (int i = 0; i < 400; ++i) {
      for (const std::string& m : log_.Messages())
        if (m.rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  size_t CountRequests(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& r : server_.Requests()) n += r.rfind(prefix, 0) == 0;
    return n;
  }

  bool HasMessageStartingWith(const std::string& prefix) {
    for (const std::string& m : log_.Messages())
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  }

  HttpTestServer server_;
  LogCapture log_;
};

TEST_F(HttpClientTest, DownloadsDerBodyUnchanged) {
  const Der cert = test::MakeCertificate("Http Leaf");
  server_.Put("leaf.cer", cert);
  Body body;
  ASSERT_EQ(Get("/file/leaf.cer", &body), 0u) << log_.Dump();
  EXPECT_EQ(body.bytes(), cert);
  const std::string n = std::to_string(cert.size());
  EXPECT_TRUE(log_.Has("HTTP: Request status code: 200."));
  EXPECT_TRUE(log_.Has("HTTP: returning " + n + " bytes."));
  EXPECT_FALSE(log_.Has("HTTP: Data is in PEM format, converting to ASN.1 format"));
  const std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /file/leaf.cer\t", 0), 0u);
  EXPECT_NE(requests[0].find("\tUser-Agent: Corvane_NVX_PKI"), std::string::npos) << requests[0];
}

TEST_F(HttpClientTest, RelativePathGetsLeadingSlash) {
  server_.Put("ca.crl", test::MakeCrl("Relative CA"));
  Body body;
  ASSERT_EQ(Get("file/ca.crl", &body), 0u) << log_.Dump();
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].rfind("GET /file/ca.crl\t", 0), 0u);
}

struct PemCase {
  const char* name;
  const char* label;
  bool crl;
};

class HttpPemTest : public HttpClientTest, public ::testing::WithParamInterface<PemCase> {};

TEST_P(HttpPemTest, PemBodyIsReturnedAsDer) {
  const PemCase& c = GetParam();
  const Der der = c.crl ? test::MakeCrl("Pem CA") : test::MakeCertificate("Pem Leaf");
  // A second block after the first is not returned.
  server_.Put(c.name, test::ToPem(der, c.label) + test::ToPem(test::MakeCertificate("Other"), "CERTIFICATE"));
  Body body;
  ASSERT_EQ(Get(std::string("/file/") + c.name, &body), 0u) << log_.Dump();
  EXPECT_EQ(body.bytes(), der);
  EXPECT_TRUE(log_.Has("HTTP: Data is in PEM format, converting to ASN.1 format"));
  EXPECT_TRUE(log_.Has("HTTP: returning " + std::to_string(der.size()) + " bytes."));
}

INSTANTIATE_TEST_SUITE_P(Bodies, HttpPemTest,
                         ::testing::Values(PemCase{"cert.pem", "CERTIFICATE", false},
                                           PemCase{"crl.pem", "X509 CRL", true}));

TEST_F(HttpClientTest, UnreadablePemFailsWithConversionCode) {
  server_.Put("bad.pem", std::string("---- BEGIN CERTIFICATE ----\nMIIB\n---- END CERTIFICATE ----\n"));
  Body body;
  EXPECT_EQ(Get("/file/bad.pem", &body), 1627u);
  EXPECT_EQ(body.data, nullptr);
  EXPECT_EQ(body.length, 0u);
  EXPECT_TRUE(log_.Has("HTTP: Data is in PEM format, converting to ASN.1 format"));
  EXPECT_TRUE(log_.Has("HTTP: PEMtoDERBytes failed"));
}

TEST_F(HttpClientTest, ElevenByteBodyIsNeverPem) {
  server_.Put("short", std::string("-----BEGIN "));
  Body body;
  ASSERT_EQ(Get("/file/short", &body), 0u);
  EXPECT_EQ(body.bytes(), Der({'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' '}));
  EXPECT_FALSE(log_.Has("HTTP: Data is in PEM format, converting to ASN.1 format"));
}

TEST_F(HttpClientTest, EmptyBodySucceedsWithLengthZero) {
  server_.Put("empty", std::string());
  Body body;
  EXPECT_EQ(Get("/file/empty", &body), 0u);
  EXPECT_EQ(body.length, 0u);
  EXPECT_TRUE(log_.Has("HTTP: returning 0 bytes."));
}

class HttpStatusTest : public HttpClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(HttpStatusTest, StatusOtherThan200Fails) {
  const int status = GetParam();
  Body body;
  EXPECT_EQ(Get("/status/" + std::to_string(status), &body), 31u);
  EXPECT_EQ(body.data, nullptr);
  const long statusLine = log_.IndexOf("HTTP: Request status code: " + std::to_string(status) + ".");
  const long failed = log_.IndexOf("HTTP: HttpSendRequest failed.");
  ASSERT_GE(statusLine, 0) << log_.Dump();
  EXPECT_GT(failed, statusLine);
  EXPECT_FALSE(log_.Has("HTTP: Retrying request."));
}

INSTANTIATE_TEST_SUITE_P(Codes, HttpStatusTest, ::testing::Values(404, 500, 403, 204));

TEST_F(HttpClientTest, ProxyAuthenticationIsRetriedOnce) {
  const Der cert = test::MakeCertificate("Behind Proxy");
  server_.Put("proxied.cer", cert);
  Body body;
  ASSERT_EQ(Get("/407-once/a/proxied.cer", &body), 0u) << log_.Dump();
  EXPECT_EQ(body.bytes(), cert);
  EXPECT_TRUE(log_.Has("HTTP: Request status code: 407."));
  const long required = log_.IndexOf("HTTP: Proxy Authentication Required.");
  const long retrying = log_.IndexOf("HTTP: Retrying request.");
  ASSERT_GE(required, 0);
  EXPECT_GT(retrying, required);
  EXPECT_EQ(CountRequests("GET /407-once/a/proxied.cer"), 2u);
}

TEST_F(HttpClientTest, SecondProxyRefusalFailsAfterOneRetry) {
  Body body;
  EXPECT_EQ(Get("/status/407", &body), 31u);
  EXPECT_EQ(body.data, nullptr);
  EXPECT_EQ(log_.Count("HTTP: Retrying request."), 1u);
  EXPECT_EQ(log_.Count("HTTP: Request status code: 407."), 2u);
  EXPECT_TRUE(log_.Has("HTTP: HttpSendRequest failed."));
  EXPECT_EQ(CountRequests("GET /status/407"), 2u);
}

// Proxy settings of one test; the test server is the proxy.
class ProxyEnvironment {
 public:
  ProxyEnvironment(const char* variable, const std::string& url) : variable_(variable) {
    setenv(variable, url.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }
  ~ProxyEnvironment() {
    unsetenv(variable_);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

 private:
  const char* variable_;
};

TEST_F(HttpClientTest, RetryAnswersTheProxyChallengeWithStoredCredentials) {
  // The proxy wants digest authentication; the credentials are those of
  // the proxy setting.
  const Der cert = test::MakeCertificate("Through Proxy");
  server_.Put("p.cer", cert);
  ProxyEnvironment proxy("http_proxy", "http://user:pw@127.0.0.1:" + std::to_string(server_.port()));
  Body body;
  ASSERT_EQ(Get("/proxy-digest/p.cer", &body), 0u) << log_.Dump();
  EXPECT_EQ(body.bytes(), cert);
  EXPECT_TRUE(log_.Has("HTTP: Proxy Authentication Required."));
  EXPECT_EQ(log_.Count("HTTP: Retrying request."), 1u);
  size_t withDigest = 0;
  for (const std::string& r : server_.Requests()) withDigest += r.find("Proxy-Authorization: Digest ") != std::string::npos;
  EXPECT_EQ(withDigest, 1u);
}

TEST_F(HttpClientTest, ProxyRefusingTheTunnelIsRetriedOnce) {
  // Secure requests go through the test server as their proxy; it refuses
  // every CONNECT with 407.
  ProxyEnvironment proxy("https_proxy", server_.BaseUrl());
  HttpClient client(log_.logger());
  Body body;
  const uint32_t code = Get(client, "/file/x.cer", &body, true);
  EXPECT_EQ(code, 31u) << log_.Dump();
  EXPECT_EQ(log_.Count("HTTP: Request status code: 407."), 2u) << log_.Dump();
  EXPECT_EQ(log_.Count("HTTP: Proxy Authentication Required."), 1u);
  EXPECT_EQ(log_.Count("HTTP: Retrying request."), 1u);
  EXPECT_TRUE(log_.Has("HTTP: HttpSendRequest failed."));
  EXPECT_EQ(CountRequests("CONNECT 127.0.0.1:" + std::to_string(server_.port())), 2u);
}

TEST_F(HttpClientTest, FollowsRedirectToHttp) {
  const Der crl = test::MakeCrl("Moved CA");
  server_.Put("moved.crl", crl);
  Body body;
  ASSERT_EQ(Get("/redirect/301?to=" + server_.BaseUrl() + "/file/moved.crl", &body), 0u) << log_.Dump();
  EXPECT_EQ(body.bytes(), crl);
  EXPECT_EQ(CountRequests("GET /file/moved.crl"), 1u);
}

class HttpRedirectRefusedTest : public HttpClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HttpRedirectRefusedTest, RedirectToOtherSchemeIsRefused) {
  Body body;
  EXPECT_EQ(Get(std::string("/redirect/302?to=") + GetParam(), &body), 12006u) << log_.Dump();
  EXPECT_EQ(body.data, nullptr);
  EXPECT_TRUE(HasMessageStartingWith("HTTP: ERROR: HttpSendRequest Failed: (12006) ")) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpRedirectRefusedTest,
                         ::testing::Values("ftp://127.0.0.1/ca.crl", "file:///etc/passwd",
                                           "ldap://127.0.0.1/o=Example"));

TEST_F(HttpClientTest, RedirectChainIsCutAfterFive) {
  Body body;
  EXPECT_EQ(Get("/loop", &body), 12156u) << log_.Dump();
  EXPECT_EQ(CountRequests("GET /loop"), 6u);
}

TEST_F(HttpClientTest, BodyWithinLimitIsAccepted) {
  Body body;
  ASSERT_EQ(Get("/large-chunked/200000", &body), 0u) << log_.Dump();
  EXPECT_EQ(body.length, 200000u);
  // Many pieces, one line for the download.
  size_t lines = 0;
  for (const std::string& m : log_.Messages()) {
    EXPECT_EQ(m.rfind("HTTP: InternetReadFile returned", 0), std::string::npos) << m;
    if (m == "HTTP: returning 200000 bytes.") ++lines;
  }
  EXPECT_EQ(lines, 1u) << log_.Dump();
}

class HttpSizeCapTest : public HttpClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HttpSizeCapTest, BodyPast100MiBFails) {
  Body body;
  const std::string size = std::to_string(HttpClient::kMaxBodySize + 1);
  EXPECT_EQ(Get(std::string("/") + GetParam() + "/" + size, &body), HttpClient::kFileTooLarge);
  EXPECT_EQ(body.data, nullptr);
  EXPECT_EQ(body.length, 0u);
  EXPECT_TRUE(log_.Has("HTTP: ERROR: Response larger than 104857600 bytes, download stopped."));
}

// With a Content-Length the body is refused before it is read; without one
// the reading stops at the limit.
INSTANTIATE_TEST_SUITE_P(Framing, HttpSizeCapTest, ::testing::Values("large", "large-chunked"));

TEST_F(HttpClientTest, AbortDuringReadStopsTheTransfer) {
  server_.Put("slow.cer", test::MakeCertificate("Slow"));
  HttpClient client(log_.logger());
  std::thread aborter([&] {
    // The status line comes with the first piece of the body.
    if (WaitForLog("HTTP: Request status code: 200.")) client.AbortOperation();
  });
  Body body;
  const uint32_t code = Get(client, "/slow/200/slow.cer", &body);
  aborter.join();
  EXPECT_EQ(code, 995u);
  EXPECT_EQ(body.data, nullptr);
  EXPECT_TRUE(log_.Has("HTTP: AbortOperation() called."));
  EXPECT_TRUE(log_.Has("HTTP: Operation canceled"));
  EXPECT_FALSE(HasMessageStartingWith("HTTP: returning"));
}

TEST_F(HttpClientTest, AbortWhileWaitingForTheServer) {
  HttpClient client(log_.logger());
  std::thread aborter([&] {
    if (WaitForRequest("GET /hang")) client.AbortOperation();
  });
  Body body;
  const uint32_t code = Get(client, "/hang", &body);
  aborter.join();
  EXPECT_EQ(code, 995u);
  EXPECT_TRUE(log_.Has("HTTP: Operation canceled"));
}

TEST_F(HttpClientTest, AbortBeforeTheTransferEndsItAtOnce) {
  HttpClient client(log_.logger());
  client.AbortOperation();
  Body body;
  EXPECT_EQ(Get(client, "/file/none", &body), 995u);
  EXPECT_TRUE(server_.Requests().empty());
  // The abort was used up: the next transfer runs.
  HttpClient fresh(log_.logger());
  EXPECT_EQ(Get(fresh, "/status/404", &body), 31u);
}

TEST_F(HttpClientTest, ClientServesOneTransfer) {
  server_.Put("a", std::string("first body"));
  HttpClient client(log_.logger());
  Body body;
  ASSERT_EQ(Get(client, "/file/a", &body), 0u);
  EXPECT_EQ(Get(client, "/file/a", &body), 31u);
  EXPECT_TRUE(log_.Has("HTTP: ERROR: Existing query still in progress"));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpClientTest, ResetBeforeAnswerIsConnectionAborted) {
  Body body;
  EXPECT_EQ(Get("/reset", &body), 12030u) << log_.Dump();
  EXPECT_TRUE(HasMessageStartingWith("HTTP: ERROR: HttpSendRequest Failed: (12030) ")) << log_.Dump();
}

TEST_F(HttpClientTest, ResetDuringBodyIsAReadFailure) {
  server_.Put("cut.cer", test::MakeCertificate("Cut"));
  Body body;
  EXPECT_EQ(Get("/reset-body/cut.cer", &body), 12030u) << log_.Dump();
  EXPECT_EQ(body.data, nullptr);
  EXPECT_TRUE(HasMessageStartingWith("HTTP: ERROR: InternetReadFile failed: 12030 0 ")) << log_.Dump();
}

TEST_F(HttpClientTest, StalledServerTimesOut) {
  HttpClient client(log_.logger());
  client.SetTimeouts(5, 1);
  Body body;
  EXPECT_EQ(Get(client, "/hang", &body), 12002u) << log_.Dump();
  EXPECT_TRUE(HasMessageStartingWith("HTTP: ERROR: HttpSendRequest Failed: (12002) ")) << log_.Dump();
}

// Two bytes a second never trip the stall rule (less than a byte a second
// for 30 s): only the overall deadline ends these transfers.
TEST_F(HttpClientTest, TrickledBodyEndsAtTheDeadline) {
  server_.Put("slow.cer", test::MakeCertificate("Trickled"));
  const ShortDeadline deadline(std::chrono::seconds(2));
  Body body;
  EXPECT_EQ(Get("/slow/500/slow.cer", &body), HttpClient::kTimeout) << log_.Dump();
  EXPECT_EQ(body.data, nullptr);
  EXPECT_EQ(body.length, 0u);
  EXPECT_TRUE(HasMessageStartingWith("HTTP: ERROR: InternetReadFile failed: 12002 0 ")) << log_.Dump();
  EXPECT_FALSE(HasMessageStartingWith("HTTP: returning"));
}

TEST_F(HttpClientTest, TrickledOcspResponseEndsAtTheDeadline) {
  server_.Put("ocsp-response", std::string(200, '0'));
  const ShortDeadline deadline(std::chrono::seconds(2));
  const Der request = {0x30, 0x00};
  HttpClient client(log_.logger());
  NVX::Bytes out;
  EXPECT_EQ(client.PostOcsp("127.0.0.1", static_cast<uint32_t>(server_.port()), false, "/slow/500", request.data(),
                            static_cast<uint32_t>(request.size()), out),
            HttpClient::kTimeout)
      << log_.Dump();
  EXPECT_EQ(out.Len(), 0u);
  EXPECT_TRUE(HasMessageStartingWith("HTTP: ERROR: InternetReadFile failed: 12002 0 ")) << log_.Dump();
  EXPECT_FALSE(HasMessageStartingWith("HTTP: Response of length"));
}

class HttpUnsafePathTable : public HttpClientTest, public ::testing::WithParamInterface<const char*> {};

// Whoever hands a path over, bytes that would change the request never go
// onto the wire.
TEST_P(HttpUnsafePathTable, PathIsRefusedAndNothingIsSent) {
  server_.Put("x.cer", std::string("0123456789abcdef"));
  Body body;
  EXPECT_EQ(Get(GetParam(), &body), HttpClient::kInvalidUrl);
  EXPECT_EQ(body.data, nullptr);
  EXPECT_TRUE(log_.Has("HTTP: ERROR: InternetConnect failed: 12005 0 invalid path.")) << log_.Dump();
  EXPECT_TRUE(server_.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, HttpUnsafePathTable,
                         ::testing::Values("/file/x.cer\r\nX-Injected: yes", "/file/x.cer\nX-Injected: yes",
                                           "/file/x.cer HTTP/1.0\r\n\r\n", "/file/x.cer\t", "/file/x\x80.cer",
                                           "/file/my x.cer"));

TEST_F(HttpClientTest, NothingListeningCannotConnect) {
  HttpClient client(log_.logger());
  const int port = test::FreeLoopbackPort();
  unsigned char* data = nullptr;
  uint32_t length = 7;
  EXPECT_EQ(client.Get("127.0.0.1", static_cast<uint32_t>(port), false, "/x", &data, &length), 12029u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(HttpClientTest, HostThatIsNoHostNameIsRefused) {
  HttpClient client(log_.logger());
  unsigned char* data = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(client.Get("evil host/x?", static_cast<uint32_t>(server_.port()), false, "/x", &data, &length), 12005u);
  EXPECT_TRUE(log_.Has("HTTP: ERROR: InternetConnect failed: 12005 0 invalid host or port."));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpClientTest, SecureRequestToPlainServerFails) {
  HttpClient client(log_.logger());
  Body body;
  EXPECT_EQ(Get(client, "/file/x", &body, true), 12157u) << log_.Dump();
}

TEST(HttpClientTls, SecureRequestChecksTheServerChain) {
  // The server's self-signed certificate chains to no trusted root.
  HttpTestServer tls(test::MakeServerPem("127.0.0.1"));
  LogCapture log;
  HttpClient client(log.logger());
  unsigned char* data = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(client.Get("127.0.0.1", static_cast<uint32_t>(tls.port()), true, "/file/x", &data, &length), 12045u)
      << log.Dump();
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(tls.Requests().empty());
}

TEST(HttpClientTls, SecureRequestIgnoresTheServerName) {
  // Trusted through SSL_CERT_FILE, issued to another name: accepted.
  const std::string pem = test::MakeServerPem("some.other.name");
  HttpTestServer tls(pem);
  tls.Put("ok.cer", std::string("0123456789abcdef"));
  test::ScratchDir roots;
  roots.Write("roots.pem", pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----")));
  setenv("SSL_CERT_FILE", roots.File("roots.pem").c_str(), 1);
  LogCapture log;
  HttpClient client(log.logger());
  unsigned char* data = nullptr;
  uint32_t length = 0;
  const uint32_t code = client.Get("127.0.0.1", static_cast<uint32_t>(tls.port()), true, "/file/ok.cer", &data, &length);
  unsetenv("SSL_CERT_FILE");
  std::unique_ptr<unsigned char, decltype(&std::free)> owner(data, &std::free);
  ASSERT_EQ(code, 0u) << log.Dump();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "0123456789abcdef");
}

TEST_F(HttpClientTest, PostsOcspRequestAndReturnsResponse) {
  const Der response = {0x30, 0x03, 0x0A, 0x01, 0x00};
  server_.Put("ocsp-response", response);
  const Der request = {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x07};
  HttpClient client(log_.logger());
  NVX::Bytes out(3, nullptr);
  ASSERT_EQ(client.PostOcsp("127.0.0.1", static_cast<uint32_t>(server_.port()), false, "/ocsp", request.data(),
                            static_cast<uint32_t>(request.size()), out),
            0u)
      << log_.Dump();
  EXPECT_EQ(Der(out.GetData(), out.GetData() + out.Len()), response);
  EXPECT_EQ(server_.LastPost(), std::string(request.begin(), request.end()));
  const std::vector<std::string> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /ocsp\t", 0), 0u);
  EXPECT_NE(requests[0].find("\tContent-Type: application/ocsp-request"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\tContent-Length: 7"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\tUser-Agent: NVX"), std::string::npos) << requests[0];
  EXPECT_TRUE(log_.Has("HTTP: Status code: 200."));
  EXPECT_TRUE(log_.Has("HTTP: Response of length 5 received."));
}

TEST_F(HttpClientTest, PostWithoutRequestSendsAnEmptyBody) {
  server_.Put("ocsp-response", std::string("answer"));
  HttpClient client(log_.logger());
  NVX::Bytes out;
  ASSERT_EQ(client.PostOcsp("127.0.0.1", static_cast<uint32_t>(server_.port()), false, "/ocsp", nullptr, 0, out), 0u)
      << log_.Dump();
  EXPECT_EQ(out.Len(), 6u);
  EXPECT_EQ(server_.LastPost(), "");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].find("\tContent-Length: 0"), std::string::npos) << server_.Requests()[0];
}

TEST_F(HttpClientTest, PostWithErrorStatusFails) {
  const Der request = {0x30, 0x00};
  HttpClient client(log_.logger());
  NVX::Bytes out(3, nullptr);
  EXPECT_EQ(client.PostOcsp("127.0.0.1", static_cast<uint32_t>(server_.port()), false, "/status/500", request.data(),
                            static_cast<uint32_t>(request.size()), out),
            31u);
  EXPECT_EQ(out.Len(), 0u);
  EXPECT_TRUE(log_.Has("HTTP: Status code: 500."));
  EXPECT_TRUE(log_.Has("HTTP: HttpSendRequest failed."));
}

TEST_F(HttpClientTest, PostCanBeAborted) {
  const Der request = {0x30, 0x00};
  HttpClient client(log_.logger());
  std::thread aborter([&] {
    if (WaitForRequest("POST /hang")) client.AbortOperation();
  });
  NVX::Bytes out;
  const uint32_t code = client.PostOcsp("127.0.0.1", static_cast<uint32_t>(server_.port()), false, "/hang",
                                        request.data(), static_cast<uint32_t>(request.size()), out);
  aborter.join();
  EXPECT_EQ(code, 995u);
}

TEST(PEMtoDERBytes, ConvertsTheFirstBlock) {
  const Der der = test::MakeCertificate("Direct");
  const std::string pem = test::ToPem(der, "CERTIFICATE");
  std::vector<unsigned char> out(pem.size());
  uint32_t length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(HttpClient::PEMtoDERBytes(pem.data(), static_cast<uint32_t>(pem.size()), out.data(), &length), 0u);
  EXPECT_EQ(Der(out.begin(), out.begin() + length), der);
}

TEST(PEMtoDERBytes, ReportsBadInput) {
  const std::string pem = test::ToPem(test::MakeCertificate("Direct"), "CERTIFICATE");
  std::vector<unsigned char> out(pem.size());
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(HttpClient::PEMtoDERBytes(nullptr, 10, out.data(), &length), 87u);
  EXPECT_EQ(HttpClient::PEMtoDERBytes(pem.data(), 10, nullptr, &length), 87u);
  const std::string garbage = "-----BEGIN nothing here";
  EXPECT_EQ(HttpClient::PEMtoDERBytes(garbage.data(), static_cast<uint32_t>(garbage.size()), out.data(), &length),
            1627u);
  uint32_t tiny = 10;
  EXPECT_EQ(HttpClient::PEMtoDERBytes(pem.data(), static_cast<uint32_t>(pem.size()), out.data(), &tiny), 122u);
}

}  // namespace
}  // namespace pki
