/*
 * Decides whether a file and its folder may be trusted, returning the reason to refuse or an empty
 * string to accept. UntrustedFileReason checks the file's own mode and owner from a stat the
 * caller already took, then hands the folder check to UntrustedFolderReason, so one call covers
 * both.
 */
#include "pki/platform/file_trust.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pki/platform/leftover_files.h"

namespace pki::platform {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

// Keeps only the permission, set-id and sticky bits: a folder whose st_mode is 041777 prints as
// "1777".
std::string Octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string UntrustedFolderReason(const std::string& path) {
  const std::string folder = FolderOf(path);
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0) return "its folder \"" + folder + "\" cannot be examined: " + std::strerror(errno);
  const uid_t self = geteuid();
  if (self != 0 && info.st_uid != self && info.st_uid != 0) {
    return "its folder \"" + folder + "\" is owned by uid " + std::to_string(info.st_uid) +
           ", not by this user or root";
  }
  // The sticky bit lets a shared folder such as /tmp (mode 1777) pass, because there only a file's
  // owner can remove or rename it.
  if ((info.st_mode & kOthersWrite) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return "its folder \"" + folder + "\" is writable by group or others (mode " + Octal(info.st_mode) + ")";
  }
  return {};
}

std::string UntrustedFileReason(const std::string& path, const struct stat& file) {
  if ((file.st_mode & kOthersWrite) != 0) {
    return "it is writable by group or others (mode " + Octal(file.st_mode) + ")";
  }
  const uid_t self = geteuid();
  if (file.st_uid != self && file.st_uid != 0) {
    struct stat folder {};
    const bool folderOwner =
        self == 0 && stat(FolderOf(path).c_str(), &folder) == 0 && folder.st_uid == file.st_uid;
    if (!folderOwner) {
      return "it is owned by uid " + std::to_string(file.st_uid) + ", not by this user or root";
    }
  }
  return UntrustedFolderReason(path);
}

}  // namespace pki::platform
