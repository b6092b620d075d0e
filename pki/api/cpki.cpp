#include "pki/api/cpki.h"

#include <cstdlib>

#include "pki/api/instances.h"
#include "pki/config/config_api.h"
#include "pki/crypto/facade.h"

namespace pki {

CPKI::CPKI(void* module) : IPKI(module) { RegisterInstance(this); }

CPKI::~CPKI() {
  UnregisterInstance(this);
  CancelQueries();
  sessionOpen_ = 0;
}

// --- sessions and checks ----------------------------------------------------

uint32_t CPKI::CreateSession(const PkiSessionParams* params) {
  (void)params;
  return 0;
}

void CPKI::DeleteSession() { sessionOpen_ = 0; }

uint32_t CPKI::Verify(const unsigned char*, uint32_t, const PkiAsnBufferList*) { return 0; }
uint32_t CPKI::VerifySelfSigned(const unsigned char*, uint32_t) { return 0; }
uint32_t CPKI::HostnameCheck(const char*, const unsigned char*, uint32_t) { return 0; }
uint32_t CPKI::PurposeCheck(uint32_t, const unsigned char*, uint32_t) { return 0; }
void CPKI::CancelQueries() {}
uint32_t CPKI::GetUseSystemStore() { return 0; }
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

PkiStoreManager* CPKI::InitializeStoreManager(const char*, const char*, uint32_t) { return nullptr; }
PkiStoreManager* CPKI::InitializeUserStoreManager() { return nullptr; }
void CPKI::CleanupStoreManager() {}
PkiStoreManager* CPKI::GetStoreManager() { return nullptr; }
uint32_t CPKI::RefreshStoreManagerPkcs11(const char*) { return 0; }
uint32_t CPKI::RefreshStoreManager(const char*) { return 0; }
void* CPKI::GetCVProvider() { return nullptr; }
void* CPKI::GetMSProvider() { return nullptr; }
void* CPKI::GetPkcs11Provider(uint32_t) { return nullptr; }
uint32_t CPKI::FindUserCertificate(const char*, IUserCertificate**) { return 0; }
void CPKI::DeleteUserCertificate(IUserCertificate*) {}
uint32_t CPKI::GetUserCertificateList(uint32_t, IUserCertificateList**) { return 0; }
void CPKI::DeleteUserCertificateList(IUserCertificateList*) {}
uint32_t CPKI::ViewUserCertificate(void*, uint32_t, const unsigned char*, uint32_t) { return 0; }
uint32_t CPKI::AddCertsFromFile(const char*, const char*) { return 0; }
uint32_t CPKI::AddIdentitiesFromFile(const char*, const char*, char*, int32_t) { return 0; }
uint32_t CPKI::ConvertCertInfoToCertIdentity(const PkiCertInfo*, char*, int32_t) { return 0; }
uint32_t CPKI::StoreMgr_SetStoreFiles(const char*, const char*) { return 0; }

uint32_t CPKI::UseTrustStore(uint32_t flags) {
  trustSourceFlags_ = flags;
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
