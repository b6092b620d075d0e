// CRLs that claim a CA's name without that CA's signature. A distribution
// point is an unauthenticated download, so whoever answers it can hand out a
// CRL "of" any CA. Such a CRL must neither reach the CRL set nor the CRL
// cache, where it would shadow the CA's genuine CRL in every later
// validation of every process; one that sits in the cache already counts as
// missing, leaves the cache and the genuine CRL is fetched.
#include <openssl/x509v3.h>

#include "tests/online_issuers_crls/online_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::kDay;
using pki_test::Now;
using pki_test::TestCert;
using pki_test::TestCrl;

// How a CRL that names the intermediate as its issuer is signed.
enum class Signer {
  kGenuine,            // the intermediate's own key
  kOtherKey,           // another key, no authority key identifier
  kOtherKeyGenuineId,  // another key behind the intermediate's key identifier
  kRootKey,            // the trusted root's key
  kLookAlike,          // a certificate with the intermediate's name and another key, which travels along
};

constexpr const char* kNoIssuer = "no certificate of its issuer is known";
constexpr const char* kNotVerified = "its signature does not verify with a trusted certificate of its issuer";

struct Forgery {
  const char* name;
  Signer signer;
  // The genuine intermediate travels with the bait certificate.
  bool genuineIssuerAlong;
  // Why the download is refused; null: it is accepted.
  const char* refusal;
};

const Forgery kForgeries[] = {
    {"Genuine", Signer::kGenuine, true, nullptr},
    {"OtherKey", Signer::kOtherKey, true, kNotVerified},
    {"OtherKeyIssuerUnknown", Signer::kOtherKey, false, kNoIssuer},
    {"OtherKeyBehindTheGenuineKeyId", Signer::kOtherKeyGenuineId, true, kNotVerified},
    {"RootKey", Signer::kRootKey, true, kNotVerified},
    {"LookAlikeIssuer", Signer::kLookAlike, false, kNotVerified},
};

class CrlForgeryTest : public OnlineTest, public ::testing::WithParamInterface<Forgery> {
 protected:
  void SetUp() override {
    OnlineTest::SetUp();
    // The root's CRL (covering every CA below it) is at hand from the start.
    rootCrl_ = builder_.IssueCrl(root_, CrlSpec());
    CacheCrl(rootCrl_, "root");
    genuineCrl_ = builder_.IssueCrl(intermediate_, CrlSpec());
    http_.Put("intermediate.crl", genuineCrl_.ToDer());
    leaf_ = Leaf({}, {UriPoint(http_.BaseUrl() + "/file/intermediate.crl")});
    AddAnchor(root_);
  }

  static SessionSpec Crls() {
    SessionSpec recipe;
    recipe.useCrls = 1;
    return recipe;
  }

  // A CRL in the intermediate's name, signed as `signer` says and valid for
  // ten years; a look-alike signer's certificate goes to `lookAlike`.
  TestCrl Forge(Signer signer, TestCert* lookAlike) {
    CrlSpec recipe;
    recipe.nextUpdate = Now() + 3650 * kDay;
    const pki_test::Name name("/O=Example/CN=Intermediate");
    switch (signer) {
      case Signer::kGenuine:
        return builder_.IssueCrl(intermediate_, recipe);
      case Signer::kOtherKey: {
        recipe.authorityKeyId = false;
        return builder_.IssueCrl(builder_.Root(CertSpec::Ca(name)), recipe);
      }
      case Signer::kOtherKeyGenuineId: {
        CertSpec impostor = CertSpec::Ca(name);
        impostor.keyIdentifiers = false;
        impostor.extraExtensions = {{"subjectKeyIdentifier", KeyIdHex(intermediate_)}};
        return builder_.IssueCrl(builder_.Root(impostor), recipe);
      }
      case Signer::kRootKey:
        recipe.issuerName = name;
        return builder_.IssueCrl(root_, recipe);
      case Signer::kLookAlike: {
        // Claims to come from the root, but its signature is the attacker's.
        const TestCert fakeRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
        *lookAlike = builder_.Issue(fakeRoot, CertSpec::Ca(name));
        return builder_.IssueCrl(*lookAlike, recipe);
      }
    }
    return {};
  }

  static std::string KeyIdHex(const TestCert& cert) {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert.x509());
    std::string hex;
    char two[4];
    for (int i = 0; id != nullptr && i < ASN1_STRING_length(id); ++i) {
      std::snprintf(two, sizeof two, i == 0 ? "%02X" : ":%02X", ASN1_STRING_get0_data(id)[i]);
      hex += two;
    }
    return hex;
  }

  static std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Refusal(const char* reason) const {
    return "LookupCrl: Refusing crl issued by " + Subject(intermediate_) + ", " + reason;
  }
  std::string Discarded() const {
    return "Discarding cached crl issued by " + Subject(intermediate_) + ", " + kNotVerified;
  }

  HttpTestServer http_;
  TestCrl rootCrl_, genuineCrl_;
  TestCert leaf_;
};

// The bait: a certificate of another CA under the same root whose
// distribution point hands out the forgery. A first engine validates it; a
// second engine over the same settings (the next process) then validates a
// genuine certificate of the intermediate. Only the genuine CRL may ever
// be kept, and the genuine certificate always passes.
TEST_P(CrlForgeryTest, DownloadedForgeryNeverReachesTheCache) {
  const Forgery& row = GetParam();
  TestCert lookAlike;
  const TestCrl forged = Forge(row.signer, &lookAlike);
  http_.Put("bait.crl", forged.ToDer());
  const TestCert otherCa = builder_.Issue(root_, CertSpec::Ca("/O=Example/CN=Other CA"));
  CertSpec baitSpec = CertSpec::Leaf("/O=Example/CN=bait.example");
  baitSpec.crlDistributionPoints = {UriPoint(http_.BaseUrl() + "/file/bait.crl")};
  const TestCert bait = builder_.Issue(otherCa, baitSpec);
  std::vector<TestCert> along = {otherCa};
  if (row.genuineIssuerAlong) along.push_back(intermediate_);
  if (row.signer == Signer::kLookAlike) along.push_back(lookAlike);

  Start(Crls());
  EXPECT_EQ(Verify(bait, along), 5u) << log_.Dump();
  if (row.refusal != nullptr) {
    EXPECT_EQ(Asked(http_, "/file/bait.crl"), 1u);
    EXPECT_TRUE(LogsInOrder({"LookupCrl: URL in CRL DP: " + http_.BaseUrl() + "/file/bait.crl",
                             "  Received CRL: " + Subject(intermediate_), Refusal(row.refusal),
                             "Obtained 0 new crl(s)"}));
    EXPECT_EQ(Files(CrlCacheDir()), std::vector<std::string>{"root.crl"});
  } else {
    EXPECT_TRUE(log_.Has("Obtained 1 new crl(s)")) << log_.Dump();
    EXPECT_TRUE(LogsNone("LookupCrl: Refusing"));
    EXPECT_EQ(Files(CrlCacheDir()), Sorted({"root.crl", CacheName(forged)}));
  }

  Restart(Crls());
  EXPECT_EQ(Verify(leaf_, {intermediate_}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsNone("LookupCrl: Refusing"));
  EXPECT_TRUE(LogsNone("Discarding"));
  if (row.refusal != nullptr) {
    // Nothing stood in for the genuine CRL: it was fetched and kept.
    EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 1u);
    EXPECT_TRUE(LogsInOrder({"Crl file cache loaded with 1 crls", "Obtained 1 new crl(s)",
                             "Certificate path validated using CRLs"}));
    EXPECT_EQ(Files(CrlCacheDir()), Sorted({"root.crl", CacheName(genuineCrl_)}));
  } else {
    // The intermediate's own CRL, from whichever address, serves its turn.
    EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 0u);
    EXPECT_TRUE(log_.Has("Crl file cache loaded with 2 crls")) << log_.Dump();
  }
}

// The same CRLs already in the cache (left there by an earlier version, or
// put there by anyone who could write the folder). The look-alike signer's
// certificate sits in the certificate cache beside it.
TEST_P(CrlForgeryTest, CachedForgeryIsDeletedAndTheGenuineCrlFetched) {
  const Forgery& row = GetParam();
  TestCert lookAlike;
  const TestCrl forged = Forge(row.signer, &lookAlike);
  CacheCrl(forged, "planted");
  if (row.signer == Signer::kLookAlike) CacheCert(lookAlike, "look-alike");

  Start(Crls());
  EXPECT_EQ(Verify(leaf_, {intermediate_}), 1u) << log_.Dump();
  if (row.signer == Signer::kGenuine) {
    EXPECT_TRUE(LogsNone("Discarding"));
    EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 0u);
    EXPECT_EQ(Files(CrlCacheDir()), Sorted({"planted.crl", "root.crl"}));
    return;
  }
  EXPECT_TRUE(LogsInOrder({"Crl file cache loaded with 2 crls", Discarded(),
                           "GetAllCrls: A valid crl from issuer not found in memory cache, do crl lookup",
                           "Obtained 1 new crl(s)", "Certificate path validated using CRLs"}));
  EXPECT_EQ(log_.Count(Discarded()), 1u);
  EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 1u);
  EXPECT_EQ(Files(CrlCacheDir()), Sorted({"root.crl", CacheName(genuineCrl_)}));

  // The next process finds the genuine CRL and nothing else to discard.
  Restart(Crls());
  EXPECT_EQ(Verify(leaf_, {intermediate_}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsNone("Discarding"));
  EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signers, CrlForgeryTest, ::testing::ValuesIn(kForgeries),
                         [](const ::testing::TestParamInfo<Forgery>& info) { return info.param.name; });

class CachedCrlJudgementTest : public OnlineTest {
 protected:
  static SessionSpec Crls() {
    SessionSpec recipe;
    recipe.useCrls = 1;
    return recipe;
  }
  HttpTestServer http_;
};

// A forgery whose issuer is not known when the cache is read stays until the
// issuer arrives: the leaf comes alone and its issuer by AIA. The forgery is
// judged as soon as the issuer is there, within the same validation.
TEST_F(CachedCrlJudgementTest, CachedForgeryIsJudgedWhenItsIssuerIsDownloaded) {
  const TestCrl rootCrl = builder_.IssueCrl(root_, CrlSpec());
  CacheCrl(rootCrl, "root");
  const TestCert impostor = builder_.Root(CertSpec::Ca("/O=Example/CN=Intermediate"));
  CacheCrl(builder_.IssueCrl(impostor, CrlSpec()), "planted");
  const TestCrl genuine = builder_.IssueCrl(intermediate_, CrlSpec());
  http_.Put("intermediate.crl", genuine.ToDer());
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const TestCert leaf = Leaf({http_.BaseUrl() + "/file/intermediate.cer"},
                             {UriPoint(http_.BaseUrl() + "/file/intermediate.crl")});
  AddAnchor(root_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  const std::string discarded = "Discarding cached crl issued by " + Subject(intermediate_) +
                                ", its signature does not verify with a trusted certificate of its issuer";
  EXPECT_TRUE(LogsInOrder({"Crl file cache loaded with 2 crls", "  Received Cert: " + Subject(intermediate_),
                           "Obtained 1 new certificate(s)", discarded,
                           "GetAllCrls: A valid crl from issuer not found in memory cache, do crl lookup",
                           "Obtained 1 new crl(s)", "Certificate path validated using CRLs"}));
  EXPECT_EQ(log_.Count(discarded), 1u);
  std::vector<std::string> expected = {"root.crl", CacheName(genuine)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(CrlCacheDir()), expected);
}

// Only a certified certificate condemns a cached CRL: a look-alike of the
// issuer (another key, no path to an anchor) in the certificate cache does
// not get the genuine CRL deleted, neither alone nor once the genuine issuer
// has arrived.
TEST_F(CachedCrlJudgementTest, ALookAlikeIssuerDoesNotCondemnTheGenuineCrl) {
  CacheCrl(builder_.IssueCrl(root_, CrlSpec()), "root");
  const TestCrl genuine = builder_.IssueCrl(intermediate_, CrlSpec());
  CacheCrl(genuine, "intermediate");
  const TestCert fakeRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  CacheCert(builder_.Issue(fakeRoot, CertSpec::Ca("/O=Example/CN=Intermediate")), "look-alike");
  http_.Put("intermediate.cer", intermediate_.ToDer());
  const TestCert leaf = Leaf({http_.BaseUrl() + "/file/intermediate.cer"},
                             {UriPoint(http_.BaseUrl() + "/file/intermediate.crl")});
  AddAnchor(root_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Obtained 1 new certificate(s)")) << log_.Dump();
  EXPECT_TRUE(LogsNone("Discarding"));
  EXPECT_TRUE(LogsNone("GetAllCrls:"));
  EXPECT_EQ(Asked(http_, "/file/intermediate.crl"), 0u);
  EXPECT_EQ(Files(CrlCacheDir()), (std::vector<std::string>{"intermediate.crl", "root.crl"}));
}

// A cached CRL file is deleted only when it holds nothing but the refuted
// CRL: a file that also holds a good CRL stays (only the forgery is left
// out), and the genuine CRL inside it serves.
TEST_F(CachedCrlJudgementTest, FileHoldingAGoodCrlTooStays) {
  const TestCrl rootCrl = builder_.IssueCrl(root_, CrlSpec());
  const TestCert impostor = builder_.Root(CertSpec::Ca("/O=Example/CN=Intermediate"));
  const TestCrl forged = builder_.IssueCrl(impostor, CrlSpec());
  const TestCrl genuine = builder_.IssueCrl(intermediate_, CrlSpec());
  std::filesystem::create_directories(CrlCacheDir());
  pki_test::WriteFile(CrlCacheDir() + "/bundle.crl", forged.ToPem() + rootCrl.ToPem() + genuine.ToPem());
  const TestCert leaf = Leaf({}, {UriPoint(http_.BaseUrl() + "/file/intermediate.crl")});
  AddAnchor(root_);
  Start(Crls());
  EXPECT_EQ(Verify(leaf, {intermediate_}), 1u) << log_.Dump();
  EXPECT_EQ(log_.Count("Discarding cached crl issued by " + Subject(intermediate_) +
                       ", its signature does not verify with a trusted certificate of its issuer"),
            1u);
  EXPECT_TRUE(LogsNone("GetAllCrls:"));
  EXPECT_EQ(http_.Requests().size(), 0u);
  EXPECT_EQ(Files(CrlCacheDir()), std::vector<std::string>{"bundle.crl"});
}

// The signer of an indirect CRL is the CRL issuer that the distribution
// point names, fetched from the directory: its CRL is taken, while one in its
// name but signed with another key is refused, and the leaf's revocation
// stays unknown.
struct IndirectCase {
  const char* name;
  bool genuineSigner;
};

class IndirectCrlSignerTest : public OnlineTest, public ::testing::WithParamInterface<IndirectCase> {};

TEST_P(IndirectCrlSignerTest, OnlyTheNamedCrlIssuersSignatureCounts) {
  const pki_test::Name signerName("/O=Example/CN=CRL Signer");
  const TestCert signer = builder_.Issue(root_, CrlSignerSpec(signerName));
  const TestCert impostor = builder_.Root(CrlSignerSpec(signerName));
  HttpTestServer http;
  const std::string url = http.BaseUrl() + "/file/indirect.crl";
  const TestCert leaf = Leaf({}, {IndirectPoint(url, signerName)}, "indirect.example");
  const TestCrl indirect = builder_.IssueCrl(GetParam().genuineSigner ? signer : impostor, IndirectCrlSpec(url));
  http.Put("indirect.crl", indirect.ToDer());
  SlapdServer ldap(UserEntry("CRL Signer", signer));
  CacheCrl(builder_.IssueCrl(root_, CrlSpec()), "root");
  AddAnchor(root_);
  SessionSpec recipe;
  recipe.useCrls = 1;
  recipe.config = "LdapURLs = " + ldap.Url() + "\nLdapTimeout = 5\n";
  Start(recipe);

  const uint32_t result = Verify(leaf, {intermediate_});
  EXPECT_TRUE(LogsInOrder({"LookupCrl: URL in CRL DP: " + url, "  Received CRL: " + Subject(signer),
                           "Query '" + ldap.Url() + "' for cert 'CN=CRL Signer,O=Example'",
                           "Obtained 1 new certificate(s)"}));
  std::vector<std::string> crls = {"root.crl"};
  if (GetParam().genuineSigner) {
    EXPECT_EQ(result, 1u) << log_.Dump();
    EXPECT_TRUE(LogsNone("LookupCrl: Refusing"));
    crls.push_back(CacheName(indirect));
  } else {
    EXPECT_EQ(result, 5u) << log_.Dump();
    EXPECT_TRUE(LogsInOrder({"LookupCrl: Refusing crl issued by " + Subject(signer) +
                                 ", its signature does not verify with a trusted certificate of its issuer",
                             "Obtained 0 new crl(s)"}));
  }
  std::sort(crls.begin(), crls.end());
  EXPECT_EQ(Files(CrlCacheDir()), crls);
}

INSTANTIATE_TEST_SUITE_P(Signers, IndirectCrlSignerTest,
                         ::testing::Values(IndirectCase{"NamedCrlIssuer", true}, IndirectCase{"OtherKey", false}),
                         [](const ::testing::TestParamInfo<IndirectCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pki::test
