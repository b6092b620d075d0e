// Where pki_config lives and how it is read and replaced on disk.
#ifndef PKI_CONFIG_CONFIG_FILE_H
#define PKI_CONFIG_CONFIG_FILE_H

#include <cstdint>
#include <string>
#include <string_view>

#include "pki/platform/file_lock.h"

namespace pki::config {

// The file name of the configuration in a settings folder.
inline constexpr char kConfigFileName[] = "pki_config";

// The path of pki_config for a settings folder, as the installer-helper
// component answers it (folder code 59): the folder + "/pki_config", or, for
// a null or empty folder, the user's configuration folder. Empty when the
// component has no answer.
std::string ConfigFilePath(const char* folder);

enum class FileRead {
  kRead,        // `text` holds the whole file
  kMissing,     // there is no such file
  kUnreadable,  // it exists but cannot be read (no access, I/O error, no
                // regular file, larger than kMaxConfigFileSize)
  kUntrusted,   // writable by group or others, owned by a user other
                // than this process's user or root, or in a folder others
                // may write (platform::UntrustedFolderReason)
};

// No configuration is this large; a larger "file" is refused unread.
inline constexpr size_t kMaxConfigFileSize = 1024 * 1024;

// Reads a whole configuration file in binary. Never blocks on a FIFO or
// device and reads at most kMaxConfigFileSize bytes. A file that another
// user could have written is not read (as OpenSSH refuses such files): its
// settings could load a module into the process: kUntrusted (with the text,
// for a writer that must keep it, never for its settings). `problem`, when given,
// receives why the file was not read ("" after kRead and kMissing).
FileRead ReadWholeFile(const std::string& path, std::string& text, std::string* problem = nullptr);

// Replaces the file at `path` with `content` the way every writer of the
// settings folder does (platform::ReplaceFile): atomically, through a
// symbolic link to its target, keeping the owner, group and mode of the file
// replaced; a new file gets the permissions the umask allows. True on
// success.
bool ReplaceFileAtomically(const std::string& path, std::string_view content);

// The cross-process lock every writer of a pki_config holds while it reads,
// edits and replaces the file: flock on "<file>.lock" beside the file
// written (the target of a link). Waits up to kConfigLockWaitMs; Held()
// tells whether it was taken.
inline constexpr int kConfigLockWaitMs = 60000;
class ConfigLock {
 public:
  explicit ConfigLock(const std::string& path);
  bool Held() const { return lock_.Held(); }

 private:
  platform::FileLock lock_;
};

}  // namespace pki::config

#endif
