/*
 * Shared support for the store commands: ParseStoreOptions fills StoreOptions from the words after
 * a verb, StoreSession holds the store manager for one settings folder, and the remaining
 * functions turn library statuses, store files and certificates into messages, JSON and matches. A
 * certificate named on the command line is tried as a fingerprint first and only otherwise as a
 * subject, through ParseFingerprint, FingerprintMatches and SubjectMatches.
 */
#include "store_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "nvx/text.h"
#include "pki/crypto_api.h"
#include "pki/installer/nvxmsi.h"
#include "pki/pki.h"
#include "pki/platform/file_trust.h"
#include "tool_support.h"

namespace pkitool {

namespace {

// "--name VALUE" or "--name=VALUE". 0: not this option; 1: taken; -1: the
// value is missing.
int TakeValue(const char* name, int argc, char** argv, int& i, std::optional<std::string>& out) {
  // The spaced form also moves `i` onto the value so the caller's loop skips it; "--key=" is taken
  // with an empty value, and "--key" as the last word returns -1.
  const std::string arg = argv[i];
  const std::string prefix = std::string(name) + "=";
  if (arg == name) {
    if (i + 1 >= argc) return -1;
    out = argv[++i];
    return 1;
  }
  if (arg.rfind(prefix, 0) == 0) {
    out = arg.substr(prefix.size());
    return 1;
  }
  return 0;
}

}  // namespace

// Each word is tried as positional, then as a common option, then as a flag, then as a value
// option. An option whose flag is missing from `allowed` is reported as unknown, like a
// misspelling; a value option given twice keeps the later value.
bool ParseStoreOptions(const char* command, int argc, char** argv, uint32_t allowed, StoreOptions& options) {
  struct ValueOption {
    const char* name;
    uint32_t flag;
    std::optional<std::string>* target;
    const char* what;
  };
  const ValueOption valueOptions[] = {
      {"--password-file", kOptPasswordFile, &options.passwordFile, "a file"},
      {"--key-password-file", kOptKeyPasswordFile, &options.keyPasswordFile, "a file"},
      {"--key", kOptKeyFile, &options.keyFile, "a file"},
  };
  bool onlyPositional = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-", an empty word and everything after "--" are kept as positional words, in order.
    if (onlyPositional || arg.empty() || arg[0] != '-' || arg == "-") {
      options.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    // A negative result stops the parse without a message here; a positive one means the word was
    // consumed.
    if (const int common = TakeCommonOption(command, argc, argv, i); common != 0) {
      if (common < 0) return false;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if ((allowed & kOptJson) && arg == "--json") {
      options.json = true;
      continue;
    }
    if ((allowed & kOptAll) && arg == "--all") {
      options.all = true;
      continue;
    }
    if ((allowed & kOptNoPassword) && arg == "--no-password") {
      options.noPassword = true;
      continue;
    }
    bool taken = false;
    for (const ValueOption& option : valueOptions) {
      if (option.flag != 0 && (allowed & option.flag) == 0) continue;
      // TakeValue may advance `i` past the value, so the outer loop continues after it.
      const int result = TakeValue(option.name, argc, argv, i, *option.target);
      if (result < 0) {
        std::fprintf(stderr, "pkitool %s: %s needs %s\n", command, option.name, option.what);
        return false;
      }
      if (result > 0) {
        taken = true;
        break;
      }
    }
    if (!taken) {
      std::fprintf(stderr, "pkitool %s: unknown option '%s'\n", command, arg.c_str());
      return false;
    }
  }
  return true;
}

std::string StoreFilePath(const std::string& folder, const char* name) {
  return pki::installer::InstallerHelper().GetPKIAppDataFileFolder(name, pki::installer::kPkiSettingsFolder,
                                                                    folder.c_str());
}

namespace {

// The library's log for --verbose, set before the store manager opens.
bool StartLog() {
  // When this fails no callback is installed, and the false kept in logging_ keeps the destructor
  // from clearing one.
  if (!ShowLibraryLog(false)) return false;
  PKI_SetLogCallback(&support::PrintLogLine, 0);
  return true;
}

}  // namespace

// logging_ is declared before manager_, so StartLog runs before PKI_InitializeStoreManager. A null
// manager makes OwnStore return null and the destructor skip the cleanup.
StoreSession::StoreSession(const std::string& folder)
    : logging_(StartLog()), manager_(PKI_InitializeStoreManager(folder.c_str(), nullptr)) {}

// The callback is removed only after cleanup, so what the library logs while cleaning up still
// reaches it.
StoreSession::~StoreSession() {
  if (manager_ != nullptr) PKI_CleanupStoreManager();
  if (logging_) PKI_SetLogCallback(nullptr, 0);
}

MutableX509Provider* StoreSession::OwnStore() const {
  return manager_ != nullptr ? manager_->GetCVProvider() : nullptr;
}

// A missing path can only be explained by a refused folder; an existing one is checked through the
// same descriptor for being a regular file and against the file rules, and passing all of these
// leaves the content as the cause.
std::string StoreFileProblem(const std::string& path) {
  // Examined as the library reads it: one descriptor, opened without
  // waiting on a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      const std::string folder = pki::platform::UntrustedFolderReason(path);
      // Empty means simply missing, and ReportStoreFailure then falls back to StatusText.
      return folder.empty() ? std::string() : "refused: " + folder;
    }
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  struct stat info {};
  const bool examined = fstat(fd, &info) == 0;
  // errno is copied before close can change it.
  const int error = errno;
  close(fd);
  if (!examined) return std::string("cannot be read: ") + std::strerror(error);
  if (!S_ISREG(info.st_mode)) return "cannot be read: not a regular file";
  if (const std::string reason = pki::platform::UntrustedFileReason(path, info); !reason.empty()) {
    return "refused: " + reason;
  }
  return "cannot be read: it is damaged or not a PKCS#12 store (or its MAC does not verify); it is left as it is";
}

// An unreadable store is treated as an input problem (kExitUsage); every other status is a failure
// (kExitFailed). Example: a missing store file in a folder that is not refused prints "the store
// file cannot be read" and returns kExitUsage.
int ReportStoreFailure(const char* command, const std::string& path, uint32_t status) {
  if (status == PKI_STATUS_STORE_UNREADABLE) {
    std::string problem = StoreFileProblem(path);
    if (problem.empty()) problem = StatusText(status);
    std::fprintf(stderr, "pkitool %s: %s: %s\n", command, path.c_str(), problem.c_str());
    return kExitUsage;
  }
  std::fprintf(stderr, "pkitool %s: %s: %s\n", command, path.c_str(), StatusText(status).c_str());
  return kExitFailed;
}

// Only the group and other read bits count: mode 0644 warns with "(mode 0644)", 0620 stays silent.
// stat follows symlinks, and a missing or non-regular path is skipped without a word.
void WarnReadableKeyStore(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if ((info.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  std::fprintf(stderr,
               "pkitool: warning: the key store %s can be read by other users (mode %04o); the next change to it "
               "makes it 0600\n",
               path.c_str(), static_cast<unsigned>(info.st_mode & 07777));
}

// Unlisted codes fall to the default, e.g. 99 gives "status 99".
std::string StatusText(uint32_t status) {
  switch (status) {
    case PKI_STATUS_STORE_UNAVAILABLE: return "the store is not available";
    case PKI_STATUS_STORE_UNREADABLE: return "the store file cannot be read";
    case PKI_STATUS_STORE_NOT_WRITABLE: return "the store file cannot be written";
    case PKI_STATUS_KEY_NOT_WRAPPED: return "the private key could not be wrapped for storage";
    case PKI_STATUS_BAD_CERTIFICATE: return "the certificate cannot be decoded";
    case PKI_STATUS_NO_PRIVATE_KEY: return "no private key";
    case PKI_STATUS_NO_STORE_MANAGER: return "no store manager";
    case PKI_STATUS_FILE_NOT_OPENED: return "the file cannot be opened";
    case PKI_STATUS_PARSE_FAILED: return "the content does not parse";
    case PKI_STATUS_WRONG_PASSWORD: return "wrong password (the password does not open the file)";
    case PKI_STATUS_CERT_NOT_ACCEPTABLE: return "a certificate is not acceptable (not X.509 version 3)";
    case PKI_STATUS_INVALID_ARGUMENT: return "invalid argument";
    case PKI_STATUS_NO_MATCH: return "no matching certificate";
    case PKI_STATUS_OUT_OF_MEMORY: return "out of memory";
    case PKI_STATUS_NOT_VALID: return "the certificate or path does not validate (status 5)";
    case PKI_STATUS_CONFIG_NOT_WRITABLE: return "the configuration file cannot be written (status 7)";
    case PKI_STATUS_CONFIG_SYNTAX: return "the configuration has a syntax error (status 8)";
    case PKI_STATUS_SIGN_FAILED: return "signing failed or was refused (status 11)";
    case PKI_STATUS_SYSTEM_SIGN_FAILED: return "signing with the system store failed (status 12)";
    case PKI_STATUS_PUBKEY_UNREADABLE: return "the public key cannot be read (status 13)";
    case PKI_STATUS_NO_PASSWORD_CALLBACK: return "no password callback to ask with (status 20)";
    case PKI_STATUS_UNKNOWN_HASH: return "unknown hash id (status 21)";
    case PKI_STATUS_UNKNOWN_FILE_TYPE: return "unknown file type (status 26)";
    case PKI_STATUS_WRONG_OLD_PASSWORD: return "the old password is wrong (status 32)";
    case PKI_STATUS_OLD_VERSION: return "version 1 and 2 certificates are refused (status 33)";
    default: return "status " + std::to_string(status);
  }
}

std::string JsonString(std::string_view text) { return support::JsonString(text); }

// RSA-PSS keys count as "RSA". keyBits stays 0 without a crypto API, an X509 or a public key;
// notAfter stays empty when the expiry cannot be read, else it reads like 2030-01-31T23:59:59Z.
CertFacts DescribeCert(const NVX::Cert& cert) {
  CertFacts facts;
  facts.subject = cert.GetSubject(NVX::kNameDisplay);
  facts.subjectName = cert.GetSubjectSimpleName();
  facts.issuer = cert.GetIssuer(NVX::kNameDisplay);
  facts.issuerName = cert.GetIssuerCommonName();
  facts.serial = cert.GetSerialNum();
  facts.fingerprint = cert.GetDigest();
  facts.expired = cert.IsExpired();
  switch (cert.GetPubKeyType()) {
    case EVP_PKEY_RSA: case EVP_PKEY_RSA_PSS: facts.keyType = "RSA"; break;
    case EVP_PKEY_DSA: facts.keyType = "DSA"; break;
    case EVP_PKEY_EC: facts.keyType = "EC"; break;
    default: facts.keyType = "other"; break;
  }
  ICryptoApi* api = GetCryptoApi();
  if (api != nullptr && cert.GetX509() != nullptr) {
    if (EVP_PKEY* key = api->X509_get0_pubkey(cert.GetX509())) facts.keyBits = api->EVP_PKEY_get_bits(key);
  }
  PkiSystemTime time{};
  if (cert.GetExpireDate(time)) {
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02uZ", time.wYear, time.wMonth, time.wDay,
                  time.wHour, time.wMinute, time.wSecond);
    facts.notAfter = text;
  }
  return facts;
}

// An empty notAfter becomes null rather than "", while keyBits and expired are bare JSON values.
std::string CertFactsJson(const CertFacts& facts) {
  return "\"subject\":" + JsonString(facts.subject) + ",\"subjectName\":" + JsonString(facts.subjectName) +
         ",\"issuer\":" + JsonString(facts.issuer) + ",\"issuerName\":" + JsonString(facts.issuerName) +
         ",\"keyType\":" + JsonString(facts.keyType) + ",\"keyBits\":" + std::to_string(facts.keyBits) +
         ",\"serial\":" + JsonString(facts.serial) + ",\"notAfter\":" +
         (facts.notAfter.empty() ? std::string("null") : JsonString(facts.notAfter)) +
         ",\"expired\":" + (facts.expired ? "true" : "false") + ",\"fingerprint\":" + JsonString(facts.fingerprint);
}

// Codes above 3 print "none".
const char* UsageName(uint32_t usage) {
  switch (usage) {
    case 0: return "client authentication";
    case 1: return "e-mail protection";
    case 2: return "signing";
    case 3: return "any purpose";
    default: return "none";
  }
}

// Colons may follow only an even, non-zero count of digits and may not end the text or repeat:
// "AB:CD" passes, "A:BC", "AB:" and "AB::CD" fail, and "ABCD:EF" is read as ABCDEF. The digit
// count alone picks the hash: 40 for SHA-1, 64 for SHA-256.
bool ParseFingerprint(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      // Only between pairs of digits.
      if (out.empty() || out.size() % 2 != 0 || i + 1 == text.size() || text[i + 1] == ':') return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out.size() == 40 || out.size() == 64;
}

// Each byte gives two digits, high half first: 0x3A gives "3A". The empty result on failure never
// equals a parsed fingerprint.
std::string Sha256Fingerprint(const NVX::Cert& cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (cert.GetX509() == nullptr || X509_digest(cert.GetX509(), EVP_sha256(), digest, &length) != 1) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool FingerprintMatches(const NVX::Cert& cert, const std::string& fingerprint) {
  // 64 digits are compared with the SHA-256 computed here, any other length with GetDigest, the
  // form CertFacts records as SHA-1.
  return fingerprint.size() == 64 ? Sha256Fingerprint(cert) == fingerprint : cert.GetDigest() == fingerprint;
}

namespace {

// The text is copied out of the memory BIO before the unique_ptr frees it; any failure, including
// a null name, gives an empty string.
std::string PrintName(X509_NAME* name, unsigned long flags) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (bio == nullptr || name == nullptr || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return "";
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// A trailing newline is trimmed too, so a pasted line still matches.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Comparisons are exact, with no folding of case or spacing. Example: "subject= CN = Root\n" is
// trimmed to "CN = Root" before comparing; a form that fails to print is empty and skipped.
bool SubjectMatches(const NVX::Cert& cert, std::string_view wanted) {
  wanted = TrimBlanks(wanted);
  if (wanted.rfind("subject=", 0) == 0) wanted = TrimBlanks(wanted.substr(8));
  if (wanted.empty() || cert.GetX509() == nullptr) return false;
  X509_NAME* name = X509_get_subject_name(cert.GetX509());
  const std::string forms[] = {
      cert.GetSubject(NVX::kNameDisplay),
      cert.GetSubject(NVX::kNameCompare),
      PrintName(name, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB),  // openssl x509 -subject
      PrintName(name, XN_FLAG_ONELINE),
      PrintName(name, XN_FLAG_RFC2253),
      PrintName(name, XN_FLAG_COMPAT),
  };
  for (const std::string& form : forms) {
    if (!form.empty() && form == wanted) return true;
  }
  // The slash form lists the names in encoding order.
  if (wanted.front() == '/') {
    // wanted is not empty here, so front() above was valid; the buffer is allocated by OpenSSL and
    // freed with OPENSSL_free.
    char* oneline = X509_NAME_oneline(name, nullptr, 0);
    const bool match = oneline != nullptr && wanted == oneline;
    OPENSSL_free(oneline);
    return match;
  }
  return false;
}

// A text that parses as a fingerprint is never tried as a subject. Indexes follow the order of
// `certs`; several certificates can match, and none gives an empty vector.
std::vector<size_t> MatchCertificates(const std::vector<NVX::Cert>& certs, const std::string& wanted) {
  std::string fingerprint;
  const bool byFingerprint = ParseFingerprint(wanted, fingerprint);
  std::vector<size_t> matches;
  for (size_t i = 0; i < certs.size(); ++i) {
    if (byFingerprint ? FingerprintMatches(certs[i], fingerprint) : SubjectMatches(certs[i], wanted)) {
      matches.push_back(i);
    }
  }
  return matches;
}

const char* KeyTypeName(uint32_t type) {
  switch (type) {
    case PKI_KEY_RSA: return "RSA";
    case PKI_KEY_DSA: return "DSA";
    case PKI_KEY_EC: return "EC";
    default: return "other";
  }
}

}  // namespace pkitool
