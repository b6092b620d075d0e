// A cross-process lock on a lock file, taken with flock.
#ifndef PKI_PLATFORM_FILE_LOCK_H
#define PKI_PLATFORM_FILE_LOCK_H

#include <string>

namespace pki::platform {

// Each FileLock opens its own descriptor, so threads of one process exclude
// each other as well as processes, and a crashed holder releases the lock.
class FileLock {
 public:
  // Opens (creating 0600) the lock file; the lock is not taken yet. A name
  // that is a symbolic link or not a regular file is refused: Acquire then
  // fails. `folderOwners`: the lock guards files of the folder's owner, so a
  // lock file root creates there goes to that owner (else the owner's own
  // writers could no longer open it).
  explicit FileLock(std::string path, bool folderOwners = false);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits up to `timeoutMs` milliseconds (negative: forever) for the lock.
  // False on time-out or when the file could not be opened.
  bool Acquire(int timeoutMs);
  // Releases a held lock; false when it was not held or flock failed.
  bool Release();
  bool Held() const { return held_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace pki::platform

#endif
