// CPathManager: the validation engine of one library object. This file holds
// its folders and store set-up; validation itself builds on these members.
#ifndef PKI_VALIDATION_PATH_MANAGER_H
#define PKI_VALIDATION_PATH_MANAGER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "pki/api/logger.h"
#include "pki/pki.h"

namespace pki {

class CPathManager {
 public:
  explicit CPathManager(const Logger* logger) : logger_(logger) {}
  virtual ~CPathManager();
  CPathManager(const CPathManager&) = delete;
  CPathManager& operator=(const CPathManager&) = delete;

  // Resolves and logs the engine's files, and initialises the process-wide
  // store manager once for this engine (until Reset or ReleaseStoreManager).
  // `folder` may be null; `configText` may be null.
  void PrepareFolders(const char* folder, const char* configText);
  // Fills the path members from the installer helper; runs only while the
  // configuration file path is still empty.
  void ResolveFolders();
  // The per-session set-up: folders and stores, then (once per session) the
  // settings of `config` and the switches of `params` become the engine's
  // members, the caches are merged and prepared, LDAP servers and OCSP
  // responders are checked. Every step is narrated to the log.
  void Initialize(const PkiSessionParams* params, const PkiConfig* config);
  // Ends the session: clears the initialised flag and releases the store
  // manager when this engine initialised it.
  void Reset();
  // Releases the store manager when this engine initialised it.
  void ReleaseStoreManager();

  bool OwnsStoreManager() const { return ownsStoreManager_; }
  bool Initialised() const { return initialised_.load() != 0; }
  const std::string& ConfigFile() const { return configFile_; }
  const std::string& IdentityStoreFile() const { return identityStoreFile_; }
  const std::string& TrustStoreFile() const { return trustStoreFile_; }
  const std::string& CertCacheDir() const { return certCacheDir_; }
  const std::string& CrlCacheDir() const { return crlCacheDir_; }
  const std::string& SettingsFolder() const { return settingsFolder_; }
  const std::string& LogFolder() const { return logFolder_; }

 protected:
  const Logger* logger_;
  std::string configFile_, identityStoreFile_, trustStoreFile_;
  std::string certCacheDir_, crlCacheDir_;
  std::string settingsFolder_;
  std::string defaultTrustStoreFile_, userTrustStoreFile_, machineTrustStoreFile_;
  bool isUserAdmin_ = false;
  std::string logFolder_;
  std::atomic<uint32_t> initialised_{0};
  bool ownsStoreManager_ = false;
  uint32_t trustSourceFlags_ = 0;  // 0x1 system store, 0x2 own trust store, 0x4 alternate store
  // Set by CreateSession before Initialize.
  uint32_t rejectOldVersions_ = 0;  // the session's strict flag
  uint32_t allowMd5_ = 0, allowMd2_ = 0;
};

}  // namespace pki

#endif
