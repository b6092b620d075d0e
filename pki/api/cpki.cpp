#include "pki/api/cpki.h"

#include <sys/stat.h>

#include <cstdlib>

#include "pki/api/instances.h"
#include "pki/config/config_api.h"
#include "pki/crypto/facade.h"
#include "pki/installer/nvxmsi.h"
#include "pki/platform/paths.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "pki/stores/user_certificate.h"

namespace pki {

CPKI::CPKI(void* module) : IPKI(module) { RegisterInstance(this); }

CPKI::~CPKI() {
  UnregisterInstance(this);
  CancelQueries();
  sessionOpen_ = 0;
  Reset();
}

// --- sessions and checks ----------------------------------------------------

uint32_t CPKI::CreateSession(const PkiSessionParams* params) {
  (void)params;
  return 0;
}

void CPKI::DeleteSession() {
  CancelQueries();
  sessionOpen_ = 0;
  Reset();
}

// Verify, VerifySelfSigned, HostnameCheck and PurposeCheck: acceptance.cpp.
void CPKI::CancelQueries() { Cancel(); }
uint32_t CPKI::GetUseSystemStore() { return UseSystemTrusts() ? 1 : 0; }
NVX::Bytes CPKI::SignData(const PkiSignRequest*) { return NVX::Bytes(); }

// --- callbacks --------------------------------------------------------------

void CPKI::SetLogCallback(PkiLogCallback callback, uint64_t context) { SetCallback(callback, context); }

void CPKI::SetSlotEventCallback(PkiSlotEventCallback callback, uint64_t context) {
  std::lock_guard<std::mutex> lock(slotCallbackMutex_);
  slotCallback_ = callback;
  slotContext_ = context;
}

void CPKI::RelaySlotEvent(uint32_t slotId, uint32_t event) {
  PkiSlotEventCallback callback;
  uint64_t context;
  {
    std::lock_guard<std::mutex> lock(slotCallbackMutex_);
    callback = slotCallback_;
    context = slotContext_;
  }
  if (callback == nullptr) {
    Log("PKI API OnSlotEvent callback NOT called. No callback defined.");
    return;
  }
  Log("Calling PKI API OnSlotEvent callback (%lu, %u)...", static_cast<unsigned long>(slotId), event);
  callback(slotId, event, context);
  Log("PKI API OnSlotEvent callback complete (%lu, %u).", static_cast<unsigned long>(slotId), event);
}

void OnSlotEventRelay(uint32_t slotId, uint32_t event) {
  ForEachInstance([&](CPKI& instance) { instance.RelaySlotEvent(slotId, event); });
}

// --- store manager and user certificates --------------------------------------

PkiStoreManager* CPKI::InitializeStoreManager(const char* folder, const char* configText, uint32_t) {
  std::string settings = folder != nullptr ? folder : "";
  if (settings.empty()) {
    // Without a folder the stores live in the temporary folder's "Security/".
    const std::string temp = platform::TempFolder();
    if (temp.size() + 12 < 259) {
      settings = temp + "Security/";
      mkdir(settings.c_str(), 0700);
    }
  }
  PrepareFolders(settings.c_str(), configText);
  return pki::GetStoreManager();
}

PkiStoreManager* CPKI::InitializeUserStoreManager() {
  const std::string user = installer::InstallerHelper().GetUserDirectory();
  return InitializeStoreManager((user + ".pki").c_str(), nullptr, 0);
}

void CPKI::CleanupStoreManager() {
  if (!Initialised()) ReleaseStoreManager();
}

PkiStoreManager* CPKI::GetStoreManager() { return pki::GetStoreManager(); }

// Without a store manager there is nothing to refresh.
uint32_t CPKI::RefreshStoreManagerPkcs11(const char* configText) {
  StoreManager* manager = pki::GetStoreManager();
  return manager != nullptr ? manager->RefreshPkcs11(configText) : uint32_t{PKI_STATUS_NO_STORE_MANAGER};
}
uint32_t CPKI::RefreshStoreManager(const char* configText) { return RefreshStoreManagerPkcs11(configText); }

void* CPKI::GetCVProvider() {
  StoreManager* manager = pki::GetStoreManager();
  return manager != nullptr ? manager->GetCVProvider() : nullptr;
}
void* CPKI::GetMSProvider() {
  StoreManager* manager = pki::GetStoreManager();
  return manager != nullptr ? manager->GetMSProvider() : nullptr;
}
void* CPKI::GetPkcs11Provider(uint32_t index) {
  StoreManager* manager = pki::GetStoreManager();
  return manager != nullptr ? manager->GetPkcs11Provider(index) : nullptr;
}

uint32_t CPKI::FindUserCertificate(const char* label, IUserCertificate** out) {
  if (out != nullptr) *out = nullptr;
  std::unique_ptr<CUserCertificate> found;
  const uint32_t status = pki::FindUserCertificate(label, &found);
  if (out != nullptr) *out = found.release();
  return status;
}

// User certificates and lists are independent copies: they are released
// whether or not a store manager still exists.
void CPKI::DeleteUserCertificate(IUserCertificate* cert) { std::unique_ptr<IUserCertificate> owned(cert); }

uint32_t CPKI::GetUserCertificateList(uint32_t storeFlags, IUserCertificateList** out) {
  if (out != nullptr) *out = nullptr;
  std::unique_ptr<CUserCertificateList> list;
  const uint32_t status = pki::GetUserCertificateList(storeFlags, &list);
  if (out != nullptr) *out = list.release();
  return status;
}

void CPKI::DeleteUserCertificateList(IUserCertificateList* list) { std::unique_ptr<IUserCertificateList> owned(list); }

uint32_t CPKI::ViewUserCertificate(void*, uint32_t, const unsigned char*, uint32_t) { return 0; }
uint32_t CPKI::AddCertsFromFile(const char*, const char*) { return 0; }
uint32_t CPKI::AddIdentitiesFromFile(const char*, const char*, char*, int32_t) { return 0; }

uint32_t CPKI::ConvertCertInfoToCertIdentity(const PkiCertInfo* info, char* buffer, int32_t size) {
  return pki::ConvertCertInfoToLabel(info, buffer, size);
}

uint32_t CPKI::StoreMgr_SetStoreFiles(const char* personalPath, const char* trustPath) {
  if (personalPath == nullptr || *personalPath == '\0' || trustPath == nullptr || *trustPath == '\0') {
    return PKI_STATUS_INVALID_ARGUMENT;
  }
  StoreManager* manager = pki::GetStoreManager();
  if (manager == nullptr || manager->OwnStore() == nullptr) return PKI_STATUS_STORE_UNAVAILABLE;
  try {
    return manager->OwnStore()->setStoreFiles(personalPath, trustPath);
  } catch (const ProviderException& error) {
    return error.code();
  }
}

uint32_t CPKI::UseTrustStore(uint32_t flags) {
  // The trust sources are a process-wide choice: whichever instance is
  // asked, the process-wide instance's flags change.
  CPKI* target = ProcessInstance();
  if (target == nullptr) target = this;
  target->trustSourceFlags_ = flags;
  return 1;
}

// Kept for callers of the interface; they have no effect.
uint32_t CPKI::UsePersonalStore(uint32_t) { return 1; }
uint32_t CPKI::UseCAStore(uint32_t) { return 1; }

uint32_t CPKI::AddToStoreDER(const unsigned char*, uint32_t, uint32_t) { return 0; }
uint32_t CPKI::AddToStoreBase64(const char* const*, uint32_t, uint32_t) { return 0; }
uint32_t CPKI::AddToStoreFromFile(const char*, uint32_t) { return 0; }

// --- configuration ----------------------------------------------------------

uint32_t CPKI::ReadConfig(PkiConfig** config, const char* folder, uint32_t* line, uint32_t* column) {
  return config::ReadConfig(config, folder, line, column);
}
uint32_t CPKI::WriteConfig(const PkiConfig* config, const char* folder) {
  return config::WriteConfig(config, folder);
}
void CPKI::FreeConfig(PkiConfig* config) { config::FreeConfig(config); }
uint32_t CPKI::ReadConfigString(PkiConfig** config, const char* text, uint32_t* line, uint32_t* column) {
  return config::ReadConfigString(config, text, line, column);
}
// The text is malloc'd, so FreeBuffer (free) releases it as well as
// PKI_FreeConfigString does.
uint32_t CPKI::WriteConfigString(const PkiConfig* config, char** text) {
  return config::WriteConfigString(config, text);
}
void CPKI::FreeBuffer(void* buffer) { std::free(buffer); }

// --- FIPS -------------------------------------------------------------------

uint32_t CPKI::GetFIPSGroupPolicy(uint32_t* out) {
  if (out == nullptr) return 34;
  *out = Crypto()->GetFIPSGroupPolicy();
  return 1;
}

uint32_t CPKI::SetFIPSMode(uint32_t enable) {
  if (enable != 0) Log("FIPS mode is not supported on ARM64.");
  fips_ = enable;
  if (Crypto()->SetFIPSMode(enable) == 0) Log("Crypto module FIPS state could not be set.");
  return 1;
}

uint32_t CPKI::LimitTLSClientAuthAlgs() { return tlsClientAuthLimit_; }

// --- identity strings -------------------------------------------------------

IIdentityStringParser* CPKI::GetIdentityStringParser() { return nullptr; }
void CPKI::FreeIdentityStringParser(IIdentityStringParser*) {}

}  // namespace pki
