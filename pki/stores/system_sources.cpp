#include "pki/stores/system_sources.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "pki/files/cert_file_reader.h"
#include "pki/pki.h"

namespace pki::stores {

namespace {

constexpr const char* kArea = "Microsoft Store: ";


std::string LastError() {
  ICryptoApi* c = Crypto();
  const unsigned long error = c->ERR_peek_last_error();
  const char* reason = error != 0 ? c->ERR_reason_error_string(error) : nullptr;
  c->ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// OpenSSL's hashed lookup names: eight hexadecimal digits, ".", a number.
bool IsHashedName(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return std::all_of(name.begin() + 9, name.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> ReadWhole(const std::string& path, const Logger* logger) {
  const std::optional<FileIdentity> identity = IdentifyFile(path);
  if (!identity.has_value()) return std::nullopt;
  if (identity->size > kMaxSourceFileBytes) {
    if (logger != nullptr) {
      logger->Log("%s%s is larger than %ld bytes and is not read", kArea, path.c_str(), kMaxSourceFileBytes);
    }
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<size_t>(identity->size));
  // Read at most one byte past the limit: a file that grew meanwhile is refused too.
  char buffer[65536];
  while (in && bytes.size() <= static_cast<size_t>(kMaxSourceFileBytes)) {
    in.read(buffer, sizeof(buffer));
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (bytes.size() > static_cast<size_t>(kMaxSourceFileBytes)) {
    if (logger != nullptr) {
      logger->Log("%s%s is larger than %ld bytes and is not read", kArea, path.c_str(), kMaxSourceFileBytes);
    }
    return std::nullopt;
  }
  return bytes;
}

void AddCrl(ParsedFile& out, const unsigned char* der, long length) {
  ICryptoApi* c = Crypto();
  const unsigned char* cursor = der;
  X509_CRLPtr crl(c->d2i_X509_CRL(nullptr, &cursor, length));
  CrlItem item;
  if (crl == nullptr) {
    item.error = LastError();
  } else {
    item.crl = std::move(crl);
  }
  out.crls.push_back(std::move(item));
}

// PEM blocks; false when the content holds none.
bool ReadPem(const std::string& bytes, ParsedFile& out) {
  ICryptoApi* c = Crypto();
  BIOPtr bio(c->BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (bio == nullptr) return false;
  bool any = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (c->PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    CryptoBuffer<char> ownedName(name);
    CryptoBuffer<char> ownedHeader(header);
    CryptoBuffer<unsigned char> ownedData(data);
    any = true;
    const std::string type = name != nullptr ? name : "";
    const unsigned char* cursor = data;
    if (type == "CERTIFICATE" || type == "X509 CERTIFICATE") {
      if (X509Ptr cert{c->d2i_X509(nullptr, &cursor, length)}) out.certs.push_back(std::move(cert));
    } else if (type == "TRUSTED CERTIFICATE") {
      // The certificate and, after it, its trust settings: the purposes it
      // is trusted for and those it is rejected for. OpenSSL applies them
      // to an anchor when it decides whether a path is trusted.
      if (X509Ptr cert{c->d2i_X509_AUX(nullptr, &cursor, length)}) out.certs.push_back(std::move(cert));
    } else if (type == "X509 CRL") {
      AddCrl(out, data, length);
    } else if (type == "PRIVATE KEY" || type == "RSA PRIVATE KEY" || type == "EC PRIVATE KEY" ||
               type == "DSA PRIVATE KEY") {
      // Encrypted keys ("ENCRYPTED PRIVATE KEY", or a Proc-Type header)
      // would need a password: the folder holds keys without one.
      if (header == nullptr || std::strstr(header, "ENCRYPTED") == nullptr) {
        if (EVP_PKEYPtr key{c->d2i_AutoPrivateKey(nullptr, &cursor, length)}) out.keys.push_back(std::move(key));
      }
    }
  }
  c->ERR_clear_error();
  return any;
}

void ReadPkcs12(const std::string& path, ParsedFile& out) {
  ICryptoApi* c = Crypto();
  PkiAsnBufferList* keys = nullptr;
  PkiAsnBufferList* certs = nullptr;
  CertFileReader::PKCS12FileReader reader(path.c_str(), nullptr, nullptr, &keys, &certs, nullptr);
  if (reader.Read() == PKI_STATUS_OK) {
    for (PkiAsnBufferList* node = keys; node != nullptr; node = node->next) {
      const unsigned char* cursor = node->data;
      if (EVP_PKEYPtr key{c->d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(node->length))}) {
        out.keys.push_back(std::move(key));
      }
    }
    for (PkiAsnBufferList* node = certs; node != nullptr; node = node->next) {
      const unsigned char* cursor = node->data;
      if (X509Ptr cert{c->d2i_X509(nullptr, &cursor, static_cast<long>(node->length))}) {
        out.certs.push_back(std::move(cert));
      }
    }
  }
  PKI_AsnBufferList_Clear(keys);
  PKI_AsnBufferList_Clear(certs);
  c->ERR_clear_error();
}


// What a watched folder reports: its own entries being written, created,
// removed, renamed or changed in their attributes, and the folder itself
// going away.
constexpr uint32_t kFolderEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A folder passed through on the way to a target: the name taken there
// created, removed or renamed (a link is repointed by a new link under the
// name), and the folder itself going away.
constexpr uint32_t kStepEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A target file: written, changed in its attributes, removed or renamed.
constexpr uint32_t kTargetEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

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

bool IsLocalFileSystem(const std::string& path) {
  struct statfs info {};
  return ::statfs(path.c_str(), &info) == 0 && IsLocalType(static_cast<long>(info.f_type));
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

struct Resolution {
  std::string real;     // the real path reached
  bool exists = false;  // it exists (else its creation is watched for)
  bool watched = false; // every step is watched
};

// Follows a path step by step as the kernel does, links included, and
// watches every folder it passes for the name it takes there before that
// name is looked up: a link repointed or a folder replaced anywhere on the
// way is then an event. Folders already passed during one read are not
// looked up again.
class Resolver {
 public:
  Resolver(WatchHub& hub, const void* owner) : hub_(hub), owner_(owner) {}

  // `from`: the real folder a relative path starts in.
  Resolution Resolve(const std::string& path, const std::string& from = {}) {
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
    while (!pending.empty()) {
      const std::string name = pending.back();
      pending.pop_back();
      if (name == ".") continue;
      if (name == "..") {
        current = ParentOf(current);
        continue;
      }
      if (!hub_.Watch(current, kStepEvents, owner_, name)) return out;
      const std::string next = Join(current, name);
      if (folders_.count(next) != 0) {
        current = next;
        continue;
      }
      struct stat info {};
      if (::lstat(next.c_str(), &info) != 0) {
        // Missing: the watch above sees it appear.
        out.real = next;
        out.watched = true;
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
          out.watched = true;
          return out;
        }
        folders_.insert(next);
      }
      current = next;
    }
    out.real = current;
    out.exists = true;
    out.watched = true;
    return out;
  }

  // Whether a file on `device` lies on a file system that reports every change.
  bool IsLocal(const std::string& path, dev_t device) {
    const auto known = local_.find(device);
    if (known != local_.end()) return known->second;
    return local_[device] = IsLocalFileSystem(path);
  }

 private:
  static constexpr int kMaxLinks = 40;
  WatchHub& hub_;
  const void* owner_;
  std::set<std::string> folders_;
  std::map<dev_t, bool> local_;
};

}  // namespace

ParsedFile ReadSourceFile(const std::string& path, bool pkcs12, const Logger* logger) {
  ICryptoApi* c = Crypto();
  ParsedFile out;
  out.path = path;
  const std::optional<std::string> bytes = ReadWhole(path, logger);
  if (!bytes.has_value() || bytes->empty()) return out;
  if (ReadPem(*bytes, out)) return out;
  const auto* start = reinterpret_cast<const unsigned char*>(bytes->data());
  const auto length = static_cast<long>(bytes->size());
  const unsigned char* cursor = start;
  if (X509Ptr cert{c->d2i_X509(nullptr, &cursor, length)}) {
    out.certs.push_back(std::move(cert));
    return out;
  }
  cursor = start;
  if (X509_CRLPtr crl{c->d2i_X509_CRL(nullptr, &cursor, length)}) {
    out.crls.push_back(CrlItem{std::move(crl), {}});
    return out;
  }
  c->ERR_clear_error();
  if (pkcs12) ReadPkcs12(path, out);
  return out;
}

WatchHub::WatchHub() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

WatchHub::~WatchHub() {
  if (fd_ >= 0) ::close(fd_);
}

bool WatchHub::Watch(const std::string& path, uint32_t mask, const void* owner, const std::string& name) {
  if (fd_ < 0) return false;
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

SystemSource::SystemSource(std::string path, SourceKind kind, bool pkcs12)
    : path_(std::move(path)), kind_(kind), pkcs12_(pkcs12) {}

SystemSource::~SystemSource() {
  if (hub_ != nullptr) hub_->Forget(this);
}

bool SystemSource::Unchanged(const WatchHub& hub) const {
  if (!valid_) return false;
  if (kind_ == SourceKind::kFile) return IdentifyFile(path_) == identity_;
  if (hub.Changed(this)) return false;
  if (!statEntries_) return true;
  // Targets on a file system whose changes inotify may miss: every entry
  // must still lead to what was read, unchanged.
  if (IdentifyFolder(path_) != identity_) return false;
  return std::all_of(entries_.begin(), entries_.end(),
                     [](const auto& entry) { return IdentifyFile(entry.first) == entry.second; });
}

bool SystemSource::Refresh(const Logger* logger, WatchHub& hub) {
  if (Unchanged(hub)) return false;
  ++reads_;
  if (kind_ == SourceKind::kFile) {
    ReadFile(logger);
  } else {
    hub_ = &hub;
    ReadFolder(logger, hub);
  }
  return true;
}

void SystemSource::ReadFile(const Logger* logger) {
  struct timespec readStart {};
  clock_gettime(CLOCK_REALTIME, &readStart);
  const std::optional<FileIdentity> before = IdentifyFile(path_);
  files_.clear();
  if (before.has_value()) files_.push_back(std::make_shared<const ParsedFile>(ReadSourceFile(path_, pkcs12_, logger)));
  const std::optional<FileIdentity> after = IdentifyFile(path_);
  // A missing file is remembered as missing (its identity is nullopt) and
  // checked again every time by the same comparison.
  identity_ = after;
  valid_ = before == after && (!before.has_value() || IsSettled(*before, readStart));
}

void SystemSource::ReadFolder(const Logger* logger, WatchHub& hub) {
  hub.Forget(this);
  files_.clear();
  entries_.clear();
  statEntries_ = false;
  valid_ = false;
  struct timespec readStart {};
  clock_gettime(CLOCK_REALTIME, &readStart);

  // Every watch is in place before what it guards is looked at, so a change
  // during the read is seen at the next check.
  Resolver resolver(hub, this);
  const Resolution folder = resolver.Resolve(path_);
  bool watched = folder.watched;
  if (folder.exists && watched) watched = hub.Watch(folder.real, kFolderEvents, this, "");
  const std::string real = folder.exists ? folder.real : path_;
  identity_ = IdentifyFolder(real);
  if (!identity_.has_value()) {
    // Missing (or not a folder): its creation is watched for.
    valid_ = watched;
    return;
  }
  if (!IsLocalFileSystem(real)) statEntries_ = true;

  std::vector<std::string> names;
  if (DIR* dir = ::opendir(real.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;
      if (kind_ == SourceKind::kHashedFolder && !IsHashedName(name)) continue;
      names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::map<std::string, FileIdentity> seenTargets;
  std::vector<std::string> targets;
  bool settled = true;
  for (const std::string& name : names) {
    const std::string entry = real + "/" + name;
    const Resolution target = resolver.Resolve(entry, real);
    if (!target.watched) watched = false;
    if (!target.exists) continue;
    // A hashed folder names each certificate through several links.
    if (const auto known = seenTargets.find(target.real); known != seenTargets.end()) {
      entries_.emplace_back(entry, known->second);
      continue;
    }
    const std::optional<FileIdentity> identity = IdentifyFile(target.real);
    if (!identity.has_value()) continue;  // a folder or a special file
    // The target itself: a write through another link never shows in the
    // folders on the way.
    if (!hub.Watch(target.real, kTargetEvents, this, "")) watched = false;
    if (!resolver.IsLocal(target.real, identity->device)) statEntries_ = true;
    settled = settled && IsSettled(*identity, readStart);
    seenTargets.emplace(target.real, *identity);
    entries_.emplace_back(entry, *identity);
    targets.push_back(target.real);
  }
  for (const std::string& target : targets) {
    files_.push_back(std::make_shared<const ParsedFile>(ReadSourceFile(target, pkcs12_, logger)));
  }
  if (!watched) return;
  if (statEntries_) {
    // Without reliable events, the identities decide: they must have
    // settled before the read and still hold after it.
    valid_ = settled && IdentifyFolder(real) == identity_ &&
             std::all_of(entries_.begin(), entries_.end(),
                         [](const auto& entry) { return IdentifyFile(entry.first) == entry.second; });
    return;
  }
  valid_ = true;
}

}  // namespace pki::stores
