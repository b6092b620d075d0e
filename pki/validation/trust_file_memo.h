// TrustFileMemo: remembers the certificates read from one file together with
// the file's identity (device, inode, size, modification time in
// nanoseconds), so that they are reused only while the file is provably the
// same. Any change of the identity (a rewrite, an atomic replace, a touch)
// makes the next lookup miss.
#ifndef PKI_VALIDATION_TRUST_FILE_MEMO_H
#define PKI_VALIDATION_TRUST_FILE_MEMO_H

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pki/crypto/owned.h"

namespace pki {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  int64_t ctimeSeconds = 0;
  int64_t ctimeNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file; nullopt when it cannot be read (missing
// file, not a regular file).
std::optional<FileIdentity> IdentifyFile(const std::string& path);

// File times come from a coarse clock: two writes within one clock tick can
// leave the same times behind. An identity is therefore trusted only when
// the file's last change lies at least this long before the read began.
inline constexpr int64_t kSettledSeconds = 1;

// True when the file's last change (ctime, which no caller can set back) is
// at least kSettledSeconds older than `readStart` (CLOCK_REALTIME).
bool IsSettled(const FileIdentity& identity, const struct timespec& readStart);

class TrustFileMemo {
 public:
  // True and new references to the remembered certificates appended to
  // `out` when `path` was remembered with exactly `identity`.
  bool Lookup(const std::string& path, const FileIdentity& identity, std::vector<X509Ptr>& out) const;
  // Remembers references to `certs` for the file.
  void Remember(const std::string& path, const FileIdentity& identity, const std::vector<X509Ptr>& certs);
  void Clear();

 private:
  std::string path_;
  std::optional<FileIdentity> identity_;
  std::vector<X509Ptr> certs_;
};

// A new reference to `x509` (X509_up_ref); null for null.
X509Ptr ShareX509(X509* x509);

}  // namespace pki

#endif
