// The cross-process lock of one own-store file: flock on "<path>.lock".
#ifndef PKI_STORES_STORE_LOCK_H
#define PKI_STORES_STORE_LOCK_H

#include <string>

#include "pki/platform/file_lock.h"

namespace pki::stores {

// Takes the lock on construction, waiting without limit; throws
// std::runtime_error("Failed to acquire lock on file mutex") when it cannot.
// Unlock() releases it and throws std::runtime_error("Could not release
// mutex") when that fails; the destructor releases a lock still held (on the
// way out of an exception) without throwing.
class StoreLock {
 public:
  explicit StoreLock(const std::string& storePath);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  void Unlock();

 private:
  platform::FileLock lock_;
};

}  // namespace pki::stores

#endif
