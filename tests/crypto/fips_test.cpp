// The facade's FIPS state machine and the group policy file.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <string>

#include "pki/crypto/crypto_api.h"
#include "pki/platform/policy.h"
#include "tests/support/process.h"

namespace {

using pki::test::TempDir;
using pki::test::WriteFile;

// No group policy for this process, whatever the machine has.
class NoPolicyEnvironment : public ::testing::Environment {
 public:
  // The last argument 1 replaces any NVX_POLICY_FILE the environment already sets, so the policy
  // lookup reads a path that does not exist and cannot switch FIPS on.
  void SetUp() override { setenv("NVX_POLICY_FILE", "/nonexistent/policy.reg", 1); }
};
// gtest takes ownership of the environment and runs its SetUp before any test; the pointer is kept
// only so the registration happens during static initialisation.
const auto* const kNoPolicy = ::testing::AddGlobalTestEnvironment(new NoPolicyEnvironment);

TEST(FipsStateTest, OnThenOffThenOnAgainIsRefused) {
  pki::CCryptoApi api;
  // ASSERT rather than EXPECT, because every later step assumes the facade starts unset.
  ASSERT_EQ(api.GetFIPSState(), PKI_FIPS_NOTSET);
  EXPECT_STREQ(api.GetFIPSStateName(), "FIPS_NOTSET");
  EXPECT_EQ(api.SetFIPSMode(1), 1);
  EXPECT_STREQ(api.GetFIPSStateName(), "FIPS_ON");
  EXPECT_EQ(api.SetFIPSMode(1), 1);
  // Going from on to off is accepted and returns 1, as does repeating the mode already in force.
  EXPECT_EQ(api.SetFIPSMode(0), 1);
  EXPECT_STREQ(api.GetFIPSStateName(), "FIPS_OFF");
  EXPECT_EQ(api.SetFIPSMode(0), 1);
  // Once off has followed on, asking for on again returns 0 and leaves the state FIPS_OFF, with no
  // fips=yes in OpenSSL's default properties.
  EXPECT_EQ(api.SetFIPSMode(1), 0);
  EXPECT_STREQ(api.GetFIPSStateName(), "FIPS_OFF");
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
}

TEST(FipsStateTest, OffFromTheStart) {
  pki::CCryptoApi api;
  EXPECT_EQ(api.SetFIPSMode(0), 1);
  EXPECT_STREQ(api.GetFIPSStateName(), "FIPS_OFF");
  // Choosing off first also locks out on, so the refusal comes from having been off, not from the
  // on-then-off order.
  EXPECT_EQ(api.SetFIPSMode(1), 0);
}

TEST(FipsStateTest, SetDefaultPropertiesWithNullResetsTheState) {
  pki::CCryptoApi api;
  ASSERT_EQ(api.SetFIPSMode(1), 1);
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 1);
  // A null property string brings the facade back to FIPS_NOTSET and clears fips from the default
  // properties, after which either mode may be chosen.
  EXPECT_EQ(api.SetDefaultProperties(nullptr), 1);
  EXPECT_STREQ(api.GetFIPSStateName(), "FIPS_NOTSET");
  EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
  // From the unset state FIPS may be chosen again.
  EXPECT_EQ(api.SetFIPSMode(0), 1);
}

// In state FIPS_ON the FIPS-aware constructors ask for "fips=yes"; a query
// the caller gives is used as it is.
TEST(FipsStateTest, FipsAwareConstructorsUseTheFipsQuery) {
  // With a FIPS provider available in the default context, a fips=yes fetch would succeed and the
  // chosen query could not be seen in the result.
  if (OSSL_PROVIDER_available(nullptr, "fips") == 1) {
    GTEST_SKIP() << "a FIPS provider is loaded here: fips=yes fetches succeed, so the query cannot be observed";
  }
  pki::CCryptoApi api;
  EVP_MD* before = api.EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(before, nullptr);
  EVP_MD_free(before);

  ASSERT_EQ(api.SetFIPSMode(1), 1);
  // With FIPS on and a null query the facade fetches with fips=yes, which fails here; EVP_MD_free
  // then receives null.
  EVP_MD* fipsOnly = api.EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_EQ(fipsOnly, nullptr) << "no provider offers fips=yes here, so the fetch must fail";
  EVP_MD_free(fipsOnly);
  // A query the caller gives is passed on unchanged, so fips=no finds the default SHA256.
  EVP_MD* callerQuery = api.EVP_MD_fetch(nullptr, "SHA256", "fips=no");
  EXPECT_NE(callerQuery, nullptr);
  EVP_MD_free(callerQuery);

  ASSERT_EQ(api.SetFIPSMode(0), 1);
  EVP_MD* after = api.EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(after, nullptr);
  EVP_MD_free(after);
  // The failed fetch leaves entries on this thread's OpenSSL error queue; clearing them keeps them
  // out of later tests.
  ERR_clear_error();
}

struct PolicyCase {
  const char* name;
  const char* content;  // null: no file at all
  // What FipsPolicyInForce must return for this content.
  bool inForce;
};

class PolicyFileTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyFileTest, InForceOnlyForDwordZero) {
  TempDir dir;
  const std::string path = dir.File("policy.reg");
  // For the NoFile case nothing is written, so the path names a missing file in an empty
  // directory.
  if (GetParam().content != nullptr) WriteFile(path, GetParam().content);
  EXPECT_EQ(pki::platform::FipsPolicyInForce(path), GetParam().inForce);
}

// The lambda makes each case's name the test suffix. Only a FIPS dword of zero in the expected
// section counts, with or without a hive prefix and CRLF line ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyFileTest,
    ::testing::Values(
        PolicyCase{"DwordZero", "[Software\\Policies\\ZIDUzavudi]\n\"FIPS\"=dword:00000000\n", true},
        PolicyCase{"WithHive", "Windows Registry Editor Version 5.00\r\n\r\n"
                               "[HKEY_CURRENT_USER\\Software\\Policies\\ZIDUzavudi]\r\n\"FIPS\"=dword:00000000\r\n",
                   true},
        PolicyCase{"DwordOne", "[Software\\Policies\\ZIDUzavudi]\n\"FIPS\"=dword:00000001\n", false},
        PolicyCase{"StringZero", "[Software\\Policies\\ZIDUzavudi]\n\"FIPS\"=\"0\"\n", false},
        PolicyCase{"OtherValue", "[Software\\Policies\\ZIDUzavudi]\n\"Other\"=dword:00000000\n", false},
        PolicyCase{"OtherSection", "[Software\\Policies\\Elsewhere]\n\"FIPS\"=dword:00000000\n", false},
        PolicyCase{"ValueBeforeSection", "\"FIPS\"=dword:00000000\n[Software\\Policies\\ZIDUzavudi]\n", false},
        PolicyCase{"BadNumber", "[Software\\Policies\\ZIDUzavudi]\n\"FIPS\"=dword:zz\n", false},
        PolicyCase{"Empty", "", false}, PolicyCase{"NoFile", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
