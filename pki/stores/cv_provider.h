// CVProvider: the library's own PKCS#12 store (personal identities, trust
// anchors and three further certificate lists), and AltProvider, its
// read-only sibling whose trust list lives in memory.
//
// Changes read the file afresh under the file's cross-process lock
// (identity operations lock the personal store, all certificate operations
// the trust store) and are written back atomically. Enumerations read
// without the lock into a private snapshot that the returned references
// share, so later changes never disturb them; the personal store's
// snapshot is reused while its file is provably unchanged (StoreMemo), and
// with it the keys that opened without a password.
#ifndef PKI_STORES_CV_PROVIDER_H
#define PKI_STORES_CV_PROVIDER_H

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pki/base/file_identity.h"
#include "pki/base/logger.h"
#include "pki/providers.h"
#include "pki/stores/store_file.h"
#include "pki/stores/store_memo.h"

namespace pki::stores {


// Immutable lists that references point into.
struct CertSnapshot {
  int list;  // kTrustList or a selector: a cursor only continues its own walk
  std::vector<X509Ptr> certificates;
};
// The identities of one read of the personal store, shared by the
// references made from it and, while the file is unchanged, by later
// enumerations (StoreMemo).
struct IdentitySnapshot {
  static constexpr size_t kKeyHashLength = 20;
  using KeyHash = std::array<unsigned char, kKeyHashLength>;

  std::vector<IdentityRecord> identities;
  // SHA-1 over each certificate's subjectPublicKey, in the order above:
  // what an identity label names.
  std::vector<KeyHash> keyHashes;
  // False when the read failed for a reason other than the file's content.
  bool complete = true;
  // Set when the read is kept: the file and the identity it had.
  std::string path;
  std::optional<FileIdentity> file;

  IdentitySnapshot() = default;
  IdentitySnapshot(const IdentitySnapshot&) = delete;
  IdentitySnapshot& operator=(const IdentitySnapshot&) = delete;
  ~IdentitySnapshot() { Retire(); }

  // The decrypted key kept for identity `index`: only one that opened
  // with no password or the empty one, only for a kept read, and only
  // while the file still has `file` (taken again here; a change drops
  // every kept key). Null otherwise.
  EVP_PKEYPtr KeptKey(size_t index) const;
  // Keeps `key` (opened with no password or the empty one) for identity
  // `index`; ignored for a read that is not kept.
  void KeepKey(size_t index, EVP_PKEY* key) const;
  // Drops every kept key and keeps none from now on: the read no longer
  // describes the file. EVP_PKEY_free clears the private numbers
  // (BN_clear_free) with the last reference; a signature running on another
  // thread holds its own until it is done.
  void Retire() const;

 private:
  mutable std::mutex keysMutex_;
  mutable std::vector<EVP_PKEYPtr> keptKeys_;
  mutable bool retired_ = false;
};

class CVProvider : public MutableX509Provider {
 public:
  static constexpr int kTrustList = -1;
  static constexpr uint32_t kPasswordTries = 3;
  static constexpr uint32_t kPasswordBufferSize = 128;

  class CVCertRef : public CertRef {
   public:
    CVCertRef(const Logger* logger, std::shared_ptr<const CertSnapshot> snapshot, size_t index,
              uint32_t providerType);
    NVX::Cert getCert() const override;
    uint32_t getProviderType() const override { return providerType_; }

    const CertSnapshot& Snapshot() const { return *snapshot_; }
    const std::shared_ptr<const CertSnapshot>& SharedSnapshot() const { return snapshot_; }
    size_t Index() const { return index_; }

   private:
    [[maybe_unused]] const Logger* logger_;  // kept beside the identity reference's, for later log lines
    std::shared_ptr<const CertSnapshot> snapshot_;
    size_t index_;
    uint32_t providerType_;
  };

  class CVIdentityRef : public IdentityRef {
   public:
    CVIdentityRef(const Logger* logger, std::shared_ptr<const IdentitySnapshot> snapshot, size_t index,
                  uint32_t providerType);
    NVX::Cert getCert() const override;
    NVX::Bytes signData(const unsigned char* data, uint32_t length, uint32_t hashId, uint32_t padding,
                        IPKIPasswordCallback* callback) override;
    uint32_t getProviderType() const override { return providerType_; }

    const IdentityRecord& Record() const { return snapshot_->identities[index_]; }
    // The identity's key (CVProvider::GetPrivateKey): the one its snapshot
    // keeps while the file is unchanged; one that opens without a password
    // is kept for later calls.
    EVP_PKEYPtr PrivateKey(IPKIPasswordCallback* callback) const;
    const std::shared_ptr<const IdentitySnapshot>& SharedSnapshot() const { return snapshot_; }
    size_t Index() const { return index_; }

   private:
    const Logger* logger_;
    std::shared_ptr<const IdentitySnapshot> snapshot_;
    size_t index_;
    uint32_t providerType_;
  };

  // Paths may be empty (a list that is not configured).
  CVProvider(const Logger* logger, std::string personalPath, std::string trustPath, std::string listPath0,
             std::string listPath1, std::string listPath2, uint8_t storeFlags);
  ~CVProvider() override = default;
  CVProvider(const CVProvider&) = delete;
  CVProvider& operator=(const CVProvider&) = delete;

  // X509Provider
  uint32_t getType() const override { return PKI_PROVIDER_OWN; }
  const char* getName() const override { return PkiProviderTypeName(getType()); }
  CertRef* findTrustAnchor(const char* subject, CertRef* prev) override;
  CertRef* findIntermediate(const char*, CertRef*) override { return nullptr; }
  CrlRef* findCrl(const char*, CrlRef*) override { return nullptr; }
  IdentityRef* nextIdentity(IdentityRef* prev) override;
  CertRef* nextTrustAnchor(CertRef* prev) override;
  CertRef* nextIntermediate(CertRef*) override { return nullptr; }
  CrlRef* nextCrl(CrlRef*) override { return nullptr; }
  uint32_t getSystemCertChains(const unsigned char*, uint32_t, NVX::Cert***) override { return 0; }
  uint32_t getCertChains(IdentityRef*, NVX::Cert***) override { return 0; }

  // MutableX509Provider
  void addIdentity(const unsigned char* key, uint32_t keyLength, const unsigned char* cert, uint32_t certLength,
                   const char* password) override;
  void addCert(uint32_t selector, const unsigned char* der, uint32_t length) override;
  void addTrustAnchor(const unsigned char* der, uint32_t length, bool memoryOnly) override;
  void removeIdentity(IdentityRef* identity) override;
  void removeCert(uint32_t selector, CertRef* cert) override;
  void removeTrustAnchor(CertRef* cert) override;
  void removeAllTrustAnchors() override;
  uint32_t changeIdentityPassword(IdentityRef* identity, const char* oldPassword,
                                  const char* newPassword) override;
  CertRef* nextCert(uint32_t selector, CertRef* prev) override;
  uint32_t getStoreFilesPresent() override;
  uint32_t getStoreFlags() const override { return storeFlags_; }

  // Moves the store to new files: each is read under its lock and written
  // back (creating it when missing), then adopted. 34 when either path is
  // null or empty, else 1; store errors are thrown.
  uint32_t setStoreFiles(const char* personalPath, const char* trustPath);

  std::string PersonalPath() const;
  std::string TrustPath() const;
  // The certificate added with addTrustAnchor(..., memoryOnly = true), whose
  // trust lives beside the trust file; empty when there is none.
  NVX::Bytes MemoryOnlyAnchor() const;
  bool IsReadOnly() const { return readOnly_ != 0; }

  // The decrypted key of an identity: the key held in the clear, else the
  // shroud opened with no password, with "", then with up to three passwords
  // from the callback (kind 1, 128-byte buffer). Null when none opened it or
  // the host gave no answer. Raises 22 without any key, 20 when a password is
  // needed and there is no callback.
  // `withoutPassword` (may be null) tells whether the key opened without a
  // password from the host.
  static EVP_PKEYPtr GetPrivateKey(const IdentityRecord& record, IPKIPasswordCallback* callback,
                                   bool* withoutPassword = nullptr);
  // The same for a reference of this kind of store, through the key its
  // snapshot keeps (IdentitySnapshot::KeptKey); null for another
  // provider's reference.
  EVP_PKEYPtr getPrivateKey(IdentityRef* identity, IPKIPasswordCallback* callback) const;

  // The first identity whose certificate's key hash (SHA-1 over its
  // subjectPublicKey) is `hash`: a new reference the caller owns, or null.
  IdentityRef* FindIdentityByKeyHash(const unsigned char* hash, size_t length);

  // Checks that the identity's certificate may sign with `hashId`. Raises 13
  // when its public key cannot be read; in FIPS mode raises 11 for MD5 and
  // SHA-1 ids and for RSA or DSA key sizes that are not approved. Each
  // refusal is logged.
  static void ValidateParams(const Logger* logger, X509* certificate, uint32_t hashId, bool fipsMode);
  // The same in the facade's current FIPS mode (used by every provider
  // before it signs).
  static void ValidateParams(const Logger* logger, X509* certificate, uint32_t hashId);

 protected:
  // Copies paths and flags of `source` (may be null) for an AltProvider.
  CVProvider(const Logger* logger, const CVProvider* source);

  // The trust list: the trust file on a writable store, the in-memory list
  // on a read-only one.
  std::vector<X509Ptr> ReadTrustList() const;
  // The personal store's identities: the kept snapshot while the file is
  // unchanged, else a fresh read. Null when no personal store is set.
  std::shared_ptr<const IdentitySnapshot> ReadIdentities();
  // WriteStoreFile; when `path` is the personal store, the kept snapshot
  // (and the keys it keeps) is dropped before and after the write.
  void WriteStore(const std::string& path, StoreContents& contents);
  void RequireWritable() const;
  std::string ListPath(uint32_t selector) const;

  const Logger* logger_;
  uint32_t readOnly_ = 0;
  // Guards the members below against concurrent callers of one provider.
  mutable std::mutex mutex_;
  std::shared_ptr<std::vector<X509Ptr>> memoryTrust_;
  std::string trustPath_;
  std::string listPaths_[3];
  uint8_t storeFlags_ = 0;
  std::string personalPath_;
  NVX::Bytes extraCert_;
  bool pathsSet_ = false;
  StoreMemo<IdentitySnapshot> identityMemo_;
};

// The alternate trust store: a read-only CVProvider whose trust anchors live
// in memory, filled by the host through the AddToStore functions.
class AltProvider : public CVProvider {
 public:
  // Copies the paths and store flags of `source` (may be null); starts with
  // an empty trust list and add flags 0.
  AltProvider(const Logger* logger, const CVProvider* source);

  uint32_t getType() const override { return PKI_PROVIDER_ALTERNATE; }
  const char* getName() const override { return PkiProviderTypeName(getType()); }

  // The flag word of the last AddToStore call.
  uint32_t GetAddFlags() const;
  void SetAddFlags(uint32_t flags);
  // Empties the in-memory trust list.
  void ClearTrustAnchors();

 private:
  uint32_t addFlags_ = 0;
};

}  // namespace pki::stores

#endif
