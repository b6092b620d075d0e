#include "pki/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "pki/platform/leftover_files.h"

namespace pki::platform {

FileLock::FileLock(std::string path, bool folderOwners) : path_(std::move(path)) {
  // Never through a link planted under the lock's name, and only a regular
  // file: a lock taken on whatever the name leads to (a device, a FIFO, a
  // file elsewhere, created there by this process) is no lock of ours.
  // O_NONBLOCK keeps the open of a FIFO from waiting.
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat st {};
  if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // A lock file that root creates in another user's folder goes to that
  // user, or the user's own writers could no longer open it. Only an empty
  // file with no other name is one: a hard link the folder's owner planted
  // under the lock's name may be any file of root's.
  if (folderOwners && fd_ >= 0 && geteuid() == 0 && st.st_uid == 0 && st.st_nlink == 1 && st.st_size == 0) {
    struct stat dir {};
    if (stat(FolderOf(path_).c_str(), &dir) == 0 && dir.st_uid != 0) (void)!fchown(fd_, dir.st_uid, dir.st_gid);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor also drops the lock
}

bool FileLock::Acquire(int timeoutMs) {
  if (fd_ < 0) return false;
  if (held_) return true;
  if (timeoutMs < 0) {
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    held_ = true;
    return true;
  }
  // flock has no time-out of its own: poll with a short back-off.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool FileLock::Release() {
  if (!held_) return false;
  held_ = false;
  return flock(fd_, LOCK_UN) == 0;
}

}  // namespace pki::platform
