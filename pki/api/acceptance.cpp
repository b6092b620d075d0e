// The four questions a host asks about a server's certificate: does it chain
// to a trust anchor (Verify), is it a valid self-signed certificate
// (VerifySelfSigned), was it issued for the host name (HostnameCheck), may
// it serve the purpose (PurposeCheck).
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <string>

#include "nvx/cert.h"
#include "nvx/text.h"
#include "pki/api/cpki.h"
#include "pki/crypto/owned.h"
#include "pki/validation/strict_checks.h"

namespace pki {

namespace {

// Extended key usage bits (OpenSSL's XKU_ values).
constexpr uint32_t kXkuServerAuth = 0x1;
constexpr uint32_t kXkuClientAuth = 0x2;
// Key usage bits (OpenSSL's KU_ values): digitalSignature, keyEncipherment,
// keyAgreement.
constexpr uint32_t kKuDigitalSignature = 0x80;
constexpr uint32_t kKuKeyEncipherment = 0x20;
constexpr uint32_t kKuKeyAgreement = 0x08;
// The key usages that let a certificate serve a TLS server (a signed key
// exchange, RSA key transport, or static key agreement) and a TLS client
// (a signed handshake or static key agreement), as OpenSSL's purposes
// X509_PURPOSE_SSL_SERVER and X509_PURPOSE_SSL_CLIENT define them.
constexpr uint32_t kKuTlsServer = kKuDigitalSignature | kKuKeyEncipherment | kKuKeyAgreement;
constexpr uint32_t kKuTlsClient = kKuDigitalSignature | kKuKeyAgreement;
constexpr uint32_t kAbsent = 0xFFFFFFFF;

// The certificate's IP-address alternative names in text form, separated by
// ", "; "(none)" when it has none.
std::string IpAlternativeNames(X509* x509) {
  ICryptoApi* api = Crypto();
  GENERAL_NAMESPtr names(static_cast<GENERAL_NAMES*>(api->X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr)));
  std::string out;
  const int count = names != nullptr ? api->stack_GENERAL_NAME_num(names.get()) : 0;
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = api->stack_GENERAL_NAME_value(names.get(), i);
    if (name == nullptr || name->type != GEN_IPADD) continue;
    const unsigned char* bytes = api->ASN1_STRING_get0_data(name->d.iPAddress);
    const int length = api->ASN1_STRING_length(name->d.iPAddress);
    char text[INET6_ADDRSTRLEN] = {};
    const char* printed = nullptr;
    if (bytes != nullptr && length == 4) printed = inet_ntop(AF_INET, bytes, text, sizeof(text));
    if (bytes != nullptr && length == 16) printed = inet_ntop(AF_INET6, bytes, text, sizeof(text));
    if (!out.empty()) out += ", ";
    out += printed != nullptr ? printed : "(malformed)";
  }
  return out.empty() ? std::string("(none)") : out;
}

// How a host name text reads as an address.
enum class HostForm {
  kName,       // a DNS name
  kAddress,    // an IPv4 or IPv6 address; `canonical` holds it as inet_ntop prints it
  kMalformed,  // neither: brackets around something other than an IPv6 address, or
               // a name whose last label is a number, which no DNS name has
};

// Whether `host` names an address. An address is an IPv4 dotted quad, any
// textual IPv6 form, an IPv6 address in brackets as URLs write it
// ("[::1]"), or one of the shorter or octal or hexadecimal IPv4 forms the
// resolver also reads as an address and connects to ("10.1" is 10.0.0.1,
// "0x0a.0.0.1" and "012.9.8.7" with its octal 012 are 10.x). Addresses keep
// their family: "::ffff:10.9.8.7" is an IPv6 address and matches only an
// IPv6 entry, as OpenSSL compares them.
HostForm ReadHost(const std::string& host, std::string& canonical) {
  unsigned char bytes[16] = {};
  char text[INET6_ADDRSTRLEN] = {};
  if (host.size() >= 2 && host.front() == '[') {
    const std::string inner = host.substr(1, host.size() - 2);
    if (host.back() != ']' || inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return HostForm::kMalformed;
    canonical = inet_ntop(AF_INET6, bytes, text, sizeof(text));
    return HostForm::kAddress;
  }
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    canonical = inet_ntop(AF_INET6, bytes, text, sizeof(text));
    return HostForm::kAddress;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_aton(host.c_str(), &v4) != 0) {
    canonical = inet_ntop(AF_INET, &v4, text, sizeof(text));
    return HostForm::kAddress;
  }
  // A last label of digits only (trailing dot and blanks aside) is an
  // address in a form not read above, never a DNS name.
  std::string last = host;
  while (!last.empty() && (last.back() == '.' || std::isspace(static_cast<unsigned char>(last.back())) != 0)) {
    last.pop_back();
  }
  last = last.substr(last.find_last_of('.') == std::string::npos ? 0 : last.find_last_of('.') + 1);
  const auto notDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) == 0; };
  std::string trimmed = last;
  trimmed.erase(0, trimmed.find_first_not_of(" \t+-"));
  if (!trimmed.empty() && std::none_of(trimmed.begin(), trimmed.end(), notDigit)) return HostForm::kMalformed;
  return HostForm::kName;
}

// Whether a host name ends in one dot at most: "host.example." names the
// same host as "host.example", two dots (or a lone dot) leave an empty label.
bool EndsInOneDotAtMost(const std::string& host) {
  if (host.empty() || host == ".") return false;
  return host.size() < 2 || host.compare(host.size() - 2, 2, "..") != 0;
}

}  // namespace

uint32_t CPKI::Verify(const unsigned char* der, uint32_t length, const PkiAsnBufferList* extra) {
  const ValidationInFlight inFlight(*this);
  const bool strict = strict_ != 0 || rejectOldVersions_ != 0;
  BeginOutcome();
  try {
    // Parsed once per distinct encoding: a host verifies the same server
    // certificate again and again.
    const X509Ptr cert = ParseCertificate(der, der != nullptr ? length : 0);
    ICryptoApi* api = Crypto();
    const std::string subject =
        cert != nullptr ? NVX::X509_NAME_to_str(api->X509_get_subject_name(cert.get()), NVX::kNameDisplay) : "";
    const std::string issuer =
        cert != nullptr ? NVX::X509_NAME_to_str(api->X509_get_issuer_name(cert.get()), NVX::kNameDisplay) : "";
    // An empty certificate reads as version 1, as NVX::Cert reports it.
    const long version = cert != nullptr ? api->X509_get_version(cert.get()) : 0;
    Log("Verify certificate:");
    Log("   subject:%s", subject.c_str());
    Log("   issuer:%s", issuer.c_str());
    if (version < 2 && strict) {
      Log("PKI_Verify: Version %d certificates not allowed.", static_cast<int>(version + 1));
      ValidationRecord record;
      record.status = PKI_STATUS_OLD_VERSION;
      record.reason = "version " + std::to_string(version + 1) + " certificates are refused";
      SetOutcome(std::move(record));
      return PKI_STATUS_OLD_VERSION;
    }
    SetCertificatePath(extra);
    return ValidatePath(cert.get());
  } catch (const std::exception& error) {
    Log("PKI_Verify: Certificate Error. %s", error.what());
    ValidationRecord record;
    record.status = PKI_STATUS_BAD_CERTIFICATE;
    record.reason = "the certificate cannot be decoded";
    SetOutcome(std::move(record));
    Crypto()->ERR_print_errors_cb(&CPathManager::LogOpenSslError, static_cast<CPathManager*>(this));
    Crypto()->ERR_clear_error();
    return PKI_STATUS_BAD_CERTIFICATE;
  }
}

uint32_t CPKI::VerifySelfSigned(const unsigned char* der, uint32_t length) {
  const bool strict = strict_ != 0 || rejectOldVersions_ != 0;
  const NVX::Cert cert(der, der != nullptr ? length : 0);
  if (cert.GetVersion() < 2 && strict) {
    Log("PKI_VerifySelfSigned: version %d self-signed certificates not allowed.",
        static_cast<int>(cert.GetVersion() + 1));
    return PKI_STATUS_OLD_VERSION;
  }
  if (cert.IsSelfIssued() && cert.IsLifetimeValid() && cert.VerifySignature()) return PKI_STATUS_OK;
  return PKI_STATUS_NOT_VALID;
}

uint32_t CPKI::HostnameCheck(const char* host, const unsigned char* der, uint32_t length) {
  if (host == nullptr || *host == '\0') {
    Log("PKI_HostnameCheck: attempted match of NULL host name");
    return 0;
  }
  const NVX::Cert cert(der, der != nullptr ? length : 0);
  Log("PKI_HostnameCheck: comparing '%s' in certificate Common Name (CN) and Subject Alternative Name (SAN) fields",
      host);
  X509* x509 = cert.GetX509();
  std::string address;
  const HostForm form = x509 != nullptr ? ReadHost(host, address) : HostForm::kName;
  if (form == HostForm::kMalformed) {
    Log("PKI_HostnameCheck: '%s' is neither a DNS name nor an IP address", host);
  } else if (form == HostForm::kAddress) {
    // An address matches only an iPAddress entry, compared as bytes: never
    // the common name or a DNS name that spells it, or a CA's name
    // constraints on addresses would not bind it.
    ICryptoApi* api = Crypto();
    Log("PKI_HostnameCheck: '%s' is an IP address: only IP alternate names are compared", host);
    Log("PKI_HostnameCheck: comparing '%s' with IP alternate name %s", host, IpAlternativeNames(x509).c_str());
    if (api->X509_check_ip_asc(x509, address.c_str(), 0) == 1) {
      Log("PKI_HostnameCheck: found match on IP alternate name");
      return 1;
    }
    api->ERR_clear_error();
  } else if (x509 != nullptr && !EndsInOneDotAtMost(host)) {
    Log("PKI_HostnameCheck: '%s' ends in an empty label, which no DNS name has", host);
  } else if (x509 != nullptr) {
    ICryptoApi* api = Crypto();
    const unsigned int flags = StrictChecks() ? kStrictHostFlags : 0;
    // One trailing dot ends the same name as none, on either side: the host
    // is compared without it, and with it for names written with one.
    std::string name = host;
    if (name.back() == '.') name.pop_back();
    const std::string dotted = name + ".";
    auto matches = [&](unsigned int with) {
      return api->X509_check_host(x509, name.c_str(), name.size(), with, nullptr) == 1 ||
             api->X509_check_host(x509, dotted.c_str(), dotted.size(), with, nullptr) == 1;
    };
    if (matches(flags)) {
      Log("PKI_HostnameCheck: found match on CN or SAN");
      return 1;
    }
    if (flags != 0 && matches(0)) {
      // Only OpenSSL's lenient rules match: name the rule that refuses.
      if (api->X509_get_ext_by_NID(x509, NID_subject_alt_name, -1) < 0) {
        Log("Strict certificate checks: '%s' matches only the common name, the certificate has no "
            "subjectAltName",
            host);
      } else {
        Log("Strict certificate checks: '%s' matches only a wildcard that is not the whole leftmost label", host);
      }
      api->ERR_clear_error();
      Log("PKI_HostnameCheck: no match found");
      return 0;
    }
    Log("PKI_HostnameCheck: comparing '%s' with IP alternate name %s", host, IpAlternativeNames(x509).c_str());
    if (api->X509_check_ip_asc(x509, host, 0) == 1) {
      Log("PKI_HostnameCheck: found match on IP alternate name");
      return 1;
    }
    api->ERR_clear_error();
  }
  Log("PKI_HostnameCheck: no match found");
  return 0;
}

uint32_t CPKI::PurposeCheck(uint32_t purpose, const unsigned char* der, uint32_t length) {
  uint32_t keyUsage = kAbsent;
  uint32_t extKeyUsage = kAbsent;
  const bool serverPurpose = purpose == 1 || purpose == 3;
  std::string strictProblem;
  try {
    const NVX::Cert cert(der, der != nullptr ? length : 0);
    keyUsage = cert.GetKeyUsage();
    extKeyUsage = cert.GetExtKeyUsage();
    if (StrictChecks() && serverPurpose) strictProblem = StrictServerProblem(cert.GetX509());
  } catch (const std::exception& error) {
    Log("PKI_PurposeCheck: Certificate Error: %s", error.what());
    return 0;
  }
  if (!strictProblem.empty()) {
    Log("Strict certificate checks: %s", strictProblem.c_str());
    Log("PKI_PurposeCheck: certificate cannot be used for this purpose");
    return 0;
  }
  uint32_t result = 1;
  if (extKeyUsage != kAbsent) {
    Log("PKI_PurposeCheck: extended key usage present");
    const uint32_t required = serverPurpose ? kXkuServerAuth : kXkuClientAuth;
    result = (extKeyUsage & required) != 0 ? 1 : 0;
  }
  if (keyUsage != kAbsent) {
    Log("PKI_PurposeCheck: key usage present");
    if ((keyUsage & (serverPurpose ? kKuTlsServer : kKuTlsClient)) == 0) result = 0;
  }
  if (result == 0) Log("PKI_PurposeCheck: certificate cannot be used for this purpose");
  return result;
}

uint32_t CPKI::SetVerifyPurpose(uint32_t purpose) {
  if (purpose != 1 && purpose != 2 && purpose != 3) {
    Log("PKI_SetVerifyPurpose: unknown purpose %u", purpose);
    return PKI_STATUS_INVALID_ARGUMENT;
  }
  const bool server = purpose != 2;
  SetPathPurpose(server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
  Log("PKI_SetVerifyPurpose: paths are checked for TLS %s use", server ? "server" : "client");
  return PKI_STATUS_OK;
}

}  // namespace pki
