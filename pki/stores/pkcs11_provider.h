// CPKCS11Provider: one slot of a PKCS#11 module as a certificate store. The
// token's certificates become identities (with a private key on the token),
// trust anchors (CA certificates marked CKA_TRUSTED) and intermediates (any
// other CA certificate); identities sign and decrypt on the token after a PIN
// login. Card insertion and removal reach the provider on its reader's event
// thread (onSlotEvent).
//
// The session and everything read from the token are guarded by one lock,
// so that a card removal handled on the event thread never closes the
// session under a signature running on a host thread.
#ifndef PKI_STORES_PKCS11_PROVIDER_H
#define PKI_STORES_PKCS11_PROVIDER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pki/base/logger.h"
#include "pki/providers.h"
#include "pki/stores/pkcs11_reader.h"
#include "pki/stores/slot_event_listener.h"

namespace pki::stores {

// What a provider learns from the store manager at creation.
struct Pkcs11Settings {
  PkiSlotEventCallback callback = nullptr;
  uint64_t context = 0;
  uint32_t connectOnInsert = 0;
  uint32_t disconnectOnRemove = 0;
  uint32_t disconnectDelay = 0;  // seconds
};

// One certificate object of the token.
struct TokenObject {
  std::vector<unsigned char> value;  // DER
  std::vector<unsigned char> id;     // CKA_ID
  CK_ULONG trusted = 0;              // CKA_TRUSTED
  CK_OBJECT_HANDLE handle = 0;
  // The value parsed once: signing checks the key of it every time.
  NVX::Cert cert;
};
using TokenObjects = std::vector<std::shared_ptr<const TokenObject>>;

class CPKCS11Provider final : public PKCS11X509Provider,
                              public IPKIDlgCancel,
                              public SlotEventListener,
                              public std::enable_shared_from_this<CPKCS11Provider> {
 public:
  static constexpr uint32_t kPinBufferSize = 512;
  static constexpr uint32_t kPasswordKindPin = 2;

  class CPKCS11CertRef : public CertRef {
   public:
    explicit CPKCS11CertRef(std::shared_ptr<const TokenObject> object, size_t index)
        : object_(std::move(object)), index_(index) {}
    NVX::Cert getCert() const override;
    uint32_t getProviderType() const override { return PKI_PROVIDER_PKCS11; }
    size_t Index() const { return index_; }

   private:
    std::shared_ptr<const TokenObject> object_;
    size_t index_;
  };

  class CPKCS11IdentityRef : public PKCS11IdentityRef {
   public:
    CPKCS11IdentityRef(std::weak_ptr<CPKCS11Provider> provider, std::shared_ptr<const TokenObject> object,
                       size_t index, uint32_t slotId, const Logger* logger)
        : provider_(std::move(provider)), object_(std::move(object)), index_(index), slotId_(slotId),
          logger_(logger) {}
    NVX::Cert getCert() const override;
    NVX::Bytes signData(const unsigned char* data, uint32_t length, uint32_t hashId, uint32_t padding,
                        IPKIPasswordCallback* callback) override;
    uint32_t getProviderType() const override { return PKI_PROVIDER_PKCS11; }
    uint32_t getSlotId() const override { return slotId_; }
    NVX::Bytes decryptData(const unsigned char* data, uint32_t length, uint32_t algorithmId,
                           IPKIPasswordCallback* callback) override;
    size_t Index() const { return index_; }

   private:
    std::weak_ptr<CPKCS11Provider> provider_;
    std::shared_ptr<const TokenObject> object_;
    size_t index_;
    uint32_t slotId_;
    const Logger* logger_;
  };

  // Creates the provider for `slotId` of `reader` and registers it for the
  // reader's slot events.
  static std::shared_ptr<CPKCS11Provider> Create(std::shared_ptr<CPKCS11Reader> reader, uint32_t slotId,
                                                 uint32_t entryValue, const Pkcs11Settings& settings,
                                                 const Logger* logger);
  // Only Create makes providers: registration needs the shared owner.
  class Key {
    friend class CPKCS11Provider;
    Key() = default;
  };
  CPKCS11Provider(Key, std::shared_ptr<CPKCS11Reader> reader, uint32_t slotId, uint32_t entryValue,
                  const Pkcs11Settings& settings, const Logger* logger);
  ~CPKCS11Provider() override;

  // X509Provider
  uint32_t getType() const override { return PKI_PROVIDER_PKCS11; }
  const char* getName() const override { return PkiProviderTypeName(PKI_PROVIDER_PKCS11); }
  CertRef* findTrustAnchor(const char* subject, CertRef* prev) override;
  CertRef* findIntermediate(const char* subject, CertRef* prev) override;
  CrlRef* findCrl(const char*, CrlRef*) override { return nullptr; }
  IdentityRef* nextIdentity(IdentityRef* prev) override;
  CertRef* nextTrustAnchor(CertRef* prev) override;
  CertRef* nextIntermediate(CertRef* prev) override;
  CrlRef* nextCrl(CrlRef*) override { return nullptr; }
  uint32_t getSystemCertChains(const unsigned char*, uint32_t, NVX::Cert***) override { return 0; }
  uint32_t getCertChains(IdentityRef*, NVX::Cert***) override { return 0; }

  // PKCS11X509Provider
  void onSlotEvent(uint32_t slotId) override;
  bool matchesReaderSlot(const char* readerName, uint32_t slotId) const override;
  bool isReaderLoaded() const override;
  bool isTokenPresent() const override;
  uint32_t getSlotId() const override { return slotId_; }
  uint32_t getReaderInfo(void* info) override;

  // SlotEventListener: the reader's event thread reaches onSlotEvent here.
  uint32_t ListenedSlot() const override { return slotId_; }
  void OnSlotEvent(uint32_t slotId) override { onSlotEvent(slotId); }

  // IPKIDlgCancel
  void CancelDialog() override;

  uint32_t EntryValue() const { return entryValue_; }
  const std::shared_ptr<CPKCS11Reader>& Reader() const { return reader_; }
  // The mechanism types in their current order (tests and pkitool).
  std::vector<CK_MECHANISM_TYPE> MechanismOrder() const;
  // The token information last read; false without a session.
  bool TokenInfo(CK_TOKEN_INFO* info) const;
  bool HasSession() const;
  // Why the configured slot gives nothing, in words: its module is not
  // loaded, the module has no such slot, or no token is in it. Empty while
  // a session is open or when none of these holds.
  std::string Unavailable() const;

 private:
  struct Mechanism {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
  };
  enum class List { kIdentities, kAnchors, kIntermediates };

  // All of these run with mutex_ held.
  CK_RV OpenSession();
  void CloseSession();
  // A module without slot events never says that the card went: each walk
  // starts by asking the slot, and a card that is gone takes the lists read
  // from it (its anchors above all) along with its session.
  void ForgetRemovedToken();
  CK_RV BuildLists();
  CK_RV Login(IPKIPasswordCallback* callback);
  CK_RV BlockingLogin(IPKIPasswordCallback* callback);
  CK_RV FindPrivateKey(const TokenObject& object, uint32_t hashId, CK_OBJECT_HANDLE* key, CK_KEY_TYPE* type);
  NVX::Bytes Sign(const TokenObject& object, const unsigned char* data, uint32_t length, uint32_t hashId,
                  uint32_t padding, IPKIPasswordCallback* callback);
  NVX::Bytes Decrypt(const TokenObject& object, const unsigned char* data, uint32_t length,
                     uint32_t algorithmId, IPKIPasswordCallback* callback);
  CK_RV SignWith(CK_OBJECT_HANDLE key, CK_KEY_TYPE keyType, CK_MECHANISM_TYPE mechanism,
                 const unsigned char* data, uint32_t length, uint32_t hashId, uint32_t padding,
                 std::vector<unsigned char>* signature);
  void ReadSlotInfo();

  TokenObjects ListOf(List which);
  CertRef* NextCert(List which, CertRef* prev);
  CertRef* FindCert(List which, const char* subject, CertRef* prev);
  uint32_t SecondsSinceLoginStart() const;

  const Logger* logger_;
  // The login that may block in a token dialog, for CancelDialog.
  std::atomic<std::thread::id> loginThread_{};
  std::atomic<int64_t> loginStartMs_{0};
  std::atomic<bool> loginCancelled_{false};

  mutable std::recursive_mutex mutex_;  // guards everything below
  std::vector<Mechanism> mechanisms_;
  CK_FUNCTION_LIST* functions_;
  CK_SESSION_HANDLE session_ = 0;
  bool sessionOpen_ = false;
  bool loggedIn_ = false;
  CK_TOKEN_INFO tokenInfo_{};
  CK_SLOT_INFO slotInfo_{};
  std::atomic<bool> tokenPresent_{false};
  const uint32_t slotId_;
  const uint32_t entryValue_;
  std::shared_ptr<CPKCS11Reader> reader_;
  const Pkcs11Settings settings_;
  TokenObjects identities_, anchors_, intermediates_;
  // Private keys found in this session, by CKA_ID and the key type asked for.
  struct CachedKey {
    std::vector<unsigned char> id;
    CK_KEY_TYPE wanted;
    CK_OBJECT_HANDLE handle;
    CK_KEY_TYPE type;
  };
  std::vector<CachedKey> keyCache_;
  bool listsBuilt_ = false;
};

}  // namespace pki::stores

#endif
