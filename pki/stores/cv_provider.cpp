/*
 * Keeps certificates and key identities in store files and in memory, and hands out references
 * that walk a fixed snapshot of one list. A walk starts from a fresh read and continues through
 * the shared snapshot that the previous reference holds, so changes made during the walk do not
 * shift it. A change to a file takes the file lock, reads the whole file, edits the contents and
 * writes them back; certificates are matched by SHA-1 fingerprint. A read-only provider, as
 * AltProvider makes, keeps trust anchors in a memory list instead of the trust file. A single
 * memory-only anchor is kept as raw bytes and joins every trust-anchor walk.
 */
#include "pki/stores/cv_provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "pki/stores/store_lock.h"

namespace pki::stores {

namespace {

// Subject renderings that findTrustAnchor compares with: the display form
// and the comparison form. (Flag words without a separator choice make
// X509_NAME_print_ex print nothing, so every subject would render as "".)
constexpr uint32_t kSubjectFlagsA = 0x12031F;
constexpr uint32_t kSubjectFlagsB = 0x1110316;

// The code travels in the exception; nothing is logged here.
[[noreturn]] void Fail(uint32_t code) { throw ProviderException(code); }

// Adds a reference before wrapping, so the returned pointer and the holder of the original can
// each release their own.
X509Ptr Share(X509* x509) {
  Crypto()->X509_up_ref(x509);
  return X509Ptr(x509);
}

// SHA-1 fingerprint, the identity of a certificate within a store.
std::string Fingerprint(const X509* x509) {
  // A null certificate or a failed digest gives an empty string; the remove and password methods
  // check for that before comparing.
  if (x509 == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (Crypto()->X509_digest(x509, Crypto()->EVP_sha1(), digest, &length) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

X509Ptr ParseCertificate(const unsigned char* der, uint32_t length) {
  if (der == nullptr || length == 0) return nullptr;
  const unsigned char* cursor = der;
  X509Ptr cert(Crypto()->d2i_X509(nullptr, &cursor, static_cast<long>(length)));
  // Clears the crypto error queue on a parse failure, so the stale error does not surface in a
  // later, unrelated check.
  if (cert == nullptr) Crypto()->ERR_clear_error();
  return cert;
}

// Removes the certificates with the fingerprint `print`; true when one went.
bool EraseCertificate(std::vector<X509Ptr>& list, const std::string& print) {
  // remove_if moves every match to the tail, and erasing the tail drops all duplicates with that
  // fingerprint, not just the first.
  const auto end = std::remove_if(list.begin(), list.end(),
                                  [&](const X509Ptr& c) { return Fingerprint(c.get()) == print; });
  const bool erased = end != list.end();
  list.erase(end, list.end());
  return erased;
}

bool Contains(const std::vector<X509Ptr>& list, const std::string& print) {
  return std::any_of(list.begin(), list.end(), [&](const X509Ptr& c) { return Fingerprint(c.get()) == print; });
}

std::string RefFingerprint(const NVX::Cert& cert) { return Fingerprint(cert.GetX509()); }

bool FileExists(const std::string& path) {
  struct stat info {};
  // An empty path counts as absent without calling stat, and any stat failure counts as absent
  // too.
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

// SHA-1 over the certificate's subjectPublicKey (the BIT STRING contents),
// the hash an identity label carries.
IdentitySnapshot::KeyHash KeyHashOf(const X509* x509) {
  ICryptoApi* c = Crypto();
  IdentitySnapshot::KeyHash hash{};
  const ASN1_BIT_STRING* key = c->X509_get0_pubkey_bitstr(x509);
  const int length = key != nullptr ? c->ASN1_STRING_length(key) : 0;
  const unsigned char* data = key != nullptr ? c->ASN1_STRING_get0_data(key) : nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  static const unsigned char kNothing = 0;
  // A missing or empty key is hashed as zero bytes; kNothing only supplies a valid pointer. If the
  // digest fails or its length differs from the hash size, the zero-filled hash is returned.
  if (c->EVP_Digest(length > 0 && data != nullptr ? data : &kNothing, length > 0 ? static_cast<size_t>(length) : 0,
                    digest, &digestLength, c->EVP_sha1()) == 1 &&
      digestLength == hash.size()) {
    std::copy(digest, digest + digestLength, hash.begin());
  }
  return hash;
}

}  // namespace

// --- references ------------------------------------------------------------

CVProvider::CVCertRef::CVCertRef(const Logger* logger, std::shared_ptr<const CertSnapshot> snapshot, size_t index,
                                 uint32_t providerType)
    : logger_(logger), snapshot_(std::move(snapshot)), index_(index), providerType_(providerType) {}

// Builds the Cert from the snapshot's certificate at index_; the snapshot stays alive while this
// reference holds its shared pointer.
NVX::Cert CVProvider::CVCertRef::getCert() const { return NVX::Cert(snapshot_->certificates[index_].get()); }

CVProvider::CVIdentityRef::CVIdentityRef(const Logger* logger, std::shared_ptr<const IdentitySnapshot> snapshot,
                                         size_t index, uint32_t providerType)
    : logger_(logger), snapshot_(std::move(snapshot)), index_(index), providerType_(providerType) {}

NVX::Cert CVProvider::CVIdentityRef::getCert() const { return NVX::Cert(Record().certificate.get()); }

// --- construction ----------------------------------------------------------

CVProvider::CVProvider(const Logger* logger, std::string personalPath, std::string trustPath,
                       std::string listPath0, std::string listPath1, std::string listPath2, uint8_t storeFlags)
    : logger_(logger),
      memoryTrust_(std::make_shared<std::vector<X509Ptr>>()),
      trustPath_(std::move(trustPath)),
      listPaths_{std::move(listPath0), std::move(listPath1), std::move(listPath2)},
      storeFlags_(storeFlags),
      personalPath_(std::move(personalPath)) {}

// Copies the paths and store flags under the source's mutex. The source's memory trust list,
// memory-only anchor and pathsSet_ are not carried over. A null source leaves every path empty.
CVProvider::CVProvider(const Logger* logger, const CVProvider* source)
    : logger_(logger), memoryTrust_(std::make_shared<std::vector<X509Ptr>>()) {
  if (source == nullptr) return;
  std::lock_guard<std::mutex> guard(source->mutex_);
  trustPath_ = source->trustPath_;
  for (int i = 0; i < 3; ++i) listPaths_[i] = source->listPaths_[i];
  storeFlags_ = source->storeFlags_;
  personalPath_ = source->personalPath_;
}

// Each getter copies its string under the mutex, so a concurrent setStoreFiles cannot change it
// mid-read.
std::string CVProvider::PersonalPath() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return personalPath_;
}

NVX::Bytes CVProvider::MemoryOnlyAnchor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return extraCert_;
}

std::string CVProvider::TrustPath() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return trustPath_;
}

// Selectors 0 to 2 name the three lists; any other selector gives an empty path, which nextCert
// treats as no list.
std::string CVProvider::ListPath(uint32_t selector) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return selector < 3 ? listPaths_[selector] : std::string();
}

void CVProvider::RequireWritable() const {
  // addIdentity, removeIdentity, addCert and removeCert call this first, so a read-only provider
  // throws 34 before any input is examined.
  if (readOnly_ != 0) Fail(34);
}

std::vector<X509Ptr> CVProvider::ReadTrustList() const {
  // Read-only: returns new references to the memory list's certificates, taken under the mutex so
  // the copy does not race with addTrustAnchor or removeTrustAnchor.
  if (readOnly_ != 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<X509Ptr> copy;
    for (const X509Ptr& cert : *memoryTrust_) copy.push_back(Share(cert.get()));
    return copy;
  }
  const std::string path = TrustPath();
  // An unset trust path gives an empty list rather than an error.
  if (path.empty()) return {};
  return std::move(ReadStoreFile(path, false, logger_).certificates);
}

// --- enumeration -----------------------------------------------------------

IdentityRef* CVProvider::nextIdentity(IdentityRef* prev) {
  std::shared_ptr<const IdentitySnapshot> snapshot;
  size_t index = 0;
  // A null prev starts from a fresh read. Otherwise the walk continues at prev's index plus one
  // inside prev's own snapshot, so a store change made meanwhile does not shift positions. A prev
  // of another reference type ends the walk.
  if (prev == nullptr) {
    snapshot = ReadIdentities();
    if (snapshot == nullptr) return nullptr;
  } else {
    const auto* cursor = dynamic_cast<const CVIdentityRef*>(prev);
    if (cursor == nullptr) return nullptr;
    snapshot = cursor->SharedSnapshot();
    index = cursor->Index() + 1;
  }
  // Past the end gives null; for example, prev at index 2 of a three-identity snapshot.
  if (index >= snapshot->identities.size()) return nullptr;
  // The caller owns the returned reference and its share of the snapshot.
  return std::make_unique<CVIdentityRef>(logger_, std::move(snapshot), index, getType()).release();
}

std::shared_ptr<const IdentitySnapshot> CVProvider::ReadIdentities() {
  const std::string path = PersonalPath();
  if (path.empty()) return nullptr;
  return identityMemo_.Get(path, [&] {
    auto fresh = std::make_shared<IdentitySnapshot>();
    StoreContents contents = ReadStoreFile(path, false, logger_);
    fresh->complete = contents.complete;
    for (IdentityRecord& record : contents.identities) {
      // Records without a certificate are skipped, which keeps keyHashes[i] the hash of
      // identities[i]; FindIdentityByKeyHash depends on that pairing.
      if (record.certificate == nullptr) continue;
      fresh->keyHashes.push_back(KeyHashOf(record.certificate.get()));
      fresh->identities.push_back(std::move(record));
    }
    return fresh;
  });
}

IdentityRef* CVProvider::FindIdentityByKeyHash(const unsigned char* hash, size_t length) {
  // Any length other than the key-hash size finds nothing. The search is linear, and the first
  // identity with an equal hash wins.
  if (hash == nullptr || length != IdentitySnapshot::kKeyHashLength) return nullptr;
  std::shared_ptr<const IdentitySnapshot> snapshot = ReadIdentities();
  if (snapshot == nullptr) return nullptr;
  for (size_t i = 0; i < snapshot->keyHashes.size(); ++i) {
    if (std::equal(hash, hash + length, snapshot->keyHashes[i].begin())) {
      return std::make_unique<CVIdentityRef>(logger_, std::move(snapshot), i, getType()).release();
    }
  }
  return nullptr;
}

// Every file write of this provider passes through here, which keeps the identity memo from
// outliving an overwritten personal file.
void CVProvider::WriteStore(const std::string& path, StoreContents& contents) {
  // Forgotten before and after: a reader on another thread may keep the old
  // file's read meanwhile, but its identity no longer matches once the new
  // file is in place.
  if (path == PersonalPath()) identityMemo_.Forget();
  WriteStoreFile(path, contents);
  if (path == PersonalPath()) identityMemo_.Forget();
}

CertRef* CVProvider::nextTrustAnchor(CertRef* prev) {
  std::shared_ptr<const CertSnapshot> snapshot;
  size_t index = 0;
  if (prev == nullptr) {
    // A new walk reads the trust list afresh and appends the memory-only anchor unless a
    // certificate with its fingerprint is already present, so the anchor is listed once.
    // Unparsable extra bytes are ignored.
    auto fresh = std::make_shared<CertSnapshot>();
    fresh->list = kTrustList;
    fresh->certificates = ReadTrustList();
    NVX::Bytes extra;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      extra = extraCert_;
    }
    // The memory-only anchor counts even when the list itself is empty.
    if (X509Ptr cert = ParseCertificate(extra.GetData(), extra.Len());
        cert != nullptr && !Contains(fresh->certificates, Fingerprint(cert.get()))) {
      fresh->certificates.push_back(std::move(cert));
    }
    snapshot = std::move(fresh);
  } else {
    const auto* cursor = dynamic_cast<const CVCertRef*>(prev);
    // Only a reference from a trust-anchor walk can continue one; a reference from nextCert, whose
    // list is a selector, ends here.
    if (cursor == nullptr || cursor->Snapshot().list != kTrustList) return nullptr;
    snapshot = cursor->SharedSnapshot();
    index = cursor->Index() + 1;
  }
  if (index >= snapshot->certificates.size()) return nullptr;
  return std::make_unique<CVCertRef>(logger_, std::move(snapshot), index, getType()).release();
}

CertRef* CVProvider::nextCert(uint32_t selector, CertRef* prev) {
  if (selector > 2) return nullptr;
  std::shared_ptr<const CertSnapshot> snapshot;
  size_t index = 0;
  if (prev == nullptr) {
    const std::string path = ListPath(selector);
    if (path.empty()) return nullptr;
    auto fresh = std::make_shared<CertSnapshot>();
    fresh->list = static_cast<int>(selector);
    // List files are read afresh for every new walk; unlike identities, they have no memo.
    fresh->certificates = std::move(ReadStoreFile(path, false, logger_).certificates);
    snapshot = std::move(fresh);
  } else {
    const auto* cursor = dynamic_cast<const CVCertRef*>(prev);
    // A reference from another list, or from the trust-anchor walk, ends the walk instead of
    // crossing lists.
    if (cursor == nullptr || cursor->Snapshot().list != static_cast<int>(selector)) return nullptr;
    snapshot = cursor->SharedSnapshot();
    index = cursor->Index() + 1;
  }
  if (index >= snapshot->certificates.size()) return nullptr;
  return std::make_unique<CVCertRef>(logger_, std::move(snapshot), index, getType()).release();
}

CertRef* CVProvider::findTrustAnchor(const char* subject, CertRef* prev) {
  if (subject == nullptr || *subject == '\0') return nullptr;
  // The search starts after prev, or at the first anchor, and prev stays owned by the caller. A
  // non-matching reference is deleted only after nextTrustAnchor has read its snapshot, because
  // the argument is evaluated before reset releases the old pointer.
  std::unique_ptr<CertRef> ref(nextTrustAnchor(prev));
  while (ref != nullptr) {
    const NVX::Cert cert = ref->getCert();
    // A subject equal to either rendering counts as a match.
    if (cert.GetSubject(kSubjectFlagsA) == subject || cert.GetSubject(kSubjectFlagsB) == subject) {
      return ref.release();
    }
    ref.reset(nextTrustAnchor(ref.get()));
  }
  return nullptr;
}

uint32_t CVProvider::getStoreFilesPresent() {
  // List 1's file is checked first: when both files exist the result is 1, and the result is 2
  // only when list 1's file is missing.
  if (FileExists(ListPath(1))) return 1;
  if (FileExists(ListPath(2))) return 2;
  return 0;
}

// --- identities ------------------------------------------------------------

void CVProvider::addIdentity(const unsigned char* key, uint32_t keyLength, const unsigned char* cert,
                             uint32_t certLength, const char* password) {
  // Checks run in this order, so a read-only provider reports 34 before a bad certificate reports
  // 19, and the file is not touched until both inputs have parsed.
  RequireWritable();
  X509Ptr certificate = ParseCertificate(cert, certLength);
  if (certificate == nullptr) Fail(19);
  if (key == nullptr || keyLength == 0) Fail(34);
  const unsigned char* cursor = key;
  // d2i_AutoPrivateKey detects the key type itself. The cursor is a copy, so the caller's pointer
  // is left unchanged.
  EVP_PKEYPtr privateKey(Crypto()->d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(keyLength)));
  if (privateKey == nullptr) {
    Crypto()->ERR_clear_error();
    Fail(34);
  }
  const std::string path = PersonalPath();
  if (path.empty()) Fail(34);

  // The lock spans the read through the write, so no other holder of a StoreLock on this path
  // writes in between.
  StoreLock lock(path);
  StoreContents contents = ReadStoreFile(path, true, logger_);
  const std::string print = Fingerprint(certificate.get());
  // When the certificate is already stored, the existing identity stays as it is: the new key and
  // password are ignored and nothing is written.
  for (const IdentityRecord& record : contents.identities) {
    if (Fingerprint(record.certificate.get()) == print) {
      lock.Unlock();
      return;
    }
  }
  IdentityRecord record{std::string(), std::move(privateKey), nullptr, std::move(certificate)};
  // A null or empty password leaves the key unshrouded; shrouding runs under FipsRelaxation.
  if (password != nullptr && *password != '\0') {
    FipsRelaxation relax;
    record.shroud = ShroudKey(record.key.get(), password);
    if (record.shroud == nullptr) {
      Crypto()->ERR_clear_error();
      Fail(18);
    }
  }
  contents.identities.push_back(std::move(record));
  WriteStore(path, contents);
  lock.Unlock();
}

void CVProvider::removeIdentity(IdentityRef* identity) {
  RequireWritable();
  if (identity == nullptr) return;
  const std::string print = RefFingerprint(identity->getCert());
  if (print.empty()) return;
  const std::string path = PersonalPath();
  if (path.empty()) return;

  StoreLock lock(path);
  StoreContents contents = ReadStoreFile(path, true, logger_);
  auto& ids = contents.identities;
  // Every record with this certificate's fingerprint is removed, and the file is rewritten only
  // when at least one went.
  const auto end = std::remove_if(ids.begin(), ids.end(), [&](const IdentityRecord& r) {
    return Fingerprint(r.certificate.get()) == print;
  });
  if (end != ids.end()) {
    ids.erase(end, ids.end());
    WriteStore(path, contents);
  }
  lock.Unlock();
}

uint32_t CVProvider::changeIdentityPassword(IdentityRef* identity, const char* oldPassword,
                                            const char* newPassword) {
  // Argument problems return codes instead of throwing; only a failed re-shroud throws. Null
  // passwords are treated as empty.
  if (readOnly_ != 0 || identity == nullptr) return 34;
  if (oldPassword == nullptr) oldPassword = "";
  if (newPassword == nullptr) newPassword = "";
  const std::string print = RefFingerprint(identity->getCert());
  const std::string path = PersonalPath();
  if (print.empty() || path.empty()) return 34;

  ICryptoApi* c = Crypto();
  StoreLock lock(path);
  StoreContents contents = ReadStoreFile(path, true, logger_);
  auto found = std::find_if(contents.identities.begin(), contents.identities.end(),
                            [&](const IdentityRecord& r) { return Fingerprint(r.certificate.get()) == print; });
  // An identity that is no longer in the file returns 1 without writing, the same as success.
  if (found == contents.identities.end()) {
    lock.Unlock();
    return 1;
  }

  EVP_PKEYPtr key;
  {
    FipsRelaxation relax;
    // A shrouded key is decrypted with the old password. A plain key is taken only when the old
    // password is empty, so any other old password ends in 32. A record with neither gives 22.
    if (found->shroud != nullptr) {
      PKCS8_PRIV_KEY_INFOPtr p8(
          c->PKCS8_decrypt(found->shroud.get(), oldPassword, static_cast<int>(std::strlen(oldPassword))));
      // An empty password may also have been applied as "no password".
      if (p8 == nullptr && *oldPassword == '\0') p8.reset(c->PKCS8_decrypt(found->shroud.get(), nullptr, 0));
      if (p8 != nullptr) key.reset(c->EVP_PKCS82PKEY(p8.get()));
    } else if (found->key != nullptr) {
      // Moves the plain key out of the record; the record drops it below in any case, once the key
      // is shrouded.
      if (*oldPassword == '\0') key = std::move(found->key);
    } else {
      lock.Unlock();
      return 22;
    }
    if (key == nullptr) {
      c->ERR_clear_error();
      lock.Unlock();
      return 32;
    }
    // The new password is applied as a shroud even when it is empty, so after this call the
    // record's key is always shrouded.
    found->shroud = ShroudKey(key.get(), newPassword);
  }
  if (found->shroud == nullptr) {
    c->ERR_clear_error();
    Fail(18);
  }
  found->key.reset();  // from now on the key is kept shrouded only
  WriteStore(path, contents);
  lock.Unlock();
  return 1;
}

// --- certificates ----------------------------------------------------------

void CVProvider::addTrustAnchor(const unsigned char* der, uint32_t length, bool memoryOnly) {
  if (memoryOnly) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Memory-only: the raw bytes replace any earlier memory-only anchor, with no parsing and no
    // read-only check. A null der stores zero bytes, which later parse to nothing and so drop out
    // of the walk.
    extraCert_.Set(der == nullptr ? 0 : length, der);
    return;
  }
  X509Ptr cert = ParseCertificate(der, length);
  // Unparsable input is ignored without an error.
  if (cert == nullptr) return;
  const std::string print = Fingerprint(cert.get());
  if (readOnly_ != 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Read-only: added to the memory list at most once per fingerprint; no file is touched.
    if (!Contains(*memoryTrust_, print)) memoryTrust_->push_back(std::move(cert));
    return;
  }
  const std::string path = TrustPath();
  if (path.empty()) Fail(34);
  StoreLock lock(path);
  StoreContents contents = ReadStoreFile(path, true, logger_);
  // A duplicate fingerprint leaves the file unwritten.
  if (!Contains(contents.certificates, print)) {
    contents.certificates.push_back(std::move(cert));
    WriteStore(path, contents);
  }
  lock.Unlock();
}

void CVProvider::removeTrustAnchor(CertRef* ref) {
  if (ref == nullptr) return;
  const NVX::Cert cert = ref->getCert();
  const std::string print = RefFingerprint(cert);
  if (print.empty()) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The memory-only anchor is parsed only to compare fingerprints. It is cleared when it
    // matches, and the trust file is still edited afterwards for a writable provider.
    X509Ptr extra = ParseCertificate(extraCert_.GetData(), extraCert_.Len());
    if (extra != nullptr && Fingerprint(extra.get()) == print) extraCert_.Clear();
    // The mutex is still held here, so the read-only check and the erase happen as one step
    // against addTrustAnchor.
    if (readOnly_ != 0) {
      EraseCertificate(*memoryTrust_, print);
      return;
    }
  }
  const std::string path = TrustPath();
  if (path.empty()) return;
  StoreLock lock(path);
  StoreContents contents = ReadStoreFile(path, true, logger_);
  if (EraseCertificate(contents.certificates, print)) WriteStore(path, contents);
  lock.Unlock();
}

void CVProvider::removeAllTrustAnchors() {
  // Each removal edits the store, but the next reference comes from the snapshot the removed one
  // holds, so every anchor present when the walk started is visited once.
  std::unique_ptr<CertRef> ref(nextTrustAnchor(nullptr));
  while (ref != nullptr) {
    removeTrustAnchor(ref.get());
    ref.reset(nextTrustAnchor(ref.get()));
  }
}

void CVProvider::addCert(uint32_t selector, const unsigned char* der, uint32_t length) {
  RequireWritable();
  if (selector > 2) Fail(34);
  X509Ptr cert = ParseCertificate(der, length);
  if (cert == nullptr) return;
  std::string lockPath;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Once setStoreFiles has run, lists 1 and 2 accept no additions and the call returns without
    // error; list 0 still accepts them.
    if (selector != 0 && pathsSet_) return;
    // When a trust path is set, the lock is taken on it, so list edits and trust edits share one
    // lock; otherwise the lock is on the list's own path.
    lockPath = trustPath_.empty() ? listPaths_[selector] : trustPath_;
  }
  const std::string path = ListPath(selector);
  if (path.empty()) Fail(34);
  const std::string print = Fingerprint(cert.get());

  StoreLock lock(lockPath);
  StoreContents contents = ReadStoreFile(path, true, logger_);
  if (!Contains(contents.certificates, print)) {
    contents.certificates.push_back(std::move(cert));
    WriteStore(path, contents);
  }
  lock.Unlock();
}

void CVProvider::removeCert(uint32_t selector, CertRef* ref) {
  RequireWritable();
  if (selector > 2) Fail(34);
  if (ref == nullptr) return;
  const std::string print = RefFingerprint(ref->getCert());
  const std::string path = ListPath(selector);
  if (print.empty() || path.empty()) return;
  const std::string trust = TrustPath();

  // Same lock choice as addCert: the trust path when set, else the list's path.
  StoreLock lock(trust.empty() ? path : trust);
  StoreContents contents = ReadStoreFile(path, true, logger_);
  if (EraseCertificate(contents.certificates, print)) WriteStore(path, contents);
  lock.Unlock();
}

// --- store files -----------------------------------------------------------

uint32_t CVProvider::setStoreFiles(const char* personalPath, const char* trustPath) {
  // Both paths are required; otherwise 34 is returned and nothing changes.
  if (personalPath == nullptr || *personalPath == '\0' || trustPath == nullptr || *trustPath == '\0') return 34;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // pathsSet_ is set before either file is touched; from then on addCert ignores lists 1 and 2.
    pathsSet_ = true;
  }
  // Each new file is read and written back, which creates a missing one and
  // brings an existing one into this store's layout.
  auto adopt = [this](const std::string& path, const char* message) {
    // A read-only provider neither logs nor touches the files, but still takes both paths.
    if (readOnly_ == 0) {
      // Logged before the file lock is taken: the host's callback may call
      // back into the library.
      if (logger_ != nullptr) logger_->Log("Corvane Store: %s file to load/save: \"%s\"", message, path.c_str());
      StoreLock lock(path);
      StoreContents contents = ReadStoreFile(path, true, logger_);
      WriteStore(path, contents);
      lock.Unlock();
    }
  };
  // The personal file is adopted before personalPath_ changes, so WriteStore compares against the
  // previous personal path when it decides whether to forget the identity memo.
  adopt(personalPath, "Personal store");
  {
    std::lock_guard<std::mutex> guard(mutex_);
    personalPath_ = personalPath;
  }
  adopt(trustPath, "Trust store");
  {
    std::lock_guard<std::mutex> guard(mutex_);
    trustPath_ = trustPath;
  }
  return 1;
}

// --- the alternate store ---------------------------------------------------

AltProvider::AltProvider(const Logger* logger, const CVProvider* source) : CVProvider(logger, source) {
  // readOnly_ sends every trust-anchor change to the memory list. The identity and list changes
  // throw 34, and changeIdentityPassword returns 34.
  readOnly_ = 1;
}

// addFlags_ is stored and returned under the mutex; nothing else in this file reads it.
uint32_t AltProvider::GetAddFlags() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return addFlags_;
}

void AltProvider::SetAddFlags(uint32_t flags) {
  std::lock_guard<std::mutex> guard(mutex_);
  addFlags_ = flags;
}

void AltProvider::ClearTrustAnchors() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Clears only the memory trust list; the memory-only anchor stays.
  memoryTrust_->clear();
}

}  // namespace pki::stores
