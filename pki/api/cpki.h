// CPKI: the implementation of IPKI. One process-wide instance serves the
// exported PKI_ functions; hosts may create private ones with PKI_newPKI.
#ifndef PKI_API_CPKI_H
#define PKI_API_CPKI_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pki/base/logger.h"
#include "pki/ipki.h"
#include "pki/validation/path_manager.h"

namespace pki {

namespace stores {
class AltProvider;
}

// The store manager's slot callback: passes a token slot event on to every
// instance (the context is unused).
void RelaySlotEventToInstances(uint32_t slotId, uint32_t event, uint64_t context);

// The engine side of an instance: the validation engine, its logger and the
// state that sessions, validation and the stores share.
class QueryManager : public CPathManager, public Logger {
 public:
  QueryManager() : CPathManager(static_cast<const Logger*>(this), &RelaySlotEventToInstances) {}
  ~QueryManager() override = default;

 protected:
  uint32_t strict_ = 0;  // refuse v1/v2 certificates, MD5/MD2, system store
  uint32_t fips_ = 0;    // set by SetFIPSMode
};

class CPKI final : public IPKI, public QueryManager {
 public:
  explicit CPKI(void* module);
  ~CPKI() override;

  uint32_t CreateSession(const PkiSessionParams* params) override;
  void DeleteSession() override;
  uint32_t Verify(const unsigned char* der, uint32_t length, const PkiAsnBufferList* extra) override;
  uint32_t VerifySelfSigned(const unsigned char* der, uint32_t length) override;
  uint32_t HostnameCheck(const char* host, const unsigned char* der, uint32_t length) override;
  uint32_t PurposeCheck(uint32_t purpose, const unsigned char* der, uint32_t length) override;
  void CancelQueries() override;
  uint32_t GetUseSystemStore() override;
  NVX::Bytes SignData(const PkiSignRequest* request) override;
  void SetLogCallback(PkiLogCallback callback, uint64_t context) override;
  void SetSlotEventCallback(PkiSlotEventCallback callback, uint64_t context) override;
  PkiStoreManager* InitializeStoreManager(const char* folder, const char* configText, uint32_t unused) override;
  PkiStoreManager* InitializeUserStoreManager() override;
  void CleanupStoreManager() override;
  PkiStoreManager* GetStoreManager() override;
  uint32_t RefreshStoreManagerPkcs11(const char* configText) override;
  uint32_t RefreshStoreManager(const char* configText) override;
  void* GetCVProvider() override;
  void* GetMSProvider() override;
  void* GetPkcs11Provider(uint32_t index) override;
  uint32_t FindUserCertificate(const char* label, IUserCertificate** out) override;
  void DeleteUserCertificate(IUserCertificate* cert) override;
  uint32_t GetUserCertificateList(uint32_t storeFlags, IUserCertificateList** out) override;
  void DeleteUserCertificateList(IUserCertificateList* list) override;
  uint32_t ViewUserCertificate(void* window, uint32_t storeKind, const unsigned char* hash,
                               uint32_t hashLength) override;
  uint32_t ReadConfig(PkiConfig** config, const char* folder, uint32_t* line, uint32_t* column) override;
  uint32_t WriteConfig(const PkiConfig* config, const char* folder) override;
  void FreeConfig(PkiConfig* config) override;
  uint32_t AddCertsFromFile(const char* path, const char* password) override;
  uint32_t AddIdentitiesFromFile(const char* path, const char* password, char* label, int32_t size) override;
  uint32_t ConvertCertInfoToCertIdentity(const PkiCertInfo* info, char* buffer, int32_t size) override;
  uint32_t StoreMgr_SetStoreFiles(const char* personalPath, const char* trustPath) override;
  uint32_t UseTrustStore(uint32_t flags) override;
  uint32_t UsePersonalStore(uint32_t value) override;
  uint32_t UseCAStore(uint32_t value) override;
  uint32_t AddToStoreDER(const unsigned char* der, uint32_t length, uint32_t flags) override;
  uint32_t AddToStoreBase64(const char* const* texts, uint32_t count, uint32_t flags) override;
  uint32_t AddToStoreFromFile(const char* path, uint32_t flags) override;
  uint32_t GetFIPSGroupPolicy(uint32_t* out) override;
  uint32_t SetFIPSMode(uint32_t enable) override;
  uint32_t LimitTLSClientAuthAlgs() override;
  IIdentityStringParser* GetIdentityStringParser() override;
  void FreeIdentityStringParser(IIdentityStringParser* parser) override;
  uint32_t ReadConfigString(PkiConfig** config, const char* text, uint32_t* line, uint32_t* column) override;
  uint32_t WriteConfigString(const PkiConfig* config, char** text) override;
  void FreeBuffer(void* buffer) override;
  uint32_t SetVerifyPurpose(uint32_t purpose) override;
  uint32_t GetLastOutcome(PkiOutcome** outcome) override;
  void FreeOutcome(PkiOutcome* outcome) override;

  // Delivers a slot event to this instance's callback, narrating it.
  void RelaySlotEvent(uint32_t slotId, uint32_t event);

  // The trust-source flags that validation uses (UseTrustStore).
  uint32_t TrustSourceFlags() const { return trustSourceFlags_; }
  const Logger& GetLogger() const { return *this; }

 // Cancels this instance's queries and waits until no validation of this
  // instance is in progress, at most `limit`. True when none is.
  bool StopValidations(std::chrono::milliseconds limit);

 private:
  // Counts a validation from its start to its return (StopValidations).
  class ValidationInFlight {
   public:
    explicit ValidationInFlight(CPKI& owner);
    ~ValidationInFlight();
    ValidationInFlight(const ValidationInFlight&) = delete;
    ValidationInFlight& operator=(const ValidationInFlight&) = delete;

   private:
    CPKI& owner_;
  };

  // CreateSession on an open session: refreshes the store manager when the
  // configuration text changed and moves the store files.
  uint32_t ReenterSession(const PkiSessionParams* params);
  // The alternate store that the AddToStore operations fill: the pending one,
  // obtained first when there is none. 1 and the store; 0 with a session open
  // and no store manager; 34 when no alternate store can be had.
  uint32_t PendingAltStore(stores::AltProvider** store);

  uint32_t tlsClientAuthLimit_ = 0;
  uint32_t sessionOpen_ = 0;
  // The alternate store filled before (or during) a session. Shared with the
  // store manager once a session hands it over: it stays valid for this
  // instance after the store manager is gone, and for the store manager
  // after this instance is gone.
  std::shared_ptr<stores::AltProvider> pendingAltStore_;
  // Read by the PKCS#11 event thread through the relay.
  std::mutex slotCallbackMutex_;
  PkiSlotEventCallback slotCallback_ = nullptr;
  uint64_t slotContext_ = 0;
  // The configuration text of the last CreateSession on an open session;
  // none until the first such call.
  std::optional<std::string> savedConfigText_;
  std::mutex flightMutex_;
  std::condition_variable flightEnded_;
  int validationsInFlight_ = 0;
};

// Calls every living instance's slot-event callback, in creation order.
void OnSlotEventRelay(uint32_t slotId, uint32_t event);

// The process-wide instance, or null before load and after unload.
CPKI* ProcessInstance();

// Unload: waits up to `timeoutMs` for the "NVX_PKI_MUTEX" lock, cancels the
// process-wide instance's validations and waits for them to return (within
// the same bound), and destroys the instance only when both succeeded. True
// when destroyed.
bool ReleaseProcessInstance(int timeoutMs);

// The path of the lock file behind "NVX_PKI_MUTEX".
std::string ProcessMutexPath();

}  // namespace pki

#endif
