/*
 * Keeps one file's certificates together with its path and identity. Find hands out the kept list
 * itself, Lookup appends new references to its entries, and Remember replaces everything, so only
 * the file remembered last can hit.
 */
#include "pki/validation/trust_file_memo.h"

namespace pki {

bool TrustFileMemo::Lookup(const std::string& path, const std::optional<FileIdentity>& identity,
                           std::vector<X509Ptr>& out) const {
  const std::shared_ptr<const std::vector<X509Ptr>> certs = Find(path, identity);
  if (certs == nullptr) return false;
  for (const X509Ptr& cert : *certs) {
    if (X509Ptr shared = ShareX509(cert.get())) out.push_back(std::move(shared));
  }
  return true;
}

std::shared_ptr<const std::vector<X509Ptr>> TrustFileMemo::Find(const std::string& path,
                                                                const std::optional<FileIdentity>& identity) const {
  // An empty path never hits, and two absent identities match each other.
  if (path_.empty() || path != path_ || identity_ != identity) return nullptr;
  return certs_;
}

void TrustFileMemo::Remember(const std::string& path, const std::optional<FileIdentity>& identity,
                             const std::vector<X509Ptr>& certs) {
  // A certificate for which ShareX509 returns null is left out of the new list.
  Clear();
  auto kept = std::make_shared<std::vector<X509Ptr>>();
  for (const X509Ptr& cert : certs) {
    if (X509Ptr shared = ShareX509(cert.get())) kept->push_back(std::move(shared));
  }
  certs_ = std::move(kept);
  path_ = path;
  identity_ = identity;
}

void TrustFileMemo::Clear() {
  path_.clear();
  identity_.reset();
  certs_.reset();
}

}  // namespace pki
