// The files behind the system store, and what was parsed from them.
//
// A source is a file (the OS trust bundle) or a folder (a hashed certificate
// directory, or one of the ROOT/, CA/ and MY/ folders of the system-store
// root). Parsing a bundle of some 140 roots or a directory of 300 entries for
// every validation is far too slow, so each source keeps what it parsed for
// as long as it is provably unchanged:
//  - a file by its identity (device, inode, size, nanosecond mtime and
//    ctime), remembered only once the file had settled before it was read;
//  - a folder at first by the identities of the folder and of what each
//    entry leads to, checked at every use (a process that validates once
//    sets no watches), and once it is still in use two seconds later, by
//    inotify watches, set up before anything is read again, on one
//    descriptor the provider's sources share: on the folder itself (any
//    event counts), on every folder that the resolution of the folder's
//    path or of an entry's path passes through (only events that name the
//    step taken there count: a link repointed, a folder renamed or
//    replaced anywhere above a target), and on every target file itself
//    (so a write through a hard link elsewhere is seen). A lost event
//    counts as a change of everything. Where a target lies on a file
//    system whose changes inotify may miss (network and user-space file
//    systems), every entry is checked by its identity at every check as
//    well. Without inotify a folder is read afresh every time.
#ifndef PKI_STORES_SYSTEM_SOURCES_H
#define PKI_STORES_SYSTEM_SOURCES_H

#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pki/base/logger.h"
#include "pki/crypto/owned.h"
#include "pki/base/file_identity.h"
#include "pki/platform/watch_hub.h"

namespace pki::stores {

// A CRL entry of a file: the CRL, or why it does not load.
struct CrlItem {
  X509_CRLPtr crl;
  std::string error;  // non-empty when `crl` is null
};

// Everything one file holds, in file order.
struct ParsedFile {
  std::string path;
  std::vector<X509Ptr> certs;
  std::vector<CrlItem> crls;
  std::vector<EVP_PKEYPtr> keys;
};

enum class SourceKind {
  kFile,          // one file, read whole
  kHashedFolder,  // only entries named as OpenSSL's hashed lookup names them ("1a2b3c4d.0")
  kFolder,        // every entry that is not hidden
};

// Files larger than this are not read (a trust bundle is a few hundred
// kilobytes).
inline constexpr long kMaxSourceFileBytes = 16L * 1024 * 1024;

// Reads one file: PEM blocks (certificates, CRLs, unencrypted private keys),
// else one DER certificate or CRL, else (when `pkcs12` is set) a PKCS#12
// file without password. Refusals are logged with the area prefix.
ParsedFile ReadSourceFile(const std::string& path, bool pkcs12, const Logger* logger);

class SystemSource {
 public:
  SystemSource(std::string path, SourceKind kind, bool pkcs12);
  ~SystemSource();
  SystemSource(const SystemSource&) = delete;
  SystemSource& operator=(const SystemSource&) = delete;

  const std::string& Path() const { return path_; }
  SourceKind Kind() const { return kind_; }

  // True when what was parsed last time still describes the source; else
  // reads it again. Either way `Files()` is current afterwards.
  // Returns true when the contents were read again.
  bool Refresh(const Logger* logger, WatchHub& hub);
  const std::vector<std::shared_ptr<const ParsedFile>>& Files() const { return files_; }
  // How many times the source was read (for diagnostics and tests).
  uint64_t Reads() const { return reads_; }

 private:
  bool Unchanged(const WatchHub& hub) const;
  void ReadFile(const Logger* logger);
  // `watch`: set the watches that let the next check trust this read.
  void ReadFolder(const Logger* logger, WatchHub& hub, bool watch);

  std::string path_;
  SourceKind kind_;
  bool pkcs12_;
  bool valid_ = false;  // files_ describe the source while nothing changed
  std::optional<FileIdentity> identity_;
  // Each entry's path and the identity of what it led to when read; with
  // statEntries_ they are compared at every check.
  std::vector<std::pair<std::string, FileIdentity>> entries_;
  bool statEntries_ = false;
  // When the folder was last read without watches (its first read).
  std::optional<std::chrono::steady_clock::time_point> unwatchedSince_;
  static constexpr std::chrono::seconds kWatchAfter{2};
  WatchHub* hub_ = nullptr;  // where the watches are registered
  std::vector<std::shared_ptr<const ParsedFile>> files_;
  uint64_t reads_ = 0;
};

}  // namespace pki::stores

#endif
