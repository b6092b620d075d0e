// StoreManager: the process-wide, reference-counted owner of every provider,
// and the user-certificate functions built on top of the providers.
#ifndef PKI_STORES_STORE_MANAGER_H
#define PKI_STORES_STORE_MANAGER_H

#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pki/base/logger.h"
#include "pki/stores/caller_log.h"
#include "pki/pki.h"
#include "pki/user_certificates.h"

namespace pki {

namespace stores {
class CVProvider;
class AltProvider;
class CPKCS11Provider;
class MSProvider;
}  // namespace stores
using stores::AltProvider;
using stores::CVProvider;
using stores::MSProvider;
class CUserCertificate;
class CUserCertificateList;

// What the store manager is created from.
struct StoreSettings {
  PkiSlotEventCallback slotCallback = nullptr;
  uint64_t slotContext = 0;
  std::string settingsFolder;
  std::string trustStorePath;     // empty: settings folder + "/trust_store.p12"
  std::string personalStorePath;  // empty: settings folder + "/identity_store.p12"
  std::string listPath0, listPath2, listPath1;  // the further certificate lists
  uint8_t storeFlags = 0;
  std::string configText;         // empty: read "pki_config" in the settings folder
};

// The store manager outlives the library objects that share it, so it logs
// through StoreLogger() (the calling object's logger), never through one
// instance's own.
class StoreManager final : public PkiStoreManager {
 public:
  StoreManager(const StoreSettings& settings, const Logger* logger);
  ~StoreManager() override;

  uint32_t RefreshPkcs11(const char* configText) override;
  uint32_t GetPkcs11ProviderCount() const override;
  MutableX509Provider* GetCVProvider() override;
  X509Provider* GetMSProvider() override;
  PKCS11X509Provider* GetPkcs11Provider(uint32_t index) override;
  MutableX509Provider* GetAltProvider() override;
  PKCS11X509Provider* FindPkcs11Provider(const char* readerName, uint32_t slotId) override;
  // The new provider is not in the list; the store manager keeps it alive
  // until it is destroyed.
  PKCS11X509Provider* CreatePkcs11Provider(const char* modulePath, uint32_t slotId, uint32_t entryValue) override;
  CPKCS11Reader* FindReader(const char* modulePath) override;
  // The reader stays loaded while a provider of the store manager uses it.
  CPKCS11Reader* GetOrLoadReader(const char* modulePath) override;

  // The PKCS#11 providers in index order, shared so that they stay alive
  // while the caller uses them even if another thread refreshes the list.
  std::vector<std::shared_ptr<stores::CPKCS11Provider>> Pkcs11Providers() const;
  // The loaded module of that name or path, or a newly loaded one.
  std::shared_ptr<CPKCS11Reader> LoadReader(const std::string& module);

  CVProvider* OwnStore() { return ownStore_.get(); }
  MSProvider* SystemStore() { return systemStore_.get(); }
  // The alternate store (or null), shared so that it stays alive while the
  // caller uses it even if another thread replaces it.
  std::shared_ptr<AltProvider> SharedAlternateStore() const;
  // Adopts an alternate store (the one AddToStore filled before a session);
  // null removes it. The library object that filled it shares it.
  void SetAlternateStore(std::shared_ptr<AltProvider> store);
  const StoreSettings& Settings() const { return settings_; }
  // The parsed configuration; null when none could be read.
  const PkiConfig* Config() const { return config_; }
  uint32_t AddRef() { return ++references_; }
  uint32_t Release() { return --references_; }

 private:
  uint32_t ReadConfiguration(const char* configText);
  // Creates the providers of the enabled configuration entries.
  void CreateConfiguredProviders(bool requireModuleFile);
  std::shared_ptr<stores::CPKCS11Provider> NewProvider(const std::string& module, uint32_t slotId,
                                                       uint32_t entryValue);

  StoreSettings settings_;
  const Logger* logger_;
  std::unique_ptr<CVProvider> ownStore_;
  std::unique_ptr<MSProvider> systemStore_;
  mutable std::mutex altMutex_;  // guards altStore_
  std::shared_ptr<AltProvider> altStore_;
  PkiConfig* config_ = nullptr;
  uint32_t references_ = 1;
  std::recursive_mutex loadMutex_;  // one module load at a time
  mutable std::mutex pkcs11Mutex_;  // guards the four lists below
  std::vector<std::shared_ptr<stores::CPKCS11Provider>> pkcs11Providers_;
  std::vector<std::shared_ptr<stores::CPKCS11Provider>> createdProviders_;
  std::vector<std::weak_ptr<CPKCS11Reader>> readers_;
  std::vector<std::shared_ptr<CPKCS11Reader>> heldReaders_;
};

using StoreManagerPtr = std::shared_ptr<StoreManager>;

// Process-wide store manager. Its reference count says how many library
// objects have initialised it; the object itself lives on while any caller
// still holds a StoreManagerPtr, so a cleanup on one thread never frees it
// under another thread's call.
//
// Raises the count of the existing store manager, or creates it. The lines
// the creation logs go to `caller` after the internal lock is released.
StoreManagerPtr InitializeStoreManager(const StoreSettings& settings, const Logger* caller);
// Lowers the count; at zero forgets the store manager (it is destroyed when
// the last holder lets go, outside the internal lock). Lines go to `caller`.
void CleanupStoreManager(const Logger* caller = nullptr);
StoreManagerPtr GetStoreManager();

// The store manager for the duration of one call made on behalf of
// `caller`: keeps it alive and routes the store objects' lines of this
// thread to `caller` while it exists.
class StoreManagerRef {
 public:
  explicit StoreManagerRef(const Logger* caller) : scope_(caller), manager_(GetStoreManager()) {}
  StoreManagerRef(const StoreManagerRef&) = delete;
  StoreManagerRef& operator=(const StoreManagerRef&) = delete;

  StoreManager* get() const { return manager_.get(); }
  StoreManager* operator->() const { return manager_.get(); }
  explicit operator bool() const { return manager_ != nullptr; }
  bool operator==(std::nullptr_t) const { return manager_ == nullptr; }

 private:
  CallerLogScope scope_;  // declared first: the reference is dropped inside the scope
  StoreManagerPtr manager_;
};

// 1 and a new list, or 25 without a store manager, or a provider's
// exception code. Flags: PKI_STORE_SYSTEM, PKI_STORE_OWN, PKI_STORE_PKCS11.
uint32_t GetUserCertificateList(uint32_t storeFlags, std::unique_ptr<CUserCertificateList>* out,
                                const Logger* caller = nullptr);
// 1 and the certificate (or none, for a PKCS#11 label without a token),
// 25 without a store manager, 34 for a malformed label, 35 when no identity
// of the named store has the label's key hash.
uint32_t FindUserCertificate(const char* label, std::unique_ptr<CUserCertificate>* out,
                             const Logger* caller = nullptr);
// 1 and the label of the identity with that issuer and serial number, cut
// to the buffer and always terminated; 0 and an empty buffer when none.
uint32_t ConvertCertInfoToLabel(const PkiCertInfo* info, char* buffer, int32_t size,
                                const Logger* caller = nullptr);

}  // namespace pki

#endif
