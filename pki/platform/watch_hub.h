// Change watching shared by the readers of on-disk material that keep what
// they parsed for as long as it is provably unchanged: one inotify
// descriptor whose owners register the watches they rely on, and a path
// resolver that watches every step it takes (links included), so that a
// link repointed or a folder replaced anywhere on the way is an event.
// A lost event (queue overflow, failed read) counts as a change of
// everything; on file systems whose changes inotify may miss
// (IsLocalFileSystem false) the owners must check identities themselves.
#ifndef PKI_PLATFORM_WATCH_HUB_H
#define PKI_PLATFORM_WATCH_HUB_H

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace pki {

// What a watched folder reports: its own entries being written, created,
// removed, renamed or changed in their attributes, and the folder itself
// going away.
inline constexpr uint32_t kFolderEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A folder passed through on the way to a target: the name taken there
// created, removed or renamed (a link is repointed by a new link under the
// name), and the folder itself going away.
inline constexpr uint32_t kStepEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A target file: written, changed in its attributes, removed or renamed.
inline constexpr uint32_t kTargetEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Whether every change made on this machine to files under `path` reaches
// inotify (local disk and memory file systems).
bool IsLocalFileSystem(const std::string& path);

// One inotify descriptor for every source of a provider. Sources register
// the watches they rely on; a drain of the queue marks the sources whose
// watches saw an event. The descriptor is made by the first watch set: a
// process that only ever reads its sources once opens none, and has none to
// tear down at exit. Not thread-safe: the provider serialises its use.
class WatchHub {
 public:
  WatchHub();
  ~WatchHub();
  WatchHub(const WatchHub&) = delete;
  WatchHub& operator=(const WatchHub&) = delete;

  // False once inotify was found unavailable (no instances left).
  bool Usable() const { return !initFailed_; }
  // Watches the folder or file `path` (a real path, no links on the way)
  // for `owner`: events in `mask` count for it when they name `name`, or
  // any entry when `name` is empty, and always when they concern `path`
  // itself. False when the watch cannot be set.
  bool Watch(const std::string& path, uint32_t mask, const void* owner, const std::string& name);
  // Drops the owner's watches and its changed mark.
  void Forget(const void* owner);
  // Reads every queued event (one read when there is none).
  void Drain();
  bool Changed(const void* owner) const;

 private:
  struct Interest {
    const void* owner;
    uint32_t mask;
    std::string name;  // empty: every entry
    bool operator<(const Interest& other) const {
      return std::tie(owner, mask, name) < std::tie(other.owner, other.mask, other.name);
    }
  };
  void MarkChanged(const void* owner);
  void Drop(int wd);
  bool Open();

  int fd_ = -1;
  bool initFailed_ = false;
  std::map<int, std::set<Interest>> interests_;  // by watch descriptor
  std::map<int, std::string> pathOf_;             // path a watch was set by
  std::map<int, uint32_t> masks_;                 // events the kernel reports
  std::vector<const void*> changed_;
};

struct Resolution {
  std::string real;     // the real path reached
  bool exists = false;  // it exists (else its creation is watched for)
  bool watched = false; // every step is watched
};

// Follows a path step by step as the kernel does, links included, and
// watches every folder it passes for the name it takes there before that
// name is looked up: a link repointed or a folder replaced anywhere on the
// way is then an event. Folders already passed during one read are not
// looked up again. Without watches (`watch` false, or a watch that cannot
// be set) the path is still followed to its end; the result then says it
// is not watched.
class Resolver {
 public:
  Resolver(WatchHub& hub, const void* owner, bool watch = true) : hub_(hub), owner_(owner), watch_(watch) {}

  // `from`: the real folder a relative path starts in.
  Resolution Resolve(const std::string& path, const std::string& from = {});

  // Whether a file on `device` lies on a file system that reports every change.
  bool IsLocal(const std::string& path, dev_t device);

 private:
  static constexpr int kMaxLinks = 40;
  WatchHub& hub_;
  const void* owner_;
  bool watch_;
  std::set<std::string> folders_;
  std::map<dev_t, bool> local_;
};

}  // namespace pki

#endif
