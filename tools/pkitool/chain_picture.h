// The picture that ends pkitool verify: one line per certificate of the path
// the library built, from the certificate checked up to its trust anchor,
// with its issuer, validity, where it came from and how it fared.
#ifndef PKITOOL_CHAIN_PICTURE_H
#define PKITOOL_CHAIN_PICTURE_H

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nvx/cert.h"
#include "pki/providers.h"

class PkiStoreManager;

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

// True when `issuer` signed `cert` (names match and the signature verifies
// with the issuer's key).
bool Issued(const NVX::Cert& issuer, const NVX::Cert& cert);

// A certificate the tool knows, with where it came from ("given", "chain
// file", "server", "own store", "alternate store", "system store", "token
// store") and whether it is a trust anchor there.
struct KnownCert {
  // Shared, not copied: a copy of a certificate is a full decode.
  std::shared_ptr<const NVX::Cert> cert;
  std::string source;
  bool anchor = false;
};

// The anchors and intermediates of the stores a session validates with:
// the alternate store alone when it holds the run's anchors, else the own
// store, the system store (when the session uses it) and the tokens.
void AddStoreCertificates(PkiStoreManager& manager, bool alternate, bool systemStore, std::vector<KnownCert>& known);

// One certificate of the path.
struct ChainLink {
  std::string subject;
  std::string issuer;     // empty when the certificate is not at hand
  std::string notBefore;  // "YYYY-MM-DDThh:mm:ssZ"; empty when not at hand
  std::string notAfter;
  std::string source;
  std::string status;  // "good", "failed" or "unverified"
  std::string reason;  // why it failed; empty otherwise
};

// What the path check found, for marking the certificates.
struct PathOutcome {
  bool valid = false;
  int depth = -1;            // depth of the error the library narrated
  std::string reason;        // OpenSSL's text for it
  std::string fallback;      // the verdict's reason when none was narrated
  std::vector<std::string> leafReasons;  // host name and purpose failures
};

// The path from the library's narration of the last validation (the chain
// it logs after each run of X509_verify_cert), each element matched with a
// certificate of `known` (the first entry is the certificate checked). A
// certificate that came from none of them was fetched by the library: now
// ("downloaded") or by an earlier run ("download cache"). Without a
// narrated chain the path is the certificate alone.
std::vector<ChainLink> BuildChainPicture(const std::vector<std::string>& log, const std::vector<KnownCert>& known,
                                         const PathOutcome& outcome);

// One line per link, after a heading; marks in colour when `colour`.
void PrintChainPicture(FILE* out, const std::vector<ChainLink>& links, bool colour);

// The links as a JSON array.
std::string ChainPictureJson(const std::vector<ChainLink>& links);

}  // namespace pkitool

#endif
