#include "pki/crypto/secure_delete.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pki {

namespace wipe {

// Gutmann's 35 passes; 54 6F 64 stands in for each random pass.
const unsigned char kPatterns[kPassCount][kPatternSize] = {
    {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64},
    {0x55, 0x55, 0x55}, {0xAA, 0xAA, 0xAA}, {0x92, 0x49, 0x24}, {0x49, 0x24, 0x92},
    {0x24, 0x92, 0x49}, {0x00, 0x00, 0x00}, {0x11, 0x11, 0x11}, {0x22, 0x22, 0x22},
    {0x33, 0x33, 0x33}, {0x44, 0x44, 0x44}, {0x55, 0x55, 0x55}, {0x66, 0x66, 0x66},
    {0x77, 0x77, 0x77}, {0x88, 0x88, 0x88}, {0x99, 0x99, 0x99}, {0xAA, 0xAA, 0xAA},
    {0xBB, 0xBB, 0xBB}, {0xCC, 0xCC, 0xCC}, {0xDD, 0xDD, 0xDD}, {0xEE, 0xEE, 0xEE},
    {0xFF, 0xFF, 0xFF}, {0x92, 0x49, 0x24}, {0x49, 0x24, 0x92}, {0x24, 0x92, 0x49},
    {0x6D, 0xB6, 0xDB}, {0xB6, 0xDB, 0x6D}, {0xDB, 0x6D, 0xB6}, {0x54, 0x6F, 0x64},
    {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64}, {0x00, 0x00, 0x00},
};

namespace {

constexpr const char kLongPathPrefix[] = "\\\\?\\";
constexpr size_t kLongPathPrefixLength = sizeof kLongPathPrefix - 1;

// The largest write buffer. A bigger file is written in several chunks of a
// size that is a multiple of three allocation units, so that the pattern
// runs on unbroken from one chunk to the next.
constexpr uint64_t kMaxBuffer = 1u << 20;

bool StatFolder(const std::string& folder, uint64_t* unit) {
  struct statvfs vfs {};
  if (statvfs(folder.c_str(), &vfs) != 0) return false;
  const uint64_t size = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  if (size == 0) {
    errno = EINVAL;
    return false;
  }
  *unit = size;
  return true;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The per-call state; its destructor releases the descriptor and buffer on
// every way out.
struct WipeContext {
  int fd = -1;
  std::string path;
  std::unique_ptr<unsigned char, FreeDeleter> buffer;
  uint64_t bufferSize = 0;
  uint64_t fileSize = 0;
  uint64_t unit = 0;
  bool direct = false;

  ~WipeContext() {
    const int saved = errno;  // the caller's reason for failing
    if (fd >= 0) close(fd);
    errno = saved;
  }
};

int OpenForWipe(const std::string& path, bool refuseDirect, bool* direct) {
  // O_NONBLOCK keeps a FIFO without reader from blocking the open; it has no
  // effect on the regular files that are overwritten.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (!refuseDirect) {
    const int fd = open(path.c_str(), flags | O_DIRECT);
    if (fd >= 0 || errno != EINVAL) {
      *direct = fd >= 0;
      return fd;
    }
  }
  *direct = false;
  return open(path.c_str(), flags | O_DSYNC);
}

// Writes `length` bytes of the buffer at `offset`, resuming short writes.
// A file system that accepted O_DIRECT at open but refuses the aligned write
// gets the rest of the wipe through the cache; fsync after the pass flushes
// it. Returns 0 or an errno value.
int WriteAt(WipeContext& wipe, uint64_t offset, uint64_t length) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(wipe.fd, wipe.buffer.get() + done, length - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && wipe.direct) {
      const int flags = fcntl(wipe.fd, F_GETFL);
      if (flags >= 0 && fcntl(wipe.fd, F_SETFL, flags & ~O_DIRECT) == 0) {
        wipe.direct = false;
        continue;
      }
      return EINVAL;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

// One pass: the buffer filled with the pattern, written from the start of
// the file until the file's size (rounded up to whole allocation units, at
// least one) is covered, then flushed. Returns 0 or an errno value.
int WritePass(WipeContext& wipe, int pass, const Hooks& hooks) {
  if (wipe.fd < 0 || !wipe.buffer || wipe.unit == 0 || wipe.bufferSize % wipe.unit != 0) return EFAULT;
  const unsigned char* pattern = kPatterns[pass - 1];
  unsigned char* buffer = wipe.buffer.get();
  for (uint64_t i = 0; i < wipe.bufferSize; ++i) buffer[i] = pattern[i % kPatternSize];

  const uint64_t total = std::max<uint64_t>(wipe.unit, (wipe.fileSize + wipe.unit - 1) / wipe.unit * wipe.unit);
  uint64_t written = 0;
  while (written < total) {
    const uint64_t chunk = std::min(wipe.bufferSize, total - written);
    if (const int error = WriteAt(wipe, written, chunk); error != 0) return error;
    written += chunk;
  }
  if (fsync(wipe.fd) != 0) return errno;
  if (hooks.afterPass) {
    return hooks.afterPass(PassReport{pass, pattern, wipe.fileSize, wipe.unit, written, wipe.direct});
  }
  return 0;
}

// Whether the file may be deleted by name once it is overwritten: write and
// search access to its folder, and in a sticky folder (such as /tmp) owning
// the file or the folder. Checked before the first pass, so that a file that
// cannot be deleted is not destroyed either. Returns 0 or an errno value.
int CheckDeletable(const std::string& path, const struct stat& file) {
  const size_t separator = path.find_last_of('/');
  const std::string folder = separator == std::string::npos ? "." : separator == 0 ? "/" : path.substr(0, separator);
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return errno;
  const uid_t user = geteuid();
  if ((st.st_mode & S_ISVTX) != 0 && user != 0 && file.st_uid != user && st.st_uid != user) return EPERM;
  return 0;
}

}  // namespace

bool FindAllocationUnit(const std::string& path, uint64_t* unit, std::string* folder) {
  // A path with no separator after its first character is made absolute
  // first, so that a bare file name is looked up in the current directory.
  std::string full = path;
  const size_t separator = full.find_last_of('/');
  if (separator == std::string::npos || separator == 0) {
    if (full.empty() || full[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) return false;
      std::string base = cwd;
      if (base.back() != '/') base += '/';
      full = base + full;
    }
  }
  std::string candidate = full.substr(0, full.find_last_of('/') + 1);
  int error = ENOENT;
  while (!candidate.empty()) {
    if (StatFolder(candidate, unit)) {
      if (folder != nullptr) *folder = candidate;
      return true;
    }
    error = errno;
    const std::string bare = candidate.size() > 1 ? candidate.substr(0, candidate.size() - 1) : candidate;
    if (bare != candidate) {
      if (StatFolder(bare, unit)) {
        if (folder != nullptr) *folder = bare;
        return true;
      }
      error = errno;
    }
    // One folder up: cut back to the separator before the last one.
    const size_t up = bare.find_last_of('/');
    if (up == std::string::npos || bare == "/") break;
    candidate = bare.substr(0, up + 1);
  }
  errno = error;
  return false;
}

int32_t SecureDeleteFile(const char* path, uint32_t length, const Hooks& hooks) {
  if (path == nullptr || length < 1) {
    errno = EINVAL;
    return -1;
  }
  const size_t actual = strnlen(path, kLongPathPrefixLength + PATH_MAX + 1);
  const bool prefixed = actual >= kLongPathPrefixLength && std::memcmp(path, kLongPathPrefix, kLongPathPrefixLength) == 0;
  if (actual == 0 || (!prefixed && (length > kShortPathLimit || actual > kShortPathLimit))) {
    errno = EINVAL;
    return -1;
  }

  WipeContext wipe;
  wipe.path.assign(prefixed ? path + kLongPathPrefixLength : path, prefixed ? actual - kLongPathPrefixLength : actual);
  if (wipe.path.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (wipe.path.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }

  wipe.fd = OpenForWipe(wipe.path, hooks.refuseDirect, &wipe.direct);
  if (wipe.fd < 0) return -1;
  struct stat st {};
  if (fstat(wipe.fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (const int error = CheckDeletable(wipe.path, st); error != 0) {
    errno = error;
    return -1;
  }
  wipe.fileSize = static_cast<uint64_t>(st.st_size);
  if (!FindAllocationUnit(wipe.path, &wipe.unit, nullptr)) return -1;

  // The buffer: the file's size in whole allocation units (at least one),
  // at most kMaxBuffer in chunks of three units; page-aligned for O_DIRECT.
  const uint64_t units = std::max<uint64_t>(1, (wipe.fileSize + wipe.unit - 1) / wipe.unit);
  wipe.bufferSize = units * wipe.unit;
  if (wipe.bufferSize > kMaxBuffer) {
    const uint64_t step = 3 * wipe.unit;
    wipe.bufferSize = step <= kMaxBuffer ? kMaxBuffer / step * step : wipe.unit;
  }
  const long page = sysconf(_SC_PAGESIZE);
  void* memory = nullptr;
  if (posix_memalign(&memory, static_cast<size_t>(page > 0 ? page : 4096), wipe.bufferSize) != 0) {
    errno = ENOMEM;
    return -1;
  }
  wipe.buffer.reset(static_cast<unsigned char*>(memory));

  int error = 0;
  for (int pass = 1; pass <= kPassCount && error == 0; ++pass) error = WritePass(wipe, pass, hooks);

  // Deleted by name while still open: the data blocks go when the
  // descriptor closes.
  if (unlink(wipe.path.c_str()) != 0 && error == 0) error = errno;
  close(wipe.fd);
  wipe.fd = -1;
  wipe.buffer.reset();
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 1;
}

}  // namespace wipe

int32_t SecureDeleteFile(const char* path, uint32_t length) { return wipe::SecureDeleteFile(path, length, wipe::Hooks{}); }

}  // namespace pki
