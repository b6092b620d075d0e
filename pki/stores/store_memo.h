// What was parsed from one store file, reused while the file is provably
// unchanged: its identity (device, inode, size, modification and change
// times) is the one it had before and after the parse, the file had settled
// before the read began, and it is taken again on every call. Any doubt
// (a missing file, an identity that moved during the read, a file changed
// within the last clock tick) means the file is read again.
//
// Writers replace a store file by rename under the store lock, so a reader
// always parses a whole file; a write by this process drops what was kept
// (Forget), one by another process gives the file a new identity.
#ifndef PKI_STORES_STORE_MEMO_H
#define PKI_STORES_STORE_MEMO_H

#include <time.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pki/base/file_identity.h"

namespace pki::stores {

// `Parsed` has the members `bool complete` (false: the read failed for a
// reason other than the file's content, such as no descriptor left, and is
// never kept), `std::string path` and
// `std::optional<FileIdentity> file`, which Get fills in for a result it
// keeps (a result with an empty `file` describes the file only as it was
// when it was read), and `void Retire() const`, called when a kept result
// stops describing the file: it drops what it holds for the file's sake
// alone, while callers that still share it keep the rest.
template <class Parsed>
class StoreMemo {
 public:
  // The parsed form of `path`: the kept one while the file still has the
  // identity it was read with, else a fresh one from `parse()` (which
  // returns std::shared_ptr<Parsed> and may throw; nothing is kept then).
  template <class Parse>
  std::shared_ptr<const Parsed> Get(const std::string& path, Parse&& parse) {
    const std::optional<FileIdentity> now = IdentifyFile(path);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (kept_ != nullptr && now.has_value() && kept_->path == path && *kept_->file == *now) return kept_;
    }
    struct timespec readStart {};
    clock_gettime(CLOCK_REALTIME, &readStart);
    const std::optional<FileIdentity> before = IdentifyFile(path);
    std::shared_ptr<Parsed> fresh = parse();
    const std::optional<FileIdentity> after = IdentifyFile(path);
    std::shared_ptr<const Parsed> dropped;
    if (fresh->complete && before.has_value() && after.has_value() && *before == *after &&
        IsSettled(*before, readStart)) {
      fresh->path = path;
      fresh->file = *before;
      std::lock_guard<std::mutex> guard(mutex_);
      dropped = std::exchange(kept_, fresh);
    } else {
      std::lock_guard<std::mutex> guard(mutex_);
      dropped = std::exchange(kept_, nullptr);
    }
    if (dropped != nullptr) dropped->Retire();
    return fresh;
  }

  // Drops what was kept: this process has just written the file.
  void Forget() {
    std::shared_ptr<const Parsed> dropped;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      dropped = std::exchange(kept_, nullptr);
    }
    if (dropped != nullptr) dropped->Retire();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Parsed> kept_;
};

}  // namespace pki::stores

#endif
