// NVX::Crl: owner of one certificate revocation list. Never throws on bad
// data; an empty object answers "", null or false (an empty or undated CRL is
// not expired, unlike an empty Cert).
#ifndef NVX_CRL_H
#define NVX_CRL_H

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "nvx/export.h"
#include "pki/pki.h"

namespace NVX {

class NVX_API Crl {
 public:
  Crl();
  Crl(const unsigned char* der, uint32_t length);
  explicit Crl(X509_CRL* crl);
  Crl(const Crl& other);
  // Takes over the other's CRL; the other is left empty.
  Crl(Crl&& other) noexcept;
  virtual ~Crl();
  Crl& operator=(const Crl& other);
  Crl& operator=(Crl&& other) noexcept;

  X509_CRL* GetCrl() const { return crl_; }
  // SHA-1 fingerprint: 40 upper-case hexadecimal digits.
  std::string GetDigest() const;
  std::string GetIssuer(uint32_t flags) const;
  // The issuer X509_NAME owned by the CRL; null when empty.
  void* GetIssuerX509Name() const;
  // The issuing distribution point's name, built like the distribution-point
  // part of Cert::GetCrlIssuer with the comparison flags.
  std::string GetIdpName() const;
  // nextUpdate in UTC; false (and `out` untouched) when there is none or it
  // cannot be read.
  bool GetNextUpdate(PkiSystemTime& out) const;
  // Now is later than the second of nextUpdate; false without a readable
  // nextUpdate.
  bool IsExpired() const;

 private:
  X509_CRL* crl_ = nullptr;
};

}  // namespace NVX

#endif
