#include "pki/platform/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>

#include "pki/platform/leftover_files.h"

namespace pki::platform {

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether close succeeded (it can report a failed
  // write-back).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// Temporary files are named "<name>.tmp-<pid>-<counter>-<random>", all
// three decimal, so that a later writer can tell whose they are.
constexpr std::string_view kTemporaryInfix = ".tmp-";

// The writer's process id when `candidate` is a temporary file of `name`.
std::optional<pid_t> TemporaryOwner(std::string_view candidate, std::string_view name) {
  if (candidate.size() <= name.size() + kTemporaryInfix.size() || candidate.substr(0, name.size()) != name ||
      candidate.substr(name.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
    return std::nullopt;
  }
  candidate.remove_prefix(name.size() + kTemporaryInfix.size());
  uint64_t numbers[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    size_t digits = 0;
    while (digits < candidate.size() && candidate[digits] >= '0' && candidate[digits] <= '9') {
      if (numbers[i] > UINT32_MAX) return std::nullopt;
      numbers[i] = numbers[i] * 10 + static_cast<uint64_t>(candidate[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    candidate.remove_prefix(digits);
    if (i < 2) {
      if (candidate.empty() || candidate.front() != '-') return std::nullopt;
      candidate.remove_prefix(1);
    }
  }
  if (!candidate.empty() || numbers[0] == 0 || numbers[0] > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
  return static_cast<pid_t>(numbers[0]);
}

// Only the temporary files of processes that no longer exist are removed:
// a writer of an older version may be at work without a lock. (A process
// that reuses a dead writer's id keeps its file until it ends in turn.)
void RemoveDeadWritersTemporaries(const std::string& target) {
  const std::string name = NameOf(target);
  const pid_t self = ::getpid();
  RemoveLeftoverFiles(FolderOf(target), [&](std::string_view candidate) {
    const std::optional<pid_t> owner = TemporaryOwner(candidate, name);
    return owner && *owner != self && ::kill(*owner, 0) != 0 && errno == ESRCH;
  });
}

// The names earlier writers gave their temporary files: "<name>.tmp-" and
// the six letters and digits mkstemp chose.
constexpr size_t kEarlierRandomLength = 6;

bool IsEarlierTemporaryOf(std::string_view candidate, std::string_view name) {
  if (candidate.size() != name.size() + kTemporaryInfix.size() + kEarlierRandomLength) return false;
  if (candidate.substr(0, name.size()) != name) return false;
  candidate.remove_prefix(name.size());
  if (candidate.substr(0, kTemporaryInfix.size()) != kTemporaryInfix) return false;
  candidate.remove_prefix(kTemporaryInfix.size());
  for (const char c : candidate) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Opens a new, exclusive temporary file beside `target`.
int CreateTemporary(const std::string& target, mode_t mode, std::string& tempPath) {
  static std::atomic<uint32_t> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = target + std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-" +
               std::to_string(counter++) + "-" + std::to_string(random());
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void SyncFolder(const std::string& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Gives the new file the owner and mode it must have. Only a privileged
// writer can hand a file to another user; for everybody else the owner
// stays the writer (and chown is not tried).
bool SetOwnerAndMode(int fd, const struct stat* old, mode_t keptBits, const std::string& folder) {
  if (old != nullptr) {
    const mode_t mode = old->st_mode & 07777 & keptBits;
    if (::fchmod(fd, mode) != 0) return false;
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) (void)!::fchown(fd, old->st_uid, old->st_gid);
    // fchown clears set-id bits: put the mode back as it was.
    return ::fchmod(fd, mode) == 0;
  }
  struct stat dir {};
  if (::geteuid() == 0 && ::stat(folder.c_str(), &dir) == 0 && dir.st_uid != 0) {
    return ::fchown(fd, dir.st_uid, dir.st_gid) == 0;
  }
  return true;
}

}  // namespace

std::string ReplaceTarget(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  if (link.st_uid == ::geteuid() || link.st_uid == 0) return resolved;
  struct stat target {};
  if (::lstat(resolved, &target) != 0) return path;
  return target.st_uid == link.st_uid ? resolved : std::string();
}

size_t RemoveEarlierTemporaries(const std::string& path) {
  const std::string name = NameOf(path);
  if (name.empty()) return 0;
  return RemoveLeftoverFiles(FolderOf(path),
                             [&name](std::string_view candidate) { return IsEarlierTemporaryOf(candidate, name); });
}

bool ReplaceFile(const std::string& path, std::string_view content, mode_t newMode, mode_t keptBits) {
  const std::string target = ReplaceTarget(path);
  if (target.empty()) return false;
  const std::string folder = FolderOf(target);

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && (!S_ISREG(old.st_mode) || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) {
    return false;
  }

  RemoveDeadWritersTemporaries(target);
  std::string tempPath;
  Descriptor fd(CreateTemporary(target, exists ? 0600 : newMode, tempPath));
  if (fd.get() < 0) return false;
  bool ok = SetOwnerAndMode(fd.get(), exists ? &old : nullptr, keptBits, folder);
  ok = ok && WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  ok = fd.Close() && ok;
  ok = ok && ::rename(tempPath.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tempPath.c_str());
    return false;
  }
  SyncFolder(folder);
  return true;
}

}  // namespace pki::platform
