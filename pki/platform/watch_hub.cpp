#include "pki/platform/watch_hub.h"

#include <limits.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pki {

namespace {

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// File systems on which every change made on this machine reaches inotify.
// Elsewhere (network, user-space and unknown file systems) changes may be
// made without an event, and entries are checked by their identity.
bool IsLocalType(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

std::vector<std::string> Steps(const std::string& path) {
  std::vector<std::string> steps;
  size_t start = 0;
  while (start < path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) steps.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return steps;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

bool IsLocalFileSystem(const std::string& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && IsLocalType(static_cast<long>(info.f_type));
}

Resolution Resolver::Resolve(const std::string& path, const std::string& from) {
  Resolution out;
  std::string current = "/";
  if (!path.empty() && path[0] != '/') {
    if (!from.empty()) {
      current = from;
    } else {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof(cwd)) == nullptr) return out;
      current = cwd;
    }
  }
  std::vector<std::string> pending = Steps(path);
  std::reverse(pending.begin(), pending.end());
  int links = 0;
  // Every step is watched before it is taken, or the result says otherwise.
  bool watched = watch_;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      current = ParentOf(current);
      continue;
    }
    if (watched && !hub_.Watch(current, kStepEvents, owner_, name)) watched = false;
    const std::string next = Join(current, name);
    if (folders_.count(next) != 0) {
      current = next;
      continue;
    }
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      // Missing: the watch above sees it appear.
      out.real = next;
      out.watched = watched;
      return out;
    }
    if (S_ISLNK(info.st_mode)) {
      char link[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), link, sizeof(link) - 1);
      if (n <= 0 || ++links > kMaxLinks) return out;
      link[n] = '\0';
      std::vector<std::string> more = Steps(link);
      pending.insert(pending.end(), more.rbegin(), more.rend());
      if (link[0] == '/') current = "/";
      continue;
    }
    if (!pending.empty()) {
      if (!S_ISDIR(info.st_mode)) {
        // Not a folder: the path leads nowhere while the name stays.
        out.real = next;
        out.watched = watched;
        return out;
      }
      folders_.insert(next);
    }
    current = next;
  }
  out.real = current;
  out.exists = true;
  out.watched = watched;
  return out;
}

bool Resolver::IsLocal(const std::string& path, dev_t device) {
  const auto known = local_.find(device);
  if (known != local_.end()) return known->second;
  return local_[device] = IsLocalFileSystem(path);
}

WatchHub::WatchHub() = default;

WatchHub::~WatchHub() {
  if (fd_ >= 0) ::close(fd_);
}

bool WatchHub::Open() {
  if (fd_ >= 0) return true;
  if (initFailed_) return false;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  initFailed_ = fd_ < 0;
  return !initFailed_;
}

bool WatchHub::Watch(const std::string& path, uint32_t mask, const void* owner, const std::string& name) {
  if (!Open()) return false;
  // A watch asks the kernel for the events of all its interests together;
  // each interest filters what counts for it.
  // The kernel is asked every time: a watch set by this path earlier may
  // follow a folder or file that has since been renamed away (and kept
  // alive for another owner), while the path now leads to another inode.
  // Asking again returns the same descriptor for the same inode.
  const int wd = inotify_add_watch(fd_, path.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return false;
  pathOf_[wd] = path;
  masks_[wd] |= mask;
  interests_[wd].insert(Interest{owner, mask, name});
  return true;
}

void WatchHub::Drop(int wd) {
  pathOf_.erase(wd);
  masks_.erase(wd);
  interests_.erase(wd);
}

void WatchHub::Forget(const void* owner) {
  std::erase(changed_, owner);
  std::vector<int> unused;
  for (auto& [wd, interests] : interests_) {
    if (std::erase_if(interests, [owner](const Interest& interest) { return interest.owner == owner; }) == 0) continue;
    if (interests.empty()) {
      unused.push_back(wd);
      continue;
    }
    // The kernel reports only what the remaining interests ask for.
    uint32_t mask = 0;
    for (const Interest& interest : interests) mask |= interest.mask;
    if (mask == masks_[wd]) continue;
    const int again = inotify_add_watch(fd_, pathOf_[wd].c_str(), mask);
    if (again == wd) {
      masks_[wd] = mask;
    } else if (again >= 0) {
      inotify_rm_watch(fd_, again);  // the path leads elsewhere now
    }
  }
  // Nobody relies on these watches any more.
  for (int wd : unused) {
    inotify_rm_watch(fd_, wd);
    Drop(wd);
  }
}

void WatchHub::MarkChanged(const void* owner) {
  if (std::find(changed_.begin(), changed_.end(), owner) == changed_.end()) changed_.push_back(owner);
}

void WatchHub::Drain() {
  if (fd_ < 0) return;
  alignas(struct inotify_event) char buffer[8192];
  // Room for one more event of the longest name: a read that leaves this
  // much free has taken everything queued before it began.
  constexpr ssize_t kFull = static_cast<ssize_t>(sizeof(buffer) - sizeof(struct inotify_event) - NAME_MAX - 1);
  for (ssize_t got = kFull + 1; got > kFull;) {
    got = ::read(fd_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      got = kFull + 1;
      continue;
    }
    if (got <= 0) {
      // EAGAIN: the queue is empty. Any other failure proves nothing.
      if (got < 0 && errno != EAGAIN) {
        for (const auto& [wd, interests] : interests_) {
          for (const Interest& interest : interests) MarkChanged(interest.owner);
        }
      }
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: anything may have changed.
        for (const auto& [wd, interests] : interests_) {
          for (const Interest& interest : interests) MarkChanged(interest.owner);
        }
        continue;
      }
      const auto found = interests_.find(event->wd);
      if (found == interests_.end()) continue;
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      const bool gone = (event->mask & IN_IGNORED) != 0;
      for (const Interest& interest : found->second) {
        // An event about the watched folder or file itself counts for
        // everyone; one naming an entry counts for the interests in it.
        const bool about = name.empty() || interest.name.empty() || interest.name == name;
        if (gone || (about && (event->mask & interest.mask) != 0)) MarkChanged(interest.owner);
      }
      if (gone) {
        // The watched inode is gone; its descriptor may be handed out again.
        Drop(event->wd);
      }
    }
  }
}

bool WatchHub::Changed(const void* owner) const {
  return std::find(changed_.begin(), changed_.end(), owner) != changed_.end();
}

}  // namespace pki
