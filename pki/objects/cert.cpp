/*
 * Cert wraps one OpenSSL X509 that it owns and reaches it only through the Crypto() facade,
 * answering with strings, Bytes, numbers or flags. Each constructor that takes a certificate makes
 * its own, by decoding DER or by deep-copying with X509_dup, so callers keep ownership of what
 * they pass. The destructor and both assignments free the held certificate. Every accessor first
 * checks for a null certificate and returns a fixed fallback that differs by method: empty, "<No
 * Name>", 0, all usage bits, or expired. Names are printed through the text helpers, and validity
 * times go through the system_time conversions.
 */
#include "nvx/cert.h"

#include <openssl/x509v3.h>

#include "nvx/text.h"
#include "pki/crypto/owned.h"
#include "pki/objects/general_names.h"
#include "pki/objects/system_time.h"

namespace NVX {

namespace {

using pki::Crypto;

// GetSubjectSimpleName returns this whenever no usable name is found, including when there is no
// certificate.
constexpr const char kNoName[] = "<No Name>";
// Mask returned for a null certificate: every bit is set, so a missing certificate reports every
// key and extended usage.
constexpr uint32_t kAllUsages = 0xFFFFFFFF;

// A deep copy, so a Cert never shares or frees the caller's X509. Null stays null, and a failed
// copy also gives null.
X509* Duplicate(const X509* x509) { return x509 != nullptr ? Crypto()->X509_dup(x509) : nullptr; }

// The decoded alternative-name extension `nid` (subjectAltName or
// issuerAltName); null when the certificate has none.
pki::GENERAL_NAMESPtr DecodeAltNames(const X509* x509, int nid) {
  // The smart pointer frees the decoded extension. A missing or undecodable extension comes back
  // as null.
  return pki::GENERAL_NAMESPtr(
      static_cast<GENERAL_NAMES*>(Crypto()->X509_get_ext_d2i(x509, nid, nullptr, nullptr)));
}

// The content bytes of a string, without a terminator.
Bytes StringBytes(const ASN1_STRING* value) {
  ICryptoApi* api = Crypto();
  const int length = api->ASN1_STRING_length(value);
  const unsigned char* data = api->ASN1_STRING_get0_data(value);
  // A zero-length or missing payload yields empty Bytes. Otherwise the data is copied by Bytes, so
  // the result outlives `value`.
  if (length < 1 || data == nullptr) return Bytes();
  return Bytes(static_cast<uint32_t>(length), data);
}

// The DER encoding of a unique identifier (a BIT STRING).
Bytes EncodeBitString(const ASN1_BIT_STRING* value) {
  unsigned char* der = nullptr;
  const int length = Crypto()->i2d_ASN1_BIT_STRING(value, &der);
  // `owned` frees the DER buffer allocated by i2d on return, after Bytes has made its own copy.
  pki::CryptoBuffer<unsigned char> owned(der);
  if (length <= 0 || der == nullptr) return Bytes();
  return Bytes(static_cast<uint32_t>(length), der);
}

// Whether any name of `a` equals any name of `b`.
bool ShareAName(const GENERAL_NAMES* a, const GENERAL_NAMES* b) {
  ICryptoApi* api = Crypto();
  // Every pair is compared with GENERAL_NAME_cmp, and the first equal pair ends the search. Issuer
  // names {DNS:a, DNS:b} and subject names {DNS:b} match at i=1, j=0.
  const int countA = api->stack_GENERAL_NAME_num(a);
  const int countB = api->stack_GENERAL_NAME_num(b);
  for (int i = 0; i < countA; ++i) {
    GENERAL_NAME* left = api->stack_GENERAL_NAME_value(a, i);
    for (int j = 0; j < countB; ++j) {
      if (api->GENERAL_NAME_cmp(left, api->stack_GENERAL_NAME_value(b, j)) == 0) return true;
    }
  }
  return false;
}

}  // namespace

Cert::Cert() = default;

Cert::Cert(const unsigned char* der, uint32_t length) {
  if (der == nullptr || length == 0) return;
  // d2i advances the pointer it is given, so it gets a copy and `der` stays intact. A failed
  // decode leaves x509_ null, and the object is empty.
  const unsigned char* cursor = der;
  x509_ = Crypto()->d2i_X509(nullptr, &cursor, static_cast<long>(length));
}

Cert::Cert(X509* x509) : x509_(Duplicate(x509)) {}

Cert::Cert(const Cert& other) : x509_(Duplicate(other.x509_)) {}

// The source keeps a null certificate, which its destructor and accessors treat as empty.
Cert::Cert(Cert&& other) noexcept : x509_(other.x509_) { other.x509_ = nullptr; }

Cert& Cert::operator=(Cert&& other) noexcept {
  if (this == &other) return *this;
  if (x509_ != nullptr) Crypto()->X509_free(x509_);
  x509_ = other.x509_;
  other.x509_ = nullptr;
  return *this;
}

Cert::~Cert() {
  if (x509_ != nullptr) Crypto()->X509_free(x509_);
}

Cert& Cert::operator=(const Cert& other) {
  if (this == &other) return *this;
  // The copy is made before the old certificate is freed. If X509_dup fails, the object ends up
  // empty instead of keeping its old certificate.
  X509* copy = Duplicate(other.x509_);
  if (x509_ != nullptr) Crypto()->X509_free(x509_);
  x509_ = copy;
  return *this;
}

Bytes Cert::Encode() const {
  if (x509_ == nullptr) return Bytes();
  unsigned char* der = nullptr;
  // The DER buffer is owned and freed the same way as in EncodeBitString. An encoding failure
  // yields empty Bytes.
  const int length = Crypto()->i2d_X509(x509_, &der);
  pki::CryptoBuffer<unsigned char> owned(der);
  if (length <= 0 || der == nullptr) return Bytes();
  return Bytes(static_cast<uint32_t>(length), der);
}

std::string Cert::GetSubject(uint32_t flags) const {
  if (x509_ == nullptr) return {};
  return X509_NAME_to_str(Crypto()->X509_get_subject_name(x509_), flags);
}

std::string Cert::GetIssuer(uint32_t flags) const {
  if (x509_ == nullptr) return {};
  return X509_NAME_to_str(Crypto()->X509_get_issuer_name(x509_), flags);
}

std::string Cert::GetSubjectCommonName() const {
  if (x509_ == nullptr) return {};
  return X509_NAME_get_cn(Crypto()->X509_get_subject_name(x509_));
}

std::string Cert::GetIssuerCommonName() const {
  if (x509_ == nullptr) return {};
  return X509_NAME_get_cn(Crypto()->X509_get_issuer_name(x509_));
}

std::string Cert::GetSubjectSimpleName() const {
  if (x509_ == nullptr) return kNoName;
  ICryptoApi* api = Crypto();
  const X509_NAME* subject = api->X509_get_subject_name(x509_);
  if (subject == nullptr) return kNoName;
  // The first kind present wins, even when its value turns out empty.
  static const int kPreference[] = {NID_commonName, NID_pkcs9_emailAddress, NID_organizationalUnitName,
                                    NID_organizationName};
  // With only O=Example and emailAddress=x, the email is returned because emailAddress comes
  // first. A subject whose CN is empty gives "<No Name>" even when an email is present.
  for (const int nid : kPreference) {
    // Starting from -1 finds the first entry of each kind; later entries of that kind are not
    // read.
    const int index = api->X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    const X509_NAME_ENTRY* entry = api->X509_NAME_get_entry(subject, index);
    const ASN1_STRING* data = entry != nullptr ? api->X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (data == nullptr || api->ASN1_STRING_length(data) < 1) return kNoName;
    return ASN1STR_to_str(data);
  }
  return kNoName;
}

std::string Cert::GetSerialNum() const {
  if (x509_ == nullptr) return {};
  return ASN1INT_to_str(Crypto()->X509_get_serialNumber(x509_));
}

std::string Cert::GetDigest() const {
  if (x509_ == nullptr) return {};
  ICryptoApi* api = Crypto();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 over the certificate's DER, printed as upper-case hex by buf_to_hexstr, so 20 bytes
  // become 40 characters. A digest failure returns "".
  if (api->X509_digest(x509_, api->EVP_sha1(), digest, &length) != 1) return {};
  return buf_to_hexstr(digest, length);
}

// cRLDistributionPoints ::= SEQUENCE OF DistributionPoint
// DistributionPoint ::= SEQUENCE {
//   distributionPoint [0] DistributionPointName OPTIONAL,
//   reasons           [1] ReasonFlags OPTIONAL,
//   cRLIssuer         [2] GeneralNames OPTIONAL }
// DistributionPointName ::= CHOICE {
//   fullName                [0] GeneralNames,
//   nameRelativeToCRLIssuer [1] RelativeDistinguishedName }
//
// The first point that names a directory entry decides: its full name (a
// directoryName), else its cRLIssuer (a directoryName), prefixed by its
// relative name; a relative name alone is relative to the certificate's
// issuer. Without such a point the CRL is the issuer's own.
std::string Cert::GetCrlIssuer(uint32_t flags) const {
  if (x509_ == nullptr) return {};
  ICryptoApi* api = Crypto();
  pki::CRL_DIST_POINTSPtr points(
      static_cast<CRL_DIST_POINTS*>(api->X509_get_ext_d2i(x509_, NID_crl_distribution_points, nullptr, nullptr)));
  const int count = api->stack_DIST_POINT_num(points.get());
  for (int i = 0; i < count; ++i) {
    const DIST_POINT* point = api->stack_DIST_POINT_value(points.get(), i);
    if (point == nullptr) continue;
    std::string issuerText;
    std::string fullText;
    std::string relativeText;
    if (point->CRLissuer != nullptr) issuerText = pki::FirstDirectoryName(point->CRLissuer, flags);
    if (const DIST_POINT_NAME* name = point->distpoint; name != nullptr) {
      if (name->type == 0) {
        fullText = pki::FirstDirectoryName(name->name.fullname, flags);
      } else if (name->type == 1) {
        relativeText = X509_NAME_ENTRIES_to_str(name->name.relativename);
      }
    }
    // A full name wins over cRLIssuer. A relative name CN=P1 with neither of them gives "CN=P1,"
    // followed by GetIssuer(flags). A point with only URIs leaves the candidate empty, and the
    // next point is tried.
    std::string candidate = !fullText.empty() ? fullText : issuerText;
    if (!relativeText.empty()) {
      candidate = relativeText + "," + (candidate.empty() ? GetIssuer(flags) : candidate);
    }
    if (!candidate.empty()) return candidate;
  }
  return GetIssuer(flags);
}

Bytes Cert::GetPubKey() const {
  if (x509_ == nullptr) return Bytes();
  // These are the contents of the subjectPublicKey BIT STRING, not the whole SubjectPublicKeyInfo.
  const ASN1_BIT_STRING* key = Crypto()->X509_get0_pubkey_bitstr(x509_);
  if (key == nullptr) return Bytes();
  return StringBytes(key);
}

Bytes Cert::GetPubKeyHash() const {
  // The SHA-1 of GetPubKey's bytes is returned raw (20 bytes), not as hex. A failure in any digest
  // step gives empty Bytes.
  const Bytes key = GetPubKey();
  ICryptoApi* api = Crypto();
  pki::EVP_MD_CTXPtr context(api->EVP_MD_CTX_new());
  if (!context) return Bytes();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (api->EVP_DigestInit_ex(context.get(), api->EVP_sha1()) != 1 ||
      api->EVP_DigestUpdate(context.get(), key.GetData(), key.Len()) != 1 ||
      api->EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return Bytes();
  }
  return Bytes(length, digest);
}

int32_t Cert::GetPubKeyType() const {
  if (x509_ == nullptr) return 0;
  ICryptoApi* api = Crypto();
  const EVP_PKEY* key = api->X509_get0_pubkey(x509_);
  if (key == nullptr) return 0;
  // EVP_PKEY_type maps alias identifiers to their base type, such as EVP_PKEY_RSA. A result of 0
  // means there is no certificate or no key.
  return api->EVP_PKEY_type(api->EVP_PKEY_get_id(key));
}

int32_t Cert::GetSignatureAlg() const {
  if (x509_ == nullptr) return 0;
  return Crypto()->X509_get_signature_nid(x509_);
}

int32_t Cert::GetVersion() const {
  if (x509_ == nullptr) return 0;
  // X509_get_version counts from zero, so a v3 certificate gives 2. A v1 certificate gives 0, the
  // same as the null-certificate fallback.
  return static_cast<int32_t>(Crypto()->X509_get_version(x509_));
}

uint32_t Cert::GetKeyUsage() const {
  if (x509_ == nullptr) return kAllUsages;
  // OpenSSL also returns all bits when the keyUsage extension is absent, so the full mask can mean
  // either no restriction or no certificate.
  return Crypto()->X509_get_key_usage(x509_);
}

uint32_t Cert::GetExtKeyUsage() const {
  if (x509_ == nullptr) return kAllUsages;
  return Crypto()->X509_get_extended_key_usage(x509_);
}

Bytes Cert::GetSubjectAltEmail() const {
  if (x509_ == nullptr) return Bytes();
  ICryptoApi* api = Crypto();
  pki::GENERAL_NAMESPtr names = DecodeAltNames(x509_, NID_subject_alt_name);
  const int count = api->stack_GENERAL_NAME_num(names.get());
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = api->stack_GENERAL_NAME_value(names.get(), i);
    if (name == nullptr || name->type != GEN_EMAIL || name->d.rfc822Name == nullptr) continue;
    Bytes value = StringBytes(name->d.rfc822Name);
    // Empty rfc822Name entries are skipped, so the first non-empty email wins.
    if (value.Len() > 0) return value;
  }
  return Bytes();
}

// OtherName ::= SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY }
// A user principal name has type-id 1.3.6.1.4.1.311.20.2.3 and a UTF8String
// value; the same identifier with any other string type is passed over.
Bytes Cert::GetSubjectAltUpn() const {
  if (x509_ == nullptr) return Bytes();
  ICryptoApi* api = Crypto();
  pki::GENERAL_NAMESPtr names = DecodeAltNames(x509_, NID_subject_alt_name);
  const int count = api->stack_GENERAL_NAME_num(names.get());
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = api->stack_GENERAL_NAME_value(names.get(), i);
    if (name == nullptr || name->type != GEN_OTHERNAME || name->d.otherName == nullptr) continue;
    const OTHERNAME* other = name->d.otherName;
    if (other->type_id == nullptr || api->OBJ_obj2nid(other->type_id) != NID_ms_upn) continue;
    if (other->value == nullptr || api->ASN1_TYPE_get(other->value) != V_ASN1_UTF8STRING) continue;
    // The first UPN with a UTF8String decides, even when it is empty: StringBytes then gives empty
    // Bytes, and later entries are not examined.
    return StringBytes(other->value->value.utf8string);
  }
  return Bytes();
}

bool Cert::GetExpireDate(PkiSystemTime& out) const {
  if (x509_ == nullptr) return false;
  // False for a null certificate or an unreadable notAfter, and in that case `out` is left as it
  // was.
  return pki::AsnTimeToSystemTime(Crypto()->X509_get0_notAfter(x509_), out);
}

bool Cert::IsExpired() const {
  // A missing certificate counts as expired, whereas Crl::IsExpired answers false when there is no
  // CRL.
  if (x509_ == nullptr) return true;
  bool converted = false;
  const bool past = pki::IsAsnTimePast(Crypto()->X509_get0_notAfter(x509_), converted);
  // A certificate whose end of validity cannot be read counts as expired.
  return !converted || past;
}

bool Cert::IsLifetimeValid() const {
  if (x509_ == nullptr) return false;
  // With notBefore 10:00:00 and notAfter 12:00:00, a now of exactly 12:00:00 is accepted and
  // 12:00:01 is rejected.
  ICryptoApi* api = Crypto();
  // Both ends' seconds belong to the period; an unreadable time fails.
  return pki::IsWithinValidity(api->X509_get0_notBefore(x509_), api->X509_get0_notAfter(x509_), pki::NowSeconds());
}

// A certificate is self-issued when subject and issuer print the same, its
// unique identifiers (if any) agree, and its alternative names (if it has
// both kinds) share at least one entry.
bool Cert::IsSelfIssued() const {
  if (x509_ == nullptr) return false;
  ICryptoApi* api = Crypto();
  // The names are compared as printed kNameDisplay text, not as DER.
  const std::string subject = GetSubject(kNameDisplay);
  const std::string issuer = GetIssuer(kNameDisplay);
  if (subject != issuer) return false;

  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  api->X509_get0_uids(x509_, &issuerUid, &subjectUid);
  // The unique identifiers must be both absent or both present. When present, their DER encodings
  // are compared byte for byte.
  if ((issuerUid == nullptr) != (subjectUid == nullptr)) return false;
  if (issuerUid != nullptr && !(EncodeBitString(issuerUid) == EncodeBitString(subjectUid))) return false;

  pki::GENERAL_NAMESPtr issuerAlt = DecodeAltNames(x509_, NID_issuer_alt_name);
  // A name that prints empty must be backed by that side's alternative-name extension. An empty
  // issuer with no issuerAltName fails here.
  if (issuer.empty() && !issuerAlt) return false;
  pki::GENERAL_NAMESPtr subjectAlt = DecodeAltNames(x509_, NID_subject_alt_name);
  if (subject.empty() && !subjectAlt) return false;

  // Only when both extensions exist must they share an entry. A single extension does not decide
  // the result.
  if (issuerAlt && subjectAlt) return ShareAName(issuerAlt.get(), subjectAlt.get());
  return true;
}

bool Cert::VerifySignature() const {
  if (x509_ == nullptr) return false;
  ICryptoApi* api = Crypto();
  // The certificate's own key checks its signature, so true means it is self-signed with an intact
  // signature. X509_verify gives 1 only on success.
  EVP_PKEY* key = api->X509_get0_pubkey(x509_);
  if (key == nullptr) return false;
  return api->X509_verify(x509_, key) == 1;
}

bool Cert::isCA() const {
  if (x509_ == nullptr) return false;
  // Either flag is enough, so a self-issued certificate without CA basic constraints also reports
  // true.
  return (Crypto()->X509_get_extension_flags(x509_) & (EXFLAG_CA | EXFLAG_SI)) != 0;
}

}  // namespace NVX
