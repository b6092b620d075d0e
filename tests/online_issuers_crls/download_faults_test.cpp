// Downloads that go wrong must not hurt: an issuer or CRL location that
// answers 404, resets the connection, sends something that is not a
// certificate or CRL, sends without end, redirects to a local file, does not
// listen, or (LDAP) does not answer within LdapTimeout or holds values that
// are no certificate or CRL. Each validation ends with 5 and a clear log
// line, and nothing lands in the file caches.
#include "tests/online_issuers_crls/online_fixture.h"
#include "tests/support/silent_listener.h"

namespace pki::test {
namespace {

using pki_test::TestCert;

enum class Lookup { kIssuer, kCrl };

struct Peers {
  HttpTestServer& http;
  SilentListener& silent;
  uint32_t closedPort;
  const SlapdServer* ldap;  // only for the cases that ask for it
};

struct FaultCase {
  const char* name;
  Lookup lookup;
  // The location in the leaf's AIA caIssuers (kIssuer) or CRL distribution
  // point (kCrl); empty: the leaf names none.
  std::string (*url)(const Peers&);
  // Configuration besides LdapTimeout = 1.
  std::string (*config)(const Peers&);
  // The line (or the start of the line) that tells what went wrong.
  const char* expected;
  bool prefixOnly;
  // The case needs the directory of wrong values (cn=Values,o=Example).
  bool ldapPeer = false;
};

// Names the case in failure messages instead of its bytes.
void PrintTo(const FaultCase& fault, std::ostream* os) { *os << fault.name; }

std::string NoConfig(const Peers&) { return ""; }
std::string SilentLdapServer(const Peers& p) {
  return "LdapURLs = ldap://127.0.0.1:" + std::to_string(p.silent.port()) + "\n";
}
std::string Http(const Peers& p, const std::string& path) { return p.http.BaseUrl() + path; }
std::string WrongValues(const Peers& p) { return p.ldap->Url() + "/cn=Values,o=Example?pkiTestValue"; }

const FaultCase kCases[] = {
    {"IssuerNotFound", Lookup::kIssuer, [](const Peers& p) { return Http(p, "/status/404"); }, NoConfig,
     "HTTP: Request status code: 404.", false},
    {"IssuerConnectionReset", Lookup::kIssuer, [](const Peers& p) { return Http(p, "/reset"); }, NoConfig,
     "HTTP: ERROR: HttpSendRequest Failed: (12030) ", true},
    {"IssuerResetDuringBody", Lookup::kIssuer, [](const Peers& p) { return Http(p, "/reset-body/intermediate.cer"); },
     NoConfig, "HTTP: ERROR: InternetReadFile failed: 12030 0 ", true},
    {"IssuerBodyIsNoCertificate", Lookup::kIssuer, [](const Peers& p) { return Http(p, "/file/garbage"); }, NoConfig,
     "Failed to parse certificate returned from http response.", false},
    {"IssuerBodyIsACrl", Lookup::kIssuer, [](const Peers& p) { return Http(p, "/file/intermediate.crl"); }, NoConfig,
     "Failed to parse certificate returned from http response.", false},
    {"IssuerEndlessBody", Lookup::kIssuer, [](const Peers& p) { return Http(p, "/large-chunked/104857601"); },
     NoConfig, "HTTP: ERROR: Response larger than 104857600 bytes, download stopped.", false},
    {"IssuerRedirectToFile", Lookup::kIssuer,
     [](const Peers& p) { return Http(p, "/redirect-to/302/file:///etc/passwd"); }, NoConfig,
     "HTTP: ERROR: HttpSendRequest Failed: (12006) ", true},
    {"IssuerPortClosed", Lookup::kIssuer,
     [](const Peers& p) { return "http://127.0.0.1:" + std::to_string(p.closedPort) + "/intermediate.cer"; },
     NoConfig, "HTTP: ERROR: HttpSendRequest Failed: (12029) ", true},
    {"IssuerLdapUrlSilent", Lookup::kIssuer,
     [](const Peers& p) { return "ldap://127.0.0.1:" + std::to_string(p.silent.port()) + "/cn=Intermediate,o=Example"; },
     NoConfig, "LDAP: No objects returned from query", false},
    {"IssuerLdapPortClosed", Lookup::kIssuer,
     [](const Peers& p) { return "ldap://127.0.0.1:" + std::to_string(p.closedPort) + "/cn=Intermediate,o=Example"; },
     NoConfig, "LDAP: No objects returned from query", false},
    {"IssuerLdapValueIsNoCertificate", Lookup::kIssuer, WrongValues, NoConfig,
     "Failed to parse certificate returned from ldap response.", false, true},
    {"IssuerNameOnSilentLdapServer", Lookup::kIssuer, [](const Peers&) { return std::string(); }, SilentLdapServer,
     "LDAP: No objects returned from query", false},

    {"CrlNotFound", Lookup::kCrl, [](const Peers& p) { return Http(p, "/status/404"); }, NoConfig,
     "HTTP: Request status code: 404.", false},
    {"CrlConnectionReset", Lookup::kCrl, [](const Peers& p) { return Http(p, "/reset"); }, NoConfig,
     "HTTP: ERROR: HttpSendRequest Failed: (12030) ", true},
    {"CrlBodyIsACertificate", Lookup::kCrl, [](const Peers& p) { return Http(p, "/file/intermediate.cer"); },
     NoConfig, "Failed to parse crl returned from http response.", false},
    {"CrlBodyIsBrokenPem", Lookup::kCrl, [](const Peers& p) { return Http(p, "/file/broken.pem"); }, NoConfig,
     "HTTP: PEMtoDERBytes failed", false},
    {"CrlRedirectToFile", Lookup::kCrl,
     [](const Peers& p) { return Http(p, "/redirect-to/302/file:///etc/passwd"); }, NoConfig,
     "HTTP: ERROR: HttpSendRequest Failed: (12006) ", true},
    {"CrlPortClosed", Lookup::kCrl,
     [](const Peers& p) { return "http://127.0.0.1:" + std::to_string(p.closedPort) + "/intermediate.crl"; },
     NoConfig, "HTTP: ERROR: HttpSendRequest Failed: (12029) ", true},
    {"CrlLdapUrlSilent", Lookup::kCrl,
     [](const Peers& p) { return "ldap://127.0.0.1:" + std::to_string(p.silent.port()) + "/cn=Intermediate,o=Example"; },
     NoConfig, "LDAP: No objects returned from query", false},
    {"CrlLdapValueIsNoCrl", Lookup::kCrl, WrongValues, NoConfig, "Failed to parse crl returned from ldap response.",
     false, true},
    {"CrlIssuerNameOnSilentLdapServer", Lookup::kCrl, [](const Peers&) { return std::string(); }, SilentLdapServer,
     "LDAP: No objects returned from query", false},
};

class DownloadFaultTest : public OnlineTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  HttpTestServer http_;
  SilentListener silent_;
};

TEST_P(DownloadFaultTest, FailsCleanlyAndCachesNothing) {
  const FaultCase& fault = GetParam();
  // What a careless server might hand out instead of the wanted object.
  http_.Put("garbage", std::string("this is not a certificate\n"));
  http_.Put("intermediate.cer", intermediate_.ToDer());
  http_.Put("intermediate.crl", builder_.IssueCrl(intermediate_, pki_test::CrlSpec()).ToDer());
  http_.Put("broken.pem", std::string("-----BEGIN X509 CRL-----\n!!!not base64!!!\n-----END X509 CRL-----\n"));
  std::unique_ptr<SlapdServer> ldap;
  if (fault.ldapPeer) {
    // DER that is neither a certificate nor a CRL, and a certificate where a
    // CRL is wanted.
    const std::string notAnObject("\x30\x06\x02\x01\x01\x02\x01\x02", 8);
    ldap = std::make_unique<SlapdServer>(
        "dn: cn=Values,o=Example\nobjectClass: organizationalRole\nobjectClass: pkiTestHolder\ncn: Values\n"
        "pkiTestValue:: " + Base64(notAnObject) + "\n" +
        (fault.lookup == Lookup::kCrl ? "pkiTestValue:: " + Base64(Text(intermediate_.ToDer())) + "\n" : "") + "\n");
  }
  const Peers peers{http_, silent_, ClosedPort(), ldap.get()};
  const std::string url = fault.url(peers);

  SessionSpec recipe;
  recipe.config = "LdapTimeout = 1\n" + fault.config(peers);
  TestCert leaf;
  std::string failure;
  if (fault.lookup == Lookup::kIssuer) {
    // The intermediate is only to be had through the failing location.
    leaf = Leaf(url.empty() ? std::vector<std::string>{} : std::vector<std::string>{url}, {});
    AddAnchor(root_);
    failure = "Path building incomplete at depth 0: unable to get local issuer certificate (20)";
  } else {
    leaf = Leaf({}, url.empty() ? std::vector<pki_test::DistPoint>{} : std::vector<pki_test::DistPoint>{UriPoint(url)});
    AddAnchor(intermediate_);
    recipe.useCrls = 1;
    failure = "Revocation checking incomplete at depth 0: unable to get certificate CRL (3).";
  }
  Start(recipe);

  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_TRUE(log_.Has(failure)) << log_.Dump();
  if (fault.prefixOnly) {
    EXPECT_TRUE(LogsStartingWith(fault.expected));
  } else {
    EXPECT_TRUE(log_.Has(fault.expected)) << log_.Dump();
  }
  if (!url.empty()) {
    EXPECT_TRUE(log_.Has((fault.lookup == Lookup::kIssuer ? "LookupCert: Found CA Issuer: " : "LookupCrl: URL in CRL DP: ") +
                         url))
        << log_.Dump();
  }
  // One attempt: nothing new arrived to try again with.
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 1u);
  EXPECT_TRUE(LogsNone("Downloaded new"));
  EXPECT_TRUE(LogsNone("Obtained"));
  EXPECT_TRUE(Files(CertCacheDir()).empty());
  EXPECT_TRUE(Files(CrlCacheDir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Locations, DownloadFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pki::test
