// Standard folders of the platform.
#ifndef PKI_PLATFORM_PATHS_H
#define PKI_PLATFORM_PATHS_H

#include <cstdint>
#include <string>

namespace pki::platform {

// $TMPDIR, else "/tmp", always with a trailing "/".
std::string TempFolder();

// Folder for the library's lock files: $XDG_RUNTIME_DIR, else /tmp/pki-<uid>/
// (created 0700). With a trailing "/"; empty when it cannot be made.
std::string RuntimeFolder();

// The user's own folder for the library's caches: $XDG_CACHE_HOME/nvx-pki,
// else $HOME/.cache/nvx-pki, without a trailing "/". Empty when neither
// variable holds an absolute path. Nothing is created.
std::string UserCacheFolder();

// chmod 0600 for files, 0700 for folders. 0 on success, errno on failure,
// 0xFFFFFFFF for a null path.
uint32_t RestrictToUser(const char* path);

}  // namespace pki::platform

#endif
