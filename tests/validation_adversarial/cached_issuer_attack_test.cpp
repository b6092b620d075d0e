// Attacks on, and valid chains through, the choice of cached certificates
// that join a validation: only the cache entries whose subject is an issuer
// name on the path (followed upwards) are handed to OpenSSL. A forgery of
// the right name must still fail and nothing cached may become an anchor;
// every genuine issuer OpenSSL would have found among all cached
// certificates must still be found, whatever the encoding of its name.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pki/stores/cv_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responses.h"
#include "pki/stores/store_manager.h"
#include "pki/validation/file_caches.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::Name;
using pki_test::TestCert;

class CachedIssuerAttackTest : public EngineTest {
 protected:
  std::string CacheFolder() { return settings_.File("cache/certs"); }
};

// A name written with every entry in one ASN.1 string type.
Name Encoded(const std::vector<std::pair<std::string, std::string>>& entries, int stringType) {
  Name name;
  for (const auto& [field, value] : entries) name.Add(field, value, false, stringType);
  return name;
}

// Chains that need cached certificates, one validation per row on a fresh
// cache: each row states what the cache holds, what the server sends and
// whether the result is valid (1) or not trusted (5).
TEST_F(CachedIssuerAttackTest, ChainsThroughTheCacheValidateAndForgeriesDoNot) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Root"));
  const TestCert i1 = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Grow One"));
  const TestCert i2 = builder_.Issue(i1, CertSpec::Ca("/O=Example/CN=Grow Two"));
  const TestCert i3 = builder_.Issue(i2, CertSpec::Ca("/O=Example/CN=Grow Three"));
  const TestCert deepLeaf = builder_.Issue(i3, CertSpec::Leaf("/O=Example/CN=deep.grow.example"));
  const TestCert forgedRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Root"));
  const TestCert forgedI1 = builder_.Issue(forgedRoot, CertSpec::Ca("/O=Example/CN=Grow One"));
  const TestCert forgedLeaf = builder_.Issue(forgedI1, CertSpec::Leaf("/O=Example/CN=deep.grow.example"));

  // The intermediate's subject as PrintableStrings; the leaf names its
  // issuer as UTF8Strings in other case and spacing. OpenSSL's canonical
  // comparison takes the two for the same name.
  CertSpec printableSpec = CertSpec::Ca(
      Encoded({{"O", "Example"}, {"CN", "Grow Printable Intermediate"}}, V_ASN1_PRINTABLESTRING));
  const TestCert printable = builder_.Issue(root, printableSpec);
  CertSpec utf8LeafSpec = CertSpec::Leaf("/O=Example/CN=printable.grow.example");
  utf8LeafSpec.issuerName = Encoded({{"O", " EXAMPLE"}, {"CN", "grow   printable  INTERMEDIATE "}}, MBSTRING_UTF8);
  const TestCert utf8Leaf = builder_.Issue(printable, utf8LeafSpec);
  // And the other way round: a UTF8String subject, a PrintableString issuer.
  CertSpec utf8Spec = CertSpec::Ca(Encoded({{"O", "Example"}, {"CN", "Grow Utf8 Intermediate"}}, MBSTRING_UTF8));
  const TestCert utf8 = builder_.Issue(root, utf8Spec);
  CertSpec printableLeafSpec = CertSpec::Leaf("/O=Example/CN=utf8.grow.example");
  printableLeafSpec.issuerName =
      Encoded({{"O", "example"}, {"CN", "  GROW UTF8   intermediate"}}, V_ASN1_PRINTABLESTRING);
  const TestCert printableLeaf = builder_.Issue(utf8, printableLeafSpec);

  // Cross-certificates: the same subject and key, once self-signed (not an
  // anchor) and once issued by the anchored root.
  CertSpec crossSpec = CertSpec::Ca("/O=Example/CN=Grow Cross");
  crossSpec.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
  const TestCert crossSelf = builder_.Root(crossSpec);
  const TestCert crossByRoot = builder_.Issue(root, crossSpec);
  const TestCert crossLeaf = builder_.Issue(crossSelf, CertSpec::Leaf("/O=Example/CN=cross.grow.example"));
  // The same subject under another key, issued by the anchored root: names
  // agree, the signature does not.
  const TestCert crossOtherKey = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Grow Cross"));

  struct Case {
    const char* what;
    std::vector<std::pair<TestCert, std::string>> cached;
    const TestCert* leaf;
    std::vector<TestCert> extra;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"depth 4, every intermediate cached", {{i1, "a"}, {i2, "b"}, {i3, "c"}}, &deepLeaf, {}, 1},
      {"depth 4, the lowest sent, the rest cached", {{i1, "a"}, {i2, "b"}}, &deepLeaf, {i3}, 1},
      {"depth 4, the top one sent, the others cached", {{i2, "b"}, {i3, "c"}}, &deepLeaf, {i1}, 1},
      {"depth 4, the middle one missing", {{i1, "a"}, {i3, "c"}}, &deepLeaf, {}, 5},
      {"depth 4, the genuine chain cached under a forged top", {{forgedI1, "a"}, {i2, "b"}, {i3, "c"}}, &deepLeaf,
       {}, 5},
      {"forged intermediate of the right name cached, no genuine one", {{forgedI1, "forged"}}, &forgedLeaf, {}, 5},
      {"forged intermediate and forged root cached", {{forgedI1, "forged"}, {forgedRoot, "root"}}, &forgedLeaf, {},
       5},
      {"the genuine root itself only cached, not trusted", {{i1, "a"}, {root, "root"}}, &deepLeaf, {i2, i3}, 1},
      {"PrintableString subject, UTF8String issuer in other case and spacing", {{printable, "p"}}, &utf8Leaf, {},
       1},
      {"UTF8String subject, PrintableString issuer in other case and spacing", {{utf8, "u"}}, &printableLeaf, {}, 1},
      {"cross-certificate: the one issued by the anchor, then the self-signed one",
       {{crossByRoot, "a-cross"}, {crossSelf, "b-self"}}, &crossLeaf, {}, 1},
      {"cross-certificate: only the self-signed one", {{crossSelf, "self"}}, &crossLeaf, {}, 5},
      {"cross-certificate: a same-name certificate under another key beside the self-signed one",
       {{crossSelf, "self"}, {crossOtherKey, "other"}}, &crossLeaf, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pki_.reset();
    std::filesystem::remove_all(settings_.File("cache"));
    FileCaches::ClearMemo();
    for (const auto& [cert, name] : c.cached) CacheCert(cert, name);
    AddAnchor(root);
    Start();
    log_.Clear();
    EXPECT_EQ(Verify(*c.leaf, c.extra), c.expected) << log_.Dump();
    // Asked again, from what the first validation kept, the answer stands.
    EXPECT_EQ(Verify(*c.leaf, c.extra), c.expected) << log_.Dump();
  }
}

// Cross-certificates in the other file order: the self-signed certificate
// of the issuer's name comes first in the cache, the one issued by the
// anchored root second. Both verify the leaf's signature; only the second
// leads to an anchor.
TEST_F(CachedIssuerAttackTest, CrossCertificateIsFoundWhateverTheCacheOrder) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Root"));
  CertSpec crossSpec = CertSpec::Ca("/O=Example/CN=Grow Cross");
  crossSpec.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
  const TestCert crossSelf = builder_.Root(crossSpec);
  const TestCert crossByRoot = builder_.Issue(root, crossSpec);
  const TestCert crossLeaf = builder_.Issue(crossSelf, CertSpec::Leaf("/O=Example/CN=cross.grow.example"));
  CacheCert(crossSelf, "a-self");
  CacheCert(crossByRoot, "b-cross");
  AddAnchor(root);
  Start();
  EXPECT_EQ(Verify(crossLeaf), 1u) << log_.Dump();
  EXPECT_EQ(Verify(crossLeaf, {crossByRoot}), 1u) << log_.Dump();
}

// A self-signed certificate in the cache is never an anchor, however well
// it matches the chain, and however often the chain was validated while
// the anchor still was in the own trust file.
TEST_F(CachedIssuerAttackTest, CachedRootIsNeverAnAnchor) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Lone Root"));
  const TestCert other = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Other Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Grow Lone Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=lone.grow.example"));
  CacheCert(root, "root");
  CacheCert(intermediate, "intermediate");
  AddAnchor(other);
  Start();
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  EXPECT_EQ(Verify(leaf, {intermediate}), 5u) << log_.Dump();
  EXPECT_EQ(Verify(leaf, {intermediate, root}), 5u) << log_.Dump();
}

// The own trust file loses one anchor of two, or gets an impostor of the
// same name in its place, between validations: the kept anchor list must
// not outlive the file it was read from.
TEST_F(CachedIssuerAttackTest, OwnTrustFileLosingAnAnchorIsSeen) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Trust Root"));
  const TestCert other = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Trust Other"));
  const TestCert impostor = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Trust Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Grow Trust Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=trust.grow.example"));
  CacheCert(intermediate, "intermediate");
  Prepare();
  auto* own = dynamic_cast<stores::CVProvider*>(GetStoreManager()->GetCVProvider());
  ASSERT_NE(own, nullptr);
  const std::string path = own->TrustPath();
  ASSERT_FALSE(path.empty());
  AddAnchor(other);
  const pki_test::Der otherOnly = pki_test::ReadFile(path);
  AddAnchor(impostor);
  const pki_test::Der withImpostor = pki_test::ReadFile(path);
  std::filesystem::remove(path);
  AddAnchor(other);
  AddAnchor(root);
  const pki_test::Der both = pki_test::ReadFile(path);
  auto replace = [&](const pki_test::Der& content) {
    pki_test::WriteFile(path + ".new", content);
    std::filesystem::rename(path + ".new", path);
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); };
  struct Step {
    const char* what;
    std::function<void()> change;
    uint32_t expected;
  };
  const std::vector<Step> steps = {
      {"both anchors", settle, 1},
      {"both anchors, kept", [] {}, 1},
      {"the genuine root removed, the other kept", [&] { replace(otherOnly); }, 5},
      {"both back", [&] { replace(both); }, 1},
      {"settled again", settle, 1},
      {"an impostor of the root's name in its place", [&] { replace(withImpostor); }, 5},
      {"both back once more", [&] { replace(both); }, 1},
  };
  Start();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    log_.Clear();
    EXPECT_EQ(Verify(leaf), step.expected) << log_.Dump();
  }
}

// The cache folder itself a symbolic link, repointed between validations
// to a folder holding a forged intermediate of the genuine one's name.
TEST_F(CachedIssuerAttackTest, RepointedCacheFolderLinkIsSeen) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Link Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Grow Link Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=link.grow.example"));
  const TestCert forgedRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Link Root"));
  const TestCert forgedIntermediate =
      builder_.Issue(forgedRoot, CertSpec::Ca("/O=Example/CN=Grow Link Intermediate"));
  pki_test::TempDir outside;
  std::filesystem::create_directories(outside.File("genuine"));
  std::filesystem::create_directories(outside.File("forged"));
  intermediate.WritePem(outside.File("genuine/intermediate.cer"));
  forgedIntermediate.WritePem(outside.File("forged/intermediate.cer"));
  std::filesystem::create_directories(settings_.File("cache"));
  std::filesystem::create_directory_symlink(outside.File("genuine"), CacheFolder());
  AddAnchor(root);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Start();
  ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
  ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
  std::filesystem::create_directory_symlink(outside.File("forged"), CacheFolder() + ".new");
  std::filesystem::rename(CacheFolder() + ".new", CacheFolder());
  log_.Clear();
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  // And back: the genuine folder is found again.
  std::filesystem::create_directory_symlink(outside.File("genuine"), CacheFolder() + ".new");
  std::filesystem::rename(CacheFolder() + ".new", CacheFolder());
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
}

// An indirect CRL whose signer is only in the cache: the signer joins the
// check, so revocation checking completes; a forged signer of the same name
// does not make it complete, and a signer revoked by the root is refused.
TEST_F(CachedIssuerAttackTest, CachedCrlSignerIsFoundForCrlChecking) {
  const TestCert root = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Grow Crl Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Grow Crl Intermediate"));
  const Name signerName("/C=US/O=Example/CN=Grow Crl Signer");
  CertSpec signerSpec = CertSpec::Leaf(signerName);
  signerSpec.keyUsage = KU_CRL_SIGN | KU_DIGITAL_SIGNATURE;
  signerSpec.extKeyUsage = {};
  const TestCert signer = builder_.Issue(root, signerSpec);
  const TestCert forgedRoot = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Grow Crl Root"));
  const TestCert forgedSigner = builder_.Issue(forgedRoot, signerSpec);
  const std::string url = "http://127.0.0.1:9/grow-indirect.crl";
  CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=crl.grow.example");
  pki_test::DistPoint point;
  point.fullName = {pki_test::GeneralName::Uri(url)};
  point.crlIssuer = {pki_test::GeneralName::Directory(signerName)};
  leafSpec.crlDistributionPoints = {point};
  const TestCert leaf = builder_.Issue(intermediate, leafSpec);
  auto indirectCrl = [&](const TestCert& by) {
    pki_test::CrlSpec recipe;
    pki_test::IdpSpec idp;
    idp.fullName = {pki_test::GeneralName::Uri(url)};
    idp.indirectCrl = true;
    recipe.issuingDistributionPoint = idp;
    return builder_.IssueCrl(by, recipe);
  };
  // The same signer's name under a CA of its own that the root issued: two
  // cached certificates up from the CRL to the anchor.
  const TestCert signingCa = builder_.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Grow Crl Signing CA"));
  const TestCert deepSigner = builder_.Issue(signingCa, signerSpec);
  const pki_test::TestCrl signingCaCrl = builder_.IssueCrl(signingCa, pki_test::CrlSpec());
  const pki_test::TestCrl rootCrl = builder_.IssueCrl(root, pki_test::CrlSpec());
  pki_test::CrlSpec revokingSpec;
  revokingSpec.revoked = {{signer.SerialHex()}};
  const pki_test::TestCrl signerRevoked = builder_.IssueCrl(root, revokingSpec);
  struct Case {
    const char* what;
    std::vector<std::pair<TestCert, std::string>> cached;
    pki_test::TestCrl crl;
    uint32_t expected;
    const pki_test::TestCrl* rootCrl;
    std::vector<pki_test::TestCrl> moreCrls;
  };
  const std::vector<Case> cases = {
      {"the signer cached", {{signer, "signer"}}, indirectCrl(signer), 1, nullptr, {}},
      {"the signer cached among unrelated certificates",
       {{builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Grow Crl Unrelated")), "a"}, {signer, "signer"}},
       indirectCrl(signer), 1, nullptr, {}},
      {"the signer cached, revoked by the root", {{signer, "signer"}}, indirectCrl(signer), 5, &signerRevoked, {}},
      {"the signer nowhere", {}, indirectCrl(signer), 5, nullptr, {}},
      {"the signer and its CA cached", {{deepSigner, "signer"}, {signingCa, "signing-ca"}}, indirectCrl(deepSigner),
       1, nullptr, {signingCaCrl}},
      {"the signer cached, its CA nowhere", {{deepSigner, "signer"}}, indirectCrl(deepSigner), 5, nullptr,
       {signingCaCrl}},
      {"a forged signer of the same name cached, its CRL cached",
       {{forgedSigner, "signer"}},
       indirectCrl(forgedSigner),
       5,
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pki_.reset();
    std::filesystem::remove_all(settings_.File("cache"));
    FileCaches::ClearMemo();
    for (const auto& [cert, name] : c.cached) CacheCert(cert, name);
    CacheCrl(c.rootCrl != nullptr ? *c.rootCrl : rootCrl, "root");
    CacheCrl(c.crl, "indirect");
    for (size_t i = 0; i < c.moreCrls.size(); ++i) CacheCrl(c.moreCrls[i], "more" + std::to_string(i));
    AddAnchor(root);
    SessionSpec recipe;
    recipe.useCrls = 1;
    Start(recipe);
    log_.Clear();
    EXPECT_EQ(Verify(leaf, {intermediate}), c.expected) << log_.Dump();
  }
}

// An OCSP answer that leaves out its signer's certificate, signed by a
// delegated responder: OpenSSL looks for the signer among the untrusted
// certificates of the check, the cached ones included.
class CachedOcspDelegateTest : public CachedIssuerAttackTest {
 protected:
  using Cached = std::vector<std::pair<TestCert, std::string>>;
  void SetUp() override {
    root_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Ocsp Root"));
    leaf_ = builder_.Issue(root_, CertSpec::Leaf("/O=Example/CN=ocsp.grow.example"));
    CertSpec delegateSpec = CertSpec::Leaf("/O=Example/CN=Grow Ocsp Delegate");
    delegateSpec.keyUsage = KU_DIGITAL_SIGNATURE;
    delegateSpec.extKeyUsage = {NID_OCSP_sign};
    delegate_ = builder_.Issue(root_, delegateSpec);
    forgedDelegate_ = builder_.Issue(builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Ocsp Root")), delegateSpec);
  }
  // A fresh engine over a cache holding `cached`, asking the server, which
  // answers "good" for the leaf signed by `signer`.
  uint32_t VerifyWithAnswer(const Cached& cached, const TestCert& signer, bool includeSigner) {
    pki_.reset();
    std::filesystem::remove_all(settings_.File("cache"));
    FileCaches::ClearMemo();
    for (const auto& [cert, name] : cached) CacheCert(cert, name);
    OcspAnswerSpec answer;
    answer.includeSigner = includeSigner;
    server_.Put("ocsp-response", MakeOcspResponse(leaf_, root_, signer, answer));
    AddAnchor(root_);
    SessionSpec recipe;
    recipe.useOcsp = 1;
    recipe.config = "OCSPResponders = 1;" + server_.BaseUrl() + "/ocsp\n";
    Start(recipe);
    log_.Clear();
    return Verify(leaf_);
  }

  HttpTestServer server_;
  TestCert root_, leaf_, delegate_, forgedDelegate_;
};

TEST_F(CachedOcspDelegateTest, AnswersWithoutTheirSignerNeedTheGenuineDelegate) {
  struct Case {
    const char* what;
    Cached cached;
    const TestCert* signer;
    bool includeSigner;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"the delegate travels in the answer", {}, &delegate_, true, 1},
      {"the delegate nowhere", {}, &delegate_, false, 5},
      {"a forged delegate of the same name cached", {{forgedDelegate_, "delegate"}}, &forgedDelegate_, false, 5},
      {"the genuine delegate cached, the forged one signed", {{delegate_, "delegate"}}, &forgedDelegate_, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(VerifyWithAnswer(c.cached, *c.signer, c.includeSigner), c.expected) << log_.Dump();
  }
}

TEST_F(CachedOcspDelegateTest, DelegateOnlyInTheCacheVerifiesTheAnswer) {
  EXPECT_EQ(VerifyWithAnswer({{delegate_, "delegate"}}, delegate_, false), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("OCSP: OCSP basic response verified and signer authorized")) << log_.Dump();
}

// A downloaded issuer whose own issuer is only cached: what the download
// brings names further cached issuers, and they join the check too.
TEST_F(CachedIssuerAttackTest, DownloadedIssuerReachesItsCachedIssuer) {
  HttpTestServer http;
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Fetch Root"));
  const TestCert upper = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Grow Fetch Upper"));
  const TestCert lower = builder_.Issue(upper, CertSpec::Ca("/O=Example/CN=Grow Fetch Lower"));
  const TestCert forgedRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Fetch Root"));
  const TestCert forgedUpper = builder_.Issue(forgedRoot, CertSpec::Ca("/O=Example/CN=Grow Fetch Upper"));
  const TestCert forgedLower = builder_.Issue(forgedUpper, CertSpec::Ca("/O=Example/CN=Grow Fetch Lower"));
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=fetch.grow.example");
  leafSpec.caIssuersUrls = {http.BaseUrl() + "/file/lower.cer"};
  const TestCert leaf = builder_.Issue(lower, leafSpec);
  const TestCert forgedLeaf = builder_.Issue(forgedLower, leafSpec);
  struct Case {
    const char* what;
    std::vector<std::pair<TestCert, std::string>> cached;
    const TestCert* served;
    const TestCert* leaf;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"the upper intermediate cached", {{upper, "upper"}}, &lower, &leaf, 1},
      {"nothing cached", {}, &lower, &leaf, 5},
      {"a forged upper intermediate cached", {{forgedUpper, "upper"}}, &lower, &leaf, 5},
      {"the forged chain served and cached", {{forgedUpper, "upper"}}, &forgedLower, &forgedLeaf, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pki_.reset();
    std::filesystem::remove_all(settings_.File("cache"));
    FileCaches::ClearMemo();
    for (const auto& [cert, name] : c.cached) CacheCert(cert, name);
    http.Put("lower.cer", c.served->ToDer());
    AddAnchor(root);
    Start();
    log_.Clear();
    EXPECT_EQ(Verify(*c.leaf), c.expected) << log_.Dump();
    EXPECT_TRUE(log_.Has("Obtained 1 new certificate(s)")) << log_.Dump();
  }
}

// One engine, one unchanged cache, chains of different hierarchies in
// turn: what one validation chose from the cache does not carry over to
// the next, and nothing is missed because an earlier one took it.
TEST_F(CachedIssuerAttackTest, AlternatingChainsOverOneKeptCache) {
  const TestCert rootA = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Turn Root A"));
  const TestCert rootB = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Turn Root B"));
  const TestCert midA = builder_.Issue(rootA, CertSpec::Ca("/O=Example/CN=Grow Turn Mid A"));
  const TestCert midB = builder_.Issue(rootB, CertSpec::Ca("/O=Example/CN=Grow Turn Mid B"));
  const TestCert leafA = builder_.Issue(midA, CertSpec::Leaf("/O=Example/CN=a.turn.example"));
  const TestCert leafB = builder_.Issue(midB, CertSpec::Leaf("/O=Example/CN=b.turn.example"));
  // Of root B's name but self-signed by another key, cached: never an anchor.
  const TestCert forgedRootB = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Turn Root B"));
  const TestCert forgedMidB = builder_.Issue(forgedRootB, CertSpec::Ca("/O=Example/CN=Grow Turn Mid B"));
  const TestCert forgedLeafB = builder_.Issue(forgedMidB, CertSpec::Leaf("/O=Example/CN=b.turn.example"));
  CacheCert(midA, "mid-a");
  CacheCert(midB, "mid-b");
  CacheCert(forgedRootB, "root-b");
  AddAnchor(rootA);
  AddAnchor(rootB);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Start();
  struct Step {
    const TestCert* leaf;
    std::vector<TestCert> extra;
    uint32_t expected;
  };
  const std::vector<Step> steps = {
      {&leafA, {}, 1}, {&leafB, {}, 1}, {&forgedLeafB, {forgedMidB}, 5}, {&leafA, {}, 1},
      {&leafB, {}, 1}, {&forgedLeafB, {}, 5},  {&leafB, {midB}, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    log_.Clear();
    EXPECT_EQ(Verify(*steps[i].leaf, steps[i].extra), steps[i].expected) << log_.Dump();
  }
}

// Ten thousand certificates in the cache, the needed issuer one of them.
TEST_F(CachedIssuerAttackTest, NeededIssuerAmongTenThousandCachedCertificates) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Crowd Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Grow Crowd Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=crowd.grow.example"));
  const TestCert forgedLeaf = builder_.Issue(
      builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Crowd Intermediate")), CertSpec::Leaf("/O=Example/CN=x"));
  CertSpec crowdSpec = CertSpec::Ca("");
  crowdSpec.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
  const TestCert crowdIssuer = builder_.Root(CertSpec::Ca("/O=Example/CN=Grow Crowd Issuer"));
  for (int i = 0; i < 10000; ++i) {
    crowdSpec.subject = Name("/O=Example/CN=Grow Crowd " + std::to_string(i));
    CacheCert(builder_.Issue(crowdIssuer, crowdSpec), "crowd" + std::to_string(i));
    if (i == 6789) CacheCert(intermediate, "needed");
  }
  AddAnchor(root);
  Start();
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_EQ(Verify(forgedLeaf), 5u) << log_.Dump();
}

}  // namespace
}  // namespace pki::test
