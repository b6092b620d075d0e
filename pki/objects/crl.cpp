/*
 * Crl wraps one OpenSSL X509_CRL that it owns, under the same rules as Cert. Decoding or
 * X509_CRL_dup gives each object its own CRL, copy assignment duplicates before freeing, and moves
 * hand over the pointer and leave the source null. Accessors return a fixed fallback for a null
 * CRL.
 */
#include "nvx/crl.h"

#include <openssl/x509v3.h>

#include "nvx/text.h"
#include "pki/crypto/owned.h"
#include "pki/objects/general_names.h"
#include "pki/objects/system_time.h"

namespace NVX {

namespace {

using pki::Crypto;

X509_CRL* Duplicate(const X509_CRL* crl) { return crl != nullptr ? Crypto()->X509_CRL_dup(crl) : nullptr; }

}  // namespace

Crl::Crl() = default;

Crl::Crl(const unsigned char* der, uint32_t length) {
  if (der == nullptr || length == 0) return;
  const unsigned char* cursor = der;
  // A failed decode leaves crl_ null, and later calls then take their null fallbacks.
  crl_ = Crypto()->d2i_X509_CRL(nullptr, &cursor, static_cast<long>(length));
}

Crl::Crl(X509_CRL* crl) : crl_(Duplicate(crl)) {}

Crl::Crl(const Crl& other) : crl_(Duplicate(other.crl_)) {}

Crl::Crl(Crl&& other) noexcept : crl_(other.crl_) { other.crl_ = nullptr; }

Crl& Crl::operator=(Crl&& other) noexcept {
  if (this == &other) return *this;
  if (crl_ != nullptr) Crypto()->X509_CRL_free(crl_);
  crl_ = other.crl_;
  other.crl_ = nullptr;
  return *this;
}

Crl::~Crl() {
  if (crl_ != nullptr) Crypto()->X509_CRL_free(crl_);
}

Crl& Crl::operator=(const Crl& other) {
  if (this == &other) return *this;
  X509_CRL* copy = Duplicate(other.crl_);
  if (crl_ != nullptr) Crypto()->X509_CRL_free(crl_);
  crl_ = copy;
  return *this;
}

std::string Crl::GetDigest() const {
  if (crl_ == nullptr) return {};
  ICryptoApi* api = Crypto();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 of the CRL's DER as upper-case hex, or "" when the digest fails.
  if (api->X509_CRL_digest(crl_, api->EVP_sha1(), digest, &length) != 1) return {};
  return buf_to_hexstr(digest, length);
}

std::string Crl::GetIssuer(uint32_t flags) const {
  if (crl_ == nullptr) return {};
  return X509_NAME_to_str(Crypto()->X509_CRL_get_issuer(crl_), flags);
}

void* Crl::GetIssuerX509Name() const {
  if (crl_ == nullptr) return nullptr;
  // This is the CRL's internal name, returned untyped and not copied. It must not be freed, and it
  // is valid only while this Crl holds the same CRL.
  return Crypto()->X509_CRL_get_issuer(crl_);
}

// A full name counts only when its first name is a directoryName; a name
// relative to the CRL issuer is completed with the issuer, so that the text
// can be compared with Cert::GetCrlIssuer(kNameCompare).
std::string Crl::GetIdpName() const { return pki::IssuingDistributionPointName(crl_); }

bool Crl::GetNextUpdate(PkiSystemTime& out) const {
  if (crl_ == nullptr) return false;
  return pki::AsnTimeToSystemTime(Crypto()->X509_CRL_get0_nextUpdate(crl_), out);
}

bool Crl::IsExpired() const {
  // A missing CRL counts as not expired, the reverse of Cert::IsExpired.
  if (crl_ == nullptr) return false;
  // A CRL without a readable nextUpdate never expires.
  bool converted = false;
  const bool past = pki::IsAsnTimePast(Crypto()->X509_CRL_get0_nextUpdate(crl_), converted);
  return converted && past;
}

}  // namespace NVX
