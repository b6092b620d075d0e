// The test PKI builder itself: what later tests rely on must hold.
#include "tests/support/pki_builder.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::GeneralName;
using pki_test::KeyType;
using pki_test::PkiBuilder;
using pki_test::TestCert;

// Verifies `leaf` against `root` with `untrusted` intermediates and optional
// CRLs, as OpenSSL would; returns the verify error (X509_V_OK when valid).
int Verify(const TestCert& root, const std::vector<TestCert>& untrusted, const TestCert& leaf,
           const std::vector<pki_test::TestCrl>& crls = {}) {
  // The root is the only trusted certificate; intermediates arrive through the untrusted chain.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.x509());
  for (const pki_test::TestCrl& crl : crls) X509_STORE_add_crl(store, crl.crl());
  // CRLs are consulted only when some are given; CRL_CHECK_ALL asks OpenSSL to check revocation
  // along the whole chain, not just the leaf.
  if (!crls.empty()) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const TestCert& cert : untrusted) sk_X509_push(chain, cert.x509());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.x509(), chain);
  const int ok = X509_verify_cert(ctx);
  // X509_verify_cert returns 1 only on success; otherwise the context's error code names the check
  // that failed.
  const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  // sk_X509_free frees the stack only; the certificates remain owned by their TestCert objects.
  sk_X509_free(chain);
  X509_STORE_free(store);
  return error;
}

TEST(PkiBuilderTest, ChainVerifiesForEveryKeyType) {
  // Each key type gets a fresh builder, so root, sub and leaf all use keys of that type.
  for (const KeyType type : {KeyType::kRsa2048, KeyType::kDsa, KeyType::kEcP256, KeyType::kEcP384}) {
    PkiBuilder pki;
    CertSpec rootSpec = CertSpec::Ca("/C=US/O=Example/CN=Root");
    rootSpec.keyType = type;
    const TestCert root = pki.Root(rootSpec);
    CertSpec subSpec = CertSpec::Ca("/C=US/O=Example/CN=Sub", 0);
    subSpec.keyType = type;
    // sub is passed to Verify as untrusted, so OpenSSL must build the chain root, sub, leaf
    // itself.
    const TestCert sub = pki.Issue(root, subSpec);
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=host");
    leafSpec.keyType = type;
    const TestCert leaf = pki.Issue(sub, leafSpec);
    // Streaming the enum as an int names the key type that failed.
    EXPECT_EQ(Verify(root, {sub}, leaf), X509_V_OK) << static_cast<int>(type);
  }
}

TEST(PkiBuilderTest, ValidityAndRevocationAreSeenByOpenSsl) {
  PkiBuilder pki;
  const TestCert root = pki.Root(CertSpec::Ca("/CN=Root"));
  CertSpec expiredSpec = CertSpec::Leaf("/CN=expired");
  // A notBefore 30 days back keeps the validity window ordered while notAfter is already past.
  expiredSpec.notBefore = pki_test::Now() - 30 * pki_test::kDay;
  expiredSpec.notAfter = pki_test::Now() - pki_test::kDay;
  EXPECT_EQ(Verify(root, {}, pki.Issue(root, expiredSpec)), X509_V_ERR_CERT_HAS_EXPIRED);

  const TestCert revoked = pki.Issue(root, CertSpec::Leaf("/CN=revoked"));
  const TestCert good = pki.Issue(root, CertSpec::Leaf("/CN=good"));
  CrlSpec crlSpec;
  // Revokes the certificate by its serial in hex, one hour ago, with the reason key compromise.
  crlSpec.revoked = {{revoked.SerialHex(), pki_test::Now() - pki_test::kHour, CRL_REASON_KEY_COMPROMISE}};
  const pki_test::TestCrl crl = pki.IssueCrl(root, crlSpec);
  EXPECT_EQ(Verify(root, {}, revoked, {crl}), X509_V_ERR_CERT_REVOKED);
  // good is not listed in the CRL and passes the same CRL check.
  EXPECT_EQ(Verify(root, {}, good, {crl}), X509_V_OK);
}

TEST(PkiBuilderTest, KeysAreDistinctWithinABuilderAndPooledAcross) {
  PkiBuilder first;
  const TestCert a = first.Root(CertSpec::Ca("/CN=a"));
  const TestCert b = first.Root(CertSpec::Ca("/CN=b"));
  // EVP_PKEY_eq returns 1 only for matching keys, so two roots from one builder must hold
  // different keys.
  EXPECT_NE(EVP_PKEY_eq(a.key(), b.key()), 1);
  PkiBuilder second;
  const TestCert c = second.Root(CertSpec::Ca("/CN=c"));
  // A second builder hands out its first key from the same pool, so c gets the very object a holds
  // (pointer equality).
  EXPECT_EQ(c.key(), a.key());
  CertSpec explicitKey = CertSpec::Ca("/CN=d");
  // An explicit key overrides the pool order, reusing b's key in a different builder.
  explicitKey.key = b.sharedKey();
  EXPECT_EQ(second.Root(explicitKey).key(), b.key());
}

TEST(PkiBuilderTest, AutomaticSerialsDiffer) {
  PkiBuilder pki;
  const TestCert root = pki.Root(CertSpec::Ca("/CN=Root"));
  // Two leaves issued without chosen serials must get different serials.
  EXPECT_NE(pki.Issue(root, CertSpec::Leaf("/CN=1")).SerialHex(), pki.Issue(root, CertSpec::Leaf("/CN=2")).SerialHex());
}

TEST(PkiBuilderTest, FilesHoldDerAndPem) {
  PkiBuilder pki;
  const TestCert root = pki.Root(CertSpec::Ca("/CN=Root"));
  const pki_test::TestCrl crl = pki.IssueCrl(root, {});
  pki_test::TempDir dir;
  root.WriteDer(dir.File("root.der"));
  root.WritePem(dir.File("root.pem"));
  crl.WritePem(dir.File("root.crl"));
  // The file written by WriteDer must be byte-identical to ToDer.
  EXPECT_EQ(pki_test::ReadFile(dir.File("root.der")), root.ToDer());

  BIO* bio = BIO_new_file(dir.File("root.pem").c_str(), "r");
  ASSERT_NE(bio, nullptr);
  X509* fromPem = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(fromPem, nullptr);
  // The PEM file must read back as a certificate equal to the root under X509_cmp.
  EXPECT_EQ(X509_cmp(fromPem, root.x509()), 0);
  X509_free(fromPem);

  bio = BIO_new_file(dir.File("root.crl").c_str(), "r");
  ASSERT_NE(bio, nullptr);
  X509_CRL* crlFromPem = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(crlFromPem, nullptr);
  // The CRL read back from PEM must verify with the root's key.
  EXPECT_EQ(X509_CRL_verify(crlFromPem, root.key()), 1);
  X509_CRL_free(crlFromPem);

  const std::string keyPem = root.KeyPem();
  // KeyPem gives the private key in PEM; it is read back from memory with no password callback.
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key, root.key()), 1);
  EVP_PKEY_free(key);
}

TEST(PkiBuilderTest, TempDirIsRemoved) {
  std::string path;
  {
    pki_test::TempDir dir;
    path = dir.path();
    pki_test::WriteFile(dir.File("x"), std::string("data"));
  }
  // access returns -1 once the path is gone: the directory, with its file, was removed when dir
  // left scope.
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(PkiBuilderTest, MultiValuedRdn) {
  X509_NAME* name = pki_test::Name("/C=US/O=Example/CN=a+UID=b").ToX509();
  // '+' joins CN and UID into one RDN, so the name has four entries but only three sets.
  ASSERT_EQ(X509_NAME_entry_count(name), 4);
  // Entries 2 and 3 (CN and UID) share a set index, while entry 1 (O) has its own.
  EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 2)), X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 3)));
  EXPECT_NE(X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 1)), X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 2)));
  X509_NAME_free(name);
}

TEST(PkiBuilderTest, BadNamesAreRefused) {
  // A name must start with '/', and each field needs '=' followed by a value.
  EXPECT_THROW(pki_test::Name("C=US"), std::invalid_argument);
  EXPECT_THROW(pki_test::Name("/C"), std::invalid_argument);
  PkiBuilder pki;
  // A well-formed name with an unknown field is refused later, with runtime_error instead of
  // invalid_argument.
  EXPECT_THROW(pki.Root(CertSpec::Ca("/NOSUCHFIELD=x")), std::runtime_error);
}

TEST(PkiBuilderTest, VersionOneHasNoExtensions) {
  PkiBuilder pki;
  CertSpec recipe = CertSpec::Ca("/CN=v1");
  recipe.version = 1;
  const TestCert cert = pki.Root(recipe);
  // OpenSSL stores the version zero-based, so version 1 reads back as 0.
  EXPECT_EQ(X509_get_version(cert.x509()), 0);
  EXPECT_EQ(X509_get_ext_count(cert.x509()), 0);
}

TEST(PkiBuilderTest, VersionOneRootIssuesCertificatesAndCrls) {
  PkiBuilder pki;
  CertSpec rootSpec = CertSpec::Ca("/CN=Old Root");
  rootSpec.version = 1;
  const TestCert root = pki.Root(rootSpec);
  const TestCert leaf = pki.Issue(root, CertSpec::Leaf("/CN=leaf"));
  // A leaf issued by a version 1 root gets no authority key identifier but still carries its own
  // subject key identifier.
  EXPECT_LT(X509_get_ext_by_NID(leaf.x509(), NID_authority_key_identifier, -1), 0);
  EXPECT_GE(X509_get_ext_by_NID(leaf.x509(), NID_subject_key_identifier, -1), 0);
  // The CRL issued by the version 1 root also passes OpenSSL's CRL check.
  EXPECT_EQ(Verify(root, {}, leaf, {pki.IssueCrl(root, {})}), X509_V_OK);
}

TEST(PkiBuilderTest, SignatureDigests) {
  PkiBuilder pki;
  CertSpec rootSpec = CertSpec::Ca("/CN=RSA Root");
  rootSpec.keyType = KeyType::kRsa2048;
  const TestCert root = pki.Root(rootSpec);
  const struct {
    const char* digest;
    int nid;
  } cases[] = {{"MD5", NID_md5WithRSAEncryption},
               {"SHA1", NID_sha1WithRSAEncryption},
               {"SHA256", NID_sha256WithRSAEncryption},
               {"SHA384", NID_sha384WithRSAEncryption}};
  for (const auto& c : cases) {
    CertSpec recipe = CertSpec::Leaf("/CN=digest");
    recipe.digest = c.digest;
    // The signature NID encodes both the RSA key and the chosen digest.
    EXPECT_EQ(X509_get_signature_nid(pki.Issue(root, recipe).x509()), c.nid) << c.digest;
  }
}

TEST(PkiBuilderTest, AccessAndDistributionPointExtensions) {
  PkiBuilder pki;
  const TestCert root = pki.Root(CertSpec::Ca("/CN=Root"));
  CertSpec recipe = CertSpec::Leaf("/CN=leaf");
  recipe.caIssuersUrls = {"http://127.0.0.1:8080/root.der"};
  recipe.ocspUrls = {"http://127.0.0.1:8081/"};
  pki_test::DistPoint point;
  point.fullName = {GeneralName::Uri("http://127.0.0.1:8080/root.crl")};
  recipe.crlDistributionPoints = {point};
  recipe.extraExtensions = {{"certificatePolicies", "1.2.3.4"}};
  const TestCert leaf = pki.Issue(root, recipe);

  auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(leaf.x509(), NID_info_access, nullptr, nullptr));
  ASSERT_NE(aia, nullptr);
  // Two access descriptions come back, with OCSP first and CA issuers second.
  ASSERT_EQ(sk_ACCESS_DESCRIPTION_num(aia), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ACCESS_DESCRIPTION_value(aia, 0)->method), NID_ad_OCSP);
  EXPECT_EQ(OBJ_obj2nid(sk_ACCESS_DESCRIPTION_value(aia, 1)->method), NID_ad_ca_issuers);
  AUTHORITY_INFO_ACCESS_free(aia);

  auto* points =
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(leaf.x509(), NID_crl_distribution_points, nullptr, nullptr));
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(sk_DIST_POINT_num(points), 1);
  CRL_DIST_POINTS_free(points);
  // Entries in extraExtensions are added by extension name and value.
  EXPECT_GE(X509_get_ext_by_NID(leaf.x509(), NID_certificate_policies, -1), 0);
}

TEST(PkiBuilderTest, CrlWithoutNextUpdateAndWithIdp) {
  PkiBuilder pki;
  const TestCert root = pki.Root(CertSpec::Ca("/CN=Root"));
  pki_test::IdpSpec idp;
  idp.fullName = {GeneralName::Uri("http://127.0.0.1/part.crl")};
  CrlSpec crlSpec;
  crlSpec.nextUpdate = std::nullopt;
  crlSpec.issuingDistributionPoint = idp;
  const pki_test::TestCrl crl = pki.IssueCrl(root, crlSpec);
  // A nextUpdate of std::nullopt leaves the field absent rather than set to a zero time.
  EXPECT_EQ(X509_CRL_get0_nextUpdate(crl.crl()), nullptr);
  int critical = 0;
  auto* decoded = static_cast<ISSUING_DIST_POINT*>(
      X509_CRL_get_ext_d2i(crl.crl(), NID_issuing_distribution_point, &critical, nullptr));
  ASSERT_NE(decoded, nullptr);
  // The builder marks the issuing distribution point extension as critical.
  EXPECT_EQ(critical, 1);
  // In OpenSSL's DIST_POINT_NAME, type 0 is a full name, which matches the fullName set above.
  EXPECT_EQ(decoded->distpoint->type, 0);
  ISSUING_DIST_POINT_free(decoded);
}

}  // namespace
