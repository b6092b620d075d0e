/*
 * Tests the parser that splits LDAP and HTTP(S) URLs into scheme, host, port, path, attributes,
 * scope and filter. A table of URLs is parsed into a RemoteUrl and every field is compared with
 * the expected value. Separate tests check that missing, unsupported and non-printable input is
 * rejected, and that a refused URL clears its target and logs the URL with each refused byte
 * escaped. Further tests check that a reused RemoteQuery keeps nothing from its earlier URL, that
 * only LDAP schemes pass IsLdapUrl, and how percent escapes are decoded in place.
 */
#include "pki/retrieval/url_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace pki {
namespace {

using Strings = std::vector<std::string>;

// One row: the input text and the expected value of each RemoteUrl field; an empty optional means
// the parser must leave that field unset.
struct UrlCase {
  const char* url;
  UrlScheme scheme;
  const char* host;
  // Expected port after defaulting, as the rows show: 389 for LDAP schemes, 80 for http and 443
  // for https when no port is given, and 0 when the port text has no digits.
  uint32_t port;
  std::optional<std::string> path;
  std::optional<Strings> attributes;
  int32_t scope;
  std::optional<std::string> filter;
};

class ParseUrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTable, SplitsIntoParts) {
  const UrlCase& c = GetParam();
  RemoteUrl url;
  // ASSERT ends the row on a failed parse, so no field is compared against a RemoteUrl that was
  // never filled; streaming c.url names the failing row.
  ASSERT_TRUE(ParseUrl(c.url, &url)) << c.url;
  EXPECT_EQ(url.scheme, c.scheme);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.path, c.path);
  EXPECT_EQ(url.attributes, c.attributes);
  EXPECT_EQ(url.scope, c.scope);
  EXPECT_EQ(url.filter, c.filter);
}

// kNone and kDefaultAttributes are both empty optionals, named only so each row reads clearly; a
// row using them expects the field to stay unset.
const std::optional<std::string> kNone;
const std::optional<Strings> kDefaultAttributes;
const std::string kAnyObject = "(objectClass=*)";

// Worked row two: the "<URL:" wrapper and ">" are stripped, "LDAP" matches case-insensitively, the
// port is 1389, "%20" in the DN decodes to a space, "%2c" in the filter decodes to a comma, and
// "sub" selects the subtree scope.
INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlTable,
    ::testing::Values(
        UrlCase{"ldap://dirserver/cn=CA,o=Example?cACertificate;binary?base?(objectClass=*)", UrlScheme::kLdap,
                "dirserver", 389, "cn=CA,o=Example", Strings{"cACertificate;binary"}, kScopeBase, kAnyObject},
        UrlCase{"<URL:LDAP://dirserver:1389/o=Example%20Corp?userCertificate,cACertificate?sub?(cn=A%2cB)>",
                UrlScheme::kLdap, "dirserver", 1389, "o=Example Corp", Strings{"userCertificate", "cACertificate"},
                kScopeSubtree, "(cn=A,B)"},
        UrlCase{"ldap://dirserver", UrlScheme::kLdap, "dirserver", 389, kNone, kDefaultAttributes, kScopeBase, kNone},
        // A space is printable: directory names typed into the settings
        // often carry them unencoded.
        UrlCase{"ldap://dirserver/cn=Example CA,o=Example Corp", UrlScheme::kLdap, "dirserver", 389,
                "cn=Example CA,o=Example Corp", kDefaultAttributes, kScopeBase, kAnyObject},
        // An encoded comma separates attributes too (pki_config writes the
        // commas of LDAP URLs so).
        UrlCase{"ldap://dirserver/o=A%2Cc=DE?userCertificate%2CcACertificate", UrlScheme::kLdap, "dirserver", 389,
                "o=A,c=DE", Strings{"userCertificate", "cACertificate"}, kScopeBase, kAnyObject},
        UrlCase{"ldaps://dirserver/o=X?attr", UrlScheme::kLdaps, "dirserver", 389, "o=X?attr", kDefaultAttributes,
                kScopeBase, kAnyObject},
        UrlCase{"http://crlserver/ca.crl", UrlScheme::kHttp, "crlserver", 80, "/ca.crl", kDefaultAttributes,
                kScopeBase, kNone},
        UrlCase{"https://crlserver:1389/a/b.cer?x=1", UrlScheme::kHttps, "crlserver", 1389, "/a/b.cer",
                kDefaultAttributes, kScopeBase, kNone},
        UrlCase{"ldap://dirserver/cn=a%zz", UrlScheme::kLdap, "dirserver", 389, "cn=a%zz", kDefaultAttributes,
                kScopeBase, kAnyObject},
        // Port read with atoi semantics.
        UrlCase{"ldap://host:3890/dc=x", UrlScheme::kLdap, "host", 3890, "dc=x", kDefaultAttributes, kScopeBase,
                kAnyObject},
        UrlCase{"http://host:abc/x", UrlScheme::kHttp, "host", 0, "/x", kDefaultAttributes, kScopeBase, kNone},
        // A colon in the path is no port separator.
        UrlCase{"http://crlserver/a:b", UrlScheme::kHttp, "crlserver", 80, "/a:b", kDefaultAttributes, kScopeBase,
                kNone},
        UrlCase{"ldap://dir/cn=x:y?userCertificate", UrlScheme::kLdap, "dir", 389, "cn=x:y",
                Strings{"userCertificate"}, kScopeBase, kAnyObject},
        UrlCase{"ldapi://dirserver/o=X", UrlScheme::kLdap, "dirserver", 389, "o=X", kDefaultAttributes, kScopeBase,
                kAnyObject},
        UrlCase{"HTTPS://Host/", UrlScheme::kHttps, "Host", 443, "/", kDefaultAttributes, kScopeBase, kNone},
        UrlCase{"http://host", UrlScheme::kHttp, "host", 80, kNone, kDefaultAttributes, kScopeBase, kNone},
        UrlCase{"url:http://host/x", UrlScheme::kHttp, "host", 80, "/x", kDefaultAttributes, kScopeBase, kNone},
        UrlCase{"<http://host/x", UrlScheme::kHttp, "host", 80, "/x", kDefaultAttributes, kScopeBase, kNone},
        // Scope words by prefix, unknown and missing scopes are base.
        UrlCase{"ldap://h/o=X?a?one", UrlScheme::kLdap, "h", 389, "o=X", Strings{"a"}, kScopeOneLevel, kAnyObject},
        UrlCase{"ldap://h/o=X?a?onelevel?", UrlScheme::kLdap, "h", 389, "o=X", Strings{"a"}, kScopeOneLevel, kNone},
        UrlCase{"ldap://h/o=X?a?SUBTREE?(cn=*)", UrlScheme::kLdap, "h", 389, "o=X", Strings{"a"}, kScopeSubtree,
                "(cn=*)"},
        UrlCase{"ldap://h/o=X?a?whatever?(cn=*)", UrlScheme::kLdap, "h", 389, "o=X", Strings{"a"}, kScopeBase,
                "(cn=*)"},
        UrlCase{"ldap://h/o=X??sub", UrlScheme::kLdap, "h", 389, "o=X", kDefaultAttributes, kScopeSubtree,
                kAnyObject},
        // Two adjacent commas give an empty attribute between them.
        UrlCase{"ldap://h/o=X?a,,b%3Bbinary", UrlScheme::kLdap, "h", 389, "o=X", Strings{"a", "", "b;binary"},
                kScopeBase, kAnyObject},
        // An empty DN stores no path; the host is decoded.
        UrlCase{"ldap://dir%2Dserver/?a", UrlScheme::kLdap, "dir-server", 389, kNone, Strings{"a"}, kScopeBase,
                kAnyObject},
        UrlCase{"ldap://:1389/o=X", UrlScheme::kLdap, "", 1389, "o=X", kDefaultAttributes, kScopeBase,
                kAnyObject}));

// The target is pre-filled with stale values so the test can show that a failed parse resets the
// scheme to kNone and empties the host.
TEST(ParseUrl, RejectsMissingAndUnsupportedUrls) {
  RemoteUrl url;
  url.host = "stale";
  url.scheme = UrlScheme::kHttp;
  EXPECT_FALSE(ParseUrl("ftp://dirserver/x", &url));
  EXPECT_EQ(url.scheme, UrlScheme::kNone);
  EXPECT_TRUE(url.host.empty());
  EXPECT_FALSE(ParseUrl("", &url));
  EXPECT_FALSE(ParseUrl(nullptr, &url));
  // A "url:" prefix with nothing after it fails, as does text with no scheme at all.
  EXPECT_FALSE(ParseUrl("url:", &url));
  EXPECT_FALSE(ParseUrl("dirserver/cn=x", &url));
}

// Bytes that no URL holds unencoded: control characters (CR LF would become
// request headers and split log lines), DEL and everything above.
struct RefusedCase {
  // The name becomes the test's suffix through the generator lambda below, in place of an index.
  const char* name;
  std::string url;
  std::string shown;  // the URL as the refusal line shows it
};

class RefusedUrlTable : public ::testing::TestWithParam<RefusedCase> {};

// Refusal is checked three ways: the RemoteUrl overload, IsLdapUrl, and the RemoteQuery overload,
// which is the one that writes the log line.
TEST_P(RefusedUrlTable, IsRefusedAndLoggedEscaped) {
  const RefusedCase& c = GetParam();
  RemoteUrl url;
  url.host = "stale";
  EXPECT_FALSE(ParseUrl(c.url.c_str(), &url));
  EXPECT_EQ(url.scheme, UrlScheme::kNone);
  EXPECT_TRUE(url.host.empty());
  EXPECT_FALSE(IsLdapUrl(c.url.c_str()));

  test::LogCapture log;
  RemoteQuery query(log.logger(), c.url.c_str(), nullptr, 0);
  // A good parse first fills query.parsed, so the refusal that follows has visible parts to clear;
  // it must also log nothing, since exactly one line is expected below.
  ASSERT_TRUE(ParseUrl(query, "http://earlier/x"));
  EXPECT_FALSE(ParseUrl(query, c.url.c_str()));
  EXPECT_EQ(query.parsed.scheme, UrlScheme::kNone);
  EXPECT_FALSE(query.parsed.path.has_value());
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{
                "PKI: URL refused, it holds control characters or bytes outside printable ASCII: '" + c.shown + "'"});
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RefusedUrlTable,
    ::testing::Values(
        RefusedCase{"HeaderInjection", "http://ca.example/ca.cer\r\nX-Injected: yes",
                    "http://ca.example/ca.cer\\x0d\\x0aX-Injected: yes"},
        RefusedCase{"LineFeedInLdapFilter", "ldap://dir/o=X?a?sub?(cn=a)\n", "ldap://dir/o=X?a?sub?(cn=a)\\x0a"},
        RefusedCase{"Tab", "http://ca.example/\tca.cer", "http://ca.example/\\x09ca.cer"},
        RefusedCase{"Escape", "ldap://dir/\x1b[2J", "ldap://dir/\\x1b[2J"},
        RefusedCase{"Delete", "http://ca.example/\x7f", "http://ca.example/\\x7f"},
        RefusedCase{"HighByte", "http://ca.example/caf\xc3\xa9.cer", "http://ca.example/caf\\xc3\\xa9.cer"},
        RefusedCase{"HighByteInHost", "http://\xff/ca.cer", "http://\\xff/ca.cer"},
        // Refused before the scheme is even looked at.
        RefusedCase{"UnsupportedSchemeWithTab", "ftp://a\tb", "ftp://a\\x09b"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Unlike an LDAP DN, an HTTP path keeps its percent escapes, so "%0d%0a" reaches the stored path
// as six printable characters and not as CR LF.
TEST(ParseUrl, PercentEncodedControlCharactersStayEncodedInHttpPaths) {
  // The path goes to the server as written: the encoded form is harmless.
  RemoteUrl url;
  ASSERT_TRUE(ParseUrl("http://ca.example/a%0d%0aX-Injected:%20yes", &url));
  EXPECT_EQ(url.path, std::optional<std::string>("/a%0d%0aX-Injected:%20yes"));
}

// One query is reused for two URLs: the second, an HTTP URL, must drop the attributes, filter and
// subtree scope of the first, and take port 80 in place of 1.
TEST(ParseUrl, ClearsEarlierPartsOfTheQuery) {
  RemoteQuery query(nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(ParseUrl(query, "ldap://a:1/o=X?attr?sub?(cn=1)"));
  ASSERT_TRUE(ParseUrl(query, "http://b/c"));
  EXPECT_EQ(query.parsed.scheme, UrlScheme::kHttp);
  EXPECT_EQ(query.parsed.host, "b");
  EXPECT_EQ(query.parsed.port, 80u);
  EXPECT_EQ(query.parsed.path, std::optional<std::string>("/c"));
  EXPECT_FALSE(query.parsed.attributes.has_value());
  EXPECT_FALSE(query.parsed.filter.has_value());
  EXPECT_EQ(query.parsed.scope, kScopeBase);
}

// The same prefix stripping ("<url:" in lower case) and scheme case-folding as ParseUrl apply;
// ldapi counts as LDAP, and null is simply false.
TEST(IsLdapUrl, AcceptsOnlyLdapSchemes) {
  EXPECT_TRUE(IsLdapUrl("ldap://dirserver"));
  EXPECT_TRUE(IsLdapUrl("LDAPS://dirserver/o=X"));
  EXPECT_TRUE(IsLdapUrl("<url:ldapi://dirserver>"));
  EXPECT_FALSE(IsLdapUrl("http://dirserver/x"));
  EXPECT_FALSE(IsLdapUrl("ftp://dirserver/x"));
  EXPECT_FALSE(IsLdapUrl(nullptr));
}

// clean is the expected return value; the rows show it turns false when a '%' lacks two hex digits
// or when a decoded byte is '/' or NUL.
struct UnescapeCase {
  const char* in;
  const char* out;
  bool clean;
};

class UrlUnescapeTable : public ::testing::TestWithParam<UnescapeCase> {};

// The copy in text is decoded in place, so c.in stays intact for the failure message.
TEST_P(UrlUnescapeTable, DecodesInPlace) {
  const UnescapeCase& c = GetParam();
  std::string text = c.in;
  EXPECT_EQ(UrlUnescape(text), c.clean) << c.in;
  EXPECT_EQ(text, c.out);
}

// Worked rows: in "%%41" the first '%' is followed by '%', not a hex digit, so it stays and "%41"
// becomes 'A', giving "%A" and false; "a%00b" stops at the decoded NUL, leaving "a"; "a%2Fb" is
// still decoded to "a/b" although it reports false.
INSTANTIATE_TEST_SUITE_P(Texts, UrlUnescapeTable,
                         ::testing::Values(UnescapeCase{"", "", true}, UnescapeCase{"plain", "plain", true},
                                           UnescapeCase{"a%20b", "a b", true}, UnescapeCase{"%2c%2C", ",,", true},
                                           UnescapeCase{"%41%6a", "Aj", true},
                                           UnescapeCase{"cn=a%zz", "cn=a%zz", false},
                                           UnescapeCase{"100%", "100%", false}, UnescapeCase{"%4", "%4", false},
                                           UnescapeCase{"a%2Fb", "a/b", false}, UnescapeCase{"a%00b", "a", false},
                                           UnescapeCase{"%%41", "%A", false}));

}  // namespace
}  // namespace pki
