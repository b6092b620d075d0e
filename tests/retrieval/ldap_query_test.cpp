#include "pki/retrieval/ldap_query.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "pki/retrieval/url_parser.h"
#include "tests/support/silent_listener.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/quick_certs.h"
#include "tests/support/slapd_server.h"

namespace pki {
namespace {

using test::Der;
using test::LogCapture;
using test::SilentListener;
using test::SlapdServer;

Der ToDer(const NVX::Bytes& b) { return Der(b.GetData(), b.GetData() + b.Len()); }

std::vector<Der> ToDer(const std::vector<NVX::Bytes>& list) {
  std::vector<Der> out;
  for (const NVX::Bytes& b : list) out.push_back(ToDer(b));
  return out;
}

std::string Text(const Der& d) { return std::string(d.begin(), d.end()); }

// One directory for the whole suite: a CA entry with its certificate and
// revocation lists, a user with a certificate, and an entry whose values
// come in the text forms the client converts.
class LdapQueryTest : public ::testing::Test {
 protected:
  // The objects stored in the directory.
  struct Material {
    Der caCert = test::MakeCertificate("Example CA");
    Der crl = test::MakeCrl("Example CA");
    Der arl = test::MakeCrl("Example Root");
    Der aliceCert = test::MakeCertificate("Alice");
    Der hexCert = test::MakeCertificate("Hex");
    Der asnCert = test::MakeCertificate("Asn");
    Der rawCert = test::MakeCertificate("Raw");
  };

  static void SetUpTestSuite() {
    material_ = std::make_unique<Material>();
    const Material& m = *material_;
    const std::string ldif =
        "dn: cn=Example CA,o=Example\n"
        "objectClass: organizationalRole\n"
        "objectClass: certificationAuthority\n"
        "cn: Example CA\n"
        "cACertificate;binary:: " + test::Base64(Text(m.caCert)) + "\n"
        "certificateRevocationList;binary:: " + test::Base64(Text(m.crl)) + "\n"
        "authorityRevocationList;binary:: " + test::Base64(Text(m.arl)) + "\n\n"
        "dn: cn=Alice,o=Example\n"
        "objectClass: person\n"
        "objectClass: strongAuthenticationUser\n"
        "cn: Alice\n"
        "sn: A\n"
        "userCertificate;binary:: " + test::Base64(Text(m.aliceCert)) + "\n\n"
        "dn: cn=Values,o=Example\n"
        "objectClass: organizationalRole\n"
        "objectClass: pkiTestHolder\n"
        "cn: Values\n"
        "pkiTestValue: {ASN}" + test::ToHex(m.asnCert) + "\n"
        "pkiTestValue: " + test::ToHex(m.hexCert) + "\n"
        "pkiTestValue: MIIBfakeBase64Text\n"
        "pkiTestValue: 30AB\n"
        "pkiTestValue:: " + test::Base64(Text(m.rawCert)) + "\n\n";
    server_ = std::make_unique<SlapdServer>(ldif);
  }

  static void TearDownTestSuite() {
    server_.reset();
    material_.reset();
  }

  std::vector<NVX::Bytes> SearchUrl(const std::string& url, const char* const* defaults, uint32_t timeout = 10) {
    RemoteUrl parsed;
    EXPECT_TRUE(ParseUrl(url.c_str(), &parsed)) << url;
    std::vector<const char*> attributes;
    if (parsed.attributes) {
      for (const std::string& a : *parsed.attributes) attributes.push_back(a.c_str());
      attributes.push_back(nullptr);
    }
    LdapQuery query(timeout, log_.logger());
    return query.Search(parsed.host.c_str(), parsed.port, parsed.path ? parsed.path->c_str() : nullptr,
                        parsed.attributes ? attributes.data() : defaults, parsed.scope,
                        parsed.filter ? parsed.filter->c_str() : nullptr);
  }

  std::string Url(const std::string& rest) const { return server_->Url() + "/" + rest; }
  std::string AttemptLine() const {
    return "LDAP: Attempt to download objects from '127.0.0.1' port " + std::to_string(server_->port());
  }

  static inline std::unique_ptr<SlapdServer> server_;
  static inline std::unique_ptr<Material> material_;
  LogCapture log_;
};

TEST_F(LdapQueryTest, FindsTheAttributeNamedInTheUrl) {
  const auto values = SearchUrl(Url("cn=Example%20CA,o=Example?cACertificate;binary?base?(objectClass=*)"),
                                kCertificateAttributes);
  ASSERT_EQ(values.size(), 1u) << log_.Dump();
  EXPECT_EQ(ToDer(values[0]), material_->caCert);
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{AttemptLine(), "LDAP: Received 1 objects from query"}));
}

TEST_F(LdapQueryTest, DefaultCertificateAttributes) {
  const auto values = SearchUrl(Url("cn=Alice,o=Example"), kCertificateAttributes);
  ASSERT_EQ(values.size(), 1u) << log_.Dump();
  EXPECT_EQ(ToDer(values[0]), material_->aliceCert);
}

TEST_F(LdapQueryTest, DefaultCrlAttributes) {
  auto values = ToDer(SearchUrl(Url("cn=Example%20CA,o=Example"), kCrlAttributes));
  std::sort(values.begin(), values.end());
  std::vector<Der> expected = {material_->crl, material_->arl};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(values, expected) << log_.Dump();
  EXPECT_TRUE(log_.Has("LDAP: Received 2 objects from query"));
}

TEST_F(LdapQueryTest, SubtreeSearchWithFilter) {
  const auto values = SearchUrl(Url("o=Example??sub?(cn=Alice)"), kCertificateAttributes);
  ASSERT_EQ(values.size(), 1u) << log_.Dump();
  EXPECT_EQ(ToDer(values[0]), material_->aliceCert);
}

TEST_F(LdapQueryTest, SubtreeSearchCollectsEveryEntry) {
  auto values = ToDer(SearchUrl(Url("o=Example?cACertificate;binary,userCertificate;binary?sub"),
                                kCertificateAttributes));
  std::sort(values.begin(), values.end());
  std::vector<Der> expected = {material_->caCert, material_->aliceCert};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(values, expected) << log_.Dump();
}

TEST_F(LdapQueryTest, ConvertsTextValuesAndSkipsTheRest) {
  const auto values = ToDer(SearchUrl(Url("cn=Values,o=Example?pkiTestValue"), kCertificateAttributes));
  // Hex after "{ASN}", hex text starting "30" and raw DER are certificates;
  // the base64 text and the 4-byte value are skipped.
  EXPECT_EQ(values, (std::vector<Der>{material_->asnCert, material_->hexCert, material_->rawCert})) << log_.Dump();
  EXPECT_TRUE(log_.Has("LDAP: Received 3 objects from query"));
}

TEST_F(LdapQueryTest, MissingEntryIsReportedWithoutRetry) {
  const auto values = SearchUrl(Url("cn=Nobody,o=Example"), kCertificateAttributes);
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(log_.Has("LDAP: ldap_result failed (32): No such object")) << log_.Dump();
  EXPECT_FALSE(log_.Has("LDAP: ldap query failed (32), try again after binding"));
}

TEST_F(LdapQueryTest, ReferralIsRetriedOnceAfterAnonymousBind) {
  // Names outside o=Example are referred to a server that does not exist.
  const int deadPort = test::FreeLoopbackPort();
  SlapdServer referring("", "ldap://127.0.0.1:" + std::to_string(deadPort) + "/");
  LdapQuery query(10, log_.logger());
  const auto values = query.Search("127.0.0.1", static_cast<uint32_t>(referring.port()), "o=Elsewhere",
                                   kCertificateAttributes, kScopeBase, "(objectClass=*)");
  EXPECT_TRUE(values.empty());
  const std::vector<std::string> expected = {
      "LDAP: Attempt to download objects from '127.0.0.1' port " + std::to_string(referring.port()),
      "LDAP: ldap query failed (10), try again after binding",
      "LDAP: ldap_result failed (10): Referral",
  };
  EXPECT_EQ(log_.Messages(), expected);
}

TEST(LdapQuery, SilentServerTimesOut) {
  SilentListener silent;
  LogCapture log;
  LdapQuery query(1, log.logger());
  const auto values = query.Search("127.0.0.1", silent.port(), "o=Example", kCertificateAttributes, kScopeBase,
                                   "(objectClass=*)");
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"LDAP: Attempt to download objects from '127.0.0.1' port " +
                                          std::to_string(silent.port()),
                                      "LDAP: error: no answer from the server within 1 s",
                                      "LDAP: No objects returned from query"}));
}

TEST(LdapQuery, CancelBeforeTheWaitEndsWithoutResult) {
  SilentListener silent;
  LogCapture log;
  LdapQuery query(30, log.logger());
  query.Cancel();
  const auto values = query.Search("127.0.0.1", silent.port(), "o=Example", kCertificateAttributes, kScopeBase,
                                   "(objectClass=*)");
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(log.Messages().size(), 1u) << log.Dump();
}

TEST(LdapQuery, CancelFromAnotherThreadEndsAWait) {
  SilentListener silent;
  LogCapture log;
  LdapQuery query(120, log.logger());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    query.Cancel();
  });
  const auto values = query.Search("127.0.0.1", silent.port(), "o=Example", kCertificateAttributes, kScopeBase,
                                   "(objectClass=*)");
  canceller.join();
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(log.Has("LDAP: No objects returned from query"));
}

TEST(LdapQuery, NothingListening) {
  LogCapture log;
  LdapQuery query(5, log.logger());
  const uint32_t port = static_cast<uint32_t>(test::FreeLoopbackPort());
  EXPECT_TRUE(query.Search("127.0.0.1", port, "o=Example", kCertificateAttributes, kScopeBase, nullptr).empty());
  // The refused connection is named as such, in libldap's words, before
  // the summary line.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"LDAP: Attempt to download objects from '127.0.0.1' port " + std::to_string(port),
                                      "LDAP: error: the search failed (-1): Can't contact LDAP server",
                                      "LDAP: No objects returned from query"}));
}

TEST(LdapQuery, HostThatIsNoHostNameIsRefused) {
  LogCapture log;
  LdapQuery query(5, log.logger());
  EXPECT_TRUE(query.Search("evil/host?x", 389, "o=Example", kCertificateAttributes, kScopeBase, nullptr).empty());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"LDAP: Attempt to download objects from 'evil/host?x' port 389",
                                      "LDAP: error: ldap_init failed"}));
}

TEST(LdapQuery, DefaultAttributeLists) {
  const std::vector<std::string> certs(kCertificateAttributes, kCertificateAttributes + 7);
  EXPECT_EQ(certs, (std::vector<std::string>{"userCertificate;binary", "cACertificate;binary", "userCertificate",
                                             "cACertificate", "mosaicKMandSigCertificate", "sdnsKMandSigCertificate",
                                             "fortezzaKMandSigCertificate"}));
  EXPECT_EQ(kCertificateAttributes[7], nullptr);
  const std::vector<std::string> crls(kCrlAttributes, kCrlAttributes + 9);
  EXPECT_EQ(crls, (std::vector<std::string>{
                      "certificateRevocationList;binary", "authorityRevocationList;binary",
                      "certificateRevocationList", "authorityRevocationList", "deltaRevocationList;binary",
                      "deltaRevocationList", "mosaicCertificateRevocationList", "sdnsCertificateRevocationList",
                      "fortezzaCertificateRevocationList"}));
  EXPECT_EQ(kCrlAttributes[9], nullptr);
}

// The hostile directory of tests/servers/ldap_flood_server.py: it answers
// every search with as many entries and values as it was told to.
class FloodServer {
 public:
  struct Shape {
    int entries;
    int values;       // per entry
    long valueSize;   // bytes per value
  };

  explicit FloodServer(const Shape& shape) {
    const std::string script = std::string(PKI_SOURCE_DIR) + "/tests/servers/ldap_flood_server.py";
    if (!process_.Start({"/usr/bin/python3", script, "--entries", std::to_string(shape.entries), "--values",
                         std::to_string(shape.values), "--value-size", std::to_string(shape.valueSize)}))
      throw std::runtime_error("cannot start the LDAP flood server");
    const auto line = process_.ReadLine(std::chrono::seconds(20));
    if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("the LDAP flood server did not start");
    port_ = static_cast<uint32_t>(std::stoul(line->substr(5)));
  }

  uint32_t port() const { return port_; }

  // How much of its answer the server got out before the connection ended:
  // {sent, planned}, or nothing when it does not tell within the limit.
  std::optional<std::pair<unsigned long long, unsigned long long>> Done() {
    const auto line = process_.ReadLine(std::chrono::seconds(30));
    unsigned long long sent = 0, planned = 0;
    if (!line || std::sscanf(line->c_str(), "DONE sent=%llu planned=%llu", &sent, &planned) != 2) return {};
    return std::make_pair(sent, planned);
  }

 private:
  test::ChildProcess process_;
  uint32_t port_ = 0;
};

constexpr uint64_t kTestBound = 1024 * 1024;

struct FloodCase {
  const char* name;
  FloodServer::Shape shape;
  int expectedValues;  // -1: the bound is passed
  // The answer is far larger than what the kernel's socket buffers take in:
  // the server must find the client gone long before its end.
  bool cutOff;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class LdapFloodTable : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LdapFloodTable, WhatASearchReceivesIsBounded) {
  const FloodCase& c = GetParam();
  FloodServer server(c.shape);
  LogCapture log;
  LdapQuery query(20, log.logger());
  query.SetMaxResponseSize(kTestBound);
  const auto values = query.Search("127.0.0.1", server.port(), "o=Example", kCertificateAttributes, kScopeBase,
                                   "(objectClass=*)");
  const std::string attempt = "LDAP: Attempt to download objects from '127.0.0.1' port " + std::to_string(server.port());
  if (c.expectedValues >= 0) {
    EXPECT_EQ(values.size(), static_cast<size_t>(c.expectedValues));
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  attempt, "LDAP: Received " + std::to_string(c.expectedValues) + " objects from query"}));
    for (const NVX::Bytes& v : values) EXPECT_EQ(v.Len(), static_cast<uint32_t>(c.shape.valueSize));
    return;
  }
  // Nothing is returned, and the one line says why, as for an HTTP body.
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{attempt, "LDAP: ERROR: Response larger than 1048576 bytes, download stopped."}));
  const auto done = server.Done();
  ASSERT_TRUE(done.has_value()) << "the client kept the connection open";
  if (c.cutOff) {
    EXPECT_LT(done->first, done->second / 2) << "the client read on past the bound";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LdapFloodTable,
    ::testing::Values(
        FloodCase{"WithinTheBound", {3, 2, 100 * 1024}, 6, false},
        // One message larger than the bound, refused from its header on.
        FloodCase{"OneValueOfTwiceTheBound", {1, 1, 2 * 1024 * 1024}, -1, false},
        FloodCase{"OneHugeValue", {1, 1, 600L * 1024 * 1024}, -1, true},
        // A header that announces a terabyte: nothing may set room aside for it.
        FloodCase{"TerabyteAnnounced", {1, 1, 1L << 40}, -1, true},
        FloodCase{"ManyValuesInOneEntry", {1, 40, 32 * 1024}, -1, false},
        // Every message within the bound, their sum past it.
        FloodCase{"ManyEntriesPastTheBound", {40, 1, 32 * 1024}, -1, false},
        FloodCase{"EndlessEntries", {100000, 1, 1000}, -1, true},
        // Few bytes, but so many values that keeping them would cost more
        // than the bound.
        FloodCase{"ManyTinyValues", {100, 200, 8}, -1, false}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

struct ValueCase {
  std::string value;
  Der expected;
};

class ConvertValueTable : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ConvertValueTable, Converts) {
  const ValueCase& c = GetParam();
  const NVX::Bytes out =
      LdapQuery::ConvertValue(reinterpret_cast<const unsigned char*>(c.value.data()), c.value.size());
  EXPECT_EQ(ToDer(out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConvertValueTable,
    ::testing::Values(ValueCase{std::string("\x30\x04\x02\x02\x01\x00", 6), Der{0x30, 0x04, 0x02, 0x02, 0x01, 0x00}},
                      ValueCase{"{ASN}3003020107", Der{0x30, 0x03, 0x02, 0x01, 0x07}},
                      ValueCase{"{ASN}3003020aff", Der{0x30, 0x03, 0x02, 0x0A, 0xFF}},
                      ValueCase{"3003020107", Der{0x30, 0x03, 0x02, 0x01, 0x07}},
                      // Leading zero bytes are lost in the hex path.
                      ValueCase{"{ASN}000102", Der{0x01, 0x02}},
                      ValueCase{"{ASN}zz", Der{}}, ValueCase{"MIIBIjANBgkq", Der{}},
                      ValueCase{std::string("\x30\x03\x02\x01\x07", 5), Der{}}, ValueCase{"30030", Der{}},
                      ValueCase{"", Der{}}));

TEST(ConvertValue, NullValueIsEmpty) { EXPECT_EQ(LdapQuery::ConvertValue(nullptr, 10).Len(), 0u); }

}  // namespace
}  // namespace pki
