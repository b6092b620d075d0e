/*
 * Reads a path's stat record into a FileIdentity, and uses the record's change time to judge
 * whether that identity can be trusted yet.
 */
#include "pki/base/file_identity.h"

#include <sys/stat.h>

namespace pki {

namespace {

std::optional<FileIdentity> Identify(const std::string& path, bool folder) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return std::nullopt;
  // Because stat follows links, a link to an object of the right kind is accepted; every other
  // kind gives nullopt.
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return std::nullopt;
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

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::string& path) { return Identify(path, false); }
std::optional<FileIdentity> IdentifyFolder(const std::string& path) { return Identify(path, true); }

bool IsSettled(const FileIdentity& identity, const struct timespec& readStart) {
  const int64_t start = static_cast<int64_t>(readStart.tv_sec);
  // Example with a read that starts at 100.5 s: a ctime of 98.9 s settles on seconds alone (98 + 1
  // < 100); 99.4 s settles because 99 + 1 == 100 and 0.4 ≤ 0.5; 99.7 s does not.
  if (identity.ctimeSeconds + kSettledSeconds < start) return true;
  return identity.ctimeSeconds + kSettledSeconds == start &&
         identity.ctimeNanoseconds <= static_cast<int64_t>(readStart.tv_nsec);
}

}  // namespace pki
