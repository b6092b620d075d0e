// The acceptance checks of a server certificate: version refusals of a
// strict session, self-signed validity, host names and purposes.
#include <openssl/x509v3.h>

#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::GeneralName;
using pki_test::kDay;
using pki_test::Now;
using pki_test::TestCert;

// Each helper encodes the certificate to DER and passes the buffer with its size narrowed to
// uint32_t; the Der local lives until the engine call returns, so the pointer stays valid
// throughout.
uint32_t HostnameCheck(CPKI& pki, const char* host, const TestCert& cert) {
  const pki_test::Der der = cert.ToDer();
  return pki.HostnameCheck(host, der.data(), static_cast<uint32_t>(der.size()));
}

uint32_t PurposeCheck(CPKI& pki, uint32_t purpose, const TestCert& cert) {
  const pki_test::Der der = cert.ToDer();
  return pki.PurposeCheck(purpose, der.data(), static_cast<uint32_t>(der.size()));
}

uint32_t VerifySelfSigned(CPKI& pki, const TestCert& cert) {
  const pki_test::Der der = cert.ToDer();
  return pki.VerifySelfSigned(der.data(), static_cast<uint32_t>(der.size()));
}

// No anchor is added: a strict session refuses the version 1 certificate before any path is built,
// and both entry points are expected to return 33 for it.
TEST_F(EngineTest, StrictSessionRefusesVersionOneCertificates) {
  CertSpec recipe = CertSpec::Ca("/O=Example/CN=Old");
  recipe.version = 1;
  const TestCert old = builder_.Root(recipe);
  SessionSpec session;
  session.strict = 1;
  Start(session);
  // Clearing after Start drops the start-up messages, so the exact comparison below sees only what
  // Verify logged.
  log_.Clear();
  EXPECT_EQ(Verify(old), 33u);
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"Verify certificate:", "   subject:" + Subject(old),
                                                       "   issuer:" + Subject(old),
                                                       "PKI_Verify: Version 1 certificates not allowed."}));
  log_.Clear();
  // VerifySelfSigned logs just one line for the same refusal, with none of the subject and issuer
  // lines that Verify writes.
  EXPECT_EQ(VerifySelfSigned(*pki_, old), 33u);
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"PKI_VerifySelfSigned: version 1 self-signed certificates not allowed."});
}

// With strict off, the same kind of certificate is made an anchor and reaches path building
// (logged with CRLs and OCSP off); Verify and VerifySelfSigned both return 1.
TEST_F(EngineTest, NonStrictSessionHandsVersionOneCertificatesToTheEngine) {
  CertSpec recipe = CertSpec::Ca("/O=Example/CN=Old");
  recipe.version = 1;
  const TestCert old = builder_.Root(recipe);
  AddAnchor(old);
  Start();
  EXPECT_EQ(Verify(old), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Build and validate certificate path (CRLs=no, OCSP=no)..."));
  EXPECT_EQ(VerifySelfSigned(*pki_, old), 1u);
}

// Five bytes that do not decode as a certificate: Verify still logs its three header lines with
// empty subject and issuer, and each entry point gives its own result (5, 5, 1, 0).
TEST_F(EngineTest, UndecodableCertificateGoesToTheEngineWithEmptyNames) {
  Start();
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(pki_->Verify(junk, sizeof(junk), nullptr), 5u);
  EXPECT_TRUE(LogsInOrder({"Verify certificate:", "   subject:", "   issuer:"}));
  EXPECT_EQ(pki_->VerifySelfSigned(junk, sizeof(junk)), 5u);
  EXPECT_EQ(pki_->PurposeCheck(1, junk, sizeof(junk)), 1u);
  EXPECT_EQ(pki_->HostnameCheck("host.example", junk, sizeof(junk)), 0u);
}

// Three self-signed checks: a current root gives 1, a root whose notAfter lies a day in the past
// gives 5, and a leaf issued by another root gives 5.
TEST_F(EngineTest, SelfSignedCertificateMustBeCurrentAndCorrectlySigned) {
  Start();
  const TestCert good = builder_.Root(CertSpec::Ca("/O=Example/CN=Self"));
  CertSpec expiredSpec = CertSpec::Ca("/O=Example/CN=Expired Self");
  expiredSpec.notBefore = Now() - 30 * kDay;
  expiredSpec.notAfter = Now() - kDay;
  const TestCert expired = builder_.Root(expiredSpec);
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  const TestCert issued = builder_.Issue(root, CertSpec::Leaf("/O=Example/CN=host"));
  log_.Clear();
  EXPECT_EQ(VerifySelfSigned(*pki_, good), 1u);
  EXPECT_EQ(VerifySelfSigned(*pki_, expired), 5u);
  EXPECT_EQ(VerifySelfSigned(*pki_, issued), 5u);
  // All three outcomes are silent, unlike the strict session's version 1 refusal, which logs a
  // line.
  EXPECT_TRUE(log_.Messages().empty());
}

// One row per host: name becomes the test's suffix through the lambda in INSTANTIATE_TEST_SUITE_P,
// and lines is the whole log expected, compared exactly and in order.
struct HostCase {
  const char* name;
  const char* host;  // null: no host
  uint32_t expected;
  std::vector<std::string> lines;
};

class HostnameTest : public EngineTest, public ::testing::WithParamInterface<HostCase> {};

// The certificate's CN differs from its DNS entry, so the rows show which fields are consulted:
// the CN is ignored beside a DNS name, and the wildcard covers exactly one label.
TEST_P(HostnameTest, MatchesTheWayOpenSslDoesWithoutFlags) {
  Start();
  CertSpec recipe = CertSpec::Leaf("/O=Example/CN=cn.example.org");
  recipe.subjectAltNames = {GeneralName::Dns("*.example.com"), GeneralName::Ip("10.1.2.3")};
  const TestCert cert = builder_.Root(recipe);
  log_.Clear();
  EXPECT_EQ(HostnameCheck(*pki_, GetParam().host, cert), GetParam().expected);
  EXPECT_EQ(log_.Messages(), GetParam().lines);
}

// Holds exactly one %s, so the find in Comparing never returns npos for this text.
const char kComparing[] =
    "PKI_HostnameCheck: comparing '%s' in certificate Common Name (CN) and Subject Alternative Name (SAN) fields";

std::string Comparing(const std::string& host) {
  std::string line = kComparing;
  return line.replace(line.find("%s"), 2, host);
}

// For a DNS host only the IP comparison gets its own line; the empty and null hosts log a single
// line and no comparing line.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostnameTest,
    ::testing::Values(
        HostCase{"WildcardOneLabel", "www.example.com", 1,
                 {Comparing("www.example.com"), "PKI_HostnameCheck: found match on CN or SAN"}},
        HostCase{"WildcardNotTwoLabels",
                 "a.www.example.com",
                 0,
                 {Comparing("a.www.example.com"),
                  "PKI_HostnameCheck: comparing 'a.www.example.com' with IP alternate name 10.1.2.3",
                  "PKI_HostnameCheck: no match found"}},
        HostCase{"CommonNameIgnoredBesideDnsNames",
                 "cn.example.org",
                 0,
                 {Comparing("cn.example.org"),
                  "PKI_HostnameCheck: comparing 'cn.example.org' with IP alternate name 10.1.2.3",
                  "PKI_HostnameCheck: no match found"}},
        HostCase{"Ipv4InIpAlternativeName",
                 "10.1.2.3",
                 1,
                 {Comparing("10.1.2.3"),
                  "PKI_HostnameCheck: '10.1.2.3' is an IP address: only IP alternate names are compared",
                  "PKI_HostnameCheck: comparing '10.1.2.3' with IP alternate name 10.1.2.3",
                  "PKI_HostnameCheck: found match on IP alternate name"}},
        HostCase{"EmptyHost", "", 0, {"PKI_HostnameCheck: attempted match of NULL host name"}},
        HostCase{"NullHost", nullptr, 0, {"PKI_HostnameCheck: attempted match of NULL host name"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without any subject alternative name the CN alone decides, and an address host finds no IP
// entry, which the log shows as "(none)".
TEST_F(EngineTest, CommonNameCountsWithoutDnsNamesAndTheIpLineSaysWhenThereAreNone) {
  Start();
  const TestCert cert = builder_.Root(CertSpec::Leaf("/O=Example/CN=cn.example.org"));
  EXPECT_EQ(HostnameCheck(*pki_, "cn.example.org", cert), 1u);
  log_.Clear();
  // Cleared after the first check so Has sees only the lines of the address check.
  EXPECT_EQ(HostnameCheck(*pki_, "10.9.9.9", cert), 0u);
  EXPECT_TRUE(log_.Has("PKI_HostnameCheck: comparing '10.9.9.9' with IP alternate name (none)"));
}

// A host that is an IP address matches only an iPAddress entry with the
// same bytes: never the common name or a DNS name that spells the address,
// so a CA's name constraints on addresses bind every address a certificate
// is accepted for. Each row is checked on its own and after a full
// validation under an intermediate whose name constraints permit only the
// addresses 192.168.0.0/16 and 2001:db8::/32 (DNS names are free), with the
// strict profile off and on; only rows with an iPAddress entry equal to the
// host inside the permitted range are accepted.
struct IpHostCase {
  const char* name;
  const char* commonName;
  // Becomes the leaf's subject alternative names; the leaf's CN comes from commonName.
  std::vector<GeneralName> altNames;
  const char* host;
  uint32_t hostMatch;  // HostnameCheck alone
  uint32_t valid;      // Verify under the constrained intermediate
};

class IpHostTest : public EngineTest, public ::testing::WithParamInterface<IpHostCase> {};

// The chain is root, then an intermediate with critical name constraints, then the leaf; the root
// is the only anchor, and the intermediate is passed to Verify as an extra certificate.
TEST_P(IpHostTest, AddressMatchesOnlyAnIpAddressEntry) {
  const IpHostCase& row = GetParam();
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  CertSpec intermediateSpec = CertSpec::Ca("/O=Example/CN=Constrained Intermediate");
  intermediateSpec.extraExtensions = {
      {"nameConstraints", "critical,permitted;IP:192.168.0.0/255.255.0.0,permitted;IP:2001:db8::/ffff:ffff::"}};
  const TestCert intermediate = builder_.Issue(root, intermediateSpec);
  CertSpec leafSpec = CertSpec::Leaf(std::string("/O=Example/CN=") + row.commonName);
  leafSpec.subjectAltNames = row.altNames;
  const TestCert leaf = builder_.Issue(intermediate, leafSpec);
  AddAnchor(root);
  // Prepare runs once; each configuration below gets its own engine and log from StartAnother, so
  // both profiles judge the same certificates.
  Prepare();
  const pki_test::Der der = leaf.ToDer();
  // The empty string is the default profile and the second turns on the strict checks;
  // SCOPED_TRACE labels any failure with the configuration in force.
  for (const char* config : {"", "StrictCertificateChecks = 1\n"}) {
    SCOPED_TRACE(config);
    SessionSpec session;
    session.config = config;
    LogCapture log;
    std::unique_ptr<CPKI> engine = StartAnother(log, session);
    EXPECT_EQ(Verify(*engine, leaf, {intermediate}), row.valid) << log.Dump();
    // Clearing between Verify and HostnameCheck keeps the three Has checks to the host check's own
    // lines.
    log.Clear();
    EXPECT_EQ(engine->HostnameCheck(row.host, der.data(), static_cast<uint32_t>(der.size())), row.hostMatch)
        << log.Dump();
    // Holds for every row: an address host is never matched through the CN or a DNS entry, only
    // through an iPAddress entry.
    EXPECT_FALSE(log.Has("PKI_HostnameCheck: found match on CN or SAN")) << log.Dump();
    EXPECT_TRUE(log.Has(std::string("PKI_HostnameCheck: '") + row.host +
                        "' is an IP address: only IP alternate names are compared"))
        << log.Dump();
    EXPECT_TRUE(log.Has(row.hostMatch == 1 ? "PKI_HostnameCheck: found match on IP alternate name"
                                           : "PKI_HostnameCheck: no match found"))
        << log.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, IpHostTest,
    ::testing::Values(
        // Refused: the address appears only where names of hosts are.
        // The common name counts for host names when no DNS name is there (an
        // e-mail address keeps the strict profile's alternative name rule).
        IpHostCase{"CommonNameOnly", "10.9.8.7", {GeneralName::Email("admin@example.net")}, "10.9.8.7", 0, 1},
        IpHostCase{"CommonNameOnlyInsideTheRange", "192.168.1.5", {GeneralName::Email("admin@example.net")},
                   "192.168.1.5", 0, 1},
        IpHostCase{"DnsNameSpellingTheAddress", "10.9.8.7", {GeneralName::Dns("10.9.8.7")}, "10.9.8.7", 0, 1},
        IpHostCase{"WildcardOverTheLastThreeOctets", "x", {GeneralName::Dns("*.9.8.7")}, "10.9.8.7", 0, 1},
        IpHostCase{"DnsNameSpellingAnIpv6Address", "x", {GeneralName::Dns("2001:db8::7")}, "2001:db8::7", 0, 1},
        IpHostCase{"DnsNameSpellingABracketedIpv6Address", "x", {GeneralName::Dns("[2001:db8::7]")},
                   "[2001:db8::7]", 0, 1},
        IpHostCase{"OctalFormOfADnsNameSpellingIt", "x", {GeneralName::Dns("012.9.8.7")}, "012.9.8.7", 0, 1},
        IpHostCase{"ShortFormSpelledAsADnsName", "x", {GeneralName::Dns("10.1")}, "10.1", 0, 1},
        // An IPv4 address written as an IPv4-mapped IPv6 address is another
        // address, as OpenSSL compares them.
        IpHostCase{"MappedIpv6AgainstAnIpv4Entry", "x", {GeneralName::Ip("192.168.1.5")}, "::ffff:192.168.1.5", 0, 1},
        // The address outside the permitted range: validation refuses.
        IpHostCase{"IpEntryOutsideTheConstraint", "x", {GeneralName::Ip("10.9.8.7")}, "10.9.8.7", 1, 5},
        IpHostCase{"OtherIpEntryInsideTheConstraint", "x", {GeneralName::Ip("192.168.1.6")}, "192.168.1.5", 0, 1},
        // Accepted: an iPAddress entry with the host's bytes.
        IpHostCase{"Ipv4Entry", "x", {GeneralName::Dns("www.example.com"), GeneralName::Ip("192.168.1.5")},
                   "192.168.1.5", 1, 1},
        IpHostCase{"Ipv4EntryOctalHost", "x", {GeneralName::Ip("192.168.1.10")}, "0300.0250.1.012", 1, 1},
        IpHostCase{"Ipv6EntryFullHost", "x", {GeneralName::Ip("2001:db8::7")},
                   "2001:0db8:0000:0000:0000:0000:0000:0007", 1, 1},
        IpHostCase{"Ipv6EntryCompressedHost", "x", {GeneralName::Ip("2001:0db8:0:0:0:0:0:7")}, "2001:DB8::7", 1, 1},
        IpHostCase{"Ipv6EntryBracketedHost", "x", {GeneralName::Ip("2001:db8::7")}, "[2001:db8::7]", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A name whose last label is a number is no DNS name (no top-level label
// is numeric) but an address in a form the check does not read: it
// matches nothing, not even a DNS name that spells it.
TEST_F(EngineTest, NumericLastLabelMatchesNothing) {
  // The CN and every DNS entry spell the hosts exactly, so a 0 result shows these hosts are
  // classified before any comparison is made.
  Start();
  CertSpec recipe = CertSpec::Leaf("/O=Example/CN=10.9.8.7.");
  recipe.subjectAltNames = {GeneralName::Dns("10.9.8.7."), GeneralName::Dns("host.123"),
                            GeneralName::Dns(" 10.9.8.7")};
  const TestCert cert = builder_.Root(recipe);
  // Each host, including the one with a leading space, gets exactly three lines: comparing, the
  // neither-name-nor-address line, and no match.
  for (const char* host : {"10.9.8.7.", "host.123", " 10.9.8.7"}) {
    SCOPED_TRACE(host);
    log_.Clear();
    EXPECT_EQ(HostnameCheck(*pki_, host, cert), 0u) << log_.Dump();
    EXPECT_EQ(log_.Messages(),
              (std::vector<std::string>{Comparing(host),
                                        std::string("PKI_HostnameCheck: '") + host +
                                            "' is neither a DNS name nor an IP address",
                                        "PKI_HostnameCheck: no match found"}));
  }
}

// keyUsage and extKeyUsage go straight into the recipe; the rows that set neither expect an empty
// log.
struct PurposeCase {
  const char* name;
  std::optional<uint32_t> keyUsage;
  std::vector<int> extKeyUsage;
  uint32_t purpose;
  uint32_t expected;
  std::vector<std::string> lines;
};

class PurposeTest : public EngineTest, public ::testing::WithParamInterface<PurposeCase> {};

// The log is compared exactly: the extended key usage line comes first, then the key usage line if
// that extension is present, then the refusal line if the check fails.
TEST_P(PurposeTest, UsageBitsDecide) {
  Start();
  CertSpec recipe = CertSpec::Leaf("/O=Example/CN=host");
  recipe.keyUsage = GetParam().keyUsage;
  recipe.extKeyUsage = GetParam().extKeyUsage;
  const TestCert cert = builder_.Root(recipe);
  log_.Clear();
  EXPECT_EQ(PurposeCheck(*pki_, GetParam().purpose, cert), GetParam().expected);
  EXPECT_EQ(log_.Messages(), GetParam().lines);
}

const char kEku[] = "PKI_PurposeCheck: extended key usage present";
const char kKu[] = "PKI_PurposeCheck: key usage present";
const char kRefused[] = "PKI_PurposeCheck: certificate cannot be used for this purpose";

// anyExtendedKeyUsage is refused for purposes 1 and 2, and KU_KEY_ENCIPHERMENT without
// KU_DIGITAL_SIGNATURE is refused for purpose 2 even though the client EKU is present.
INSTANTIATE_TEST_SUITE_P(
    Usages, PurposeTest,
    ::testing::Values(
        PurposeCase{"ClientOnlyForServer", KU_DIGITAL_SIGNATURE, {NID_client_auth}, 1, 0, {kEku, kKu, kRefused}},
        PurposeCase{"ClientOnlyForClient", KU_DIGITAL_SIGNATURE, {NID_client_auth}, 2, 1, {kEku, kKu}},
        PurposeCase{"ServerForPurposeThree", std::nullopt, {NID_server_auth}, 3, 1, {kEku}},
        PurposeCase{"NoDigitalSignature", KU_KEY_ENCIPHERMENT, {NID_client_auth}, 2, 0, {kEku, kKu, kRefused}},
        PurposeCase{"AnyExtendedKeyUsageServer", std::nullopt, {NID_anyExtendedKeyUsage}, 1, 0, {kEku, kRefused}},
        PurposeCase{"AnyExtendedKeyUsageClient", std::nullopt, {NID_anyExtendedKeyUsage}, 2, 0, {kEku, kRefused}},
        PurposeCase{"NoUsageExtensionsServer", std::nullopt, {}, 1, 1, {}},
        PurposeCase{"NoUsageExtensionsClient", std::nullopt, {}, 2, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pki::test

namespace pki::test {
namespace {

// ParseCertificate is expected to hand back the same object for equal bytes, whatever their
// address, and a distinct one for different bytes.
TEST_F(EngineTest, SameEncodingIsDecodedOnceAndOtherBytesAreNot) {
  Prepare();
  const TestCert first = builder_.Root(CertSpec::Ca("/O=Example/CN=First"));
  const TestCert second = builder_.Root(CertSpec::Ca("/O=Example/CN=Second"));
  const pki_test::Der a = first.ToDer();
  // A separate buffer holding equal bytes shows the result depends on the content, not on the
  // pointer passed in.
  pki_test::Der copy = a;  // equal bytes elsewhere in memory
  const pki_test::Der b = second.ToDer();
  const X509Ptr parsedA = pki_->ParseCertificate(a.data(), static_cast<uint32_t>(a.size()));
  const X509Ptr parsedCopy = pki_->ParseCertificate(copy.data(), static_cast<uint32_t>(copy.size()));
  const X509Ptr parsedB = pki_->ParseCertificate(b.data(), static_cast<uint32_t>(b.size()));
  ASSERT_NE(parsedA, nullptr);
  EXPECT_EQ(parsedA.get(), parsedCopy.get());
  ASSERT_NE(parsedB, nullptr);
  EXPECT_NE(parsedA.get(), parsedB.get());
  // X509_cmp returning 0 shows the shared object decodes to the builder's own certificate.
  EXPECT_EQ(X509_cmp(parsedA.get(), first.x509()), 0);
  // One changed byte is another encoding: decoded afresh (here: not at all).
  copy[copy.size() / 2] ^= 0xFF;
  const X509Ptr changed = pki_->ParseCertificate(copy.data(), static_cast<uint32_t>(copy.size()));
  EXPECT_NE(changed.get(), parsedA.get());
  // A length of zero gives null even when the pointer is valid.
  EXPECT_EQ(pki_->ParseCertificate(copy.data(), 0), nullptr);
}

}  // namespace
}  // namespace pki::test
