// OpenSSL start-up of the installed library, seen from pkitool as a user
// would run it: the configuration file beside the library and the policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/process.h"

namespace {

using pki::test::BinaryDir;
using pki::test::RunProcess;
using pki::test::TempDir;
using pki::test::WriteFile;

const std::map<std::string, std::string> kNoPolicy = {{"NVX_POLICY_FILE", "/nonexistent/policy.reg"}};

TEST(StartupTest, NormalStartLeavesFipsUnset) {
  const auto result = RunProcess({BinaryDir() + "/pkitool", "crypto"}, kNoPolicy);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.output.find("FIPS state:          FIPS_NOTSET"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("FIPS group policy:   not in force"), std::string::npos) << result.output;
}

TEST(StartupTest, GroupPolicySwitchesFipsOnAtStart) {
  TempDir dir;
  WriteFile(dir.File("policy.reg"), "[Software\\Policies\\ZIDUzavudi]\n\"FIPS\"=dword:00000000\n");
  const auto result = RunProcess({BinaryDir() + "/pkitool", "crypto", "--json"},
                                 {{"NVX_POLICY_FILE", dir.File("policy.reg")}});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.output.find("\"fipsState\":\"FIPS_ON\""), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\"groupPolicy\":true"), std::string::npos) << result.output;
}

TEST(StartupTest, GroupPolicyKeepsFipsOnWhenAskedOff) {
  TempDir dir;
  WriteFile(dir.File("policy.reg"), "[Software\\Policies\\ZIDUzavudi]\n\"FIPS\"=dword:00000000\n");
  const auto result = RunProcess({BinaryDir() + "/pkitool", "crypto", "--fips", "off"},
                                 {{"NVX_POLICY_FILE", dir.File("policy.reg")}});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.output.find("FIPS state:          FIPS_ON"), std::string::npos) << result.output;
}

// A library installed without its "nvx_openssl.cnf": FIPS can no longer be
// switched, and switching it on says so in the log.
TEST(StartupTest, MissingConfigurationFileMeansFipsErr) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::copy_file(BinaryDir() + "/pkitool", dir.File("pkitool"));
  fs::copy_file(fs::canonical(BinaryDir() + "/libpki.so.1"), dir.File("libpki.so.1"));
  ASSERT_FALSE(fs::exists(dir.File("nvx_openssl.cnf")));
  const auto result = RunProcess({dir.File("pkitool"), "crypto", "--fips", "on"}, kNoPolicy);
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.output.find("PKI: FIPS mode is not supported on ARM64.\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("PKI: Crypto module FIPS state could not be set.\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("FIPS state:          FIPS_ERR"), std::string::npos) << result.output;
}

}  // namespace
