// The exported utilities with bodies of their own: the temporary folder and
// the write-access check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pki/pki.h"
#include "pki/platform/paths.h"

namespace {

constexpr const char* kSecurityFolder = "Security";

// Creates `folder` (0700) or accepts the one that is there, but only when it
// is a real folder of the effective user that nobody else may write to. The
// temporary folder is usually shared by all users: a "Security" folder that
// somebody else made there, or a link planted in its place, must not become
// this user's working folder.
// `folder` has no trailing "/", which would make lstat follow a link.
bool MakeOwnFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

extern "C" {

// The temporary folder ($TMPDIR, else /tmp, with a trailing "/"), extended
// by "Security/" when that fits with room to spare and the folder can be
// made (or is there already and is the user's own). The result is written
// only within `size` bytes: a temporary folder that does not fit gives 0 and
// an empty buffer rather than a cut path. Returns the length of the text in
// the buffer; 0 for a null buffer or size 0.
PKI_API int32_t PKI_GetTempDir(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  const std::string temp = pki::platform::TempFolder();
  if (temp.empty() || temp.size() >= size) return 0;
  std::memcpy(buffer, temp.c_str(), temp.size() + 1);
  if (temp.size() + 12 < size) {
    const std::string security = temp + kSecurityFolder;
    if (MakeOwnFolder(security)) {
      const std::string extended = security + "/";
      std::memcpy(buffer, extended.c_str(), extended.size() + 1);
    }
  }
  return static_cast<int32_t>(std::strlen(buffer));
}

// 1 when the effective user may write to the file or folder, else 0 (also
// for a null or empty path, or one that does not exist).
PKI_API uint32_t PKI_IsWriteable(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 1 : 0;
}

}  // extern "C"
