// Missing issuers fetched during a validation: from the leaf's AIA caIssuers
// entries over HTTP and LDAP, by a directory name on the configured LDAP
// servers, and by the issuer's name; kept in the certificate file cache so
// that later validations need no download.
#include "tests/online_issuers_crls/online_fixture.h"

namespace pki::test {
namespace {

using pki_test::TestCert;

// Every test anchors only the root, so the leaf's first path-building attempt stops at depth 0;
// the path completes only if the lookup under test fetches the intermediate. The fixture adds
// session and LDAP configuration helpers and one HTTP server per test.
class IssuerLookupTest : public OnlineTest {
 protected:
  // Logged by the first X509_verify_cert attempt when the intermediate is not held; LogsInOrder
  // lists start from it so that lookup lines are checked as coming after the failure.
  static constexpr const char* kPathIncomplete =
      "Path building incomplete at depth 0: unable to get local issuer certificate (20)";
  // Logged between a successful download and the second attempt; its absence shows that no retry
  // started.
  static constexpr const char* kDownloaded = "Downloaded new certificates.  Try to build and validate path again.";
  // The leaf's issuer as the lookup logs print it: upper-case attribute types, most specific
  // first. The LDIF entries spell the same name in lower case, as cn=Intermediate,o=Example.
  static constexpr const char* kIssuerDn = "CN=Intermediate,O=Example";

  // An empty configuration sets no LdapURLs, so only a URL that names its own server can reach
  // LDAP.
  SessionSpec Session(const std::string& config = "") {
    SessionSpec recipe;
    recipe.config = config;
    return recipe;
  }
  // Joins the URLs with commas in the given order, which is the order in which the name search
  // asks the servers. For example, {&empty, &full} gives "LdapURLs = <empty>,<full>\nLdapTimeout =
  // 5\n".
  std::string LdapConfig(const std::vector<const SlapdServer*>& servers) {
    std::string urls;
    for (const SlapdServer* server : servers) urls += (urls.empty() ? "" : ",") + server->Url();
    return "LdapURLs = " + urls + "\nLdapTimeout = 5\n";
  }
  // An entry cn=Intermediate,o=Example holding the intermediate in cACertificate;binary and no
  // CRL.
  std::string IntermediateEntry() { return CaEntry("Intermediate", &intermediate_, nullptr); }

  // Records each request, which Asked and Requests() count to prove whether a later validation
  // reached the server.
  HttpTestServer http_;
};

TEST_F(IssuerLookupTest, IntermediateFromAiaOverHttpIsCachedAndNotFetchedAgain) {
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const std::string url = http_.BaseUrl() + "/file/intermediate.cer";
  const TestCert leaf = Leaf({url}, {});
  AddAnchor(root_);
  Start(Session());
  // The result is 1 even though the log later reports that validation was skipped; building the
  // path is enough for this configuration.
  ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
  // The first attempt lists only the leaf. The second lists the full chain, depth 0 to 2, with
  // only the root trusted.
  EXPECT_TRUE(LogsInOrder({"Calling X509_verify_cert...", "  0 " + Subject(leaf) + " (unverified)", kPathIncomplete,
                           "LookupCert: Found AIA extension with 1 entries, checking for CA Issuers",
                           "LookupCert: Found CA Issuer: " + url, "  Received Cert: " + Subject(intermediate_),
                           "Obtained 1 new certificate(s)", kDownloaded, "Calling X509_verify_cert...",
                           "  0 " + Subject(leaf) + " (unverified)", "  1 " + Subject(intermediate_) + " (unverified)",
                           "  2 " + Subject(root_) + " (trusted)", "Certificate path built",
                           "Skipping certificate path validation (based on configuration settings)"}));
  // Exactly one retry follows the download.
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 2u);
  EXPECT_EQ(Asked(http_, "/file/intermediate.cer"), 1u);

  // The download is in the certificate cache, as PEM, under its values-only
  // subject and fingerprint prefix; the CRL cache got nothing.
  const std::string name = CacheName(intermediate_);
  // rfind at position 0 is a prefix test. The name starts with the subject's values, most specific
  // first, then eight hex digits of the fingerprint and ".cer".
  EXPECT_EQ(name.rfind("Intermediate_Example_", 0), 0u) << name;
  // ASSERT, not EXPECT, because the next line reads this file.
  ASSERT_EQ(Files(CertCacheDir()), std::vector<std::string>{name});
  EXPECT_EQ(ReadText(CertCacheDir() + "/" + name), intermediate_.ToPem());
  EXPECT_TRUE(Files(CrlCacheDir()).empty());

  // The next validation of the same engine reads it from the cache.
  log_.Clear();
  // The same engine needs no second attempt, because the loaded cache supplies the intermediate
  // before the first one.
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Certificate file cache loaded with 1 certificates")) << log_.Dump();
  EXPECT_TRUE(LogsNone("LookupCert:"));
  // So does a new engine over the same settings folder.
  Restart(Session());
  // After Restart, which clears the memoized caches, only the file on disk can supply the
  // intermediate.
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 1u) << log_.Dump();
  EXPECT_TRUE(LogsNone("LookupCert:"));
  // The count is still 1 after both later validations, and the server saw one request in total.
  EXPECT_EQ(Asked(http_, "/file/intermediate.cer"), 1u);
  EXPECT_EQ(http_.Requests().size(), 1u);
}

TEST_F(IssuerLookupTest, PemBodyIsAcceptedLikeDer) {
  http_.Put("intermediate.pem", intermediate_.ToPem());
  const std::string url = http_.BaseUrl() + "/file/intermediate.pem";
  AddAnchor(root_);
  Start(Session());
  // The PEM body is converted to DER before parsing; the cache name below is the same one the DER
  // download produces.
  EXPECT_EQ(Verify(Leaf({url}, {})), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"LookupCert: Found CA Issuer: " + url,
                           "HTTP: Data is in PEM format, converting to ASN.1 format",
                           "  Received Cert: " + Subject(intermediate_), "Obtained 1 new certificate(s)", kDownloaded,
                           "Certificate path built"}));
  EXPECT_EQ(Files(CertCacheDir()), std::vector<std::string>{CacheName(intermediate_)});
}

TEST_F(IssuerLookupTest, IntermediateFromAiaOverLdapUrl) {
  SlapdServer ldap(IntermediateEntry());
  // The URL names its own host and port; the attribute after "?" selects the value to read.
  const std::string url = ldap.Url() + "/cn=Intermediate,o=Example?cACertificate;binary";
  AddAnchor(root_);
  Start(Session());  // no LdapURLs: the URL names its server itself
  EXPECT_EQ(Verify(Leaf({url}, {})), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kPathIncomplete, "LookupCert: Found CA Issuer: " + url,
                           "LDAP: Attempt to download objects from '127.0.0.1' port " + std::to_string(ldap.port()),
                           "  Received Cert: " + Subject(intermediate_), "Obtained 1 new certificate(s)", kDownloaded,
                           "Certificate path built"}));
  EXPECT_EQ(Files(CertCacheDir()), std::vector<std::string>{CacheName(intermediate_)});
}

// The leaf's only caIssuers entry is a directory name, not a URI, so it is searched on the
// configured LdapURLs servers.
TEST_F(IssuerLookupTest, DirectoryNameInAiaIsSearchedOnTheConfiguredServers) {
  SlapdServer ldap(IntermediateEntry());
  pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=host.example");
  recipe.extraExtensions = {AiaDirectoryName("/O=Example/CN=Intermediate")};
  const TestCert leaf = builder_.Issue(intermediate_, recipe);
  AddAnchor(root_);
  Start(Session(LdapConfig({&ldap})));
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kPathIncomplete, "LookupCert: Found AIA extension with 1 entries, checking for CA Issuers",
                           std::string("LookupCert: DN in AIA: ") + kIssuerDn,
                           "LookupCert: Query for DN with LDAP server '" + ldap.Url() + "'",
                           "  Received Cert: " + Subject(intermediate_), "Obtained 1 new certificate(s)", kDownloaded,
                           "Certificate path built"}));
  // The AIA found it: no search by the issuer's name follows.
  EXPECT_TRUE(LogsNone("LookupCert: Send query to"));
}

TEST_F(IssuerLookupTest, DirectoryNameInAiaWithoutLdapServersObtainsNothing) {
  pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=host.example");
  recipe.extraExtensions = {AiaDirectoryName("/O=Example/CN=Intermediate")};
  const TestCert leaf = builder_.Issue(intermediate_, recipe);
  AddAnchor(root_);
  Start(Session());
  // 5 is the failure result: with no LdapURLs the DN cannot be queried, and no second attempt or
  // cache file follows.
  EXPECT_EQ(Verify(leaf), 5u);
  EXPECT_TRUE(LogsInOrder({kPathIncomplete, std::string("LookupCert: DN in AIA: ") + kIssuerDn,
                           "LookupCert: Cannot query for cert.  No ldap servers configured."}));
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 1u);
  EXPECT_TRUE(LogsNone("Downloaded new"));
  EXPECT_TRUE(Files(CertCacheDir()).empty());
}

// The AIA location fails; the issuer's name is then asked of every
// configured server in turn until one has it.
TEST_F(IssuerLookupTest, IssuerNameIsSearchedOnLdapServersInOrderWhenAiaYieldsNothing) {
  // This server answers but holds only an unrelated entry, so the name query finds nothing there
  // and the next server is asked.
  SlapdServer empty("dn: cn=Somebody Else,o=Example\nobjectClass: organizationalRole\ncn: Somebody Else\n\n");
  SlapdServer full(IntermediateEntry());
  const std::string url = http_.BaseUrl() + "/status/404";
  const TestCert leaf = Leaf({url}, {});
  AddAnchor(root_);
  Start(Session(LdapConfig({&empty, &full})));
  // The 404 from the AIA location does not end the lookup; the name search follows it.
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kPathIncomplete, "LookupCert: Found CA Issuer: " + url, "HTTP: Request status code: 404.",
                           "LookupCert: Send query to '" + empty.Url() + "' for '" + kIssuerDn + "'",
                           "LookupCert: Send query to '" + full.Url() + "' for '" + kIssuerDn + "'",
                           "  Received Cert: " + Subject(intermediate_), "Obtained 1 new certificate(s)", kDownloaded,
                           "Certificate path built"}));
  EXPECT_EQ(Files(CertCacheDir()), std::vector<std::string>{CacheName(intermediate_)});
}

TEST_F(IssuerLookupTest, IssuerNameSearchStopsAtTheFirstServerThatHasIt) {
  SlapdServer first(IntermediateEntry());
  SlapdServer second(IntermediateEntry());
  AddAnchor(root_);
  Start(Session(LdapConfig({&first, &second})));
  // Leaf({}, {}) has no AIA, so the name search starts straight away.
  EXPECT_EQ(Verify(Leaf({}, {})), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({kPathIncomplete, "LookupCert: Send query to '" + first.Url() + "' for '" + kIssuerDn + "'",
                           "Obtained 1 new certificate(s)", kDownloaded, "Certificate path built"}));
  EXPECT_TRUE(LogsNone("LookupCert: Found AIA extension"));
  // The second server also holds the intermediate but is never asked.
  EXPECT_TRUE(LogsNone("LookupCert: Send query to '" + second.Url() + "'"));
}

TEST_F(IssuerLookupTest, IssuerFoundThroughAiaIsNotSearchedByName) {
  SlapdServer ldap(IntermediateEntry());
  http_.Put("intermediate.cer", intermediate_.ToDer());
  AddAnchor(root_);
  Start(Session(LdapConfig({&ldap})));
  EXPECT_EQ(Verify(Leaf({http_.BaseUrl() + "/file/intermediate.cer"}, {})), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"Obtained 1 new certificate(s)", kDownloaded, "Certificate path built"}));
  EXPECT_TRUE(LogsNone("LookupCert: Send query to"));
  // LdapURLs is configured, yet the HTTP success means no LDAP activity is logged at all.
  EXPECT_TRUE(LogsNone("LDAP:"));
}

// A six-character URI is no location; an OCSP entry is not for issuers.
TEST_F(IssuerLookupTest, ShortUriIsSkippedAndOcspEntryIgnored) {
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const std::string url = http_.BaseUrl() + "/file/intermediate.cer";
  pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=host.example");
  // "ldap:/" is six characters long. Two caIssuers entries plus the OCSP entry make the three
  // entries logged below.
  recipe.caIssuersUrls = {"ldap:/", url};
  recipe.ocspUrls = {http_.BaseUrl() + "/file/ocsp"};
  const TestCert leaf = builder_.Issue(intermediate_, recipe);
  AddAnchor(root_);
  Start(Session());
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"LookupCert: Found AIA extension with 3 entries, checking for CA Issuers",
                           "LookupCert: Skipping AIA entry, not a URI or DN", "LookupCert: Found CA Issuer: " + url,
                           "Obtained 1 new certificate(s)", kDownloaded}));
  // The valid URL is tried once, and the OCSP location is never fetched.
  EXPECT_EQ(log_.Count("LookupCert: Found CA Issuer: " + url), 1u);
  EXPECT_EQ(Asked(http_, "/file/ocsp"), 0u);
}

TEST_F(IssuerLookupTest, DisabledCacheUsesTheDownloadButKeepsNoFile) {
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const TestCert leaf = Leaf({http_.BaseUrl() + "/file/intermediate.cer"}, {});
  AddAnchor(root_);
  // DisableCache = 1 keeps the downloaded certificate in use for this validation only.
  Start(Session("DisableCache = 1\n"));
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"Obtained 1 new certificate(s)", kDownloaded, "Certificate path built"}));
  EXPECT_TRUE(Files(CertCacheDir()).empty());
  // Without a cache the next validation downloads again.
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  // One GET per validation, because nothing persists between them.
  EXPECT_EQ(Asked(http_, "/file/intermediate.cer"), 2u);
  EXPECT_TRUE(Files(CertCacheDir()).empty());
}

// A certificate that names no issuer gives nothing to look for.
TEST_F(IssuerLookupTest, EmptyIssuerNameIsNotLookedUp) {
  SlapdServer ldap(IntermediateEntry());
  pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=host.example");
  // The AIA URL stays set, yet the empty issuer name ends the lookup before either the AIA or the
  // name search runs, so no request reaches the server.
  recipe.issuerName = pki_test::Name("");
  recipe.caIssuersUrls = {http_.BaseUrl() + "/file/intermediate.cer"};
  const TestCert leaf = builder_.Issue(intermediate_, recipe);
  AddAnchor(root_);
  Start(Session(LdapConfig({&ldap})));
  EXPECT_EQ(Verify(leaf), 5u);
  EXPECT_TRUE(LogsInOrder({"Calling X509_verify_cert...", "LookupCert: empty issuer name"})) << log_.Dump();
  EXPECT_TRUE(LogsNone("LookupCert: Found"));
  EXPECT_TRUE(LogsNone("LookupCert: Send query"));
  EXPECT_TRUE(http_.Requests().empty());
}

// One answer holding the same certificate twice adds it once.
TEST_F(IssuerLookupTest, CertificateReturnedTwiceIsAddedOnce) {
  // The same DER appears under both cACertificate and userCertificate, so the query returns two
  // objects.
  SlapdServer ldap("dn: cn=Intermediate,o=Example\nobjectClass: organizationalRole\nobjectClass: pkiCA\n"
                   "objectClass: pkiUser\ncn: Intermediate\ncACertificate;binary:: " +
                   Base64(Text(intermediate_.ToDer())) + "\nuserCertificate;binary:: " +
                   Base64(Text(intermediate_.ToDer())) + "\n\n");
  AddAnchor(root_);
  Start(Session(LdapConfig({&ldap})));
  EXPECT_EQ(Verify(Leaf({}, {})), 1u) << log_.Dump();
  // Both copies are logged as received, but only one counts as obtained.
  EXPECT_TRUE(LogsInOrder({"LDAP: Received 2 objects from query", "  Received Cert: " + Subject(intermediate_),
                           "  Received Cert: " + Subject(intermediate_), "Obtained 1 new certificate(s)", kDownloaded,
                           "Certificate path built"}));
  // A single cache file results from the duplicate.
  EXPECT_EQ(Files(CertCacheDir()), std::vector<std::string>{CacheName(intermediate_)});
}

// A server that hands out a certificate the engine already holds, and that
// is no issuer of the certificate that named it, adds nothing: the download
// is dropped and no further attempt starts.
TEST_F(IssuerLookupTest, DownloadOfAHeldCertificateStartsNoFurtherAttempt) {
  // A CA signed by the root and not by the intermediate, so its key cannot verify the leaf.
  const TestCert other = builder_.Issue(root_, pki_test::CertSpec::Ca("/O=Example/CN=Other"));
  http_.Put("other.cer", other.ToDer());
  const TestCert leaf = Leaf({http_.BaseUrl() + "/file/other.cer"}, {});
  AddAnchor(root_);
  Start(Session());
  // The second argument gives `other` to the validation, so the download repeats a certificate
  // already present.
  EXPECT_EQ(Verify(leaf, {other}), 5u);
  // The download is dropped because its key does not verify the leaf that named it; there is no
  // retry and no cache file.
  EXPECT_TRUE(LogsInOrder({kPathIncomplete, "  Received Cert: " + Subject(other),
                           "Dropping downloaded certificate, its key does not verify the certificate that named it: " +
                               Subject(other)}));
  EXPECT_EQ(log_.Count("Calling X509_verify_cert..."), 1u);
  EXPECT_TRUE(LogsNone("Downloaded new"));
  EXPECT_TRUE(Files(CertCacheDir()).empty());
}

}  // namespace
}  // namespace pki::test
