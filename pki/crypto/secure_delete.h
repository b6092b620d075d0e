// Secure file deletion: the facade operation SecureDeleteFile (slot 545).
//
// The file's contents are overwritten 35 times with fixed three-byte
// patterns (Gutmann's sequence with its random passes replaced by 54 6F 64
// and its last pass by zeros), each pass written past the page cache
// (O_DIRECT with a page-aligned buffer, or O_DSYNC where the file system
// refuses O_DIRECT) and flushed with fsync; then the file is unlinked while
// it is still open. The file may grow to the next allocation-unit boundary
// before it goes.
//
// Result: 1 when all 35 passes were written and the file was deleted, else
// -1 with errno telling why:
//   EINVAL        null path, length below 1, or a path longer than 260
//                 characters that does not start with "\\?\" (nothing is
//                 opened); also a path that is not a regular file (device,
//                 FIFO, socket), which is never overwritten
//   ENAMETOOLONG  the path (after the "\\?\" prefix) exceeds PATH_MAX
//   ELOOP         the path's last component is a symbolic link: the link
//                 would be deleted while the file it points to would only
//                 have been overwritten, so neither happens
//   open(2)       ENOENT, EACCES, EISDIR, ... when the file cannot be opened
//   fstat(2)      when the file size cannot be read
//   EACCES, EPERM, EROFS  the file could not be deleted afterwards (no write
//                 access to its folder, or a sticky folder and neither the
//                 file nor the folder is the user's); nothing is written
//   statvfs(3)    when no folder on the way up from the file's folder
//                 answers (the error of the last one asked)
//   ENOMEM        the write buffer cannot be allocated
//   EFAULT        internal: buffer not a whole number of allocation units
//   write(2), fsync(2)  a pass failed; later passes are skipped, the file
//                 is still unlinked
//   unlink(2)     the file could not be deleted
// A path starting with "\\?\" (the form that lifts the 260-character limit)
// names the file given by the rest of it.
#ifndef PKI_CRYPTO_SECURE_DELETE_H
#define PKI_CRYPTO_SECURE_DELETE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pki {

int32_t SecureDeleteFile(const char* path, uint32_t length);

namespace wipe {

constexpr int kPassCount = 35;
constexpr size_t kPatternSize = 3;
extern const unsigned char kPatterns[kPassCount][kPatternSize];

// Paths longer than this many characters need the "\\?\" prefix.
constexpr uint32_t kShortPathLimit = 260;

// What one finished pass did, for the hook below.
struct PassReport {
  int pass;                        // 1 to 35
  const unsigned char* pattern;    // the pass's three bytes
  uint64_t fileSize;               // size of the file before the first pass
  uint64_t allocationUnit;         // bytes
  uint64_t bytesWritten;           // from the start of the file in this pass
  bool direct;                     // written with O_DIRECT (else O_DSYNC)
};

// Points where tests look into a running wipe or inject a fault that a
// real file system here cannot produce.
struct Hooks {
  // Called after each pass has been written and flushed, while the file is
  // still there. Returns 0 to go on, or an errno value that fails the pass.
  std::function<int(const PassReport&)> afterPass;
  // Behave as on a file system that refuses O_DIRECT.
  bool refuseDirect = false;
};

int32_t SecureDeleteFile(const char* path, uint32_t length, const Hooks& hooks);

// The allocation unit of the file system that holds `path`: statvfs
// (f_frsize, else f_bsize) of the path's folder; a path without a folder
// part is taken in the current directory. When the folder does not answer,
// the folders above it are asked in turn. `folder` receives the folder that
// answered. False (errno set) when none does.
bool FindAllocationUnit(const std::string& path, uint64_t* unit, std::string* folder);

}  // namespace wipe
}  // namespace pki

#endif
