#include "pki/validation/trust_file_memo.h"

#include <sys/stat.h>

namespace pki {

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.mtimeSeconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  identity.mtimeNanoseconds = static_cast<int64_t>(info.st_mtim.tv_nsec);
  identity.ctimeSeconds = static_cast<int64_t>(info.st_ctim.tv_sec);
  identity.ctimeNanoseconds = static_cast<int64_t>(info.st_ctim.tv_nsec);
  return identity;
}

bool IsSettled(const FileIdentity& identity, const struct timespec& readStart) {
  const int64_t start = static_cast<int64_t>(readStart.tv_sec);
  if (identity.ctimeSeconds + kSettledSeconds < start) return true;
  return identity.ctimeSeconds + kSettledSeconds == start &&
         identity.ctimeNanoseconds <= static_cast<int64_t>(readStart.tv_nsec);
}

X509Ptr ShareX509(X509* x509) {
  if (x509 == nullptr || Crypto()->X509_up_ref(x509) != 1) return nullptr;
  return X509Ptr(x509);
}

bool TrustFileMemo::Lookup(const std::string& path, const FileIdentity& identity, std::vector<X509Ptr>& out) const {
  if (!identity_.has_value() || path != path_ || !(*identity_ == identity)) return false;
  for (const X509Ptr& cert : certs_) {
    if (X509Ptr shared = ShareX509(cert.get())) out.push_back(std::move(shared));
  }
  return true;
}

void TrustFileMemo::Remember(const std::string& path, const FileIdentity& identity,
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
