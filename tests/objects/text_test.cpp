/*
 * Pins down the text that the NVX helpers return for OpenSSL objects: byte buffers and octet
 * strings as hex, ASN.1 integers as signed hex, strings with RFC 2253 escaping, GeneralizedTime,
 * the first line of a memory BIO, and X509 names under several flag sets. Small unique_ptr aliases
 * free each OpenSSL object at scope end, and StreamWith and StringOf build inputs. Each group
 * pairs a table of cases with one TEST_P and adds a plain TEST for null input, which every helper
 * tested here turns into an empty string.
 */
#include "nvx/text.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/pki_builder.h"

namespace {

// Turns an OpenSSL free function, given as a template argument, into a stateless unique_ptr
// deleter, so each alias below needs no deleter object at run time.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using StringPtr = std::unique_ptr<ASN1_STRING, Deleter<ASN1_STRING, ASN1_STRING_free>>;

// The text is written with its explicit size, so embedded NUL bytes reach the stream: the
// StopsAtNul case writes all 5 bytes of "ab\0cd".
BioPtr StreamWith(const std::string& text) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  BIO_write(bio.get(), text.data(), static_cast<int>(text.size()));
  return bio;
}

// The type tag lets cases choose UTF8String, PrintableString or IA5String; the value is stored
// with its length, so an empty value gives an empty string rather than a failure.
StringPtr StringOf(int type, const std::string& value) {
  StringPtr string(ASN1_STRING_type_new(type));
  ASN1_STRING_set(string.get(), value.data(), static_cast<int>(value.size()));
  return string;
}

// --- hexadecimal ----------------------------------------------------------------

struct HexCase {
  const char* name;
  std::vector<unsigned char> bytes;
  const char* hex;
};

class HexTest : public testing::TestWithParam<HexCase> {};

TEST_P(HexTest, BufferAndOctetStringPrintUpperCasePairs) {
  const HexCase& c = GetParam();
  // An empty vector is passed as a null pointer, so the Empty case also checks that null data with
  // length zero prints "".
  const unsigned char* data = c.bytes.empty() ? nullptr : c.bytes.data();
  EXPECT_EQ(NVX::buf_to_hexstr(data, static_cast<uint32_t>(c.bytes.size())), c.hex);
  StringPtr octets(ASN1_OCTET_STRING_new());
  // The same bytes go into an octet string so both helpers are held to one expected text.
  ASN1_OCTET_STRING_set(octets.get(), data, static_cast<int>(c.bytes.size()));
  EXPECT_EQ(NVX::ASN1OCT_to_hexstr(octets.get()), c.hex);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexTest,
                         testing::Values(HexCase{"Empty", {}, ""}, HexCase{"LeadingZero", {0x00, 0x1F}, "001F"},
                                         HexCase{"UpperCase", {0x0A, 0xFF}, "0AFF"},
                                         HexCase{"AllNibbles", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
                                                 "0123456789ABCDEF"}),
                         [](const testing::TestParamInfo<HexCase>& info) { return std::string(info.param.name); });

// A null pointer or a zero length alone is enough for an empty result, even when the other
// argument is usable.
TEST(HexTest, NullOrZeroLengthGivesEmpty) {
  const unsigned char byte = 0x42;
  EXPECT_EQ(NVX::buf_to_hexstr(&byte, 0), "");
  EXPECT_EQ(NVX::buf_to_hexstr(nullptr, 4), "");
  EXPECT_EQ(NVX::ASN1OCT_to_hexstr(nullptr), "");
}

// --- integers ---------------------------------------------------------------------

struct IntegerCase {
  const char* name;
  const char* value;  // decimal
  const char* text;
};

class IntegerTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerTest, PrintsHexadecimalBytes) {
  BIGNUM* bn = nullptr;
  // BN_dec2bn returns the count of characters parsed, 0 on bad input, so the assertion stops a
  // case whose decimal text does not parse.
  ASSERT_GT(BN_dec2bn(&bn, GetParam().value), 0);
  ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  ASSERT_NE(integer, nullptr);
  EXPECT_EQ(NVX::ASN1INT_to_str(integer), GetParam().text);
  ASN1_INTEGER_free(integer);
}

// The magnitude is printed as whole bytes of uppercase hex and a negative value gets a leading
// '-': 256 is bytes 01 00, giving "0100", and -1 gives "-01"; zero alone prints the single digit
// "0".
INSTANTIATE_TEST_SUITE_P(Cases, IntegerTest,
                         testing::Values(IntegerCase{"Zero", "0", "0"}, IntegerCase{"OneByte", "255", "FF"},
                                         IntegerCase{"TwoBytes", "256", "0100"},
                                         IntegerCase{"MinusOne", "-1", "-01"},
                                         IntegerCase{"Negative", "-4096", "-1000"},
                                         IntegerCase{"Long", "1311768467463790320", "123456789ABCDEF0"}),
                         [](const testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

TEST(IntegerTest, NullGivesEmpty) { EXPECT_EQ(NVX::ASN1INT_to_str(nullptr), ""); }

// --- strings and times ------------------------------------------------------------

struct StringCase {
  const char* name;
  int type;
  std::string value;
  const char* text;
};

class StringTest : public testing::TestWithParam<StringCase> {};

TEST_P(StringTest, PrintsWithRfc2253Escaping) {
  const StringCase& c = GetParam();
  StringPtr string = StringOf(c.type, c.value);
  EXPECT_EQ(NVX::ASN1STR_to_str(string.get()), c.text);
}

// A comma and a leading '#' get a backslash, while each byte with the top bit set or below space
// becomes a backslash and two hex digits: the line feed 0x0A prints as "\0A", and the two UTF-8
// bytes of the umlaut print as "\C3\BC".
INSTANTIATE_TEST_SUITE_P(
    Cases, StringTest,
    testing::Values(StringCase{"Plain", V_ASN1_UTF8STRING, "host.example", "host.example"},
                    StringCase{"Comma", V_ASN1_UTF8STRING, "Example, Inc.", "Example\\, Inc."},
                    StringCase{"LeadingHash", V_ASN1_PRINTABLESTRING, "#1", "\\#1"},
                    StringCase{"TopBitEscaped", V_ASN1_UTF8STRING, "M\xC3\xBCller", "M\\C3\\BCller"},
                    StringCase{"ControlEscaped", V_ASN1_IA5STRING, "a\nb", "a\\0Ab"},
                    StringCase{"Empty", V_ASN1_UTF8STRING, "", ""}),
    [](const testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

TEST(StringTest, NullGivesEmpty) { EXPECT_EQ(NVX::ASN1STR_to_str(nullptr), ""); }

// The expected text pads a one-digit day with a space to width two ("Jan  2") and ends with "GMT".
TEST(TimeTest, GeneralizedTimePrintsOpenSslForm) {
  ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_set(nullptr, pki_test::UtcTime(2030, 1, 2, 3, 4, 5));
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(NVX::ASN1_GENERALIZEDTIME_to_str(time), "Jan  2 03:04:05 2030 GMT");
  ASN1_GENERALIZEDTIME_free(time);
  EXPECT_EQ(NVX::ASN1_GENERALIZEDTIME_to_str(nullptr), "");
}

// --- memory streams -----------------------------------------------------------------

struct StreamCase {
  const char* name;
  std::string contents;
  std::string firstLine;
  int leftOver;
};

class StreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamTest, ReadsTheFirstLineOnly) {
  const StreamCase& c = GetParam();
  BioPtr bio = StreamWith(c.contents);
  // Only the first line is consumed, including its line feed; BIO_ctrl_pending then counts what is
  // left, 1 byte ("b") for "a\nb".
  EXPECT_EQ(NVX::BIO_to_str(bio.get()), c.firstLine);
  EXPECT_EQ(BIO_ctrl_pending(bio.get()), static_cast<size_t>(c.leftOver));
}

TEST_P(StreamTest, AllocatedCopyHasTheSameText) {
  const StreamCase& c = GetParam();
  BioPtr bio = StreamWith(c.contents);
  // The allocated copy must go back through BIO_free_LPSTR, which this test pairs with
  // BIO_alloc_LPSTR.
  char* text = NVX::BIO_alloc_LPSTR(bio.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), c.firstLine);
  NVX::BIO_free_LPSTR(text);
}

// In StopsAtNul the text ends at the NUL, yet leftOver 0 shows that the bytes after it are read
// from the stream as well.
INSTANTIATE_TEST_SUITE_P(Cases, StreamTest,
                         testing::Values(StreamCase{"TwoLines", "a\nb", "a\n", 1},
                                         StreamCase{"NoLineFeed", "single line", "single line", 0},
                                         StreamCase{"LineFeedOnly", "\n\n", "\n", 1},
                                         StreamCase{"Empty", "", "", 0},
                                         StreamCase{"StopsAtNul", std::string("ab\0cd", 5), "ab", 0}),
                         [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// A null stream still yields an allocated empty text, so a caller can free the result without
// checking; freeing null is accepted too.
TEST(StreamTest, NullStream) {
  EXPECT_EQ(NVX::BIO_to_str(nullptr), "");
  char* text = NVX::BIO_alloc_LPSTR(nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  NVX::BIO_free_LPSTR(text);
  NVX::BIO_free_LPSTR(nullptr);
}

// --- names ------------------------------------------------------------------------

NamePtr MakeName(const pki_test::Name& name) { return NamePtr(name.ToX509()); }

struct NameCase {
  const char* name;
  // Slash form lists the first encoded RDN first, and the Display and Compare flags print the name
  // reversed: "/C=US/O=Example/CN=host" becomes "CN=host, O=Example, C=US".
  const char* dn;  // encoding order
  uint32_t flags;
  const char* text;
};

class NameTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameTest, PrintsWithTheGivenFlags) {
  const NameCase& c = GetParam();
  NamePtr name = MakeName(c.dn);
  EXPECT_EQ(NVX::X509_NAME_to_str(name.get(), c.flags), c.text);
}

// Display separates with ", " and quotes a value that holds a comma, Compare separates with ","
// and leaves the comma bare, and Values drops the attribute names. The members of the multi-valued
// RDN "CN=a+UID=b" print as "UID=b" then "CN=a".
INSTANTIATE_TEST_SUITE_P(
    Cases, NameTest,
    testing::Values(
        NameCase{"Display", "/C=US/O=Example/CN=host", NVX::kNameDisplay, "CN=host, O=Example, C=US"},
        NameCase{"Compare", "/C=US/O=Example/CN=host", NVX::kNameCompare, "CN=host,O=Example,C=US"},
        NameCase{"Values", "/C=US/O=Example/CN=host", NVX::kNameValues, "host,Example,US"},
        NameCase{"DisplayQuotesComma", "/C=US/O=Example\\, Inc.", NVX::kNameDisplay, "O=\"Example, Inc.\", C=US"},
        NameCase{"CompareKeepsComma", "/C=US/O=Example\\, Inc.", NVX::kNameCompare, "O=Example, Inc.,C=US"},
        NameCase{"DisplayMultiValued", "/O=Example/CN=a+UID=b", NVX::kNameDisplay, "UID=b + CN=a, O=Example"},
        NameCase{"CompareMultiValued", "/O=Example/CN=a+UID=b", NVX::kNameCompare, "UID=b+CN=a,O=Example"},
        NameCase{"OtherOrder", "/CN=host/O=Example/C=US", NVX::kNameDisplay, "C=US, O=Example, CN=host"},
        NameCase{"EmptyName", "", NVX::kNameDisplay, ""}),
    [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// Multi-line output puts one attribute on each line; only the first line comes back, with its line
// feed last, and it starts with countryName because this flag set keeps encoding order.
TEST(NameTest, MultiLineOutputGivesItsFirstLine) {
  NamePtr name = MakeName("/C=US/O=Example/CN=host");
  const std::string text = NVX::X509_NAME_to_str(name.get(), XN_FLAG_MULTILINE);
  EXPECT_EQ(text.rfind("countryName", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_NE(text.find("= US"), std::string::npos) << text;
}

TEST(NameTest, NullNameGivesEmpty) {
  EXPECT_EQ(NVX::X509_NAME_to_str(nullptr, NVX::kNameDisplay), "");
  EXPECT_EQ(NVX::X509_NAME_get_cn(nullptr), "");
}

struct CommonNameCase {
  const char* name;
  const char* dn;
  const char* cn;
};

class CommonNameTest : public testing::TestWithParam<CommonNameCase> {};

// The first CN in encoding order wins, and the result keeps the backslash that the dn text
// carries, as in "a\,b".
TEST_P(CommonNameTest, FirstCommonNameInNameOrder) {
  NamePtr name = MakeName(GetParam().dn);
  EXPECT_EQ(NVX::X509_NAME_get_cn(name.get()), GetParam().cn);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommonNameTest,
    testing::Values(CommonNameCase{"One", "/C=US/CN=host", "host"},
                    CommonNameCase{"TwoTakesFirst", "/CN=first/O=Example/CN=second", "first"},
                    CommonNameCase{"None", "/C=US/O=Example", ""},
                    CommonNameCase{"Escaped", "/CN=a\\,b", "a\\,b"}),
    [](const testing::TestParamInfo<CommonNameCase>& info) { return std::string(info.param.name); });

// The entries print like a name under the Compare flags, last entry first: O then CN gives
// "CN=CRL1,O=Example".
TEST(NameEntriesTest, EntriesPrintReversedWithCompareFlags) {
  STACK_OF(X509_NAME_ENTRY)* entries = pki_test::Name("/O=Example/CN=CRL1").ToEntries();
  EXPECT_EQ(NVX::X509_NAME_ENTRIES_to_str(entries), "CN=CRL1,O=Example");
  sk_X509_NAME_ENTRY_pop_free(entries, X509_NAME_ENTRY_free);
}

// An empty stack and a null stack both give "", so a caller need not tell them apart.
TEST(NameEntriesTest, EmptyOrNullStackGivesEmpty) {
  STACK_OF(X509_NAME_ENTRY)* entries = sk_X509_NAME_ENTRY_new_null();
  EXPECT_EQ(NVX::X509_NAME_ENTRIES_to_str(entries), "");
  sk_X509_NAME_ENTRY_free(entries);
  EXPECT_EQ(NVX::X509_NAME_ENTRIES_to_str(nullptr), "");
}

}  // namespace
