// The four questions a host asks about a server's certificate: does it chain
// to a trust anchor (Verify), is it a valid self-signed certificate
// (VerifySelfSigned), was it issued for the host name (HostnameCheck), may
// it serve the purpose (PurposeCheck).
#include <arpa/inet.h>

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
// Key usage bit digitalSignature (KU_DIGITAL_SIGNATURE).
constexpr uint32_t kKuDigitalSignature = 0x80;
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

}  // namespace

uint32_t CPKI::Verify(const unsigned char* der, uint32_t length, const PkiAsnBufferList* extra) {
  const ValidationInFlight inFlight(*this);
  const bool strict = strict_ != 0 || rejectOldVersions_ != 0;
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
      return PKI_STATUS_OLD_VERSION;
    }
    SetCertificatePath(extra);
    return ValidatePath(cert.get());
  } catch (const std::exception& error) {
    Log("PKI_Verify: Certificate Error. %s", error.what());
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
  if (x509 != nullptr) {
    ICryptoApi* api = Crypto();
    const unsigned int flags = StrictChecks() ? kStrictHostFlags : 0;
    if (api->X509_check_host(x509, host, std::strlen(host), flags, nullptr) == 1) {
      Log("PKI_HostnameCheck: found match on CN or SAN");
      return 1;
    }
    if (flags != 0 && api->X509_check_host(x509, host, std::strlen(host), 0, nullptr) == 1) {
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
    if ((keyUsage & kKuDigitalSignature) == 0) result = 0;
  }
  if (result == 0) Log("PKI_PurposeCheck: certificate cannot be used for this purpose");
  return result;
}

}  // namespace pki
