// RAII owners for OpenSSL objects, released through the crypto facade.
#ifndef PKI_CRYPTO_OWNED_H
#define PKI_CRYPTO_OWNED_H

#include <memory>

#include "pki/crypto/facade.h"

namespace pki {

#define PKI_OWNED(Type, Free)                         \
  struct Type##Deleter {                              \
    void operator()(Type* p) const {                  \
      if (p != nullptr) Crypto()->Free(p);            \
    }                                                 \
  };                                                  \
  using Type##Ptr = std::unique_ptr<Type, Type##Deleter>;

PKI_OWNED(X509, X509_free)
PKI_OWNED(X509_CRL, X509_CRL_free)
PKI_OWNED(X509_NAME, X509_NAME_free)
PKI_OWNED(X509_STORE, X509_STORE_free)
PKI_OWNED(X509_STORE_CTX, X509_STORE_CTX_free)
PKI_OWNED(X509_VERIFY_PARAM, X509_VERIFY_PARAM_free)
PKI_OWNED(X509_SIG, X509_SIG_free)
PKI_OWNED(BIO, BIO_free)
PKI_OWNED(EVP_PKEY, EVP_PKEY_free)
PKI_OWNED(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
PKI_OWNED(EVP_MD, EVP_MD_free)
PKI_OWNED(EVP_MD_CTX, EVP_MD_CTX_free)
PKI_OWNED(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
PKI_OWNED(EVP_MAC_CTX, EVP_MAC_CTX_free)
PKI_OWNED(PKCS12, PKCS12_free)
PKI_OWNED(PKCS12_SAFEBAG, PKCS12_SAFEBAG_free)
PKI_OWNED(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free)
PKI_OWNED(PKCS7, PKCS7_free)
PKI_OWNED(BIGNUM, BN_free)
PKI_OWNED(ASN1_OCTET_STRING, ASN1_OCTET_STRING_free)
PKI_OWNED(ASN1_INTEGER, ASN1_INTEGER_free)
PKI_OWNED(NAME_CONSTRAINTS, NAME_CONSTRAINTS_free)
PKI_OWNED(OCSP_REQUEST, OCSP_REQUEST_free)
PKI_OWNED(OCSP_RESPONSE, OCSP_RESPONSE_free)
PKI_OWNED(OCSP_BASICRESP, OCSP_BASICRESP_free)
PKI_OWNED(ECDSA_SIG, ECDSA_SIG_free)
PKI_OWNED(SSL_CTX, SSL_CTX_free)
PKI_OWNED(SSL, SSL_free)
PKI_OWNED(GENERAL_NAMES, GENERAL_NAMES_free)
PKI_OWNED(ISSUING_DIST_POINT, ISSUING_DIST_POINT_free)
PKI_OWNED(X509_OBJECT, X509_OBJECT_free)
PKI_OWNED(PBEPARAM, PBEPARAM_free)
PKI_OWNED(PBE2PARAM, PBE2PARAM_free)
PKI_OWNED(PBKDF2PARAM, PBKDF2PARAM_free)
PKI_OWNED(SCRYPT_PARAMS, SCRYPT_PARAMS_free)

#undef PKI_OWNED

// A decoded cRLDistributionPoints extension: the points and the stack.
struct CRL_DIST_POINTSDeleter {
  void operator()(CRL_DIST_POINTS* p) const {
    if (p != nullptr) Crypto()->stack_DIST_POINT_pop_free(p);
  }
};
using CRL_DIST_POINTSPtr = std::unique_ptr<CRL_DIST_POINTS, CRL_DIST_POINTSDeleter>;

// A decoded authorityInfoAccess extension: the access descriptions and the
// stack.
struct AUTHORITY_INFO_ACCESSDeleter {
  void operator()(AUTHORITY_INFO_ACCESS* p) const {
    if (p != nullptr) Crypto()->stack_ACCESS_DESCRIPTION_pop_free(p);
  }
};
using AUTHORITY_INFO_ACCESSPtr = std::unique_ptr<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESSDeleter>;

// The authenticated safes of a PKCS#12 file and the bags of one safe, each
// released with its elements.
struct PKCS7StackDeleter {
  void operator()(STACK_OF(PKCS7)* p) const {
    if (p != nullptr) Crypto()->stack_PKCS7_pop_free(p);
  }
};
using PKCS7StackPtr = std::unique_ptr<STACK_OF(PKCS7), PKCS7StackDeleter>;

struct PKCS12_SAFEBAGStackDeleter {
  void operator()(STACK_OF(PKCS12_SAFEBAG)* p) const {
    if (p != nullptr) Crypto()->stack_PKCS12_SAFEBAG_pop_free(p);
  }
};
using PKCS12_SAFEBAGStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), PKCS12_SAFEBAGStackDeleter>;

// A buffer from the facade's allocator (CRYPTO_zalloc, OpenSSL's i2d output).
struct CryptoFree {
  void operator()(void* p) const {
    if (p != nullptr) Crypto()->CRYPTO_free(p);
  }
};
template <class T>
using CryptoBuffer = std::unique_ptr<T, CryptoFree>;

// Owners of certificate and CRL sets (every element owned).
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * stack) const {
    if (stack != nullptr) Crypto()->stack_X509_pop_free(stack);
  }
};
struct X509CrlStackDeleter {
  void operator()(STACK_OF(X509_CRL) * stack) const {
    if (stack != nullptr) Crypto()->stack_X509_CRL_pop_free(stack);
  }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;
using X509CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), X509CrlStackDeleter>;

// A new reference to `x509` (X509_up_ref); null for null.
inline X509Ptr ShareX509(X509* x509) {
  if (x509 == nullptr || Crypto()->X509_up_ref(x509) != 1) return nullptr;
  return X509Ptr(x509);
}

}  // namespace pki

#endif
