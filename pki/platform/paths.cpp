/*
 * Builds the folder paths the library uses from environment variables with fixed fallbacks, and
 * narrows a path's permissions to its user.
 */
#include "pki/platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pki::platform {

namespace {
std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}
}  // namespace

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return WithSlash(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

std::string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return WithSlash(runtime);
  // The fallback is named after the real uid and sits in the shared /tmp.
  const std::string folder = "/tmp/pki-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Refuse a folder that somebody else created in the shared /tmp.
  struct stat st {};
  // lstat, not stat, so a symbolic link planted under that name is refused instead of followed; an
  // existing folder's type and owner are checked, not its mode.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
  return folder + "/";
}

std::string UserCacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative value is ignored and the next source is tried.
  if (xdg != nullptr && xdg[0] == '/') return WithSlash(xdg) + "nvx-pki";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return WithSlash(home) + ".cache/nvx-pki";
  return {};
}

uint32_t RestrictToUser(const char* path) {
  if (path == nullptr) return 0xFFFFFFFFu;
  struct stat st {};
  if (stat(path, &st) != 0) return static_cast<uint32_t>(errno);
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (chmod(path, mode) != 0) return static_cast<uint32_t>(errno);
  return 0;
}

}  // namespace pki::platform
