// Look-alike issuers: certificates that copy an issuing CA's name and key
// identifier (or carry none) with a key of their own, served through the
// leaf's caIssuers URL, planted in the certificate cache or sent with the
// server's certificates. None may be cached, none may hide the genuine CA
// from a later validation in this engine or another one over the same
// settings folder, and the genuine CA fetched the same way is still cached
// and used again.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responses.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

// The switches under which a validation reaches path building.
struct Mode {
  uint32_t useCrls;
  uint32_t useOcsp;
  bool cacheDisabled;
};

std::string Describe(const Mode& mode) {
  return std::string("CRLs=") + (mode.useCrls ? "on" : "off") + " OCSP=" + (mode.useOcsp ? "on" : "off") +
         (mode.cacheDisabled ? " DisableCache" : " cache on");
}

std::vector<Mode> AllModes() {
  std::vector<Mode> modes;
  for (uint32_t crls : {0u, 1u}) {
    for (uint32_t ocsp : {0u, 1u}) {
      for (bool disabled : {false, true}) modes.push_back({crls, ocsp, disabled});
    }
  }
  return modes;
}

// The subjectKeyIdentifier of `cert` in the configuration syntax (AB:CD:..).
std::string KeyIdText(const TestCert& cert) {
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert.x509());
  std::string text;
  static const char* const kHex = "0123456789ABCDEF";
  for (int i = 0; id != nullptr && i < ASN1_STRING_length(id); ++i) {
    const unsigned char byte = ASN1_STRING_get0_data(id)[i];
    if (!text.empty()) text += ':';
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

class IssuerDownloadAttackTest : public EngineTest {
 protected:
  void SetUp() override {
    const std::string subject = "/O=Example/CN=Attack Issuing CA";
    root_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Attack Root"));
    CertSpec issuerSpec = CertSpec::Ca(subject);
    issuerSpec.crlDistributionPoints = {Point("root.crl")};
    issuerSpec.ocspUrls = {issuerOcsp_.BaseUrl() + "/ocsp"};
    issuer_ = builder_.Issue(root_, issuerSpec);
    CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=attack.example");
    leafSpec.caIssuersUrls = {http_.BaseUrl() + "/file/issuer.cer"};
    leafSpec.crlDistributionPoints = {Point("issuer.crl")};
    leafSpec.ocspUrls = {leafOcsp_.BaseUrl() + "/ocsp"};
    leaf_ = builder_.Issue(issuer_, leafSpec);

    // The look-alikes, signed by a root of the genuine root's name.
    const TestCert forgedRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Attack Root"));
    CertSpec sameKeyId = CertSpec::Ca(subject);
    sameKeyId.keyIdentifiers = false;
    sameKeyId.extraExtensions = {{"subjectKeyIdentifier", KeyIdText(issuer_)}};
    sameKeyId.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
    fake_ = builder_.Issue(forgedRoot, sameKeyId);
    CertSpec noKeyId = CertSpec::Ca(subject);
    noKeyId.keyIdentifiers = false;
    noKeyId.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
    fakeNoKeyId_ = builder_.Issue(forgedRoot, noKeyId);
    CertSpec expired = sameKeyId;
    expired.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
    expired.notBefore = pki_test::Now() - 30 * pki_test::kDay;
    expired.notAfter = pki_test::Now() - pki_test::kDay;
    fakeExpired_ = builder_.Issue(forgedRoot, expired);
    ASSERT_FALSE(KeyIdText(issuer_).empty());
    ASSERT_EQ(KeyIdText(fake_), KeyIdText(issuer_));

    http_.Put("root.crl", builder_.IssueCrl(root_, {}).ToDer());
    http_.Put("issuer.crl", builder_.IssueCrl(issuer_, {}).ToDer());
    leafOcsp_.Put("ocsp-response", MakeOcspResponse(leaf_, issuer_, issuer_));
    issuerOcsp_.Put("ocsp-response", MakeOcspResponse(issuer_, root_, root_));
  }

  pki_test::DistPoint Point(const std::string& file) {
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri(http_.BaseUrl() + "/file/" + file)};
    return point;
  }

  SessionSpec Recipe(const Mode& mode) const {
    SessionSpec recipe;
    recipe.useCrls = mode.useCrls;
    recipe.useOcsp = mode.useOcsp;
    if (mode.cacheDisabled) recipe.config = "DisableCache = 1\n";
    return recipe;
  }

  // A fresh engine over empty caches (but `planted`), the server handing
  // out `served` for the leaf's issuer URL.
  void Fresh(const Mode& mode, const TestCert& served, const std::vector<TestCert>& planted = {}) {
    pki_.reset();
    std::filesystem::remove_all(settings_.File("cache"));
    FileCaches::ClearMemo();
    for (size_t i = 0; i < planted.size(); ++i) CacheCert(planted[i], "planted-" + std::to_string(i));
    Serve(served);
    AddAnchor(root_);
    Start(Recipe(mode));
    log_.Clear();
  }

  void Serve(const TestCert& served) { http_.Put("issuer.cer", served.ToDer()); }

  // The certificates in the certificate cache folder.
  std::vector<std::string> CachedFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.File("cache/certs"), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  size_t IssuerFetches() const {
    size_t count = 0;
    for (const std::string& request : http_.Requests()) count += request.rfind("GET /file/issuer.cer", 0) == 0;
    return count;
  }

  std::string Dropped(const TestCert& cert) const {
    return "Dropping downloaded certificate, its key does not verify the certificate that named it: " +
           Subject(cert);
  }

  HttpTestServer http_;
  HttpTestServer leafOcsp_;
  HttpTestServer issuerOcsp_;
  TestCert root_, issuer_, leaf_, fake_, fakeNoKeyId_, fakeExpired_;
};

// The caIssuers URL serves a look-alike: it is dropped, never cached, the
// validation fails, and the next validation (this engine, then another one
// over the same folder) passes once the genuine CA is served.
TEST_F(IssuerDownloadAttackTest, ServedLookAlikeIsDroppedAndPoisonsNothing) {
  struct Case {
    const char* what;
    const TestCert* fake;
  };
  const std::vector<Case> cases = {
      {"same name and key identifier", &fake_},
      {"same name, no key identifiers", &fakeNoKeyId_},
      {"same name and key identifier, expired", &fakeExpired_},
  };
  for (const Mode& mode : AllModes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Describe(mode) + ": " + c.what);
      Fresh(mode, *c.fake);
      EXPECT_EQ(Verify(leaf_), 5u) << log_.Dump();
      EXPECT_TRUE(log_.Has(Dropped(*c.fake))) << log_.Dump();
      EXPECT_TRUE(LogsNone("Obtained "));
      EXPECT_TRUE(CachedFiles().empty());

      // A later validation of this engine, and one of another engine over
      // the same folder, with the genuine CA served.
      Serve(issuer_);
      log_.Clear();
      EXPECT_EQ(Verify(leaf_), 1u) << log_.Dump();
      EXPECT_EQ(CachedFiles().size(), mode.cacheDisabled ? 0u : 1u);
      LogCapture otherLog;
      std::unique_ptr<CPKI> other = StartAnother(otherLog, Recipe(mode));
      EXPECT_EQ(Verify(*other, leaf_), 1u) << otherLog.Dump();
    }
  }
}

// A look-alike already in the cache folder (written by an older version)
// never stands in for the genuine CA, whether that is served or sent with
// the leaf; with the cache off the file is not even read.
TEST_F(IssuerDownloadAttackTest, PlantedLookAlikeNeverHidesTheGenuineIssuer) {
  for (const Mode& mode : AllModes()) {
    for (const TestCert* fake : {&fake_, &fakeNoKeyId_}) {
      SCOPED_TRACE(Describe(mode) + (fake == &fake_ ? ": same key identifier" : ": no key identifiers"));
      Fresh(mode, issuer_, {*fake});
      EXPECT_EQ(Verify(leaf_), 1u) << "served\n" << log_.Dump();
      Fresh(mode, fakeNoKeyId_, {*fake});
      EXPECT_EQ(Verify(leaf_, {issuer_}), 1u) << "sent with the leaf\n" << log_.Dump();
      // Alone, the look-alike is no issuer.
      Fresh(mode, *fake, {*fake});
      EXPECT_EQ(Verify(leaf_), 5u) << "look-alike only\n" << log_.Dump();
    }
  }
}

// Look-alikes among the server's certificates, before or after the genuine
// CA: the genuine one is always chosen. Without it the leaf is not valid
// and the served look-alike is not cached.
TEST_F(IssuerDownloadAttackTest, SentLookAlikesInEitherOrder) {
  struct Case {
    const char* what;
    std::vector<TestCert> extra;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"look-alike first", {fake_, issuer_}, 1},
      {"genuine first", {issuer_, fake_}, 1},
      {"look-alike without key identifiers first", {fakeNoKeyId_, issuer_}, 1},
      {"expired look-alike first", {fakeExpired_, issuer_}, 1},
      {"every look-alike, genuine last", {fakeExpired_, fakeNoKeyId_, fake_, issuer_}, 1},
      {"look-alikes only", {fake_, fakeNoKeyId_}, 5},
  };
  for (const Mode& mode : AllModes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Describe(mode) + ": " + c.what);
      Fresh(mode, fake_);
      EXPECT_EQ(Verify(leaf_, c.extra), c.expected) << log_.Dump();
      EXPECT_TRUE(CachedFiles().empty());
    }
  }
}

// The genuine CA fetched through the caIssuers URL is cached and, with the
// cache on, used by the next validation and by another engine without a
// second fetch even though the server now serves a look-alike.
TEST_F(IssuerDownloadAttackTest, GenuineDownloadIsCachedAndReused) {
  for (const Mode& mode : AllModes()) {
    SCOPED_TRACE(Describe(mode));
    Fresh(mode, issuer_);
    const size_t before = IssuerFetches();
    EXPECT_EQ(Verify(leaf_), 1u) << log_.Dump();
    EXPECT_TRUE(log_.Has("Obtained 1 new certificate(s)")) << log_.Dump();
    EXPECT_EQ(IssuerFetches(), before + 1);
    ASSERT_EQ(CachedFiles().size(), mode.cacheDisabled ? 0u : 1u);

    Serve(fake_);
    log_.Clear();
    LogCapture otherLog;
    std::unique_ptr<CPKI> other = StartAnother(otherLog, Recipe(mode));
    if (mode.cacheDisabled) {
      EXPECT_EQ(Verify(leaf_), 5u) << log_.Dump();
      EXPECT_EQ(Verify(*other, leaf_), 5u) << otherLog.Dump();
      EXPECT_TRUE(CachedFiles().empty());
    } else {
      EXPECT_EQ(Verify(leaf_), 1u) << log_.Dump();
      EXPECT_EQ(Verify(*other, leaf_), 1u) << otherLog.Dump();
      EXPECT_EQ(IssuerFetches(), before + 1);
      EXPECT_EQ(CachedFiles().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace pki::test
