#include "pki/stores/system_sources.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>

#include "pki/files/cert_file_reader.h"
#include "pki/pki.h"

namespace pki::stores {

namespace {

constexpr const char* kArea = "Microsoft Store: ";

// Every change of a folder's entries, their contents or their attributes;
// the watched folder itself going away; a lost event (IN_Q_OVERFLOW comes
// without asking).
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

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
    if (type == "CERTIFICATE" || type == "X509 CERTIFICATE" || type == "TRUSTED CERTIFICATE") {
      // A trusted certificate carries its trust settings after the
      // certificate; they are not used.
      if (X509Ptr cert{c->d2i_X509(nullptr, &cursor, length)}) out.certs.push_back(std::move(cert));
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

SystemSource::SystemSource(std::string path, SourceKind kind, bool pkcs12)
    : path_(std::move(path)), kind_(kind), pkcs12_(pkcs12) {}

SystemSource::~SystemSource() { CloseWatch(); }

void SystemSource::CloseWatch() {
  if (watch_ >= 0) ::close(watch_);
  watch_ = -1;
}

bool SystemSource::Unchanged() {
  if (!valid_) return false;
  if (kind_ == SourceKind::kFile) return IdentifyFile(path_) == identity_;
  if (watch_ < 0 || IdentifyFolder(path_) != identity_) return false;
  // Drain the queue: any event at all is a change.
  alignas(struct inotify_event) char buffer[4096];
  bool events = false;
  for (;;) {
    const ssize_t got = ::read(watch_, buffer, sizeof(buffer));
    if (got > 0) {
      events = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN: the queue is empty. Any other failure proves nothing.
    if (got < 0 && errno != EAGAIN) events = true;
    break;
  }
  return !events;
}

bool SystemSource::Refresh(const Logger* logger) {
  if (Unchanged()) return false;
  ++reads_;
  if (kind_ == SourceKind::kFile) {
    ReadFile(logger);
  } else {
    ReadFolder(logger);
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

void SystemSource::ReadFolder(const Logger* logger) {
  CloseWatch();
  files_.clear();
  valid_ = false;
  identity_ = IdentifyFolder(path_);
  if (!identity_.has_value()) {
    // A missing folder: watch the nearest folder above it that exists, so
    // that the creation of the next step towards it is seen.
    std::string existing = ParentOf(path_);
    while (existing != "/" && existing != "." && !IdentifyFolder(existing).has_value()) existing = ParentOf(existing);
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, existing.c_str(), kWatchMask) >= 0 &&
        !IdentifyFolder(path_).has_value()) {
      valid_ = true;
    } else {
      CloseWatch();
    }
    return;
  }
  // The watch is in place before anything is read, so a change during the
  // read is seen at the next check.
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  bool watched = watch_ >= 0 && inotify_add_watch(watch_, path_.c_str(), kWatchMask) >= 0;

  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path_.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;
      if (kind_ == SourceKind::kHashedFolder && !IsHashedName(name)) continue;
      names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> linkFolders;
  std::set<std::string> seenTargets;
  std::vector<std::string> targets;
  for (const std::string& name : names) {
    const std::string entry = path_ + "/" + name;
    char resolved[PATH_MAX];
    if (::realpath(entry.c_str(), resolved) == nullptr) continue;
    const std::string target = resolved;
    // A hashed folder names each certificate through several links.
    if (!seenTargets.insert(target).second || !IdentifyFile(target).has_value()) continue;
    // Links may lead elsewhere: every folder on the way is watched too.
    std::string hop = entry;
    for (int hops = 0; hops < 40; ++hops) {
      char link[PATH_MAX];
      const ssize_t n = ::readlink(hop.c_str(), link, sizeof(link) - 1);
      if (n <= 0) break;
      link[n] = '\0';
      hop = link[0] == '/' ? std::string(link) : ParentOf(hop) + "/" + link;
      linkFolders.insert(ParentOf(hop));
    }
    linkFolders.insert(ParentOf(target));
    targets.push_back(target);
  }
  for (const std::string& folder : linkFolders) {
    if (watched && folder != path_ && inotify_add_watch(watch_, folder.c_str(), kWatchMask) < 0) watched = false;
  }
  for (const std::string& target : targets) {
    files_.push_back(std::make_shared<const ParsedFile>(ReadSourceFile(target, pkcs12_, logger)));
  }
  if (!watched) {
    CloseWatch();
    return;
  }
  valid_ = IdentifyFolder(path_) == identity_;
}

}  // namespace pki::stores
