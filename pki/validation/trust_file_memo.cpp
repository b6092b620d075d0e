#include "pki/validation/trust_file_memo.h"

namespace pki {

bool TrustFileMemo::Lookup(const std::string& path, const std::optional<FileIdentity>& identity,
                           std::vector<X509Ptr>& out) const {
  if (path_.empty() || path != path_ || identity_ != identity) return false;
  for (const X509Ptr& cert : certs_) {
    if (X509Ptr shared = ShareX509(cert.get())) out.push_back(std::move(shared));
  }
  return true;
}

void TrustFileMemo::Remember(const std::string& path, const std::optional<FileIdentity>& identity,
                             const std::vector<X509Ptr>& certs) {
  Clear();
  for (const X509Ptr& cert : certs) {
    if (X509Ptr shared = ShareX509(cert.get())) certs_.push_back(std::move(shared));
  }
  path_ = path;
  identity_ = identity;
}

void TrustFileMemo::Clear() {
  path_.clear();
  identity_.reset();
  certs_.clear();
}

}  // namespace pki
