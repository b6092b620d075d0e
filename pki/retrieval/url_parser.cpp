#include "pki/retrieval/url_parser.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pki/retrieval/log.h"

namespace pki {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

struct SchemePrefix {
  std::string_view prefix;
  UrlScheme scheme;
  uint32_t defaultPort;
};

// Matched in this order; "ldaps://" keeps the LDAP port 389.
constexpr SchemePrefix kSchemes[] = {
    {"ldaps://", UrlScheme::kLdaps, 389}, {"ldapi://", UrlScheme::kLdap, 389},
    {"ldap://", UrlScheme::kLdap, 389},   {"http://", UrlScheme::kHttp, 80},
    {"https://", UrlScheme::kHttps, 443},
};

std::string Decoded(std::string_view text) {
  std::string s(text);
  UrlUnescape(s);
  return s;
}

// The scope word of an LDAP URL, compared by prefix so that "subtree" and
// "onelevel" work as well.
int32_t ScopeFromText(std::string_view text) {
  if (StartsWithNoCase(text, "one")) return kScopeOneLevel;
  if (StartsWithNoCase(text, "base")) return kScopeBase;
  if (StartsWithNoCase(text, "sub")) return kScopeSubtree;
  return kScopeBase;
}

// Printable ASCII, space included: directory names in LDAP URLs often
// carry spaces unencoded.
bool UrlByte(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The URL as a log line may show it: every byte a URL may not hold escaped.
std::string EscapedUrl(std::string_view url) {
  std::string out;
  for (const char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (UrlByte(c)) {
      out += ch;
      continue;
    }
    char escaped[kEscapedByteSize];
    EscapeByte(c, escaped);
    out.append(escaped, kEscapedByteSize);
  }
  return out;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(c) - 'a' + 10;
}

}  // namespace

bool UrlUnescape(std::string& text) {
  bool clean = true;
  size_t out = 0;
  for (size_t in = 0; in < text.size(); ++in) {
    const char c = text[in];
    if (c == '%' && in + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[in + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[in + 2]))) {
      const char decoded = static_cast<char>(HexValue(static_cast<unsigned char>(text[in + 1])) * 16 +
                                             HexValue(static_cast<unsigned char>(text[in + 2])));
      if (decoded == '/' || decoded == '\0') clean = false;
      text[out++] = decoded;
      in += 2;
      continue;
    }
    if (c == '%') clean = false;
    text[out++] = c;
  }
  text.resize(out);
  // The decoded text is a C string to every user: it ends at a decoded NUL.
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return clean;
}

bool UrlBytesAcceptable(const char* url, const Logger* logger) {
  if (url == nullptr) return true;
  const std::string_view text(url);
  for (const char ch : text) {
    if (UrlByte(static_cast<unsigned char>(ch))) continue;
    PKI_RETRIEVAL_LOG(logger, "URL refused, it holds control characters or bytes outside printable ASCII: '%s'",
                      EscapedUrl(text).c_str());
    return false;
  }
  return true;
}

bool ParseUrl(const char* url, RemoteUrl* out) {
  if (out == nullptr) return false;
  *out = RemoteUrl{};
  // A byte that no URL holds unencoded would otherwise travel on: CR LF into
  // an HTTP request as headers of the server's choosing, and into log lines.
  if (url == nullptr || !UrlBytesAcceptable(url, nullptr)) return false;

  std::string_view text(url);
  if (!text.empty() && text.front() == '<') {
    text.remove_prefix(1);
    if (!text.empty() && text.back() == '>') text.remove_suffix(1);
  }
  if (StartsWithNoCase(text, "url:")) text.remove_prefix(4);

  const SchemePrefix* scheme = nullptr;
  for (const SchemePrefix& candidate : kSchemes) {
    if (StartsWithNoCase(text, candidate.prefix)) {
      scheme = &candidate;
      break;
    }
  }
  if (scheme == nullptr) return false;
  const std::string_view rest = text.substr(scheme->prefix.size());

  RemoteUrl result;
  result.scheme = scheme->scheme;
  const bool ldap = result.IsLdap();

  // Authority: host[:port] up to the first "/". A colon later in the path
  // is not a port separator.
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    result.host = Decoded(authority.substr(0, colon));
    // atoi semantics: leading digits only, anything else gives 0.
    const std::string portText(authority.substr(colon + 1));
    result.port = static_cast<uint32_t>(std::atoi(portText.c_str()));
  } else {
    result.host = Decoded(authority);
    result.port = scheme->defaultPort;
  }

  if (slash == std::string_view::npos) {
    // Nothing but the server: no path; an LDAP search then reads the base
    // entry with the query's default attributes and no filter.
    if (ldap) result.scope = kScopeBase;
    *out = std::move(result);
    return true;
  }

  std::string_view path = ldap ? rest.substr(slash + 1) : rest.substr(slash);
  std::string_view attributeText;
  std::optional<std::string> filter = std::string("(objectClass=*)");
  int32_t scope = kScopeBase;

  if (result.scheme != UrlScheme::kLdaps) {
    const size_t q1 = path.find('?');
    if (q1 != std::string_view::npos) {
      std::string_view query = path.substr(q1 + 1);
      path = path.substr(0, q1);
      const size_t q2 = query.find('?');
      attributeText = query.substr(0, q2);
      if (q2 != std::string_view::npos) {
        std::string_view scopeAndFilter = query.substr(q2 + 1);
        const size_t q3 = scopeAndFilter.find('?');
        scope = ScopeFromText(scopeAndFilter.substr(0, q3));
        if (q3 != std::string_view::npos) {
          const std::string_view filterText = scopeAndFilter.substr(q3 + 1);
          if (filterText.empty()) {
            filter.reset();
          } else {
            filter = Decoded(filterText);
          }
        }
      }
    }
  }

  if (!path.empty()) result.path = ldap ? Decoded(path) : std::string(path);

  if (ldap) {
    if (!attributeText.empty()) {
      // No attribute description holds a comma, so a percent-encoded one
      // separates attributes as a plain one does (the configuration writes
      // every comma of an LDAP URL as "%2C").
      const std::string decoded = Decoded(attributeText);
      std::vector<std::string> attributes;
      size_t start = 0;
      while (true) {
        const size_t comma = decoded.find(',', start);
        attributes.push_back(decoded.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      result.attributes = std::move(attributes);
    }
    result.scope = scope;
    result.filter = std::move(filter);
  }
  *out = std::move(result);
  return true;
}

bool ParseUrl(RemoteQuery& query, const char* url) {
  if (!UrlBytesAcceptable(url, query.logger())) {
    query.parsed = RemoteUrl{};
    return false;
  }
  return ParseUrl(url, &query.parsed);
}

bool IsLdapUrl(const char* url) {
  RemoteUrl parsed;
  return ParseUrl(url, &parsed) && parsed.IsLdap();
}

}  // namespace pki
