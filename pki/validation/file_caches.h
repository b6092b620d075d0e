// The engine's on-disk caches of downloaded certificates and CRLs: one PEM
// file per object in a certificate folder and a CRL folder, read back at the
// start of every validation.
#ifndef PKI_VALIDATION_FILE_CACHES_H
#define PKI_VALIDATION_FILE_CACHES_H

#include <cstdint>
#include <string>
#include <vector>

#include "nvx/cert.h"
#include "nvx/crl.h"
#include "pki/api/logger.h"
#include "pki/crypto/owned.h"

namespace pki {

class FileCaches {
 public:
  enum Kind : uint32_t { kCertificate = 1, kCrl = 2 };

  explicit FileCaches(const Logger* logger) : logger_(logger) {}

  // The folders as the engine's set-up resolved them (empty: that cache is
  // off), the DisableCache setting and the session's settings folder.
  void Configure(std::string certCacheDir, std::string crlCacheDir, bool cacheDisabled,
                 std::string settingsFolder);

  // A file in the cache of `kind` for an object called `name` (the twelve
  // characters + , < > : " / \ | ? * % replaced by "_", the path cut to 255
  // characters before ".cer" or ".crl"), open for writing; null when that
  // cache is off or no file can be made.
  BIOPtr OpenCacheFile(const std::string& name, uint32_t kind) const;

  // The cache file name of an object: its subject (issuer for CRLs) printed
  // with the values-only flags, "_", and 8 characters of its fingerprint.
  static std::string CacheName(const NVX::Cert& cert);
  static std::string CacheName(const NVX::Crl& crl);

  // Writes the object as PEM into its cache file; false when nothing was
  // written.
  bool Store(const NVX::Cert& cert) const;
  bool Store(const NVX::Crl& crl) const;

  // Appends the cached certificates that are not expired, with their log line.
  void LoadCertificateFileCache(std::vector<NVX::Cert>& list);
  // Appends the cached CRLs that are not expired, with their log lines; an
  // expired one starts the process's purge thread (at most one per process).
  void LoadCrlFileCache(std::vector<NVX::Crl>& list);
  // Copies the caches under the settings folder into the current folders
  // when they differ.
  void MergeFileCaches();

  const std::string& CertCacheDir() const { return certCacheDir_; }
  const std::string& CrlCacheDir() const { return crlCacheDir_; }

 private:
  const Logger* logger_;
  std::string certCacheDir_, crlCacheDir_, settingsFolder_;
  bool cacheDisabled_ = false;
};

}  // namespace pki

#endif
