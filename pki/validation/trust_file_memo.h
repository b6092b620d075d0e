// TrustFileMemo: remembers the certificates read from one file together with
// the file's identity (device, inode, size, modification and change times in
// nanoseconds), so that they are reused only while the file is provably the
// same. Any change of the identity (a rewrite, an atomic replace, a touch)
// makes the next lookup miss. A file that could not be identified (missing,
// not a regular file) is remembered as such: it misses as soon as there is
// a file to identify.
#ifndef PKI_VALIDATION_TRUST_FILE_MEMO_H
#define PKI_VALIDATION_TRUST_FILE_MEMO_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/base/file_identity.h"
#include "pki/crypto/owned.h"

namespace pki {

class TrustFileMemo {
 public:
  // True and new references to the remembered certificates appended to
  // `out` when `path` was remembered with exactly `identity`.
  bool Lookup(const std::string& path, const std::optional<FileIdentity>& identity, std::vector<X509Ptr>& out) const;
  // The remembered certificates themselves, the same list until the next
  // Remember or Clear; null unless `path` was remembered with exactly
  // `identity`.
  std::shared_ptr<const std::vector<X509Ptr>> Find(const std::string& path,
                                                   const std::optional<FileIdentity>& identity) const;
  // Remembers references to `certs` for the file.
  void Remember(const std::string& path, const std::optional<FileIdentity>& identity,
                const std::vector<X509Ptr>& certs);
  void Clear();

 private:
  std::string path_;  // empty: nothing remembered
  std::optional<FileIdentity> identity_;
  std::shared_ptr<const std::vector<X509Ptr>> certs_;
};

}  // namespace pki

#endif
