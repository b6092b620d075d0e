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
// switched, switching it on says so in the log, and the tool reports the
// state it read back as a failure.
TEST(StartupTest, MissingConfigurationFileMeansFipsErr) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::copy_file(BinaryDir() + "/pkitool", dir.File("pkitool"));
  fs::copy_file(fs::canonical(BinaryDir() + "/libpki.so.1"), dir.File("libpki.so.1"));
  ASSERT_FALSE(fs::exists(dir.File("nvx_openssl.cnf")));
  const auto result = RunProcess({dir.File("pkitool"), "crypto", "--fips", "on"}, kNoPolicy);
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  EXPECT_NE(result.errors.find("PKI: Crypto module FIPS state could not be set.\n"), std::string::npos)
      << result.errors;
  EXPECT_NE(result.errors.find("pkitool crypto: FIPS mode is not on after asking for it on"), std::string::npos)
      << result.errors;
  EXPECT_NE(result.output.find("FIPS state:          FIPS_ERR"), std::string::npos) << result.output;
}

// The tool reports the state read back after the switch: exit status 0 only
// when it is the one asked for. The ARM64 line only comes from ARM64 builds.
TEST(StartupTest, FipsSwitchReportsTheStateReadBack) {
  for (const char* asked : {"on", "off"}) {
    const auto result = RunProcess({BinaryDir() + "/pkitool", "crypto", "--fips", asked, "--json"}, kNoPolicy);
    const bool enabled = result.output.find("\"fipsEnabled\":true") != std::string::npos;
    ASSERT_NE(result.output.find("\"fipsEnabled\":"), std::string::npos) << result.output;
    const bool reached = enabled == (std::string(asked) == "on");
    EXPECT_EQ(result.exitCode, reached ? 0 : 1) << asked << "\n" << result.output << result.errors;
    EXPECT_NE(result.output.find(std::string("\"requested\":\"") + asked + "\",\"reached\":" +
                                 (reached ? "true" : "false") + "}"),
              std::string::npos)
        << result.output;
#if !defined(__aarch64__)
    EXPECT_EQ(result.errors.find("ARM64"), std::string::npos) << result.errors;
#endif
  }
  // The FIPS provider is not part of this build: asking for FIPS mode is
  // answered with the state read back, not the state asked for.
  const auto text = RunProcess({BinaryDir() + "/pkitool", "crypto", "--fips", "on"}, kNoPolicy);
  if (text.output.find("FIPS provider active: no") != std::string::npos) {
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_NE(text.errors.find("(the FIPS provider is not available to the library)"), std::string::npos)
        << text.errors;
  }
}

}  // namespace
