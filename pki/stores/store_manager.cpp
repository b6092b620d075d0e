/*
 * Keeps one process-wide store manager that owns the system store, the own store and the PKCS#11
 * token providers built from the configuration, and answers the library's certificate queries over
 * them. InitializeStoreManager creates it or adds a reference, CleanupStoreManager drops one and
 * releases the manager outside the lock, and GetStoreManager hands out shared references. PKCS#11
 * modules are loaded once per module file through LoadReader and listed only weakly, so a reader
 * lives while a provider or heldReaders_ keeps it. pkcs11Mutex_ guards the provider and reader
 * lists, loadMutex_ serialises module loading and altMutex_ guards the alternate store.
 */
#include "pki/stores/store_manager.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pki/base/immortal.h"
#include "pki/crypto/owned.h"

#include "pki/stores/cv_provider.h"
#include "pki/stores/identity_label.h"
#include "pki/stores/ms_provider.h"
#include "pki/stores/pkcs11_provider.h"
#include "pki/stores/user_certificate.h"

namespace pki {

namespace {

// Never destroyed: threads of other library objects may still reach them
// while the process exits.
std::mutex& ManagerMutex() {
  static Immortal<std::mutex> mutex;
  return mutex.Get();
}
StoreManagerPtr& Manager() {
  // Same pattern as the mutex: the shared pointer is built once on first use and is never
  // destroyed at exit.
  static Immortal<StoreManagerPtr> manager;
  return manager.Get();
}

// Joins folder and name with exactly one slash: "/etc/pki" and "/etc/pki/" both give
// "/etc/pki/identity_store.p12". An empty folder gives an empty path, so the store path stays
// unset.
std::string InFolder(const std::string& folder, const char* name) {
  if (folder.empty()) return {};
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Walks the identities of one provider, calling `visit` with each
// certificate until it returns false.
template <class Visit>
void ForEachIdentity(X509Provider& provider, Visit visit) {
  // nextIdentity(nullptr) starts the walk; each later call is given the current reference to get
  // the one after it, and null ends the walk.
  std::unique_ptr<IdentityRef> current(provider.nextIdentity(nullptr));
  while (current) {
    if (!visit(current->getCert())) return;
    // The next reference is obtained before the previous one is dropped.
    std::unique_ptr<IdentityRef> next(provider.nextIdentity(current.get()));
    current = std::move(next);
  }
}

// Bytes 00 00 12 34 become 12 34; a serial of all zero bytes becomes empty, as CertSerialBytes
// gives for serial 0.
std::string StripLeadingZeros(std::string bytes) {
  const auto first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : bytes.substr(first);
}

// The certificate's issuer name as DER.
std::string CertIssuerDer(const NVX::Cert& cert) {
  ICryptoApi* api = Crypto();
  const unsigned char* der = nullptr;
  size_t length = 0;
  // Empty when there is no X509 or the issuer name cannot be encoded.
  if (cert.GetX509() == nullptr ||
      api->X509_NAME_get0_der(api->X509_get_issuer_name(cert.GetX509()), &der, &length) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(der), length);
}

// The certificate's serial number as big-endian bytes without leading zeros.
std::string CertSerialBytes(const NVX::Cert& cert) {
  ICryptoApi* api = Crypto();
  if (cert.GetX509() == nullptr) return {};
  // Going through a BIGNUM gives the magnitude without sign padding: serial 128, DER-encoded as 00
  // 80, comes out as the single byte 80.
  BIGNUMPtr bn(api->ASN1_INTEGER_to_BN(api->X509_get_serialNumber(cert.GetX509()), nullptr));
  if (!bn) return {};
  std::string bytes(static_cast<size_t>(api->BnNumBytes(bn.get())), '\0');
  api->BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

}  // namespace

// The configuration is read first because the system store's expired-certificate flag and the
// PKCS#11 entries come from it. Store paths left empty default to files in the settings folder
// before the own store is built with them.
StoreManager::StoreManager(const StoreSettings& settings, const Logger* logger)
    : settings_(settings), logger_(logger) {
  ReadConfiguration(settings_.configText.c_str());
  const bool includeExpired = config_ != nullptr && config_->includeExpiredCerts != 0;
  systemStore_ = std::make_unique<MSProvider>("MY", "CA", "ROOT", includeExpired, logger_);
  if (settings_.personalStorePath.empty()) {
    settings_.personalStorePath = InFolder(settings_.settingsFolder, "identity_store.p12");
  }
  if (settings_.trustStorePath.empty()) {
    settings_.trustStorePath = InFolder(settings_.settingsFolder, "trust_store.p12");
  }
  ownStore_ = std::make_unique<CVProvider>(logger_, settings_.personalStorePath, settings_.trustStorePath,
                                           settings_.listPath0, settings_.listPath1, settings_.listPath2,
                                           settings_.storeFlags);
  // true: at start-up, entries whose module file cannot be found are logged and left out. A
  // refresh passes false.
  CreateConfiguredProviders(true);
}

// Both lists are moved out under the lock and cleared after it, so the providers' destructors run
// without pkcs11Mutex_ held. Held readers go after the providers, and the configuration is freed
// last.
StoreManager::~StoreManager() {
  std::vector<std::shared_ptr<stores::CPKCS11Provider>> providers, created;
  {
    std::lock_guard<std::mutex> lock(pkcs11Mutex_);
    providers.swap(pkcs11Providers_);
    created.swap(createdProviders_);
  }
  providers.clear();
  created.clear();
  heldReaders_.clear();
  if (config_ != nullptr) PKI_FreeConfig(config_);
}

// Returns the reader already alive for this module, matched by name or by resolved module file.
// Otherwise it loads a new one and records it weakly, so its lifetime rests with whoever holds the
// returned pointer.
std::shared_ptr<CPKCS11Reader> StoreManager::LoadReader(const std::string& module) {
  // One reader per module file, however the entries name it: two would
  // finalise the module under each other and share its slot events.
  const std::string file = CPKCS11Reader::ModuleFile(module);
  // The caller holds pkcs11Mutex_. Expired entries give null from lock() and are skipped.
  auto loaded = [&]() -> std::shared_ptr<CPKCS11Reader> {
    for (const auto& weak : readers_) {
      auto reader = weak.lock();
      if (reader != nullptr && (reader->MatchesName(module.c_str()) || (!file.empty() && reader->File() == file))) {
        return reader;
      }
    }
    return nullptr;
  };
  // Serialises loading; the list lock is not held while a module loads (it
  // logs, and the host's callback may call back in).
  std::lock_guard<std::recursive_mutex> loading(loadMutex_);
  {
    std::lock_guard<std::mutex> lock(pkcs11Mutex_);
    if (auto reader = loaded()) return reader;
  }
  // Made inside loadMutex_ but outside pkcs11Mutex_. A second caller for the same module waits on
  // loadMutex_ and then finds this reader in the check above. Being recursive, loadMutex_ does not
  // deadlock a call back in on the same thread.
  auto made = std::make_shared<CPKCS11Reader>(module, logger_);
  std::lock_guard<std::mutex> lock(pkcs11Mutex_);
  // Forget the modules that their last provider has unloaded.
  readers_.erase(std::remove_if(readers_.begin(), readers_.end(), [](const auto& w) { return w.expired(); }),
                 readers_.end());
  // Only a weak pointer is kept; once the last holder drops the reader, its entry is erased on a
  // later load.
  readers_.push_back(made);
  return made;
}

// Copies the host's slot callback and the configured connect and disconnect behaviour into the
// settings. Without a configuration, those stay at the Pkcs11Settings defaults.
std::shared_ptr<stores::CPKCS11Provider> StoreManager::NewProvider(const std::string& module, uint32_t slotId,
                                                                   uint32_t entryValue) {
  stores::Pkcs11Settings pkcs11;
  pkcs11.callback = settings_.slotCallback;
  pkcs11.context = settings_.slotContext;
  if (config_ != nullptr) {
    pkcs11.connectOnInsert = config_->pkcs11ConnectOnInsert;
    pkcs11.disconnectOnRemove = config_->pkcs11DisconnectOnRemove;
    pkcs11.disconnectDelay = config_->pkcs11DisconnectDelay;
  }
  return stores::CPKCS11Provider::Create(LoadReader(module), slotId, entryValue, pkcs11, logger_);
}

// The new list is built aside and moved in under the lock at the end, so a concurrent reader sees
// the list before or after, never half built. Disabled entries and entries without a module path
// are skipped.
void StoreManager::CreateConfiguredProviders(bool requireModuleFile) {
  if (config_ == nullptr) return;
  std::vector<std::shared_ptr<stores::CPKCS11Provider>> made;
  for (uint32_t i = 0; i < config_->pkcs11ProviderCount; ++i) {
    const PkiPkcs11Entry& entry = config_->pkcs11Providers[i];
    if (entry.enabled == 0 || entry.modulePath == nullptr || *entry.modulePath == '\0') continue;
    if (requireModuleFile) {
      const std::string path = CPKCS11Reader::ResolveModule(entry.modulePath);
      if (path.empty() || access(path.c_str(), F_OK) != 0) {
        if (logger_ != nullptr) {
          logger_->Log("PKCS11: The configured module '%s' (slot %u) is not found; the entry is left out.",
                       entry.modulePath, entry.slotId);
        }
        continue;
      }
    }
    uint32_t entryValue = 0;
    // Parsed as decimal: "12abc" gives 12, and text that is not a number gives 0.
    if (entry.entryText != nullptr) entryValue = static_cast<uint32_t>(std::strtoul(entry.entryText, nullptr, 10));
    made.push_back(NewProvider(entry.modulePath, entry.slotId, entryValue));
  }
  std::lock_guard<std::mutex> lock(pkcs11Mutex_);
  pkcs11Providers_ = std::move(made);
}

uint32_t StoreManager::GetPkcs11ProviderCount() const {
  std::lock_guard<std::mutex> lock(pkcs11Mutex_);
  return static_cast<uint32_t>(pkcs11Providers_.size());
}

// Null for an index at or past the count. The list owns the provider, so the pointer lasts only
// while it stays in the list.
PKCS11X509Provider* StoreManager::GetPkcs11Provider(uint32_t index) {
  std::lock_guard<std::mutex> lock(pkcs11Mutex_);
  return index < pkcs11Providers_.size() ? pkcs11Providers_[index].get() : nullptr;
}

// Returns a copy, so callers walk the providers without the lock while each stays alive through
// its shared pointer.
std::vector<std::shared_ptr<stores::CPKCS11Provider>> StoreManager::Pkcs11Providers() const {
  std::lock_guard<std::mutex> lock(pkcs11Mutex_);
  return pkcs11Providers_;
}

// The first provider matching both reader name and slot wins. Matching runs on the copy, without
// pkcs11Mutex_ held.
PKCS11X509Provider* StoreManager::FindPkcs11Provider(const char* readerName, uint32_t slotId) {
  for (const auto& provider : Pkcs11Providers()) {
    if (provider->matchesReaderSlot(readerName, slotId)) return provider.get();
  }
  return nullptr;
}

// Kept in createdProviders_, apart from the configured list, so a refresh does not drop them; they
// live until the manager is destroyed. Unlike configured entries, the module file is not checked
// first.
PKCS11X509Provider* StoreManager::CreatePkcs11Provider(const char* modulePath, uint32_t slotId,
                                                       uint32_t entryValue) {
  if (modulePath == nullptr || *modulePath == '\0') return nullptr;
  auto provider = NewProvider(modulePath, slotId, entryValue);
  std::lock_guard<std::mutex> lock(pkcs11Mutex_);
  createdProviders_.push_back(provider);
  return provider.get();
}

// Looks only among readers already alive and loaded, matched by name; it never loads a module.
CPKCS11Reader* StoreManager::FindReader(const char* modulePath) {
  if (modulePath == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(pkcs11Mutex_);
  for (const auto& weak : readers_) {
    auto reader = weak.lock();
    if (reader != nullptr && reader->IsLoaded() && reader->MatchesName(modulePath)) return reader.get();
  }
  return nullptr;
}

// Each call appends another reference to heldReaders_, even for a reader already held.
CPKCS11Reader* StoreManager::GetOrLoadReader(const char* modulePath) {
  if (modulePath == nullptr || *modulePath == '\0') return nullptr;
  // A reader lives while a provider holds it; one asked for here is held by
  // the store manager itself until it is destroyed.
  auto reader = LoadReader(modulePath);
  std::lock_guard<std::mutex> lock(pkcs11Mutex_);
  heldReaders_.push_back(reader);
  return reader.get();
}

// The earlier configuration is freed first. Non-empty text is parsed as given; null or empty text
// falls back to the configuration in the settings folder. The read's status is returned, while
// line and column are dropped.
uint32_t StoreManager::ReadConfiguration(const char* configText) {
  if (config_ != nullptr) {
    PKI_FreeConfig(config_);
    config_ = nullptr;
  }
  uint32_t line = 0, column = 0;
  if (configText != nullptr && *configText != '\0') {
    return PKI_ReadConfigString(&config_, configText, &line, &column);
  }
  return PKI_ReadConfig(&config_, settings_.settingsFolder.c_str(), &line, &column);
}

// Rebuilds the providers without the module-file check. The status of the configuration read is
// returned even though providers are rebuilt from whatever it produced.
uint32_t StoreManager::RefreshPkcs11(const char* configText) {
  const uint32_t status = ReadConfiguration(configText);
  std::vector<std::shared_ptr<stores::CPKCS11Provider>> old;
  {
    std::lock_guard<std::mutex> lock(pkcs11Mutex_);
    old.swap(pkcs11Providers_);
  }
  // The old providers close their sessions (and unload modules no longer
  // used) before the new ones open theirs.
  old.clear();
  CreateConfiguredProviders(false);
  return status;
}

MutableX509Provider* StoreManager::GetCVProvider() { return ownStore_.get(); }
X509Provider* StoreManager::GetMSProvider() { return systemStore_.get(); }
MutableX509Provider* StoreManager::GetAltProvider() { return SharedAlternateStore().get(); }

// A shared reference keeps the alternate store alive for the caller even if SetAlternateStore
// replaces it meanwhile.
std::shared_ptr<AltProvider> StoreManager::SharedAlternateStore() const {
  std::lock_guard<std::mutex> lock(altMutex_);
  return altStore_;
}

void StoreManager::SetAlternateStore(std::shared_ptr<AltProvider> store) {
  {
    std::lock_guard<std::mutex> lock(altMutex_);
    altStore_.swap(store);
  }
  // The store replaced (now in `store`) is released outside the lock.
}

// Only the first call builds the manager, with these settings and StoreLogger(). Later calls add a
// reference and do not use their settings.
StoreManagerPtr InitializeStoreManager(const StoreSettings& settings, const Logger* caller) {
  StoreManagerPtr result;
  std::vector<std::string> lines;
  {
    // The construction logs; the host's callback may call back into the
    // library (PKI_GetStoreManager), so its lines wait until the lock is
    // released.
    CollectedStoreLines collected;
    std::lock_guard<std::mutex> lock(ManagerMutex());
    if (Manager() != nullptr) {
      Manager()->AddRef();
    } else {
      Manager() = std::make_shared<StoreManager>(settings, StoreLogger());
    }
    result = Manager();
    lines = collected.Take();
  }
  DeliverLines(caller, lines);
  return result;
}

// Each call drops one reference. Only the call that brings the count to zero takes the manager out
// of the global slot.
void CleanupStoreManager(const Logger* caller) {
  const CallerLogScope scope(caller);
  StoreManagerPtr last;
  {
    std::lock_guard<std::mutex> lock(ManagerMutex());
    if (Manager() == nullptr) return;
    if (Manager()->Release() == 0) last.swap(Manager());
  }
  // `last` goes out of scope here, outside the lock; callers that still
  // hold the store manager keep it until they are done.
}

// Null before InitializeStoreManager and after the last CleanupStoreManager.
StoreManagerPtr GetStoreManager() {
  std::lock_guard<std::mutex> lock(ManagerMutex());
  return Manager();
}

// *out is cleared first and filled only when every chosen store was walked without a
// ProviderException. Flags PKI_STORE_OWN | PKI_STORE_PKCS11 give the own store's identities
// followed by each token's in list order.
uint32_t GetUserCertificateList(uint32_t storeFlags, std::unique_ptr<CUserCertificateList>* out,
                                const Logger* caller) {
  if (out != nullptr) out->reset();
  const StoreManagerRef manager(caller);
  if (manager == nullptr) return PKI_STATUS_NO_STORE_MANAGER;
  auto list = std::make_unique<CUserCertificateList>();
  try {
    // Stores are visited in a fixed order: system, own, PKCS#11.
    std::vector<X509Provider*> stores;
    if ((storeFlags & PKI_STORE_SYSTEM) && manager->GetMSProvider() != nullptr) {
      stores.push_back(manager->GetMSProvider());
    }
    if (storeFlags & PKI_STORE_OWN) stores.push_back(manager->GetCVProvider());
    // The token providers are held while they are walked: a refresh on
    // another thread may replace the list meanwhile.
    std::vector<std::shared_ptr<stores::CPKCS11Provider>> tokens;
    if (storeFlags & PKI_STORE_PKCS11) {
      tokens = manager->Pkcs11Providers();
      for (const auto& token : tokens) stores.push_back(token.get());
    }
    // A ProviderException from any store ends the call with its code, and what earlier stores gave
    // is discarded.
    for (X509Provider* store : stores) {
      if (store == nullptr) continue;
      const uint32_t type = store->getType();
      ForEachIdentity(*store, [&](NVX::Cert cert) {
        list->Append(std::make_unique<CUserCertificate>(std::move(cert), type));
        return true;
      });
    }
  } catch (const ProviderException& error) {
    return error.code();
  }
  if (out != nullptr) *out = std::move(list);
  return PKI_STATUS_OK;
}

namespace {

// The label must yield both a public-key hash and a store type; otherwise the argument is invalid.
uint32_t FindUserCertificateIn(const StoreManagerRef& manager, const char* label,
                               std::unique_ptr<CUserCertificate>* out) {
  if (manager == nullptr) return PKI_STATUS_NO_STORE_MANAGER;
  const std::string text = label;
  const auto hash = LabelKeyHash(text);
  if (!hash) return PKI_STATUS_INVALID_ARGUMENT;
  const auto storeType = LabelStoreType(text);
  if (!storeType) return PKI_STATUS_INVALID_ARGUMENT;

  // The own store is searched by key hash inside the provider rather than by walking its
  // identities.
  if (*storeType == PKI_PROVIDER_OWN) {
    // The own store keeps its certificates' key hashes: only the match is
    // copied.
    stores::CVProvider* own = manager->OwnStore();
    if (own == nullptr) return PKI_STATUS_NO_MATCH;
    std::unique_ptr<IdentityRef> found(own->FindIdentityByKeyHash(hash->data(), hash->size()));
    if (found == nullptr) return PKI_STATUS_NO_MATCH;
    *out = std::make_unique<CUserCertificate>(found->getCert(), own->getType());
    return PKI_STATUS_OK;
  }

  std::vector<X509Provider*> stores;
  std::vector<std::shared_ptr<stores::CPKCS11Provider>> tokens;  // held while walked
  switch (*storeType) {
    case PKI_PROVIDER_SYSTEM: stores.push_back(manager->GetMSProvider()); break;
    case PKI_PROVIDER_OWN: stores.push_back(manager->GetCVProvider()); break;
    // Any other store type searches every PKCS#11 provider in list order.
    default:
      tokens = manager->Pkcs11Providers();
      // With no token providers, this returns PKI_STATUS_OK and leaves *out empty.
      if (tokens.empty()) return PKI_STATUS_OK;
      for (const auto& token : tokens) stores.push_back(token.get());
  }
  for (X509Provider* store : stores) {
    if (store == nullptr) continue;
    const uint32_t type = store->getType();
    ForEachIdentity(*store, [&](NVX::Cert cert) {
      const NVX::Bytes keyHash = cert.GetPubKeyHash();
      // Lengths must agree before the bytes are compared, so a hash that is only a prefix never
      // matches.
      if (keyHash.Len() != hash->size() || std::memcmp(keyHash.GetData(), hash->data(), hash->size()) != 0) {
        return true;
      }
      *out = std::make_unique<CUserCertificate>(std::move(cert), type);
      return false;
    });
    // The first store with a match wins; later stores are not searched.
    if (*out) return PKI_STATUS_OK;
  }
  return PKI_STATUS_NO_MATCH;
}

}  // namespace

// Both label and out are required. *out is cleared first, so no error return leaves a certificate
// in it.
uint32_t FindUserCertificate(const char* label, std::unique_ptr<CUserCertificate>* out, const Logger* caller) {
  if (out != nullptr) out->reset();
  if (label == nullptr || out == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  const StoreManagerRef manager(caller);
  try {
    return FindUserCertificateIn(manager, label, out);
  } catch (const ProviderException& error) {
    // A store that cannot be read is an error, not a store without the
    // identity.
    out->reset();
    return error.code();
  }
}

// Finds the identity with this issuer DER and serial, searching the system store and then the own
// store, and writes its label into buffer. Returns 1 when a label was written; otherwise it
// returns 0, leaving an empty string whenever the buffer is usable.
uint32_t ConvertCertInfoToLabel(const PkiCertInfo* info, char* buffer, int32_t size, const Logger* caller) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (info == nullptr || buffer == nullptr || size <= 0 || info->issuer == nullptr || info->serial == nullptr) {
    return 0;
  }
  const StoreManagerRef manager(caller);
  if (manager == nullptr) return 0;
  const std::string issuer(reinterpret_cast<const char*>(info->issuer), info->issuerLength);
  const std::string serial =
      StripLeadingZeros(std::string(reinterpret_cast<const char*>(info->serial), info->serialLength));

  std::string label;
  for (X509Provider* store : {manager->GetMSProvider(), static_cast<X509Provider*>(manager->GetCVProvider())}) {
    // Once a label is found, the remaining store is skipped.
    if (store == nullptr || !label.empty()) continue;
    const uint32_t type = store->getType();
    // An unreadable system store does not stop the own store from being searched.
    try {
      ForEachIdentity(*store, [&](NVX::Cert cert) {
        if (CertIssuerDer(cert) != issuer || CertSerialBytes(cert) != serial) return true;
        const NVX::Bytes hash = cert.GetPubKeyHash();
        label = BuildIdentityLabel(type, cert.GetSubjectSimpleName(), hash.GetData(), hash.Len());
        return false;
      });
    } catch (const ProviderException&) {
      // A store that cannot be read (its reason is logged) names nothing.
    }
  }
  if (label.empty()) return 0;
  // Truncates to fit: a 40-byte label in a 16-byte buffer copies 15 bytes and then the terminator.
  const size_t copied = std::min(label.size(), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, label.data(), copied);
  buffer[copied] = '\0';
  return 1;
}

}  // namespace pki
