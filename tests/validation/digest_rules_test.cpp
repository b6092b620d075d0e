// The session's digest rules (AllowMD5, forced off in strict sessions and in
// FIPS mode) over every signature a validated path rests on: the target's,
// an intermediate's, the CRL's and the OCSP answer's. The trust anchor's own
// signature is not one of them.
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responses.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

enum class Target { kSha256Leaf, kMd5Leaf, kLeafUnderMd5Ca };
// kOcspDelegate: the answer comes from a delegate whose certificate the
// issuer signed with the case's revocation digest.
enum class Revocation { kNone, kCrl, kOcsp, kOcspDelegate };

struct DigestCase {
  const char* name;
  Target target;
  Revocation revocation;
  const char* revocationDigest;  // of the CRL or the OCSP answer
  const char* config;
  uint32_t strict;
  bool fips;
  uint32_t expected;
  // The line naming what was refused ({leaf}, {ca}, {md5ca} and {delegate}
  // stand for the subjects); empty: none expected.
  std::string line;
};

void PrintTo(const DigestCase& c, std::ostream* out) { *out << c.name; }

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

class DigestRulesTest : public EngineTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestRulesTest, EverySignatureOfThePathFollowsTheSessionsDigestRules) {
  const DigestCase& c = GetParam();
  CertSpec rootSpec = CertSpec::Ca("/O=Digest/CN=Digest Root");
  rootSpec.keyType = pki_test::KeyType::kRsa2048;
  const TestCert root = builder_.Root(rootSpec);
  CertSpec caSpec = CertSpec::Ca("/O=Digest/CN=Digest CA");
  caSpec.keyType = pki_test::KeyType::kRsa2048;
  const TestCert ca = builder_.Issue(root, caSpec);
  CertSpec md5CaSpec = CertSpec::Ca("/O=Digest/CN=MD5 CA");
  md5CaSpec.digest = "MD5";
  const TestCert md5Ca = builder_.Issue(root, md5CaSpec);
  CertSpec leafSpec = CertSpec::Leaf("/O=Digest/CN=leaf.digest.example");
  if (c.target == Target::kMd5Leaf) leafSpec.digest = "MD5";
  const TestCert& issuer = c.target == Target::kLeafUnderMd5Ca ? md5Ca : ca;
  const TestCert leaf = builder_.Issue(issuer, leafSpec);
  if (c.target == Target::kMd5Leaf) {
    ASSERT_EQ(X509_get_signature_nid(leaf.x509()), NID_md5WithRSAEncryption);
  }

  CertSpec delegateSpec = CertSpec::Leaf("/O=Digest/CN=Digest CA OCSP");
  delegateSpec.keyUsage = KU_DIGITAL_SIGNATURE;
  delegateSpec.extKeyUsage = {NID_OCSP_sign};
  delegateSpec.extraExtensions = {{"noCheck", "yes"}};
  TestCert delegate;
  std::unique_ptr<HttpTestServer> server;
  SessionSpec recipe;
  recipe.strict = c.strict;
  recipe.fips = c.fips;
  recipe.config = c.config;
  std::vector<TestCert> sent = {issuer};
  if (c.revocation == Revocation::kCrl) {
    // The root's and the issuer's CRLs in the cache; the root is an anchor.
    recipe.useCrls = 1;
    pki_test::CrlSpec crlSpec;
    CacheCrl(builder_.IssueCrl(root, crlSpec), "root");
    crlSpec.digest = c.revocationDigest;
    CacheCrl(builder_.IssueCrl(issuer, crlSpec), "issuer");
    AddAnchor(root);
  } else if (c.revocation == Revocation::kOcsp || c.revocation == Revocation::kOcspDelegate) {
    // The issuer is the anchor: only the leaf's status is asked, of a
    // configured responder that the issuer (or its delegate) signs for.
    recipe.useOcsp = 1;
    server = std::make_unique<HttpTestServer>();
    OcspAnswerSpec answer;
    if (c.revocation == Revocation::kOcsp) {
      answer.digest = c.revocationDigest;
      server->Put("ocsp-response", MakeOcspResponse(leaf, issuer, issuer, answer));
    } else {
      delegateSpec.digest = c.revocationDigest;
      delegate = builder_.Issue(issuer, delegateSpec);
      server->Put("ocsp-response", MakeOcspResponse(leaf, issuer, delegate, answer));
    }
    recipe.config += "OCSPResponders = 1;" + server->BaseUrl() + "/ocsp\n";
    AddAnchor(issuer);
    sent.clear();
  } else {
    AddAnchor(root);
  }
  Start(recipe);
  EXPECT_EQ(Verify(leaf, sent), c.expected) << log_.Dump();
  if (!c.line.empty()) {
    const std::string line =
        Fill(Fill(Fill(c.line, "{leaf}", Subject(leaf)), "{ca}", Subject(ca)), "{md5ca}", Subject(md5Ca));
    const std::string filled = delegate.x509() != nullptr ? Fill(line, "{delegate}", Subject(delegate)) : line;
    EXPECT_TRUE(log_.Has(filled)) << filled << "\n" << log_.Dump();
  }
  if (c.expected == 1) {
    EXPECT_TRUE(LogsNone("MD5 signature not allowed"));
    EXPECT_TRUE(LogsNone("      MD5 signature not allowed"));
    EXPECT_TRUE(LogsNone("OCSP: Error: MD5"));
  }
}

constexpr const char* kAllow = "AllowMD5 = 1\n";
const std::string kLeafRefused = "MD5 signature not allowed at depth 0: '{leaf}' is signed with md5WithRSAEncryption";
const std::string kCaFiltered = "      MD5 signature not allowed, ignoring 'MD5 CA'.";
const std::string kCrlRefused = "      MD5 signature not allowed, ignoring crl issued by '{ca}'.";
const std::string kAnswerRefused = "OCSP: Error: MD5 signature not allowed on the OCSP response";
const std::string kDelegateRefused =
    "OCSP: Error: MD5 signature not allowed on the OCSP responder certificate '{delegate}'";

INSTANTIATE_TEST_SUITE_P(
    Paths, DigestRulesTest,
    ::testing::Values(
        // An MD5-signed target.
        DigestCase{"Md5LeafRefused", Target::kMd5Leaf, Revocation::kNone, "SHA256", "", 0, false, 5, kLeafRefused},
        DigestCase{"Md5LeafRefusedWithCrls", Target::kMd5Leaf, Revocation::kCrl, "SHA256", "", 0, false, 5,
                   kLeafRefused},
        DigestCase{"Md5LeafRefusedWithOcsp", Target::kMd5Leaf, Revocation::kOcsp, "SHA256", "", 0, false, 5,
                   kLeafRefused},
        DigestCase{"Md5LeafAllowed", Target::kMd5Leaf, Revocation::kNone, "SHA256", kAllow, 0, false, 1, ""},
        DigestCase{"Md5LeafAllowedWithCrls", Target::kMd5Leaf, Revocation::kCrl, "SHA256", kAllow, 0, false, 1, ""},
        DigestCase{"Md5LeafAllowedWithOcsp", Target::kMd5Leaf, Revocation::kOcsp, "SHA256", kAllow, 0, false, 1, ""},
        DigestCase{"Md5LeafAllowedButFips", Target::kMd5Leaf, Revocation::kNone, "SHA256", kAllow, 0, true, 5,
                   kLeafRefused},
        DigestCase{"Md5LeafAllowedButFipsWithCrls", Target::kMd5Leaf, Revocation::kCrl, "SHA256", kAllow, 0, true, 5,
                   kLeafRefused},
        // A strict session refuses it whatever AllowMD5 says (OpenSSL's
        // security level may refuse it first).
        DigestCase{"Md5LeafAllowedButStrict", Target::kMd5Leaf, Revocation::kNone, "SHA256", kAllow, 1, false, 5, ""},
        DigestCase{"Md5LeafAllowedButStrictWithCrls", Target::kMd5Leaf, Revocation::kCrl, "SHA256", kAllow, 1, false,
                   5, ""},
        // An MD5-signed intermediate (depth 1).
        DigestCase{"Md5CaRefused", Target::kLeafUnderMd5Ca, Revocation::kNone, "SHA256", "", 0, false, 5, kCaFiltered},
        DigestCase{"Md5CaRefusedWithCrls", Target::kLeafUnderMd5Ca, Revocation::kCrl, "SHA256", "", 0, false, 5,
                   kCaFiltered},
        DigestCase{"Md5CaAllowed", Target::kLeafUnderMd5Ca, Revocation::kNone, "SHA256", kAllow, 0, false, 1, ""},
        DigestCase{"Md5CaAllowedWithCrls", Target::kLeafUnderMd5Ca, Revocation::kCrl, "SHA256", kAllow, 0, false, 1,
                   ""},
        DigestCase{"Md5CaAllowedButFips", Target::kLeafUnderMd5Ca, Revocation::kNone, "SHA256", kAllow, 0, true, 5,
                   kCaFiltered},
        // An MD5-signed CRL, and an MD5-signed OCSP answer, for a genuine
        // leaf.
        DigestCase{"Md5CrlRefused", Target::kSha256Leaf, Revocation::kCrl, "MD5", "", 0, false, 5, kCrlRefused},
        DigestCase{"Md5CrlAllowed", Target::kSha256Leaf, Revocation::kCrl, "MD5", kAllow, 0, false, 1, ""},
        DigestCase{"Md5CrlAllowedButFips", Target::kSha256Leaf, Revocation::kCrl, "MD5", kAllow, 0, true, 5,
                   kCrlRefused},
        DigestCase{"Md5OcspAnswerRefused", Target::kSha256Leaf, Revocation::kOcsp, "MD5", "", 0, false, 5,
                   kAnswerRefused},
        DigestCase{"Md5OcspAnswerAllowed", Target::kSha256Leaf, Revocation::kOcsp, "MD5", kAllow, 0, false, 1, ""},
        DigestCase{"Md5OcspAnswerAllowedButFips", Target::kSha256Leaf, Revocation::kOcsp, "MD5", kAllow, 0, true, 5,
                   kAnswerRefused},
        // An answer signed by a delegate whose certificate is MD5-signed.
        DigestCase{"Md5OcspDelegateRefused", Target::kSha256Leaf, Revocation::kOcspDelegate, "MD5", "", 0, false, 5,
                   kDelegateRefused},
        DigestCase{"Md5OcspDelegateAllowed", Target::kSha256Leaf, Revocation::kOcspDelegate, "MD5", kAllow, 0, false,
                   1, ""},
        DigestCase{"Sha256OcspDelegate", Target::kSha256Leaf, Revocation::kOcspDelegate, "SHA256", "", 0, false, 1,
                   ""},
        // The genuine path passes with every rule in force.
        DigestCase{"Sha256PathWithCrls", Target::kSha256Leaf, Revocation::kCrl, "SHA256", "", 0, false, 1, ""},
        DigestCase{"Sha256PathWithOcsp", Target::kSha256Leaf, Revocation::kOcsp, "SHA256", "", 0, false, 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pki::test
