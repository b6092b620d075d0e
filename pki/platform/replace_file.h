// Replacing a file on disk so that a crash or a failure leaves either the old
// or the new file, never a torn one, and the file stays whose it was.
#ifndef PKI_PLATFORM_REPLACE_FILE_H
#define PKI_PLATFORM_REPLACE_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace pki::platform {

// The file a write to `path` must replace: the target of a symbolic link (so
// that a linked file stays linked), else `path` itself (a dangling link is
// replaced by the file). A link is followed only when its owner may be
// trusted with the target: the writer owns the link, root does, or the
// link's owner also owns the target (as the kernel's protected_symlinks
// judges links in shared folders). Empty otherwise: nothing may be written.
std::string ReplaceTarget(const std::string& path);

// Writes `content` to a new file "<target>.tmp-<pid>-<counter>-<random>"
// beside the target of `path` (ReplaceTarget), created O_EXCL|O_NOFOLLOW,
// flushes it with fsync and renames it over the target.
//   - A file that is replaced keeps its owner and group (a privileged
//     writer hands it back to its owner) and the bits of its mode that are
//     in `keptBits` (a file that holds secrets drops what others had).
//   - A new file gets `newMode` (the umask applies) and the owner and group
//     of its folder, when the writer is privileged and the folder is another
//     user's: root editing a user's folder leaves the user's files the
//     user's.
// A target that is no regular file, or that the caller may not write, is
// refused as writing it in place would be. Temporary files of writers that
// no longer exist are removed first. True on success; on failure the old
// file is untouched and the temporary file is gone.
bool ReplaceFile(const std::string& path, std::string_view content, mode_t newMode, mode_t keptBits = 07777);

// Removes the temporary files that writers of earlier versions made with
// mkstemp beside `path` and left when they were killed: exactly
// "<name>.tmp-" and six letters or digits, regular files of the effective
// user only, links never followed. Only for a caller that holds the lock
// every writer of `path` takes. Returns how many were removed.
size_t RemoveEarlierTemporaries(const std::string& path);

}  // namespace pki::platform

#endif
