// The engine's on-disk caches of downloaded certificates and CRLs: one PEM
// file per object in a certificate folder and a CRL folder, read back at the
// start of every validation.
//
// Reading goes through a process-wide, thread-safe memo of parsed files keyed
// by path: a file is parsed again only when its device, inode, size,
// modification or change time (nanoseconds) differ from its last parse, or
// when it had been written less than two seconds before that parse (a
// rewrite within one timestamp tick leaves those unchanged). The folder's
// listing is kept by the same rule applied to the folder itself (an entry
// added, removed or renamed changes its times), so new and removed files
// are seen at once. Every entry's stamp is taken at every load, except
// where inotify proves that nothing changed: on local file systems the
// folder, the way to it and to every entry's target, and every target file
// are watched from before the entries are looked at, and while no event
// (nor a lost one) arrived, a load whose files had all settled is handed
// out again as it was. Expiry is judged at every load (the list of
// certificates that are not expired is kept until the earliest of their
// notAfter times).
#ifndef PKI_VALIDATION_FILE_CACHES_H
#define PKI_VALIDATION_FILE_CACHES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nvx/cert.h"
#include "nvx/crl.h"
#include "pki/base/logger.h"
#include "pki/crypto/owned.h"
#include "pki/validation/crl_life.h"

namespace pki {

class FileCaches {
 public:
  enum Kind : uint32_t { kCertificate = 1, kCrl = 2 };

  explicit FileCaches(const Logger* logger) : logger_(logger) {}

  // The folders as the engine's set-up resolved them (empty: that cache is
  // off), the DisableCache setting and the session's settings folder.
  void Configure(std::string certCacheDir, std::string crlCacheDir, bool cacheDisabled,
                 std::string settingsFolder);
  // The life of a CRL without nextUpdate (crl_life.h) by which the CRL
  // loader and the purge thread judge such a CRL.
  void SetCrlLifeWithoutNextUpdate(uint32_t seconds) { crlLife_ = seconds; }

  // A file in the cache of `kind` for an object called `name` (the twelve
  // characters + , < > : " / \ | ? * % replaced by "_", the path cut to 255
  // characters before ".cer" or ".crl"), open for writing: a new file (mode
  // 0600) that replaces an existing file or link of that name, never one
  // written through it. When the file system refuses the name, a
  // new file with a generated name in the same folder; when even that
  // fails, "error %d" with errno. Null when that cache is off (empty folder
  // or DisableCache) or no file can be made. The cut never splits a UTF-8
  // character nor reaches into the folder, and the file name with its
  // extension stays within NAME_MAX.
  BIOPtr OpenCacheFile(const std::string& name, uint32_t kind) const;

  // The cache file name of an object: its subject (issuer for CRLs) printed
  // with the values-only flags, "_", and 8 characters of its fingerprint.
  static std::string CacheName(const NVX::Cert& cert);
  // The length of that "_" and fingerprint suffix.
  static constexpr size_t kFingerprintSuffix = 9;
  // A delta CRL's name carries kDeltaMarker between its issuer and the
  // suffix, so that it never takes the file of its issuer's complete CRL.
  static constexpr const char* kDeltaMarker = "_delta";
  static std::string CacheName(const NVX::Crl& crl);

  // Writes the object as PEM into its cache file; false when nothing was
  // written. A name too long for the file system loses characters of its
  // subject part, never its fingerprint suffix nor its extension, so objects
  // with the same long subject still get files of their own.
  bool Store(const NVX::Cert& cert) const;
  bool Store(const NVX::Crl& crl) const;

  // The loaders read every regular file of the folder (not its subfolders):
  // all PEM objects of the kind, else one DER object. Foreign, unreadable and
  // special files (a FIFO does not block) and files over 256 MiB are ignored.
  // Nothing when that cache is off or DisableCache is set.
  //
  // Appends the cached certificates that are not expired, with their log line.
  void LoadCertificateFileCache(std::vector<NVX::Cert>& list);
  // Appends the cached CRLs that are not expired, with their log lines; an
  // expired one starts the process's purge thread (at most one per process).
  // A CRL without nextUpdate past its life counts as expired, and its file
  // is deleted at once (when it holds nothing else and did not change).
  void LoadCrlFileCache(std::vector<NVX::Crl>& list);
  // The same, appending new references to the parsed objects that the
  // process-wide memo holds instead of deep copies (an NVX::Crl copy decodes
  // the whole list again). The objects are shared: treat them as read-only.
  void LoadCertificateFileCache(std::vector<X509Ptr>& list);
  // The same list, shared: the very same vector while the folder and the
  // expiry decisions are unchanged (never null; empty when that cache is
  // off or holds nothing).
  std::shared_ptr<const std::vector<X509Ptr>> LoadSharedCertificateFileCache();
  void LoadCrlFileCache(std::vector<X509_CRLPtr>& list);
  // The same, and, when `sources` is given, the path of the file that holds
  // each CRL appended to it in step with `list`.
  void LoadCrlFileCache(std::vector<X509_CRLPtr>& list, std::vector<std::string>* sources);
  // Deletes the CRL cache file `path` (a file of the CRL cache folder) when
  // what it holds is nothing but `crl` (under X509_CRL_match), in the version
  // read now: a file that was rewritten meanwhile, or that holds anything
  // else besides, stays. True when the file was deleted.
  bool DeleteCrlFile(const std::string& path, const X509_CRL* crl) const;
  // Copies the caches under the settings folder into the current folders
  // when they differ: settings folder + "/" + "cache/certs" (no second "/"
  // when the folder text already ends with one), the way the set-up joins
  // them. Nothing happens without a settings folder or with DisableCache.
  void MergeFileCaches();

  // The twelve characters + , < > : " / \ | ? * % of `name` replaced by "_".
  static std::string SanitiseName(const std::string& name);
  // The path OpenCacheFile tries first; empty when that cache is off. The
  // last `keepTail` characters of the name survive any cut (the cut takes
  // its characters from before them).
  std::string CachePath(const std::string& name, uint32_t kind, size_t keepTail = 0) const;
  // OpenCacheFile that also tells the path it opened.
  BIOPtr OpenCacheFile(const std::string& name, uint32_t kind, std::string* openedPath, size_t keepTail = 0) const;

  // The purge thread's procedure: deletes the files of `dir` (not of its
  // subfolders) that hold expired CRLs (a CRL without nextUpdate: past
  // `lifeWithoutNextUpdate` seconds from its thisUpdate) and nothing else, PEM or DER, unless
  // the file changed after it was read. Returns how many it deleted. Stops
  // at the next file once the library is being unloaded or the process
  // ends, which wait for the purge thread.
  static int PurgeExpiredCrlFiles(std::string dir, uint32_t lifeWithoutNextUpdate);
  // Whether this process has started its purge thread.
  static bool PurgeThreadStarted();
  // Drops everything the process-wide memo of parsed cache files holds.
  static void ClearMemo();
  // How many times the memo listed a cache folder (a folder is listed
  // again only when its own stamp changed or had not settled).
  static uint64_t FolderListings();
  // How many loads were answered by the folder's watches, without a look at
  // any entry.
  static uint64_t UnchangedLoads();

  const std::string& CertCacheDir() const { return certCacheDir_; }
  const std::string& CrlCacheDir() const { return crlCacheDir_; }

 private:
  // Writes what `write` puts into a BIO to the cache file of `name`: in full
  // to a new file of its own, renamed into place once complete.
  bool WriteCacheFile(const std::string& name, uint32_t kind, size_t keepTail,
                      const std::function<int(BIO*)>& write) const;
  // Starts the purge thread over `dir` unless this process already has one.
  static void StartPurgeThread(const std::string& dir, uint32_t lifeWithoutNextUpdate);

  const Logger* logger_;
  std::string certCacheDir_, crlCacheDir_, settingsFolder_;
  bool cacheDisabled_ = false;
  uint32_t crlLife_ = kDefaultCrlLifeWithoutNextUpdate;
};

}  // namespace pki

#endif
