// CUserCertificate and CUserCertificateList: independent copies of the
// identities that the stores hold.
#ifndef PKI_STORES_USER_CERTIFICATE_H
#define PKI_STORES_USER_CERTIFICATE_H

#include <memory>
#include <string>

#include "pki/user_certificates.h"

namespace pki {

// 1 RSA, 2 DSA, 3 EC, 0 other, from the certificate's public key.
uint32_t KeyTypeOf(const NVX::Cert& cert);

// The usage class of a certificate for client authentication: 3 any purpose,
// 1 e-mail protection, 0 client authentication, in that order of tests; a
// certificate without extended key usage is judged by its key usage: 2 when
// it allows both digitalSignature and nonRepudiation. 0xFFFFFFFF otherwise.
uint32_t UsageOf(const NVX::Cert& cert);

class CUserCertificate final : public IUserCertificate {
 public:
  CUserCertificate(NVX::Cert cert, uint32_t storeType);

  std::string GetSubjectSimpleName() const override { return cert_.GetSubjectSimpleName(); }
  std::string GetIssuerCommonName() const override { return cert_.GetIssuerCommonName(); }
  uint32_t GetKeyType() const override { return KeyTypeOf(cert_); }
  uint32_t GetStoreType() const override { return storeType_; }
  NVX::Bytes GetPubKeyHash() const override { return cert_.GetPubKeyHash(); }
  NVX::Cert GetCert() const override { return cert_; }
  const char* GetIdentityLabel() override;
  std::string GetSerialNum() const override { return cert_.GetSerialNum(); }
  uint32_t GetUsage() const override { return UsageOf(cert_); }

 private:
  friend class CUserCertificateList;
  NVX::Cert cert_;
  uint32_t storeType_;
  std::string label_;  // built on first request
  std::unique_ptr<CUserCertificate> next_;
};

class CUserCertificateList final : public IUserCertificateList {
 public:
  CUserCertificateList() = default;
  ~CUserCertificateList() override;

  IUserCertificate* GetNext() override;
  uint32_t GetCount() const override { return count_; }
  IUserCertificate* Remove(IUserCertificate* cert) override;

  void Append(std::unique_ptr<CUserCertificate> cert);

 private:
  std::unique_ptr<CUserCertificate> head_;
  CUserCertificate* tail_ = nullptr;
  CUserCertificate* cursor_ = nullptr;
  bool started_ = false;
  uint32_t count_ = 0;
};

}  // namespace pki

#endif
