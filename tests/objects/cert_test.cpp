/*
 * Checks NVX::Cert, which owns a decoded X509 and answers names, serial, digest, keys, usages,
 * alternative names, CRL issuer and validity dates from it. Test certificates come from one lazily
 * built PkiBuilder and CA shared through Pki(). Each certificate is turned into DER and decoded
 * again through the byte constructor, so every case also exercises parsing. Empty objects, whether
 * default, undecodable or moved-from, must answer neutral values rather than fail. The
 * parameterised suites hold one row per rule, and each row's name becomes the test name.
 */
#include "nvx/cert.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvx/text.h"
#include "tests/support/pki_builder.h"

namespace {

using pki_test::CertSpec;
using pki_test::DistPoint;
using pki_test::GeneralName;
using pki_test::KeyType;
using pki_test::Name;
using pki_test::PkiBuilder;
using pki_test::TestCert;

// What the usage getters return when the extension is absent or the object is empty: every bit
// set, so no usage is ruled out.
constexpr uint32_t kAll = 0xFFFFFFFF;

// Reads a Bytes result as text byte for byte, with no terminator needed; an empty result gives an
// empty string.
std::string Text(const NVX::Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.Len());
}

// Independent SHA-1 in upper-case hex, used to check GetDigest and GetPubKeyHash against OpenSSL
// directly; a failing digest is reported and leaves size at zero, giving an empty string.
std::string Sha1Hex(const unsigned char* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data, length, digest, &size, EVP_sha1(), nullptr), 1);
  return NVX::buf_to_hexstr(digest, size);
}

// Goes through DER so the certificate under test is parsed by NVX::Cert itself and shares nothing
// with the builder's X509.
NVX::Cert ToCert(const TestCert& cert) {
  const pki_test::Der der = cert.ToDer();
  return NVX::Cert(der.data(), static_cast<uint32_t>(der.size()));
}

// One CA shared by the tests that only need "some issuer".
struct Shared {
  // The builder must be declared before ca, because ca's initialiser uses it and members
  // initialise in declaration order.
  PkiBuilder builder;
  TestCert ca = builder.Root(CertSpec::Ca("/C=US/O=Example"));
};

// The function-local static is built on first use, after gtest's static registration, and every
// later test reuses the same builder and CA, so all leaves share one issuer name.
Shared& Pki() {
  static Shared shared;
  return shared;
}

// The recipe is taken by value so callers can pass temporaries; Leaf signs with the shared CA's
// key, while SelfSigned yields certificates that verify under their own key.
NVX::Cert Leaf(CertSpec recipe) { return ToCert(Pki().builder.Issue(Pki().ca, recipe)); }
NVX::Cert SelfSigned(CertSpec recipe) { return ToCert(Pki().builder.Root(recipe)); }

// --- empty objects --------------------------------------------------------------

struct EmptyCase {
  const char* name;
  // A factory rather than a ready object: the rows are built during static initialisation, and the
  // Truncated row needs the shared CA, which may only be made once the test runs.
  std::function<NVX::Cert()> make;
};

class EmptyCertTest : public testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyCertTest, AnswersNeutralValues) {
  const NVX::Cert cert = GetParam().make();
  // Every getter in turn must cope with the missing X509 and return its neutral value instead of
  // failing.
  EXPECT_EQ(cert.GetX509(), nullptr);
  EXPECT_EQ(cert.Encode().Len(), 0u);
  EXPECT_EQ(cert.GetSubject(NVX::kNameDisplay), "");
  EXPECT_EQ(cert.GetIssuer(NVX::kNameDisplay), "");
  EXPECT_EQ(cert.GetSubjectCommonName(), "");
  EXPECT_EQ(cert.GetIssuerCommonName(), "");
  // The simple name falls back to this placeholder whenever nothing fits, the empty object
  // included.
  EXPECT_EQ(cert.GetSubjectSimpleName(), "<No Name>");
  EXPECT_EQ(cert.GetSerialNum(), "");
  EXPECT_EQ(cert.GetDigest(), "");
  EXPECT_EQ(cert.GetCrlIssuer(NVX::kNameCompare), "");
  EXPECT_EQ(cert.GetPubKey().Len(), 0u);
  // The key hash of an empty object is the hash of nothing.
  const NVX::Bytes hash = cert.GetPubKeyHash();
  EXPECT_EQ(NVX::buf_to_hexstr(hash.GetData(), hash.Len()), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(cert.GetPubKeyType(), 0);
  EXPECT_EQ(cert.GetSignatureAlg(), 0);
  EXPECT_EQ(cert.GetVersion(), 0);
  // Absent usage information means no restriction, hence kAll rather than zero.
  EXPECT_EQ(cert.GetKeyUsage(), kAll);
  EXPECT_EQ(cert.GetExtKeyUsage(), kAll);
  EXPECT_EQ(cert.GetSubjectAltEmail().Len(), 0u);
  EXPECT_EQ(cert.GetSubjectAltUpn().Len(), 0u);
  // Each field is preset to a distinct value, so a failing GetExpireDate can be seen to leave the
  // output untouched.
  PkiSystemTime time{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(cert.GetExpireDate(time));
  EXPECT_EQ(time.wYear, 1);
  EXPECT_EQ(time.wMilliseconds, 8);
  // An object without a certificate counts as expired and not lifetime-valid, so it can never pass
  // a validity check.
  EXPECT_TRUE(cert.IsExpired());
  EXPECT_FALSE(cert.IsLifetimeValid());
  EXPECT_FALSE(cert.IsSelfIssued());
  EXPECT_FALSE(cert.VerifySignature());
  EXPECT_FALSE(cert.isCA());
}

// A short byte string that does not decode as a certificate; with length zero it also shows that
// the pointer is then ignored.
const unsigned char kGarbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyCertTest,
    testing::Values(EmptyCase{"Default", [] { return NVX::Cert(); }},
                    EmptyCase{"ZeroLength", [] { return NVX::Cert(kGarbage, 0); }},
                    EmptyCase{"NullData", [] { return NVX::Cert(nullptr, 10); }},
                    EmptyCase{"NotACertificate", [] { return NVX::Cert(kGarbage, sizeof(kGarbage)); }},
                    EmptyCase{"Truncated",
                              [] {
                                const pki_test::Der der = Pki().ca.ToDer();
                                // An encoding one byte short of complete must be rejected as a
                                // whole, not partly decoded.
                                return NVX::Cert(der.data(), static_cast<uint32_t>(der.size() - 1));
                              }},
                    EmptyCase{"NullX509", [] { return NVX::Cert(static_cast<X509*>(nullptr)); }},
                    EmptyCase{"CopyOfEmpty",
                              [] {
                                // Copying an empty object must not try to duplicate a null X509.
                                const NVX::Cert empty;
                                return NVX::Cert(empty);
                              }}),
    [](const testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

// --- ownership -------------------------------------------------------------------

TEST(CertTest, ConstructorFromX509KeepsItsOwnCopy) {
  // X509_dup gives the test its own object; freeing it right after construction and still reading
  // the subject shows the Cert kept a separate copy.
  X509* mine = X509_dup(Pki().ca.x509());
  NVX::Cert cert(mine);
  EXPECT_NE(cert.GetX509(), mine);
  X509_free(mine);
  EXPECT_EQ(cert.GetSubject(NVX::kNameDisplay), "O=Example, C=US");
}

TEST(CertTest, CopiesOutliveTheOriginal) {
  // The original lives on the heap so it can be destroyed while the copies are still checked.
  auto original = std::make_unique<NVX::Cert>(ToCert(Pki().ca));
  const NVX::Cert copied(*original);
  NVX::Cert assigned;
  assigned = *original;
  EXPECT_NE(copied.GetX509(), original->GetX509());
  EXPECT_NE(assigned.GetX509(), original->GetX509());
  // The digest is taken before the original goes away and must match afterwards.
  const std::string digest = original->GetDigest();
  original.reset();
  EXPECT_EQ(copied.GetDigest(), digest);
  EXPECT_EQ(assigned.GetDigest(), digest);
}

TEST(CertTest, MovingHandsOverTheCertificateAndEmptiesTheSource) {
  NVX::Cert source = ToCert(Pki().ca);
  // A move transfers the very same X509 pointer rather than duplicating it.
  X509* held = source.GetX509();
  NVX::Cert moved(std::move(source));
  EXPECT_EQ(moved.GetX509(), held);
  EXPECT_EQ(source.GetX509(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  // The moved-from object then behaves like an empty one.
  EXPECT_TRUE(source.IsExpired());
  // Move assignment onto an object that already holds a certificate must drop that one and take
  // over the moved pointer.
  NVX::Cert target = ToCert(Pki().ca);
  target = std::move(moved);
  EXPECT_EQ(target.GetX509(), held);
  EXPECT_EQ(moved.GetX509(), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(CertTest, SelfAssignmentAndAssigningEmpty) {
  NVX::Cert cert = ToCert(Pki().ca);
  // Self-assignment keeps the same X509 object; assigning an empty Cert afterwards empties it like
  // a default one.
  X509* before = cert.GetX509();
  NVX::Cert& alias = cert;
  cert = alias;
  EXPECT_EQ(cert.GetX509(), before);
  cert = NVX::Cert();
  EXPECT_EQ(cert.GetX509(), nullptr);
  EXPECT_TRUE(cert.IsExpired());
}

TEST(CertTest, EncodeGivesTheDerAndDigestItsSha1) {
  const pki_test::Der der = Pki().ca.ToDer();
  const NVX::Cert cert(der.data(), static_cast<uint32_t>(der.size()));
  const NVX::Bytes encoded = cert.Encode();
  // Encode returns exactly the bytes the object was built from.
  EXPECT_EQ(pki_test::Der(encoded.GetData(), encoded.GetData() + encoded.Len()), der);
  const std::string digest = cert.GetDigest();
  // GetDigest is the SHA-1 of the DER, as 40 upper-case hex digits.
  EXPECT_EQ(digest, Sha1Hex(der.data(), der.size()));
  EXPECT_EQ(digest.size(), 40u);
  EXPECT_EQ(digest.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// --- names ------------------------------------------------------------------------

TEST(CertTest, SubjectIssuerAndCommonNames) {
  const NVX::Cert cert = Leaf(CertSpec::Leaf("/C=US/O=Example/OU=Web/CN=host.example"));
  // The display form lists the name from its last element to its first, separated by comma and
  // space; the compare form uses the same order with bare commas.
  EXPECT_EQ(cert.GetSubject(NVX::kNameDisplay), "CN=host.example, OU=Web, O=Example, C=US");
  EXPECT_EQ(cert.GetSubject(NVX::kNameCompare), "CN=host.example,OU=Web,O=Example,C=US");
  EXPECT_EQ(cert.GetIssuer(NVX::kNameDisplay), "O=Example, C=US");
  EXPECT_EQ(cert.GetSubjectCommonName(), "host.example");
  // The shared CA's name has no CN, so the issuer common name is empty rather than falling back to
  // another attribute.
  EXPECT_EQ(cert.GetIssuerCommonName(), "");
}

struct SimpleNameCase {
  const char* name;
  Name subject;
  const char* simple;
};

class SimpleNameTest : public testing::TestWithParam<SimpleNameCase> {};

// Priority is CN, then emailAddress, then OU, then O, whatever position each holds in the name;
// within one attribute type the first occurrence wins.
TEST_P(SimpleNameTest, PrefersCnThenEmailThenOuThenO) {
  const NVX::Cert cert = Leaf(CertSpec::Leaf(GetParam().subject));
  EXPECT_EQ(cert.GetSubjectSimpleName(), GetParam().simple);
}

// Escaped shows that the value comes back in its escaped printed form; EmptyCommonNameWins shows
// that a CN present but empty still beats O and, being empty, gives the placeholder.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleNameTest,
    testing::Values(
        SimpleNameCase{"CommonName", "/C=US/O=Org/OU=Unit/emailAddress=a@example.com/CN=Host", "Host"},
        SimpleNameCase{"CommonNameFirstInName", "/CN=Host/emailAddress=a@example.com", "Host"},
        SimpleNameCase{"Email", "/C=US/O=Org/OU=Unit/emailAddress=a@example.com", "a@example.com"},
        SimpleNameCase{"EmailBeforeOrganization", "/O=Org/emailAddress=a@example.com", "a@example.com"},
        SimpleNameCase{"Unit", "/C=US/O=Org/OU=Unit", "Unit"},
        SimpleNameCase{"Organization", "/C=US/L=City/O=Org", "Org"},
        SimpleNameCase{"FirstOfTwo", "/CN=First/CN=Second", "First"},
        SimpleNameCase{"Escaped", "/CN=Smith\\, John", "Smith\\, John"},
        SimpleNameCase{"NothingFits", "/C=US/L=City", "<No Name>"},
        SimpleNameCase{"EmptyCommonNameWins", Name("/O=Org").Add("CN", "", false, V_ASN1_UTF8STRING), "<No Name>"},
        SimpleNameCase{"EmptySubject", "", "<No Name>"}),
    [](const testing::TestParamInfo<SimpleNameCase>& info) { return std::string(info.param.name); });

struct SerialCase {
  const char* name;
  const char* serial;
  const char* text;
};

class SerialTest : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialTest, UpperCaseHexadecimal) {
  CertSpec recipe = CertSpec::Leaf("/CN=serial");
  recipe.serial = GetParam().serial;
  EXPECT_EQ(Leaf(recipe).GetSerialNum(), GetParam().text);
}

// Each content byte of the serial prints as two upper-case hex digits, so 0x100, stored as bytes
// 01 00, gives "0100"; a negative serial gets a leading minus, and zero prints as a single 0.
INSTANTIATE_TEST_SUITE_P(Cases, SerialTest,
                         testing::Values(SerialCase{"Zero", "0", "0"}, SerialCase{"OneByte", "ff", "FF"},
                                         SerialCase{"LeadingZeroByte", "100", "0100"},
                                         SerialCase{"Negative", "-1", "-01"},
                                         SerialCase{"Long", "0123456789abcdef0123", "0123456789ABCDEF0123"}),
                         [](const testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

// --- self-issued and CA -------------------------------------------------------------

struct SelfIssuedCase {
  const char* name;
  std::function<NVX::Cert()> make;
  bool selfIssued;
};

class SelfIssuedTest : public testing::TestWithParam<SelfIssuedCase> {};

TEST_P(SelfIssuedTest, ComparesNamesUniqueIdsAndAltNames) {
  EXPECT_EQ(GetParam().make().IsSelfIssued(), GetParam().selfIssued);
}

// A recipe with only a subject; SelfSigned(RootSpec()) is the self-issued baseline that the other
// rows vary.
CertSpec RootSpec() {
  CertSpec recipe;
  recipe.subject = "/C=US/O=Example/CN=Self";
  return recipe;
}

// The subject defaults to empty, so rows that pass no name exercise the empty-name rules.
CertSpec WithAltNames(std::vector<GeneralName> issuerAlt, std::vector<GeneralName> subjectAlt, Name subject = "") {
  CertSpec recipe = RootSpec();
  recipe.subject = subject;
  recipe.issuerAltNames = std::move(issuerAlt);
  recipe.subjectAltNames = std::move(subjectAlt);
  return recipe;
}

// Either identifier may be left out with nullopt to test presence on one side only.
CertSpec WithUids(std::optional<pki_test::Der> issuerUid, std::optional<pki_test::Der> subjectUid) {
  CertSpec recipe = RootSpec();
  recipe.issuerUid = std::move(issuerUid);
  recipe.subjectUid = std::move(subjectUid);
  return recipe;
}

// The rows show the rules: equal printed names make a certificate self-issued unless both
// alternative-name extensions exist and share no entry; with both names empty only a shared
// alternative name counts; unique identifiers must be both absent or equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfIssuedTest,
    testing::Values(
        SelfIssuedCase{"SelfSignedRoot", [] { return SelfSigned(RootSpec()); }, true},
        SelfIssuedCase{"IssuedLeaf", [] { return Leaf(CertSpec::Leaf("/C=US/O=Example/CN=leaf")); }, false},
        // Same name, another key: a key-rollover certificate is self-issued.
        SelfIssuedCase{"SameNameOtherKey", [] { return Leaf(CertSpec::Ca("/C=US/O=Example")); }, true},
        // Names are compared as printed: the string type does not matter.
        SelfIssuedCase{"SamePrintedNameOtherStringType",
                       [] {
                         CertSpec recipe = RootSpec();
                         recipe.subject = Name().Add("C", "US").Add("O", "Example", false, V_ASN1_UTF8STRING);
                         recipe.issuerName = Name().Add("C", "US").Add("O", "Example", false, V_ASN1_PRINTABLESTRING);
                         return SelfSigned(recipe);
                       },
                       true},
        SelfIssuedCase{"DisjointAltNames",
                       [] {
                         return SelfSigned(WithAltNames({GeneralName::Dns("issuer.example")},
                                                        {GeneralName::Dns("subject.example")}, "/O=Example"));
                       },
                       false},
        SelfIssuedCase{"SharedAltName",
                       [] {
                         return SelfSigned(WithAltNames(
                             {GeneralName::Dns("issuer.example"), GeneralName::Email("ca@example.com")},
                             {GeneralName::Email("ca@example.com")}, "/O=Example"));
                       },
                       true},
        SelfIssuedCase{"SubjectAltNameOnly",
                       [] { return SelfSigned(WithAltNames({}, {GeneralName::Dns("a.example")}, "/O=Example")); },
                       true},
        SelfIssuedCase{"IssuerAltNameOnly",
                       [] { return SelfSigned(WithAltNames({GeneralName::Dns("a.example")}, {}, "/O=Example")); },
                       true},
        SelfIssuedCase{"EmptyNamesWithoutAltNames", [] { return SelfSigned(WithAltNames({}, {})); }, false},
        SelfIssuedCase{"EmptyNamesSubjectAltNameOnly",
                       [] { return SelfSigned(WithAltNames({}, {GeneralName::Dns("a.example")})); }, false},
        SelfIssuedCase{"EmptyNamesIssuerAltNameOnly",
                       [] { return SelfSigned(WithAltNames({GeneralName::Dns("a.example")}, {})); }, false},
        SelfIssuedCase{"EmptyNamesSharedAltName",
                       [] {
                         return SelfSigned(WithAltNames({GeneralName::Uri("http://ca.example/")},
                                                        {GeneralName::Uri("http://ca.example/")}));
                       },
                       true},
        SelfIssuedCase{"IssuerUidOnly", [] { return SelfSigned(WithUids(pki_test::Der{1, 2}, std::nullopt)); }, false},
        SelfIssuedCase{"SubjectUidOnly", [] { return SelfSigned(WithUids(std::nullopt, pki_test::Der{1, 2})); }, false},
        SelfIssuedCase{"EqualUids", [] { return SelfSigned(WithUids(pki_test::Der{1, 2}, pki_test::Der{1, 2})); }, true},
        SelfIssuedCase{"DifferentUids", [] { return SelfSigned(WithUids(pki_test::Der{1, 2}, pki_test::Der{1, 3})); },
                       false}),
    [](const testing::TestParamInfo<SelfIssuedCase>& info) { return std::string(info.param.name); });

// Backs the identifier rows above: the builder really writes both unique identifiers, and the
// signature over them still verifies.
TEST(CertTest, UniqueIdentifiersAreReallyPresent) {
  const NVX::Cert cert = SelfSigned(WithUids(pki_test::Der{0xAB}, pki_test::Der{0xCD}));
  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  X509_get0_uids(cert.GetX509(), &issuerUid, &subjectUid);
  ASSERT_NE(issuerUid, nullptr);
  ASSERT_NE(subjectUid, nullptr);
  EXPECT_EQ(ASN1_STRING_get0_data(issuerUid)[0], 0xAB);
  EXPECT_EQ(ASN1_STRING_get0_data(subjectUid)[0], 0xCD);
  EXPECT_TRUE(cert.VerifySignature());
}

struct CaCase {
  const char* name;
  std::function<NVX::Cert()> make;
  bool ca;
};

class IsCaTest : public testing::TestWithParam<CaCase> {};

// True for a basic-constraints CA, or for any self-issued certificate even without the extension.
TEST_P(IsCaTest, BasicConstraintsOrSelfIssued) { EXPECT_EQ(GetParam().make().isCA(), GetParam().ca); }

// SelfIssuedWithoutBasicConstraints counts as a CA only through being self-issued, while an issued
// leaf with no extension does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsCaTest,
    testing::Values(CaCase{"CaRoot", [] { return ToCert(Pki().ca); }, true},
                    CaCase{"IssuedCa", [] { return Leaf(CertSpec::Ca("/O=Example/CN=Sub CA", 0)); }, true},
                    CaCase{"SelfIssuedWithoutBasicConstraints", [] { return SelfSigned(RootSpec()); }, true},
                    CaCase{"LeafWithoutBasicConstraints", [] { return Leaf(CertSpec::Leaf("/CN=leaf")); }, false},
                    CaCase{"LeafWithCaFalse",
                           [] {
                             CertSpec recipe = CertSpec::Leaf("/CN=leaf");
                             // The extension is present but does not assert CA, so the answer is
                             // the same as with no extension at all.
                             recipe.basicConstraints = pki_test::BasicConstraints{false, -1, true};
                             return Leaf(recipe);
                           },
                           false}),
    [](const testing::TestParamInfo<CaCase>& info) { return std::string(info.param.name); });

// VerifySignature checks the certificate only against its own public key, so a leaf signed by the
// CA fails even though its issuer is sound.
TEST(CertTest, VerifySignatureOnlyWithOwnKey) {
  EXPECT_TRUE(ToCert(Pki().ca).VerifySignature());
  EXPECT_FALSE(Leaf(CertSpec::Leaf("/CN=leaf")).VerifySignature());
  // Self-issued but signed by the CA's key.
  EXPECT_FALSE(Leaf(CertSpec::Ca("/C=US/O=Example")).VerifySignature());
}

// --- usages and versions --------------------------------------------------------------

struct UsageCase {
  const char* name;
  std::optional<uint32_t> keyUsage;
  std::vector<int> extKeyUsage;
  uint32_t expectedKeyUsage;
  uint32_t expectedExtKeyUsage;
};

class UsageTest : public testing::TestWithParam<UsageCase> {};

// Both getters return OpenSSL's own bit sets: the key usage is the OR of the KU_ flags requested,
// and each extended usage sets one XKU_ bit, so two purposes give two bits.
TEST_P(UsageTest, OpenSslBitSets) {
  CertSpec recipe = CertSpec::Leaf("/CN=usage");
  recipe.keyUsage = GetParam().keyUsage;
  recipe.extKeyUsage = GetParam().extKeyUsage;
  const NVX::Cert cert = Leaf(recipe);
  EXPECT_EQ(cert.GetKeyUsage(), GetParam().expectedKeyUsage);
  EXPECT_EQ(cert.GetExtKeyUsage(), GetParam().expectedExtKeyUsage);
}

// For example, KU_KEY_AGREEMENT | KU_DECIPHER_ONLY gives 0x8008, the decipher-only bit lying
// beyond the first byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageTest,
    testing::Values(UsageCase{"Absent", std::nullopt, {}, kAll, kAll},
                    UsageCase{"TlsServer", KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT, {NID_server_auth}, 0xA0, 0x1},
                    UsageCase{"ClientAndEmail", KU_NON_REPUDIATION, {NID_client_auth, NID_email_protect}, 0x40, 0x6},
                    UsageCase{"DecipherOnly", KU_KEY_AGREEMENT | KU_DECIPHER_ONLY, {NID_OCSP_sign}, 0x8008, 0x20},
                    UsageCase{"CaUsages", KU_KEY_CERT_SIGN | KU_CRL_SIGN, {NID_anyExtendedKeyUsage}, 0x06, 0x100}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// GetVersion returns the encoded field, one less than the version number, so a version 3
// certificate reports 2.
TEST(CertTest, VersionIsTheRawField) {
  for (const int version : {1, 2, 3}) {
    CertSpec recipe = RootSpec();
    recipe.version = version;
    EXPECT_EQ(SelfSigned(recipe).GetVersion(), version - 1) << version;
  }
}

// --- keys ---------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  KeyType type;
  int keyType;
  int signatureNid;
};

class KeyTypeTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTypeTest, KeyTypeSignatureAndKeyHash) {
  CertSpec recipe = RootSpec();
  recipe.keyType = GetParam().type;
  const NVX::Cert cert = SelfSigned(recipe);
  EXPECT_EQ(cert.GetPubKeyType(), GetParam().keyType);
  EXPECT_EQ(cert.GetSignatureAlg(), GetParam().signatureNid);
  EXPECT_TRUE(cert.VerifySignature());

  // GetPubKey returns the contents of the subjectPublicKey bit string, not the whole
  // SubjectPublicKeyInfo.
  const NVX::Bytes key = cert.GetPubKey();
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.GetX509());
  ASSERT_GT(key.Len(), 0u);
  EXPECT_EQ(pki_test::Der(key.GetData(), key.GetData() + key.Len()),
            pki_test::Der(ASN1_STRING_get0_data(bits), ASN1_STRING_get0_data(bits) + ASN1_STRING_length(bits)));

  // The key hash is what the subjectKeyIdentifier "hash" method computes.
  const NVX::Bytes hash = cert.GetPubKeyHash();
  // Twenty bytes: a SHA-1 over exactly those key bytes.
  ASSERT_EQ(hash.Len(), 20u);
  EXPECT_EQ(NVX::buf_to_hexstr(hash.GetData(), hash.Len()), Sha1Hex(key.GetData(), key.Len()));
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(cert.GetX509());
  ASSERT_NE(skid, nullptr);
  // The builder's subject key identifier must match this hash byte for byte, compared here as hex.
  EXPECT_EQ(NVX::ASN1OCT_to_hexstr(skid), NVX::buf_to_hexstr(hash.GetData(), hash.Len()));
}

// Both RSA sizes and both curves share one key type and signature number, so only the key family
// and the hash are told apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTypeTest,
    // The numbers as hosts see them: 6 RSA, 116 DSA, 408 EC; 668
    // sha256WithRSAEncryption, 803 dsa_with_SHA256, 794 ecdsa-with-SHA256.
    testing::Values(KeyCase{"Rsa2048", KeyType::kRsa2048, 6, 668}, KeyCase{"Rsa3072", KeyType::kRsa3072, 6, 668},
                    KeyCase{"Dsa", KeyType::kDsa, 116, 803}, KeyCase{"EcP256", KeyType::kEcP256, 408, 794},
                    KeyCase{"EcP384", KeyType::kEcP384, 408, 794}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// --- alternative names ------------------------------------------------------------------

struct AltNameCase {
  const char* name;
  std::vector<GeneralName> subjectAlt;
  std::vector<GeneralName> issuerAlt;
  std::string email;
  std::string upn;
};

class AltNameTest : public testing::TestWithParam<AltNameCase> {};

// Only the subject alternative name is searched; the first email wins, and a UPN counts only as a
// UTF8String otherName.
TEST_P(AltNameTest, FirstEmailAndFirstUtf8Upn) {
  CertSpec recipe = CertSpec::Leaf("/CN=alt");
  recipe.subjectAltNames = GetParam().subjectAlt;
  recipe.issuerAltNames = GetParam().issuerAlt;
  const NVX::Cert cert = Leaf(recipe);
  EXPECT_EQ(Text(cert.GetSubjectAltEmail()), GetParam().email);
  EXPECT_EQ(Text(cert.GetSubjectAltUpn()), GetParam().upn);
}

// The rows show that an IA5String UPN is skipped in favour of a later UTF8String one, that an
// otherName of another type is ignored, and that non-ASCII UPN bytes come back unchanged rather
// than escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, AltNameTest,
    testing::Values(
        AltNameCase{"None", {}, {}, "", ""},
        AltNameCase{"OtherKindsOnly",
                    {GeneralName::Dns("host.example"), GeneralName::Ip("10.1.2.3"), GeneralName::Uri("http://x/"),
                     GeneralName::Directory("/O=Example/CN=dir")},
                    {},
                    "",
                    ""},
        AltNameCase{"FirstEmail",
                    {GeneralName::Dns("host.example"), GeneralName::Email("first@example.com"),
                     GeneralName::Email("second@example.com")},
                    {},
                    "first@example.com",
                    ""},
        AltNameCase{"IssuerAltNameIgnored",
                    {GeneralName::Dns("host.example")},
                    {GeneralName::Email("ca@example.com"), GeneralName::Upn("ca@corp.example")},
                    "",
                    ""},
        AltNameCase{"Utf8Upn", {GeneralName::Upn("user@corp.example")}, {}, "", "user@corp.example"},
        AltNameCase{"Ia5UpnIgnored", {GeneralName::Upn("user@corp.example", V_ASN1_IA5STRING)}, {}, "", ""},
        AltNameCase{"FirstUtf8UpnAfterIa5",
                    {GeneralName::Upn("ia5@corp.example", V_ASN1_IA5STRING), GeneralName::Email("u@example.com"),
                     GeneralName::Upn("utf8@corp.example"), GeneralName::Upn("later@corp.example")},
                    {},
                    "u@example.com",
                    "utf8@corp.example"},
        AltNameCase{"OtherOtherNameIgnored",
                    {GeneralName::OtherName("1.3.6.1.4.1.311.25.1", "guid", V_ASN1_UTF8STRING)},
                    {},
                    "",
                    ""},
        AltNameCase{"UpnBytesUnescaped", {GeneralName::Upn("J\xC3\xBCrgen@corp.example")}, {}, "",
                    "J\xC3\xBCrgen@corp.example"}),
    [](const testing::TestParamInfo<AltNameCase>& info) { return std::string(info.param.name); });

// --- CRL issuer ------------------------------------------------------------------------------

struct CrlIssuerCase {
  const char* name;
  std::vector<DistPoint> points;
  uint32_t flags;
  const char* expected;  // null: the issuer printed with the same flags
};

class CrlIssuerTest : public testing::TestWithParam<CrlIssuerCase> {};

TEST_P(CrlIssuerTest, FromDistributionPointsElseIssuer) {
  CertSpec recipe = CertSpec::Leaf("/C=US/O=Example/CN=crl user");
  recipe.crlDistributionPoints = GetParam().points;
  const NVX::Cert cert = Leaf(recipe);
  // A null expectation means the fallback: the certificate's issuer printed with the same flags.
  const std::string expected = GetParam().expected != nullptr ? GetParam().expected : cert.GetIssuer(GetParam().flags);
  EXPECT_EQ(cert.GetCrlIssuer(GetParam().flags), expected);
}

DistPoint FullName(std::vector<GeneralName> names, std::vector<GeneralName> crlIssuer = {}) {
  DistPoint point;
  point.fullName = std::move(names);
  point.crlIssuer = std::move(crlIssuer);
  return point;
}

// A distribution point named relative to its CRL issuer, or to the certificate's issuer when none
// is given.
DistPoint Relative(Name relative, std::vector<GeneralName> crlIssuer = {}) {
  DistPoint point;
  point.relativeName = std::move(relative);
  point.crlIssuer = std::move(crlIssuer);
  return point;
}

DistPoint IssuerOnly(std::vector<GeneralName> crlIssuer) {
  DistPoint point;
  point.crlIssuer = std::move(crlIssuer);
  return point;
}

const GeneralName kUri = GeneralName::Uri("http://crl.example/ca.crl");
const GeneralName kDirectory = GeneralName::Directory("/C=US/O=Example/CN=CRL Dir");
const GeneralName kIndirect = GeneralName::Directory("/C=US/O=Other/CN=Indirect");

// Distribution points are tried in order, and the first that yields a directory name decides.
// Within a full name only its first entry counts, and only if it is a directory name. A relative
// name is prepended to the crlIssuer name if one is given, else to the certificate's issuer. A
// full name beats crlIssuer, which again counts only through its first entry, and with no name at
// all the issuer is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrlIssuerTest,
    testing::Values(
        CrlIssuerCase{"NoExtensionCompare", {}, NVX::kNameCompare, "O=Example,C=US"},
        CrlIssuerCase{"NoExtensionDisplay", {}, NVX::kNameDisplay, "O=Example, C=US"},
        CrlIssuerCase{"UriOnly", {FullName({kUri})}, NVX::kNameCompare, nullptr},
        CrlIssuerCase{"UriOnlyValues", {FullName({kUri})}, NVX::kNameValues, "Example,US"},
        CrlIssuerCase{"DirectoryName", {FullName({kDirectory})}, NVX::kNameCompare, "CN=CRL Dir,O=Example,C=US"},
        CrlIssuerCase{"DirectoryNameDisplay", {FullName({kDirectory})}, NVX::kNameDisplay,
                      "CN=CRL Dir, O=Example, C=US"},
        CrlIssuerCase{"OnlyFirstFullNameCounts", {FullName({kUri, kDirectory})}, NVX::kNameCompare, nullptr},
        CrlIssuerCase{"DirectoryNameBeforeUri", {FullName({kDirectory, kUri})}, NVX::kNameCompare,
                      "CN=CRL Dir,O=Example,C=US"},
        CrlIssuerCase{"RelativeName", {Relative("/CN=CRL1")}, NVX::kNameCompare, "CN=CRL1,O=Example,C=US"},
        // The relative part is always in the comparison form.
        CrlIssuerCase{"RelativeNameDisplay", {Relative("/CN=CRL1")}, NVX::kNameDisplay, "CN=CRL1,O=Example, C=US"},
        CrlIssuerCase{"CrlIssuerWithUri", {FullName({kUri}, {kIndirect})}, NVX::kNameCompare,
                      "CN=Indirect,O=Other,C=US"},
        CrlIssuerCase{"CrlIssuerAlone", {IssuerOnly({kIndirect})}, NVX::kNameCompare, "CN=Indirect,O=Other,C=US"},
        CrlIssuerCase{"FullNameBeforeCrlIssuer", {FullName({kDirectory}, {kIndirect})}, NVX::kNameCompare,
                      "CN=CRL Dir,O=Example,C=US"},
        CrlIssuerCase{"RelativeToCrlIssuer", {Relative("/CN=Part2", {kIndirect})}, NVX::kNameCompare,
                      "CN=Part2,CN=Indirect,O=Other,C=US"},
        CrlIssuerCase{"CrlIssuerFirstNameNotDirectory", {FullName({kUri}, {kUri, kIndirect})}, NVX::kNameCompare,
                      nullptr},
        CrlIssuerCase{"SecondPointDecides", {FullName({kUri}), FullName({kDirectory})}, NVX::kNameCompare,
                      "CN=CRL Dir,O=Example,C=US"},
        CrlIssuerCase{"FirstPointDecides", {Relative("/CN=CRL1"), FullName({kDirectory})}, NVX::kNameCompare,
                      "CN=CRL1,O=Example,C=US"}),
    [](const testing::TestParamInfo<CrlIssuerCase>& info) { return std::string(info.param.name); });

// --- dates --------------------------------------------------------------------------------

struct DateCase {
  const char* name;
  std::time_t notAfter;
  // Filled in field order: year, month, day of week, day, hour, minute, second, milliseconds.
  PkiSystemTime expected;
};

class ExpireDateTest : public testing::TestWithParam<DateCase> {};

// GetExpireDate converts notAfter to UTC calendar fields, including the day of week counted from
// Sunday as 0, and always writes zero milliseconds.
TEST_P(ExpireDateTest, NotAfterAsUtcSystemTime) {
  CertSpec recipe = CertSpec::Leaf("/CN=dates");
  recipe.notAfter = GetParam().notAfter;
  const NVX::Cert cert = Leaf(recipe);
  // Milliseconds are preset to 999 so the zero written back is visible.
  PkiSystemTime time{};
  time.wMilliseconds = 999;
  ASSERT_TRUE(cert.GetExpireDate(time));
  const PkiSystemTime& e = GetParam().expected;
  EXPECT_EQ(time.wYear, e.wYear);
  EXPECT_EQ(time.wMonth, e.wMonth);
  EXPECT_EQ(time.wDayOfWeek, e.wDayOfWeek);
  EXPECT_EQ(time.wDay, e.wDay);
  EXPECT_EQ(time.wHour, e.wHour);
  EXPECT_EQ(time.wMinute, e.wMinute);
  EXPECT_EQ(time.wSecond, e.wSecond);
  EXPECT_EQ(time.wMilliseconds, 0);
}

// 15 July 2031 falls on a Tuesday, hence day of week 2; from 2050 on RFC 5280 requires
// GeneralizedTime, so the 2051 row reads the other time format.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpireDateTest,
    testing::Values(DateCase{"UtcTime", pki_test::UtcTime(2031, 7, 15, 13, 45, 30), {2031, 7, 2, 15, 13, 45, 30, 0}},
                    DateCase{"GeneralizedTime", pki_test::UtcTime(2051, 1, 1, 0, 0, 1), {2051, 1, 0, 1, 0, 0, 1, 0}},
                    DateCase{"LeapDay", pki_test::UtcTime(2032, 2, 29, 23, 59, 59), {2032, 2, 0, 29, 23, 59, 59, 0}},
                    DateCase{"Past", pki_test::UtcTime(2001, 12, 31, 12, 0, 0), {2001, 12, 1, 31, 12, 0, 0, 0}}),
    [](const testing::TestParamInfo<DateCase>& info) { return std::string(info.param.name); });

struct LifetimeCase {
  const char* name;
  std::time_t notBefore;
  std::time_t notAfter;
  bool expired;
  bool lifetimeValid;
};

class LifetimeTest : public testing::TestWithParam<LifetimeCase> {};

// IsExpired looks only at notAfter, while IsLifetimeValid needs the present time between both
// bounds, so a not-yet-valid certificate is neither expired nor valid.
TEST_P(LifetimeTest, ExpiredAndLifetimeValid) {
  CertSpec recipe = CertSpec::Leaf("/CN=lifetime");
  recipe.notBefore = GetParam().notBefore;
  recipe.notAfter = GetParam().notAfter;
  const NVX::Cert cert = Leaf(recipe);
  EXPECT_EQ(cert.IsExpired(), GetParam().expired);
  EXPECT_EQ(cert.IsLifetimeValid(), GetParam().lifetimeValid);
}

// LongAgo uses dates before 1970, negative time_t values, which must still read as past and
// expired.
INSTANTIATE_TEST_SUITE_P(
    Cases, LifetimeTest,
    testing::Values(
        LifetimeCase{"Current", pki_test::Now() - pki_test::kDay, pki_test::Now() + pki_test::kDay, false, true},
        LifetimeCase{"Expired", pki_test::Now() - 30 * pki_test::kDay, pki_test::Now() - pki_test::kDay, true, false},
        LifetimeCase{"NotYetValid", pki_test::Now() + pki_test::kDay, pki_test::Now() + 30 * pki_test::kDay, false,
                     false},
        LifetimeCase{"FarFuture", pki_test::Now() - pki_test::kDay, pki_test::UtcTime(2100, 1, 1), false, true},
        LifetimeCase{"LongAgo", pki_test::UtcTime(1960, 1, 1), pki_test::UtcTime(1965, 1, 1), true, false},
        // Past the end of a 64-bit nanosecond clock (2262); 99991231235959Z
        // is the usual "no expiry" date.
        LifetimeCase{"Year2300", pki_test::Now() - pki_test::kDay, pki_test::UtcTime(2300, 1, 1), false, true},
        LifetimeCase{"NoExpiryDate", pki_test::Now() - pki_test::kDay, pki_test::UtcTime(9999, 12, 31, 23, 59, 59),
                     false, true}),
    [](const testing::TestParamInfo<LifetimeCase>& info) { return std::string(info.param.name); });

}  // namespace
