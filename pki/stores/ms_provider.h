// MSProvider: the system store. Trust anchors come from "ROOT" (the
// operating system's trust store as OpenSSL locates it, plus the ROOT/
// folder of the system-store root), intermediates and CRLs from "CA" (the
// CA/ folder) and identities from "MY" (the MY/ folder: PKCS#12 files
// without password, PEM files holding a certificate and its key).
//
// The system-store root is $NVX_SYSTEM_STORE, by default
// $XDG_DATA_HOME/nvx-pki/system (~/.local/share/nvx-pki/system). The OS
// trust store is the bundle file named by SSL_CERT_FILE (else OpenSSL's
// default file) and the hashed folders named by SSL_CERT_DIR (else
// OpenSSL's default folder), read at every walk.
//
// Roots keep the trust settings of "TRUSTED CERTIFICATE" blocks; when the
// same root stands in several places, the one handed out rejects every
// purpose that any of its copies rejects (or leaves out of the purposes it
// is trusted for), so OpenSSL refuses it for those purposes.
//
// What the files hold is parsed once and kept while they are provably
// unchanged (system_sources.h). Walks hand out references into immutable
// snapshots, so a reference stays usable after the provider moved on.
#ifndef PKI_STORES_MS_PROVIDER_H
#define PKI_STORES_MS_PROVIDER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pki/base/logger.h"
#include "pki/crypto/owned.h"
#include "pki/providers.h"
#include "pki/stores/system_sources.h"

namespace pki::stores {

// One store's contents at one moment.
struct SystemSnapshot {
  enum class Store { kRoot, kCa, kMy };
  Store store;
  std::vector<X509Ptr> certs;  // kMy: the certificates that may be identities
  std::vector<std::shared_ptr<const ParsedFile>> files;  // kCa: for its CRLs; kMy: for keys
  std::vector<size_t> fileOf;  // kMy: index into `files` of each certificate
  // Each certificate's notBefore and notAfter in seconds since the epoch
  // (an unreadable time makes the certificate never valid).
  std::vector<std::pair<int64_t, int64_t>> validity;
};

class MSProvider : public X509Provider {
 public:
  class MsCertRef : public CertRef {
   public:
    MsCertRef(std::shared_ptr<const SystemSnapshot> snapshot, size_t index)
        : snapshot_(std::move(snapshot)), index_(index) {}
    NVX::Cert getCert() const override { return NVX::Cert(snapshot_->certs[index_].get()); }
    uint32_t getProviderType() const override { return PKI_PROVIDER_SYSTEM; }
    const std::shared_ptr<const SystemSnapshot>& Snapshot() const { return snapshot_; }
    size_t Index() const { return index_; }

   private:
    std::shared_ptr<const SystemSnapshot> snapshot_;
    size_t index_;
  };

  class MsCrlRef : public CrlRef {
   public:
    // `file` and `item` locate the CRL in the snapshot's files.
    MsCrlRef(std::shared_ptr<const SystemSnapshot> snapshot, size_t file, size_t item)
        : snapshot_(std::move(snapshot)), file_(file), item_(item) {}
    NVX::Crl getCrl() const override { return NVX::Crl(snapshot_->files[file_]->crls[item_].crl.get()); }
    const std::shared_ptr<const SystemSnapshot>& Snapshot() const { return snapshot_; }
    size_t File() const { return file_; }
    size_t Item() const { return item_; }

   private:
    std::shared_ptr<const SystemSnapshot> snapshot_;
    size_t file_, item_;
  };

  class MsIdentityRef : public IdentityRef {
   public:
    MsIdentityRef(const Logger* logger, std::shared_ptr<const SystemSnapshot> snapshot, size_t index)
        : logger_(logger), snapshot_(std::move(snapshot)), index_(index) {}
    NVX::Cert getCert() const override { return NVX::Cert(Certificate()); }
    // The key is looked up beside the certificate; the password callback is
    // not used (the folder holds keys without password).
    NVX::Bytes signData(const unsigned char* data, uint32_t length, uint32_t hashId, uint32_t padding,
                        IPKIPasswordCallback* callback) override;
    uint32_t getProviderType() const override { return PKI_PROVIDER_SYSTEM; }
    X509* Certificate() const { return snapshot_->certs[index_].get(); }
    const std::shared_ptr<const SystemSnapshot>& Snapshot() const { return snapshot_; }
    size_t Index() const { return index_; }
    // The private key that belongs to the certificate; null when none does.
    EVP_PKEYPtr FindKey() const;

   private:
    const Logger* logger_;
    std::shared_ptr<const SystemSnapshot> snapshot_;
    size_t index_;
  };

  // Store names as the store manager passes them ("MY", "CA", "ROOT"); a
  // null name leaves that store empty.
  MSProvider(const char* identityStore, const char* intermediateStore, const char* anchorStore,
             bool includeExpired, const Logger* logger);
  ~MSProvider() override;
  MSProvider(const MSProvider&) = delete;
  MSProvider& operator=(const MSProvider&) = delete;

  uint32_t getType() const override { return PKI_PROVIDER_SYSTEM; }
  const char* getName() const override { return PkiProviderTypeName(getType()); }
  CertRef* findTrustAnchor(const char* subject, CertRef* prev) override;
  CertRef* findIntermediate(const char* subject, CertRef* prev) override;
  CrlRef* findCrl(const char* issuer, CrlRef* prev) override;
  IdentityRef* nextIdentity(IdentityRef* prev) override;
  CertRef* nextTrustAnchor(CertRef* prev) override;
  CertRef* nextIntermediate(CertRef* prev) override;
  CrlRef* nextCrl(CrlRef* prev) override;
  uint32_t getSystemCertChains(const unsigned char* der, uint32_t length, NVX::Cert*** chain) override;
  uint32_t getCertChains(IdentityRef* identity, NVX::Cert*** chain) override;

  // The trust anchors that nextTrustAnchor would hand out, appended to
  // `out` as shared references to the parsed objects: while the files are
  // unchanged the same objects come back. Returns how many were added.
  int ShareTrustAnchors(std::vector<X509Ptr>& out);

  // The system-store root and the OS trust store's locations, as the next
  // walk uses them.
  static std::string SystemStoreRoot();
  static std::vector<std::string> TrustBundleFiles();
  static std::vector<std::string> TrustHashedFolders();

  // How many certificates had their private key probed (each one once).
  uint64_t KeyProbes() const;
  // How many times any source was read again.
  uint64_t SourceReads() const;

 private:
  using Store = SystemSnapshot::Store;
  struct Sources {
    std::vector<std::unique_ptr<SystemSource>> list;
    std::shared_ptr<const SystemSnapshot> snapshot;
  };

  // The current snapshot of a store, rebuilt when any of its sources changed.
  std::shared_ptr<const SystemSnapshot> Current(Store store);
  std::vector<std::pair<std::string, SourceKind>> WantedSources(Store store) const;
  std::shared_ptr<const SystemSnapshot> Build(Store store, const Sources& sources) const;
  // Within its validity period at `now` (always, with includeExpired).
  bool IsValidNow(const SystemSnapshot& snapshot, size_t index, int64_t now) const;
  bool HasKey(const MsIdentityRef& candidate);
  // Walks continue in prev's snapshot when prev is a reference of the same
  // store, else start at the current snapshot.
  CertRef* FindBySubject(Store store, const char* subject, CertRef* prev);
  CertRef* NextCert(Store store, CertRef* prev);
  // The next certificate of such a walk for which `matches` holds.
  CertRef* NextMatching(Store store, CertRef* prev,
                        const std::function<bool(const SystemSnapshot&, size_t)>& matches);
  uint32_t CollectChain(X509* cert, NVX::Cert*** chain, const char* operation);

  const Logger* logger_;
  bool includeExpired_;
  bool hasStore_[3];
  mutable std::mutex mutex_;  // guards the members below
  WatchHub hub_;              // the watches of every source; outlives them
  Sources sources_[3];
  struct KeyCacheEntry {
    std::string subject, issuer, serial;
    bool hasKey;
  };
  std::vector<KeyCacheEntry> keyCache_;
  uint64_t keyProbes_ = 0;
};

}  // namespace pki::stores

#endif
