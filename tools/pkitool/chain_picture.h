// The picture that ends pkitool verify: one line per certificate of the path
// the library validated, from the certificate checked up to its trust anchor,
// with its issuer, validity, where it came from and how it fared.
#ifndef PKITOOL_CHAIN_PICTURE_H
#define PKITOOL_CHAIN_PICTURE_H

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nvx/cert.h"
#include "pki/pki.h"
#include "pki/providers.h"

namespace pkitool {

// Calls `visit` with each certificate of a provider's walk until it returns
// false.
template <class Next, class Visit>
void Walk(Next next, Visit visit) {
  std::unique_ptr<CertRef> current(next(nullptr));
  while (current != nullptr) {
    if (!visit(current->getCert())) return;
    std::unique_ptr<CertRef> following(next(current.get()));
    current = std::move(following);
  }
}

// The number of at most 9 digits that `text` starts with, and where it
// ends; -1 when none.
int LeadingNumber(std::string_view text, size_t& end);

// A certificate the run was given, with where it came from ("given",
// "chain file", "server").
struct KnownCert {
  // Shared, not copied: a copy of a certificate is a full decode.
  std::shared_ptr<const NVX::Cert> cert;
  std::string source;
};

// The words for a PKI_SOURCE_ value ("own store", "downloaded", ...).
const char* SourceName(uint32_t source);

// The words for how a certificate's revocation was checked ("crl", "delta
// crl", "ocsp"); null for none.
const char* RevocationName(uint32_t revocationSource);

// One certificate of the path.
struct ChainLink {
  std::string subject;
  std::string issuer;     // empty when the certificate is not at hand
  std::string notBefore;  // "YYYY-MM-DDThh:mm:ssZ"; empty when not at hand
  std::string notAfter;
  std::string source;
  std::string status;  // "good", "failed" or "unverified"
  std::string reason;  // why it failed; empty otherwise
  std::string revocation;  // how its revocation was checked; empty when it was not
};

// What the checks found, for marking the certificates.
struct PathOutcome {
  std::string reason;    // the reason at the certificate the library's error concerns
  std::string fallback;  // the verdict's reason when the library built no path
  std::vector<std::string> leafReasons;  // host name and purpose failures
};

// The path as the library validated it (its outcome of the last
// validation): each certificate with where it came from (a given one with
// its origin in `known`, whose first entry is the certificate checked) and
// how it fared. Without a path the certificate alone, with the reason.
std::vector<ChainLink> BuildChainPicture(const PkiOutcome* outcome, const std::vector<KnownCert>& known,
                                         const PathOutcome& path);

// One line per link, after a heading; marks in colour when `colour`.
void PrintChainPicture(FILE* out, const std::vector<ChainLink>& links, bool colour);

// The links as a JSON array.
std::string ChainPictureJson(const std::vector<ChainLink>& links);

}  // namespace pkitool

#endif
