// Texts of list settings that hold the separators of the configuration
// format: the writer refuses those that would read back as other items or
// fields (a host storing user text must not get an extra PKCS#11 module or
// OCSP responder out of it), and writes the commas of LDAP URLs so that the
// URL keeps its meaning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pki/config/settings.h"
#include "pki/pki.h"
#include "pki/retrieval/url_parser.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace pki::config {
namespace {

using test::ReadFile;

ConfigPtr ReadText(const std::string& text) {
  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  EXPECT_EQ(PKI_ReadConfigString(&raw, text.c_str(), &line, &column), 1u) << text;
  return ConfigPtr(raw);
}

// The text PKI_WriteConfigString gives, with its status.
struct Written {
  uint32_t status = 0;
  std::string text;
  bool textGiven = false;
};

Written WriteText(const PkiConfig& config) {
  Written w;
  char* text = reinterpret_cast<char*>(1);  // must become null on refusal
  w.status = PKI_WriteConfigString(&config, &text);
  w.textGiven = text != nullptr;
  if (text != nullptr && w.status == 1u) w.text = text;
  if (w.status == 1u) PKI_FreeConfigString(text);
  return w;
}

// Which text of a list setting a case puts its value in.
enum class Field { kLdapUrl, kPkcs11Module, kPkcs11Entry, kOcspUrl };

// A record of defaults with one entry in the list of `field`, whose texts
// are ordinary except the one under test. The arrays live in the object.
class OneEntry {
 public:
  OneEntry(Field field, const char* value) : record_(ReadText("")) {
    switch (field) {
      case Field::kLdapUrl:
        url_ = const_cast<char*>(value);
        record_->ldapUrls = &url_;
        record_->ldapUrlCount = 1;
        break;
      case Field::kPkcs11Module:
      case Field::kPkcs11Entry:
        pkcs11_ = PkiPkcs11Entry{const_cast<char*>("/usr/lib/softhsm/libsofthsm2.so"), const_cast<char*>("My token"),
                                 1, 3};
        (field == Field::kPkcs11Module ? pkcs11_.modulePath : pkcs11_.entryText) = const_cast<char*>(value);
        record_->pkcs11Providers = &pkcs11_;
        record_->pkcs11ProviderCount = 1;
        break;
      case Field::kOcspUrl:
        responder_ = PkiOcspResponderEntry{const_cast<char*>(value), 1};
        record_->ocspResponders = &responder_;
        record_->ocspResponderCount = 1;
        break;
    }
  }
  ~OneEntry() {
    // The arrays are this object's, not the record's.
    record_->ldapUrls = nullptr;
    record_->ldapUrlCount = 0;
    record_->pkcs11Providers = nullptr;
    record_->pkcs11ProviderCount = 0;
    record_->ocspResponders = nullptr;
    record_->ocspResponderCount = 0;
  }
  OneEntry(const OneEntry&) = delete;
  OneEntry& operator=(const OneEntry&) = delete;

  const PkiConfig& record() const { return *record_; }

 private:
  ConfigPtr record_;
  char* url_ = nullptr;
  PkiPkcs11Entry pkcs11_{};
  PkiOcspResponderEntry responder_{};
};

// The text of `field` in the first entry of a record read back.
std::string TextOf(const PkiConfig& c, Field field) {
  switch (field) {
    case Field::kLdapUrl: return c.ldapUrlCount == 1 ? c.ldapUrls[0] : "<" + std::to_string(c.ldapUrlCount) + " items>";
    case Field::kPkcs11Module:
      return c.pkcs11ProviderCount == 1 ? c.pkcs11Providers[0].modulePath
                                        : "<" + std::to_string(c.pkcs11ProviderCount) + " items>";
    case Field::kPkcs11Entry:
      return c.pkcs11ProviderCount == 1 ? c.pkcs11Providers[0].entryText
                                        : "<" + std::to_string(c.pkcs11ProviderCount) + " items>";
    case Field::kOcspUrl:
      return c.ocspResponderCount == 1 ? c.ocspResponders[0].url
                                       : "<" + std::to_string(c.ocspResponderCount) + " items>";
  }
  return {};
}

struct Case {
  Field field;
  const char* value;
};

class ConfigSeparatorsTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  const fs::path folder_ = dir_.Path();
};

TEST_F(ConfigSeparatorsTest, TextsThatWouldReadBackAsOtherItemsAreRefused) {
  const std::vector<Case> injected = {
      // A second module of the injector's choosing.
      {Field::kPkcs11Entry, "My token,1;/path/evil.so;x;0"},
      {Field::kPkcs11Module, "/usr/lib/a.so;x;0,1;/path/evil.so"},
      // Fields shifted: the slot would come out of the entry text.
      {Field::kPkcs11Entry, "My token;7"},
      {Field::kPkcs11Module, "/usr/lib/a.so;evil"},
      // A second responder.
      {Field::kOcspUrl, "http://ocsp.example/,1;http://evil.example/"},
      // Line breaks start new settings, "#" a comment, in every list.
      {Field::kLdapUrl, "ldap://a.example\nAllowMD5 = 1"},
      {Field::kPkcs11Module, "/usr/lib/a.so\rAllowMD5 = 1"},
      {Field::kPkcs11Entry, "My token\nAllowMD5 = 1"},
      {Field::kOcspUrl, "http://ocsp.example/\nAllowMD5 = 1"},
      {Field::kLdapUrl, "ldap://a.example/#x"},
      {Field::kPkcs11Entry, "My #1 token"},
      {Field::kOcspUrl, "http://ocsp.example/#x"},
  };
  const std::string before = "# mine\r\nLdapTimeout = 20\r\n";
  test::WriteFile(folder_ / "pki_config", before);
  for (const Case& c : injected) {
    SCOPED_TRACE(c.value);
    OneEntry entry(c.field, c.value);
    const Written w = WriteText(entry.record());
    EXPECT_EQ(w.status, 34u);
    EXPECT_FALSE(w.textGiven);
    EXPECT_EQ(PKI_WriteConfig(&entry.record(), folder_.c_str()), 34u);
    EXPECT_EQ(ReadFile(folder_ / "pki_config"), before);
  }
  // Nothing was left beside the file either.
  EXPECT_EQ(test::FolderNames(folder_), std::vector<std::string>{"pki_config"});
}

TEST_F(ConfigSeparatorsTest, OrdinaryTextsAreWrittenUnchanged) {
  const std::vector<Case> ordinary = {
      {Field::kLdapUrl, "ldap://dir.example:389/o=Example?cACertificate;binary?base?(objectClass=*)"},
      {Field::kPkcs11Module, "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"},
      {Field::kPkcs11Module, "softhsm2"},
      {Field::kPkcs11Entry, "My token (slot 2)"},
      {Field::kPkcs11Entry, ""},
      // The URL is the last field of a responder: it may hold ";".
      {Field::kOcspUrl, "http://ocsp.example/a;b?c=d"},
  };
  for (const Case& c : ordinary) {
    SCOPED_TRACE(c.value);
    OneEntry entry(c.field, c.value);
    const Written w = WriteText(entry.record());
    ASSERT_EQ(w.status, 1u);
    EXPECT_NE(w.text.find(c.value), std::string::npos) << w.text;
    EXPECT_EQ(TextOf(*ReadText(w.text), c.field), c.value);

    ASSERT_EQ(PKI_WriteConfig(&entry.record(), folder_.c_str()), 1u);
    EXPECT_EQ(ReadFile(folder_ / "pki_config"), w.text.substr(0, w.text.size() - 1) + "\r\n");
    PkiConfig* raw = nullptr;
    uint32_t line = 0, column = 0;
    ASSERT_EQ(PKI_ReadConfig(&raw, folder_.c_str(), &line, &column), 1u);
    ConfigPtr fromFile(raw);
    EXPECT_EQ(TextOf(*fromFile, c.field), c.value);
  }
}

void ExpectSameMeaning(const std::string& original, const std::string& readBack) {
  RemoteUrl want, got;
  ASSERT_TRUE(ParseUrl(original.c_str(), &want));
  ASSERT_TRUE(ParseUrl(readBack.c_str(), &got)) << readBack;
  EXPECT_EQ(got.scheme, want.scheme);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.attributes, want.attributes);
  EXPECT_EQ(got.scope, want.scope);
  EXPECT_EQ(got.filter, want.filter);
}

TEST_F(ConfigSeparatorsTest, LdapUrlsWithCommasKeepTheirMeaning) {
  const std::vector<std::string> urls = {
      "ldap://dir.example/cn=CA 1,o=Example,c=DE",
      "ldap://dir.example:1389/o=Example,c=DE?cACertificate;binary,crossCertificatePair;binary?sub?(|(cn=a,b)(ou=x))",
      "ldaps://dir.example/o=Example,c=DE",
  };
  const ConfigPtr base = ReadText("");
  PkiConfig record = *base;  // numbers only; the array is this test's
  std::vector<char*> texts;
  for (const std::string& url : urls) texts.push_back(const_cast<char*>(url.c_str()));
  record.ldapUrls = texts.data();
  record.ldapUrlCount = static_cast<uint32_t>(texts.size());

  const Written w = WriteText(record);
  ASSERT_EQ(w.status, 1u);
  EXPECT_EQ(w.text.substr(0, w.text.find(',')), "LdapURLs = ldap://dir.example/cn=CA 1%2Co=Example%2Cc=DE");

  ASSERT_EQ(PKI_WriteConfig(&record, folder_.c_str()), 1u);
  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  ASSERT_EQ(PKI_ReadConfig(&raw, folder_.c_str(), &line, &column), 1u);
  const ConfigPtr fromFile(raw);
  const ConfigPtr fromText = ReadText(w.text);
  for (const PkiConfig* read : {fromText.get(), fromFile.get()}) {
    ASSERT_EQ(read->ldapUrlCount, urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
      SCOPED_TRACE(urls[i]);
      ExpectSameMeaning(urls[i], read->ldapUrls[i]);
    }
  }

  // Written once more, the encoded URLs stay as they are: the line is equal
  // and is left alone.
  const std::string file = ReadFile(folder_ / "pki_config");
  ASSERT_EQ(PKI_WriteConfig(fromFile.get(), folder_.c_str()), 1u);
  EXPECT_EQ(ReadFile(folder_ / "pki_config"), file);
}

}  // namespace
}  // namespace pki::config
