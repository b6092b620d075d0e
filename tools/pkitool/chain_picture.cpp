// pkitool verify's picture of the path: the library's outcome of the
// validation, with the origins of the certificates the tool was given.
#include "chain_picture.h"

#include <ctime>
#include <string_view>

#include "nvx/text.h"
#include "pki/crypto_api.h"
#include "pki/user_certificates.h"
#include "tool_support.h"

namespace pkitool {

namespace {

// Formats an ASN.1 time as "YYYY-MM-DDThh:mm:ssZ"; tm_year counts from 1900 and tm_mon from 0. Any
// failure, including a missing API table, gives "", which the picture shows as not at hand.
std::string TimeText(const ASN1_STRING* time) {
  ICryptoApi* api = GetCryptoApi();
  struct tm parts {};
  if (api == nullptr || time == nullptr || api->ASN1_TIME_to_tm(time, &parts) != 1) return "";
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Subject, issuer and validity of a certificate at hand.
void Describe(const NVX::Cert& cert, ChainLink& link) {
  ICryptoApi* api = GetCryptoApi();
  link.subject = cert.GetSubject(NVX::kNameDisplay);
  link.issuer = cert.GetIssuer(NVX::kNameDisplay);
  // Without a decoded X509 the dates stay empty and the printed line says "validity not at hand".
  if (api != nullptr && cert.GetX509() != nullptr) {
    link.notBefore = TimeText(api->X509_get0_notBefore(cert.GetX509()));
    link.notAfter = TimeText(api->X509_get0_notAfter(cert.GetX509()));
  }
}

}  // namespace

// At most 9 digits are read, so the value stays below 1,000,000,000 and fits in an int. "42abc"
// gives 42 with `end` 2; "x" gives -1 with `end` 0.
int LeadingNumber(std::string_view text, size_t& end) {
  end = 0;
  int value = -1;
  while (end < text.size() && end < 9 && text[end] >= '0' && text[end] <= '9') {
    value = (value < 0 ? 0 : value * 10) + (text[end] - '0');
    ++end;
  }
  return value;
}

// Unknown codes give "unknown store" rather than null, so the result can always be printed.
const char* SourceName(uint32_t source) {
  switch (source) {
    case PKI_SOURCE_GIVEN: return "given";
    case PKI_SOURCE_OWN_STORE: return "own store";
    case PKI_SOURCE_ALTERNATE_STORE: return "alternate store";
    case PKI_SOURCE_SYSTEM_STORE: return "system store";
    case PKI_SOURCE_TOKEN: return "token store";
    case PKI_SOURCE_CACHE: return "download cache";
    case PKI_SOURCE_DOWNLOAD: return "downloaded";
    default: return "unknown store";
  }
}

// Null lets the caller leave `revocation` empty, which the JSON shows as null.
const char* RevocationName(uint32_t revocationSource) {
  switch (revocationSource) {
    case PKI_REVOCATION_CRL: return "crl";
    case PKI_REVOCATION_DELTA_CRL: return "delta crl";
    case PKI_REVOCATION_OCSP: return "ocsp";
    default: return nullptr;
  }
}

std::vector<ChainLink> BuildChainPicture(const PkiOutcome* outcome, const std::vector<KnownCert>& known,
                                         const PathOutcome& path) {
  std::vector<ChainLink> links;
  if (known.empty()) return links;
  ICryptoApi* api = GetCryptoApi();
  // With no outcome or an empty path, one link is still made for known[0]; an empty `known` yields
  // no links at all.
  const bool built = outcome != nullptr && outcome->certCount > 0;
  const size_t count = built ? outcome->certCount : 1;
  for (size_t depth = 0; depth < count; ++depth) {
    ChainLink link;
    if (!built) {
      // Nothing was built (a certificate that does not decode, say): the
      // certificate alone, carrying the verdict's reason.
      Describe(*known[0].cert, link);
      link.source = known[0].source;
      // The fallback reason is preferred over `reason` when it is set.
      link.reason = path.fallback.empty() ? path.reason : path.fallback;
      link.status = "unverified";
    } else {
      const PkiOutcomeCert& element = outcome->certs[depth];
      const NVX::Cert cert(element.der, element.length);
      Describe(cert, link);
      link.source = SourceName(element.source);
      // A given certificate keeps the origin the tool knows it by.
      for (const KnownCert& given : known) {
        // Only elements the library reports as given are compared, with X509_cmp, against each
        // known certificate; the first match replaces "given" with its origin, such as "chain
        // file".
        if (element.source != PKI_SOURCE_GIVEN || api == nullptr || given.cert->GetX509() == nullptr ||
            cert.GetX509() == nullptr || api->X509_cmp(given.cert->GetX509(), cert.GetX509()) != 0) {
          continue;
        }
        link.source = given.source;
        break;
      }
      if (const char* revocation = RevocationName(element.revocationSource)) link.revocation = revocation;
      // Every element marked failed carries the same `path.reason`.
      if (element.status == PKI_CERT_FAILED) link.reason = path.reason;
      link.status = element.status == PKI_CERT_VERIFIED || element.status == PKI_CERT_TRUSTED ? "good" : "unverified";
    }
    if (depth == 0) {
      // Leaf reasons go on depth 0 only, joined with "; ": reason "expired" plus leaf reason "host
      // mismatch" gives "expired; host mismatch".
      for (const std::string& reason : path.leafReasons) link.reason += (link.reason.empty() ? "" : "; ") + reason;
    }
    // Any reason makes the link "failed", even one the library marked verified.
    if (!link.reason.empty()) link.status = "failed";
    links.push_back(std::move(link));
  }
  return links;
}

void PrintChainPicture(FILE* out, const std::vector<ChainLink>& links, bool colour) {
  if (links.empty()) return;
  std::fprintf(out, "Path, from the certificate to its trust anchor:\n");
  for (size_t depth = 0; depth < links.size(); ++depth) {
    const ChainLink& link = links[depth];
    std::string mark = link.status == "good" ? "ok" : link.status == "failed" ? "FAILED: " + link.reason : "not verified";
    // ANSI green, red and yellow; the reset code is printed only in colour mode.
    const char* on = !colour ? "" : link.status == "good" ? "\033[32m" : link.status == "failed" ? "\033[31m" : "\033[33m";
    const std::string validity =
        link.notBefore.empty() && link.notAfter.empty() ? "validity not at hand" : "valid " + link.notBefore + ".." + link.notAfter;
    std::fprintf(out, "  %zu %s; issued by %s; %s; %s; %s%s%s\n", depth, link.subject.c_str(),
                 link.issuer.empty() ? "not at hand" : link.issuer.c_str(), validity.c_str(), link.source.c_str(), on,
                 mark.c_str(), colour ? "\033[0m" : "");
  }
}

std::string ChainPictureJson(const std::vector<ChainLink>& links) {
  using support::JsonString;
  // Empty fields become JSON null, while subject, source and status are always strings; no links
  // give "[]".
  auto orNull = [](const std::string& text) { return text.empty() ? std::string("null") : JsonString(text); };
  std::string out = "[";
  for (size_t depth = 0; depth < links.size(); ++depth) {
    const ChainLink& link = links[depth];
    out += std::string(depth > 0 ? "," : "") + "{\"depth\":" + std::to_string(depth) +
           ",\"subject\":" + JsonString(link.subject) + ",\"issuer\":" + orNull(link.issuer) +
           ",\"notBefore\":" + orNull(link.notBefore) + ",\"notAfter\":" + orNull(link.notAfter) +
           ",\"source\":" + JsonString(link.source) + ",\"status\":" + JsonString(link.status) +
           ",\"reason\":" + orNull(link.reason) +
           ",\"revocation\":" + orNull(link.revocation) + "}";
  }
  return out + "]";
}

}  // namespace pkitool
