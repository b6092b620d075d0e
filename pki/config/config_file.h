// Where pki_config lives and how it is read and replaced on disk.
#ifndef PKI_CONFIG_CONFIG_FILE_H
#define PKI_CONFIG_CONFIG_FILE_H

#include <cstdint>
#include <string>
#include <string_view>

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
  kUnreadable,  // it exists but cannot be read (or is no regular file)
};

// Reads a whole file in binary. Never blocks on a FIFO or device.
FileRead ReadWholeFile(const std::string& path, std::string& text);

// Replaces the file at `path` with `content` so that a crash or a failure
// leaves either the old or the new file, never a torn one: the text goes to
// a new file in the same folder, is flushed with fsync and renamed over the
// old one. A symbolic link is written through to its target. The new file
// keeps the old file's permissions (and, where allowed, its owner); a new
// file gets the permissions the umask allows. A file that the caller may not
// write is refused as writing it in place would be. True on success.
// Temporary files "<name>.tmp-<pid>-..." that writers left behind when they
// were killed are removed first, once their process no longer exists.
bool ReplaceFileAtomically(const std::string& path, std::string_view content);

}  // namespace pki::config

#endif
