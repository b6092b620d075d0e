// libpki: user certificates and the store manager as a host sees them.
//
// A user certificate is a certificate with a usable private key, found in
// one of the stores. Its identity label is the text a host keeps in its
// session settings to find the certificate again:
//   <store prefix><subject display name>#SHA1_HASH:<Base64 of the key hash>
// with the prefixes "SystemCert:", "CorvaneCert:" and "PKCS11Cert:".
#ifndef PKI_USER_CERTIFICATES_H
#define PKI_USER_CERTIFICATES_H

#include <cstdint>
#include <string>

#include "nvx/bytes.h"
#include "nvx/cert.h"
#include "pki/providers.h"

// Store flags of PKI_GetUserCertificateList.
enum : uint32_t {
  PKI_STORE_SYSTEM = 0x1,
  PKI_STORE_OWN = 0x2,
  PKI_STORE_PKCS11 = 0x4,
};

// Key types of IUserCertificate::GetKeyType.
enum : uint32_t { PKI_KEY_OTHER = 0, PKI_KEY_RSA = 1, PKI_KEY_DSA = 2, PKI_KEY_EC = 3 };

class IUserCertificate {
 public:
  virtual ~IUserCertificate() = default;
  virtual std::string GetSubjectSimpleName() const = 0;  // display name of the subject
  virtual std::string GetIssuerCommonName() const = 0;
  virtual uint32_t GetKeyType() const = 0;               // PKI_KEY_*
  virtual uint32_t GetStoreType() const = 0;             // provider type: 0 system, 1 own, 2 PKCS#11
  virtual NVX::Bytes GetPubKeyHash() const = 0;          // SHA-1 of the public key, 20 bytes
  virtual NVX::Cert GetCert() const = 0;
  virtual const char* GetIdentityLabel() = 0;            // cached; valid while the object lives
  virtual std::string GetSerialNum() const = 0;
  // 3 any purpose, 2 signing (digitalSignature and nonRepudiation), 1 e-mail
  // protection, 0 client authentication, 0xFFFFFFFF none of these.
  virtual uint32_t GetUsage() const = 0;
};

// A list that owns its certificates.
class IUserCertificateList {
 public:
  virtual ~IUserCertificateList() = default;
  // The head on the first call, then the element after the previous result;
  // null at the end.
  virtual IUserCertificate* GetNext() = 0;
  virtual uint32_t GetCount() const = 0;
  // Unlinks `cert` and hands it to the caller, who then owns it; null when
  // it is not in the list.
  virtual IUserCertificate* Remove(IUserCertificate* cert) = 0;
};

class CPKCS11Reader;

// The process-wide owner of every provider.
class PkiStoreManager {
 public:
  virtual ~PkiStoreManager() = default;                                           // 0
  // Re-reads the PKCS#11 configuration and rebuilds the PKCS#11 providers;
  // returns the status of the configuration read.
  virtual uint32_t RefreshPkcs11(const char* configText) = 0;                     // 1
  virtual uint32_t GetPkcs11ProviderCount() const = 0;                            // 2
  virtual MutableX509Provider* GetCVProvider() = 0;                               // 3
  virtual X509Provider* GetMSProvider() = 0;                                      // 4
  virtual PKCS11X509Provider* GetPkcs11Provider(uint32_t index) = 0;              // 5
  virtual MutableX509Provider* GetAltProvider() = 0;                              // 6
  virtual PKCS11X509Provider* FindPkcs11Provider(const char* readerName, uint32_t slotId) = 0;  // 7
  virtual PKCS11X509Provider* CreatePkcs11Provider(const char* modulePath, uint32_t slotId,
                                                   uint32_t entryValue) = 0;      // 8
  virtual CPKCS11Reader* FindReader(const char* modulePath) = 0;                  // 9
  virtual CPKCS11Reader* GetOrLoadReader(const char* modulePath) = 0;             // 10
};

#endif
