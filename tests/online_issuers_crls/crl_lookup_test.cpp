// CRLs fetched during a validation: from HTTP distribution points, from
// directory names and relative names searched on the configured LDAP
// servers, by the issuer's name when a certificate names no distribution
// point, and indirect CRLs whose signer is fetched too. Every download is
// kept in the CRL file cache; trust anchors are never looked up.
#include "tests/online_issuers_crls/online_fixture.h"

namespace pki::test {
namespace {

using pki_test::CrlSpec;
using pki_test::DistPoint;
using pki_test::GeneralName;
using pki_test::TestCert;
using pki_test::TestCrl;

// Fixture for CRL lookups. Each test builds certificates with builder_, puts CRLs on http_ or in
// an LDAP entry, starts a session and verifies. It then checks the order of log lines, the
// requests served and the contents of the file caches.
class CrlLookupTest : public OnlineTest {
 protected:
  // Logged once downloads have brought something new, just before the second X509_verify_cert
  // call. Its presence shows the validation was retried.
  static constexpr const char* kDownloaded = "Downloaded new crls.  Try to build and validate path again.";
  // First verdict of a CRL session that holds no CRL for the leaf. Every test that downloads
  // expects it before its first lookup line.
  static constexpr const char* kIncomplete =
      "Revocation checking incomplete at depth 0: unable to get certificate CRL (3).";
  // Logged per chain depth when no CRL of that certificate's issuer is in memory. Its absence
  // after Restart shows the cache served every depth.
  static constexpr const char* kLookup = "GetAllCrls: A valid crl from issuer not found in memory cache, do crl lookup";
  // The intermediate's subject in the engine's order, CN first and comma separated, which is the
  // reverse of the "/O=Example/CN=Intermediate" form it was built from. LDAP queries and log lines
  // are compared against this form.
  static constexpr const char* kIssuerDn = "CN=Intermediate,O=Example";

  // Session with CRL checking switched on. The config text is passed through unchanged; LDAP tests
  // use it for their server lines.
  SessionSpec Crls(const std::string& config = "") {
    SessionSpec recipe;
    recipe.useCrls = 1;
    recipe.config = config;
    return recipe;
  }
  // Two config lines: the server to search and a 5 s timeout. Directory names and relative names
  // can only be looked up with a server configured here.
  static std::string LdapConfig(const SlapdServer& server) {
    return "LdapURLs = " + server.Url() + "\nLdapTimeout = 5\n";
  }
  // A CRL signed by intermediate_ that lists the given serials as revoked. The empty default
  // revokes nothing, so a leaf covered by it passes.
  TestCrl IntermediateCrl(const std::vector<std::string>& revoked = {}) {
    CrlSpec recipe;
    for (const std::string& serial : revoked) recipe.revoked.emplace_back(serial);
    return builder_.IssueCrl(intermediate_, recipe);
  }
  // For example, Depth(1, intermediate_) yields "GetAllCrls: Chain depth 1, subject: " followed by
  // Subject(intermediate_). The number matches the depth the engine logs while walking up from the
  // leaf at 0.
  static std::string Depth(int depth, const TestCert& cert) {
    return "GetAllCrls: Chain depth " + std::to_string(depth) + ", subject: " + Subject(cert);
  }

  // Per-test HTTP server. As these tests use it, "/file/<name>" returns what Put stored,
  // "/status/404" answers 404, and Asked counts requests for a path.
  HttpTestServer http_;
};

// Root, intermediate and leaf; the CRLs of both CAs on the HTTP server, each
// named by the distribution point of the certificates it covers. The root
// names a distribution point of its own, which is never asked.
TEST_F(CrlLookupTest, CrlsOfTheWholeChainFromHttpDistributionPoints) {
  // The root is rebuilt with a distribution point of its own. Since it is the trust anchor,
  // self.crl must stay unrequested.
  pki_test::CertSpec rootSpec = pki_test::CertSpec::Ca("/O=Example/CN=Root");
  rootSpec.crlDistributionPoints = {UriPoint(http_.BaseUrl() + "/file/self.crl")};
  root_ = builder_.Root(rootSpec);
  pki_test::CertSpec intermediateSpec = pki_test::CertSpec::Ca("/O=Example/CN=Intermediate");
  const std::string rootCrlUrl = http_.BaseUrl() + "/file/root.crl";
  intermediateSpec.crlDistributionPoints = {UriPoint(rootCrlUrl)};
  // The intermediate is reissued under the rebuilt root, and its distribution point names
  // root.crl.
  intermediate_ = builder_.Issue(root_, intermediateSpec);
  const std::string leafCrlUrl = http_.BaseUrl() + "/file/intermediate.crl";
  const TestCert leaf = Leaf({}, {UriPoint(leafCrlUrl)});
  const TestCrl rootCrl = builder_.IssueCrl(root_, CrlSpec());
  const TestCrl intermediateCrl = IntermediateCrl();
  // The root's CRL is served as DER and the intermediate's as PEM. Both are accepted on download,
  // and both end up in the cache as PEM.
  http_.Put("root.crl", rootCrl.ToDer());
  http_.Put("intermediate.crl", intermediateCrl.ToPem());
  AddAnchor(root_);
  Start(Crls());

  // 1 is the verdict for a valid path; other tests expect 5 for a rejected one.
  ASSERT_EQ(Verify(leaf, {intermediate_}), 1u) << log_.Dump();
  // Lookups run from the leaf upward: depth 0 fetches the intermediate's CRL, depth 1 fetches the
  // root's, and depth 2 stops at the anchor. Only after the walk does the second verify run.
  EXPECT_TRUE(LogsInOrder({"Build and validate certificate path (CRLs=yes, OCSP=no)...", kIncomplete,
                           Depth(0, leaf), kLookup, "LookupCrl: Number of CRL DPs: 1",
                           "LookupCrl: Number of Full Names: 1", "LookupCrl: URL in CRL DP: " + leafCrlUrl,
                           "  Received CRL: " + Subject(intermediate_), "Obtained 1 new crl(s)",
                           Depth(1, intermediate_), kLookup, "LookupCrl: URL in CRL DP: " + rootCrlUrl,
                           "  Received CRL: " + Subject(root_), "Obtained 1 new crl(s)", Depth(2, root_),
                           "GetAllCrls: Reached trust anchor", kDownloaded, "Calling X509_verify_cert...",
                           "Certificate path built", "Certificate path validated using CRLs"}));
  // One failing attempt, then one after the downloads.
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 2u);
  // Zero requests for self.crl confirm the anchor's own distribution point is skipped; each of the
  // other URLs is asked exactly once.
  EXPECT_EQ(Asked(http_, "/file/self.crl"), 0u);
  EXPECT_EQ(Asked(http_, "/file/root.crl"), 1u);
  EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 1u);

  // Both CRLs are in the CRL cache as PEM, named after their issuers.
  std::vector<std::string> expected = {CacheName(rootCrl), CacheName(intermediateCrl)};
  // After sorting, the intermediate's file comes first. The prefix check shows a cache name is
  // built from the issuer's name parts joined by underscores.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected[0].rfind("Intermediate_Example_", 0), 0u);
  ASSERT_EQ(Files(CrlCacheDir()), expected);
  EXPECT_EQ(ReadText(CrlCacheDir() + "/" + CacheName(rootCrl)), rootCrl.ToPem());
  EXPECT_EQ(ReadText(CrlCacheDir() + "/" + CacheName(intermediateCrl)), intermediateCrl.ToPem());
  // Nothing but CRLs was downloaded, so the certificate cache stays empty.
  EXPECT_TRUE(Files(CertCacheDir()).empty());

  // A new engine finds both in the cache and downloads nothing.
  Restart(Crls());
  // The restarted engine loads the CRL cache before validating.
  EXPECT_EQ(Verify(leaf, {intermediate_}), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Crl file cache loaded with 2 crls")) << log_.Dump();
  EXPECT_TRUE(LogsNone("GetAllCrls:"));
  // The total across both engines is still the two requests of the first run, so the second engine
  // asked nothing.
  EXPECT_EQ(http_.Requests().size(), 2u);
}

TEST_F(CrlLookupTest, LeafRevokedByADownloadedCrlIsRejected) {
  const std::string url = http_.BaseUrl() + "/file/intermediate.crl";
  const TestCert leaf = Leaf({}, {UriPoint(url)});
  // The CRL on the server lists the leaf's serial.
  http_.Put("intermediate.crl", IntermediateCrl({leaf.SerialHex()}).ToDer());
  AddAnchor(intermediate_);
  SessionSpec recipe = Crls();
  // OCSP is switched on as well, so its absence in the log below is meaningful.
  recipe.useOcsp = 1;
  Start(recipe);
  // 5: the leaf is rejected.
  EXPECT_EQ(Verify(leaf), 5u);
  EXPECT_TRUE(LogsInOrder({kIncomplete, "LookupCrl: URL in CRL DP: " + url, "Obtained 1 new crl(s)", kDownloaded,
                           "Calling X509_verify_cert...",
                           "Certificate validation error at depth 0: certificate revoked (23)"}));
  // Revocation is final: OCSP is not asked.
  EXPECT_TRUE(LogsNone("Validating certificate path using OCSP"));
}

TEST_F(CrlLookupTest, DirectoryNameInADistributionPointIsSearchedOnLdap) {
  const TestCrl crl = IntermediateCrl();
  // The LDAP entry for the intermediate holds its CRL but no certificate.
  SlapdServer ldap(CaEntry("Intermediate", nullptr, &crl));
  DistPoint point;
  // The only name in the distribution point is a directory name. It is logged and queried in the
  // comma form kIssuerDn.
  point.fullName = {GeneralName::Directory("/O=Example/CN=Intermediate")};
  const TestCert leaf = Leaf({}, {point});
  AddAnchor(intermediate_);
  Start(Crls(LdapConfig(ldap)));
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kIncomplete, Depth(0, leaf), kLookup, "LookupCrl: Number of CRL DPs: 1",
                           std::string("LookupCrl: Directory Name in CRL DP: ") + kIssuerDn,
                           "LookupCrl: Send query to '" + ldap.Url() + "' for '" + kIssuerDn + "'",
                           "  Received CRL: " + Subject(intermediate_), "Obtained 1 new crl(s)", Depth(1, intermediate_),
                           "GetAllCrls: Reached trust anchor", kDownloaded, "Certificate path validated using CRLs"}));
  EXPECT_EQ(Files(CrlCacheDir()), std::vector<std::string>{CacheName(crl)});
}

// The distribution point is an LDAP URL naming the entry and the attribute. The session configures
// no LDAP server, so the host and port come from the URL alone.
TEST_F(CrlLookupTest, LdapUrlInADistributionPoint) {
  const TestCrl crl = IntermediateCrl();
  SlapdServer ldap(CaEntry("Intermediate", nullptr, &crl));
  const std::string url = ldap.Url() + "/cn=Intermediate,o=Example?certificateRevocationList;binary";
  AddAnchor(intermediate_);
  Start(Crls());
  EXPECT_EQ(Verify(Leaf({}, {UriPoint(url)})), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kIncomplete, "LookupCrl: URL in CRL DP: " + url,
                           "LDAP: Attempt to download objects from '127.0.0.1' port " + std::to_string(ldap.port()),
                           "Obtained 1 new crl(s)", kDownloaded, "Certificate path validated using CRLs"}));
}

// A directory name with no LDAP server configured: the lookup obtains nothing.
TEST_F(CrlLookupTest, DirectoryNameWithoutLdapServersObtainsNothing) {
  DistPoint point;
  point.fullName = {GeneralName::Directory("/O=Example/CN=Intermediate")};
  const TestCert leaf = Leaf({}, {point});
  AddAnchor(intermediate_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 5u);
  EXPECT_TRUE(LogsInOrder({kIncomplete, std::string("LookupCrl: Directory Name in CRL DP: ") + kIssuerDn,
                           "LookupCrl: Cannot lookup CRL. CRL DP contains DNs but no ldap servers are configured."}));
  // Nothing new was obtained, so no second attempt follows.
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 1u);
  EXPECT_TRUE(LogsNone("Obtained"));
  EXPECT_TRUE(Files(CrlCacheDir()).empty());
}

// The query DN is the relative name put in front of the issuer's DN, e.g. "CN=CRL1," +
// "CN=Intermediate,O=Example".
TEST_F(CrlLookupTest, RelativeNameIsSearchedBelowTheIssuer) {
  const TestCrl crl = IntermediateCrl();
  // The issuer's own entry holds no CRL: only cn=CRL1 below it does.
  SlapdServer ldap(CaEntry("Intermediate", &intermediate_, nullptr) +
                   CrlPointEntry("CRL1", crl, "cn=Intermediate,o=Example"));
  DistPoint point;
  // The point carries a relative name instead of a full name.
  point.relativeName = "/CN=CRL1";
  const TestCert leaf = Leaf({}, {point});
  AddAnchor(intermediate_);
  Start(Crls(LdapConfig(ldap)));
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kIncomplete, "LookupCrl: Relative name in CRL DP: CN=CRL1",
                           "LookupCrl: Send query to '" + ldap.Url() + "' for 'CN=CRL1," + kIssuerDn + "'",
                           "  Received CRL: " + Subject(intermediate_), "Obtained 1 new crl(s)", kDownloaded,
                           "Certificate path validated using CRLs"}));
  EXPECT_EQ(Files(CrlCacheDir()), std::vector<std::string>{CacheName(crl)});
}

// A relative name belongs to its own distribution point: a CRL issuer named
// by an earlier point does not become its base.
TEST_F(CrlLookupTest, RelativeNameIgnoresTheCrlIssuerOfAnEarlierPoint) {
  const TestCrl crl = IntermediateCrl();
  SlapdServer ldap(CaEntry("Intermediate", &intermediate_, nullptr) +
                   CrlPointEntry("CRL1", crl, "cn=Intermediate,o=Example"));
  // The first point answers 404, and its crlIssuer names a different issuer.
  DistPoint elsewhere = UriPoint(http_.BaseUrl() + "/status/404");
  elsewhere.crlIssuer = {GeneralName::Directory("/O=Example/CN=Other Issuer")};
  DistPoint relative;
  relative.relativeName = "/CN=CRL1";
  const TestCert leaf = Leaf({}, {elsewhere, relative});
  AddAnchor(intermediate_);
  Start(Crls(LdapConfig(ldap)));
  // The verdict is not asserted; only the DN the relative name was joined to is checked.
  Verify(leaf);
  EXPECT_TRUE(LogsInOrder({"LookupCrl: CRL Issuer directory name: CN=Other Issuer,O=Example",
                           "LookupCrl: Relative name in CRL DP: CN=CRL1",
                           "LookupCrl: Send query to '" + ldap.Url() + "' for 'CN=CRL1," + kIssuerDn + "'",
                           "  Received CRL: " + Subject(intermediate_)}))
      << log_.Dump();
}

// With no distribution points, the issuer's own DN is queried on the configured LDAP server.
TEST_F(CrlLookupTest, WithoutDistributionPointsTheIssuerNameIsSearched) {
  const TestCrl crl = IntermediateCrl();
  // This time the entry holds both the intermediate's certificate and its CRL.
  SlapdServer ldap(CaEntry("Intermediate", &intermediate_, &crl));
  // The two empty lists leave the leaf without issuer locations and without distribution points.
  const TestCert leaf = Leaf({}, {});
  AddAnchor(intermediate_);
  Start(Crls(LdapConfig(ldap)));
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kIncomplete, Depth(0, leaf), kLookup,
                           "LookupCrl: certificate does not contain CRL Distribution Points",
                           "LookupCrl: Send query to '" + ldap.Url() + "' for '" + kIssuerDn + "'",
                           "Obtained 1 new crl(s)", kDownloaded, "Certificate path validated using CRLs"}));
  EXPECT_EQ(Files(CrlCacheDir()), std::vector<std::string>{CacheName(crl)});
}

// The leaf's CRL is signed by a CRL issuer of its own, named in the
// distribution point; that signer's certificate is only in the directory.
TEST_F(CrlLookupTest, IndirectCrlAndItsSignerAreFetched) {
  const pki_test::Name signerName("/O=Example/CN=CRL Signer");
  const TestCert signer = builder_.Issue(root_, CrlSignerSpec(signerName));
  const std::string url = http_.BaseUrl() + "/file/indirect.crl";
  // The point names the CRL's URL together with signerName as its CRL issuer.
  const TestCert leaf = Leaf({}, {IndirectPoint(url, signerName)}, "indirect.example");
  const TestCrl indirect = builder_.IssueCrl(signer, IndirectCrlSpec(url));
  http_.Put("indirect.crl", indirect.ToDer());
  // The signer's certificate is only in this LDAP entry; the session never receives it otherwise.
  SlapdServer ldap(UserEntry("CRL Signer", signer));
  // The root's CRL (covering the intermediate and the signer) is at hand.
  const TestCrl rootCrl = builder_.IssueCrl(root_, CrlSpec());
  // Cached under the file name "root.crl", which is why that name appears in the expected cache
  // listing below.
  CacheCrl(rootCrl, "root");
  AddAnchor(root_);
  Start(Crls(LdapConfig(ldap)));
  EXPECT_EQ(Verify(leaf, {intermediate_}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({Depth(0, leaf), kLookup, "LookupCrl: CRL Issuer directory name: CN=CRL Signer,O=Example",
                           "LookupCrl: URL in CRL DP: " + url, "  Received CRL: " + Subject(signer),
                           "Certificate for crl issuer not found in trust store or memory cache, possible indirect crl",
                           "Query '" + ldap.Url() + "' for cert 'CN=CRL Signer,O=Example'",
                           "  Received Cert: " + Subject(signer), "Obtained 1 new certificate(s)",
                           "Obtained 1 new crl(s)", Depth(1, intermediate_),
                           "GetAllCrls: Found valid crl in memory cache issued by CN=Root,O=Example", Depth(2, root_),
                           "GetAllCrls: Reached trust anchor", kDownloaded, "Certificate path validated using CRLs"}));
  // The signer fetched from LDAP is kept in the certificate cache.
  EXPECT_EQ(Files(CertCacheDir()), std::vector<std::string>{CacheName(signer)});
  std::vector<std::string> crls = {"root.crl", CacheName(indirect)};
  std::sort(crls.begin(), crls.end());
  EXPECT_EQ(Files(CrlCacheDir()), crls);
}

// Every name of every distribution point is tried, also after one yielded
// a CRL; names that are no location are passed over with a line each.
TEST_F(CrlLookupTest, EveryDistributionPointIsWalked) {
  const TestCrl crl = IntermediateCrl();
  http_.Put("intermediate.crl", crl.ToDer());
  const std::string first = http_.BaseUrl() + "/file/intermediate.crl";
  const std::string second = http_.BaseUrl() + "/status/404";
  DistPoint odd;
  // Two names, a hostless "ldap:/" URI and a DNS name. The log below shows both skipped, one line
  // each.
  odd.fullName = {GeneralName::Uri("ldap:/"), GeneralName::Dns("crl.example")};
  // A crlIssuer given as a URI instead of a directory name is reported and passed over.
  odd.crlIssuer = {GeneralName::Uri("http://issuer.example/")};
  // The second point yields the CRL, and the third is still requested, answering 404.
  const TestCert leaf = Leaf({}, {odd, UriPoint(first), UriPoint(second)});
  AddAnchor(intermediate_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kIncomplete, "LookupCrl: Number of CRL DPs: 3",
                           "LookupCrl: Unexpected data type for CRL Issuer (6)", "LookupCrl: Number of Full Names: 2",
                           "LookupCrl: Skipping CRL DP full name at index 0, not a URI or DN",
                           "LookupCrl: Skipping CRL DP full name at index 1, not a URI or DN",
                           "LookupCrl: Number of Full Names: 1", "LookupCrl: URL in CRL DP: " + first,
                           "  Received CRL: " + Subject(intermediate_), "LookupCrl: Number of Full Names: 1",
                           "LookupCrl: URL in CRL DP: " + second, "HTTP: Request status code: 404.",
                           "Obtained 1 new crl(s)", kDownloaded, "Certificate path validated using CRLs"}));
  // Each location was requested once.
  EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 1u);
  EXPECT_EQ(Asked(http_, "/status/404"), 1u);
  EXPECT_EQ(Files(CrlCacheDir()), std::vector<std::string>{CacheName(crl)});
}

// The signer of an indirect CRL is known, but the CRL that covers the
// signer itself is only to be had from the signer's distribution point: the
// verify callback fetches it while OpenSSL checks the signer's path, and the
// validation tries again.
TEST_F(CrlLookupTest, CrlSignerPathIsCompletedFromTheVerifyCallback) {
  // The root's CRL is published only here, named by both the signer's and the intermediate's
  // distribution points.
  const std::string rootCrlUrl = http_.BaseUrl() + "/file/root.crl";
  const pki_test::Name signerName("/O=Example/CN=CRL Signer");
  pki_test::CertSpec signerSpec = CrlSignerSpec(signerName);
  signerSpec.crlDistributionPoints = {UriPoint(rootCrlUrl)};
  const TestCert signer = builder_.Issue(root_, signerSpec);
  pki_test::CertSpec intermediateSpec = pki_test::CertSpec::Ca("/O=Example/CN=Intermediate");
  intermediateSpec.crlDistributionPoints = {UriPoint(rootCrlUrl)};
  intermediate_ = builder_.Issue(root_, intermediateSpec);
  const std::string url = "http://127.0.0.1:9/indirect.crl";  // never asked: the CRL is cached
  const TestCert leaf = Leaf({}, {IndirectPoint(url, signerName)}, "indirect.example");
  // The indirect CRL is in the cache from the start as "indirect.crl".
  CacheCrl(builder_.IssueCrl(signer, IndirectCrlSpec(url)), "indirect");
  const TestCrl rootCrl = builder_.IssueCrl(root_, CrlSpec());
  http_.Put("root.crl", rootCrl.ToDer());
  AddAnchor(root_);
  Start(Crls());
  // The signer is passed in with the untrusted certificates. What is missing is only the root CRL
  // that covers it.
  EXPECT_EQ(Verify(leaf, {intermediate_, signer}), 1u) << log_.Dump();
  // The failure comes while OpenSSL checks the CRL signer's path. The callback then runs the CRL
  // walk for that path, with the signer at depth 0, and the validation is retried.
  EXPECT_TRUE(LogsInOrder({"Calling X509_verify_cert...",
                           "VerifyCallback: CRL path validation failure.  Lookup all crls in the path.",
                           Depth(0, signer), kLookup, "LookupCrl: URL in CRL DP: " + rootCrlUrl,
                           "  Received CRL: " + Subject(root_), "Obtained 1 new crl(s)", Depth(1, root_),
                           "GetAllCrls: Reached trust anchor",
                           "Downloaded new certificates or crls.  Try to build and validate path again.",
                           "Calling X509_verify_cert...", "Certificate path built",
                           "Certificate path validated using CRLs"}));
  EXPECT_EQ(Asked(http_, "/file/root.crl"), 1u);
  // The cache holds the pre-placed indirect CRL and the downloaded root CRL.
  std::vector<std::string> crls = {"indirect.crl", CacheName(rootCrl)};
  std::sort(crls.begin(), crls.end());
  EXPECT_EQ(Files(CrlCacheDir()), crls);
}

// A server that hands out a CRL the engine already holds adds nothing: no
// further attempt starts and the cache gets no new file.
TEST_F(CrlLookupTest, CrlAlreadyHeldIsNotCounted) {
  const TestCrl rootCrl = builder_.IssueCrl(root_, CrlSpec());
  // The leaf's distribution point serves the root's CRL instead of the intermediate's.
  http_.Put("wrong.crl", rootCrl.ToDer());
  const TestCert leaf = Leaf({}, {UriPoint(http_.BaseUrl() + "/file/wrong.crl")});
  // The same CRL is already cached, so the download duplicates it.
  CacheCrl(rootCrl, "root");
  AddAnchor(root_);
  Start(Crls());
  // No CRL from the intermediate was ever obtained, so revocation checking stays incomplete.
  EXPECT_EQ(Verify(leaf, {intermediate_}), 5u);
  EXPECT_TRUE(LogsInOrder({kIncomplete, Depth(0, leaf), kLookup, "  Received CRL: " + Subject(root_),
                           "Obtained 0 new crl(s)", Depth(1, intermediate_),
                           "GetAllCrls: Found valid crl in memory cache issued by CN=Root,O=Example", Depth(2, root_),
                           "GetAllCrls: Reached trust anchor"}));
  // "Obtained 0" starts no second attempt.
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 1u);
  EXPECT_TRUE(LogsNone("Downloaded new"));
  // Only the pre-placed file; the duplicate was not written.
  EXPECT_EQ(Files(CrlCacheDir()), std::vector<std::string>{"root.crl"});
}

}  // namespace
}  // namespace pki::test
