#include "pki/stores/system_sources.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
  // A folder read without watches is read again, this time watched, once
  // it is still in use a while later.
  const bool watchNow = unwatchedSince_.has_value() && std::chrono::steady_clock::now() - *unwatchedSince_ >= kWatchAfter;
  if (!watchNow && Unchanged(hub)) return false;
  ++reads_;
  if (kind_ == SourceKind::kFile) {
    ReadFile(logger);
  } else {
    hub_ = &hub;
    // The first read of a folder sets no watches: what it read is kept by
    // the identities of the folder and its entries, checked at every use.
    // A process that validates once (a command-line run) thus never pays
    // for watches; one that lives on watches from the second read.
    ReadFolder(logger, hub, reads_ > 1);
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

void SystemSource::ReadFolder(const Logger* logger, WatchHub& hub, bool watch) {
  hub.Forget(this);
  files_.clear();
  entries_.clear();
  statEntries_ = false;
  valid_ = false;
  unwatchedSince_.reset();
  struct timespec readStart {};
  clock_gettime(CLOCK_REALTIME, &readStart);

  // Every watch is in place before what it guards is looked at, so a change
  // during the read is seen at the next check.
  Resolver resolver(hub, this, watch);
  const Resolution folder = resolver.Resolve(path_);
  bool watched = folder.watched;
  if (folder.exists && watched) watched = hub.Watch(folder.real, kFolderEvents, this, "");
  const std::string real = folder.exists ? folder.real : path_;
  identity_ = IdentifyFolder(real);
  if (!identity_.has_value()) {
    if (!watch) {
      // Missing (or not a folder): its creation is seen by its identity.
      statEntries_ = true;
      unwatchedSince_ = std::chrono::steady_clock::now();
      valid_ = true;
      return;
    }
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
    if (watched && !hub.Watch(target.real, kTargetEvents, this, "")) watched = false;
    if (!resolver.IsLocal(target.real, identity->device)) statEntries_ = true;
    settled = settled && IsSettled(*identity, readStart);
    seenTargets.emplace(target.real, *identity);
    entries_.emplace_back(entry, *identity);
    targets.push_back(target.real);
  }
  for (const std::string& target : targets) {
    files_.push_back(std::make_shared<const ParsedFile>(ReadSourceFile(target, pkcs12_, logger)));
  }
  if (!watch) {
    // Kept by identities alone until it is read again with watches.
    statEntries_ = true;
    unwatchedSince_ = std::chrono::steady_clock::now();
  } else if (!watched) {
    return;
  }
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
