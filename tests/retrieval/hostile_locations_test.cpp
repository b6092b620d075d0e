// Download locations written by an attacker, followed by a whole
// validation: a caIssuers URL that smuggles CR LF and header lines, and a
// server that trickles its answer for ever. Nothing reaches the wire that the
// URL did not plainly say, no log line is split, and the validation returns.
#include <chrono>
#include <string>
#include <vector>

#include "pki/retrieval/ocsp_query.h"
#include "tests/online_issuers_crls/online_fixture.h"
#include "tests/retrieval/short_deadline.h"

namespace pki::test {
namespace {

using pki_test::TestCert;

constexpr const char* kRefused = "URL refused, it holds control characters or bytes outside printable ASCII: '";

class HostileLocationTest : public OnlineTest {
 protected:
  ::testing::AssertionResult EveryLineIsOneLine() const {
    for (const std::string& line : log_.Lines()) {
      if (line.find_first_of("\r\n") != std::string::npos)
        return ::testing::AssertionFailure() << "split line: " << line;
    }
    return ::testing::AssertionSuccess();
  }

  HttpTestServer http_;
};

TEST_F(HostileLocationTest, CaIssuerWithCrLfIsRefusedBeforeAnythingIsSent) {
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const std::string url = http_.BaseUrl() + "/file/intermediate.cer\r\nX-Injected: yes";
  const std::string shown = http_.BaseUrl() + "/file/intermediate.cer\\x0d\\x0aX-Injected: yes";
  const TestCert leaf = Leaf({url}, {});
  AddAnchor(root_);
  Start();
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_TRUE(http_.Requests().empty());
  EXPECT_TRUE(LogsInOrder({"LookupCert: Found CA Issuer: " + http_.BaseUrl() +
                               "/file/intermediate.cer\\x0d\\x0aX-Injected: yes",
                           kRefused + shown + "'", "URL parsing error"}));
  EXPECT_TRUE(LogsNone("  Received Cert:"));
  EXPECT_TRUE(EveryLineIsOneLine());
}

TEST_F(HostileLocationTest, TricklingIssuerLocationEndsAtTheDeadline) {
  // Two bytes a second: never a stall, and without a deadline the
  // certificate would take minutes to arrive.
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const ShortDeadline deadline(std::chrono::seconds(2));
  const TestCert leaf = Leaf({http_.BaseUrl() + "/slow/500/intermediate.cer"}, {});
  AddAnchor(root_);
  Start();
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_TRUE(LogsStartingWith("HTTP: ERROR: InternetReadFile failed: 12002 0 "));
  EXPECT_TRUE(LogsNone("  Received Cert:"));
  EXPECT_TRUE(Files(CertCacheDir()).empty());
}

TEST(HostileOcspLocation, ResponderUrlWithCrLfIsRefusedBeforeAnythingIsSent) {
  HttpTestServer http;
  LogCapture log;
  const std::string url = http.BaseUrl() + "/ocsp\r\nX-Injected: yes";
  const unsigned char request[] = {0x30, 0x00};
  OcspQuery query(log.logger(), url.c_str(), request, sizeof request);
  EXPECT_FALSE(query.Run());
  EXPECT_TRUE(http.Requests().empty());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{kRefused + http.BaseUrl() +
                                                          "/ocsp\\x0d\\x0aX-Injected: yes'",
                                                      "URL parsing error"}));
}

}  // namespace
}  // namespace pki::test
