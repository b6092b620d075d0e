/*
 * Exercises NVX::Crl against CRLs signed by one CA that a shared PKI builder creates on first use,
 * feeding the DER bytes to the Crl constructor that takes a pointer and a length. Parameterized
 * suites pin down three things: unusable input gives an empty object that answers null, empty
 * strings and false; nextUpdate drives GetNextUpdate and IsExpired; and the issuing distribution
 * point becomes GetIdpName. The last suite ties a certificate's CRL distribution point, read back
 * through NVX::Cert::GetCrlIssuer, to the matching CRL's GetIdpName, so the two sides of a
 * partitioned CRL compare equal as strings.
 */
#include "nvx/crl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvx/cert.h"
#include "nvx/text.h"
#include "tests/support/pki_builder.h"

namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::GeneralName;
using pki_test::IdpSpec;
using pki_test::Name;
using pki_test::PkiBuilder;
using pki_test::TestCert;

// Member order matters: builder is constructed before ca, which is issued from it by the default
// member initializer.
struct Shared {
  PkiBuilder builder;
  TestCert ca = builder.Root(CertSpec::Ca("/C=US/O=Example"));
};

// Function-local static, so the builder and the CA are made on the first call and shared by every
// test and every parameter lambda; every CRL here therefore has the issuer /C=US/O=Example.
Shared& Pki() {
  static Shared shared;
  return shared;
}

// der is destroyed on return, so the returned Crl must already hold its own parsed X509_CRL rather
// than point into the buffer.
NVX::Crl ToCrl(const pki_test::TestCrl& crl) {
  const pki_test::Der der = crl.ToDer();
  return NVX::Crl(der.data(), static_cast<uint32_t>(der.size()));
}

// Signs the recipe with the shared CA; an empty recipe {} takes the builder's defaults.
NVX::Crl Issue(const CrlSpec& recipe) { return ToCrl(Pki().builder.IssueCrl(Pki().ca, recipe)); }

// --- empty objects --------------------------------------------------------------

struct EmptyCase {
  const char* name;
  std::function<NVX::Crl()> make;
};

class EmptyCrlTest : public testing::TestWithParam<EmptyCase> {};

// Each case must leave the object without an X509_CRL, and every getter then answers null, an
// empty string or false.
TEST_P(EmptyCrlTest, AnswersNeutralValues) {
  const NVX::Crl crl = GetParam().make();
  EXPECT_EQ(crl.GetCrl(), nullptr);
  EXPECT_EQ(crl.GetDigest(), "");
  EXPECT_EQ(crl.GetIssuer(NVX::kNameDisplay), "");
  EXPECT_EQ(crl.GetIssuerX509Name(), nullptr);
  EXPECT_EQ(crl.GetIdpName(), "");
  // The fields are set to 1 through 8 so the checks on the first and last field can show that a
  // failed call leaves the structure untouched.
  PkiSystemTime time{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(crl.GetNextUpdate(time));
  EXPECT_EQ(time.wYear, 1);
  EXPECT_EQ(time.wMilliseconds, 8);
  // Unlike an empty certificate, an empty CRL is not expired.
  EXPECT_FALSE(crl.IsExpired());
}

// Bytes that do not parse as a CRL; the ZeroLength case passes them with length 0, so there only
// the length decides.
const unsigned char kGarbage[] = {0x30, 0x03, 0x02, 0x01, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyCrlTest,
    testing::Values(EmptyCase{"Default", [] { return NVX::Crl(); }},
                    EmptyCase{"ZeroLength", [] { return NVX::Crl(kGarbage, 0); }},
                    EmptyCase{"NullData", [] { return NVX::Crl(nullptr, 5); }},
                    EmptyCase{"NotACrl", [] { return NVX::Crl(kGarbage, sizeof(kGarbage)); }},
                    EmptyCase{"Certificate",
                              [] {
                                // A well-formed DER certificate is still not a CRL, so it too must
                                // yield an empty object.
                                const pki_test::Der der = Pki().ca.ToDer();
                                return NVX::Crl(der.data(), static_cast<uint32_t>(der.size()));
                              }},
                    EmptyCase{"NullX509Crl", [] { return NVX::Crl(static_cast<X509_CRL*>(nullptr)); }}),
    [](const testing::TestParamInfo<EmptyCase>& info) { return std::string(info.param.name); });

// --- contents -------------------------------------------------------------------

TEST(CrlTest, DigestIssuerAndIssuerName) {
  const pki_test::TestCrl built = Pki().builder.IssueCrl(Pki().ca, {});
  const pki_test::Der der = built.ToDer();
  const NVX::Crl crl(der.data(), static_cast<uint32_t>(der.size()));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The reference value is SHA-1 over the exact DER bytes, hex-encoded by the same helper, so
  // GetDigest must hash the encoding as it was given.
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha1(), nullptr), 1);
  EXPECT_EQ(crl.GetDigest(), NVX::buf_to_hexstr(digest, size));
  // A 20-byte SHA-1 value gives 40 hex characters.
  EXPECT_EQ(crl.GetDigest().size(), 40u);

  // The display form lists the RDNs last-first with ", " between them; the compare form below
  // keeps that order but drops the spaces.
  EXPECT_EQ(crl.GetIssuer(NVX::kNameDisplay), "O=Example, C=US");
  EXPECT_EQ(crl.GetIssuer(NVX::kNameCompare), "O=Example,C=US");
  // The returned pointer is the CRL's own issuer name, not a copy, so it is valid only while crl
  // holds that X509_CRL.
  const auto* issuer = static_cast<const X509_NAME*>(crl.GetIssuerX509Name());
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(issuer, X509_CRL_get_issuer(crl.GetCrl()));
  // X509_NAME_cmp returns 0 for equal names, so the CRL issuer must equal the CA subject.
  EXPECT_EQ(X509_NAME_cmp(issuer, X509_get_subject_name(Pki().ca.x509())), 0);
}

TEST(CrlTest, MovingHandsOverTheCrlAndEmptiesTheSource) {
  NVX::Crl source = Issue({});
  // The raw pointer is kept only to prove that the same object moves, not a copy of it.
  X509_CRL* held = source.GetCrl();
  NVX::Crl moved(std::move(source));
  EXPECT_EQ(moved.GetCrl(), held);
  EXPECT_EQ(source.GetCrl(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  // target already holds a CRL of its own, which the move assignment replaces.
  NVX::Crl target = Issue({});
  target = std::move(moved);
  EXPECT_EQ(target.GetCrl(), held);
  EXPECT_EQ(moved.GetCrl(), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(CrlTest, CopiesOutliveTheOriginal) {
  auto original = std::make_unique<NVX::Crl>(Issue({}));
  // A duplicate the test owns; freeing it right after fromPointer is built shows that this
  // constructor keeps its own reference instead of borrowing mine.
  X509_CRL* mine = X509_CRL_dup(original->GetCrl());
  const NVX::Crl fromPointer(mine);
  X509_CRL_free(mine);
  const NVX::Crl copied(*original);
  NVX::Crl assigned;
  assigned = *original;
  // Copy construction and copy assignment each produce a distinct X509_CRL.
  EXPECT_NE(copied.GetCrl(), original->GetCrl());
  EXPECT_NE(assigned.GetCrl(), original->GetCrl());
  const std::string digest = original->GetDigest();
  // Destroys the original; the copies must still report the same digest afterwards.
  original.reset();
  EXPECT_NE(copied.GetCrl(), nullptr);
  EXPECT_EQ(copied.GetDigest(), digest);
  EXPECT_EQ(assigned.GetDigest(), digest);
  EXPECT_EQ(fromPointer.GetDigest(), digest);
}

TEST(CrlTest, SelfAssignmentAndAssigningEmpty) {
  NVX::Crl crl = Issue({});
  X509_CRL* before = crl.GetCrl();
  NVX::Crl& alias = crl;
  // Assigning through a reference to itself must keep the very same X509_CRL pointer.
  crl = alias;
  EXPECT_EQ(crl.GetCrl(), before);
  // Assigning a default-constructed Crl empties the target.
  crl = NVX::Crl();
  EXPECT_EQ(crl.GetCrl(), nullptr);
}

TEST(CrlTest, DestroysThroughBasePointer) {
  // The destructor is virtual: a host may own a Crl through a base pointer.
  std::unique_ptr<NVX::Crl> crl = std::make_unique<NVX::Crl>(Issue({}));
  EXPECT_NE(crl->GetCrl(), nullptr);
}

// --- next update ------------------------------------------------------------------

TEST(CrlTest, NextUpdateAsUtcSystemTime) {
  CrlSpec recipe;
  // 29 February exists because 2032 is a leap year.
  recipe.nextUpdate = pki_test::UtcTime(2032, 2, 29, 6, 7, 8);
  const NVX::Crl crl = Issue(recipe);
  PkiSystemTime time{};
  // wMilliseconds starts non-zero so the test can show that a successful call overwrites it with
  // 0.
  time.wMilliseconds = 500;
  ASSERT_TRUE(crl.GetNextUpdate(time));
  EXPECT_EQ(time.wYear, 2032);
  EXPECT_EQ(time.wMonth, 2);
  EXPECT_EQ(time.wDayOfWeek, 0);  // a Sunday
  EXPECT_EQ(time.wDay, 29);
  EXPECT_EQ(time.wHour, 6);
  EXPECT_EQ(time.wMinute, 7);
  EXPECT_EQ(time.wSecond, 8);
  EXPECT_EQ(time.wMilliseconds, 0);
}

struct ExpiryCase {
  const char* name;
  std::optional<std::time_t> nextUpdate;
  bool expired;
  bool hasNextUpdate;
};

class CrlExpiryTest : public testing::TestWithParam<ExpiryCase> {};

TEST_P(CrlExpiryTest, ExpiredOnlyPastNextUpdate) {
  CrlSpec recipe;
  // A lastUpdate 30 days back stays before every nextUpdate in the table, including the Expired
  // case one day ago.
  recipe.lastUpdate = pki_test::Now() - 30 * pki_test::kDay;
  recipe.nextUpdate = GetParam().nextUpdate;
  const NVX::Crl crl = Issue(recipe);
  PkiSystemTime time{};
  // GetNextUpdate succeeds exactly when the CRL carries a nextUpdate, and IsExpired is expected
  // only for a nextUpdate before now.
  EXPECT_EQ(crl.GetNextUpdate(time), GetParam().hasNextUpdate);
  EXPECT_EQ(crl.IsExpired(), GetParam().expired);
}

// Now() is read once, when the cases are built, so Current and Expired lie one day on either side
// of that moment; even year 9999 must count as not expired.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrlExpiryTest,
    testing::Values(ExpiryCase{"Current", pki_test::Now() + pki_test::kDay, false, true},
                    ExpiryCase{"Expired", pki_test::Now() - pki_test::kDay, true, true},
                    ExpiryCase{"FarFuture", pki_test::UtcTime(2060, 1, 1), false, true},
                    ExpiryCase{"BeyondYear2262", pki_test::UtcTime(2326, 11, 19), false, true},
                    ExpiryCase{"Year9999", pki_test::UtcTime(9999, 12, 31, 23, 59, 59), false, true},
                    ExpiryCase{"NoNextUpdateNeverExpires", std::nullopt, false, false}),
    [](const testing::TestParamInfo<ExpiryCase>& info) { return std::string(info.param.name); });

// --- issuing distribution point ------------------------------------------------------

IdpSpec FullIdp(std::vector<GeneralName> names) {
  IdpSpec idp;
  idp.fullName = std::move(names);
  return idp;
}

IdpSpec RelativeIdp(Name relative) {
  IdpSpec idp;
  idp.relativeName = std::move(relative);
  return idp;
}

// Sets only a scope flag, so the extension is present but names no distribution point.
IdpSpec FlagsOnlyIdp() {
  IdpSpec idp;
  idp.onlyUserCerts = true;
  return idp;
}

struct IdpCase {
  const char* name;
  std::optional<IdpSpec> idp;
  const char* expected;
};

class IdpNameTest : public testing::TestWithParam<IdpCase> {};

TEST_P(IdpNameTest, PrintedWithCompareFlags) {
  CrlSpec recipe;
  recipe.issuingDistributionPoint = GetParam().idp;
  // In the table below, GetIdpName is non-empty only when the first full name is a directory name
  // or a relative name is set.
  EXPECT_EQ(Issue(recipe).GetIdpName(), GetParam().expected);
}

const GeneralName kUri = GeneralName::Uri("http://crl.example/part1.crl");
const GeneralName kDirectory = GeneralName::Directory("/C=US/O=Example/CN=Part Dir");

// Worked example: RelativeName appends CN=Part1 to the issuer O=Example,C=US, giving
// "CN=Part1,O=Example,C=US"; a leading URI gives "" even when a directory name follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdpNameTest,
    testing::Values(IdpCase{"NoExtension", std::nullopt, ""}, IdpCase{"NoDistributionPoint", FlagsOnlyIdp(), ""},
                    IdpCase{"UriOnly", FullIdp({kUri}), ""},
                    IdpCase{"DirectoryName", FullIdp({kDirectory}), "CN=Part Dir,O=Example,C=US"},
                    IdpCase{"OnlyFirstFullNameCounts", FullIdp({kUri, kDirectory}), ""},
                    IdpCase{"DirectoryNameBeforeUri", FullIdp({kDirectory, kUri}), "CN=Part Dir,O=Example,C=US"},
                    IdpCase{"RelativeName", RelativeIdp("/CN=Part1"), "CN=Part1,O=Example,C=US"}),
    [](const testing::TestParamInfo<IdpCase>& info) { return std::string(info.param.name); });

// A certificate and the CRL that covers it name the same partition.
struct PartitionCase {
  const char* name;
  pki_test::DistPoint point;
  IdpSpec idp;
};

class PartitionTest : public testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTest, CertCrlIssuerMatchesIdpName) {
  CertSpec recipe = CertSpec::Leaf("/C=US/O=Example/CN=partitioned");
  recipe.crlDistributionPoints = {GetParam().point};
  // The certificate comes from the same CA and carries exactly one CRL distribution point.
  const pki_test::Der der = Pki().builder.Issue(Pki().ca, recipe).ToDer();
  const NVX::Cert cert(der.data(), static_cast<uint32_t>(der.size()));
  CrlSpec crlSpec;
  crlSpec.issuingDistributionPoint = GetParam().idp;
  const NVX::Crl crl = Issue(crlSpec);
  // Non-empty, so the equality below cannot pass merely because both strings are empty.
  EXPECT_FALSE(crl.GetIdpName().empty());
  EXPECT_EQ(cert.GetCrlIssuer(NVX::kNameCompare), crl.GetIdpName());
  // The partition name must differ from the plain CRL issuer, so a CRL covering the whole CA does
  // not match it.
  EXPECT_NE(cert.GetCrlIssuer(NVX::kNameCompare), crl.GetIssuer(NVX::kNameCompare));
}

pki_test::DistPoint RelativePoint(Name relative) {
  pki_test::DistPoint point;
  point.relativeName = std::move(relative);
  return point;
}

pki_test::DistPoint FullPoint(std::vector<GeneralName> names) {
  pki_test::DistPoint point;
  point.fullName = std::move(names);
  return point;
}

// Each case names the same partition on both sides; in the DirectoryName case the certificate
// point lists the URI after the directory name, and only the directory name reaches the IDP.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionTest,
    testing::Values(PartitionCase{"Relative", RelativePoint("/CN=Part1"), RelativeIdp("/CN=Part1")},
                    PartitionCase{"DirectoryName", FullPoint({kDirectory, kUri}), FullIdp({kDirectory})}),
    [](const testing::TestParamInfo<PartitionCase>& info) { return std::string(info.param.name); });

}  // namespace
