#include "pki/validation/file_caches.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "nvx/text.h"
#include "pki/base/immortal.h"
#include "pki/crypto/facade.h"
#include "pki/objects/system_time.h"
#include "pki/platform/watch_hub.h"
#include "pki/validation/crl_numbers.h"

namespace pki {

namespace {

// Longest cache file path before the extension, and the longest file name
// the file system takes.
constexpr size_t kMaxCachePath = 255;
constexpr size_t kMaxFileName = NAME_MAX;
// Files larger than this are not cache entries (a CRL with a hundred
// thousand entries stays far below it) and are not read into memory.
constexpr off_t kMaxCacheFileSize = 256L * 1024 * 1024;
// A file changed less than this long before it was read may change again
// within the same timestamp tick; its parsed form is not reused.
constexpr int64_t kSettleNanoseconds = 2'000'000'000;

const char* Extension(uint32_t kind) { return kind == FileCaches::kCrl ? ".crl" : ".cer"; }

// Cuts `text` to at most `size` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, size_t size) {
  if (text.size() <= size) return;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
}

std::string WithoutTrailingSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// What identifies one version of a file: a rewrite changes the size, the
// modification or the change time (ctime cannot be set back by anyone), a
// replacement changes the inode.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;  // nanoseconds
  int64_t changed = 0;   // nanoseconds

  static FileStamp Of(const struct stat& st) {
    FileStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return stamp;
  }
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size && modified == other.modified &&
           changed == other.changed;
  }
};

int64_t NowNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The objects of one kind decoded from one cache file.
struct ParsedFile {
  std::string path;
  FileStamp stamp;
  bool reusable = false;  // the file had settled when it was read
  std::vector<X509Ptr> certs;
  std::vector<int64_t> certExpiry;  // each certificate's ExpirySeconds
  std::vector<X509_CRLPtr> crls;
};
using ParsedFilePtr = std::shared_ptr<const ParsedFile>;

// Reads a regular file whole; false for anything else or when reading fails.
// `stamp` describes the file as it was opened.
bool ReadRegularFile(const std::string& path, std::string& bytes, FileStamp& stamp) {
  // O_NONBLOCK: a FIFO planted in the folder must not block the reader.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxCacheFileSize;
  if (ok) {
    stamp = FileStamp::Of(st);
    bytes.clear();
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      bytes.append(buffer, static_cast<size_t>(got));
      if (bytes.size() > static_cast<size_t>(kMaxCacheFileSize)) {
        ok = false;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

// Every certificate (kind 1) or CRL (kind 2) in `bytes`: the PEM blocks of
// that kind, or else one DER object.
void Decode(const std::string& bytes, uint32_t kind, ParsedFile& out) {
  if (bytes.empty()) return;
  ICryptoApi* api = Crypto();
  BIOPtr pem(api->BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (pem) {
    if (kind == FileCaches::kCrl) {
      while (X509_CRL* crl = api->PEM_read_bio_X509_CRL(pem.get(), nullptr, nullptr, nullptr)) out.crls.emplace_back(crl);
    } else {
      while (X509* cert = api->PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)) out.certs.emplace_back(cert);
    }
  }
  if (!out.certs.empty() || !out.crls.empty()) return;
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
  if (kind == FileCaches::kCrl) {
    if (X509_CRL* crl = api->d2i_X509_CRL(nullptr, &der, static_cast<long>(bytes.size()))) out.crls.emplace_back(crl);
  } else {
    if (X509* cert = api->d2i_X509(nullptr, &der, static_cast<long>(bytes.size()))) out.certs.emplace_back(cert);
  }
}

// Seconds since the epoch of a certificate's notAfter as the expiry test
// reads it; kUnreadableTime when it cannot be read (such a certificate
// counts as expired).
constexpr int64_t kUnreadableTime = std::numeric_limits<int64_t>::min();

int64_t ExpirySeconds(const X509* x509) {
  return EpochSeconds(Crypto()->X509_get0_notAfter(x509)).value_or(kUnreadableTime);
}

ParsedFilePtr ParseFile(const std::string& path, uint32_t kind) {
  auto parsed = std::make_shared<ParsedFile>();
  parsed->path = path;
  const int64_t readAt = NowNanoseconds();
  std::string bytes;
  if (!ReadRegularFile(path, bytes, parsed->stamp)) return nullptr;
  parsed->reusable = std::max(parsed->stamp.modified, parsed->stamp.changed) < readAt - kSettleNanoseconds;
  Decode(bytes, kind, *parsed);
  for (const X509Ptr& cert : parsed->certs) parsed->certExpiry.push_back(ExpirySeconds(cert.get()));
  return parsed;
}

// The names of a folder's entries, all of them (an entry that is no
// regular file now may become one through its link), sorted. False when the
// folder cannot be read.
bool ListNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return false;
  while (const struct dirent* entry = readdir(handle)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(handle);
  std::sort(names.begin(), names.end());
  return true;
}

// The regular files among the entries (symbolic links followed), with
// their stamps, in name order.
void StampFiles(const std::string& dir, const std::vector<std::string>& names,
                std::vector<std::pair<std::string, FileStamp>>& files) {
  for (const std::string& name : names) {
    struct stat st {};
    if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.emplace_back(name, FileStamp::Of(st));
  }
}

// The regular files of a folder (symbolic links followed), by name, with
// their stamps. False when the folder cannot be read.
bool ListFolder(const std::string& dir, std::vector<std::pair<std::string, FileStamp>>& files) {
  std::vector<std::string> names;
  if (!ListNames(dir, names)) return false;
  StampFiles(dir, names, files);
  return true;
}

// A folder's listing, kept while the folder carries the stamp it was listed
// under: adding, removing or renaming an entry changes the folder's
// modification and change times, replacing the folder its inode. Only a
// listing of a folder that had settled before it was listed is kept.
struct FolderListing {
  FileStamp stamp;
  std::vector<std::string> names;
};

// The time of the expiry test, in whole seconds.
struct Now {
  int64_t seconds = 0;
  static Now Read() { return Now{NowSeconds()}; }
  // As IsAsnTimePast: later than the second of `expiry`, which still
  // belongs to the certificate's validity.
  bool After(int64_t expiry) const {
    if (expiry == kUnreadableTime) return true;
    return seconds > expiry;
  }
};

// The certificates of a folder's parsed files that are not expired, and how
// long that list holds: until the earliest of their notAfter seconds has
// passed, and only while the clock has not gone back before it was made.
struct CertificateSnapshot {
  std::shared_ptr<const std::vector<ParsedFilePtr>> files;
  std::shared_ptr<const std::vector<X509Ptr>> certs;
  int64_t madeAt = 0;
  int64_t validBefore = 0;
};

// The process-wide memo of parsed cache files: per folder and kind, the last
// parse of each file, reused only while the file carries the same stamp.
//
// Where the folder and everything its entries lead to lie on file systems
// that report every change through inotify, the folder is watched once it
// is still in use two seconds after its first listing (the
// folder, every step of the way to it and to each entry's target, and each
// target file) from before its entries are looked at: while no event
// arrived, the last load's files are handed out again without a look at
// any entry, provided each of them had settled when it was read. Any event,
// a lost event or a watch that cannot be set sends the load through the
// full path, which takes every entry's stamp.
class ParsedFileMemo {
 public:
  static ParsedFileMemo& Instance() {
    // Never destroyed: a validation on another thread may still use it
    // while the process exits.
    static Immortal<ParsedFileMemo> memo;
    return memo.Get();
  }

  using Files = std::shared_ptr<const std::vector<ParsedFilePtr>>;

  // The parsed files of the folder in name order, the same vector while
  // nothing in the folder changed; null when the folder cannot be read.
  Files Load(const std::string& dir, uint32_t kind) {
    const std::string key = Key(dir, kind);
    if (Files kept = Unchanged(dir, key)) return kept;
    std::vector<std::pair<std::string, FileStamp>> files;
    uint64_t generation = 0;
    if (!List(dir, files, generation)) {
      std::lock_guard<std::mutex> lock(mutex_);
      folders_.erase(key);
      loads_.erase(key);
      return nullptr;
    }
    std::vector<ParsedFilePtr> found(files.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto folder = folders_.find(key);
      if (folder != folders_.end()) {
        for (size_t i = 0; i < files.size(); ++i) {
          const auto hit = folder->second.find(files[i].first);
          if (hit != folder->second.end() && hit->second->reusable && hit->second->stamp == files[i].second) {
            found[i] = hit->second;
          }
        }
      }
    }
    for (size_t i = 0; i < files.size(); ++i) {
      if (!found[i]) found[i] = ParseFile(dir + "/" + files[i].first, kind);
    }
    std::map<std::string, ParsedFilePtr> fresh;
    // The load may be handed out again only when every file was read whole
    // after it had settled.
    bool reusable = true;
    for (size_t i = 0; i < files.size(); ++i) {
      if (found[i]) {
        fresh.emplace(files[i].first, found[i]);
        reusable = reusable && found[i]->reusable;
      } else {
        reusable = false;
      }
    }
    auto out = std::make_shared<std::vector<ParsedFilePtr>>();
    for (auto& parsed : found) {
      if (parsed) out->push_back(std::move(parsed));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    folders_[key] = std::move(fresh);  // files no longer listed drop out
    loads_[key] = LastLoad{generation, reusable, out};
    return out;
  }

  // The certificates of `files` that are not expired now; the same list
  // while `files` and the expiry decisions stay.
  std::shared_ptr<const std::vector<X509Ptr>> Certificates(const std::string& dir, const Files& files) {
    const Now now = Now::Read();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = snapshots_.find(dir);
      if (found != snapshots_.end() && found->second.files == files && now.seconds >= found->second.madeAt &&
          now.seconds < found->second.validBefore) {
        return found->second.certs;
      }
    }
    CertificateSnapshot snapshot;
    snapshot.files = files;
    snapshot.madeAt = now.seconds;
    snapshot.validBefore = std::numeric_limits<int64_t>::max();
    auto certs = std::make_shared<std::vector<X509Ptr>>();
    ICryptoApi* api = Crypto();
    if (files != nullptr) {
      for (const ParsedFilePtr& file : *files) {
        for (size_t i = 0; i < file->certs.size(); ++i) {
          const int64_t expiry = file->certExpiry[i];
          if (now.After(expiry)) continue;
          snapshot.validBefore = std::min(snapshot.validBefore, expiry + 1);
          if (api->X509_up_ref(file->certs[i].get()) != 1) continue;
          certs->emplace_back(file->certs[i].get());
        }
      }
    }
    api->ERR_clear_error();
    snapshot.certs = certs;
    std::lock_guard<std::mutex> lock(mutex_);
    snapshots_[dir] = std::move(snapshot);
    return certs;
  }

  void Clear() {
    std::lock_guard<std::mutex> watchLock(watchMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.clear();
    listings_.clear();
    loads_.clear();
    snapshots_.clear();
    for (auto& [dir, watch] : watches_) hub_.Forget(&watch);
    watches_.clear();
  }

  // How many times a folder was listed (for tests).
  uint64_t Listings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listingCount_;
  }
  // How many loads the watches answered (for tests).
  uint64_t UnchangedLoads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unchangedLoads_;
  }

 private:
  // The watches of one folder: valid while they were all set and every
  // target lies where changes are reported; `generation` counts the times
  // they were set up.
  struct FolderWatch {
    bool valid = false;
    uint64_t generation = 0;
    // After a set-up that failed (no inotify, no watches left), the next
    // loads take stamps without trying again, up to this many.
    int skipSetUps = 0;
    // When the folder was first listed: it is watched only once it is still
    // in use a while later.
    std::optional<std::chrono::steady_clock::time_point> firstListed;
  };
  static constexpr std::chrono::seconds kWatchAfter{2};
  struct LastLoad {
    uint64_t generation = 0;
    bool reusable = false;
    Files files;
  };
  static constexpr int kSetUpBackoff = 32;

  // The last load of the folder when the watches prove nothing changed.
  Files Unchanged(const std::string& dir, const std::string& key) {
    std::lock_guard<std::mutex> watchLock(watchMutex_);
    const auto watch = watches_.find(dir);
    if (watch == watches_.end() || !watch->second.valid) return nullptr;
    hub_.Drain();
    if (hub_.Changed(&watch->second)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto last = loads_.find(key);
    if (last == loads_.end() || !last->second.reusable || last->second.generation != watch->second.generation) {
      return nullptr;
    }
    ++unchangedLoads_;
    return last->second.files;
  }

  // Sets up the folder's watches anew (under watchMutex_): the folder, the
  // steps to it, and for each of `names` the steps to its target and the
  // target itself. `real` receives the folder's real path.
  void SetUpWatches(const std::string& dir, FolderWatch& watch, const std::vector<std::string>& names,
                    bool folderOnly, std::string& real) {
    Resolver resolver(hub_, &watch);
    if (folderOnly) {
      const Resolution folder = resolver.Resolve(dir);
      real = folder.exists ? folder.real : std::string();
      watch.valid = folder.watched && folder.exists && hub_.Watch(folder.real, kFolderEvents, &watch, "") &&
                    IsLocalFileSystem(folder.real);
      return;
    }
    for (const std::string& name : names) {
      if (!watch.valid) return;
      const Resolution target = resolver.Resolve(real + "/" + name, real);
      if (!target.watched) {
        watch.valid = false;
        return;
      }
      if (!target.exists) continue;
      struct stat st {};
      if (stat(target.real.c_str(), &st) != 0) continue;
      watch.valid = hub_.Watch(target.real, kTargetEvents, &watch, "") && resolver.IsLocal(target.real, st.st_dev);
    }
  }

  // The regular files of the folder with their stamps; the names come from
  // the kept listing while the folder is provably unchanged, each file's
  // stamp is taken afresh, after the folder's watches were set up again.
  // False when the folder cannot be read.
  bool List(const std::string& dir, std::vector<std::pair<std::string, FileStamp>>& files, uint64_t& generation) {
    std::lock_guard<std::mutex> watchLock(watchMutex_);
    FolderWatch& watch = watches_[dir];
    hub_.Forget(&watch);
    watch.valid = false;
    generation = ++watch.generation;
    std::string real;
    // A folder is watched only once it is still in use two seconds after
    // its first listing: a process that validates once, or a few times in a
    // row, never pays for watches; until then every load takes the stamps.
    const auto now = std::chrono::steady_clock::now();
    if (!watch.firstListed.has_value()) watch.firstListed = now;
    const bool setUp = hub_.Usable() && watch.skipSetUps == 0 && now - *watch.firstListed >= kWatchAfter;
    if (watch.skipSetUps > 0) --watch.skipSetUps;
    if (setUp) SetUpWatches(dir, watch, {}, true, real);

    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::lock_guard<std::mutex> lock(mutex_);
      listings_.erase(dir);
      return false;
    }
    const FileStamp stamp = FileStamp::Of(st);
    std::vector<std::string> names;
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = listings_.find(dir);
      if (found != listings_.end() && found->second.stamp == stamp) {
        names = found->second.names;
        kept = true;
      }
    }
    if (!kept) {
      const int64_t listedAt = NowNanoseconds();
      if (!ListNames(dir, names)) return false;
      struct stat after {};
      const bool settled = stat(dir.c_str(), &after) == 0 && FileStamp::Of(after) == stamp &&
                           std::max(stamp.modified, stamp.changed) < listedAt - kSettleNanoseconds;
      std::lock_guard<std::mutex> lock(mutex_);
      ++listingCount_;
      if (settled) {
        listings_[dir] = FolderListing{stamp, names};
      } else {
        listings_.erase(dir);
      }
    }
    if (setUp) {
      SetUpWatches(dir, watch, names, false, real);
      if (!watch.valid) {
        hub_.Forget(&watch);
        watch.skipSetUps = kSetUpBackoff;
      }
    }
    StampFiles(dir, names, files);
    return true;
  }

  static std::string Key(const std::string& dir, uint32_t kind) { return std::to_string(kind) + ":" + dir; }

  // Guards the watches and the hub (which is not thread-safe); taken before
  // mutex_ when both are held.
  std::mutex watchMutex_;
  WatchHub hub_;
  std::map<std::string, FolderWatch> watches_;  // by folder; nodes stay put
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, ParsedFilePtr>> folders_;
  std::map<std::string, FolderListing> listings_;  // by folder
  std::map<std::string, LastLoad> loads_;           // by folder and kind
  std::map<std::string, CertificateSnapshot> snapshots_;  // by folder
  uint64_t listingCount_ = 0;
  uint64_t unchangedLoads_ = 0;
};

std::atomic<bool> purgeThreadStarted{false};

// The purge of expired CRL files runs on a thread of its own. It is waited
// for when the library is unloaded or the process exits, after being asked
// to stop between files: no code of the library may run once it is gone,
// and the thread's OpenSSL state must be released before OpenSSL's own
// clean-up at exit, which would otherwise leave it behind.
std::atomic<bool> purgeStopping{false};

struct PurgeThread {
  std::mutex mutex;
  std::thread thread;
  pid_t owner = 0;  // the process that started it; a forked child has no such thread
};

PurgeThread& Purge() {
  static Immortal<PurgeThread> purge;
  return purge.Get();
}

// Created when the thread starts, so that it is destroyed before OpenSSL,
// which registered its clean-up when it was first used, cleans up.
struct PurgeJoiner {
  ~PurgeJoiner() {
    purgeStopping.store(true);
    std::lock_guard<std::mutex> lock(Purge().mutex);
    if (Purge().thread.joinable() && Purge().owner == ::getpid()) Purge().thread.join();
  }
};

bool SameLocation(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  const fs::path left = fs::path(WithoutTrailingSlash(a)).lexically_normal();
  const fs::path right = fs::path(WithoutTrailingSlash(b)).lexically_normal();
  if (left == right) return true;
  std::error_code ec;
  return fs::equivalent(left, right, ec) && !ec;
}

// Copies the regular file `from` to `to` by way of a new file in the
// target's folder renamed over `to`: a link planted under the target name
// is replaced, never written through.
bool CopyFileReplacing(const std::string& from, const std::string& to);

// Copies the files under `from` into `to`, replacing same-named files and
// creating subfolders; symbolic links are skipped on both sides (a subfolder
// whose name in the target is a link is not entered). A file that cannot be
// copied does not stop the others.
void CopyTree(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return;
  fs::create_directories(to, ec);
  fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A target inside the source is not copied into itself.
    std::error_code sameError;
    if (fs::equivalent(it->path(), to, sameError)) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path relative = it->path().lexically_relative(from);
    const fs::path target = fs::path(to) / relative;
    std::error_code entryError;
    const fs::file_status status = it->symlink_status(entryError);
    if (entryError) continue;
    if (fs::is_directory(status)) {
      if (fs::is_symlink(fs::symlink_status(target, entryError))) {
        it.disable_recursion_pending();
        continue;
      }
      fs::create_directories(target, entryError);
    } else if (fs::is_regular_file(status)) {
      CopyFileReplacing(it->path().string(), target.string());
    }
  }
}

}  // namespace

void FileCaches::Configure(std::string certCacheDir, std::string crlCacheDir, bool cacheDisabled,
                           std::string settingsFolder) {
  certCacheDir_ = certCacheDir.empty() ? std::string() : WithoutTrailingSlash(std::move(certCacheDir));
  crlCacheDir_ = crlCacheDir.empty() ? std::string() : WithoutTrailingSlash(std::move(crlCacheDir));
  cacheDisabled_ = cacheDisabled;
  settingsFolder_ = std::move(settingsFolder);
}

std::string FileCaches::SanitiseName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    switch (c) {
      case '+': case ',': case '<': case '>': case ':': case '"':
      case '/': case '\\': case '|': case '?': case '*': case '%':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string FileCaches::CachePath(const std::string& name, uint32_t kind, size_t keepTail) const {
  const std::string& dir = kind == kCrl ? crlCacheDir_ : certCacheDir_;
  if (dir.empty() || cacheDisabled_) return {};
  const std::string ext = Extension(kind);
  const std::string prefix = dir + "/";
  std::string head = SanitiseName(name);
  const std::string tail = head.substr(head.size() - std::min(keepTail, head.size()));
  head.resize(head.size() - tail.size());
  // Only the head is shortened. The cut never reaches into the folder: with
  // a folder as long as the limit itself only the file name is shortened,
  // and the file name with its extension must still fit the file system.
  const size_t pathRoom = std::max(kMaxCachePath, prefix.size() + tail.size() + 1) - prefix.size() - tail.size();
  const size_t nameRoom = kMaxFileName - ext.size() - std::min(tail.size(), kMaxFileName - ext.size());
  CutUtf8(head, std::min(pathRoom, nameRoom));
  std::string path = prefix + head + tail;
  if (path.size() == prefix.size() && !name.empty()) path += "_";
  return path + ext;
}

BIOPtr FileCaches::OpenCacheFile(const std::string& name, uint32_t kind) const {
  return OpenCacheFile(name, kind, nullptr);
}

namespace {

// Creates a new file of its own in `dir`, under a random name that no cache
// entry has: O_EXCL and O_NOFOLLOW, so that neither an existing file nor a
// link planted under that name is ever opened. Returns the descriptor (or
// -1 with errno) and the file's path.
int CreateCacheTemporary(const std::string& dir, std::string& path) {
  static constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = dir + "/.tmp-";
    for (int i = 0; i < 12; ++i) path += kLetters[random() % (sizeof kLetters - 1)];
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Gives the complete file `temp` its cache name `path`. The rename replaces
// whatever the name was, a link included, never what a link points to.
// When the name cannot be taken (a folder of that name, another user's file
// in a sticky folder), a generated unique name with the extension in the
// same folder, taken with link(), which never replaces anything. Returns
// the name given, or empty with errno when none could be given (`temp` is
// then gone too).
std::string PlaceCacheFile(const std::string& temp, const std::string& path, const std::string& dir,
                           const std::string& ext) {
  if (rename(temp.c_str(), path.c_str()) == 0) return path;
  static constexpr char kLetters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string unique = dir + "/";
    for (int i = 0; i < 6; ++i) unique += kLetters[random() % (sizeof kLetters - 1)];
    unique += ext;
    if (link(temp.c_str(), unique.c_str()) == 0) {
      unlink(temp.c_str());
      return unique;
    }
    error = errno;
  }
  unlink(temp.c_str());
  errno = error;
  return {};
}

// Writes `data` whole into a new file of its own in `dir`, then gives it
// the name `path` (PlaceCacheFile). The name given, or empty with errno.
std::string WriteNewFile(const std::string& dir, const std::string& path, const std::string& ext, const char* data,
                         size_t length) {
  std::string temp;
  const int fd = CreateCacheTemporary(dir, temp);
  if (fd < 0) return {};
  bool ok = true;
  for (size_t written = 0; ok && written < length;) {
    const ssize_t n = ::write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  const int error = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(temp.c_str());
    errno = error != 0 ? error : EIO;
    return {};
  }
  return PlaceCacheFile(temp, path, dir, ext);
}

bool CopyFileReplacing(const std::string& from, const std::string& to) {
  std::string bytes;
  FileStamp stamp;
  if (!ReadRegularFile(from, bytes, stamp)) return false;
  const size_t slash = to.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : to.substr(0, slash);
  const size_t dot = to.rfind('.');
  const std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? to.substr(dot) : "";
  return !WriteNewFile(dir, to, ext, bytes.data(), bytes.size()).empty();
}

}  // namespace

BIOPtr FileCaches::OpenCacheFile(const std::string& name, uint32_t kind, std::string* openedPath,
                                 size_t keepTail) const {
  // A new file in place of the name, opened before it takes the name:
  // writing through the returned BIO never reaches an existing file or
  // whatever a link under that name points to.
  const std::string path = CachePath(name, kind, keepTail);
  if (path.empty()) return nullptr;
  const std::string& dir = kind == kCrl ? crlCacheDir_ : certCacheDir_;
  std::string temp;
  const int fd = CreateCacheTemporary(dir, temp);
  if (fd < 0) {
    if (logger_ != nullptr) logger_->Log("error %d", errno);
    return nullptr;
  }
  const std::string placed = PlaceCacheFile(temp, path, dir, Extension(kind));
  FILE* file = placed.empty() ? nullptr : fdopen(fd, "w");
  if (file == nullptr) {
    if (logger_ != nullptr) logger_->Log("error %d", errno);
    close(fd);
    if (!placed.empty()) unlink(placed.c_str());
    return nullptr;
  }
  ICryptoApi* api = Crypto();
  BIOPtr bio(api->BIO_new_fp(file, BIO_CLOSE));
  if (!bio) {
    fclose(file);
    unlink(placed.c_str());
    api->ERR_clear_error();
    return nullptr;
  }
  if (openedPath != nullptr) *openedPath = placed;
  return bio;
}

bool FileCaches::WriteCacheFile(const std::string& name, uint32_t kind, size_t keepTail,
                                const std::function<int(BIO*)>& write) const {
  // Objects with the same long subject differ in their fingerprint suffix
  // (and a delta CRL in its marker) only: a cut keeps them.
  const std::string path = CachePath(name, kind, keepTail);
  if (path.empty()) return false;
  ICryptoApi* api = Crypto();
  // The whole object first, so that the file is written in one go.
  BIOPtr memory(api->BIO_new(api->BIO_s_mem()));
  char* data = nullptr;
  const long length = memory && write(memory.get()) == 1 ? api->BioGetMemData(memory.get(), &data) : 0;
  if (length <= 0 || data == nullptr) {
    api->ERR_clear_error();
    return false;
  }
  // Written complete under a name of its own, then renamed into place: a
  // reader never sees a torn file, and an existing name (a link planted
  // there included) is replaced, never written through.
  const std::string& dir = kind == kCrl ? crlCacheDir_ : certCacheDir_;
  if (WriteNewFile(dir, path, Extension(kind), data, static_cast<size_t>(length)).empty()) {
    if (logger_ != nullptr) logger_->Log("error %d", errno);
    return false;
  }
  return true;
}

std::string FileCaches::CacheName(const NVX::Cert& cert) {
  return cert.GetSubject(NVX::kNameValues) + "_" + cert.GetDigest().substr(0, 8);
}

std::string FileCaches::CacheName(const NVX::Crl& crl) {
  const std::string marker = IsDeltaCrl(crl.GetCrl()) ? kDeltaMarker : "";
  return crl.GetIssuer(NVX::kNameValues) + marker + "_" + crl.GetDigest().substr(0, 8);
}

bool FileCaches::Store(const NVX::Cert& cert) const {
  X509* x509 = cert.GetX509();
  if (x509 == nullptr) return false;
  return WriteCacheFile(CacheName(cert), kCertificate, kFingerprintSuffix,
                        [x509](BIO* bio) { return Crypto()->PEM_write_bio_X509(bio, x509); });
}

bool FileCaches::Store(const NVX::Crl& crl) const {
  X509_CRL* x509Crl = crl.GetCrl();
  if (x509Crl == nullptr) return false;
  const size_t keepTail = kFingerprintSuffix + (IsDeltaCrl(x509Crl) ? std::string(kDeltaMarker).size() : 0);
  return WriteCacheFile(CacheName(crl), kCrl, keepTail,
                        [x509Crl](BIO* bio) { return Crypto()->PEM_write_bio_X509_CRL(bio, x509Crl); });
}

void FileCaches::LoadCertificateFileCache(std::vector<NVX::Cert>& list) {
  if (cacheDisabled_ || certCacheDir_.empty()) return;
  std::vector<X509Ptr> shared;
  LoadCertificateFileCache(shared);
  list.reserve(list.size() + shared.size());
  for (const X509Ptr& x509 : shared) list.emplace_back(x509.get());
}

void FileCaches::LoadCertificateFileCache(std::vector<X509Ptr>& list) {
  const std::shared_ptr<const std::vector<X509Ptr>> shared = LoadSharedCertificateFileCache();
  list.reserve(list.size() + shared->size());
  for (const X509Ptr& x509 : *shared) {
    if (X509Ptr reference = ShareX509(x509.get())) list.push_back(std::move(reference));
  }
}

std::shared_ptr<const std::vector<X509Ptr>> FileCaches::LoadSharedCertificateFileCache() {
  if (cacheDisabled_ || certCacheDir_.empty()) return std::make_shared<const std::vector<X509Ptr>>();
  ParsedFileMemo& memo = ParsedFileMemo::Instance();
  const ParsedFileMemo::Files files = memo.Load(certCacheDir_, kCertificate);
  std::shared_ptr<const std::vector<X509Ptr>> certs = memo.Certificates(certCacheDir_, files);
  const int count = static_cast<int>(certs->size());
  if (logger_ != nullptr) {
    if (count > 0) {
      logger_->Log("Certificate file cache loaded with %d certificates", count);
    } else {
      logger_->Log("Certificate file cache empty or missing");
    }
  }
  return certs;
}

void FileCaches::LoadCrlFileCache(std::vector<NVX::Crl>& list) {
  if (cacheDisabled_ || crlCacheDir_.empty()) return;
  std::vector<X509_CRLPtr> shared;
  LoadCrlFileCache(shared);
  list.reserve(list.size() + shared.size());
  for (const X509_CRLPtr& crl : shared) list.emplace_back(crl.get());
}

void FileCaches::LoadCrlFileCache(std::vector<X509_CRLPtr>& list) { LoadCrlFileCache(list, nullptr); }

void FileCaches::LoadCrlFileCache(std::vector<X509_CRLPtr>& list, std::vector<std::string>* sources) {
  if (cacheDisabled_ || crlCacheDir_.empty()) return;
  const ParsedFileMemo::Files files = ParsedFileMemo::Instance().Load(crlCacheDir_, kCrl);
  ICryptoApi* api = Crypto();
  int count = 0;
  bool expiredSeen = false;
  for (const ParsedFilePtr& file : files != nullptr ? *files : std::vector<ParsedFilePtr>()) {
    for (const X509_CRLPtr& crl : file->crls) {
      // Asked of the memo's objects without copying them first.
      if (IsPastLifeWithoutNextUpdate(crl.get(), crlLife_)) {
        // Never kept past its life: one replay of an old CRL would
        // otherwise stand in for the current one in every later run.
        if (logger_ != nullptr) {
          logger_->Log("Expired CRL in cache: no nextUpdate and thisUpdate more than %u second(s) ago", crlLife_);
        }
        DeleteCrlFile(file->path, crl.get());
        continue;
      }
      if (IsCrlStale(crl.get(), crlLife_)) {
        if (logger_ != nullptr) logger_->Log("Expired CRL in cache");
        expiredSeen = true;
        continue;
      }
      if (api->X509_CRL_up_ref(crl.get()) != 1) continue;
      list.emplace_back(crl.get());
      if (sources != nullptr) sources->push_back(file->path);
      ++count;
    }
  }
  api->ERR_clear_error();
  if (logger_ != nullptr) {
    if (count > 0) {
      logger_->Log("Crl file cache loaded with %d crls", count);
    } else {
      logger_->Log("Crl file cache empty or missing");
    }
  }
  if (expiredSeen) StartPurgeThread(crlCacheDir_, crlLife_);
}

namespace {

// Whether the bytes of a cache file hold CRLs only, every one of them one
// that `condemned` accepts.
template <class Condemned>
bool HoldsOnlyCrlsThat(const std::string& bytes, Condemned&& condemned) {
  ParsedFile crls;
  Decode(bytes, FileCaches::kCrl, crls);
  if (crls.crls.empty()) return false;
  for (const X509_CRLPtr& crl : crls.crls) {
    if (!condemned(crl.get())) return false;
  }
  // A file that also carries certificates is not only a CRL.
  ParsedFile certs;
  Decode(bytes, FileCaches::kCertificate, certs);
  return certs.certs.empty();
}

// Deletes the file only in the version that was read: a file rewritten
// meanwhile stays.
bool DeleteIfUnchanged(const std::string& path, const FileStamp& stamp) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !(FileStamp::Of(st) == stamp)) return false;
  return unlink(path.c_str()) == 0;
}

}  // namespace

bool FileCaches::DeleteCrlFile(const std::string& path, const X509_CRL* crl) const {
  if (crl == nullptr || crlCacheDir_.empty() || path.rfind(crlCacheDir_ + "/", 0) != 0) return false;
  std::string bytes;
  FileStamp stamp;
  if (!ReadRegularFile(path, bytes, stamp)) return false;
  ICryptoApi* api = Crypto();
  const bool onlyThat = HoldsOnlyCrlsThat(bytes, [&](X509_CRL* held) { return api->X509_CRL_match(held, crl) == 0; });
  api->ERR_clear_error();
  return onlyThat && DeleteIfUnchanged(path, stamp);
}

int FileCaches::PurgeExpiredCrlFiles(std::string dir, uint32_t lifeWithoutNextUpdate) {
  std::vector<std::pair<std::string, FileStamp>> files;
  if (!ListFolder(dir, files)) return 0;
  std::vector<std::pair<std::string, FileStamp>> expired;
  for (const auto& [name, listed] : files) {
    if (purgeStopping.load()) break;
    const std::string path = dir + "/" + name;
    std::string bytes;
    FileStamp stamp;
    if (!ReadRegularFile(path, bytes, stamp)) continue;
    if (HoldsOnlyCrlsThat(bytes, [lifeWithoutNextUpdate](X509_CRL* crl) {
          return IsCrlStale(crl, lifeWithoutNextUpdate);
        })) {
      expired.emplace_back(path, stamp);
    }
  }
  Crypto()->ERR_clear_error();
  int deleted = 0;
  for (const auto& [path, stamp] : expired) {
    if (purgeStopping.load()) break;
    if (DeleteIfUnchanged(path, stamp)) ++deleted;
  }
  return deleted;
}

bool FileCaches::PurgeThreadStarted() { return purgeThreadStarted.load(); }

uint64_t FileCaches::FolderListings() { return ParsedFileMemo::Instance().Listings(); }

uint64_t FileCaches::UnchangedLoads() { return ParsedFileMemo::Instance().UnchangedLoads(); }

void FileCaches::ClearMemo() { ParsedFileMemo::Instance().Clear(); }

void FileCaches::StartPurgeThread(const std::string& dir, uint32_t lifeWithoutNextUpdate) {
  bool expected = false;
  if (purgeStopping.load() || !purgeThreadStarted.compare_exchange_strong(expected, true)) return;
  static PurgeJoiner joiner;
  std::lock_guard<std::mutex> lock(Purge().mutex);
  try {
    Purge().thread = std::thread(&FileCaches::PurgeExpiredCrlFiles, std::string(dir), lifeWithoutNextUpdate);
    Purge().owner = ::getpid();
  } catch (const std::system_error&) {
    // No thread now; a later load may try again.
    purgeThreadStarted.store(false);
  }
}

void FileCaches::MergeFileCaches() {
  if (cacheDisabled_ || settingsFolder_.empty()) return;
  const std::string base =
      settingsFolder_.back() == '/' ? settingsFolder_ : settingsFolder_ + "/";
  struct Cache {
    const std::string& current;
    const char* name;
    bool crl;
  };
  const Cache caches[] = {
      {certCacheDir_, "cache/certs", false},
      {crlCacheDir_, "cache/crls", true},
  };
  for (const Cache& cache : caches) {
    if (cache.current.empty()) continue;
    const std::string old = base + cache.name;
    if (SameLocation(old, cache.current)) continue;
    if (logger_ != nullptr) {
      if (cache.crl) {
        logger_->Log("Merge CRL file cache from '%s'", old.c_str());
      } else {
        logger_->Log("Merge Certificate file cache from '%s'", old.c_str());
      }
    }
    CopyTree(old, cache.current);
  }
}

}  // namespace pki
