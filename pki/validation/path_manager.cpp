#include "pki/validation/path_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pki/installer/nvxmsi.h"
#include "pki/platform/paths.h"
#include "pki/retrieval/url_parser.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"

namespace pki {

namespace {

// Folder and file names below the settings folder.
constexpr char kCacheFolder[] = "cache";
constexpr char kCertCacheFolder[] = "cache/certs";
constexpr char kCrlCacheFolder[] = "cache/crls";

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// `folder` followed by exactly one separator.
std::string WithSeparator(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

// The calling user may write to the file or folder.
bool IsWriteable(const std::string& path) {
  return !path.empty() && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// A folder in which nobody but the user (or root) can place or swap files:
// a real directory owned by the user or root, not writable by others unless
// it carries the sticky bit. Checked for the folder and every parent, since
// a parent that others may write lets them replace the folder itself.
bool IsPrivateFolder(const std::string& folder) {
  std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  if (!path.is_absolute()) return false;
  const uid_t self = geteuid();
  bool leaf = true;
  while (true) {
    struct stat info {};
    const std::string text = path.string();
    if (lstat(text.empty() ? "/" : text.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != self && info.st_uid != 0) return false;
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (leaf && othersWrite) return false;  // the cache folder itself stays ours alone
    if (!leaf && othersWrite && (info.st_mode & S_ISVTX) == 0) return false;
    leaf = false;
    if (!path.has_relative_path()) return true;
    path = path.parent_path();
  }
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void CreateFolderChain(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
}

// Creates every missing folder of `path` with mode 0700.
void CreatePrivateChain(const std::string& path) {
  if (path.empty()) return;
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(path)) {
    partial /= part;
    const std::string text = partial.string();
    if (text.empty() || text == "/") continue;
    mkdir(text.c_str(), 0700);
  }
}

// Why `folder` cannot hold this user's caches, or empty when it can: it
// must be a real folder (not a link to one), belong to the effective user
// and be closed to everybody else. The checks are made on the folder opened
// without following a link, so that what is checked is what is there.
std::string ForeignFolderReason(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat entry {};
    if (lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) return folder + " is a link";
    if (error == ENOTDIR) return folder + " is not a folder";
    return folder + ": " + std::strerror(error);
  }
  struct stat info {};
  const bool known = fstat(fd, &info) == 0;
  const int error = errno;
  close(fd);
  if (!known) return folder + ": " + std::strerror(error);
  if (info.st_uid != geteuid()) return folder + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return folder + " is open to other users (mode " + mode + ")";
  }
  if (!IsPrivateFolder(folder)) return folder + " lies in a folder that other users may change";
  return {};
}

// Creates `folder` (and missing parents) for the user alone. False, with
// the cause, when it is not there afterwards.
bool MakeUserFolder(const std::string& folder, std::string& problem) {
  CreatePrivateChain(folder);
  struct stat info {};
  if (lstat(folder.c_str(), &info) == 0) return true;
  problem = folder + " cannot be created: " + std::strerror(errno);
  return false;
}

// The folder, with a trailing "/", that holds the caches when the settings
// folder cannot: the user's own cache folder, else a folder of the user's
// id in the temporary folder. Empty, with the cause in `problem`, when the
// folder there is not the user's alone (another user made it first, a link
// was planted, its mode lets others in): the caches are then not kept.
std::string PrivateCacheRoot(std::string& problem) {
  std::string folder = platform::UserCacheFolder();
  if (folder.empty() || !MakeUserFolder(folder, problem)) {
    // No home to keep caches in (a service account): the temporary folder
    // is shared, so the folder is named after the user and must be theirs.
    folder = platform::TempFolder() + "pki-cache-" + std::to_string(geteuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      problem = folder + " cannot be created: " + std::strerror(errno);
      return {};
    }
  }
  // Links above the folder (a home or a temporary folder kept elsewhere)
  // are resolved, so that the checks see the folders that hold it; the
  // folder itself must not be a link.
  const std::filesystem::path path(folder);
  std::error_code error;
  const std::filesystem::path parent = std::filesystem::canonical(path.parent_path(), error);
  if (!error) folder = (parent / path.filename()).string();
  problem = ForeignFolderReason(folder);
  return problem.empty() ? folder + "/" : std::string();
}

}  // namespace


CPathManager::CPathManager(const Logger* logger, PkiSlotEventCallback slotRelay)
    : logger_(logger), slotRelay_(slotRelay), fileCaches_(logger) {}

CPathManager::~CPathManager() = default;

void CPathManager::ResolveFolders() {
  if (!configFile_.empty()) return;
  const installer::CNVXMSI& helper = installer::InstallerHelper();
  const char* base = settingsFolder_.c_str();
  configFile_ = helper.GetPKIAppDataFileFolder("pki_config", installer::kPkiSettingsFolder, base);
  identityStoreFile_ = helper.GetPKIAppDataFileFolder("identity_store.p12", installer::kPkiSettingsFolder, base);
  trustStoreFile_ = helper.GetPKIAppDataFileFolder("trust_store.p12", installer::kPkiSettingsFolder, base);
  certCacheDir_ = helper.GetPKIAppDataFileFolder(kCertCacheFolder, installer::kPkiSettingsFolder, base);
  crlCacheDir_ = helper.GetPKIAppDataFileFolder(kCrlCacheFolder, installer::kPkiSettingsFolder, base);
  resolvedCertCacheDir_ = certCacheDir_;
  resolvedCrlCacheDir_ = crlCacheDir_;
  defaultTrustStoreFile_ = settingsFolder_ + "/" + "trust_store.p12";
  userTrustStoreFile_ = helper.GetPKIAppDataFileFolder("trust_store.p12", installer::kUserAppDataFolder, nullptr);
  machineTrustStoreFile_ = helper.GetPKIAppDataFileFolder("trust_store.p12", installer::kMachineDataFolder, nullptr);
  isUserAdmin_ = helper.IsUserAdmin(machineTrustStoreFile_);
  // Only named: the folder is made by whatever first writes into it, so that
  // a session leaves no empty folder behind.
  logFolder_ = helper.GetLogDirectory();
}

void CPathManager::PrepareFolders(const char* folder, const char* configText) {
  if (ownsStoreManager_) return;
  const std::string requested = folder != nullptr ? folder : "";
  // The paths are resolved once per folder: set up again for another
  // folder (after the store manager was released), they are resolved anew
  // instead of silently reopening the first folder's stores.
  if (requested != settingsFolder_) configFile_.clear();
  settingsFolder_ = requested;
  ResolveFolders();
  if (logger_ != nullptr) {
    logger_->Log("Using PKI configuration file: %s", configFile_.c_str());
    logger_->Log("Using Corvane trust store file: %s", trustStoreFile_.c_str());
    logger_->Log("Certificate file cache: %s", certCacheDir_.c_str());
    logger_->Log("CRL file cache: %s", crlCacheDir_.c_str());
  }
  StoreSettings settings;
  // The store manager calls the relay with a null context.
  settings.slotCallback = slotRelay_;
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
  static const PkiSessionParams kNoParams{};
  static const PkiConfig kNoConfig = [] {
    PkiConfig defaults{};
    defaults.ldapTimeout = 10;
    defaults.sshUseSystemTrusts = 1;
    defaults.sslUseSystemTrusts = 1;
    defaults.ocspErrSec = 3900;
    defaults.ocspMaxAge = -1;
    return defaults;
  }();
  const PkiSessionParams& session = params != nullptr ? *params : kNoParams;
  const PkiConfig& settings = config != nullptr ? *config : kNoConfig;
  // A message without arguments goes through "%s", so that no text is ever
  // read as a format.
  auto log = [this](const char* format, auto... args) {
    if (logger_ == nullptr) return;
    if constexpr (sizeof...(args) == 0) {
      logger_->Log("%s", format);
    } else {
      logger_->Log(format, args...);
    }
  };

  PrepareFolders(session.settingsFolder, session.configText);
  certificatePath_.clear();

  uint32_t expected = 0;
  if (!initialised_.compare_exchange_strong(expected, 1)) return;
  // The lists are rebuilt by the full set-up only: emptying them on a repeated
  // call would leave the running session without its LDAP servers and OCSP
  // responders.
  ldapServers_.clear();
  ocspResponders_.clear();
  // Every session starts from the folders the installer helper named, so a
  // previous session's move or switch-off does not stick.
  certCacheDir_ = resolvedCertCacheDir_;
  crlCacheDir_ = resolvedCrlCacheDir_;
  cacheDisabled_ = settings.disableCache;
  fileCaches_.Configure(certCacheDir_, crlCacheDir_, cacheDisabled_ != 0, settingsFolder_);
  fileCaches_.MergeFileCaches();
  ownTrustMemo_.Clear();
  preparedStore_ = PreparedStore();

  isTls_ = session.isTls != 0;
  if (session.strict != 0) {
    useSystemTrusts_ = false;
  } else {
    useSystemTrusts_ = (session.isTls != 0 ? settings.sslUseSystemTrusts : settings.sshUseSystemTrusts) == 1;
  }

  const StoreManagerRef manager(logger_);
  const std::shared_ptr<AltProvider> alternate = manager ? manager->SharedAlternateStore() : nullptr;
  if (alternate != nullptr && (alternate->GetAddFlags() & 4) != 0) {
    trustSourceFlags_ = 4;
  } else {
    trustSourceFlags_ = 2 | (useSystemTrusts_ ? 1 : 0);
  }

  validateTrustAnchors_ = settings.validateTrustAnchors != 0;
  log("Validate self signed trust anchors: %s", YesNo(validateTrustAnchors_));
  includeExpiredCerts_ = settings.includeExpiredCerts != 0;
  log("Include expired certificates: %s", YesNo(includeExpiredCerts_));

  useCrls_ = session.useCrls != 0 ? 1 : 0;
  useOcsp_ = session.useOcsp != 0 ? 1 : 0;
  if (session.strict != 0 && useCrls_ == 0 && useOcsp_ == 0) useCrls_ = 1;
  log("Using CRLs: %s", YesNo(useCrls_ != 0));
  log("Using OCSP: %s", YesNo(useOcsp_ != 0));

  if (settings.ldapTimeout == 0) {
    ldapTimeout_ = kDefaultLdapTimeout;
    log("LDAP Timeout: not set, using default of %d seconds", static_cast<int>(ldapTimeout_));
  } else {
    ldapTimeout_ = settings.ldapTimeout;
    log("LDAP Timeout: %d seconds", static_cast<int>(ldapTimeout_));
  }

  for (uint32_t i = 0; settings.ldapUrls != nullptr && i < settings.ldapUrlCount; ++i) {
    const char* url = settings.ldapUrls[i] != nullptr ? settings.ldapUrls[i] : "";
    if (IsLdapUrl(url)) {
      log("LDAP URL: %s", url);
      ldapServers_.emplace_back(url);
    } else {
      log("Skipping LDAP URL (parsing error): %s", url);
    }
  }

  for (uint32_t i = 0; settings.ocspResponders != nullptr && i < settings.ocspResponderCount; ++i) {
    const PkiOcspResponderEntry& entry = settings.ocspResponders[i];
    if (entry.enabled == 0) continue;
    const char* url = entry.url != nullptr ? entry.url : "";
    ocspResponders_.emplace_back(url);
    if (useOcsp_ != 0) log("OCSP Responder: %s", url);
  }

  ocspNonce_ = settings.ocspNonce != 0;
  ocspErrSec_ = settings.ocspErrSec;
  ocspMaxAge_ = settings.ocspMaxAge;
  if (useOcsp_ != 0) {
    log("OCSP Nonce: %s", ocspNonce_ ? "enabled" : "disabled");
    // The leeway the session's validations use (the strict profile narrows
    // it).
    log("OCSP response tolerated error range is %ld second(s)", static_cast<long>(OcspLeeway()));
    log("OCSP response maximum age is %ld second(s)", static_cast<long>(ocspMaxAge_));
    log("OCSP response without nextUpdate maximum age is %lu second(s)",
        static_cast<unsigned long>(ocspMaxAgeWithoutNextUpdate_));
  }

  PrepareCacheFolders(session.settingsFolder);
  fileCaches_.Configure(certCacheDir_, crlCacheDir_, cacheDisabled_ != 0, settingsFolder_);
}

void CPathManager::PrepareCacheFolders(const char* sessionFolder) {
  // A message without arguments goes through "%s", so that no text is ever
  // read as a format.
  auto log = [this](const char* format, auto... args) {
    if (logger_ == nullptr) return;
    if constexpr (sizeof...(args) == 0) {
      logger_->Log("%s", format);
    } else {
      logger_->Log(format, args...);
    }
  };
  const std::string folder = sessionFolder != nullptr ? sessionFolder : "";
  // Without a settings folder the base is only the parent of the resolved
  // cache folders, which are created with their parents below.
  std::string base = folder.empty() ? std::string() : WithSeparator(folder) + kCacheFolder;
  const bool moved = !folder.empty() && !IsWriteable(folder);
  if (moved) {
    // A folder that is simply not there yet (a new user) is no fault of its
    // rights: say so before the fixed line, which reads as one.
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
      log("PKI settings folder %s does not exist yet: nothing is read from it, it is created when settings are "
          "first saved, and until then file caches live in the user's own cache folder.",
          folder.c_str());
    }
    log("PKI settings folder is not writeable.  File cache directories will use the temp folder.");
  }

  cacheDisabled_ = cacheDisabled_ != 0 ? 1 : 0;
  if (cacheDisabled_ != 0) {
    log("Cert and Crl caching disabled in configuration file");
    certCacheDir_.clear();
    crlCacheDir_.clear();
    return;
  }
  if (moved) {
    // The caches move to a folder of this user alone, where nobody else can
    // place or swap files. When the folder found there is not the user's
    // own, nothing is cached for the session.
    std::string problem;
    const std::string root = PrivateCacheRoot(problem);
    if (root.empty()) {
      log("Cert and Crl caching disabled, the user's cache folder cannot be used: %s", problem.c_str());
      certCacheDir_.clear();
      crlCacheDir_.clear();
      return;
    }
    base = root + kCacheFolder;
    certCacheDir_ = root + kCertCacheFolder;
    crlCacheDir_ = root + kCrlCacheFolder;
    CreatePrivateChain(base);
    CreatePrivateChain(certCacheDir_);
    CreatePrivateChain(crlCacheDir_);
  } else {
    CreateFolderChain(base);
    CreateFolderChain(certCacheDir_);
    CreateFolderChain(crlCacheDir_);
  }
  if (!IsDirectory(certCacheDir_) || (moved && !IsPrivateFolder(certCacheDir_))) {
    log("Certificate caching disabled, unable to create or write to directory: %s", certCacheDir_.c_str());
    certCacheDir_.clear();
  }
  if (!IsDirectory(crlCacheDir_) || (moved && !IsPrivateFolder(crlCacheDir_))) {
    log("CRL caching disabled, unable to create or write to directory: %s", crlCacheDir_.c_str());
    crlCacheDir_.clear();
  }
}

void CPathManager::SetSessionAcceptance(bool strict, bool fips, uint32_t allowMd5, uint32_t allowMd2) {
  rejectOldVersions_ = strict ? 1 : 0;
  allowMd5_ = (strict || fips) ? 0 : allowMd5;
  allowMd2_ = (strict || fips) ? 0 : allowMd2;
}

void CPathManager::ReleaseStoreManager() {
  if (!ownsStoreManager_) return;
  CleanupStoreManager(logger_);
  ownsStoreManager_ = false;
}

void CPathManager::Reset() {
  initialised_.store(0);
  ReleaseStoreManager();
}

}  // namespace pki
