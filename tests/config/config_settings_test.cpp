// Configuration texts into PkiConfig and back: every key, defaults, numbers,
// lists, compound items, errors, and the text writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/config/config_defaults.h"
#include "pki/config/settings.h"
#include "pki/pki.h"

namespace pki::config {
namespace {

// Result of one string read: the record, owned by the ConfigPtr, and the status. Line and column
// start at 99 so a test can tell that the reader wrote 0 into them on success.
struct Read {
  ConfigPtr config;
  uint32_t status = 0;
  uint32_t line = 99;
  uint32_t column = 99;
};

// The record is kept whatever the status, because the reader hands one back even when it reports a
// syntax error.
Read ReadText(const char* text) {
  Read r;
  PkiConfig* raw = nullptr;
  r.status = PKI_ReadConfigString(&raw, text, &r.line, &r.column);
  r.config.reset(raw);
  return r;
}

// A missing text becomes "<null>", so the comparison fails readably instead of building a
// std::string from a null pointer.
std::string WriteText(const PkiConfig& config) {
  char* text = nullptr;
  EXPECT_EQ(PKI_WriteConfigString(&config, &text), 1u);
  std::string out = text == nullptr ? "<null>" : text;
  PKI_FreeConfigString(text);
  return out;
}

// The values an empty text must give: no lists, LdapTimeout 10, both system-trust flags 1,
// OCSPErrSec 3900, OCSPMaxAge -1, and 0 in every other field.
void ExpectDefaults(const PkiConfig& c) {
  EXPECT_EQ(c.ldapUrls, nullptr);
  EXPECT_EQ(c.ldapUrlCount, 0u);
  EXPECT_EQ(c.ldapTimeout, 10u);
  EXPECT_EQ(c.sshUseSystemTrusts, 1u);
  EXPECT_EQ(c.sslUseSystemTrusts, 1u);
  EXPECT_EQ(c.pkcs11Providers, nullptr);
  EXPECT_EQ(c.pkcs11ProviderCount, 0u);
  EXPECT_EQ(c.pkcs11ConnectOnInsert, 0u);
  EXPECT_EQ(c.pkcs11DisconnectOnRemove, 0u);
  EXPECT_EQ(c.pkcs11DisconnectDelay, 0u);
  EXPECT_EQ(c.ocspResponders, nullptr);
  EXPECT_EQ(c.ocspResponderCount, 0u);
  EXPECT_EQ(c.ocspNonce, 0u);
  EXPECT_EQ(c.ocspErrSec, 3900);
  EXPECT_EQ(c.ocspMaxAge, -1);
  EXPECT_EQ(c.allowMd5, 0u);
  EXPECT_EQ(c.allowMd2, 0u);
  EXPECT_EQ(c.includeExpiredCerts, 0u);
  EXPECT_EQ(c.limitTlsClientAuthAlgs, 0u);
  EXPECT_EQ(c.validateTrustAnchors, 0u);
  EXPECT_EQ(c.disableCache, 0u);
}

TEST(ConfigSettingsTest, EmptyAndNullTextsGiveEveryDefault) {
  // An empty text, a null text, a text holding only a comment and blank lines, and a text with
  // only an unknown key must all read with status 1, line and column 0, and every default.
  for (const char* text : {"", static_cast<const char*>(nullptr), "# only a comment\n\n", "Unknown = 5\n"}) {
    SCOPED_TRACE(text == nullptr ? "null" : text);
    Read r = ReadText(text);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.line, 0u);
    EXPECT_EQ(r.column, 0u);
    ASSERT_TRUE(r.config);
    ExpectDefaults(*r.config);
  }
}

TEST(ConfigSettingsTest, DefaultTableHoldsTheEighteenKeys) {
  // The count is pinned, so adding or dropping a key in the table fails here until the expectation
  // is changed.
  ASSERT_EQ(kConfigDefaults.size(), 18u);
  Read defaults = ReadText("");
  for (const KnownKey& known : kConfigDefaults) {
    SCOPED_TRACE(std::string(known.key));
    // The defaults, formatted back, are the default texts themselves.
    EXPECT_EQ(FormatValue(*defaults.config, known.key), known.defaultText);
  }
}

// Each numeric key, given a value that is not its default, lands in its own
// field and nowhere else.
struct NumberKeyCase {
  const char* key;
  // Exactly one of the two member pointers is set in each case; the test uses the signed one when
  // the unsigned one is null.
  uint32_t PkiConfig::*unsignedField;
  int32_t PkiConfig::*signedField;
};

class NumberKeyTest : public ::testing::TestWithParam<NumberKeyCase> {};

// Reading "Key = 77" must change only the field that belongs to that key.
TEST_P(NumberKeyTest, ReadsIntoItsField) {
  const NumberKeyCase& c = GetParam();
  const std::string text = std::string(c.key) + " = 77\n";
  Read r = ReadText(text.c_str());
  ASSERT_EQ(r.status, 1u);
  // The temporary owner frees its record at the end of this statement. The plain copy stays usable
  // only because a default record holds no arrays, just numbers.
  PkiConfig expected = *ReadText("").config;  // plain copy of the default numbers
  if (c.unsignedField != nullptr) {
    EXPECT_EQ(r.config.get()->*c.unsignedField, 77u);
    // Putting the tested field back to its default lets ExpectDefaults prove that no other field
    // moved.
    r.config.get()->*c.unsignedField = expected.*c.unsignedField;
  } else {
    EXPECT_EQ(r.config.get()->*c.signedField, 77);
    r.config.get()->*c.signedField = expected.*c.signedField;
  }
  ExpectDefaults(*r.config);  // everything else untouched
}

INSTANTIATE_TEST_SUITE_P(
    Keys, NumberKeyTest,
    ::testing::Values(NumberKeyCase{"LdapTimeout", &PkiConfig::ldapTimeout, nullptr},
                      NumberKeyCase{"SshUseSystemTrusts", &PkiConfig::sshUseSystemTrusts, nullptr},
                      NumberKeyCase{"SslUseSystemTrusts", &PkiConfig::sslUseSystemTrusts, nullptr},
                      NumberKeyCase{"PKCS11DisconnectOnRemove", &PkiConfig::pkcs11DisconnectOnRemove, nullptr},
                      NumberKeyCase{"PKCS11DisconnectDelay", &PkiConfig::pkcs11DisconnectDelay, nullptr},
                      NumberKeyCase{"PKCS11ConnectOnInsert", &PkiConfig::pkcs11ConnectOnInsert, nullptr},
                      NumberKeyCase{"OCSPNonce", &PkiConfig::ocspNonce, nullptr},
                      NumberKeyCase{"OCSPErrSec", nullptr, &PkiConfig::ocspErrSec},
                      NumberKeyCase{"OCSPMaxAge", nullptr, &PkiConfig::ocspMaxAge},
                      NumberKeyCase{"AllowMD5", &PkiConfig::allowMd5, nullptr},
                      NumberKeyCase{"AllowMD2", &PkiConfig::allowMd2, nullptr},
                      NumberKeyCase{"IncludeExpiredCerts", &PkiConfig::includeExpiredCerts, nullptr},
                      NumberKeyCase{"LimitTLSClientAuthAlgs", &PkiConfig::limitTlsClientAuthAlgs, nullptr},
                      NumberKeyCase{"ValidateTrustAnchors", &PkiConfig::validateTrustAnchors, nullptr},
                      NumberKeyCase{"DisableCache", &PkiConfig::disableCache, nullptr}),
    [](const ::testing::TestParamInfo<NumberKeyCase>& info) { return std::string(info.param.key); });

// Each text is read once by an unsigned key and once by the signed OCSPErrSec, so one case shows
// both readings.
struct NumberText {
  const char* text;
  uint32_t unsignedValue;  // unsigned reading (a key of the full range)
  int32_t ocspErrSec;      // signed reading
};

class NumberTextTest : public ::testing::TestWithParam<NumberText> {};

TEST_P(NumberTextTest, ReadsWholeItemsOnly) {
  const NumberText& c = GetParam();
  // Both keys get the same text, each on its own line.
  const std::string text =
      std::string("SshUseSystemTrusts = ") + c.text + "\nOCSPErrSec = " + c.text + "\n";
  Read r = ReadText(text.c_str());
  ASSERT_EQ(r.status, 1u);
  EXPECT_EQ(r.config->sshUseSystemTrusts, c.unsignedValue);
  EXPECT_EQ(r.config->ocspErrSec, c.ocspErrSec);
}

// For example, "10, 99" reads as its first item, 10. "-1" reads as -1 signed and wraps to
// 4294967295 unsigned. "4294967295" fits the unsigned key but overflows int32, so the signed one
// reads 0. "-2147483648" is INT32_MIN signed and 4294967296 - 2147483648 = 2147483648 unsigned.
// Anything past both ranges, or not a whole number, reads 0 rather than the default.
INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberTextTest,
    ::testing::Values(NumberText{"20", 20u, 20}, NumberText{"+5", 5u, 5}, NumberText{"007", 7u, 7},
                      NumberText{"10, 99", 10u, 10},         // first list item
                      NumberText{"10 99", 0u, 0},            // not a whole number: 0, not the default
                      NumberText{"yes", 0u, 0}, NumberText{"12abc", 0u, 0}, NumberText{"-", 0u, 0},
                      NumberText{"-1", 4294967295u, -1},     // how the writer prints 4294967295
                      NumberText{"4294967295", 4294967295u, 0},
                      NumberText{"4294967296", 0u, 0},
                      NumberText{"2147483647", 2147483647u, 2147483647},
                      NumberText{"2147483648", 2147483648u, 0},
                      NumberText{"-2147483648", 2147483648u, INT32_MIN},
                      NumberText{"-2147483649", 0u, 0},
                      NumberText{"99999999999999999999", 0u, 0}),
    [](const ::testing::TestParamInfo<NumberText>& info) { return "Case" + std::to_string(info.index); });

// A flag given a word reads as 0, and a flag given 2 keeps 2: flags are not limited to 0 and 1.
TEST(ConfigSettingsTest, FlagGivenAWordReadsAsZero) {
  Read r = ReadText("AllowMD5 = yes\nSslUseSystemTrusts = 2\n");
  EXPECT_EQ(r.config->allowMd5, 0u);
  EXPECT_EQ(r.config->sslUseSystemTrusts, 2u);
}

TEST(ConfigSettingsTest, LdapUrlsDropEmptyAndBlankItems) {
  // Empty items and items holding only spaces or tabs are dropped, and the trailing space of the
  // last URL is trimmed away.
  Read r = ReadText("LdapURLs = ldap://one.example, , \t ,ldap://two.example/o=x ,\n");
  ASSERT_EQ(r.config->ldapUrlCount, 2u);
  EXPECT_STREQ(r.config->ldapUrls[0], "ldap://one.example");
  EXPECT_STREQ(r.config->ldapUrls[1], "ldap://two.example/o=x");
}

TEST(ConfigSettingsTest, Pkcs11ItemsSplitAtSemicolons) {
  Read r = ReadText(
      "PKCS11Providers = 1;/usr/lib/token.so;;0, 0; /lib/spaced.so;my token;5 extra, 7, 3;only/module\n");
  ASSERT_EQ(r.config->pkcs11ProviderCount, 4u);
  const PkiPkcs11Entry* e = r.config->pkcs11Providers;
  EXPECT_EQ(e[0].enabled, 1u);
  EXPECT_STREQ(e[0].modulePath, "/usr/lib/token.so");
  EXPECT_STREQ(e[0].entryText, "");
  EXPECT_EQ(e[0].slotId, 0u);
  // Fields are not trimmed; numbers are read from the start of their field.
  EXPECT_EQ(e[1].enabled, 0u);
  EXPECT_STREQ(e[1].modulePath, " /lib/spaced.so");
  EXPECT_STREQ(e[1].entryText, "my token");
  // Here "5 extra" gives slot 5. A whole setting given "10 99" reads 0 instead, so numbers inside
  // an item take their leading digits, but whole settings do not.
  EXPECT_EQ(e[1].slotId, 5u);
  // Missing fields give empty texts and 0.
  EXPECT_EQ(e[2].enabled, 7u);
  EXPECT_STREQ(e[2].modulePath, "");
  EXPECT_STREQ(e[2].entryText, "");
  EXPECT_EQ(e[2].slotId, 0u);
  EXPECT_EQ(e[3].enabled, 3u);
  EXPECT_STREQ(e[3].modulePath, "only/module");
  EXPECT_EQ(e[3].slotId, 0u);
}

TEST(ConfigSettingsTest, ResponderItemsSplitAtTheFirstSemicolon) {
  Read r = ReadText("OCSPResponders = 1;http://ocsp.example/a;b, http://no-flag.example, 0;\n");
  ASSERT_EQ(r.config->ocspResponderCount, 3u);
  const PkiOcspResponderEntry* e = r.config->ocspResponders;
  EXPECT_EQ(e[0].enabled, 1u);
  EXPECT_STREQ(e[0].url, "http://ocsp.example/a;b");
  // A URL without ";" is a disabled entry without URL.
  EXPECT_EQ(e[1].enabled, 0u);
  EXPECT_STREQ(e[1].url, "");
  EXPECT_EQ(e[2].enabled, 0u);
  EXPECT_STREQ(e[2].url, "");
}

TEST(ConfigSettingsTest, SyntaxErrorReportsFirstBadLineAndKeepsGoodValues) {
  Read r = ReadText("# settings\nLdapTimeout = # none\nAllowMD5 = 1\nbad line\n");
  EXPECT_EQ(r.status, 8u);
  EXPECT_EQ(r.line, 2u);
  EXPECT_EQ(r.column, 15u);
  ASSERT_TRUE(r.config);
  EXPECT_EQ(r.config->ldapTimeout, 10u);  // the bad line's key keeps its default
  EXPECT_EQ(r.config->allowMd5, 1u);
}

TEST(ConfigSettingsTest, ErrorLineSkipsDroppedEmptyLines) {
  Read r = ReadText("\n\nLdapTimeout\n");
  EXPECT_EQ(r.status, 8u);
  EXPECT_EQ(r.line, 1u);
  EXPECT_EQ(r.column, 12u);
}

TEST(ConfigSettingsTest, LowerCaseKeyIsIgnored) {
  // Keys are matched case-sensitively, and an unknown key is ignored rather than reported as an
  // error.
  Read r = ReadText("ldaptimeout = 30\n");
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.config->ldapTimeout, 10u);
}

TEST(ConfigSettingsTest, NullOutPointersAreRefused) {
  PkiConfig* config = nullptr;
  uint32_t line = 0, column = 0;
  // Status 34 is returned when any output pointer is null, and the record pointer is never set.
  EXPECT_EQ(PKI_ReadConfigString(nullptr, "", &line, &column), 34u);
  EXPECT_EQ(PKI_ReadConfigString(&config, "", nullptr, &column), 34u);
  EXPECT_EQ(config, nullptr);
  EXPECT_EQ(PKI_ReadConfigString(&config, "", &line, nullptr), 34u);
  EXPECT_EQ(config, nullptr);
  PKI_FreeConfig(nullptr);  // does nothing
}

TEST(ConfigWriteStringTest, DefaultsWriteTheEmptyText) {
  Read r = ReadText("");
  // The writer leaves out keys that hold their default, so a record of defaults writes an empty
  // text.
  EXPECT_EQ(WriteText(*r.config), "");
}

TEST(ConfigWriteStringTest, WritesChangedKeysInWriterOrder) {
  Read r = ReadText(
      "DisableCache = 1\nOCSPResponders = 1;http://o.example\nAllowMD2 = 1\nLdapTimeout = 20\n"
      "PKCS11Providers = 1;/m.so;e;3\nLdapURLs = ldap://a, ldap://b\nOCSPMaxAge = 600\n"
      "SslUseSystemTrusts = 4294967295\n");
  // Lines come out in the writer's own key order, not in the order they were read. List items are
  // joined by "," with no space, and 4294967295 is printed as -1, which an unsigned key reads back
  // as 4294967295.
  EXPECT_EQ(WriteText(*r.config),
            "LdapURLs = ldap://a,ldap://b\n"
            "LdapTimeout = 20\n"
            "SslUseSystemTrusts = -1\n"
            "AllowMD2 = 1\n"
            "PKCS11Providers = 1;/m.so;e;3\n"
            "OCSPMaxAge = 600\n"
            "OCSPResponders = 1;http://o.example\n"
            "DisableCache = 1\n");
}

// Compares n C strings pair by pair; the caller checks that both counts are equal first.
bool SameTexts(char** a, char** b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (std::strcmp(a[i], b[i]) != 0) return false;
  }
  return true;
}

TEST(ConfigWriteStringTest, RecordSurvivesWriteAndRead) {
  // The PKCS#11 item "x" and the responder item "junk" each read as an entry with empty or zero
  // fields, and they must still be there after writing and reading again.
  Read first = ReadText(
      "LdapURLs = ldap://x\nSshUseSystemTrusts = 4000000000\nOCSPErrSec = -7\nOCSPMaxAge = 0\n"
      "PKCS11Providers = 4294967295;/a b.so;entry;4294967295, x\n"
      "OCSPResponders = 1;http://o.example/p?q=1, junk\nIncludeExpiredCerts = 3\n");
  // This text is what the second read must accept with status 1.
  const std::string text = WriteText(*first.config);
  Read second = ReadText(text.c_str());
  ASSERT_EQ(second.status, 1u) << text;
  const PkiConfig& a = *first.config;
  const PkiConfig& b = *second.config;
  ASSERT_EQ(a.ldapUrlCount, b.ldapUrlCount);
  EXPECT_TRUE(SameTexts(a.ldapUrls, b.ldapUrls, a.ldapUrlCount));
  EXPECT_EQ(b.sshUseSystemTrusts, 4000000000u);
  EXPECT_EQ(b.ocspErrSec, -7);
  EXPECT_EQ(b.ocspMaxAge, 0);
  EXPECT_EQ(b.includeExpiredCerts, 3u);
  ASSERT_EQ(b.pkcs11ProviderCount, 2u);
  EXPECT_EQ(b.pkcs11Providers[0].enabled, 4294967295u);
  EXPECT_STREQ(b.pkcs11Providers[0].modulePath, "/a b.so");
  EXPECT_STREQ(b.pkcs11Providers[0].entryText, "entry");
  EXPECT_EQ(b.pkcs11Providers[0].slotId, 4294967295u);
  EXPECT_EQ(b.pkcs11Providers[1].enabled, 0u);
  ASSERT_EQ(b.ocspResponderCount, 2u);
  EXPECT_STREQ(b.ocspResponders[0].url, "http://o.example/p?q=1");
  EXPECT_STREQ(b.ocspResponders[1].url, "");
}

TEST(ConfigWriteStringTest, EmptyArraysWriteNothing) {
  // The copy's arrays belong to nobody, so the test may point them at its own locals.
  PkiConfig config = *ReadText("").config;  // numbers only; no arrays to own
  char* url = const_cast<char*>("ldap://a");
  config.ldapUrls = &url;
  config.ldapUrlCount = 0;  // count 0: no LdapURLs line, whatever the array
  EXPECT_EQ(WriteText(config), "");
}

TEST(ConfigWriteStringTest, TextsThatCannotBeStoredAreRefused) {
  // A line break, a carriage return or a "#" inside a URL makes the write fail with 34. The output
  // pointer starts at a non-null value to show that the refusal sets it to null.
  for (const char* bad : {"ldap://a\nDisableCache = 1", "ldap://a\r", "ldap://a/#x"}) {
    SCOPED_TRACE(bad);
    PkiConfig config = *ReadText("").config;
    char* url = const_cast<char*>(bad);
    config.ldapUrls = &url;
    config.ldapUrlCount = 1;
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(PKI_WriteConfigString(&config, &text), 34u);
    EXPECT_EQ(text, nullptr);
  }
  PkiConfig config = *ReadText("").config;
  // A non-zero count with a null array is refused, as is a null record or a null output pointer.
  config.ocspResponderCount = 2;  // a count without its array
  char* text = nullptr;
  EXPECT_EQ(PKI_WriteConfigString(&config, &text), 34u);
  EXPECT_EQ(PKI_WriteConfigString(nullptr, &text), 34u);
  EXPECT_EQ(PKI_WriteConfigString(&config, nullptr), 34u);
}

TEST(ConfigWriteStringTest, InstanceOperationsMatchTheExports) {
  CPKI instance(nullptr);
  PkiConfig* config = nullptr;
  uint32_t line = 0, column = 0;
  ASSERT_EQ(instance.ReadConfigString(&config, "LdapTimeout = 20\nbad\n", &line, &column), 8u);
  EXPECT_EQ(line, 2u);
  EXPECT_EQ(column, 4u);
  ASSERT_NE(config, nullptr);
  char* text = nullptr;
  ASSERT_EQ(instance.WriteConfigString(config, &text), 1u);
  EXPECT_STREQ(text, "LdapTimeout = 20\n");
  instance.FreeBuffer(text);  // the interface's release of a returned text
  instance.FreeConfig(config);
}

}  // namespace
}  // namespace pki::config
