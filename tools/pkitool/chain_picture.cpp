// pkitool verify's picture of the path: the chain the library narrates,
// matched with the certificates the tool was given and the stores' own.
#include "chain_picture.h"

#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "nvx/text.h"
#include "pki/crypto_api.h"
#include "pki/user_certificates.h"
#include "tool_support.h"

namespace pkitool {

namespace {

// One element of the chain as the library logs it: "%3d SUBJECT (status)".
struct Narrated {
  std::string subject;
  std::string status;  // OpenSSL's word: "verified", "unverified", "trusted"
};

// The last chain narrated in the last validation, and whether that
// validation obtained certificates from the network. A chain starts at
// index 0; the one a CRL issuer's path logs comes before the final one.
std::vector<Narrated> LastNarratedChain(const std::vector<std::string>& lines, bool& obtained) {
  static constexpr std::string_view kObtained = "Obtained ";
  std::vector<Narrated> chain;
  obtained = false;
  for (const std::string& full : lines) {
    std::string_view line = full;
    if (line.rfind("PKI: ", 0) == 0) line.remove_prefix(5);
    if (line.rfind("Build and validate certificate path", 0) == 0) {
      chain.clear();
      obtained = false;
      continue;
    }
    size_t end = 0;
    if (line.rfind(kObtained, 0) == 0 && line.find(" new certificate(s)") != std::string_view::npos) {
      if (LeadingNumber(line.substr(kObtained.size()), end) > 0) obtained = true;
      continue;
    }
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos || first > 3) continue;
    const std::string_view trimmed = line.substr(first);
    const int index = LeadingNumber(trimmed, end);
    if (index < 0 || end >= trimmed.size() || trimmed[end] != ' ' || trimmed.back() != ')') continue;
    const size_t open = trimmed.rfind(" (");
    if (open == std::string_view::npos || open <= end) continue;
    const std::string_view status = trimmed.substr(open + 2, trimmed.size() - open - 3);
    if (status != "verified" && status != "unverified" && status != "trusted") continue;
    if (index == 0) chain.clear();
    if (static_cast<size_t>(index) != chain.size()) continue;  // not the next element of this chain
    chain.push_back(Narrated{std::string(trimmed.substr(end + 1, open - end - 1)), std::string(status)});
  }
  return chain;
}

// The certificates of the library's cache of downloaded certificates, in
// the folder its log names ("Certificate file cache: DIR"): the issuers a
// run fetched, now or before, are read back from there.
std::vector<NVX::Cert> CachedCertificates(const std::vector<std::string>& lines) {
  static constexpr std::string_view kFolder = "Certificate file cache: ";
  std::string folder;
  for (const std::string& full : lines) {
    std::string_view line = full;
    if (line.rfind("PKI: ", 0) == 0) line.remove_prefix(5);
    if (line.rfind(kFolder, 0) == 0) folder = std::string(line.substr(kFolder.size()));
  }
  std::vector<NVX::Cert> certs;
  if (folder.empty()) return certs;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    std::vector<support::Der> ders;
    std::string ignored;
    if (!support::ReadCertificates(entry.path().string(), ders, ignored)) continue;
    for (const support::Der& der : ders) certs.emplace_back(der.data(), static_cast<uint32_t>(der.size()));
  }
  return certs;
}

std::string TimeText(const ASN1_STRING* time) {
  ICryptoApi* api = GetCryptoApi();
  struct tm parts {};
  if (api == nullptr || time == nullptr || api->ASN1_TIME_to_tm(time, &parts) != 1) return "";
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// Issuer and validity of a certificate at hand.
void Describe(const NVX::Cert& cert, ChainLink& link) {
  ICryptoApi* api = GetCryptoApi();
  link.issuer = cert.GetIssuer(NVX::kNameDisplay);
  if (api != nullptr && cert.GetX509() != nullptr) {
    link.notBefore = TimeText(api->X509_get0_notBefore(cert.GetX509()));
    link.notAfter = TimeText(api->X509_get0_notAfter(cert.GetX509()));
  }
}

void AddStore(X509Provider* store, const char* source, bool anchors, bool intermediates,
              std::vector<KnownCert>& known) {
  if (store == nullptr) return;
  auto add = [&](bool anchor) {
    return [&known, source, anchor](NVX::Cert cert) {
      known.push_back(KnownCert{std::make_shared<const NVX::Cert>(std::move(cert)), source, anchor});
      return true;
    };
  };
  if (anchors) Walk([store](CertRef* prev) { return store->nextTrustAnchor(prev); }, add(true));
  if (intermediates) Walk([store](CertRef* prev) { return store->nextIntermediate(prev); }, add(false));
}

}  // namespace

int LeadingNumber(std::string_view text, size_t& end) {
  end = 0;
  int value = -1;
  while (end < text.size() && end < 9 && text[end] >= '0' && text[end] <= '9') {
    value = (value < 0 ? 0 : value * 10) + (text[end] - '0');
    ++end;
  }
  return value;
}

bool Issued(const NVX::Cert& issuer, const NVX::Cert& cert) {
  ICryptoApi* api = GetCryptoApi();
  if (api == nullptr || issuer.GetX509() == nullptr || cert.GetX509() == nullptr) return false;
  if (issuer.GetSubject(NVX::kNameCompare) != cert.GetIssuer(NVX::kNameCompare)) return false;
  EVP_PKEY* key = api->X509_get0_pubkey(issuer.GetX509());
  const bool ok = key != nullptr && api->X509_verify(cert.GetX509(), key) == 1;
  api->ERR_clear_error();
  return ok;
}

void AddStoreCertificates(PkiStoreManager& manager, bool alternate, bool systemStore, std::vector<KnownCert>& known) {
  // Anchors only where the session takes them; intermediates from every
  // store the session collects them from.
  if (alternate) AddStore(manager.GetAltProvider(), "alternate store", true, false, known);
  AddStore(manager.GetCVProvider(), "own store", !alternate, true, known);
  if (systemStore) AddStore(manager.GetMSProvider(), "system store", !alternate, true, known);
  for (uint32_t i = 0; i < manager.GetPkcs11ProviderCount(); ++i) {
    AddStore(manager.GetPkcs11Provider(i), "token store", !alternate, true, known);
  }
}

std::vector<ChainLink> BuildChainPicture(const std::vector<std::string>& log, const std::vector<KnownCert>& known,
                                         const PathOutcome& outcome) {
  bool obtained = false;
  std::vector<Narrated> narrated = LastNarratedChain(log, obtained);
  std::vector<ChainLink> links;
  if (known.empty()) return links;
  if (narrated.empty()) {
    // Nothing was built (a certificate that does not decode, say): the
    // certificate alone, carrying the verdict's reason.
    narrated.push_back(Narrated{known[0].cert->GetSubject(NVX::kNameDisplay), "unverified"});
  }
  std::vector<NVX::Cert> cached;
  bool cacheRead = false;
  const NVX::Cert* previous = nullptr;
  for (size_t depth = 0; depth < narrated.size(); ++depth) {
    const Narrated& element = narrated[depth];
    const bool trusted = element.status == "trusted";
    ChainLink link;
    link.subject = element.subject;
    // The certificate checked is the first known one; the others are the
    // first known certificate of that subject, of the right kind, that
    // signed the one below.
    const KnownCert* match = depth == 0 ? &known[0] : nullptr;
    for (size_t i = 1; i < known.size() && match == nullptr; ++i) {
      const KnownCert& candidate = known[i];
      if (candidate.anchor != trusted || candidate.cert->GetSubject(NVX::kNameDisplay) != element.subject) continue;
      if (previous != nullptr && !Issued(*candidate.cert, *previous)) continue;
      match = &candidate;
    }
    if (match != nullptr) {
      Describe(*match->cert, link);
      link.source = match->source;
      previous = match->cert.get();
    } else {
      // Untrusted certificates come from the certificates given, the
      // stores' intermediates, and the library's downloads (kept in its
      // cache); an anchor always comes from a store.
      link.source = trusted ? "unknown store" : (obtained ? "downloaded" : "download cache");
      if (!trusted && !cacheRead) {
        cached = CachedCertificates(log);
        cacheRead = true;
      }
      const NVX::Cert* found = nullptr;
      for (const NVX::Cert& cert : cached) {
        if (trusted || found != nullptr || cert.GetSubject(NVX::kNameDisplay) != element.subject) continue;
        if (previous == nullptr || Issued(cert, *previous)) found = &cert;
      }
      if (found != nullptr) Describe(*found, link);
      previous = found;
    }

    std::vector<std::string> reasons;
    if (!outcome.valid && static_cast<int>(depth) == outcome.depth && !outcome.reason.empty()) {
      reasons.push_back(outcome.reason);
    }
    if (!outcome.valid && outcome.depth < 0 && depth == 0 && !outcome.fallback.empty()) {
      reasons.push_back(outcome.fallback);
    }
    if (depth == 0) reasons.insert(reasons.end(), outcome.leafReasons.begin(), outcome.leafReasons.end());
    for (size_t i = 0; i < reasons.size(); ++i) link.reason += (i > 0 ? "; " : "") + reasons[i];
    if (!link.reason.empty()) {
      link.status = "failed";
    } else if (outcome.valid || element.status != "unverified") {
      link.status = "good";
    } else {
      link.status = "unverified";
    }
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
  auto orNull = [](const std::string& text) { return text.empty() ? std::string("null") : JsonString(text); };
  std::string out = "[";
  for (size_t depth = 0; depth < links.size(); ++depth) {
    const ChainLink& link = links[depth];
    out += std::string(depth > 0 ? "," : "") + "{\"depth\":" + std::to_string(depth) +
           ",\"subject\":" + JsonString(link.subject) + ",\"issuer\":" + orNull(link.issuer) +
           ",\"notBefore\":" + orNull(link.notBefore) + ",\"notAfter\":" + orNull(link.notAfter) +
           ",\"source\":" + JsonString(link.source) + ",\"status\":" + JsonString(link.status) +
           ",\"reason\":" + orNull(link.reason) + "}";
  }
  return out + "]";
}

}  // namespace pkitool
