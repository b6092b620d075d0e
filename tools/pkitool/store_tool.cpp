#include "store_tool.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "nvx/text.h"
#include "pki/crypto_api.h"
#include "pki/installer/nvxmsi.h"
#include "pki/pki.h"
#include "tool_support.h"

namespace pkitool {

namespace {

// "--name VALUE" or "--name=VALUE". 0: not this option; 1: taken; -1: the
// value is missing.
int TakeValue(const char* name, int argc, char** argv, int& i, std::optional<std::string>& out) {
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
    if (onlyPositional || arg.empty() || arg[0] != '-' || arg == "-") {
      options.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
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
    bool taken = false;
    for (const ValueOption& option : valueOptions) {
      if (option.flag != 0 && (allowed & option.flag) == 0) continue;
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

StoreSession::StoreSession(const std::string& folder)
    : manager_(PKI_InitializeStoreManager(folder.c_str(), nullptr)) {}

StoreSession::~StoreSession() {
  if (manager_ != nullptr) PKI_CleanupStoreManager();
}

MutableX509Provider* StoreSession::OwnStore() const {
  return manager_ != nullptr ? manager_->GetCVProvider() : nullptr;
}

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
    default: return "status " + std::to_string(status);
  }
}

std::string JsonString(std::string_view text) { return support::JsonString(text); }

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

std::string CertFactsJson(const CertFacts& facts) {
  return "\"subject\":" + JsonString(facts.subject) + ",\"subjectName\":" + JsonString(facts.subjectName) +
         ",\"issuer\":" + JsonString(facts.issuer) + ",\"issuerName\":" + JsonString(facts.issuerName) +
         ",\"keyType\":" + JsonString(facts.keyType) + ",\"keyBits\":" + std::to_string(facts.keyBits) +
         ",\"serial\":" + JsonString(facts.serial) + ",\"notAfter\":" +
         (facts.notAfter.empty() ? std::string("null") : JsonString(facts.notAfter)) +
         ",\"expired\":" + (facts.expired ? "true" : "false") + ",\"fingerprint\":" + JsonString(facts.fingerprint);
}

const char* UsageName(uint32_t usage) {
  switch (usage) {
    case 0: return "client authentication";
    case 1: return "e-mail protection";
    case 2: return "signing";
    case 3: return "any purpose";
    default: return "none";
  }
}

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
  return out.size() == 40;
}

}  // namespace pkitool
