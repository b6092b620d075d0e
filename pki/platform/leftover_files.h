// Removing the temporary files that writers killed mid-write leave behind.
#ifndef PKI_PLATFORM_LEFTOVER_FILES_H
#define PKI_PLATFORM_LEFTOVER_FILES_H

#include <functional>
#include <string>
#include <string_view>

namespace pki::platform {

// Removes every entry of `folder` whose name `isLeftover` accepts, but only
// regular files owned by the effective user: symbolic links, folders and
// other users' files stay (a link is never followed). The caller must know
// that no living writer still uses a matching file, by holding the lock its
// writers take or by the name itself. Best effort: failures are ignored.
// Returns the number of files removed.
size_t RemoveLeftoverFiles(const std::string& folder, const std::function<bool(std::string_view name)>& isLeftover);

// The folder part of a file path ("." without a "/", "/" for a file in the
// root).
std::string FolderOf(const std::string& path);

// The name part of a file path (everything after the last "/").
std::string NameOf(const std::string& path);

}  // namespace pki::platform

#endif
