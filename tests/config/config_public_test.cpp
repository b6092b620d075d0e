// The configuration functions as a host sees them: exported from libpki.so,
// with records and texts that the host hands back to the library to release.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pki/ipki.h"
#include "pki/pki.h"

namespace fs = std::filesystem;

namespace {

// Each name is looked up in the global symbol scope of the running process, so a null address
// means no loaded library exports that function under its plain C name.
TEST(ConfigExportsTest, AllSixFunctionsAreExported) {
  for (const char* name : {"PKI_ReadConfig", "PKI_ReadConfigString", "PKI_WriteConfig", "PKI_WriteConfigString",
                           "PKI_FreeConfig", "PKI_FreeConfigString"}) {
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

TEST(ConfigExportsTest, TextInFileOutAndBackThroughTheLibrary) {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a writable
  // std::string whose buffer is handed over through data().
  std::string pattern = (fs::temp_directory_path() / "pki-config-public-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;

  PkiConfig* config = nullptr;
  // Line and column start non-zero so the checks below show that a successful read sets both to 0.
  uint32_t line = 1, column = 1;
  ASSERT_EQ(PKI_ReadConfigString(&config, "LdapURLs = ldap://dir.example\nOCSPNonce = 1\n", &line, &column), 1u);
  EXPECT_EQ(line, 0u);
  EXPECT_EQ(column, 0u);
  ASSERT_EQ(PKI_WriteConfig(config, folder.c_str()), 1u);
  PKI_FreeConfig(config);

  std::ifstream in(folder / "pki_config", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The file ends each line with "\r\n", while the text form read back further down ends each line
  // with "\n".
  EXPECT_EQ(text.str(), "LdapURLs = ldap://dir.example\r\nOCSPNonce = 1\r\n");

  // Reset so that the non-null check below proves PKI_ReadConfig filled the pointer, not the
  // earlier read.
  config = nullptr;
  ASSERT_EQ(PKI_ReadConfig(&config, folder.c_str(), &line, &column), 1u);
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->ldapUrlCount, 1u);
  EXPECT_STREQ(config->ldapUrls[0], "ldap://dir.example");
  EXPECT_EQ(config->ocspNonce, 1u);

  char* out = nullptr;
  ASSERT_EQ(PKI_WriteConfigString(config, &out), 1u);
  EXPECT_STREQ(out, "LdapURLs = ldap://dir.example\nOCSPNonce = 1\n");
  // A text from PKI_WriteConfigString goes back through PKI_FreeConfigString; a record goes back
  // through PKI_FreeConfig.
  PKI_FreeConfigString(out);
  PKI_FreeConfig(config);
  fs::remove_all(folder);
}

TEST(ConfigExportsTest, PrivateInstanceReleasesItsTextWithFreeBuffer) {
  IPKI* instance = PKI_newPKI(nullptr);
  ASSERT_NE(instance, nullptr);
  PkiConfig* config = nullptr;
  uint32_t line = 0, column = 0;
  ASSERT_EQ(instance->ReadConfigString(&config, "DisableCache = 1\n", &line, &column), 1u);
  char* text = nullptr;
  ASSERT_EQ(instance->WriteConfigString(config, &text), 1u);
  EXPECT_STREQ(text, "DisableCache = 1\n");
  // Through the instance, the written text is released with FreeBuffer instead of the exported
  // PKI_FreeConfigString.
  instance->FreeBuffer(text);
  instance->FreeConfig(config);
  PKI_deletePKI(instance);
}

}  // namespace
