/*
 * Locates pki_config, reads it through one descriptor with size and trust checks, replaces it
 * through platform::ReplaceFile and takes the writers' lock. ReadWholeFile classifies its result
 * so that readers can discard untrusted text while EditConfigFile still keeps that text when
 * rewriting. ConfigLock puts its lock file beside the link target, so every writer of the same
 * file shares one lock.
 */
#include "pki/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pki/installer/nvxmsi.h"
#include "pki/platform/file_trust.h"
#include "pki/platform/replace_file.h"

namespace pki::config {

namespace {

// The descriptor of one read, closed when the read ends.
struct ReadDescriptor {
  const int fd;
  ~ReadDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int get() const { return fd; }
};

// Why a file of these permissions may not be trusted, or "".
std::string UntrustedBecause(const struct stat& st) {
  // Writability is checked before ownership; mode 0664 reports "its group (mode 0664)" and mode
  // 0666 reports "all users".
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("it is writable by ") + ((st.st_mode & S_IWOTH) != 0 ? "all users" : "its group") +
           " (mode " + mode + ")";
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "it is owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
           std::to_string(::geteuid()) + ") or root";
  }
  return {};
}

}  // namespace

std::string ConfigFilePath(const char* folder) {
  return installer::InstallerHelper().GetPKIAppDataFileFolder(kConfigFileName, installer::kPkiSettingsFolder,
                                                              folder);
}

FileRead ReadWholeFile(const std::string& path, std::string& text, std::string* problem) {
  text.clear();
  std::string ignored;
  std::string& why = problem != nullptr ? *problem : ignored;
  why.clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; all later checks use this
  // descriptor, so they concern the file actually read, not whatever the path names afterwards.
  const ReadDescriptor fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (fd.get() < 0) {
    // ENOTDIR, a path component that is a file, counts as missing just like ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) return FileRead::kMissing;
    why = std::strerror(errno);
    return FileRead::kUnreadable;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return FileRead::kUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return FileRead::kUnreadable;
  }
  const auto tooLarge = [&why] {
    why = "it is larger than " + std::to_string(kMaxConfigFileSize) + " bytes";
    return FileRead::kUnreadable;
  };
  // The stat size is only a first check: the file may grow while it is read, so the loop checks
  // again.
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) return tooLarge();
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof(chunk));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      text.clear();
      return FileRead::kUnreadable;
    }
    // text.size() never exceeds kMaxConfigFileSize here, so the subtraction cannot wrap; a file of
    // exactly that size still passes.
    if (static_cast<size_t>(got) > kMaxConfigFileSize - text.size()) {
      text.clear();
      return tooLarge();
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  // The text is there for a writer, which keeps what the file holds.
  if (why = UntrustedBecause(st); !why.empty()) return FileRead::kUntrusted;
  // Others who may write the folder may swap the file for theirs, or for a
  // link to any file of this user's.
  if (why = platform::UntrustedFolderReason(path); !why.empty()) return FileRead::kUntrusted;
  return FileRead::kRead;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view content) {
  return platform::ReplaceFile(path, content, 0666);
}

namespace {

std::string LockPathFor(const std::string& path) {
  const std::string target = platform::ReplaceTarget(path);
  // With the lock beside the link target, writers that reach the file through a link and those
  // that name the target directly share one lock; with no target, the path itself is used.
  return (target.empty() ? path : target) + ".lock";
}

}  // namespace

ConfigLock::ConfigLock(const std::string& path) : lock_(LockPathFor(path), true) { lock_.Acquire(kConfigLockWaitMs); }

}  // namespace pki::config
