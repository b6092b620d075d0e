// The identity of a file or folder (device, inode, size, modification and
// change times in nanoseconds): while it stays the same, what was read from
// the file before still describes it.
#ifndef PKI_BASE_FILE_IDENTITY_H
#define PKI_BASE_FILE_IDENTITY_H

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pki {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  int64_t ctimeSeconds = 0;
  int64_t ctimeNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file; nullopt when it cannot be read (missing
// file, not a regular file).
std::optional<FileIdentity> IdentifyFile(const std::string& path);
// The same for a folder; nullopt when `path` is not one.
std::optional<FileIdentity> IdentifyFolder(const std::string& path);

// File times come from a coarse clock: two writes within one clock tick can
// leave the same times behind. An identity is therefore trusted only when
// the file's last change lies at least this long before the read began.
inline constexpr int64_t kSettledSeconds = 1;

// True when the file's last change (ctime, which no caller can set back) is
// at least kSettledSeconds older than `readStart` (CLOCK_REALTIME).
bool IsSettled(const FileIdentity& identity, const struct timespec& readStart);

}  // namespace pki

#endif
