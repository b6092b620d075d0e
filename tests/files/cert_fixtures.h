// Keys, certificates and certificate files made at test time with OpenSSL,
// for the certificate file reader tests.
#ifndef PKI_TESTS_FILES_CERT_FIXTURES_H
#define PKI_TESTS_FILES_CERT_FIXTURES_H

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/pki.h"

namespace pki::test {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key MakeEcKey();
Key MakeRsaKey(int bits = 2048);

struct CertParams {
  std::string commonName;
  int version = 2;              // raw field: 0 for v1, 2 for v3
  bool ca = false;              // basicConstraints cA (v3 only)
  X509* issuer = nullptr;       // null: self-signed
  EVP_PKEY* issuerKey = nullptr;
};
Cert MakeCert(const CertParams& params, EVP_PKEY* key);

std::string ToDer(X509* cert);
std::string ToPem(X509* cert);
std::string KeyToPem(EVP_PKEY* key);
Cert FromDer(const unsigned char* der, uint32_t length);

// A PKCS#7 SignedData holding only the certificates, as DER.
std::string Pkcs7Der(const std::vector<X509*>& certs);

// One bag for a PKCS#12 file built by hand.
struct P12Identity {
  EVP_PKEY* key;            // null: the certificate's key bag is left out
  X509* cert;
  const char* keyPassword;  // null: unencrypted keyBag
  std::string localKeyId;
};
// A PKCS#12 file with one safe of certificates encrypted with
// `safePassword`, one plain safe of key bags and a MAC made with
// `macPassword` (null: no password, "": the empty text). Other certificates
// carry no localKeyID.
std::string BuildPkcs12(const std::vector<P12Identity>& identities, const std::vector<X509*>& others,
                        const char* safePassword, const char* macPassword);

// The DER encoding of a PKCS#12 structure.
std::string Pkcs12Der(PKCS12* p12);

// The buffers of a list, in order.
std::vector<std::string> ListItems(const PkiAsnBufferList* list);

// Owns a list head and clears it with PKI_AsnBufferList_Clear.
class BufferList {
 public:
  BufferList() = default;
  ~BufferList() { PKI_AsnBufferList_Clear(head_); }
  BufferList(const BufferList&) = delete;
  BufferList& operator=(const BufferList&) = delete;
  PkiAsnBufferList** operator&() { return &head_; }
  const PkiAsnBufferList* get() const { return head_; }
  std::vector<std::string> Items() const { return ListItems(head_); }

 private:
  PkiAsnBufferList* head_ = nullptr;
};

// True when the DER private key `keyDer` is the key of `cert`.
bool KeyMatches(const std::string& keyDer, X509* cert);

}  // namespace pki::test

#endif
