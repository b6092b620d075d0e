// NVX::Cert: owner of one X.509 certificate with accessors that never throw on
// bad data. An empty object (no certificate) answers neutral values: "",
// empty Bytes, 0, 0xFFFFFFFF for the usage sets, false for the tests except
// IsExpired, which answers true.
#ifndef NVX_CERT_H
#define NVX_CERT_H

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "nvx/bytes.h"
#include "nvx/export.h"
#include "pki/pki.h"

namespace NVX {

class NVX_API Cert {
 public:
  Cert();
  // Parses DER; a zero length or bytes that do not parse give an empty object.
  Cert(const unsigned char* der, uint32_t length);
  // Stores a duplicate; the argument stays the caller's. Null: empty.
  explicit Cert(X509* x509);
  Cert(const Cert& other);
  // Takes over the other's certificate; the other is left empty.
  Cert(Cert&& other) noexcept;
  ~Cert();
  Cert& operator=(const Cert& other);
  Cert& operator=(Cert&& other) noexcept;

  // The owned certificate (not a new reference); null when empty.
  X509* GetX509() const { return x509_; }
  // DER encoding; empty when the object is empty.
  Bytes Encode() const;

  std::string GetSubject(uint32_t flags) const;
  std::string GetIssuer(uint32_t flags) const;
  std::string GetSubjectCommonName() const;
  std::string GetIssuerCommonName() const;
  // The first CN, else the first e-mail address, OU, O (the first kind
  // present decides); "<No Name>" when none is present or its value is empty.
  std::string GetSubjectSimpleName() const;
  // Upper-case hexadecimal serial number.
  std::string GetSerialNum() const;
  // SHA-1 fingerprint: 40 upper-case hexadecimal digits.
  std::string GetDigest() const;
  // The name under which the CRL that covers this certificate is published:
  // from the cRLDistributionPoints (directory name, relative name, cRLIssuer),
  // else the issuer.
  std::string GetCrlIssuer(uint32_t flags) const;

  // The subjectPublicKey BIT STRING contents.
  Bytes GetPubKey() const;
  // SHA-1 over GetPubKey(): 20 bytes.
  Bytes GetPubKeyHash() const;
  // Base key type: 6 RSA, 116 DSA, 408 EC; 0 when unknown.
  int32_t GetPubKeyType() const;
  int32_t GetSignatureAlg() const;
  // Raw version field: 0 for v1, 2 for v3.
  int32_t GetVersion() const;
  // OpenSSL's key-usage bits; 0xFFFFFFFF without the extension.
  uint32_t GetKeyUsage() const;
  // OpenSSL's extended-key-usage bits; 0xFFFFFFFF without the extension.
  uint32_t GetExtKeyUsage() const;
  // The first non-empty rfc822Name of the subjectAltName, without terminator.
  Bytes GetSubjectAltEmail() const;
  // The first user principal name (otherName 1.3.6.1.4.1.311.20.2.3) of the
  // subjectAltName whose value is a UTF8String; other string types are
  // passed over. The UTF-8 bytes without terminator.
  Bytes GetSubjectAltUpn() const;

  // notAfter in UTC; false (and `out` untouched) when it cannot be read.
  bool GetExpireDate(PkiSystemTime& out) const;
  // Now is later than the second of notAfter; also true when empty or
  // notAfter unreadable.
  bool IsExpired() const;
  // Now lies from the second of notBefore through the second of notAfter,
  // both included.
  bool IsLifetimeValid() const;
  // Subject and issuer print alike (kNameDisplay), the unique identifiers
  // agree, and the alternative names, when both kinds are present, share
  // an entry.
  bool IsSelfIssued() const;
  // The signature verifies with the certificate's own key.
  bool VerifySignature() const;
  // basicConstraints cA, or any self-issued certificate.
  bool isCA() const;

 private:
  X509* x509_ = nullptr;
};

}  // namespace NVX

#endif
