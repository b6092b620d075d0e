#include "pki/validation/path_manager.h"

#include <sys/stat.h>

#include <filesystem>

#include "pki/api/cpki.h"
#include "pki/installer/nvxmsi.h"
#include "pki/stores/store_manager.h"

namespace pki {

CPathManager::~CPathManager() = default;

void CPathManager::ResolveFolders() {
  if (!configFile_.empty()) return;
  const installer::CNVXMSI& helper = installer::InstallerHelper();
  const char* base = settingsFolder_.c_str();
  configFile_ = helper.GetPKIAppDataFileFolder("pki_config", installer::kPkiSettingsFolder, base);
  identityStoreFile_ = helper.GetPKIAppDataFileFolder("identity_store.p12", installer::kPkiSettingsFolder, base);
  trustStoreFile_ = helper.GetPKIAppDataFileFolder("trust_store.p12", installer::kPkiSettingsFolder, base);
  certCacheDir_ = helper.GetPKIAppDataFileFolder("cache/certs", installer::kPkiSettingsFolder, base);
  crlCacheDir_ = helper.GetPKIAppDataFileFolder("cache/crls", installer::kPkiSettingsFolder, base);
  defaultTrustStoreFile_ = settingsFolder_ + "/" + "trust_store.p12";
  userTrustStoreFile_ = helper.GetPKIAppDataFileFolder("trust_store.p12", installer::kUserAppDataFolder, nullptr);
  machineTrustStoreFile_ = helper.GetPKIAppDataFileFolder("trust_store.p12", installer::kMachineDataFolder, nullptr);
  isUserAdmin_ = helper.IsUserAdmin(machineTrustStoreFile_);
  logFolder_ = helper.GetLogDirectory();
  if (!logFolder_.empty()) {
    std::error_code ignored;
    if (!std::filesystem::exists(logFolder_, ignored)) std::filesystem::create_directories(logFolder_, ignored);
  }
}

void CPathManager::PrepareFolders(const char* folder, const char* configText) {
  if (ownsStoreManager_) return;
  settingsFolder_ = folder != nullptr ? folder : "";
  ResolveFolders();
  if (logger_ != nullptr) {
    logger_->Log("Using PKI configuration file: %s", configFile_.c_str());
    logger_->Log("Using Corvane trust store file: %s", trustStoreFile_.c_str());
    logger_->Log("Certificate file cache: %s", certCacheDir_.c_str());
    logger_->Log("CRL file cache: %s", crlCacheDir_.c_str());
  }
  StoreSettings settings;
  // The store manager calls the relay with a null context.
  settings.slotCallback = [](uint32_t slotId, uint32_t event, uint64_t) { OnSlotEventRelay(slotId, event); };
  settings.slotContext = 0;
  settings.settingsFolder = settingsFolder_;
  settings.trustStorePath = trustStoreFile_;
  settings.personalStorePath = identityStoreFile_;
  settings.listPath0 = defaultTrustStoreFile_;
  settings.listPath2 = userTrustStoreFile_;
  settings.listPath1 = machineTrustStoreFile_;
  settings.configText = configText != nullptr ? configText : "";
  InitializeStoreManager(settings, logger_);
  ownsStoreManager_ = true;
}

void CPathManager::Initialize(const PkiSessionParams* params, const PkiConfig* config) {
  PrepareFolders(params != nullptr ? params->settingsFolder : nullptr,
                 params != nullptr ? params->configText : nullptr);
  (void)config;
  if (initialised_.exchange(1) != 0) return;
}

void CPathManager::ReleaseStoreManager() {
  if (!ownsStoreManager_) return;
  CleanupStoreManager();
  ownsStoreManager_ = false;
}

void CPathManager::Reset() {
  initialised_.store(0);
  ReleaseStoreManager();
}

}  // namespace pki
