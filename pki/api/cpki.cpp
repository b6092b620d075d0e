#include "pki/api/cpki.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "pki/api/instances.h"
#include "pki/config/config_api.h"
#include "pki/crypto/facade.h"
#include "pki/files/read_cert_file.h"
#include "pki/installer/nvxmsi.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/identity_label.h"
#include "pki/stores/store_manager.h"
#include "pki/stores/user_certificate.h"
#include "pki/validation/outcome.h"

namespace pki {

namespace {

// Flags that every AddToStore call must carry: 0x4 (the alternate store)
// together with 0x200.
constexpr uint32_t kAddToStoreRequired = 0x4 | 0x200;
// How often StopValidations cancels again while it waits.
constexpr std::chrono::milliseconds kCancelRepeat{50};
// AddToStoreFromFile: empty the alternate store's trust list first.
constexpr uint32_t kAddToStoreReplace = 0x20000;

constexpr const char* kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr const char* kPemEnd = "-----END CERTIFICATE-----";

bool Given(const char* text) { return text != nullptr && *text != '\0'; }

struct ConfigFree {
  void operator()(PkiConfig* config) const { config::FreeConfig(config); }
};
using ConfigPtr = std::unique_ptr<PkiConfig, ConfigFree>;

// Owns a buffer list that the certificate file readers fill. Lists that hold
// private keys are wiped before they are released.
class BufferList {
 public:
  explicit BufferList(bool secret = false) : secret_(secret) {}
  ~BufferList() {
    if (secret_) {
      for (PkiAsnBufferList* node = head_; node != nullptr; node = node->next) {
        if (node->data != nullptr) Crypto()->OPENSSL_cleanse(node->data, node->length);
      }
    }
    PKI_AsnBufferList_Clear(head_);
  }
  BufferList(const BufferList&) = delete;
  BufferList& operator=(const BufferList&) = delete;

  PkiAsnBufferList** out() { return &head_; }
  PkiAsnBufferList* head() const { return head_; }

 private:
  PkiAsnBufferList* head_ = nullptr;
  bool secret_;
};

// The hash ids that sign with MD5 or SHA-1, or with a digest the caller made
// (whose algorithm is unknown): refused in FIPS mode.
bool IsRefusedInFips(uint32_t hashId) {
  switch (hashId) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 13: return true;
    default: return false;
  }
}

bool IsBase64Symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// One text of AddToStoreBase64 as DER: the Base64 body of a PEM certificate
// (the text after "-----BEGIN CERTIFICATE-----" up to
// "-----END CERTIFICATE-----") or bare Base64, with CR and LF removed.
// The decoded length must be three quarters of the text length less one per
// trailing "=" (at most two); anything else decodes to nothing.
std::vector<unsigned char> DecodeCertificateText(const char* text) {
  std::string body = text;
  if (const size_t begin = body.find(kPemBegin); begin != std::string::npos) {
    body.erase(0, begin + std::strlen(kPemBegin));
  }
  if (const size_t end = body.find(kPemEnd); end != std::string::npos) body.erase(end);
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  size_t padding = 0;
  while (padding < 2 && padding < compact.size() && compact[compact.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i + padding < compact.size(); ++i) {
    if (!IsBase64Symbol(compact[i])) return {};
  }
  const size_t expected = compact.size() * 3 / 4 - padding;
  auto decoded = Base64Decode(compact, compact.size());
  if (!decoded || decoded->size() != expected) return {};
  return std::move(*decoded);
}

}  // namespace

namespace {
// Lines of the PKCS#11 event threads reach every instance's log callback.
void RelayLogLineToInstances(const char* line, uint64_t) {
  ForEachInstance([&](CPKI& instance) { instance.Deliver(line); });
}
}  // namespace

CPKI::CPKI(void* module) : IPKI(module) {
  SetInstanceLogRelay(&RelayLogLineToInstances);
  RegisterInstance(this);
}

CPKI::~CPKI() {
  UnregisterInstance(this);
  CancelQueries();
  sessionOpen_ = 0;
  Reset();
}

// --- sessions and checks ----------------------------------------------------

uint32_t CPKI::CreateSession(const PkiSessionParams* params) {
  if (sessionOpen_ != 0) return ReenterSession(params);
  if (params == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  sessionOpen_ = 1;
  try {
    PrepareFolders(params->settingsFolder, params->configText);
    if (pendingAltStore_ != nullptr) {
      if (const StoreManagerRef manager(this); manager != nullptr) {
        manager->SetAlternateStore(pendingAltStore_);
      }
    }

    PkiConfig* read = nullptr;
    uint32_t line = 0, column = 0;
    std::vector<std::string> notes;
    const uint32_t status =
        config::ReadConfigNoting(&read, params->settingsFolder, Given(params->configText) ? params->configText : nullptr,
                                 &line, &column, notes);
    ConfigPtr config(read);
    for (const std::string& note : notes) Log("PKI_CreateSession: %s", note.c_str());
    if (config == nullptr) return status;
    if (status != PKI_STATUS_OK) {
      if (status == PKI_STATUS_CONFIG_SYNTAX) {
        Log("PKI_CreateSession: configuration syntax error at line %u, column %u", line, column);
      }
      return status;
    }

    strict_ = params->strict;
    SetSessionAcceptance(strict_ != 0, fips_ != 0, config->allowMd5, config->allowMd2);
    ApplyStrictSetting(strict_ != 0, params->settingsFolder, Given(params->configText) ? params->configText : nullptr);
    tlsClientAuthLimit_ = config->limitTlsClientAuthAlgs;
    if (Given(params->personalStorePath) && Given(params->trustStorePath)) {
      StoreMgr_SetStoreFiles(params->personalStorePath, params->trustStorePath);
    }
    Initialize(params, config.get());
    Log("PKI_CreateSession succeeded");
    return status;
  } catch (const std::exception& error) {
    // The session stays open, as after a configuration that does not read.
    Log("PKI_CreateSession: %s", error.what());
    return PKI_STATUS_NO;
  }
}

uint32_t CPKI::ReenterSession(const PkiSessionParams* params) {
  if (params == nullptr) return PKI_STATUS_OK;
  if (params->configText != nullptr) {
    // Only a changed text refreshes the store manager; the text of the
    // session's opening call was never saved, so the first repeat does.
    if (!savedConfigText_ || *savedConfigText_ != params->configText) {
      RefreshStoreManager(params->configText);
      savedConfigText_.reset();
    }
    savedConfigText_ = params->configText;
  }
  if (Given(params->personalStorePath) && Given(params->trustStorePath)) {
    StoreMgr_SetStoreFiles(params->personalStorePath, params->trustStorePath);
  }
  return PKI_STATUS_OK;
}

void CPKI::DeleteSession() {
  CancelQueries();
  sessionOpen_ = 0;
  // The next session sets everything up again, its configuration text too.
  savedConfigText_.reset();
  Reset();
}

// Verify, VerifySelfSigned, HostnameCheck and PurposeCheck: acceptance.cpp.
void CPKI::CancelQueries() { Cancel(); }

CPKI::ValidationInFlight::ValidationInFlight(CPKI& owner) : owner_(owner) {
  std::lock_guard<std::mutex> lock(owner_.flightMutex_);
  ++owner_.validationsInFlight_;
}

CPKI::ValidationInFlight::~ValidationInFlight() {
  std::lock_guard<std::mutex> lock(owner_.flightMutex_);
  if (--owner_.validationsInFlight_ == 0) owner_.flightEnded_.notify_all();
}

bool CPKI::StopValidations(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(flightMutex_);
  // Cancelled again until the deadline: a validation that had just started
  // clears an earlier cancel when it begins.
  while (validationsInFlight_ > 0) {
    lock.unlock();
    CancelQueries();
    lock.lock();
    if (flightEnded_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kCancelRepeat),
                                [this] { return validationsInFlight_ == 0; })) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

uint32_t CPKI::GetUseSystemStore() { return UseSystemTrusts() ? 1 : 0; }
NVX::Bytes CPKI::SignData(const PkiSignRequest* request) {
  NVX::Bytes result;
  if (request == nullptr) return result;
  if (fips_ != 0 && IsRefusedInFips(request->hashId)) {
    Log("PKI_SignData: MD5 and SHA1 digests not allowed for signing in FIPS mode.");
    return result;
  }
  if (request->identity == nullptr) {
    Log("PKI_SignData: no identity to sign with.");
    return result;
  }
  // The identity belongs to a shared store: its lines come to this object.
  const CallerLogScope route(this);
  try {
    result = request->identity->signData(request->data, request->length, request->hashId, request->padding,
                                         request->passwordCallback);
  } catch (const ProviderException& error) {
    Log("PKI_SignData: ProviderException (%d) when attempting to sign data.", static_cast<int>(error.code()));
    return NVX::Bytes();
  }
  return result;
}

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

void RelaySlotEventToInstances(uint32_t slotId, uint32_t event, uint64_t) { OnSlotEventRelay(slotId, event); }

// --- store manager and user certificates --------------------------------------

PkiStoreManager* CPKI::InitializeStoreManager(const char* folder, const char* configText, uint32_t) {
  std::string settings = folder != nullptr ? folder : "";
  if (settings.empty()) {
    // Without a folder the stores live in the temporary folder's "Security/"
    // when it fits. PKI_GetTempDir adds that folder only when it is this
    // user's own: in a temporary folder that every user shares, a folder
    // somebody else made would hand them this user's trust store. Without it
    // the folder stays empty and the stores go to the user's settings folder.
    char temp[259];
    const int32_t length = PKI_GetTempDir(temp, sizeof temp);
    const std::string candidate(temp, length > 0 ? static_cast<size_t>(length) : 0);
    if (candidate.size() > 9 && candidate.compare(candidate.size() - 9, 9, "Security/") == 0) settings = candidate;
  }
  PrepareFolders(settings.c_str(), configText);
  return pki::GetStoreManager().get();
}

PkiStoreManager* CPKI::InitializeUserStoreManager() {
  const std::string user = installer::InstallerHelper().GetUserDirectory();
  return InitializeStoreManager((user + ".pki").c_str(), nullptr, 0);
}

void CPKI::CleanupStoreManager() {
  if (!Initialised()) ReleaseStoreManager();
}

// A bare pointer for the host: it stays valid until the host's own cleanup.
PkiStoreManager* CPKI::GetStoreManager() { return pki::GetStoreManager().get(); }

// Without a store manager there is nothing to refresh.
uint32_t CPKI::RefreshStoreManagerPkcs11(const char* configText) {
  const StoreManagerRef manager(this);
  return manager != nullptr ? manager->RefreshPkcs11(configText) : uint32_t{PKI_STATUS_NO_STORE_MANAGER};
}
uint32_t CPKI::RefreshStoreManager(const char* configText) { return RefreshStoreManagerPkcs11(configText); }

void* CPKI::GetCVProvider() {
  const StoreManagerRef manager(this);
  return manager != nullptr ? manager->GetCVProvider() : nullptr;
}
void* CPKI::GetMSProvider() {
  const StoreManagerRef manager(this);
  return manager != nullptr ? manager->GetMSProvider() : nullptr;
}
void* CPKI::GetPkcs11Provider(uint32_t index) {
  const StoreManagerRef manager(this);
  return manager != nullptr ? manager->GetPkcs11Provider(index) : nullptr;
}

uint32_t CPKI::FindUserCertificate(const char* label, IUserCertificate** out) {
  if (out != nullptr) *out = nullptr;
  // Without a store manager the answer is 25, whatever the label.
  if (pki::GetStoreManager() == nullptr) return PKI_STATUS_NO_STORE_MANAGER;
  std::unique_ptr<CUserCertificate> found;
  const uint32_t status = pki::FindUserCertificate(label, &found, this);
  if (out != nullptr) *out = found.release();
  return status;
}

// User certificates and lists are independent copies: they are released
// whether or not a store manager still exists.
void CPKI::DeleteUserCertificate(IUserCertificate* cert) { std::unique_ptr<IUserCertificate> owned(cert); }

uint32_t CPKI::GetUserCertificateList(uint32_t storeFlags, IUserCertificateList** out) {
  if (out != nullptr) *out = nullptr;
  std::unique_ptr<CUserCertificateList> list;
  const uint32_t status = pki::GetUserCertificateList(storeFlags, &list, this);
  if (out != nullptr) *out = list.release();
  return status;
}

void CPKI::DeleteUserCertificateList(IUserCertificateList* list) { std::unique_ptr<IUserCertificateList> owned(list); }

uint32_t CPKI::ViewUserCertificate(void*, uint32_t storeKind, const unsigned char* hash, uint32_t hashLength) {
  const StoreManagerRef manager(this);
  std::vector<X509Provider*> stores;
  if (manager != nullptr) {
    switch (storeKind) {
      case 0: stores.push_back(manager->GetMSProvider()); break;
      case 1: stores.push_back(manager->GetCVProvider()); break;
      case 2:
        for (uint32_t i = 0; i < manager->GetPkcs11ProviderCount(); ++i) stores.push_back(manager->GetPkcs11Provider(i));
        break;
      default: break;
    }
  }
  std::unique_ptr<IdentityRef> found;
  try {
    for (X509Provider* store : stores) {
      if (store == nullptr || hash == nullptr) continue;
      std::unique_ptr<IdentityRef> current(store->nextIdentity(nullptr));
      while (current != nullptr) {
        const NVX::Bytes keyHash = current->getCert().GetPubKeyHash();
        if (keyHash.Len() == hashLength && hashLength > 0 && std::memcmp(keyHash.GetData(), hash, hashLength) == 0) {
          found = std::move(current);
          break;
        }
        std::unique_ptr<IdentityRef> next(store->nextIdentity(current.get()));
        current = std::move(next);
      }
      if (found != nullptr) break;
    }
  } catch (const ProviderException&) {
    found.reset();
  }
  if (found == nullptr) return PKI_STATUS_NO_MATCH;
  if (found->getCert().Encode().Len() == 0) return PKI_STATUS_BAD_CERTIFICATE;
  // There is no certificate viewer on this platform: the answer is the one
  // a missing viewer gives.
  Log("PKI_ViewUserCertificate: no certificate viewer is available.");
  return PKI_STATUS_NO;
}

uint32_t CPKI::AddCertsFromFile(const char* path, const char* password) {
  if (!Given(path)) return PKI_STATUS_INVALID_ARGUMENT;
  const StoreManagerRef manager(this);
  if (manager == nullptr || manager->OwnStore() == nullptr) return PKI_STATUS_STORE_UNAVAILABLE;
  BufferList certs;
  const uint32_t status = files::ReadCertFileByExtension(path, password, nullptr, nullptr, certs.out(),
                                                         {this, "AddCertsFromFile: "});
  // A store file that cannot be read or written ends the call with its
  // status; what was added before stays.
  try {
    for (const PkiAsnBufferList* node = certs.head(); node != nullptr; node = node->next) {
      manager->OwnStore()->addCert(0, node->data, node->length);
    }
  } catch (const ProviderException& error) {
    return error.code();
  }
  return status;
}

uint32_t CPKI::AddIdentitiesFromFile(const char* path, const char* password, char* label, int32_t size) {
  if (!Given(path)) return PKI_STATUS_INVALID_ARGUMENT;
  const StoreManagerRef manager(this);
  if (manager == nullptr || manager->OwnStore() == nullptr) return PKI_STATUS_STORE_UNAVAILABLE;
  BufferList keys(/*secret=*/true);
  BufferList certs;
  const uint32_t status = files::ReadCertFileByExtension(path, password, keys.out(), certs.out(), nullptr,
                                                         {this, "AddIdentitiesFromFile: "});
  const PkiAsnBufferList* key = keys.head();
  const PkiAsnBufferList* cert = certs.head();
  for (; key != nullptr && cert != nullptr; key = key->next, cert = cert->next) {
    // Only the first identity's label is returned, cut to size - 2
    // characters and terminated within the buffer.
    if (label != nullptr && size >= 2 && label[0] == '\0') {
      const NVX::Cert certificate(cert->data, cert->length);
      const NVX::Bytes hash = certificate.GetPubKeyHash();
      const std::string text =
          BuildIdentityLabel(PKI_PROVIDER_OWN, certificate.GetSubjectSimpleName(), hash.GetData(), hash.Len());
      const size_t copied = std::min(text.size(), static_cast<size_t>(size) - 2);
      std::memcpy(label, text.data(), copied);
      label[copied] = '\0';
    }
    // The key is kept under the password that opened the file.
    try {
      manager->OwnStore()->addIdentity(key->data, key->length, cert->data, cert->length,
                                       password != nullptr ? password : "");
    } catch (const ProviderException& error) {
      return error.code();
    }
  }
  return status;
}

uint32_t CPKI::ConvertCertInfoToCertIdentity(const PkiCertInfo* info, char* buffer, int32_t size) {
  return pki::ConvertCertInfoToLabel(info, buffer, size, this);
}

uint32_t CPKI::StoreMgr_SetStoreFiles(const char* personalPath, const char* trustPath) {
  if (personalPath == nullptr || *personalPath == '\0' || trustPath == nullptr || *trustPath == '\0') {
    return PKI_STATUS_INVALID_ARGUMENT;
  }
  const StoreManagerRef manager(this);
  if (manager == nullptr || manager->OwnStore() == nullptr) return PKI_STATUS_STORE_UNAVAILABLE;
  try {
    return manager->OwnStore()->setStoreFiles(personalPath, trustPath);
  } catch (const ProviderException& error) {
    return error.code();
  } catch (const std::exception& error) {
    // A store file that cannot even be locked (its folder is missing or not
    // writable) is a store file that cannot be written.
    Log("PKI_StoreMgr_SetStoreFiles: %s", error.what());
    return PKI_STATUS_STORE_NOT_WRITABLE;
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

uint32_t CPKI::PendingAltStore(AltProvider** store) {
  *store = nullptr;
  if (pendingAltStore_ == nullptr) {
    const StoreManagerRef manager(this);
    if (sessionOpen_ != 0) {
      // In a session the store manager's own alternate store is filled.
      if (manager == nullptr) return PKI_STATUS_NO;
      pendingAltStore_ = manager->SharedAlternateStore();
    } else {
      // Before a session a new one is made; the session hands it over. It
      // outlives this instance when the store manager still holds it, so it
      // gets no pointer to this instance's logger (it has nothing to say:
      // it only hands out the anchors it was given).
      pendingAltStore_ = std::make_shared<AltProvider>(nullptr, manager != nullptr ? manager->OwnStore() : nullptr);
    }
  }
  if (pendingAltStore_ == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  *store = pendingAltStore_.get();
  return PKI_STATUS_OK;
}

uint32_t CPKI::AddToStoreDER(const unsigned char* der, uint32_t length, uint32_t flags) {
  if ((flags & kAddToStoreRequired) != kAddToStoreRequired) return PKI_STATUS_INVALID_ARGUMENT;
  AltProvider* store = nullptr;
  if (const uint32_t status = PendingAltStore(&store); status != PKI_STATUS_OK) return status;
  if (der != nullptr && length >= 1) {
    store->ClearTrustAnchors();
    store->SetAddFlags(flags);
    store->addTrustAnchor(der, length, false);
  }
  return PKI_STATUS_OK;
}

// Without an alternate store nothing can be added: the same 0 and 34 as the
// DER and file variants, rather than a success that added nothing.
uint32_t CPKI::AddToStoreBase64(const char* const* texts, uint32_t count, uint32_t flags) {
  if ((flags & kAddToStoreRequired) != kAddToStoreRequired) return PKI_STATUS_INVALID_ARGUMENT;
  AltProvider* store = nullptr;
  if (const uint32_t status = PendingAltStore(&store); status != PKI_STATUS_OK) return status;
  if (texts == nullptr || count < 1) return PKI_STATUS_OK;
  store->ClearTrustAnchors();
  store->SetAddFlags(flags);
  for (uint32_t i = 0; i < count; ++i) {
    if (!Given(texts[i])) continue;
    const std::vector<unsigned char> der = DecodeCertificateText(texts[i]);
    if (der.empty()) continue;
    store->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  }
  return PKI_STATUS_OK;
}

uint32_t CPKI::AddToStoreFromFile(const char* path, uint32_t flags) {
  if ((flags & kAddToStoreRequired) != kAddToStoreRequired) return PKI_STATUS_INVALID_ARGUMENT;
  AltProvider* store = nullptr;
  if (const uint32_t status = PendingAltStore(&store); status != PKI_STATUS_OK) return status;
  if ((flags & kAddToStoreReplace) != 0) store->ClearTrustAnchors();
  store->SetAddFlags(flags);
  if (!Given(path)) return PKI_STATUS_OK;
  // Every certificate the file holds becomes an anchor; a file that does not
  // read adds nothing.
  BufferList certs;
  files::ReadCertFileByExtension(path, nullptr, nullptr, nullptr, certs.out(), {this, "PKI_AddToStoreFromFile: "});
  for (const PkiAsnBufferList* node = certs.head(); node != nullptr; node = node->next) {
    store->addTrustAnchor(node->data, node->length, false);
  }
  return PKI_STATUS_OK;
}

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

uint32_t CPKI::GetLastOutcome(PkiOutcome** outcome) {
  if (outcome == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  *outcome = ExportOutcome(LastOutcome());
  return *outcome != nullptr ? PKI_STATUS_OK : PKI_STATUS_OUT_OF_MEMORY;
}
void CPKI::FreeOutcome(PkiOutcome* outcome) { FreeExportedOutcome(outcome); }

// --- FIPS -------------------------------------------------------------------

uint32_t CPKI::GetFIPSGroupPolicy(uint32_t* out) {
  if (out == nullptr) return 34;
  *out = Crypto()->GetFIPSGroupPolicy();
  return 1;
}

uint32_t CPKI::SetFIPSMode(uint32_t enable) {
#if defined(__aarch64__) || defined(_M_ARM64)
  // Only true of ARM64 builds, so only they say it.
  if (enable != 0) Log("FIPS mode is not supported on ARM64.");
#endif
  fips_ = enable;
  if (Crypto()->SetFIPSMode(enable) == 0) Log("Crypto module FIPS state could not be set.");
  return 1;
}

uint32_t CPKI::LimitTLSClientAuthAlgs() { return tlsClientAuthLimit_; }

// --- identity strings -------------------------------------------------------

IIdentityStringParser* CPKI::GetIdentityStringParser() { return PKI_GetIdentityStringParser(); }
void CPKI::FreeIdentityStringParser(IIdentityStringParser* parser) { PKI_FreeIdentityStringParser(parser); }

}  // namespace pki
