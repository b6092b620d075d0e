// Splitting retrieval URLs (certificate AIA and CRL distribution points,
// configured LDAP servers) into the parts the HTTP and LDAP clients need.
//
// Accepted: "ldap://", "ldapi://", "ldaps://", "http://", "https://"
// (case-insensitive), optionally wrapped in "<...>" and prefixed "url:".
// LDAP URLs follow RFC 4516: host[:port]/DN?attributes?scope?filter. The
// host, DN, attributes and filter are percent-decoded; "%2C" in the
// attribute list separates attributes as "," does.
#ifndef PKI_RETRIEVAL_URL_PARSER_H
#define PKI_RETRIEVAL_URL_PARSER_H

#include <string>

#include "pki/retrieval/remote_query.h"

namespace pki {

// Fills `out` (cleared first). False for a null URL, an unsupported scheme,
// or a URL holding a byte outside printable ASCII (control characters,
// space, 0x7F and above: no URL holds them unencoded), leaving `out`
// cleared. Default ports: 389 for every LDAP scheme (also "ldaps://"), 80
// for http, 443 for https. A port that is not a number gives port 0. The
// port is looked for only before the first "/".
bool ParseUrl(const char* url, RemoteUrl* out);

// Fills the query's parsed parts from `url`. A URL refused for its bytes is
// logged through the query's logger as
// "URL refused, it holds control characters or bytes outside printable ASCII: '<url>'"
// with each such byte shown escaped (EscapeByte, "\x0d" for CR).
bool ParseUrl(RemoteQuery& query, const char* url);

// True when every byte of `url` is printable ASCII (0x20 to 0x7E), and for
// a null URL. Otherwise, when `logger` is given,
// logs the refusal line above.
bool UrlBytesAcceptable(const char* url, const Logger* logger);

// True when `url` parses and names an LDAP scheme (1 or 2).
bool IsLdapUrl(const char* url);

// Percent-decoding in place: "%" and two hex digits become that byte; any
// other character, including a "%" without two hex digits, stays. Returns
// false when a lone "%" was seen or a "/" or NUL byte was decoded (the text
// is decoded all the same).
bool UrlUnescape(std::string& text);

}  // namespace pki

#endif
